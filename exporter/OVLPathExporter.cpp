/*
 * Sends local items through a server connection on a worker thread, one item at a time, and
 * reports the end as finished, failed or aborted. exportFiles starts synchronousExport, which gets
 * a connection, walks the items with one ExportWalk as shared state, and closes in _finishWalk or
 * _endFailedWalk. The worker and the main thread meet at two locks: mDelegateLock guards the open
 * question and its answer, mConnectionLock the connection that a stop has to reach. A step that
 * returns Stop must first have filled the walk's failure or set mShouldAbort, because the ending
 * is chosen from these. Browsing takes the same way to a connection but posts a notification
 * instead.
 */
#include "OVLPathExporter.h"
#include "OVLRemotePath.h"

#include "OVLBrowser.h"
#include "OVLIdleConnectionPool.h"
#include "OVLPathListEnumerator.h"

#include "BackgroundWork.h"
#include "MainThread.h"
#include "NotificationCenter.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <limits>
#include <vector>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Why an item of that kind cannot be exported.
QString unsendableItemDescription(const QString &item, mode_t mode)
{
    // The name goes into the inner text first and the result into the outer one. Each text is
    // filled once, so a file named "%1" comes through unchanged. Whatever is neither pipe nor
    // socket is called a device, so callers have to rule out files, folders and links beforehand.
    const QString name = QFileInfo(item).fileName();
    const char *what = S_ISFIFO(mode) ? "“%1” is a pipe" : S_ISSOCK(mode) ? "“%1” is a socket" : "“%1” is a device";
    return QStringLiteral("%1, not a file: only files, folders and links can be exported.")
        .arg(QString::fromUtf8(what).arg(name));
}

using OVLRemotePath::lastComponent;

// Counts the named parts only: "/a//b/" gives 2 and "/" gives 0. _endFailedWalk compares these
// counts to tell a path below the destination from the destination itself.
int componentCount(const QString &path)
{
    return int(path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
}

// Gives the folder to list for a file target: "/a/b" gives "/a", "/b" gives "/", and a bare "b"
// gives ".", the connection's own starting folder.
QString parentFolder(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

// An empty relative part returns the folder without a trailing slash, which is how a file target
// keeps exactly its own path. A folder that ends in "/" gets no second one, so "/" and "a" make
// "/a".
QString joined(const QString &folder, const QString &relative)
{
    if (relative.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + relative : folder + QLatin1Char('/') + relative;
}

} // namespace

// --- Forms and settings ---

void OVLPathExporter::init()
{
    OVLExporter::init();
    mPathIsDir = true;
    mShouldAbort = false;
    mDeletingExistingFiles = false;
}

bool OVLPathExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLExporter::initWithDictionary(dictionary, error))
        return false;
    mPathIsDir = true;
    const QVariant path = dictionary.value(QStringLiteral("path"));
    if (path.isValid())
        setPath(path.toString());
    // The default is asked for only after the path has been set, so an override of
    // defaultPathIsDir can look at it.
    const QVariant isDir = dictionary.value(QStringLiteral("pathIsDir"));
    mPathIsDir = isDir.isValid() ? isDir.toBool() : defaultPathIsDir();
    return true;
}

QVariantMap OVLPathExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLExporter::encodeAsDictionary();
    // A null path is left out, so that reading the dictionary back leaves it null. That differs
    // from an empty path: _adjustRemotePath puts nothing in front of the names when the path is
    // null.
    if (!mPath.isNull())
        d.insert(QStringLiteral("path"), mPath);
    d.insert(QStringLiteral("pathIsDir"), mPathIsDir);
    return d;
}

QVariant OVLPathExporter::valueForKey(const QString &key) const
{
    // A null path is handed out as an empty string, while a missing host gives an invalid value,
    // so callers can tell that there is no host.
    if (key == QLatin1String("path"))
        return mPath.isNull() ? QString(QLatin1String("")) : mPath;
    if (key == QLatin1String("pathIsDir"))
        return mPathIsDir;
    if (key == QLatin1String("host"))
        return host().isNull() ? QVariant() : QVariant(host());
    return OVLExporter::valueForKey(key);
}

bool OVLPathExporter::setValueForKey(const QVariant &value, const QString &key)
{
    if (key == QLatin1String("path")) {
        setPath(value.toString());
        return true;
    }
    // A value that cannot become a bool is not taken here but passed on to the base class, whose
    // answer is returned.
    if (key == QLatin1String("pathIsDir") && value.canConvert<bool>()) {
        mPathIsDir = value.toBool();
        return true;
    }
    return OVLExporter::setValueForKey(value, key);
}

void OVLPathExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLExporter::copySettingsTo(copy);
    // The cast is unchecked: copy must be an OVLPathExporter. Only the settings go across; the
    // feedback delegate, the stop flag and the connections belong to the one exporter.
    auto &c = static_cast<OVLPathExporter &>(copy);
    c.mPath = mPath;
    c.mPathIsDir = mPathIsDir;
}

void OVLPathExporter::prepareHistoryEntry()
{
    if (mPathIsDir)
        return;
    // "/a/b.txt" becomes "/a" and a bare "b.txt" becomes ".". The flag has to change along with
    // the path, or the folder would be taken for a target file.
    setPath(QFileInfo(mPath).path());
    mPathIsDir = true;
}

void OVLPathExporter::setPath(const QString &path)
{
    mPath = path;
    // The length test keeps the root "/" from becoming empty. Only one slash goes: "/a//" becomes
    // "/a/".
    if (mPath.size() > 1 && mPath.endsWith(QLatin1Char('/')))
        mPath.chop(1);
}

QString OVLPathExporter::suggestedName() const
{
    const QString last = mPath.isEmpty() ? QString() : lastComponent(mPath);
    if (!host().isNull()) {
        // An address is a name of its own: its first label ("127") names nothing.
        const QByteArray ascii = host().toLatin1();
        // Sized for the larger of the two address families, since inet_pton writes 4 bytes for
        // IPv4 and 16 for IPv6 into the same buffer.
        unsigned char address[sizeof(in6_addr)];
        const bool literal = inet_pton(AF_INET, ascii.constData(), address) == 1 ||
                             inet_pton(AF_INET6, ascii.constData(), address) == 1;
        // The host "server.lan" with the path "/pub/music" gives "server - music", while a numeric
        // address is kept whole. If either half is empty there is no suggestion.
        const QString label = literal ? host() : host().section(QLatin1Char('.'), 0, 0);
        if (label.isEmpty() || last.isEmpty())
            return QString(QLatin1String(""));
        return QStringLiteral("%1 - %2").arg(label, last);
    }
    return last.isNull() ? QString(QLatin1String("")) : last;
}

QStringList OVLPathExporter::remoteFilenames() const
{
    if (mPathIsDir)
        return OVLExporter::remoteFilenames();
    // With a file target the name comes from the path, whatever the local item is called.
    return {lastComponent(mPath)};
}

float OVLPathExporter::progress() const
{
    // Set by _makeRoomForTopLevel around the deletion, when no bytes are sent and a fraction would
    // mean nothing. The flag is atomic because the worker writes it while other threads may ask
    // for the progress.
    if (mDeletingExistingFiles.load())
        return std::numeric_limits<float>::quiet_NaN();
    return OVLExporter::progress();
}

OVLServerConnection::Ptr OVLPathExporter::activeConnection() const
{
    std::lock_guard lock(mConnectionLock);
    return mActiveConnection;
}

// --- Starting and stopping ---

void OVLPathExporter::detachWorker(std::function<void(OVLPathExporter &)> body)
{
    // The body's closure holds this strong reference, so the exporter lives at least until the
    // worker is done. The stop closure has only a weak one and so does not prolong that life.
    auto self = std::static_pointer_cast<OVLPathExporter>(shared_from_this());
    std::weak_ptr<OVLPathExporter> weak = self;
    // As the application quits, the transfer or connection attempt stops and its connection
    // gives up what it waits for, so that it ends, partial files removed, before the process.
    plat::runInBackground([self, body = std::move(body)] { body(*self); },
                          [weak] {
                              if (auto exporter = weak.lock())
                                  exporter->abortConnection();
                          });
}

bool OVLPathExporter::exportFiles(plat::Error *error)
{
    // A file target names one item: several would all be written over the same path.
    if (!mPathIsDir && localFileRefs().size() > 1) {
        // The refusal goes out both ways, through the error argument and as a failure
        // notification, and nothing has been prepared or started by then.
        const OVLExportError refused = OVLExportError::errorWithPath(
            mPath, QStringLiteral("Only one item can be saved as “%1”.").arg(lastComponent(mPath)));
        plat::setError(error, refused.toError());
        _notifyFailedDueToError(refused);
        return false;
    }
    if (!_prepareForExport(error))
        return false;
    // Cleared before the worker starts, so a stop left over from an earlier run does not end this
    // one, and a stop requested once the worker runs is not wiped out.
    mShouldAbort = false;
    detachWorker([](OVLPathExporter &e) { e.synchronousExport(); });
    return true;
}

void OVLPathExporter::abort()
{
    {
        // The flag is atomic, yet it is set under the lock: ask tests it under the same lock
        // before it sleeps. Without the lock the change and its wake-up could fall between that
        // test and the sleep, and the worker would go on waiting.
        std::lock_guard lock(mDelegateLock);
        mShouldAbort = true;
    }
    mAnswered.notify_all();
}

// Reaches a worker that is blocked inside the connection, where the flag alone would not be seen.
// The pointers are copied under the lock and used after it is released, so the worker can take the
// lock to clear them in the meantime, and the copies keep the connections alive.
void OVLPathExporter::abortConnection()
{
    abort();
    OVLServerConnection::Ptr connecting, active;
    {
        std::lock_guard lock(mConnectionLock);
        connecting = mConnecting;
        active = mActiveConnection;
    }
    if (connecting)
        connecting->abort();
    if (active)
        active->abort();
}

OVLServerConnection::Ptr OVLPathExporter::_connectionOrError(OVLExportError *error)
{
    if (error)
        *error = OVLExportError();
    // The new connection first serves as the pattern for the search in the pool. It is connected
    // only when no match turns up, and otherwise dropped.
    OVLServerConnection::Ptr fresh = _newConnection();
    if (!fresh) {
        if (error)
            *error = OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString());
        return nullptr;
    }
    OVLServerConnection::Ptr connection = OVLIdleConnectionPool::defaultPool().removeConnectionMatching(*fresh);
    if (!connection) {
        {
            std::lock_guard lock(mConnectionLock);
            // Published just for the time of connect(), so that abortConnection can break off an
            // attempt that hangs. The lock is not held during connect() itself, or that stop would
            // have to wait for it.
            mConnecting = fresh;
        }
        const bool connected = fresh->connect();
        {
            std::lock_guard lock(mConnectionLock);
            mConnecting.reset();
        }
        if (!connected) {
            if (error)
                *error = fresh->lastError();
            return nullptr;
        }
        connection = fresh;
    }
    addToHistory();
    return connection;
}

// --- The walk ---

QString OVLPathExporter::_adjustRemotePath(const QString &relativePath, const QString &localPath) const
{
    // For the relative path "Photos/a.jpg" and the remote name "Trip", the result is "Trip/a.jpg"
    // below the destination folder. With a file target "/x/out" the first part gives way to the
    // target's own name: the item itself lands at "/x/out", and what it contains at
    // "/x/out/a.jpg".
    QString relative = relativePath;
    const QString remote = remoteNameForLocalPath(localPath);
    if (!remote.isNull())
        relative = joined(remote, stringByDeletingFirstPathComponent(relativePath));
    if (mPath.isNull())
        return relative;
    if (!mPathIsDir)
        return joined(mPath, stringByDeletingFirstPathComponent(relative));
    return joined(mPath, relative);
}

bool OVLPathExporter::_file(const QString &name, const OVLDirectoryListing &listing)
{
    for (const OVLDirectoryEntry::Ptr &entry : listing) {
        // The comparison is exact and case-sensitive, also where the destination's file system is
        // not.
        if (entry->name() == name)
            return true;
    }
    return false;
}

// When the item cannot be read the map is empty, and each code is present only if it was found, so
// receivers must cope with missing keys.
QVariantMap OVLPathExporter::_portableAttributesOfFile(const QString &localPath)
{
    QVariantMap attributes;
    const QByteArray p = QFile::encodeName(localPath);
    struct stat st;
    if (::lstat(p.constData(), &st) != 0)
        return attributes;
    attributes.insert(kOVLFilePosixPermissions, int(st.st_mode & 07777));
    // Whole milliseconds are kept: 2 s and 345678901 ns become 2345.
    attributes.insert(kOVLFileModificationDate,
                      QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000));
    for (const auto &[key, attribute] : {std::pair{kOVLFileHFSTypeCode, "user.com.vevozeder.type"},
                                         std::pair{kOVLFileHFSCreatorCode, "user.com.vevozeder.creator"}}) {
        unsigned char code[4];
        // Just a value of exactly four bytes counts; a longer one makes the call fail and a
        // shorter one returns a smaller length. The first byte is the highest: 1, 2, 3, 4 become
        // 0x01020304.
        if (::lgetxattr(p.constData(), attribute, code, sizeof code) == sizeof code)
            attributes.insert(key, uint((code[0] << 24) | (code[1] << 16) | (code[2] << 8) | code[3]));
    }
    return attributes;
}

// What one export's walk carries from item to item. Worker thread.
struct OVLPathExporter::ExportWalk {
    OVLServerConnection::Ptr connection;
    OVLExportError failure;
    // The top-level items sent, for the trash afterwards.
    QStringList handled;
    QString topDestination;
    // Becomes true once the walk has gone below the current top-level item. _endFailedWalk takes
    // topDestination away after a stop only if this is set.
    bool insideTopLevelFolder = false;
    // Folders get their attributes once the walk has left them: a folder made read-only or
    // given its times first would refuse or change with what goes in.
    struct Folder {
        QString relative, destination;
        QVariantMap attributes;
    };
    std::vector<Folder> folders;

    // Takes the connection's error; always false.
    bool fail()
    {
        failure = connection->lastError();
        return false;
    }
    // Gives the folders that relative is not inside (all of them for null) their attributes.
    bool closeFolders(const QString *relative)
    {
        // The folders form a stack with the innermost last. With "a" and "a/b" open, the item
        // "a/c" closes "a/b" and leaves "a" open. The added slash keeps "a/bc" from passing as a
        // child of "a/b".
        while (!folders.empty() && (!relative || !relative->startsWith(folders.back().relative + QLatin1Char('/')))) {
            const Folder f = folders.back();
            folders.pop_back();
            if (!connection->setAttributes(f.attributes, f.destination))
                return false;
        }
        return true;
    }
};

void OVLPathExporter::synchronousExport()
{
    ExportWalk w;
    w.connection = _connectionOrError(&w.failure);
    bool ok = w.connection != nullptr;
    if (ok) {
        {
            // Set before the first item, so that a stop and the progress can reach the connection
            // in use. Both endings clear it again.
            std::lock_guard lock(mConnectionLock);
            mActiveConnection = w.connection;
        }
        ok = _walkItems(w);
    }
    if (ok)
        _finishWalk(w);
    else
        _endFailedWalk(w);
}

bool OVLPathExporter::_walkItems(ExportWalk &w)
{
    // A pooled connection's cached listing may be older than what the server now holds; the
    // question whether to replace is asked about the folder as it is.
    const QString listed = mPathIsDir ? mPath : parentFolder(mPath);
    std::shared_ptr<OVLDirectoryListing> listing = w.connection->currentContentsOfDirectory(listed);
    if (!listing)
        return w.fail();
    w.connection->setDelegate(this);
    OVLPathListEnumerator walk(localFilePaths());
    QString topLocal;
    bool listingIsFresh = true;
    QString item = walk.nextObject();
    while (!item.isNull()) {
        const QString relative = walk.relativePath();
        // Comes before the item is handled: a folder may be closed only when nothing more will go
        // into it, and the first item outside it shows that.
        if (!w.closeFolders(&relative))
            return w.fail();
        struct stat st;
        // lstat and not stat: a link is examined as itself, so a link whose target is missing can
        // still be sent.
        if (::lstat(QFile::encodeName(item).constData(), &st) != 0) {
            w.failure = OVLExportError::errorWithCode(kOVLExportErrorNotFound, 0, item, false, false);
            return false;
        }
        const bool topLevel = !walk.inSubdirectory();
        if (topLevel)
            topLocal = item;
        // What the user chose to export is never passed over in silence: a pipe, socket or device
        // has no contents to send. Inside a folder such items are left out.
        if (topLevel && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
            w.failure = OVLExportError::errorWithPath(item, unsendableItemDescription(item, st.st_mode));
            return false;
        }
        // A renamed top-level folder takes its contents along under its new name.
        const QString destination = _adjustRemotePath(relative, topLevel ? item : topLocal);
        setCurrentFile(item);
        const QString type = walk.fileType();
        if (topLevel) {
            // The items sent before may have taken long: others may have put files there since.
            if (!listingIsFresh && !(listing = w.connection->currentContentsOfDirectory(listed)))
                return w.fail();
            listingIsFresh = false;
            const WalkStep step = _makeRoomForTopLevel(w, *listing, item, destination, type);
            if (step == WalkStep::Stop)
                return false;
            if (step == WalkStep::Skip) {
                // Moves on to the next top-level item, so that the contents of a skipped folder
                // are passed over with it.
                item = walk.nextTopLevelObject();
                continue;
            }
        } else {
            w.insideTopLevelFolder = true;
        }
        const WalkStep step = _sendItem(w, item, relative, destination, type);
        if (step == WalkStep::Stop)
            return false;
        if (step == WalkStep::Go && topLevel)
            w.handled.append(item);
        item = walk.nextObject();
    }
    // Folders still open at the end get their attributes here; a walk that ends inside a folder
    // has no later item to close it.
    return w.closeFolders(nullptr) || w.fail();
}

OVLPathExporter::WalkStep OVLPathExporter::_makeRoomForTopLevel(ExportWalk &w, const OVLDirectoryListing &listing,
                                                                const QString &item, const QString &destination,
                                                                const QString &type)
{
    // Both fields are set anew before the question is asked. Stopping at the question therefore
    // leaves the existing item alone, because insideTopLevelFolder is false until something inside
    // the new folder is reached.
    w.topDestination = destination;
    w.insideTopLevelFolder = false;
    const QString name = lastComponent(destination);
    if (!_file(name, listing))
        return WalkStep::Go;
    // Has to come before the question and the deletion: where source and destination are the same
    // item, clearing the way would delete the very thing to be sent.
    if (w.connection->isLocalPath(item, destination)) {
        w.failure = OVLExportError::errorWithCode(kOVLExportErrorReplaceWithItself, 0, item);
        return WalkStep::Stop;
    }
    const int32_t answer = _shouldReplaceFile(destination);
    if (answer == kOVLSkip)
        return WalkStep::Skip;
    if (answer != kOVLReplace) {
        // Anything but replace and skip counts as a stop, including a policy that
        // _shouldReplaceFile does not know. The flag makes _endFailedWalk report an abort instead
        // of an error.
        mShouldAbort = true;
        return WalkStep::Stop;
    }
    // _file has found the name already, so the loop replaces this starting value.
    bool existingIsFolder = true;
    for (const auto &entry : listing) {
        if (entry->name() == name)
            existingIsFolder = entry->isDirectory();
    }
    // A file is replaced by the upload's final rename, so it stays until the new one is whole;
    // anything else goes first.
    if (type != kOVLFileTypeRegular || existingIsFolder) {
        mDeletingExistingFiles = true;
        const bool deleted = w.connection->deleteItemAtPath(destination);
        mDeletingExistingFiles = false;
        if (!deleted) {
            w.fail();
            return WalkStep::Stop;
        }
    }
    return WalkStep::Go;
}

OVLPathExporter::WalkStep OVLPathExporter::_sendItem(ExportWalk &w, const QString &item, const QString &relative,
                                                     const QString &destination, const QString &type)
{
    OVLServerConnection &connection = *w.connection;
    bool applyAttributes = false;
    bool sent = true;
    if (type == kOVLFileTypeDirectory) {
        sent = connection.makeDirectoryAtPath(destination);
        // Only remembered here; closeFolders applies the attributes when the walk has left the
        // folder.
        if (sent)
            w.folders.push_back(ExportWalk::Folder{relative, destination, _portableAttributesOfFile(item)});
    } else if (type == kOVLFileTypeRegular) {
        sent = connection.uploadFile(item, destination);
        applyAttributes = sent;
    } else if (type == kOVLFileTypeSymbolicLink) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(QFile::encodeName(item).constData(), buffer, sizeof buffer - 1);
        const QString raw = n >= 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
        // A link is recreated just when its target was read, is relative, and the connection
        // supports links. An absolute target would point into the other machine's file system, so
        // that case goes to the user.
        if (connection.canLinkPaths() && !raw.startsWith(QLatin1Char('/')) && n >= 0) {
            sent = connection.linkPath(destination, raw);
        } else if (_shouldAbortOnUncopyableItem(item)) {
            mShouldAbort = true;
            return WalkStep::Stop;
        }
    } else {
        // Pipes, sockets and devices are not sent, and nothing is set on their behalf.
        return WalkStep::Skip;
    }
    if (!sent || (applyAttributes && !connection.setAttributes(_portableAttributesOfFile(item), destination))) {
        w.fail();
        return WalkStep::Stop;
    }
    return WalkStep::Go;
}

void OVLPathExporter::_finishWalk(ExportWalk &w)
{
    // The connection may outlive this exporter in the pool and keeps a plain pointer to its
    // delegate, so that pointer is cleared before the connection is handed over.
    w.connection->setDelegate(nullptr);
    {
        std::lock_guard lock(mConnectionLock);
        mActiveConnection.reset();
    }
    if (!OVLIdleConnectionPool::defaultPool().addConnection(w.connection))
        w.connection->disconnect();
    _notifyFinished();
    if (deletesOriginalFiles()) {
        auto self = shared_from_this();
        // The list is copied because the walk lives on the worker's stack and may be gone when the
        // main thread gets to it; self keeps the exporter alive until then.
        plat::performOnMainThread([self, handled = w.handled] { _moveFilesToTrash(handled); });
    }
}

void OVLPathExporter::_endFailedWalk(ExportWalk &w)
{
    const OVLServerConnection::Ptr &connection = w.connection;
    // The flag decides before any stored error does: an upload broken off by a stop also leaves a
    // connection error, but ends as an abort.
    if (mShouldAbort.load()) {
        // Only a top-level folder this export made is taken away; the destination folder never.
        if (connection && w.insideTopLevelFolder && !w.topDestination.isEmpty() &&
            (!mPathIsDir || componentCount(w.topDestination) > componentCount(mPath)))
            connection->deleteItemAtPath(w.topDestination);
        _notifyAborted();
    } else {
        // The walk's own failure comes first; the connection's last error stands in when none was
        // kept. Without a connection the failure is the one from _connectionOrError.
        _notifyFailedDueToError(w.failure.isNull() && connection ? connection->lastError() : w.failure);
    }
    if (connection) {
        connection->setDelegate(nullptr);
        connection->disconnect();
    }
    std::lock_guard lock(mConnectionLock);
    mActiveConnection.reset();
}

// --- Questions ---

int32_t OVLPathExporter::_shouldReplaceFile(const QString &destinationPath)
{
    switch (replacementPolicy()) {
    case kOVLReplace: return kOVLReplace;
    case kOVLSkip: return kOVLSkip;
    case kOVLAsk: return ask(true, destinationPath);
    default: return kOVLAbortExport;
    }
}

bool OVLPathExporter::_shouldAbortOnUncopyableItem(const QString &localPath)
{
    return ask(false, localPath) == kOVLAbortExport;
}

// Turns a question answered on the main thread into a blocking call for the worker. It must not
// run on the main thread, which would then wait for its own answer.
int32_t OVLPathExporter::ask(bool duplicate, const QString &path)
{
    {
        std::lock_guard lock(mDelegateLock);
        if (mShouldAbort)
            return kOVLAbortExport;
        // Opened before the question is sent, because the delegate may answer at once. The lock is
        // released before that, as the answering methods take it too.
        mQuestionOpen = true;
    }
    const bool asked = plat::performOnMainThread([this, duplicate, path] {
        OVLExporterFeedbackDelegate *delegate = mUserFeedbackDelegate;
        if (!delegate) {
            // Nobody to ask: the question would stay open for ever.
            duplicate ? handleDuplicateItem(kOVLAbortExport) : handleUncopyableItem(kOVLAbortExport);
            return;
        }
        if (duplicate)
            delegate->exporterEncounteredDuplicateItem(*this, path);
        else
            delegate->exporterCannotCopyItem(*this, path);
    }, true);
    std::unique_lock lock(mDelegateLock);
    if (!asked) // the application quits: nobody will answer
        mShouldAbort = true;
    mAnswered.wait(lock, [this] { return !mQuestionOpen || mShouldAbort; });
    // An answer that arrived has closed the question and counts even if a stop came as well; just
    // a question still open is turned into an abort.
    if (mQuestionOpen) { // stopped while the question was open
        mQuestionOpen = false;
        return kOVLAbortExport;
    }
    if (duplicate)
        return mCurrentDuplicateAction;
    return mShouldAbortOnUncopyableItem ? kOVLAbortExport : kOVLSkip;
}

void OVLPathExporter::handleDuplicateItem(int32_t action)
{
    {
        std::lock_guard lock(mDelegateLock);
        mCurrentDuplicateAction = action;
        mQuestionOpen = false;
    }
    mAnswered.notify_all();
}

void OVLPathExporter::handleUncopyableItem(int32_t action)
{
    {
        std::lock_guard lock(mDelegateLock);
        // Every action other than abort is taken as skip, since an item that cannot be sent leaves
        // no third choice.
        mShouldAbortOnUncopyableItem = action == kOVLAbortExport;
        mQuestionOpen = false;
    }
    mAnswered.notify_all();
}

// --- Browsing ---

void OVLPathExporter::browse()
{
    detachWorker([](OVLPathExporter &e) { e._connectBrowser(); });
}

void OVLPathExporter::_connectBrowser()
{
    OVLExportError error;
    OVLServerConnection::Ptr connection = _connectionOrError(&error);
    _browserDidConnect(connection ? std::make_shared<OVLBrowser>(connection) : nullptr, error);
}

void OVLPathExporter::_browserDidConnect(const std::shared_ptr<OVLBrowser> &browser, const OVLExportError &error)
{
    QVariantMap info;
    if (browser)
        info.insert(QStringLiteral("browser"), QVariant::fromValue(browser));
    else
        info.insert(QStringLiteral("error"), QVariant::fromValue(error));
    // The notification names the exporter by its bare address, so the strong reference has to last
    // until the post is done.
    auto self = shared_from_this();
    const void *object = this;
    plat::performOnMainThread([self, object, info] {
        plat::NotificationCenter::defaultCenter().post(OVLBrowserConnectedNotification, object, info);
    });
}
