#include "OVLPathExporter.h"
#include "OVLRemotePath.h"

#include "OVLBrowser.h"
#include "OVLIdleConnectionPool.h"
#include "OVLPathListEnumerator.h"

#include "MainThread.h"
#include "NotificationCenter.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using OVLRemotePath::lastComponent;

int componentCount(const QString &path)
{
    return int(path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size());
}

QString parentFolder(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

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
    const QVariant isDir = dictionary.value(QStringLiteral("pathIsDir"));
    mPathIsDir = isDir.isValid() ? isDir.toBool() : defaultPathIsDir();
    return true;
}

QVariantMap OVLPathExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLExporter::encodeAsDictionary();
    if (!mPath.isNull())
        d.insert(QStringLiteral("path"), mPath);
    d.insert(QStringLiteral("pathIsDir"), mPathIsDir);
    return d;
}

QVariant OVLPathExporter::valueForKey(const QString &key) const
{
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
    if (key == QLatin1String("pathIsDir") && value.canConvert<bool>()) {
        mPathIsDir = value.toBool();
        return true;
    }
    return OVLExporter::setValueForKey(value, key);
}

void OVLPathExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLPathExporter &>(copy);
    c.mPath = mPath;
    c.mPathIsDir = mPathIsDir;
}

void OVLPathExporter::setPath(const QString &path)
{
    mPath = path;
    if (mPath.size() > 1 && mPath.endsWith(QLatin1Char('/')))
        mPath.chop(1);
}

QString OVLPathExporter::suggestedName() const
{
    const QString last = mPath.isEmpty() ? QString() : lastComponent(mPath);
    if (!host().isNull()) {
        // An address is a name of its own: its first label ("127") names nothing.
        const QByteArray ascii = host().toLatin1();
        unsigned char address[sizeof(in6_addr)];
        const bool literal = inet_pton(AF_INET, ascii.constData(), address) == 1 ||
                             inet_pton(AF_INET6, ascii.constData(), address) == 1;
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
    return {lastComponent(mPath)};
}

float OVLPathExporter::progress() const
{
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
    auto self = std::static_pointer_cast<OVLPathExporter>(shared_from_this());
    std::thread([self, body = std::move(body)] { body(*self); }).detach();
}

bool OVLPathExporter::exportFiles(plat::Error *error)
{
    // A file target names one item: several would all be written over the same path.
    if (!mPathIsDir && localFileRefs().size() > 1) {
        const OVLExportError refused = OVLExportError::errorWithPath(
            mPath, QStringLiteral("Only one item can be saved as “%1”.").arg(lastComponent(mPath)));
        plat::setError(error, refused.toError());
        _notifyFailedDueToError(refused);
        return false;
    }
    if (!_prepareForExport(error))
        return false;
    mShouldAbort = false;
    detachWorker([](OVLPathExporter &e) { e.synchronousExport(); });
    return true;
}

void OVLPathExporter::abort()
{
    {
        std::lock_guard lock(mDelegateLock);
        mShouldAbort = true;
    }
    mAnswered.notify_all();
}

OVLServerConnection::Ptr OVLPathExporter::_connectionOrError(OVLExportError *error)
{
    if (error)
        *error = OVLExportError();
    OVLServerConnection::Ptr fresh = _newConnection();
    if (!fresh) {
        if (error)
            *error = OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString());
        return nullptr;
    }
    OVLServerConnection::Ptr connection = OVLIdleConnectionPool::defaultPool().removeConnectionMatching(*fresh);
    if (!connection) {
        if (!fresh->connect()) {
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
        if (entry->name() == name)
            return true;
    }
    return false;
}

QVariantMap OVLPathExporter::_portableAttributesOfFile(const QString &localPath)
{
    QVariantMap attributes;
    const QByteArray p = QFile::encodeName(localPath);
    struct stat st;
    if (::lstat(p.constData(), &st) != 0)
        return attributes;
    attributes.insert(kOVLFilePosixPermissions, int(st.st_mode & 07777));
    attributes.insert(kOVLFileModificationDate,
                      QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000));
    for (const auto &[key, attribute] : {std::pair{kOVLFileHFSTypeCode, "user.com.vevozeder.type"},
                                         std::pair{kOVLFileHFSCreatorCode, "user.com.vevozeder.creator"}}) {
        unsigned char code[4];
        if (::lgetxattr(p.constData(), attribute, code, sizeof code) == sizeof code)
            attributes.insert(key, uint((code[0] << 24) | (code[1] << 16) | (code[2] << 8) | code[3]));
    }
    return attributes;
}

void OVLPathExporter::synchronousExport()
{
    QStringList handled;
    OVLExportError failure;
    QString topDestination;
    bool insideTopLevelFolder = false;

    OVLServerConnection::Ptr connection = _connectionOrError(&failure);
    bool ok = connection != nullptr;
    // Folders get their attributes once the walk has left them: a folder made read-only or
    // given its times first would refuse or change with what goes in.
    struct Folder {
        QString relative, destination;
        QVariantMap attributes;
    };
    std::vector<Folder> folders;
    auto closeFolders = [&](const QString *relative) {
        while (!folders.empty() && (!relative || !relative->startsWith(folders.back().relative + QLatin1Char('/')))) {
            const Folder f = folders.back();
            folders.pop_back();
            if (!connection->setAttributes(f.attributes, f.destination))
                return false;
        }
        return true;
    };

    if (ok) {
        {
            std::lock_guard lock(mConnectionLock);
            mActiveConnection = connection;
        }
        const std::shared_ptr<OVLDirectoryListing> listing =
            connection->contentsOfDirectory(mPathIsDir ? mPath : parentFolder(mPath));
        if (!listing) {
            failure = connection->lastError();
            ok = false;
        } else {
            connection->setDelegate(this);
            OVLPathListEnumerator walk(localFilePaths());
            QString topLocal;
            QString item = walk.nextObject();
            while (!item.isNull()) {
                const QString relative = walk.relativePath();
                if (!closeFolders(&relative)) {
                    failure = connection->lastError();
                    ok = false;
                    break;
                }
                struct stat st;
                if (::lstat(QFile::encodeName(item).constData(), &st) != 0) {
                    failure = OVLExportError::errorWithCode(kOVLExportErrorNotFound, 0, item, false, false);
                    ok = false;
                    break;
                }
                const bool topLevel = !walk.inSubdirectory();
                if (topLevel)
                    topLocal = item;
                // A renamed top-level folder takes its contents along under its new name.
                const QString destination = topLevel ? _adjustRemotePath(relative, item)
                                                     : _adjustRemotePath(relative, topLocal);
                setCurrentFile(item);
                const QString type = walk.fileType();
                if (topLevel) {
                    topDestination = destination;
                    insideTopLevelFolder = false;
                    const QString name = lastComponent(destination);
                    if (_file(name, *listing)) {
                        if (connection->isLocalPath(item, destination)) {
                            failure = OVLExportError::errorWithCode(kOVLExportErrorReplaceWithItself, 0, item);
                            ok = false;
                            break;
                        }
                        const int32_t answer = _shouldReplaceFile(destination);
                        if (answer == kOVLSkip) {
                            item = walk.nextTopLevelObject();
                            continue;
                        }
                        if (answer != kOVLReplace) {
                            mShouldAbort = true;
                            ok = false;
                            break;
                        }
                        bool existingIsFolder = true;
                        for (const auto &entry : *listing) {
                            if (entry->name() == name)
                                existingIsFolder = entry->isDirectory();
                        }
                        // A file is replaced by the upload's final rename, so it stays until the
                        // new one is whole; anything else goes first.
                        if (type != kOVLFileTypeRegular || existingIsFolder) {
                            mDeletingExistingFiles = true;
                            const bool deleted = connection->deleteItemAtPath(destination);
                            mDeletingExistingFiles = false;
                            if (!deleted) {
                                failure = connection->lastError();
                                ok = false;
                                break;
                            }
                        }
                    }
                } else {
                    insideTopLevelFolder = true;
                }

                bool applyAttributes = false;
                bool sent = true;
                if (type == kOVLFileTypeDirectory) {
                    sent = connection->makeDirectoryAtPath(destination);
                    if (sent)
                        folders.push_back(Folder{relative, destination, _portableAttributesOfFile(item)});
                } else if (type == kOVLFileTypeRegular) {
                    sent = connection->uploadFile(item, destination);
                    applyAttributes = sent;
                } else if (type == kOVLFileTypeSymbolicLink) {
                    char buffer[PATH_MAX];
                    const ssize_t n = ::readlink(QFile::encodeName(item).constData(), buffer, sizeof buffer - 1);
                    const QString raw = n >= 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
                    if (connection->canLinkPaths() && !raw.startsWith(QLatin1Char('/')) && n >= 0) {
                        sent = connection->linkPath(destination, raw);
                    } else if (_shouldAbortOnUncopyableItem(item)) {
                        mShouldAbort = true;
                        ok = false;
                        break;
                    }
                } else {
                    // Pipes, sockets and devices are not sent, and nothing is set on their behalf.
                    item = walk.nextObject();
                    continue;
                }
                if (!sent || (applyAttributes && !connection->setAttributes(_portableAttributesOfFile(item), destination))) {
                    failure = connection->lastError();
                    ok = false;
                    break;
                }
                if (topLevel)
                    handled.append(item);
                item = walk.nextObject();
            }
            if (ok && !closeFolders(nullptr)) {
                failure = connection->lastError();
                ok = false;
            }
        }
    }

    if (ok) {
        connection->setDelegate(nullptr);
        {
            std::lock_guard lock(mConnectionLock);
            mActiveConnection.reset();
        }
        if (!OVLIdleConnectionPool::defaultPool().addConnection(connection))
            connection->disconnect();
        _notifyFinished();
        if (deletesOriginalFiles()) {
            auto self = shared_from_this();
            plat::performOnMainThread([self, handled] { _moveFilesToTrash(handled); });
        }
        return;
    }

    if (mShouldAbort.load()) {
        // Only a top-level folder this export made is taken away; the destination folder never.
        if (connection && insideTopLevelFolder && !topDestination.isEmpty() &&
            (!mPathIsDir || componentCount(topDestination) > componentCount(mPath)))
            connection->deleteItemAtPath(topDestination);
        _notifyAborted();
    } else {
        _notifyFailedDueToError(failure.isNull() && connection ? connection->lastError() : failure);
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

int32_t OVLPathExporter::ask(bool duplicate, const QString &path)
{
    {
        std::lock_guard lock(mDelegateLock);
        if (mShouldAbort)
            return kOVLAbortExport;
        mQuestionOpen = true;
    }
    plat::performOnMainThread([this, duplicate, path] {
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
    mAnswered.wait(lock, [this] { return !mQuestionOpen || mShouldAbort; });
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
    auto self = shared_from_this();
    const void *object = this;
    plat::performOnMainThread([self, object, info] {
        plat::NotificationCenter::defaultCenter().post(OVLBrowserConnectedNotification, object, info);
    });
}
