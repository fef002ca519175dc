/*
 * Implements what exporters of every destination share, from being made by class name to the
 * single notification that ends an export. A subclass's export calls _prepareForExport, which asks
 * the delegate for remote names, sums the sizes and posts Starting; worker code then moves the
 * byte counters and the current file, and one of the _notify methods ends the run. History entries
 * are copies without files, kept as dictionaries in the shared preferences domain and rebuilt
 * through the class registry. The registry and the current file have a mutex each, and the
 * counters and the ended flag are atomic, while the other settings have no lock and rely on being
 * configured before work starts.
 */
#include "OVLExporter.h"

#include "OVLExportDestination.h"
#include "OVLKeychain.h"

#include "FileManagerAdditions.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "ProcessTable.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

constexpr int kHistoryLimit = 10; // reaching it drops the oldest: at most 9 stay

// Both kinds of factory sit behind one mutex. Callers copy a factory out under the lock and run it
// after release.
struct Registry {
    std::mutex lock;
    QMap<QString, OVLExporter::Factory> classes;
    OVLExporter::SummaryViewFactory summaryViews;
};

// Built on the first call, so classes that register from static initialisers in other files do not
// depend on initialisation order. It is never freed, so code that runs during process exit can
// still reach it.
Registry &registry()
{
    // The library's own classes register themselves (builtin/) before main runs.
    static Registry *r = new Registry;
    return *r;
}

std::once_flag gInitOnce;

} // namespace

// --- Library initialisation ---

plat::Defaults &OVLExporterDefaults()
{
    return plat::Defaults::standard(OVLExporterPrefsSuite);
}

// Prefers the desktop-file id, with a trailing ".desktop" cut off. Otherwise a domain "b.a" and
// the name "My App" give "a.b.my_app". Without a domain the name stands alone, and without an
// application object the result is null.
QString OVLExporterApplicationIdentifier()
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return {};
    // Read as a dynamic property because only the GUI application class has it; a plain
    // QCoreApplication yields an empty string and the name below is used.
    QString desktop = app->property("desktopFileName").toString();
    if (desktop.endsWith(QLatin1String(".desktop")))
        desktop.chop(8);
    if (!desktop.isEmpty())
        return desktop;
    QString name = QCoreApplication::applicationName().toLower();
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    QStringList domain = QCoreApplication::organizationDomain().split(QLatin1Char('.'), Qt::SkipEmptyParts);
    std::reverse(domain.begin(), domain.end());
    if (!domain.isEmpty() && !name.isEmpty())
        return domain.join(QLatin1Char('.')) + QLatin1Char('.') + name;
    return name;
}

// The application object, with its names set, must exist before the first call: an empty
// identifier ends the move early, and call_once does not run it again.
void InitializeOVLExporterFramework()
{
    std::call_once(gInitOnce, [] {
        const QString own = OVLExporterApplicationIdentifier();
        // If the program's own domain is the shared one, the loop would write each key onto itself
        // and then remove it, losing the lists.
        if (own.isEmpty() || own == OVLExporterPrefsSuite)
            return;
        plat::Defaults &app = plat::Defaults::standard(own);
        for (const QString &key : {kOVLExportShortcutsKey, kOVLExportHistoryKey}) {
            if (!app.contains(key))
                continue;
            // Removed from the application's domain only once the shared one holds it.
            if (OVLExporterDefaults().setValue(key, app.value(key)))
                app.remove(key);
        }
    });
}

// A leading slash counts as a component of its own, so "/a/b" splits into "/", "a", "b" and gives
// "a/b". Repeated and trailing slashes vanish: "a//b/" gives "b".
QString stringByDeletingFirstPathComponent(const QString &path)
{
    QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (path.startsWith(QLatin1Char('/')))
        components.prepend(QStringLiteral("/"));
    if (components.size() < 2)
        return QString(QLatin1String(""));
    components.removeFirst();
    return components.join(QLatin1Char('/'));
}

// "." and ".." would name the folder itself or its parent, a slash would reach into another
// folder, and an embedded NUL would cut the name short in C file calls.
bool OVLIsPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// --- Classes ---

OVLExporter::~OVLExporter() = default;

// Registering a name again replaces its earlier factory.
void OVLExporter::registerClass(const QString &className, Factory factory)
{
    std::lock_guard lock(registry().lock);
    registry().classes.insert(className, std::move(factory));
}

OVLExporter::Ptr OVLExporter::newInstanceOfClass(const QString &className)
{
    Factory factory;
    {
        std::lock_guard lock(registry().lock);
        // An unknown name yields an empty function, which becomes null below. The factory runs
        // outside the lock because the mutex is not recursive: one that used the registry itself
        // would deadlock.
        factory = registry().classes.value(className);
    }
    return factory ? factory() : nullptr;
}

void OVLExporter::setSummaryViewFactory(SummaryViewFactory factory)
{
    std::lock_guard lock(registry().lock);
    registry().summaryViews = std::move(factory);
}

QObject *OVLExporter::summaryView() const
{
    SummaryViewFactory factory;
    {
        std::lock_guard lock(registry().lock);
        factory = registry().summaryViews;
    }
    return factory ? factory(*this) : nullptr;
}

// --- History ---

QList<OVLExporter::Ptr> OVLExporter::history()
{
    InitializeOVLExporterFramework();
    QList<Ptr> result;
    const QVariant stored = OVLExporterDefaults().value(kOVLExportHistoryKey);
    if (stored.typeId() != QMetaType::QVariantList)
        return result;
    for (const QVariant &entry : stored.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue;
        QVariantMap dictionary = entry.toMap();
        // History describes destinations, not files. A stored path that no longer resolves would
        // make initWithDictionary fail and cost the whole entry.
        dictionary.remove(QStringLiteral("localFiles"));
        Ptr exporter = newInstanceOfClass(dictionary.value(QStringLiteral("class")).toString());
        // Entries with an unknown class or an undecodable dictionary are left out, so they are
        // also absent from the list addToHistory writes back.
        if (exporter && exporter->initWithDictionary(dictionary))
            result.append(exporter);
    }
    return result;
}

void OVLExporter::_setHistory(const QList<Ptr> &history)
{
    InitializeOVLExporterFramework();
    QVariantList list;
    for (const Ptr &exporter : history) {
        QVariantMap dictionary = exporter->encodeAsDictionary();
        // Added after the subclass has encoded itself, so this value wins. history() needs it to
        // find the factory.
        dictionary.insert(QStringLiteral("class"), exporter->className());
        list.append(dictionary);
    }
    OVLExporterDefaults().setValue(kOVLExportHistoryKey, list);
    plat::NotificationCenter::defaultCenter().post(OVLHistoryDidChangeNotification);
}

void OVLExporter::addToHistory()
{
    // All changes are made to a copy, so the exporter that is running keeps its files and policy.
    Ptr entry = copy();
    QList<Ptr> list = history();
    entry->setReplacementPolicy(kOVLAsk);
    entry->prepareHistoryEntry();
    entry->setLocalFileRefs({});
    entry->setDeletesOriginalFiles(false);
    // Duplicates go before the append, so the new entry does not remove itself, and using a
    // destination again moves it to the end. With nine entries of which one matches, the list
    // drops to eight and returns to nine, and the oldest is kept.
    entry->_removeDuplicatesFromHistoryList(list);
    list.append(entry);
    if (list.size() == kHistoryLimit)
        list.removeFirst();
    _setHistory(list);
}

void OVLExporter::_removeDuplicatesFromHistoryList(QList<Ptr> &list) const
{
    // Both sides are compared as copies with the same policy and no files, so neither keeps two
    // equal destinations apart: policies 2 and 0 both become 1 for the test. The entries left in
    // the list keep their own values.
    Ptr self = copy();
    self->setReplacementPolicy(kOVLSkip);
    self->setLocalFileRefs({});
    list.removeIf([&](const Ptr &other) {
        Ptr that = other->copy();
        that->setReplacementPolicy(kOVLSkip);
        that->setLocalFileRefs({});
        return self->isEqualToExporter(*that);
    });
}

// --- Initialisers and forms ---

void OVLExporter::init()
{
    mReplacePolicy = kOVLAsk;
    // destination() is virtual and would resolve to the base version inside a constructor, which
    // is why make() calls init() only once the object is complete.
    mDeletesOriginals = destination() ? destination()->deletesOriginalFiles() : false;
    mRemoteNames.clear();
}

// Without "localFiles" the present references stay, as init() does not clear them. When a path
// fails to resolve, the policy is left at the kOVLAsk that init() set.
bool OVLExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    init();
    const QVariant files = dictionary.value(QStringLiteral("localFiles"));
    if (files.isValid()) {
        QStringList paths;
        for (const QVariant &p : files.toList())
            paths.append(p.toString());
        if (!setLocalFilePaths(paths, error))
            return false;
    }
    // A missing policy reads as 0, which is kOVLReplace and not the default from init().
    mReplacePolicy = int32_t(dictionary.value(QStringLiteral("replacementPolicy")).toInt());
    mDeletesOriginals = destination() ? destination()->deletesOriginalFiles() : false;
    return true;
}

// Only files and policy are written here. The deletesOriginalFiles flag is taken from the
// destination again on decoding, and the keychain flag is not stored.
QVariantMap OVLExporter::encodeAsDictionary() const
{
    QVariantMap dictionary;
    if (!mLocalFileRefs.isEmpty()) {
        QVariantList paths;
        for (const QString &p : localFilePaths())
            paths.append(p);
        dictionary.insert(QStringLiteral("localFiles"), paths);
    }
    dictionary.insert(QStringLiteral("replacementPolicy"), mReplacePolicy);
    return dictionary;
}

// makeEmpty and copySettingsTo are both virtual, so a call through the base gives an object of the
// subclass with the subclass's settings.
OVLExporter::Ptr OVLExporter::copy() const
{
    Ptr c = makeEmpty();
    copySettingsTo(*c);
    return c;
}

// respondsToKey tests whether this result is valid, so a supported key must give a valid QVariant
// even when its setting is empty.
QVariant OVLExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("deletesOriginalFiles"))
        return mDeletesOriginals;
    if (key == QLatin1String("replacementPolicy"))
        return mReplacePolicy;
    if (key == QLatin1String("usesKeychain"))
        return mUsesKeychain;
    return {};
}

bool OVLExporter::setValueForKey(const QVariant &value, const QString &key)
{
    if (key == QLatin1String("deletesOriginalFiles") && value.canConvert<bool>())
        mDeletesOriginals = value.toBool();
    else if (key == QLatin1String("replacementPolicy") && value.canConvert<int>())
        mReplacePolicy = value.toInt();
    else if (key == QLatin1String("usesKeychain") && value.canConvert<bool>())
        mUsesKeychain = value.toBool();
    else
        return false;
    return true;
}

void OVLExporter::copySettingsTo(OVLExporter &c) const
{
    c.mLocalFileRefs = mLocalFileRefs;
    // Copied as recorded and not through setLocalFileRefs, which would ask the references again
    // and lose the remembered path of an item that has gone.
    c.mLocalFilePathsWhenSet = mLocalFilePathsWhenSet;
    c.mReplacePolicy = mReplacePolicy;
    c.mDeletesOriginals = mDeletesOriginals;
}

// --- Settings ---

void OVLExporter::setLocalFileRefs(const QList<OVLFileRef::Ptr> &refs)
{
    mLocalFileRefs = refs;
    mLocalFilePathsWhenSet.clear();
    for (const OVLFileRef::Ptr &ref : refs) {
        const QString path = ref ? ref->path() : QString();
        // A null reference or path is recorded as "", which keeps this list the same length as the
        // references; localFilePaths pairs the two by index.
        mLocalFilePathsWhenSet.append(path.isNull() ? QString(QLatin1String("")) : path);
    }
}

QStringList OVLExporter::localFilePaths() const
{
    // A null path would end the walks over this list early, as if the items after it were not
    // there either.
    QStringList paths;
    for (qsizetype i = 0; i < mLocalFileRefs.size(); ++i) {
        const QString path = mLocalFileRefs[i] ? mLocalFileRefs[i]->path() : QString();
        // If the second of three items has gone, index 1 gives the path recorded for it and the
        // other two give their current ones.
        paths.append(path.isNull() ? mLocalFilePathsWhenSet.value(i, QString(QLatin1String(""))) : path);
    }
    return paths;
}

bool OVLExporter::setLocalFilePaths(const QStringList &paths, plat::Error *error)
{
    // Gathered aside and handed over only after the last path has resolved, so a failure midway
    // changes nothing.
    QList<OVLFileRef::Ptr> refs;
    for (const QString &path : paths) {
        plat::Error why;
        OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(path, &why);
        if (!ref) {
            plat::setError(error, plat::Error{
                                      QStringLiteral("NSInvalidArgumentException"), -50,
                                      {{plat::kLocalizedDescriptionKey,
                                        QStringLiteral("Bad input path %1. %2").arg(path, why.localizedDescription())},
                                       {plat::kFilePathErrorKey, path}}});
            return false;
        }
        refs.append(ref);
    }
    setLocalFileRefs(refs);
    return true;
}

// The names follow the order of localFilePaths. Renames exist only once _prepareForExport has
// asked the delegate; until then each item has its own file name.
QStringList OVLExporter::remoteFilenames() const
{
    QStringList names;
    for (const QString &path : localFilePaths()) {
        const QString remote = mRemoteNames.value(path);
        names.append(remote.isNull() ? QFileInfo(path).fileName() : remote);
    }
    return names;
}

bool OVLExporter::isEqualToExporter(const OVLExporter &other) const
{
    // The base compares nothing but the policy, so subclasses must add their destination settings
    // for duplicates in the history to be told apart.
    return mReplacePolicy == other.mReplacePolicy;
}

QString OVLExporter::suggestedName() const
{
    return destination() ? destination()->description() : QString();
}

// --- Progress ---

float OVLExporter::progress() const
{
    // Each counter is read once, so the test and the division use the same values even while a
    // worker is adding bytes. The ratio is not clamped: 150 sent of 100 gives 1.5, and bytes sent
    // against a total of 0 give infinity.
    const uint64_t total = totalBytes();
    const uint64_t sent = bytesSent();
    if (total == 0 && sent == 0)
        return std::numeric_limits<float>::quiet_NaN();
    return float(double(sent) / double(total));
}

QString OVLExporter::currentFile() const
{
    // A QString cannot be read while another thread assigns it, so reader and writer take the same
    // lock and the reader leaves with its own copy.
    std::lock_guard lock(mCurrentFileLock);
    return mCurrentFile;
}

void OVLExporter::setCurrentFile(const QString &path)
{
    std::lock_guard lock(mCurrentFileLock);
    mCurrentFile = path;
}

// --- Export helpers ---

bool OVLExporter::_prepareForExport(plat::Error *error)
{
    // Leaves before anything is reset, and posts nothing: the caller learns of it from the return
    // value and the error alone.
    if (mLocalFileRefs.isEmpty()) {
        plat::setError(error, plat::Error{QStringLiteral("Insufficient Parameters"), -50,
                                          {{plat::kLocalizedDescriptionKey,
                                            QStringLiteral("Not enough parameters set to do the export.")}}});
        return false;
    }
    mRemoteNames.clear();
    mBytesSent.store(0);
    mTotalBytes.store(0);
    // Must be cleared before the loop below. A bad remote name ends the export through claimEnd,
    // and a flag left from an earlier run would swallow that Failed notification.
    mEnded.store(false);
    uint64_t total = 0;
    const bool rename = _shouldRenameFiles();
    for (const QString &path : localFilePaths()) {
        if (rename) {
            const QString name = mDelegate->exporterRemoteNameForLocalPath(*this, path);
            // Remote names become file names inside our folders and at the destination: one
            // that is not a plain name would write outside them.
            if (!OVLIsPlainFileName(name)) {
                const OVLExportError bad = OVLExportError::errorWithPath(
                    path, QStringLiteral("“%1” cannot be used as a file name.").arg(name));
                plat::setError(error, bad.toError());
                _notifyFailedDueToError(bad);
                return false;
            }
            mRemoteNames.insert(path, name);
        }
        total += plat::sizeAtPath(path);
    }
    // Stored once the whole sum is known, and before Starting is posted, so observers of Starting
    // can read the final total and the remote names.
    mTotalBytes.store(total);
    plat::NotificationCenter::defaultCenter().post(OVLExportStartingNotification, this);
    return true;
}

// The exchange from false to true succeeds for one caller only. If an abort and a worker's finish
// race, the first posts its notification and the other returns silently.
bool OVLExporter::claimEnd()
{
    bool expected = false;
    return mEnded.compare_exchange_strong(expected, true);
}

void OVLExporter::postEnd(const QString &name, const QVariantMap &userInfo)
{
    // The closure keeps the exporter alive until the notification is delivered, so observers may
    // use the notification's object.
    Ptr self = weak_from_this().lock();
    const void *object = this;
    plat::performOnMainThread([self, object, name, userInfo] {
        plat::NotificationCenter::defaultCenter().post(name, object, userInfo);
    });
}

void OVLExporter::_notifyFinished()
{
    if (!claimEnd())
        return;
    QVariantMap info;
    const QString file = currentFile();
    // No "localFile" entry is given when no current file was ever set, so observers must allow for
    // its absence.
    if (!file.isNull())
        info.insert(QStringLiteral("localFile"), file);
    postEnd(OVLExportFinishedNotification, info);
}

void OVLExporter::_notifyFailedDueToError(const OVLExportError &error)
{
    if (!claimEnd())
        return;
    OVLExportError e = error;
    // An error from another domain is rebuilt in the export domain with its localized text and an
    // empty path, so observers find one kind of error under "error".
    if (e.domain() != OVLExportErrorDomain)
        e = OVLExportError::errorWithPath(QString(), e.localizedDescription());
    e.setExporter(weak_from_this().lock());
    postEnd(OVLExportFailedNotification, {{QStringLiteral("error"), QVariant::fromValue(e)}});
}

void OVLExporter::_notifyFailedDueToError(const plat::Error &error)
{
    _notifyFailedDueToError(OVLExportError::fromError(error));
}

void OVLExporter::_notifyAborted()
{
    if (!claimEnd())
        return;
    postEnd(OVLExportAbortedNotification, {});
}

QString OVLExporter::_createUniqueDirectory(const QString &within)
{
    const QString base = within.isEmpty() ? plat::temporaryItemsPath() : within;
    if (base.isEmpty())
        return {};
    // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer in the file
    // system's encoding; "export-XXXXXX" might come back as "export-a1B2c3". The enclosing folder
    // must already exist, or the call fails.
    QByteArray pattern = QFile::encodeName(base + QStringLiteral("/export-XXXXXX"));
    if (!mkdtemp(pattern.data()))
        return {};
    return QFile::decodeName(pattern);
}

// With "/d/a" renamed to "b" and "/d/c" not renamed, the list becomes the new folder's "b"
// followed by "/d/c". The order matches localFilePaths. *paths is written only on success.
QString OVLExporter::_directoryWithRenamedLocalFiles(QStringList *paths, const QString &base) const
{
    const QString folder = _createUniqueDirectory(base);
    if (folder.isEmpty())
        return {};
    QStringList result;
    for (const QString &path : localFilePaths()) {
        const QString remote = mRemoteNames.value(path);
        if (remote.isNull()) {
            result.append(path);
            continue;
        }
        const QString copyPath = folder + QLatin1Char('/') + remote;
        // The name is checked first, so no copy is attempted for one that would land outside the
        // folder. On failure the folder goes with the copies already made.
        if (!OVLIsPlainFileName(remote) || !plat::copyItem(path, copyPath)) {
            QDir(folder).removeRecursively();
            return {};
        }
        result.append(copyPath);
    }
    if (paths)
        *paths = result;
    return folder;
}

// Items moved before a failure stay in the trash. An empty list succeeds.
bool OVLExporter::_moveFilesToTrash(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (plat::trashItem(path).isNull())
            return false;
    }
    return true;
}

// --- Keychain ---

QString OVLExporter::_keychainPasswordForProtocol(uint32_t protocol, const QString &host, uint16_t port,
                                                  const QString &user) const
{
    // A disabled keychain, a missing item and a failed lookup all return a null string, so callers
    // cannot tell them apart.
    if (!mUsesKeychain || host.isEmpty() || user.isEmpty())
        return {};
    QString password;
    if (OVLKeychain::findInternetPassword(protocol, host, port, user, &password) != OVLKeychain::Lookup::Found)
        return {};
    return password;
}

bool OVLExporter::_savePassword(const QString &password, uint32_t protocol, const QString &host,
                                uint16_t port, const QString &user) const
{
    // The address is never null, so even an empty QString is stored as a password. Only a literal
    // nullptr picks the overload below, which deletes.
    return savePasswordImpl(&password, protocol, host, port, user);
}

bool OVLExporter::_savePassword(std::nullptr_t, uint32_t protocol, const QString &host, uint16_t port,
                                const QString &user) const
{
    return savePasswordImpl(nullptr, protocol, host, port, user);
}

bool OVLExporter::savePasswordImpl(const QString *password, uint32_t protocol, const QString &host,
                                   uint16_t port, const QString &user) const
{
    if (!mUsesKeychain || host.isEmpty() || user.isEmpty())
        return false;
    // Passing null for the password asks only whether the item exists. A null password deletes an
    // item that is found and succeeds without a call when there is none. After a failed lookup the
    // state is unknown, so nothing is written and the result is false.
    switch (OVLKeychain::findInternetPassword(protocol, host, port, user, nullptr)) {
    case OVLKeychain::Lookup::NotFound:
        return password ? OVLKeychain::storeInternetPassword(protocol, host, port, user, *password) : true;
    case OVLKeychain::Lookup::Found:
        return password ? OVLKeychain::storeInternetPassword(protocol, host, port, user, *password)
                        : OVLKeychain::deleteInternetPassword(protocol, host, port, user);
    case OVLKeychain::Lookup::Failed:
        break;
    }
    return false;
}
