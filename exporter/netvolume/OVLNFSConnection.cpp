/*
 * Browses, changes and uploads to folders on SMB and NFS servers through libsmbclient and libnfs,
 * behind one set of volume calls that return 0 or an errno value. Connecting checks the host name,
 * probes the server's port, builds the volume for the protocol and opens it; AFP ends in a
 * refusal. Later operations go to that volume, and without one they fail as disconnected. Errno
 * values become export errors at the connection level, so the volumes set none themselves. An
 * upload is written under a temporary name and renamed when complete, and successful changes are
 * passed on to the directory cache.
 */
#include "OVLNFSConnection.h"

#include "OVLFileRef.h"
#include "OVLLocalConnection.h"
#include "OVLRemotePath.h"
#include "OVLSSHSession.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <typeinfo>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsmbclient.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-mount.h>

const uint32_t kSecurityFrameworkProtocols[3] = {0x6e667320, 0x736d6220, 0x61667020}; // 'nfs ', 'smb ', 'afp '

namespace {

// Upper bound of the upload buffer, 1 MiB; uploadFile takes a smaller one for smaller files.
constexpr size_t kChunkBytes = 1 << 20;
// NFS calls and the port probe get this time, SMB twice as much (20000). The probe divides it down
// to whole seconds, so a value under 1000 would leave it a timeout of zero.
constexpr int kTimeoutMs = 10000;
constexpr uint16_t kPortmapperPort = 111;

timeval msecsToTimeval(qint64 ms)
{
    // Division truncates toward zero, so a time before 1970 leaves negative microseconds, which a
    // timeval must not hold; one second is borrowed to correct that. For -1500 ms: -1 s and
    // -500000 us become -2 s and 500000 us.
    timeval t{time_t(ms / 1000), suseconds_t((ms % 1000) * 1000)};
    if (t.tv_usec < 0) {
        t.tv_sec -= 1;
        t.tv_usec += 1000000;
    }
    return t;
}

// A host name that cannot smuggle a port, a login or a path into an address.
bool isPlainHost(const QString &host)
{
    if (host.isEmpty())
        return false;
    // Everything up to 0x20 covers the space and the control characters, including a NUL that
    // would cut the C string short. The host goes into the SMB address unescaped, so this check is
    // what keeps that address intact. Refusing ":" also excludes IPv6 literals such as "::1".
    for (QChar c : host) {
        if (c.unicode() <= 0x20 || QStringLiteral("/\\@?#:%;[]").contains(c))
            return false;
    }
    return true;
}

// --- SMB ---

class SMBVolume : public OVLNFSConnection::Volume {
public:
    SMBVolume(const QString &host, const QString &share, const QString &username, const QString &password,
              uint16_t port)
        : mHost(host.toUtf8()), mShare(share), mUsername(username.toUtf8()), mPassword(password.toUtf8()),
          mPort(port)
    {
    }
    // A file left open by an unfinished upload is closed while its context still exists. The 1
    // tells libsmbclient to shut the context down even if something in it is still in use.
    ~SMBVolume() override
    {
        if (mContext) {
            if (mFile)
                smbc_getFunctionClose(mContext)(mContext, mFile);
            smbc_free_context(mContext, 1);
        }
    }

    // Sets the options before smbc_init_context, picks a share if none was named, then opens the
    // share's root. Errors after initialisation leave mContext set, for the destructor to free.
    int open(QString *share) override
    {
        mContext = smbc_new_context();
        if (!mContext)
            return ENOMEM;
        smbc_setDebug(mContext, 0);
        // The login callback is a static function and finds its volume through this pointer, so
        // the object must stay at one address while the context lives.
        smbc_setOptionUserData(mContext, this);
        smbc_setFunctionAuthDataWithContext(mContext, &SMBVolume::authenticate);
        smbc_setTimeout(mContext, kTimeoutMs * 2);
        smbc_setPort(mContext, mPort);
        smbc_setOptionUseKerberos(mContext, false);
        smbc_setOptionFallbackAfterKerberos(mContext, true);
        // A refused login must not quietly become a guest one.
        smbc_setOptionNoAutoAnonymousLogin(mContext, !mUsername.isEmpty());
        smbc_setOptionUseCCache(mContext, false);
        if (!smbc_init_context(mContext)) {
            // errno is saved first because freeing the context may change it. Clearing mContext
            // keeps the destructor from freeing it a second time.
            const int err = errno ? errno : EIO;
            smbc_free_context(mContext, 0);
            mContext = nullptr;
            return err;
        }
        if (mShare.isEmpty()) {
            const int err = firstShare(&mShare);
            if (err)
                return err;
        }
        *share = mShare;
        mBase = "smb://" + mHost + '/' + QUrl::toPercentEncoding(mShare);
        // Initialising the context does not contact the share. Opening its root does, so a refused
        // login or a missing share shows up here and not in the first real operation.
        SMBCFILE *dir = smbc_getFunctionOpendir(mContext)(mContext, url(QStringLiteral("/")).constData());
        if (!dir)
            return errno ? errno : EIO;
        smbc_getFunctionClosedir(mContext)(mContext, dir);
        return 0;
    }

    int list(const QString &path, QList<Item> *items) override
    {
        SMBCFILE *dir = smbc_getFunctionOpendir(mContext)(mContext, url(path).constData());
        if (!dir)
            return errno ? errno : EIO;
        // Readdir returns null both at the end and on failure, and only errno tells them apart; it
        // must be zero before the loop and saved before closedir can change it.
        errno = 0;
        while (smbc_dirent *e = smbc_getFunctionReaddir(mContext)(mContext, dir)) {
            // The name runs past the entry's one-byte array.
            const QString name = QString::fromUtf8(static_cast<const char *>(e->name));
            // Other kinds of entry are skipped. A link is listed as a non-folder, since only
            // SMBC_DIR sets the flag.
            if (e->smbc_type == SMBC_DIR || e->smbc_type == SMBC_FILE || e->smbc_type == SMBC_LINK)
                items->append({name, e->smbc_type == SMBC_DIR});
        }
        const int err = errno;
        smbc_getFunctionClosedir(mContext)(mContext, dir);
        // ENOENT at this point counts as the end of the listing; the folder itself was already
        // opened.
        return err == ENOENT ? 0 : err;
    }

    int makeDirectory(const QString &path) override
    {
        return call(smbc_getFunctionMkdir(mContext)(mContext, url(path).constData(), 0777));
    }

    int status(const QString &path, bool *isDir) override
    {
        struct stat st{};
        if (smbc_getFunctionStat(mContext)(mContext, url(path).constData(), &st) != 0)
            return errno ? errno : EIO;
        *isDir = S_ISDIR(st.st_mode);
        return 0;
    }

    // O_EXCL makes a taken name fail with EEXIST, which uploadFile relies on to try another. The
    // volume holds one open file at a time, in mFile.
    int create(const QString &path) override
    {
        mFile = smbc_getFunctionOpen(mContext)(mContext, url(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        return mFile ? 0 : (errno ? errno : EIO);
    }

    int write(const char *data, size_t size) override
    {
        // A write may take only part of the data, so the rest is sent again from where it stopped.
        // A result of 0 is turned into EIO, because repeating it could loop forever.
        while (size > 0) {
            const ssize_t n = smbc_getFunctionWrite(mContext)(mContext, mFile, data, size);
            if (n <= 0)
                return n < 0 && errno ? errno : EIO;
            data += n;
            size -= size_t(n);
        }
        return 0;
    }

    int close() override
    {
        // mFile is cleared before closing, so a failed close is not repeated by the destructor.
        // The close result matters: a server may report a failed write only then.
        SMBCFILE *file = std::exchange(mFile, nullptr);
        return file ? call(smbc_getFunctionClose(mContext)(mContext, file)) : 0;
    }

    int rename(const QString &from, const QString &to) override
    {
        // Libsmbclient takes a context for each side of a rename; both names are in this share, so
        // the same one serves twice.
        return call(smbc_getFunctionRename(mContext)(mContext, url(from).constData(), mContext, url(to).constData()));
    }

    int unlink(const QString &path) override
    {
        return call(smbc_getFunctionUnlink(mContext)(mContext, url(path).constData()));
    }

    int removeDirectory(const QString &path) override
    {
        return call(smbc_getFunctionRmdir(mContext)(mContext, url(path).constData()));
    }

    int setModificationTime(const QString &path, qint64 msecs) override
    {
        // The first time is the access time, the second the modification time; both are set to the
        // same moment.
        timeval times[2] = {msecsToTimeval(msecs), msecsToTimeval(msecs)};
        return call(smbc_getFunctionUtimes(mContext)(mContext, url(path).constData(), times));
    }

private:
    // A failure that left errno at 0 becomes EIO, since returning 0 would read as success.
    static int call(int result) { return result == 0 ? 0 : (errno ? errno : EIO); }

    // Each component escaped: a name never changes which server, share or folder is meant.
    QByteArray url(const QString &path) const
    {
        // Only "/" is left unescaped, so "/a b/c#1" becomes "/a%20b/c%231". It needs mBase, which
        // open sets once the share is known.
        return mBase + QUrl::toPercentEncoding(OVLRemotePath::absolute(path), "/");
    }

    // Takes the first file share the server lists, passing over entries of other types such as
    // printers. When there is none the result is ENODEV, which errorCodeForOpenFailure reports as
    // a missing share.
    int firstShare(QString *share)
    {
        SMBCFILE *dir = smbc_getFunctionOpendir(mContext)(mContext, ("smb://" + mHost + '/').constData());
        if (!dir)
            return errno ? errno : EIO;
        while (smbc_dirent *e = smbc_getFunctionReaddir(mContext)(mContext, dir)) {
            if (e->smbc_type == SMBC_FILE_SHARE) {
                *share = QString::fromUtf8(static_cast<const char *>(e->name));
                break;
            }
        }
        smbc_getFunctionClosedir(mContext)(mContext, dir);
        return share->isEmpty() ? ENODEV : 0;
    }

    static void authenticate(SMBCCTX *context, const char *, const char *, char *, int, char *username,
                             int usernameLength, char *password, int passwordLength)
    {
        // Libsmbclient calls this when it needs a login, with buffers of its own to fill.
        auto *self = static_cast<SMBVolume *>(smbc_getOptionUserData(context));
        auto copy = [](const QByteArray &from, char *to, int length) {
            // A length of 0 would make length - 1 wrap to a huge size below. Otherwise at most
            // length - 1 bytes are copied and a NUL is added: a buffer of 8 holds 7 bytes of the
            // name.
            if (length <= 0)
                return;
            const size_t n = std::min(size_t(from.size()), size_t(length - 1));
            std::memcpy(to, from.constData(), n);
            to[n] = 0;
        };
        copy(self->mUsername, username, usernameLength);
        copy(self->mPassword, password, passwordLength);
    }

    QByteArray mHost;
    QString mShare;
    QByteArray mUsername, mPassword;
    uint16_t mPort;
    // Server and share part of each address, without a final "/"; empty until open has settled the
    // share.
    QByteArray mBase;
    SMBCCTX *mContext = nullptr;
    SMBCFILE *mFile = nullptr;
};

// --- NFS ---

class NFSVolume : public OVLNFSConnection::Volume {
public:
    NFSVolume(const QString &host, const QString &share) : mHost(host.toUtf8()), mShare(share) {}
    ~NFSVolume() override
    {
        if (mContext) {
            if (mFile)
                nfs_close(mContext, mFile);
            nfs_destroy_context(mContext);
        }
    }

    // Without a share name, the server's mount service is asked for its exports and the first is
    // taken. The context is made afterwards, and mounting is the step that shows whether the
    // export can be used.
    int open(QString *share) override
    {
        if (mShare.isEmpty()) {
            // A null list is reported as a refused connection, whatever the cause.
            exportnode *exports = mount_getexports(mHost.constData());
            if (!exports)
                return ECONNREFUSED;
            // The name is copied out before the list that owns it is freed.
            mShare = QString::fromUtf8(exports->ex_dir);
            mount_free_export_list(exports);
        }
        *share = mShare;
        mContext = nfs_init_context();
        if (!mContext)
            return ENOMEM;
        nfs_set_timeout(mContext, kTimeoutMs);
        return call(nfs_mount(mContext, mHost.constData(), mShare.toUtf8().constData()));
    }

    int list(const QString &path, QList<Item> *items) override
    {
        nfsdir *dir = nullptr;
        if (const int err = call(nfs_opendir(mContext, native(path).constData(), &dir)))
            return err;
        constexpr uint32_t kDirectoryType = 2; // NF3DIR
        while (nfsdirent *e = nfs_readdir(mContext, dir)) {
            // The type is that of the entry itself, so a link to a folder is listed as a
            // non-folder.
            items->append({QString::fromUtf8(e->name), e->type == kDirectoryType});
        }
        nfs_closedir(mContext, dir);
        return 0;
    }

    int makeDirectory(const QString &path) override { return call(nfs_mkdir(mContext, native(path).constData())); }

    int status(const QString &path, bool *isDir) override
    {
        // Follows links, so a link to a folder answers as a folder; linkStatus below does not.
        nfs_stat_64 st{};
        if (const int err = call(nfs_stat64(mContext, native(path).constData(), &st)))
            return err;
        *isDir = S_ISDIR(st.nfs_mode);
        return 0;
    }
    int linkStatus(const QString &path, bool *isDir) override
    {
        // Looks at the link itself, so a link to a folder is no folder here. _deleteTree depends
        // on that to unlink it and not enter it.
        nfs_stat_64 st{};
        if (const int err = call(nfs_lstat64(mContext, native(path).constData(), &st)))
            return err;
        *isDir = S_ISDIR(st.nfs_mode);
        return 0;
    }

    int create(const QString &path) override
    {
        return call(nfs_create(mContext, native(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0666, &mFile));
    }

    int write(const char *data, size_t size) override
    {
        while (size > 0) {
            const int n = nfs_write(mContext, mFile, size, data);
            // Libnfs returns a negated errno on failure, so -28 is returned as 28. A result of 0
            // would never finish the loop and counts as EIO.
            if (n <= 0)
                return n < 0 ? -n : EIO;
            data += n;
            size -= size_t(n);
        }
        return 0;
    }

    int close() override
    {
        nfsfh *file = std::exchange(mFile, nullptr);
        return file ? call(nfs_close(mContext, file)) : 0;
    }

    int rename(const QString &from, const QString &to) override
    {
        return call(nfs_rename(mContext, native(from).constData(), native(to).constData()));
    }
    int unlink(const QString &path) override { return call(nfs_unlink(mContext, native(path).constData())); }
    int removeDirectory(const QString &path) override { return call(nfs_rmdir(mContext, native(path).constData())); }

    int setModificationTime(const QString &path, qint64 msecs) override
    {
        timeval times[2] = {msecsToTimeval(msecs), msecsToTimeval(msecs)};
        return call(nfs_utimes(mContext, native(path).constData(), times));
    }
    int setPermissions(const QString &path, unsigned mode) override
    {
        // The mask drops the file type bits that a full mode may carry: 0100644 is sent as 0644.
        return call(nfs_chmod(mContext, native(path).constData(), int(mode & 07777)));
    }
    bool canLink() const override { return true; }
    int symlink(const QString &content, const QString &path) override
    {
        return call(nfs_symlink(mContext, native(content).constData(), native(path).constData()));
    }

private:
    // Libnfs results carry the error as a negative number: -2 gives 2 (ENOENT), while 0 and
    // positive results are success. errno is not consulted, unlike in the SMB volume.
    static int call(int result) { return result >= 0 ? 0 : -result; }
    static QByteArray native(const QString &path) { return OVLRemotePath::absolute(path).toUtf8(); }

    QByteArray mHost;
    QString mShare;
    nfs_context *mContext = nullptr;
    nfsfh *mFile = nullptr;
};

// The share's name in a gvfs mount folder: "smb-share:server=h,share=s" (more keys may follow),
// "nfs:host=h,prefix=%2Fexport"; values percent-escaped, server and share in lower case.
QString gvfsKeyValue(const QString &folderName, const QString &key)
{
    const int colon = folderName.indexOf(QLatin1Char(':'));
    // Pairs are split before unescaping, so an escaped comma stays inside its value. Including "="
    // in the match keeps a key from matching a longer one that starts alike. For
    // "smb-share:server=nas,share=my%20docs" the key "share" gives "my docs"; an absent key gives
    // a null string.
    for (const QString &pair : folderName.mid(colon + 1).split(QLatin1Char(','))) {
        if (pair.startsWith(key + QLatin1Char('=')))
            return QUrl::fromPercentEncoding(pair.mid(key.size() + 1).toUtf8());
    }
    return QString();
}

// --- Connecting ---

// The refusal of an AFP server, naming the address a mount would use.
OVLExportError afpRefusal(const QString &url)
{
    // The ordinary refusal is built first and taken apart, so domain and code stay those of any
    // refused connection and only the description is replaced.
    OVLExportError refused = OVLExportError::errorWithCode(kOVLExportErrorConnectionRefused, 0, QString());
    QVariantMap info = refused.userInfo();
    info.insert(plat::kLocalizedDescriptionKey, QStringLiteral("AFP is not supported on this system (%1).").arg(url));
    return OVLExportError::initWithDictionary({{QStringLiteral("domain"), refused.domain()},
                                               {QStringLiteral("code"), qint64(refused.code())},
                                               {QStringLiteral("userInfo"), info}});
}

// A server that did not answer on its port: refused where the name resolves, else not found.
OVLExportError unansweredError(const QString &host)
{
    addrinfo *found = nullptr;
    // Nothing is connected to here; the name is only looked up, to choose between the two error
    // codes.
    const bool resolves = ::getaddrinfo(host.toUtf8().constData(), nullptr, nullptr, &found) == 0;
    if (found)
        ::freeaddrinfo(found);
    return OVLExportError::errorWithCode(resolves ? kOVLExportErrorConnectionRefused : kOVLExportErrorHostLookup, 0,
                                         QString());
}

// The export error code of a volume that could not be opened, by the errno it reported.
int errorCodeForOpenFailure(int err)
{
    // The cases include values the volumes produce themselves: ENODEV from an SMB server without
    // file shares, ECONNREFUSED from an NFS server without an export list. Anything not named here
    // is translated like a file error.
    switch (err) {
    case EACCES:
    case EPERM:
        return kOVLExportErrorLoginRefused;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return kOVLExportErrorNoShare;
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return kOVLExportErrorConnectionRefused;
    case ETIMEDOUT:
        return kOVLExportErrorTimedOut;
    default:
        return OVLLocalConnection::errorCodeForFileError(OVLLocalConnection::statusForErrno(err));
    }
}

} // namespace

// Only stores the values; no server is contacted before connect. Null host, user name and password
// become empty, non-null strings, while the share is kept as given. A port of 0 means the
// protocol's usual one, and only SMB uses the port.
OVLNFSConnection::OVLNFSConnection(const QString &host, const QString &share, int protocol, const QString &username,
                                   const QString &password, uint16_t port)
    : mHost(host.isNull() ? QString(QLatin1String("")) : host), mShare(share), mProtocol(protocol),
      mUsername(username.isNull() ? QString(QLatin1String("")) : username),
      mPassword(password.isNull() ? QString(QLatin1String("")) : password), mPort(port)
{
}

OVLNFSConnection::~OVLNFSConnection() { disconnect(); }

QString OVLNFSConnection::protocolScheme(int protocol)
{
    switch (protocol) {
    case kOVLNetworkProtocolNFS: return QStringLiteral("nfs");
    case kOVLNetworkProtocolSMB: return QStringLiteral("smb");
    case kOVLNetworkProtocolAFP: return QStringLiteral("afp");
    default: return QString();
    }
}

QString OVLNFSConnection::serverURL(int protocol, const QString &host, const QString &share, const QString &username)
{
    // Escaped values contain "%", so the addresses below are filled by one arg call with several
    // values: chained calls could take a "%20" from one value for a placeholder.
    auto escape = [](const QString &s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    const QString scheme = protocolScheme(protocol);
    QString url;
    if (protocol == kOVLNetworkProtocolAFP && username.isEmpty())
        url = QStringLiteral("afp://;AUTH=No%20User%20Authent@") + escape(host);
    else if (!share.isEmpty() || username.isEmpty())
        url = QStringLiteral("%1://%2").arg(scheme, escape(host));
    else
        url = QStringLiteral("%1://%2@%3").arg(scheme, escape(username), escape(host));
    if (!share.isEmpty())
        url += QLatin1Char('/') + escape(share);
    return url;
}

bool OVLNFSConnection::_isHostListeningOnPort(const QString &host, uint16_t port)
{
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list an address once for each type, and the first
    // entry, the only one tried, need not be a stream.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0 || !found)
        return false;
    bool listening = false;
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        listening = OVLConnectWithTimeout(fd, found->ai_addr, timeval{kTimeoutMs / 1000, 0}) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return listening;
}

bool OVLNFSConnection::connect()
{
    // A second call keeps the open volume and also leaves the last error as it was.
    if (mConnected)
        return true;
    setLastError(OVLExportError());
    // This comes before everything else because the host is next looked up, probed and written
    // into addresses.
    if (!isPlainHost(mHost)) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorHostLookup, 0, QString()));
        return false;
    }
    if (mProtocol == kOVLNetworkProtocolAFP) {
        // No AFP client exists here: the address a mount would use, then the refusal.
        const QString host = _resolveHostname(mHost, OVLAFPBonjourService);
        setLastError(afpRefusal(serverURL(mProtocol, host, mShare, mUsername)));
        return false;
    }
    if (mProtocol == kOVLNetworkProtocolSMB) {
        // A share is one name: a "/" in it would reach into another share's folders.
        if (mShare.contains(QLatin1Char('/')) || mShare.contains(QLatin1Char('\\'))) {
            setLastError(OVLExportError::errorWithCode(kOVLExportErrorNoShare, 0, QString()));
            return false;
        }
    }
    // A server that does not answer on the protocol's port (the portmapper's for NFS) is not
    // asked anything further.
    const uint16_t probed = mProtocol == kOVLNetworkProtocolSMB ? (mPort ? mPort : kSMBPort) : kPortmapperPort;
    if ((mProtocol == kOVLNetworkProtocolSMB || mProtocol == kOVLNetworkProtocolNFS) &&
        !_isHostListeningOnPort(mHost, probed)) {
        setLastError(unansweredError(mHost));
        return false;
    }
    if (mProtocol == kOVLNetworkProtocolSMB) {
        // The volume gets the probed port, so it talks to the same one that just answered, with 0
        // already replaced by kSMBPort.
        mVolume = std::make_unique<SMBVolume>(mHost, mShare, mUsername, mPassword, probed);
    } else if (mProtocol == kOVLNetworkProtocolNFS) {
        mVolume = std::make_unique<NFSVolume>(mHost, mShare);
    } else {
        // Reached by any protocol number other than the three known ones; those were not probed
        // either.
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorUnknown, -50, QString()));
        return false;
    }
    return _openVolume();
}

bool OVLNFSConnection::_openVolume()
{
    QString share;
    const int err = mVolume->open(&share);
    if (err) {
        // A volume that failed to open is dropped, so that the null checks elsewhere treat the
        // connection as disconnected. No method may find a half-open volume.
        mVolume.reset();
        setLastError(OVLExportError::errorWithCode(errorCodeForOpenFailure(err), err, QString()));
        return false;
    }
    // When no share was named, the one the volume chose is kept, so a reconnect returns to it. It
    // also enters isEqual and hash: an object used as a key before connecting may hash differently
    // afterwards.
    mShare = share;
    mConnected = true;
    return true;
}

bool OVLNFSConnection::disconnect()
{
    // Destroying the volume closes its open file and its context. The share name stays, and a
    // repeated call changes nothing.
    mVolume.reset();
    mConnected = false;
    return true;
}

bool OVLNFSConnection::isEqual(const OVLServerConnection &other) const
{
    // The exact type is compared, which makes the cast below valid and keeps a subclass from
    // equalling its base. The password is not compared: two connections that differ only in it are
    // equal.
    if (typeid(other) != typeid(*this))
        return false;
    const auto &o = static_cast<const OVLNFSConnection &>(other);
    return o.mHost == mHost && o.mShare == mShare && o.mProtocol == mProtocol && o.mUsername == mUsername &&
           o.mPort == mPort;
}

size_t OVLNFSConnection::hash() const
{
    // The port is left out although isEqual compares it. Equal connections still hash alike; those
    // that differ only by port merely collide.
    return qHash(mHost) ^ qHash(mShare) ^ qHash(mUsername) ^ size_t(mProtocol);
}

void OVLNFSConnection::_setErrno(int err, const QString &path)
{
    // Two steps: the errno becomes a status, which picks the export error code and is also stored
    // as the underlying code. The errno is a parameter because later library calls may have
    // changed the global one.
    const int32_t status = OVLLocalConnection::statusForErrno(err);
    setLastError(OVLExportError::errorWithCode(OVLLocalConnection::errorCodeForFileError(status), status, path));
}

std::shared_ptr<OVLDirectoryListing> OVLNFSConnection::contentsOfDirectory(const QString &path)
{
    // The cache is asked before the volume is checked, so a folder listed earlier can be answered
    // without a connection.
    if (useDirectoryCache()) {
        if (auto cached = _cacheOfDirectory(path))
            return cached;
    }
    if (!mVolume) {
        setLastError(OVLExportError::errorWithCode(kOVLExportErrorDisconnected, 0, path));
        return nullptr;
    }
    QList<Volume::Item> items;
    if (const int err = _list(path, &items)) {
        _setErrno(err, path);
        return nullptr;
    }
    auto listing = std::make_shared<OVLDirectoryListing>();
    for (const Volume::Item &item : items)
        listing->append(OVLDirectoryEntry::entryWithName(item.name, item.isDir));
    // The cache gets a listing object of its own, so entries the caller adds to the returned one
    // do not appear in it.
    if (useDirectoryCache())
        _setCachedListing(std::make_shared<OVLDirectoryListing>(*listing), path);
    return listing;
}

bool OVLNFSConnection::makeDirectoryAtPath(const QString &path)
{
    const int err = mVolume ? mVolume->makeDirectory(path) : ENOTCONN;
    if (err) {
        _setErrno(err, path);
        return false;
    }
    // The entry is added only after the server made the folder. The path is made absolute first,
    // so name and parent are taken from the same form.
    _insertEntry(OVLDirectoryEntry::entryWithName(OVLRemotePath::lastComponent(OVLRemotePath::absolute(path)), true),
                 OVLRemotePath::parentOf(OVLRemotePath::absolute(path)));
    return true;
}

bool OVLNFSConnection::fileExistsAtPath(const QString &path, bool *failed)
{
    if (failed)
        *failed = false;
    bool isDir = false;
    const int err = mVolume ? mVolume->status(path, &isDir) : ENOTCONN;
    if (err == 0)
        return true;
    // ENOENT and ENOTDIR are a plain "no" and set no error. Any other failure also returns false,
    // but sets the last error and *failed, so a caller that must tell "absent" from "unknown" has
    // to pass failed. On NFS a link whose target is gone counts as absent.
    if (err != ENOENT && err != ENOTDIR) {
        _setErrno(err, path);
        if (failed)
            *failed = true;
    }
    return false;
}

bool OVLNFSConnection::setAttributes(const QVariantMap &attributes, const QString &path)
{
    if (!mVolume) {
        _setErrno(ENOTCONN, path);
        return false;
    }
    int err = 0;
    // Permissions go first, and the date is set only if they succeeded. A failure on the date
    // leaves the new permissions in place.
    if (attributes.contains(kOVLFilePosixPermissions))
        err = mVolume->setPermissions(path, attributes.value(kOVLFilePosixPermissions).toUInt());
    if (!err && attributes.contains(kOVLFileModificationDate))
        err = mVolume->setModificationTime(path,
                                           attributes.value(kOVLFileModificationDate).toDateTime().toMSecsSinceEpoch());
    if (err) {
        _setErrno(err, path);
        return false;
    }
    return true;
}

QString OVLNFSConnection::_gvfsMountPoint(const QString &runtimeDir) const
{
    // Without a share no mount can be matched, which is the case before connect when none was
    // named.
    if (runtimeDir.isEmpty() || mShare.isEmpty())
        return QString();
    const QDir gvfs(runtimeDir + QStringLiteral("/gvfs"));
    for (const QString &name : gvfs.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool same = false;
        // SMB names are compared without regard to case. For NFS only the host is; the export path
        // must match exactly once cleaned, so "/export/" matches "/export" but "/Export" does not.
        if (mProtocol == kOVLNetworkProtocolSMB && name.startsWith(QLatin1String("smb-share:")))
            same = gvfsKeyValue(name, QStringLiteral("server")).compare(mHost, Qt::CaseInsensitive) == 0 &&
                   gvfsKeyValue(name, QStringLiteral("share")).compare(mShare, Qt::CaseInsensitive) == 0;
        else if (mProtocol == kOVLNetworkProtocolNFS && name.startsWith(QLatin1String("nfs:")))
            same = gvfsKeyValue(name, QStringLiteral("host")).compare(mHost, Qt::CaseInsensitive) == 0 &&
                   QDir::cleanPath(gvfsKeyValue(name, QStringLiteral("prefix"))) == QDir::cleanPath(mShare);
        if (same)
            return gvfs.absoluteFilePath(name);
    }
    return QString();
}

bool OVLNFSConnection::isLocalPath(const QString &localPath, const QString &path)
{
    const QString mountPoint = _gvfsMountPoint(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    if (mountPoint.isEmpty())
        return false;
    // With "docs" on "nas" mounted, remote "/a.txt" is local "<runtime
    // dir>/gvfs/smb-share:server=nas,share=docs/a.txt". The comparison is of cleaned text only:
    // links in either path are not resolved.
    return QDir::cleanPath(localPath) == QDir::cleanPath(mountPoint + OVLRemotePath::absolute(path));
}

int OVLNFSConnection::_list(const QString &path, QList<Volume::Item> *items)
{
    // Callers must have checked mVolume. The filter below runs on failure too, over whatever was
    // read by then.
    const int err = mVolume->list(path, items);
    // A name that is no item of this folder ("a/b", "..") would lead a path built from it out of
    // the folder: listed, or deleted with the folder's contents.
    items->removeIf([](const Volume::Item &item) { return !OVLRemotePath::isItemName(item.name); });
    return err;
}

bool OVLNFSConnection::_deleteTree(const QString &path)
{
    // A link is removed itself: walking into a linked folder would empty it.
    bool isDir = false;
    int err = mVolume->linkStatus(path, &isDir);
    if (!err && isDir) {
        QList<Volume::Item> items;
        // Contents go first, since a server removes only an empty folder. Nothing is put back
        // after a failure: what was already deleted stays deleted.
        err = _list(path, &items);
        for (const Volume::Item &item : items) {
            // The deeper call has already set the error with the path of the item that failed, so
            // this level returns without overwriting it.
            if (!err && !_deleteTree(OVLRemotePath::join(path, item.name)))
                return false;
        }
        if (!err)
            err = mVolume->removeDirectory(path);
    } else if (!err) {
        err = mVolume->unlink(path);
    }
    if (err) {
        _setErrno(err, path);
        return false;
    }
    return true;
}

bool OVLNFSConnection::deleteItemAtPath(const QString &path)
{
    bool ok = mVolume && _deleteTree(path);
    if (!mVolume)
        _setErrno(ENOTCONN, path);
    // Done after a failure as well, because part of the tree may already be gone from the server.
    _removeCacheEntryForPath(OVLRemotePath::absolute(path));
    return ok;
}

bool OVLNFSConnection::uploadFile(const QString &localPath, const QString &path)
{
    if (!mVolume) {
        _setErrno(ENOTCONN, path);
        return false;
    }
    QFile in;
    if (!_openLocalSource(localPath, in))
        return false;
    const QString target = OVLRemotePath::absolute(path);
    const QString folder = OVLRemotePath::parentOf(target);
    // The upload grows under a private name beside its final one.
    QString temporary;
    // Starting at EEXIST lets the loop run the first time. It ends on success, on any other error,
    // or after 8 taken names, when EEXIST itself is reported.
    int err = EEXIST;
    for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
        // 64 random bits as 16 hex digits padded with zeros: 255 would give
        // ".qv-part-00000000000000ff". It lies in the target's own folder, so the final rename
        // stays within it.
        temporary = OVLRemotePath::join(folder, QStringLiteral(".qv-part-%1")
                                                    .arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                         QLatin1Char('0')));
        err = mVolume->create(temporary);
    }
    if (err) {
        _setErrno(err, path);
        return false;
    }
    // The buffer follows the file size within limits: 100 bytes get 4096, 10 MB get 1 MiB. It must
    // not be empty, or the first read would return 0 and look like the end of the file.
    std::vector<char> buffer(size_t(std::clamp<qint64>(in.size(), 4096, qint64(kChunkBytes))));
    bool aborted = false;
    for (;;) {
        const qint64 n = in.read(buffer.data(), qint64(buffer.size()));
        if (n < 0) {
            err = EIO;
            break;
        }
        if (n == 0)
            break;
        if ((err = mVolume->write(buffer.data(), size_t(n))))
            break;
        // The delegate gets the size of each chunk, not a running total, and is asked after each
        // whether to stop, so an abort takes effect between chunks.
        if (OVLServerConnectionDelegate *d = delegate()) {
            d->sentBytes(uint64_t(n));
            if (d->shouldAbort()) {
                aborted = true;
                break;
            }
        }
    }
    // Closed on every path, before the file is renamed or removed. Its error counts only if
    // nothing failed earlier, so the first cause is the one reported.
    const int closed = mVolume->close();
    if (!err && !aborted)
        err = closed;
    // The rename comes last, so the target name is not given to a partly written file.
    if (!err && !aborted)
        err = mVolume->rename(temporary, target);
    if (err || aborted) {
        // Also reached when the rename failed. The result is ignored, so that the original error
        // is the one the caller sees.
        mVolume->unlink(temporary);
        if (aborted)
            setUserAbortedError();
        else
            _setErrno(err, path);
        return false;
    }
    _insertEntry(OVLDirectoryEntry::entryWithName(OVLRemotePath::lastComponent(target), false), folder);
    return true;
}

bool OVLNFSConnection::canLinkPaths() const
{
    // Decided by the protocol and not by the volume, so the answer is the same before connecting.
    return mProtocol == kOVLNetworkProtocolNFS;
}

bool OVLNFSConnection::linkPath(const QString &linkPath, const QString &content)
{
    const QString link = OVLRemotePath::absolute(linkPath);
    // The link's folder is listed afresh (dropping every listing is the base's one way to do so).
    const bool caching = useDirectoryCache();
    // This happens before the link is made, so the cached listings are gone even if the server
    // then refuses it. The caller's cache setting is restored at once.
    setUseDirectoryCache(false);
    setUseDirectoryCache(caching);
    const int err = mVolume ? mVolume->symlink(content, link) : ENOTCONN;
    if (err) {
        _setErrno(err, linkPath);
        return false;
    }
    return true;
}
