/*
 * Hands files to the user's mail client as attachments of a new message, and keeps the recipients,
 * subject and body as settings that can be stored, copied and compared. exportFiles() prepares on
 * the calling thread and leaves the rest to a worker: _synchronousExport() collects the attachment
 * paths, copying files into a private folder where needed, finds a handler program and calls it,
 * then goes to the main thread for history and trash. Folders of successful exports are listed for
 * the whole process under a lock; the clean-up by age reads the disk instead and doesn't need that
 * list.
 */
#include "OVLEmailExporter.h"

#include "OVLExportDestination.h"
#include "OVLHandlerRunner.h"

#include "BackgroundWork.h"
#include "FileManagerAdditions.h"
#include "MainThread.h"
#include "ProcessTable.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <filesystem>
#include <limits>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kRecipientsKey = QStringLiteral("recipients");
const QString kSubjectKey = QStringLiteral("subject");
const QString kBodyKey = QStringLiteral("body");

// Folders of copies that mail clients may still read, made by this process. They outlive it: a
// compose window may stay open after the program has quit. A later start removes old ones.
struct RetainedFolders {
    // Guards the list, since exports append to it from their worker threads while other threads
    // may read or empty it.
    std::mutex lock;
    QStringList folders;
};

RetainedFolders &retained()
{
    static RetainedFolders r;
    return r;
}

// Long enough for a message the user composes and sends after a quit; a start after that
// removes the copies.
constexpr qint64 kAttachmentLifeSeconds = 24 * 60 * 60;

// Keeps the strings of a stored list and drops items of other types: ["a", 5] gives ["a"]. A value
// that is no list gives an empty result.
QStringList stringList(const QVariant &value)
{
    QStringList out;
    for (const QVariant &v : value.toList()) {
        if (v.typeId() == QMetaType::QString)
            out.append(v.toString());
    }
    return out;
}

// QString's == takes null and empty as equal, but here null means "not set", which
// encodeAsDictionary() stores differently, so the two must not compare equal.
bool sameString(const QString &a, const QString &b)
{
    return a.isNull() == b.isNull() && a == b;
}

} // namespace

void OVLEmailExporterRegister()
{
    OVLExporter::registerClass(OVLEmailExporter::kClassName, [] { return OVLExporter::make<OVLEmailExporter>(); });
}

// --- Forms ---

bool OVLEmailExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLExporter::initWithDictionary(dictionary, error))
        return false;
    if (dictionary.contains(kRecipientsKey))
        mRecipients = stringList(dictionary.value(kRecipientsKey));
    // A missing key or a value of another type leaves the member as it was; it does not make the
    // whole dictionary fail.
    if (dictionary.value(kSubjectKey).typeId() == QMetaType::QString)
        mSubject = dictionary.value(kSubjectKey).toString();
    if (dictionary.value(kBodyKey).typeId() == QMetaType::QString)
        mBody = dictionary.value(kBodyKey).toString();
    return true;
}

// Tests the texts for null, not for empty, so a subject set to empty is still written and comes
// back as set, while one never set has no key.
QVariantMap OVLEmailExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLExporter::encodeAsDictionary();
    if (!mRecipients.isEmpty())
        d.insert(kRecipientsKey, mRecipients);
    if (!mSubject.isNull())
        d.insert(kSubjectKey, mSubject);
    if (!mBody.isNull())
        d.insert(kBodyKey, mBody);
    return d;
}

void OVLEmailExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLExporter::copySettingsTo(copy);
    // The cast is unchecked: the copy has to be an OVLEmailExporter, which is what makeEmpty()
    // creates.
    auto &c = static_cast<OVLEmailExporter &>(copy);
    c.mRecipients = mRecipients;
    c.mSubject = mSubject;
    c.mBody = mBody;
}

// The order of the recipients counts, as the lists are compared item by item.
bool OVLEmailExporter::isEqualToExporter(const OVLExporter &other) const
{
    const auto *o = dynamic_cast<const OVLEmailExporter *>(&other);
    return o && OVLExporter::isEqualToExporter(other) && mRecipients == o->mRecipients &&
           sameString(mSubject, o->mSubject) && sameString(mBody, o->mBody);
}

QVariant OVLEmailExporter::valueForKey(const QString &key) const
{
    if (key == kRecipientsKey)
        return mRecipients;
    if (key == kSubjectKey)
        return mSubject.isNull() ? QString(QLatin1String("")) : mSubject;
    if (key == kBodyKey)
        return mBody.isNull() ? QString(QLatin1String("")) : mBody;
    return OVLExporter::valueForKey(key);
}

// A known key with a value of the wrong type falls through to the base class and changes nothing
// here. Unlike stringList(), toStringList() converts list items instead of dropping them, so 5
// becomes "5".
bool OVLEmailExporter::setValueForKey(const QVariant &value, const QString &key)
{
    if (key == kRecipientsKey && (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList))
        mRecipients = value.toStringList();
    else if (key == kSubjectKey && value.typeId() == QMetaType::QString)
        mSubject = value.toString();
    else if (key == kBodyKey && value.typeId() == QMetaType::QString)
        mBody = value.toString();
    else
        return OVLExporter::setValueForKey(value, key);
    return true;
}

// --- Texts ---

QString OVLEmailExporter::recipientsDescription(const QStringList &recipients)
{
    if (recipients.isEmpty())
        return QStringLiteral("no recipients");
    if (recipients.size() == 1)
        return recipients.first();
    return QStringLiteral("%1, ...").arg(recipients.first());
}

// There is no fraction to report, as the client does the sending. NaN compares unequal even to
// itself, so callers have to test for it with isnan.
float OVLEmailExporter::progress() const
{
    return std::numeric_limits<float>::quiet_NaN();
}

QString OVLEmailExporter::suggestedName() const
{
    return mSubject.isNull() ? QString(QLatin1String("")) : mSubject;
}

QString OVLEmailExporter::description() const
{
    return QStringLiteral("Email - %1").arg(recipientsDescription(mRecipients));
}

QString OVLEmailExporter::longDescription() const
{
    return QStringLiteral("To: %1\nSubject:%2").arg(recipientsDescription(mRecipients), mSubject);
}

OVLExportDestination *OVLEmailExporter::destination() const
{
    return OVLExportDestination::emailDestination();
}

// --- The mail client ---

QString OVLEmailExporter::preferredMailClient()
{
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        return {};
    QProcess query;
    query.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/mailto")},
                QIODevice::ReadOnly);
    // Also false when the program could not start. After a timeout of ten seconds the process is
    // killed and then waited for, so that it is not still running when the QProcess is destroyed.
    if (!query.waitForFinished(10000)) {
        query.kill();
        query.waitForFinished(-1);
        return {};
    }
    return mailClientForQueryAnswer(query.readAllStandardOutput().left(4096));
}

// Takes the first line and cuts the eight characters of ".desktop": "client.desktop\n" gives
// "client". An id that starts with a dot, such as ".client", is refused.
QString OVLEmailExporter::mailClientForQueryAnswer(const QByteArray &answer)
{
    QString id = QString::fromUtf8(answer).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (id.endsWith(QLatin1String(".desktop")))
        id.chop(8);
    // The id names a file among our handlers: nothing that could lead out of their folder.
    if (!OVLIsPlainFileName(id) || id.startsWith(QLatin1Char('.')))
        return {};
    return id;
}

// Asks for the preferred client anew on each call, which runs a process and may block for seconds,
// so it belongs on a worker thread. A client without a handler of its own falls back to the
// generic one.
QString OVLEmailExporter::mailScriptPath()
{
    const QString client = preferredMailClient();
    if (!client.isEmpty()) {
        const QString own = OVLHandlerRunner::handlerPath(QStringLiteral("Mail Scripts/") + client);
        if (!own.isEmpty())
            return own;
    }
    return OVLHandlerRunner::handlerPath(QStringLiteral("Mail Scripts/Mail"));
}

void OVLEmailExporter::removeRetainedFolders()
{
    QStringList folders;
    {
        std::lock_guard lock(retained().lock);
        // Swapping the list out under the lock keeps the slow deletion outside it, and two callers
        // at once can't get the same folder.
        folders.swap(retained().folders);
    }
    for (const QString &folder : folders)
        QDir(folder).removeRecursively();
}

QString OVLEmailExporter::attachmentsFolder()
{
    const QString scratch = plat::temporaryItemsPath();
    if (scratch.isEmpty())
        return {};
    // Beside the scratch folder, which every start empties.
    const QString folder = scratch + QStringLiteral(" Mail Attachments");
    return plat::ensurePrivateFolder(QFile::encodeName(folder), true) ? folder : QString();
}

// Goes by the modification time of each top-level entry, not of the files inside. An entry aged
// 86399 seconds stays and one aged 86400 goes; a time in the future gives a negative age and stays
// as well.
void OVLEmailExporter::removeOldAttachments()
{
    const QString folder = attachmentsFolder();
    if (folder.isEmpty())
        return;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat st;
        // lstat takes the age and type of a link itself, not of its target. An entry that can't be
        // examined is left alone.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || now - qint64(st.st_mtime) < kAttachmentLifeSeconds)
            continue;
        // Links go as links: removeRecursively never follows one.
        if (S_ISDIR(st.st_mode))
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

QStringList OVLEmailExporter::retainedFolders()
{
    std::lock_guard lock(retained().lock);
    return retained().folders;
}

// --- Export ---

bool OVLEmailExporter::exportFiles(plat::Error *error)
{
    // A failed preparation is reported through the return value and error, before a worker exists;
    // later failures reach the caller through _notifyFailedDueToError().
    if (!_prepareForExport(error))
        return false;
    // The shared pointer held by the closure keeps the exporter alive until the worker is done,
    // even if its owner lets go of it.
    auto self = std::static_pointer_cast<OVLEmailExporter>(shared_from_this());
    plat::runInBackground([self] { self->_synchronousExport(); });
    return true;
}

void OVLEmailExporter::_synchronousExport()
{
    QStringList attachments;
    QString folder = _directoryWithRenamedLocalFiles(&attachments, attachmentsFolder());
    // A move trashes the originals right after the client was told, and the client may read its
    // attachments later: it gets copies of every file then.
    if (!folder.isEmpty() && deletesOriginalFiles()) {
        for (QString &path : attachments) {
            // Files already copied into the folder need no second copy. The slash matters: without
            // it "/t/a" would also match "/t/ab/x".
            if (path.startsWith(folder + QLatin1Char('/')))
                continue;
            // Files of one name from different folders go into numbered subfolders.
            const QString name = QFileInfo(path).fileName();
            QString copyPath = folder + QLatin1Char('/') + name;
            // Three files named "a.txt" become "a.txt", "2/a.txt" and "3/a.txt", so each
            // attachment keeps the name the recipient sees.
            for (int n = 2; QFileInfo::exists(copyPath); ++n)
                copyPath = folder + QStringLiteral("/%1/").arg(n) + name;
            if (!QDir().mkpath(QFileInfo(copyPath).path()) || !plat::copyItem(path, copyPath)) {
                // One failed copy gives up the whole export, since the original could be trashed
                // before the client reads it. The cleared folder name carries the failure to the
                // check below.
                QDir(folder).removeRecursively();
                folder.clear();
                break;
            }
            path = copyPath;
        }
    }
    if (folder.isEmpty()) {
        _notifyFailedDueToError(
            OVLExportError::errorWithPath(QString(QLatin1String("")), QStringLiteral("Couldn't copy files into temporary directory")));
        return;
    }

    QVariantMap errorInfo;
    const QString script = mailScriptPath();
    bool ok = false;
    if (script.isEmpty()) {
        errorInfo = OVLHandlerRunner::errorInfo(kOVLHandlerNotFound, QStringLiteral("No mail handler is installed."));
    } else {
        // The order and types are the handler's contract: the generic handler rejects anything but
        // two lists of strings followed by two strings.
        const QVariantList arguments{attachments, mRecipients, mSubject.isNull() ? QString(QLatin1String("")) : mSubject,
                                     mBody.isNull() ? QString(QLatin1String("")) : mBody};
        ok = OVLHandlerRunner::callHandler(script, QStringLiteral("createMessage"), arguments, nullptr, &errorInfo);
    }

    if (!ok) {
        QDir(folder).removeRecursively();
        _notifyFailedDueToError(OVLExportError::errorWithCode(
            kOVLExportErrorMailClient, errorInfo.value(kOVLScriptErrorNumberKey).toLongLong(), QString(), false, false));
        return;
    }
    {
        // Listed only after the handler has succeeded; a failed export has removed its folder
        // above and returned.
        std::lock_guard lock(retained().lock);
        retained().folders.append(folder);
    }
    _notifyFinished();
    auto self = shared_from_this();
    // Paths and the move setting are read here, on the worker, so the main thread acts on the
    // values of this export even if the exporter is changed meanwhile.
    const QStringList originals = localFilePaths();
    const bool move = deletesOriginalFiles();
    plat::performOnMainThread([self, originals, move] {
        self->addToHistory();
        if (move)
            _moveFilesToTrash(originals);
    });
}
