/*
 * Carries out folder and file operations as SFTP requests over the base class's SSH session.
 * _startOnSession opens the SFTP channel and learns the login folder; the operations share that
 * channel through mSFTP, and _stopOnSession closes it and nulls the pointer, which they test
 * before use. Listings come from the cache or are read from the server and cached once complete,
 * while changes to the tree insert or drop cached entries. An upload is written under a temporary
 * name and then renamed into place. Failures are read from libssh2's last-error state, so an error
 * has to be recorded before another request can replace it.
 */
#include "OVLSFTPConnection.h"

#include "OVLFileRef.h"
#include "OVLRemotePath.h"
#include "OVLSSHSession.h"

#include <QDateTime>
#include <QFile>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <memory>
#include <typeinfo>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Size of the readdir buffers and the bound for listable names. libssh2 reports a name that does
// not fit as an error, which ends the whole listing or deletion.
constexpr int kNameBufferBytes = 1024;

} // namespace

OVLSFTPConnection::OVLSFTPConnection(const QString &host, uint16_t port, const QString &username,
                                     const QString &password, bool useKeys)
    : OVLSSHConnection(host, port, username, password, useKeys)
{
}

OVLSFTPConnection::~OVLSFTPConnection()
{
    // Has to be called here: once the base destructor runs, virtual calls no longer reach this
    // class's overrides such as _stopOnSession.
    disconnect();
}

// --- Session ---

bool OVLSFTPConnection::_startOnSession()
{
    if (!(mSFTP = libssh2_sftp_init(mSSH))) {
        _setErrorForPath(QString());
        return false;
    }
    char buffer[2048];
    // Resolving "." gives the absolute path of the folder the server put the login in. An empty
    // answer counts as a failure too, since there would be no home folder to use.
    const int length = libssh2_sftp_symlink_ex(mSFTP, ".", 1, buffer, sizeof buffer, LIBSSH2_SFTP_REALPATH);
    if (length <= 0) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString()));
        return false;
    }
    mHomeDirectory = QString::fromUtf8(buffer, length);
    return true;
}

// Succeeds when no channel is open. The pointer is cleared even if the shutdown failed, so a
// second call does not shut down the same channel again.
bool OVLSFTPConnection::_stopOnSession(bool reportErrors)
{
    bool ok = true;
    if (mSFTP && libssh2_sftp_shutdown(mSFTP) != 0) {
        if (reportErrors)
            _setErrorForPath(QString());
        ok = false;
    }
    mSFTP = nullptr;
    return ok;
}

// --- Operations ---

QString OVLSFTPConnection::_pathInFolder(const QString &folder, const QString &name)
{
    // A folder that ends in a slash, such as the root, gets no second one: "/" and "a" give "/a",
    // "/srv" and "a" give "/srv/a".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool OVLSFTPConnection::_isListableName(const char *name, int length)
{
    // Lengths 1 to 1023 pass. The length alone bounds the name, so it need not end in NUL.
    if (!name || length <= 0 || length >= kNameBufferBytes)
        return false;
    // "." and ".." are listed as the server sends them; any other name that is no item of the
    // folder ("a/b", "/abs", "../x") would lead a path built from it elsewhere.
    const QString n = QString::fromUtf8(name, length);
    return n == QLatin1String(".") || n == QLatin1String("..") || OVLRemotePath::isItemName(n);
}

// Null for a name that may not be listed. Permissions of 0, meaning the server sent none, make the
// entry a file.
OVLDirectoryEntry::Ptr OVLSFTPConnection::_entryForListedName(const char *name, int length, unsigned long permissions)
{
    if (!_isListableName(name, length))
        return nullptr;
    return OVLDirectoryEntry::entryWithName(QString::fromUtf8(name, length), LIBSSH2_SFTP_S_ISDIR(permissions));
}

// A failure sets the error and returns fallbackListing for the folder, never the part read so far.
std::shared_ptr<OVLDirectoryListing> OVLSFTPConnection::contentsOfDirectory(const QString &path)
{
    std::shared_ptr<OVLDirectoryListing> cached;
    const QString folder = _cachedFolder(path, &cached);
    if (cached)
        return cached;
    if (!mSFTP) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorDisconnected, 0, folder));
        return fallbackListing(folder);
    }
    const QByteArray f = folder.toUtf8();
    LIBSSH2_SFTP_HANDLE *dir = libssh2_sftp_open_ex(mSFTP, f.constData(), unsigned(f.size()), 0, 0, LIBSSH2_SFTP_OPENDIR);
    if (!dir) {
        _setErrorForPath(folder);
        return fallbackListing(folder);
    }
    auto listing = std::make_shared<OVLDirectoryListing>();
    char name[kNameBufferBytes];
    int length;
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES attributes{};
        length = libssh2_sftp_readdir_ex(dir, name, sizeof name, nullptr, 0, &attributes);
        if (length <= 0)
            break;
        // Has to come before the link lookup below, which builds a path from the name.
        if (!_isListableName(name, length))
            continue;
        // The field means something only when its flag is set. The 0 used otherwise is neither a
        // link nor a folder, so the item is listed as a file.
        unsigned long permissions = attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS ? attributes.permissions : 0;
        // STAT follows the link, so a link (0120777) to a folder (040755) takes the folder's bits
        // and can be entered like one. When the target is missing or cannot be examined, the
        // link's own bits stay and it is listed as a file.
        if (LIBSSH2_SFTP_S_ISLNK(permissions)) {
            const QByteArray full = _pathInFolder(folder, QString::fromUtf8(name, length)).toUtf8();
            LIBSSH2_SFTP_ATTRIBUTES target{};
            if (libssh2_sftp_stat_ex(mSFTP, full.constData(), unsigned(full.size()), LIBSSH2_SFTP_STAT, &target) == 0 &&
                (target.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS))
                permissions = target.permissions;
        }
        if (OVLDirectoryEntry::Ptr entry = _entryForListedName(name, length, permissions))
            listing->append(entry);
    }
    // Zero is the end of the folder, a negative length a failed read. The error is taken before
    // the close, which is a request of its own and could replace it.
    if (length < 0) {
        _setErrorForPath(folder);
        libssh2_sftp_close_handle(dir);
        return fallbackListing(folder);
    }
    if (libssh2_sftp_close_handle(dir) != 0) {
        _setErrorForPath(folder);
        return fallbackListing(folder);
    }
    // Reached only after a full read and a successful close, so a partial listing never enters the
    // cache.
    _setCachedListing(listing, folder);
    return listing;
}

bool OVLSFTPConnection::makeDirectoryAtPath(const QString &path)
{
    const QByteArray p = path.toUtf8();
    if (!mSFTP || libssh2_sftp_mkdir_ex(mSFTP, p.constData(), unsigned(p.size()), 0755) != 0) {
        _setErrorForPath(path);
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(OVLSSHLastComponent(path), true), OVLSSHParentFolder(path));
    return true;
}

// Describes the item itself, without following a link. Sets no error of its own: callers read the
// session's last error right after a failure. The permissions pointer may be null; the value is 0
// when the server sends none.
bool OVLSFTPConnection::_lstat(const QString &path, unsigned long *permissions)
{
    const QByteArray p = path.toUtf8();
    LIBSSH2_SFTP_ATTRIBUTES attributes{};
    if (!mSFTP || libssh2_sftp_stat_ex(mSFTP, p.constData(), unsigned(p.size()), LIBSSH2_SFTP_LSTAT, &attributes) != 0)
        return false;
    if (permissions)
        *permissions = attributes.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS ? attributes.permissions : 0;
    return true;
}

// False with *failed unset means the server said there is no such item; false with *failed set
// means the question could not be answered, and the error is recorded. A link whose target is
// missing still exists here, because _lstat does not follow it.
bool OVLSFTPConnection::fileExistsAtPath(const QString &path, bool *failed)
{
    if (failed)
        *failed = false;
    if (_lstat(path, nullptr))
        return true;
    // The SFTP status belongs to this request only if the session's error says the server answered
    // with one; after, say, a socket error it could be left from an earlier request.
    if (mSSH && libssh2_session_last_errno(mSSH) == LIBSSH2_ERROR_SFTP_PROTOCOL &&
        libssh2_sftp_last_error(mSFTP) == LIBSSH2_FX_NO_SUCH_FILE)
        return false;
    if (failed)
        *failed = true;
    _setErrorForPath(path);
    return false;
}

// Sends only the attributes present in the map; the flags tell the server which fields to apply,
// and the others stay as they are.
bool OVLSFTPConnection::setAttributes(const QVariantMap &attributes, const QString &path)
{
    LIBSSH2_SFTP_ATTRIBUTES record{};
    if (attributes.contains(kOVLFileModificationDate)) {
        const qint64 seconds = attributes.value(kOVLFileModificationDate).toDateTime().toSecsSinceEpoch();
        record.flags |= LIBSSH2_SFTP_ATTR_ACMODTIME;
        // The protocol has one flag for both times, so the access time cannot be left out and gets
        // the same value.
        record.atime = record.mtime = uint32_t(seconds);
    }
    if (attributes.contains(kOVLFilePosixPermissions)) {
        record.flags |= LIBSSH2_SFTP_ATTR_PERMISSIONS;
        // Keeps the nine rwx bits and drops the file type and the set-id and sticky bits: 0100644
        // becomes 0644, 04755 becomes 0755.
        record.permissions = attributes.value(kOVLFilePosixPermissions).toUInt() & 0777;
    }
    const QByteArray p = path.toUtf8();
    if (!mSFTP || libssh2_sftp_stat_ex(mSFTP, p.constData(), unsigned(p.size()), LIBSSH2_SFTP_SETSTAT, &record) != 0) {
        _setErrorForPath(path);
        return false;
    }
    return true;
}

bool OVLSFTPConnection::deleteItemAtPath(const QString &path)
{
    // Dropped before anything is deleted, so a deletion that fails halfway leaves no cached entry
    // describing the old state.
    _removeCacheEntryForPath(path);
    unsigned long permissions = 0;
    if (!_lstat(path, &permissions)) {
        _setErrorForPath(path);
        return false;
    }
    // The bits come from _lstat, so a link to a folder is not a folder here: the link is unlinked
    // and the contents of its target stay.
    if (LIBSSH2_SFTP_S_ISDIR(permissions))
        return _deleteDirectoryAtPath(path);
    const QByteArray p = path.toUtf8();
    if (libssh2_sftp_unlink_ex(mSFTP, p.constData(), unsigned(p.size())) != 0) {
        _setErrorForPath(path);
        return false;
    }
    return true;
}

// Empties the folder depth first, then removes it, since rmdir takes only an empty folder. Stops
// at the first failure with the error set; what was deleted by then stays deleted. Each level of
// recursion keeps its own directory handle open.
bool OVLSFTPConnection::_deleteDirectoryAtPath(const QString &path)
{
    const QByteArray p = path.toUtf8();
    LIBSSH2_SFTP_HANDLE *dir =
        mSFTP ? libssh2_sftp_open_ex(mSFTP, p.constData(), unsigned(p.size()), 0, 0, LIBSSH2_SFTP_OPENDIR) : nullptr;
    if (!dir) {
        _setErrorForPath(path);
        return false;
    }
    char name[kNameBufferBytes];
    int length;
    for (;;) {
        LIBSSH2_SFTP_ATTRIBUTES ignored{};
        // One byte is held back for the NUL written below.
        length = libssh2_sftp_readdir_ex(dir, name, sizeof name - 1, nullptr, 0, &ignored);
        if (length <= 0)
            break;
        name[length] = 0;
        // Skips "." and "..", without which the recursion would re-enter this folder or climb into
        // its parent and delete there.
        if (!OVLRemotePath::isItemName(QString::fromUtf8(name, length)))
            continue;
        const QString item = _pathInFolder(path, QString::fromUtf8(name, length));
        unsigned long permissions = 0;
        if (!_lstat(item, &permissions)) {
            _setErrorForPath(item);
            libssh2_sftp_close_handle(dir);
            return false;
        }
        if (LIBSSH2_SFTP_S_ISDIR(permissions)) {
            if (!_deleteDirectoryAtPath(item)) {
                libssh2_sftp_close_handle(dir);
                return false;
            }
            continue;
        }
        const QByteArray i = item.toUtf8();
        if (libssh2_sftp_unlink_ex(mSFTP, i.constData(), unsigned(i.size())) != 0) {
            _setErrorForPath(item);
            libssh2_sftp_close_handle(dir);
            return false;
        }
    }
    if (length < 0) {
        _setErrorForPath(path);
        libssh2_sftp_close_handle(dir);
        return false;
    }
    // The folder goes while its handle is still open: servers allow that, and the handle's close
    // tells whether the listing was read to the end.
    const bool removed = libssh2_sftp_rmdir_ex(mSFTP, p.constData(), unsigned(p.size())) == 0;
    if (!removed)
        _setErrorForPath(path);
    // Makes the call fail even when the folder is already gone. If rmdir failed first, its error
    // is kept.
    if (libssh2_sftp_close_handle(dir) != 0) {
        if (removed)
            _setErrorForPath(path);
        return false;
    }
    return removed;
}

bool OVLSFTPConnection::uploadFile(const QString &localPath, const QString &path)
{
    OVLLocalFileDescriptor local;
    local.fd = _openLocalSource(localPath);
    if (local.fd < 0)
        return false;
    if (!mSFTP) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorDisconnected, 0, path));
        return false;
    }
    const QString temporary = OVLSSHTemporaryPathBeside(path);
    const QByteArray t = temporary.toUtf8();
    // EXCL refuses a name that already exists, so the file that removeTemporary deletes later is
    // one this call created. Errors name the target, not the temporary.
    LIBSSH2_SFTP_HANDLE *remote =
        libssh2_sftp_open_ex(mSFTP, t.constData(), unsigned(t.size()),
                             LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC | LIBSSH2_FXF_EXCL, 0644,
                             LIBSSH2_SFTP_OPENFILE);
    if (!remote) {
        _setErrorForPath(path);
        return false;
    }
    auto removeTemporary = [&] { libssh2_sftp_unlink_ex(mSFTP, t.constData(), unsigned(t.size())); };

    uint64_t sent = 0;
    int readError = 0;
    const SendEnd end = _sendFile(
        local.fd, [remote](const char *bytes, size_t size) { return libssh2_sftp_write(remote, bytes, size); }, &sent,
        &readError);
    if (end == SendEnd::ReadFailed) {
        libssh2_sftp_close_handle(remote);
        removeTemporary();
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorIO, readError, localPath, false, false));
        return false;
    }
    // The error is recorded first, because the close and the unlink are requests that can replace
    // it.
    if (end == SendEnd::WriteFailed) {
        _setErrorForPath(path);
        libssh2_sftp_close_handle(remote);
        removeTemporary();
        return false;
    }
    // A failed close counts as a failed upload, so the target is not replaced by a file that may
    // be incomplete.
    if (libssh2_sftp_close_handle(remote) != 0) {
        _setErrorForPath(path);
        removeTemporary();
        return false;
    }
    // Last chance to stop with the target untouched; only the temporary has to go.
    if (delegate() && delegate()->shouldAbort()) {
        removeTemporary();
        setUserAbortedError();
        return false;
    }

    const QByteArray p = path.toUtf8();
    auto renameIntoPlace = [&] {
        return libssh2_sftp_rename_ex(mSFTP, t.constData(), unsigned(t.size()), p.constData(), unsigned(p.size()),
                                      LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC |
                                          LIBSSH2_SFTP_RENAME_NATIVE) == 0;
    };
    bool placed = renameIntoPlace();
    if (!placed) {
        // Version 3 servers refuse to rename onto an existing file: the old file goes only now
        // that the new one is whole.
        unsigned long permissions = 0;
        // A folder of the target's name is never removed, so the upload fails there. A link at the
        // target is itself replaced, not the file it points to.
        if (_lstat(path, &permissions) && !LIBSSH2_SFTP_S_ISDIR(permissions) &&
            libssh2_sftp_unlink_ex(mSFTP, p.constData(), unsigned(p.size())) == 0)
            placed = renameIntoPlace();
        else
            renameIntoPlace();
    }
    if (!placed) {
        _setErrorForPath(path);
        removeTemporary();
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(OVLSSHLastComponent(path), false), OVLSSHParentFolder(path));
    return true;
}

bool OVLSFTPConnection::linkPath(const QString &linkPath, const QString &content)
{
    // The parent's listing is dropped rather than extended: whether the link should show as a
    // folder depends on its target, which contentsOfDirectory looks up on the next read.
    _removeCacheEntryForPath(OVLSSHParentFolder(linkPath));
    if (!mSFTP) {
        _setErrorForPath(linkPath);
        return false;
    }
    // OpenSSH's server takes the link's content first and the link's own path second.
    const QByteArray target = content.toUtf8();
    // Not const, because libssh2 takes this argument as a writable buffer, the one it fills for
    // READLINK.
    QByteArray link = linkPath.toUtf8();
    if (libssh2_sftp_symlink_ex(mSFTP, target.constData(), unsigned(target.size()), link.data(), unsigned(link.size()),
                                LIBSSH2_SFTP_SYMLINK) == 0)
        return true;
    // libssh2 1.10 misreads the server's status to this request (as the request's number), so
    // the link itself tells whether it was made.
    char made[4096];
    const int length = libssh2_sftp_symlink_ex(mSFTP, link.constData(), unsigned(link.size()), made, sizeof made,
                                               LIBSSH2_SFTP_READLINK);
    // For content "../v2" the link must read back as exactly those 5 bytes. A link that already
    // had this content therefore counts as success.
    if (length == target.size() && QByteArray(made, length) == target)
        return true;
    // A length of 0 or more means a link with other content holds the name; a negative one means
    // no link could be read there.
    setLastError(OVLExportError::errorWithCode(length >= 0 ? kOVLExportErrorCannotReplace : kOVLExportErrorUnknown, 0,
                                               linkPath));
    return false;
}

// --- Errors ---

void OVLSFTPConnection::_setErrorForPath(const QString &path, bool isRemote)
{
    // The channel goes along because libssh2 keeps the SFTP status there, apart from the session's
    // own error. It may be null when no channel is open.
    _setSessionErrorForPath(path, isRemote, mSFTP);
}
