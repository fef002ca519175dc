// The library window controller's life: the shared instance, finding or making the package at
// start, the launch handler with the upgrade of an older library, and what is stored at quit.
#include "QVLibrary.h"

#include "OVLExportDestination.h"
#include "OVLLibraryPackage.h"
#include "QVLibraryItemModels.h"
#include "QVProgressPanel.h"
#include "QVUtils.h"

#include "Defaults.h"
#include "FourCC.h"
#include "KeyedArchiver.h"
#include "LocalizedString.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "QVIdentity.h"
#include "RegularFile.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

// Set by the first controller built with defaults; one built later does not take its place.
QVLibrary *QVLibrary::sSharedLibrary = nullptr;

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

const QString kSupportAddress = QStringLiteral("support@vevozeder.com");
const QByteArray kPkgInfo = QByteArrayLiteral("BNDLqVxa");

// A stored default of the wrong kind reads as absent.
std::optional<bool> storedBool(const plat::Defaults &defaults, const QString &key)
{
    // Numbers count as well as booleans, so a stored 0 is false. A string such as "false" answers
    // nothing, and the caller's own default then applies.
    const QVariant v = defaults.value(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return v.toBool();
    default:
        return std::nullopt;
    }
}

QString storedString(const plat::Defaults &defaults, const QString &key)
{
    const QVariant v = defaults.value(key);
    // A value of another kind gives an empty string, which findLibrary() takes as no path having
    // been stored.
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

QByteArray storedData(const plat::Defaults &defaults, const QString &key)
{
    const QVariant v = defaults.value(key);
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

// A package the program can work in: a folder it may read, enter and write.
bool isUsablePackage(const OVLFileRef::Ptr &ref)
{
    if (!ref)
        return false;
    // For a folder, "executable" means it can be entered. QFileInfo follows links, so a link to a
    // usable folder passes.
    const QFileInfo info(ref->path());
    return info.isDir() && info.isReadable() && info.isExecutable() && info.isWritable();
}

// Called by the constructor and by both archive functions, so that the static functions work
// without a controller. The local static makes the registration happen once, however often this is
// called.
void registerSortDescriptor()
{
    static const bool registered = [] {
        plat::KeyedArchiver::registerClass<QVSortDescriptor>(
            QStringLiteral("NSSortDescriptor"),
            [](const QVSortDescriptor &d, plat::KeyedArchiver &coder) {
                // The class name and these keys are the stored form of a descriptor. They must
                // match the decoder below, and changing them would make sort orders already stored
                // unreadable.
                coder.encodeString(QStringLiteral("NSKey"), d.key);
                coder.encodeBool(QStringLiteral("NSAscending"), d.ascending);
                coder.encodeString(QStringLiteral("NSSelector"), d.selector);
            },
            [](plat::KeyedUnarchiver &coder) -> std::shared_ptr<QVSortDescriptor> {
                auto d = std::make_shared<QVSortDescriptor>();
                d->key = coder.decodeString(QStringLiteral("NSKey"));
                d->ascending = coder.decodeBool(QStringLiteral("NSAscending"));
                d->selector = coder.decodeString(QStringLiteral("NSSelector"));
                // A key names a column: one holding a NUL is damage, and would not survive storing.
                if (d->key.isEmpty() || d->key.contains(QChar(0)) || d->selector.contains(QChar(0)))
                    coder.fail(QStringLiteral("a sort descriptor without a usable key"));
                return d;
            });
        return true;
    }();
    (void)registered;
}

} // namespace

// Keeps the address of the defaults, so they must outlive the controller: setupLibrary(),
// didFinishLaunching() and onQuit() all use them.
QVLibrary::QVLibrary(plat::Defaults &defaults, QObject *parent) : QVLibrary(nullptr, nullptr, parent)
{
    mDefaults = &defaults;
    if (!sSharedLibrary)
        sSharedLibrary = this;
    registerSortDescriptor();
}

QVLibrary *QVLibrary::sharedLibrary() { return sSharedLibrary; }

QDialog *QVLibrary::progressPanel() const { return mProgressPanel; }

// The progress panel doubles as the flag for a running upgrade: updateLibrary() makes it before
// the thread starts, and endUpdate() sets it to null.
bool QVLibrary::updating() const { return mProgressPanel != nullptr; }

QMainWindow *QVLibrary::libraryWindow() const { return mMainWindow; }

// Static, so it reads the standard defaults and not those given to the constructor. A value that
// is absent or of another kind means yes.
bool QVLibrary::autoUpdateCacheFiles()
{
    const QVariant v = plat::Defaults::standard(QStringLiteral(QV_APP_ID)).value(kQVAutoCacheUpdateKey);
    return v.typeId() == QMetaType::Bool || v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong
               ? v.toBool()
               : true;
}

// Also makes the folder it names, and answers an empty path when the system gives no support
// folder.
QString QVLibrary::belvineCachePath(bool originals)
{
    const QString support = QVUtils::systemPath(plat::fourcc("asup"));
    if (support.isEmpty())
        return {};
    const QString path = support + QStringLiteral("/Orvalis Ringtone Cache/") +
                         (originals ? QStringLiteral("Originals") : QStringLiteral("Modified"));
    QVUtils::createDir(path);
    return path;
}

QStringList QVLibrary::openableFileTypes()
{
    QStringList types = OVLLibraryModel::defaultAcceptedFileTypes();
    // These codes are four characters between single quotes; the space in 'M4A ' and 'Mp3 ' is
    // part of the code.
    for (const char *code : {"'AIFF'", "'AIFC'", "'WAVE'", "'MPG3'", "'Mp3 '", "'M4A '", "'MooV'", "'caff'"})
        types << QString::fromLatin1(code);
    return types;
}

// Adds four destinations to those of the bar, then sorts them: the known ones in the fixed order
// below, the others after them in the order they came. A bar of a custom type and email gives
// email, Bluetooth, iPod, iTunes, iPhone and then the custom type.
QStringList QVLibrary::exportBarDestinations(const QStringList &barTypes, bool neverQuit)
{
    QStringList types = barTypes;
    types << OVLiTunesDestination << OVLiPodDestination << OVLBluetoothDestination << OVLiPhoneDestination;
    types.removeDuplicates();
    const QStringList first{OVLLocalDestination,      OVLServerDestination, OVLiDiskDestination,
                            OVLEmailDestination,      OVLBluetoothDestination, OVLiPodDestination,
                            OVLiTunesDestination,     OVLiPhoneDestination};
    QStringList ordered;
    for (const QString &type : first)
        if (types.contains(type))
            ordered << type;
    // Types missing from the fixed list are kept, not dropped.
    for (const QString &type : types)
        if (!ordered.contains(type))
            ordered << type;
    if (neverQuit && !ordered.contains(OVLiPhoneDestination))
        ordered << OVLiPhoneDestination;
    return ordered;
}

// ---- the package

OVLFileRef::Ptr QVLibrary::createLibraryInDirectory(const OVLFileRef::Ptr &directory, const QString &name)
{
    // The name must be a single path component, or the package could land outside the given
    // directory.
    if (!directory || name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return nullptr;
    const QString path = directory->path() + QLatin1Char('/') + name;
    const QFileInfo info(path);
    // A plain file in the way is left alone and the call fails. A folder already there is taken as
    // the package, so this method opens as well as makes one.
    if (info.exists() && !info.isDir())
        return nullptr;
    // mkdir() makes one level only: the directory itself must already exist.
    if (!info.exists() && !QDir(directory->path()).mkdir(name))
        return nullptr;
    // Linux file systems keep no hidden-extension flag; file managers show the whole name.
    // Written only where nothing is: a link that leads nowhere is not followed to make a file.
    const QString pkgInfo = path + QLatin1Char('/') + OVLLibraryPackage::kPkgInfoFileName;
    if (!QFileInfo::exists(pkgInfo))
        plat::writeRegularFile(pkgInfo, kPkgInfo);
    return OVLFileRef::fileRefWithPath(path);
}

void QVLibrary::writeLibraryVersion()
{
    if (mLibrary && !mLibrary->writeVersionFile())
        qWarning("library: the version file of %s could not be written", qPrintable(mLibrary->fileRef()->path()));
}

Qt::KeyboardModifiers QVLibrary::modifiers() const
{
    // A function set in mModifiers answers in place of the keyboard. queryKeyboardModifiers() asks
    // for the keys held right now, which matters at start, before a key event has arrived.
    return mModifiers ? mModifiers() : QGuiApplication::queryKeyboardModifiers();
}

// Asks until there is a usable package or the user quits; null means quit. Cancelling a file
// panel, or choosing something unusable, brings the first question back.
OVLFileRef::Ptr QVLibrary::askForLibrary(LocateReason reason, const OVLFileRef::Ptr &defaultLocation, bool *created)
{
    for (;;) {
        QMessageBox alert(QMessageBox::Warning, localized("Quavix Studio"),
                          reason == LocateReason::Lost ? localized("Unable to Locate Quavix Studio Library")
                                                       : localized("Select Quavix Studio Library"));
        alert.setObjectName(QStringLiteral("QVLibraryLocateAlert"));
        alert.setInformativeText(QString());
        QPushButton *locate = alert.addButton(
            reason == LocateReason::Lost ? localized("Locate Library") : localized("Choose Library"), QMessageBox::AcceptRole);
        QPushButton *quit = alert.addButton(localized("Quit"), QMessageBox::RejectRole);
        QPushButton *create = alert.addButton(localized("Create New Library"), QMessageBox::ActionRole);
        locate->setObjectName(QStringLiteral("locate"));
        quit->setObjectName(QStringLiteral("quit"));
        create->setObjectName(QStringLiteral("create"));
        alert.setDefaultButton(locate);
        alert.setEscapeButton(quit);
        alert.exec();
        QAbstractButton *clicked = alert.clickedButton();
        // Escape counts as Quit through the escape button; the null check covers an alert that
        // ended with no button clicked.
        if (clicked == quit || !clicked)
            return nullptr;
        if (clicked == locate) {
            QFileDialog panel(nullptr, localized("Choose Library"), QDir::homePath() + QStringLiteral("/Documents"));
            panel.setObjectName(QStringLiteral("QVLibraryOpenPanel"));
            panel.setOption(QFileDialog::DontUseNativeDialog);
            // A package is a folder on disk, so the panel has to choose directories.
            panel.setFileMode(QFileDialog::Directory);
            panel.setNameFilter(localized("Quavix Studio Library (*.qvpl)"));
            if (panel.exec() != QDialog::Accepted)
                continue;
            const QString path = panel.selectedFiles().value(0);
            // The name filter alone does not settle what is chosen, so the extension is checked
            // here, in any case of letters.
            if (QFileInfo(path).suffix().compare(OVLLibraryPackage::kPackageExtension, Qt::CaseInsensitive) != 0)
                continue;
            OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(path);
            if (isUsablePackage(ref))
                return ref;
            continue;
        }
        QFileDialog panel(nullptr, localized("Create New Library"), defaultLocation ? defaultLocation->path() : QDir::homePath());
        panel.setObjectName(QStringLiteral("QVLibraryCreatePanel"));
        panel.setOption(QFileDialog::DontUseNativeDialog);
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.setFileMode(QFileDialog::AnyFile);
        panel.setDefaultSuffix(OVLLibraryPackage::kPackageExtension);
        panel.selectFile(kQVLibraryPackageName);
        if (panel.exec() != QDialog::Accepted)
            continue;
        QString path = panel.selectedFiles().value(0);
        if (path.isEmpty())
            continue;
        // The default suffix helps only a name that has none. "Songs.old" arrives unchanged and
        // gets the package extension added after ".old".
        if (QFileInfo(path).suffix().compare(OVLLibraryPackage::kPackageExtension, Qt::CaseInsensitive) != 0)
            path += QLatin1Char('.') + OVLLibraryPackage::kPackageExtension;
        // Split into folder and name, as createLibraryInDirectory() wants them.
        const QFileInfo chosen(path);
        OVLFileRef::Ptr ref = createLibraryInDirectory(OVLFileRef::fileRefWithPath(chosen.absolutePath()), chosen.fileName());
        if (!ref)
            continue;
        *created = true;
        return ref;
    }
}

// Tries the stored path, then the alias, then makes a package in the default place or asks. There
// are two kinds of failure: nullopt means the user quit, while a null reference inside the
// optional means no package could be made, which setupLibrary() reports with an alert.
std::optional<OVLFileRef::Ptr> QVLibrary::findLibrary(plat::Defaults &defaults, bool *created)
{
    OVLFileRef::Ptr libraryRef;
    QString documents = QVUtils::systemPath(plat::fourcc("docs"));
    // Falls back to the home folder when there is no documents folder and none can be made.
    if (documents.isEmpty() || !QVUtils::createDir(documents))
        documents = QDir::homePath();
    const OVLFileRef::Ptr defaultLocation = OVLFileRef::fileRefWithPath(documents);

    const QString storedPath = storedString(defaults, kQVLibraryPathKey);
    if (!storedPath.isEmpty()) {
        libraryRef = OVLFileRef::fileRefWithPath(storedPath);
        // A path that names a file or a folder we cannot use counts as lost, like one that is
        // gone: the user is asked rather than the program ending on it.
        if (!isUsablePackage(libraryRef))
            libraryRef = nullptr;
    }
    // Only a stored path can be lost. On a first start nothing is stored, so the user is not
    // asked.
    bool lost = !storedPath.isEmpty() && !libraryRef;
    if (lost) {
        // A package moved or renamed since the last start is found through its alias.
        OVLFileRef::Ptr moved = OVLFileRef::fileRefWithAliasData(storedData(defaults, kQVLibraryAliasKey));
        // The alias must lead to a usable folder that still has the package extension; anything
        // else leaves the library lost.
        if (isUsablePackage(moved) &&
            QFileInfo(moved->path()).suffix().compare(OVLLibraryPackage::kPackageExtension, Qt::CaseInsensitive) == 0) {
            libraryRef = moved;
            lost = false;
        }
    }
    // Holding Alt at start brings up the question even when the library was found.
    const bool choosing = modifiers().testFlag(Qt::AltModifier);
    if (!lost && !choosing) {
        if (!libraryRef) {
            libraryRef = createLibraryInDirectory(defaultLocation, kQVLibraryPackageName);
            *created = libraryRef != nullptr;
        }
    } else {
        libraryRef = askForLibrary(lost ? LocateReason::Lost : LocateReason::Choose, defaultLocation, created);
        if (!libraryRef)
            return std::nullopt;
    }
    return libraryRef;
}

// Runs once the defaults are known and before the launch notice, which it subscribes to. False
// means there is no library to work with: the user quit, or the package could not be opened.
bool QVLibrary::setupLibrary(const QString &explicitPath)
{
    plat::Defaults &defaults = mDefaults ? *mDefaults : plat::Defaults::standard(QStringLiteral(QV_APP_ID));
    OVLFileRef::Ptr libraryRef;
    bool created = false;
    if (!explicitPath.isEmpty()) {
        // Has to be asked before the package is made, as afterwards the path exists either way.
        // The parent folders are made first because createLibraryInDirectory() adds only the last
        // level.
        created = !QFileInfo::exists(explicitPath);
        if (created)
            QDir().mkpath(QFileInfo(explicitPath).absolutePath());
        libraryRef = createLibraryInDirectory(OVLFileRef::fileRefWithPath(QFileInfo(explicitPath).absolutePath()),
                                              QFileInfo(explicitPath).fileName());
    } else {
        const std::optional<OVLFileRef::Ptr> found = findLibrary(defaults, &created);
        if (!found)
            return false;
        libraryRef = *found;
    }

    std::shared_ptr<OVLLibraryModel> model = libraryRef ? OVLLibraryModel::initWithFileRef(libraryRef) : nullptr;
    // A new package gets its version file at once, so that updateLibrary() finds one to read at
    // launch.
    if (model && created)
        model->writeVersionFile();
    if (!model) {
        QMessageBox alert(QMessageBox::Critical, localized("Quavix Studio"), localized("Unable to Open Library"));
        alert.setObjectName(QStringLiteral("QVLibraryOpenFailedAlert"));
        alert.setInformativeText(localized("Please contact tech support: ") + kSupportAddress);
        alert.addButton(localized("Quit"), QMessageBox::AcceptRole);
        alert.exec();
        return false;
    }
    mLibrary = model;
    // File types, delegate and icon names are set before reload(), so that the first load already
    // has them.
    mLibrary->setAcceptedFileTypes(openableFileTypes());
    mLibrary->setDelegate(mTracks.get());
    mLibrary->setLibraryIconName(QStringLiteral("library_icon"));
    mLibrary->setGroupIconName(QStringLiteral("group_icon"));
    mLibrary->reload();
    // Stored only once the library has opened, so a failed start leaves the old values. This also
    // records the new path of a package found through its alias, and a path passed in explicitly.
    defaults.setValue(kQVLibraryAliasKey, libraryRef->aliasData());
    defaults.setValue(kQVLibraryPathKey, libraryRef->path());

    // The callbacks below can outlive the controller. Each holds a weak reference to the life
    // token and touches "this" only while that token can still be locked; a strong reference would
    // defeat the check.
    std::weak_ptr<int> alive = mLifeToken;
    mLibrary->setFileOpener([this, alive](const OVLFileRef::Ptr &file, const QString &type) {
        if (alive.lock())
            openFile(file, type);
    });
    mLibrary->setWindowHooks(
        [this, alive] {
            if (alive.lock())
                showWindow();
        },
        [this, alive] { return alive.lock() && updating(); });

    mCacheMaintainer = std::make_unique<QVCacheMaintainer>(mLibrary);
    mCacheMaintainer->setDelegate(mExports.get());
    // An unreadable or absent sort order is passed over and no pending sort is set.
    if (const std::optional<QList<QVSortDescriptor>> sort = unarchivedSortDescriptors(storedData(defaults, kQVSortDescriptorsKey)))
        mTracks->setPendingSort(*sort);

    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    mObservers << center.addObserver(QStringLiteral("QVApplicationDidFinishLaunching"), nullptr,
                                     [this, alive](const plat::Notification &) {
                                         if (alive.lock())
                                             didFinishLaunching();
                                     });
    mObservers << center.addObserver(kOVLLibraryCancelCacheUpdateNotification, nullptr,
                                     [this, alive](const plat::Notification &n) {
                                         if (!alive.lock() || !mCacheMaintainer)
                                             return;
                                         // The notice may name its files with either spelling of
                                         // the keys, so both are tried, and the job of each file
                                         // found is cancelled.
                                         for (const char *key : {"Original", "Cached", "original", "cached"})
                                             if (auto file = n.userInfo.value(QLatin1String(key)).value<OVLFileRef::Ptr>())
                                                 mCacheMaintainer->cancelUpdateForFile(file);
                                     });
    if (QCoreApplication *app = QCoreApplication::instance())
        mQuitConnection = QObject::connect(app, &QCoreApplication::aboutToQuit, this, &QVLibrary::onQuit);
    // Comes last, when the library is loaded and the stored sort order has been handed over.
    mTracks->setShouldUpdate(true);
    return true;
}

// ---- launch and upgrade

void QVLibrary::didFinishLaunching()
{
    const plat::Defaults &defaults = mDefaults ? *mDefaults : plat::Defaults::standard(QStringLiteral(QV_APP_ID));
    // With nothing stored the window is shown, as on a first start.
    if (storedBool(defaults, kQVLibraryVisibleKey).value_or(true))
        showWindow();
    // It is a stored true that holds the shortcut back; an absent value reads as false and makes
    // it. The key is only read here.
    if (!storedBool(defaults, QStringLiteral("FirstLaunch")).value_or(false))
        QVLibraryExports::createSystemSoundsShortcut();
    // The preferences controller hears the launch notice itself.
    updateLibrary();
}

// Starts the cache jobs straight away when the package is current. Otherwise it rewrites each
// track's list on a second thread while the main thread stays in the progress panel's loop, so
// this call does not return before the upgrade has ended or been stopped.
void QVLibrary::updateLibrary()
{
    // The loop below handles events, so a second call can arrive while an upgrade runs; it must
    // not start another thread.
    if (!mLibrary || updating())
        return;
    if (!OVLLibraryPackage::versionNeedsUpgrade(OVLLibraryPackage::readVersion(mLibrary->fileRef()->path()))) {
        if (autoUpdateCacheFiles() && mCacheMaintainer)
            mCacheMaintainer->loadAllJobsThreaded();
        return;
    }
    mProgressPanel = new QVProgressPanel(mMainWindow);
    mProgressPanel->setObjectName(QStringLiteral("QVLibraryUpdatePanel"));
    mProgressPanel->setIcon(QApplication::windowIcon());
    // The total and the counter are set before the thread starts, as the thread adds to the
    // counter from its first track on.
    mFileCountToUpdate = mLibrary->fileCountInGroup(QVariantMap());
    mFilesUpdated = 0;
    mProgressPanel->setProgress(0);
    mProgressPanel->setTitle(localized("Updating Library..."));
    showWindow();
    // No view follows the library while every list is rewritten.
    mLibrary->setDelegate(nullptr);
    mUpdateThread = std::thread([this] { updateLibraryThread(); });
    mProgressUpdateTimer = new QTimer(this);
    mProgressUpdateTimer->setInterval(200);
    connect(mProgressUpdateTimer, &QTimer::timeout, this, &QVLibrary::updateProgress);
    mProgressUpdateTimer->start();
    // The timer and the thread's closing call are both served inside this loop. endUpdate() ends
    // it from there.
    mProgressPanel->runModal();
    // The panel's loop ended before the update (closed, or the application quits): the update
    // stops where it is, its version unwritten, and the next start does it again.
    const bool endedEarly = mProgressPanel != nullptr;
    // endUpdate() sets the panel to null, so a panel still present means the upgrade had not
    // reported its end. The flag must be raised before join(), or the main thread would wait for
    // the whole library.
    if (endedEarly)
        mStopUpdate = true;
    if (mUpdateThread.joinable())
        mUpdateThread.join();
    // Lowered only after join(), since until then the thread still reads it.
    mStopUpdate = false;
    if (endedEarly && mProgressPanel)
        endUpdate(false);
}

void QVLibrary::updateProgress()
{
    // 30 of 120 files gives 0.25. An empty library shows 0 instead of dividing by zero.
    if (mProgressPanel)
        mProgressPanel->setProgress(mFileCountToUpdate > 0 ? float(mFilesUpdated.load()) / float(mFileCountToUpdate) : 0.0f);
}

// Runs on the upgrade thread.
void QVLibrary::updateLibraryThread()
{
    updateGroup(mLibrary->head());
    if (mStopUpdate.load())
        return; // the version stays old: the next start updates again
    // Not waited for: the main thread may be joining this thread (the window going away, or
    // the quit ending the panel's loop) and would never answer.
    std::weak_ptr<int> alive = mLifeToken;
    plat::performOnMainThread([this, alive] {
        if (alive.lock())
            libraryUpdateFinished();
    });
}

// Runs on the upgrade thread.
void QVLibrary::updateGroup(const QVariantMap &group)
{
    // Subgroups are handled before the group's own files, to any depth.
    for (const QVariant &sub : group.value(QStringLiteral("Groups")).toMap())
        updateGroup(sub.toMap());
    for (const QVariant &t : group.value(QStringLiteral("Files")).toMap()) {
        // Looked at before each track, so a stop waits for one list at most and no list is left
        // half handled.
        if (mStopUpdate.load())
            return;
        const QVariantMap track = t.toMap();
        if (const auto meta = track.value(QStringLiteral("Meta")).value<OVLFileRef::Ptr>()) {
            // A list that cannot be read answers nothing and stays as it is.
            if (const std::optional<QVariantMap> user = mLibrary->getMetaForFile(meta))
                mLibrary->setMetaForFile(*user, meta);
        }
        // Tracks without a list, or with one that cannot be read, count too; otherwise the bar
        // would stop short of its end.
        ++mFilesUpdated;
    }
}

void QVLibrary::libraryUpdateFinished() { endUpdate(true); }

// Puts the controller back to normal on the main thread. It may run twice, since a finish notice
// already on its way can arrive after the panel was closed early; hence the null checks on panel
// and timer.
void QVLibrary::endUpdate(bool complete)
{
    if (mProgressPanel) {
        mProgressPanel->setProgress(1.0f);
        mProgressPanel->end();
    }
    if (mProgressUpdateTimer) {
        mProgressUpdateTimer->stop();
        mProgressUpdateTimer->deleteLater();
        mProgressUpdateTimer = nullptr;
    }
    // Deleted later, not now: in the usual case the panel's own loop is still running below this
    // call.
    if (mProgressPanel)
        mProgressPanel->deleteLater();
    // From here on updating() answers false, and updateLibrary() can tell that the upgrade
    // reported its end.
    mProgressPanel = nullptr;
    // An upgrade stopped early starts no cache jobs, and the signal at the end is not sent for it
    // either.
    if (complete) {
        if (autoUpdateCacheFiles() && mCacheMaintainer)
            mCacheMaintainer->loadAllJobsThreaded();
        writeLibraryVersion();
    }
    // The track view heard nothing while it was detached, so its groups and tracks are brought up
    // to date once it is the delegate again.
    mLibrary->setDelegate(mTracks.get());
    mTracks->updateGroups();
    mTracks->updateTracks();
    if (complete)
        emit libraryUpdateDidFinish();
}

// ---- quit

void QVLibrary::onQuit()
{
    if (!mLibrary)
        return;
    plat::Defaults &defaults = mDefaults ? *mDefaults : plat::Defaults::standard(QStringLiteral(QV_APP_ID));
    // A window that was never made is stored as hidden, and didFinishLaunching() then leaves it
    // closed at the next start.
    defaults.setValue(kQVLibraryVisibleKey, bool(mMainWindow && mMainWindow->isVisible()));
    if (mCacheMaintainer)
        mCacheMaintainer->cancelAllJobs();
    // Read back by setupLibrary() as the pending sort.
    defaults.setValue(kQVSortDescriptorsKey, archivedSortDescriptors(mTracks->sortDescriptors()));
    persistWindowFrame();
    writeLibraryVersion();
}

// ---- sort descriptors

QByteArray QVLibrary::archivedSortDescriptors(const QList<QVSortDescriptor> &descriptors)
{
    registerSortDescriptor();
    QVariantList list;
    // Each descriptor is copied into an object of its own for the archive. The list keeps its
    // order.
    for (const QVSortDescriptor &d : descriptors)
        list << plat::KeyedObject::wrap(std::make_shared<QVSortDescriptor>(d));
    return plat::KeyedArchiver::archivedData(list);
}

// Answers nothing for empty or damaged data, which differs from an empty list: that one was stored
// on purpose and comes back as such.
std::optional<QList<QVSortDescriptor>> QVLibrary::unarchivedSortDescriptors(const QByteArray &data)
{
    if (data.isEmpty())
        return std::nullopt;
    registerSortDescriptor();
    plat::Error error;
    const QVariant root = plat::KeyedUnarchiver::unarchivedObject(data, &error);
    // The archive may decode well and still hold something other than a list.
    if (!error.isNull() || root.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QList<QVSortDescriptor> descriptors;
    for (const QVariant &v : root.toList()) {
        const auto d = plat::KeyedObject::from<QVSortDescriptor>(v);
        // One entry of the wrong kind rejects the whole list, so a partial sort order is never
        // applied.
        if (!d)
            return std::nullopt;
        descriptors << *d;
    }
    return descriptors;
}
