#include "OVLSSHSession.h"

#include "Error.h"
#include "RegularFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kTimeoutSeconds = 10;
// known_hosts files of large sites run to some megabytes; anything beyond this is not one.
constexpr qint64 kMaxKnownHostsBytes = qint64(16) << 20;
constexpr qsizetype kMaxKnownHostsLineBytes = 64 * 1024;

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

QString keyTypeName(int hostKeyType)
{
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return QStringLiteral("ssh-rsa");
    case LIBSSH2_HOSTKEY_TYPE_DSS: return QStringLiteral("ssh-dss");
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return QStringLiteral("ecdsa-sha2-nistp256");
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return QStringLiteral("ecdsa-sha2-nistp384");
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return QStringLiteral("ecdsa-sha2-nistp521");
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return QStringLiteral("ssh-ed25519");
    default: return QString();
    }
}

int knownHostKeyMask(int hostKeyType)
{
    switch (hostKeyType) {
    case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
    }
}

// As OpenSSH names a host in known_hosts.
QString hostEntryFor(const QString &host, uint16_t port)
{
    return port == 22 ? host : QStringLiteral("[%1]:%2").arg(host).arg(port);
}

enum class HostKeyVerdict { Known, Unknown, Changed, Failed };

// Only entries of the server's key type take part: a host known by another type of key is
// unknown for this one (as OpenSSH sees it), while another key of the same type is a change.
// Lines libssh2 cannot read (markers, keys it does not know) are passed over, not fatal. A
// known_hosts that is there but cannot be read as a file (a FIFO, a device, far too large) leaves
// the key unchecked: Failed, with *problem saying why.
HostKeyVerdict checkHostKey(LIBSSH2_SESSION *session, const QString &hostEntry, const QString &typeName,
                            int typeMask, const char *key, size_t keyLength, QString *problem)
{
    plat::Error readError;
    const std::optional<QByteArray> contents = plat::readRegularFile(OVLSSHKnownHosts::path(), kMaxKnownHostsBytes, &readError);
    if (!contents && readError.code != ENOENT) {
        *problem = readError.code == EINVAL ? QStringLiteral("it is not a regular file")
                                            : QString::fromLocal8Bit(std::strerror(int(readError.code)));
        return HostKeyVerdict::Failed;
    }
    LIBSSH2_KNOWNHOSTS *hosts = libssh2_knownhost_init(session);
    if (!hosts)
        return HostKeyVerdict::Failed;
    const QByteArray wanted = typeName.toLatin1();
    for (const QByteArray &raw : contents.value_or(QByteArray()).split('\n')) {
        if (raw.size() > kMaxKnownHostsLineBytes)
            continue;
        const QByteArray line = raw.trimmed();
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (line.isEmpty() || line.startsWith('#') || line.startsWith('@') || fields.size() < 3 || fields[1] != wanted)
            continue;
        libssh2_knownhost_readline(hosts, line.constData(), size_t(line.size()), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
    }
    const QByteArray name = hostEntry.toUtf8();
    const int result = libssh2_knownhost_check(hosts, name.constData(), key, keyLength,
                                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | typeMask,
                                               nullptr);
    libssh2_knownhost_free(hosts);
    switch (result) {
    case LIBSSH2_KNOWNHOST_CHECK_MATCH: return HostKeyVerdict::Known;
    case LIBSSH2_KNOWNHOST_CHECK_MISMATCH: return HostKeyVerdict::Changed;
    case LIBSSH2_KNOWNHOST_CHECK_NOTFOUND: return HostKeyVerdict::Unknown;
    default: return HostKeyVerdict::Failed;
    }
}

// libssh2 reads a key file by itself, and would wait for ever on a FIFO put in its place.
bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Which keys a server takes is not said to a client of libssh2 1.10; its version tells whether it
// refuses SHA-1 signatures for certain.
QString rsaSignatureRefusedText(LIBSSH2_SESSION *session)
{
    const char *banner = session ? libssh2_session_banner_get(session) : nullptr;
    const QRegularExpressionMatch version =
        QRegularExpression(QStringLiteral("OpenSSH_(\\d+)\\.(\\d+)")).match(QString::fromLatin1(banner ? banner : ""));
    const bool refusesSha1 = version.hasMatch() && (version.captured(1).toInt() > 8 ||
                                                    (version.captured(1).toInt() == 8 && version.captured(2).toInt() >= 8));
    const QString key = QDir::homePath() + QStringLiteral("/.ssh/id_rsa");
    const QString why =
        refusesSha1
            ? QStringLiteral("The server (OpenSSH %1.%2) refused the RSA key %3: it wants a newer signature "
                             "(rsa-sha2-256 or rsa-sha2-512) than the SHA-1 one (ssh-rsa) this program makes with RSA keys.")
                  .arg(version.captured(1), version.captured(2), key)
            : QStringLiteral("The server refused the RSA key %1: it is not in the server's authorized_keys, or the server "
                             "wants a newer signature (rsa-sha2-256 or rsa-sha2-512) than the SHA-1 one (ssh-rsa) this "
                             "program makes with RSA keys, as OpenSSH 8.8 and later do.")
                  .arg(key);
    return why + QStringLiteral(" Ed25519 and ECDSA keys work: make a pair with “ssh-keygen -t ed25519” (%1/.ssh/id_ed25519, "
                                "or id_ecdsa for ECDSA) and add its public half to the server's authorized_keys.")
                     .arg(QDir::homePath());
}

} // namespace

int OVLConnectWithTimeout(int socketDescriptor, const sockaddr *address, timeval timeout)
{
    const int flags = ::fcntl(socketDescriptor, F_GETFL);
    if (flags < 0)
        return -1;
    auto fail = [&] {
        const int saved = errno;
        ::fcntl(socketDescriptor, F_SETFL, flags);
        errno = saved;
        return -1;
    };
    if (::fcntl(socketDescriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail();
    const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(socketDescriptor, address, length) == 0)
        return ::fcntl(socketDescriptor, F_SETFL, flags) < 0 ? -1 : 0;
    if (errno != EINPROGRESS)
        return fail();
    // select cannot watch a descriptor beyond its set's size.
    if (socketDescriptor >= FD_SETSIZE) {
        errno = EBADF;
        return fail();
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socketDescriptor, &set);
    fd_set writable = set;
    int ready;
    do {
        ready = ::select(socketDescriptor + 1, &set, &writable, nullptr, &timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return fail();
    if (ready == 0) {
        errno = ETIMEDOUT;
        return fail();
    }
    int pending = 0;
    socklen_t pendingLength = sizeof pending;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) != 0)
        return fail();
    if (pending != 0) {
        errno = pending;
        return fail();
    }
    return ::fcntl(socketDescriptor, F_SETFL, flags) < 0 ? -1 : 0;
}

namespace {

// A TCP connection to the first of the host's addresses (IPv6 and IPv4, in the resolver's order)
// that answers, with the time-outs every wait on it gets. The socket is in *socketDescriptor, for
// the caller to close, from as soon as it exists; errno is the last address's failure.
int connectToHost(const QString &host, uint16_t port, int *socketDescriptor)
{
    const QByteArray hostBytes = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int lookup = ::getaddrinfo(hostBytes.constData(), service.constData(), &hints, &found);
    if (lookup != 0 || !found) {
        errno = lookup;
        return kOVLSSHHostLookupFailed;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    int lastError = EADDRNOTAVAIL;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        *socketDescriptor = fd;
        timeval limit{kTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (OVLConnectWithTimeout(fd, a->ai_addr, limit) == 0)
            return 0;
        lastError = errno;
        ::close(fd);
        *socketDescriptor = 0;
    }
    errno = lastError;
    return kOVLSSHConnectFailed;
}

// The server's host key against the known hosts: 0 when known, else the failure, with what was
// seen in *hostKey (when given) for a key that is new or changed.
int verifyHostKey(LIBSSH2_SESSION *s, const QString &host, uint16_t port, OVLSSHHostKey *hostKey)
{
    size_t keyLength = 0;
    int keyType = 0;
    const char *key = libssh2_session_hostkey(s, &keyLength, &keyType);
    if (!key)
        return kOVLSSHSessionFailed;
    OVLSSHHostKey seen;
    seen.hostEntry = hostEntryFor(host, port);
    seen.keyType = keyTypeName(keyType);
    seen.keyBlob = QByteArray(key, qsizetype(keyLength));
    seen.fingerprint = QStringLiteral("SHA256:") +
                       QString::fromLatin1(QCryptographicHash::hash(seen.keyBlob, QCryptographicHash::Sha256)
                                               .toBase64(QByteArray::OmitTrailingEquals));
    const HostKeyVerdict verdict =
        seen.keyType.isEmpty()
            ? HostKeyVerdict::Failed
            : checkHostKey(s, seen.hostEntry, seen.keyType, knownHostKeyMask(keyType), key, keyLength, &seen.knownHostsProblem);
    if (verdict != HostKeyVerdict::Known) {
        seen.changed = verdict != HostKeyVerdict::Unknown;
        if (hostKey)
            *hostKey = seen;
        return kOVLSSHHostKeyRejected;
    }
    return 0;
}

// Logs in with the key pairs of ~/.ssh in turn, as ssh offers them: a key the server will not
// take leaves the next to try. The passphrase is the same for each.
int logInWithKeys(LIBSSH2_SESSION *s, const QByteArray &user, const QByteArray &secret)
{
    const QString ssh = QDir::homePath() + QStringLiteral("/.ssh/");
    bool triedAny = false;
    bool rsaRefused = false;
    for (const char *name : {"id_rsa", "id_dsa", "id_ed25519", "id_ecdsa"}) {
        const QString privateKey = ssh + QLatin1String(name);
        if (!isRegularFile(privateKey) || !isRegularFile(privateKey + QStringLiteral(".pub")))
            continue;
        triedAny = true;
        const QByteArray privatePath = QFile::encodeName(privateKey);
        const QByteArray publicPath = QFile::encodeName(privateKey + QStringLiteral(".pub"));
        if (libssh2_userauth_publickey_fromfile_ex(s, user.constData(), unsigned(user.size()), publicPath.constData(),
                                                   privatePath.constData(), secret.constData()) == 0)
            return 0;
        // libssh2 says AUTHENTICATION_FAILED when the server refused the key when offered, before
        // the passphrase was used. Only such a key is passed over; anything else (a wrong
        // passphrase, the connection gone, a time-out) ends the login.
        const int error = libssh2_session_last_errno(s);
        if (error != LIBSSH2_ERROR_AUTHENTICATION_FAILED)
            return error != 0 ? kOVLSSHSessionFailed : kOVLSSHLoginRefused;
        rsaRefused = rsaRefused || qstrcmp(name, "id_rsa") == 0;
    }
    if (!triedAny)
        return kOVLSSHLoginRefused;
    if (rsaRefused)
        return kOVLSSHRSASignatureRefused;
    return libssh2_session_last_errno(s) != 0 ? kOVLSSHSessionFailed : kOVLSSHLoginRefused;
}

} // namespace

int OVLCreateSSHConnection(const QString &host, uint16_t port, const QString &username,
                           const QString &password, bool useKeys, LIBSSH2_SESSION **session,
                           int *socketDescriptor, OVLSSHHostKey *hostKey)
{
    initialiseLibrary();
    const QByteArray user = username.toUtf8();
    const QByteArray secret = password.toUtf8();

    if (const int failed = connectToHost(host, port, socketDescriptor))
        return failed;

    LIBSSH2_SESSION *s = libssh2_session_init();
    if (!s)
        return kOVLSSHConnectFailed;
    *session = s;
    // libssh2 drives the socket without blocking and waits by itself: the socket's own time-outs
    // never reach those waits, so the session gets the same bound.
    libssh2_session_set_timeout(s, kTimeoutSeconds * 1000L);
    if (libssh2_session_handshake(s, *socketDescriptor) != 0)
        return kOVLSSHSessionFailed;

    // The server proves who it is before any password or key passphrase is used.
    if (const int rejected = verifyHostKey(s, host, port, hostKey))
        return rejected;

    if (useKeys)
        return logInWithKeys(s, user, secret);
    if (libssh2_userauth_password_ex(s, user.constData(), unsigned(user.size()), secret.constData(),
                                     unsigned(secret.size()), nullptr) == 0)
        return 0;
    return libssh2_session_last_errno(s) != 0 ? kOVLSSHSessionFailed : kOVLSSHLoginRefused;
}

int OVLSSHLastError(LIBSSH2_SESSION *session, LIBSSH2_SFTP *sftp, int64_t *rawCode)
{
    const int error = session ? libssh2_session_last_errno(session) : 0;
    if (rawCode)
        *rawCode = error;
    switch (error) {
    case LIBSSH2_ERROR_KEX_FAILURE:
    case LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE:
    case LIBSSH2_ERROR_HOSTKEY_INIT:
    case LIBSSH2_ERROR_HOSTKEY_SIGN:
    case LIBSSH2_ERROR_PASSWORD_EXPIRED:
    case LIBSSH2_ERROR_FILE:
    case LIBSSH2_ERROR_AUTHENTICATION_FAILED:
    case LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED:
    case LIBSSH2_ERROR_PUBLICKEY_PROTOCOL:
        return kOVLExportErrorLoginRefused;
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_PROTO:
    case LIBSSH2_ERROR_CHANNEL_FAILURE:
    case LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED:
    case LIBSSH2_ERROR_CHANNEL_UNKNOWN:
    case LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED:
    case LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED:
        return kOVLExportErrorIO;
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    // Reading from the socket fails only when the connection is gone (reset by the server).
    case LIBSSH2_ERROR_SOCKET_RECV:
    case LIBSSH2_ERROR_CHANNEL_CLOSED:
    case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
        return kOVLExportErrorDisconnected;
    case LIBSSH2_ERROR_TIMEOUT:
    case LIBSSH2_ERROR_SOCKET_TIMEOUT:
        return kOVLExportErrorTimedOut;
    case LIBSSH2_ERROR_SFTP_PROTOCOL:
        break;
    default:
        return kOVLExportErrorUnknown;
    }
    const unsigned long status = sftp ? libssh2_sftp_last_error(sftp) : 0;
    if (rawCode)
        *rawCode = int64_t(status);
    switch (status) {
    case LIBSSH2_FX_NO_SUCH_FILE:
    case LIBSSH2_FX_NO_SUCH_PATH: return kOVLExportErrorNotFound;
    case LIBSSH2_FX_PERMISSION_DENIED:
    case LIBSSH2_FX_WRITE_PROTECT: return kOVLExportErrorPermission;
    case LIBSSH2_FX_CONNECTION_LOST: return kOVLExportErrorDisconnected;
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return kOVLExportErrorCannotReplace;
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM:
    case LIBSSH2_FX_QUOTA_EXCEEDED: return kOVLExportErrorNoSpace;
    default: return kOVLExportErrorUnknown;
    }
}

int OVLSSHSocketError(int systemError, bool hostLookup)
{
    if (hostLookup)
        return kOVLExportErrorHostLookup;
    switch (systemError) {
    case EACCES:
    case EADDRINUSE:
    case ENETUNREACH: return kOVLExportErrorIO;
    case ETIMEDOUT: return kOVLExportErrorTimedOut;
    case ECONNREFUSED: return kOVLExportErrorConnectionRefused;
    default: return kOVLExportErrorUnknown;
    }
}

int OVLSSHDisconnectedOr(int code, int64_t rawCode, int socketDescriptor)
{
    if (rawCode != LIBSSH2_ERROR_SOCKET_SEND || socketDescriptor <= 0)
        return code;
    // The server's end is shut when it sent its last byte, whatever still waits unread before it.
    pollfd p{socketDescriptor, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return kOVLExportErrorDisconnected;
    return code;
}

OVLExportError OVLSSHHostKeyError(const OVLSSHHostKey &key)
{
    plat::Error error = OVLExportError::errorWithCode(kOVLExportErrorLoginRefused, 0, QString()).toError();
    const QString message =
        !key.knownHostsProblem.isEmpty()
            ? QStringLiteral("%1 cannot be read (%2), so the key of “%3” cannot be checked and nothing was sent.")
                  .arg(OVLSSHKnownHosts::path(), key.knownHostsProblem, key.hostEntry)
        : key.changed
            ? QStringLiteral("The %1 host key of “%2” is not the one recorded for it (fingerprint %3). "
                             "Someone may be posing as the server, so nothing was sent. If the server's key "
                             "really changed, remove its old entry from %4.")
                  .arg(key.keyType, key.hostEntry, key.fingerprint, OVLSSHKnownHosts::path())
            : QStringLiteral("The server “%1” is not known yet. Its %2 host key has the fingerprint %3.")
                  .arg(key.hostEntry, key.keyType, key.fingerprint);
    error.userInfo.insert(plat::kLocalizedDescriptionKey, message);
    error.userInfo.insert(OVLSSHHostKeyEntryErrorKey, key.hostEntry);
    error.userInfo.insert(OVLSSHHostKeyTypeErrorKey, key.keyType);
    error.userInfo.insert(OVLSSHHostKeyDataErrorKey, QString::fromLatin1(key.keyBlob.toBase64()));
    error.userInfo.insert(OVLSSHHostKeyFingerprintErrorKey, key.fingerprint);
    error.userInfo.insert(OVLSSHHostKeyChangedErrorKey, key.changed);
    return OVLExportError::fromError(error);
}

OVLExportError OVLSSHConnectError(int result, LIBSSH2_SESSION *session, const OVLSSHHostKey &hostKey,
                                  int systemError)
{
    switch (result) {
    case kOVLSSHConnectFailed:
        return OVLExportError::errorWithCode(OVLSSHSocketError(systemError, false), systemError, QString());
    case kOVLSSHHostLookupFailed:
        return OVLExportError::errorWithCode(OVLSSHSocketError(systemError, true), systemError, QString());
    case kOVLSSHSessionFailed: {
        int64_t raw = 0;
        const int code = OVLSSHLastError(session, nullptr, &raw);
        return OVLExportError::errorWithCode(code, raw, QString());
    }
    case kOVLSSHLoginRefused:
        return OVLExportError::errorWithCode(kOVLExportErrorLoginRefused, 0, QString());
    case kOVLSSHHostKeyRejected:
        return OVLSSHHostKeyError(hostKey);
    case kOVLSSHRSASignatureRefused:
        return OVLExportError::errorWithCode(kOVLExportErrorLoginRefused, LIBSSH2_ERROR_AUTHENTICATION_FAILED, QString())
            .withDescription(rsaSignatureRefusedText(session));
    default:
        return OVLExportError::errorWithCode(kOVLExportErrorUnknown, result, QString());
    }
}

QString OVLSSHParentFolder(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : trimmed.left(slash);
}

QString OVLSSHLastComponent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QString OVLSSHTemporaryPathBeside(const QString &path)
{
    const QString folder = OVLSSHParentFolder(path);
    const QString name = QStringLiteral(".qv-part-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
    return folder == QLatin1String("/") ? folder + name : folder + QLatin1Char('/') + name;
}

QString OVLSSHKnownHosts::path()
{
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

bool OVLSSHKnownHosts::isUnknownHostKeyError(const OVLExportError &error)
{
    const QVariantMap info = error.userInfo();
    return error.domain() == OVLExportErrorDomain && info.contains(OVLSSHHostKeyDataErrorKey) &&
           !info.value(OVLSSHHostKeyChangedErrorKey).toBool();
}

bool OVLSSHKnownHosts::addHostKeyOfError(const OVLExportError &error, QString *failure)
{
    if (!isUnknownHostKeyError(error)) {
        if (failure)
            *failure = QStringLiteral("The error carries no host key that may be trusted.");
        return false;
    }
    const QVariantMap info = error.userInfo();
    return addHostKey(info.value(OVLSSHHostKeyEntryErrorKey).toString(), info.value(OVLSSHHostKeyTypeErrorKey).toString(),
                      QByteArray::fromBase64(info.value(OVLSSHHostKeyDataErrorKey).toString().toLatin1()), failure);
}

bool OVLSSHKnownHosts::addHostKey(const QString &hostEntry, const QString &keyType, const QByteArray &keyBlob,
                                  QString *failure)
{
    auto fail = [&](const QString &why) {
        if (failure)
            *failure = why;
        return false;
    };
    // One line of plain words: anything that could split it or start a second entry is refused.
    for (const QString &word : {hostEntry, keyType}) {
        if (word.isEmpty() || word.contains(QRegularExpression(QStringLiteral("[\\s#,]"))))
            return fail(QStringLiteral("“%1” cannot be written to known_hosts.").arg(word));
    }
    if (keyBlob.isEmpty())
        return fail(QStringLiteral("No host key to record."));
    const QString folder = QDir::homePath() + QStringLiteral("/.ssh");
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("%1 could not be made: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    // Read whole and replaced whole: only a regular file (or a link to one) is taken, and a FIFO, a
    // device or a folder there is an error before anything is opened for writing.
    auto problem = [](const plat::Error &error) {
        switch (error.code) {
        case EINVAL: return QStringLiteral("it is not a regular file");
        case EISDIR: return QStringLiteral("it is a folder");
        case EFBIG: return QStringLiteral("it is far too large for one");
        default: return QString::fromLocal8Bit(std::strerror(int(error.code)));
        }
    };
    plat::Error readError;
    std::optional<QByteArray> contents = plat::readRegularFile(path(), kMaxKnownHostsBytes, &readError);
    if (!contents && readError.code != ENOENT)
        return fail(QStringLiteral("%1 could not be read: %2.").arg(path(), problem(readError)));
    if (!contents) {
        // A new file is the user's alone, as ssh makes it; never made through a dangling link.
        const int fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        contents.emplace();
    }
    // A last line without its newline would swallow the new entry.
    if (!contents->isEmpty() && !contents->endsWith('\n'))
        contents->append('\n');
    contents->append(hostEntry.toUtf8() + ' ' + keyType.toLatin1() + ' ' + keyBlob.toBase64() + '\n');
    plat::Error writeError;
    if (!plat::writeRegularFile(path(), *contents, &writeError))
        return fail(QStringLiteral("%1 could not be written: %2.").arg(path(), problem(writeError)));
    return true;
}
