/*
 * Holds one libssh2 session and its socket from login to close, while the subclass opens and ends
 * its own channel in between through _startOnSession and _stopOnSession. A null mSSH marks the
 * closed state and a zero mSocket means no socket. A failed connect stores its error before
 * anything is released, and the cleanup after it stays quiet so that this error survives.
 */
#include "OVLSSHConnection.h"

#include "OVLSSHSession.h"

#include <libssh2.h>

#include <cerrno>
#include <memory>
#include <typeinfo>

#include <unistd.h>

namespace {

constexpr size_t kChunkBytes = 128 * 1024;

} // namespace

OVLSSHConnection::OVLSSHConnection(const QString &host, uint16_t port, const QString &username,
                                   const QString &password, bool useKeys)
    : mHost(host.isNull() ? QString(QLatin1String("")) : host),
      mPort(port),
      mUsername(username.isNull() ? QString(QLatin1String("")) : username),
      mPassword(password.isNull() ? QString(QLatin1String("")) : password),
      mUseKeyAuth(useKeys)
{
}

bool OVLSSHConnection::isEqual(const OVLServerConnection &other) const
{
    // The exact class must match, so an SFTP and an SCP connection to one account are unequal, and
    // the cast below is valid.
    if (typeid(other) != typeid(*this))
        return false;
    const auto &o = static_cast<const OVLSSHConnection &>(other);
    return o.mHost == mHost && o.mPort == mPort && o.mUsername == mUsername;
}

size_t OVLSSHConnection::hash() const
{
    // Built only from fields that isEqual compares, so equal connections share a hash.
    return size_t(qHash(mHost)) ^ mPort ^ size_t(qHash(mUsername));
}

bool OVLSSHConnection::connect()
{
    if (!_openSession())
        return false;
    if (_startOnSession())
        return true;
    // Both calls are told not to report, which keeps the error that _startOnSession set.
    _stopOnSession(false);
    _closeSession(false, false);
    return false;
}

bool OVLSSHConnection::disconnect()
{
    if (!mSSH) {
        _closeSession(false, false);
        return true;
    }
    const bool ok = _stopOnSession(true);
    // Goodbye is sent only after a successful stop; after a failed one, a close error does not
    // replace the earlier error.
    return _closeSession(ok, ok);
}

bool OVLSSHConnection::_openSession()
{
    const QString host = _resolveHostname(mHost, OVLSFTPBonjourService);
    OVLSSHHostKey hostKey;
    const int result = OVLCreateSSHConnection(host, mPort, mUsername, mPassword, mUseKeyAuth, &mSSH, &mSocket, &hostKey);
    // Taken at once, before another call can change errno.
    const int systemError = errno;
    if (result == 0)
        return true;
    // Must come before _closeSession, which frees the session the error is read from.
    setLastError(OVLSSHConnectError(result, mSSH, hostKey, systemError));
    _closeSession(false, false);
    return false;
}

bool OVLSSHConnection::_closeSession(bool sayGoodbye, bool ok)
{
    if (mSSH) {
        if (sayGoodbye)
            libssh2_session_disconnect(mSSH, "");
        libssh2_session_free(mSSH);
        mSSH = nullptr;
    }
    if (mSocket > 0 && ::close(mSocket) != 0 && ok) {
        _setUnixSocketError(errno, false);
        ok = false;
    }
    mSocket = 0;
    return ok;
}

void OVLSSHConnection::_setSessionErrorForPath(const QString &path, bool isRemote, _LIBSSH2_SFTP *sftp)
{
    int64_t raw = 0;
    int code = kOVLExportErrorDisconnected;
    if (mSSH) {
        code = OVLSSHLastError(mSSH, sftp, &raw);
        // A failed send counts as an I/O error unless the socket shows that the server has hung
        // up.
        code = OVLSSHDisconnectedOr(code, raw, mSocket);
    }
    setLastError(OVLExportError::errorWithCode(code, raw, path, isRemote, false));
}

void OVLSSHConnection::_setUnixSocketError(int systemError, bool isDNS)
{
    setLastError(OVLExportError::errorWithCode(OVLSSHSocketError(systemError, isDNS), systemError, QString()));
}

QString OVLSSHConnection::_cachedFolder(const QString &path, std::shared_ptr<OVLDirectoryListing> *cached)
{
    const QString folder = _canonicalizePathForCache(QLatin1Char('/') + path);
    // With the cache off the caller gets null, just as on a miss.
    cached->reset();
    if (useDirectoryCache())
        *cached = _cacheOfDirectory(folder);
    return folder;
}

OVLSSHConnection::SendEnd OVLSSHConnection::_sendFile(int fd, const std::function<ssize_t(const char *, size_t)> &write,
                                                      uint64_t *sent, int *readError)
{
    *sent = 0;
    *readError = 0;
    std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
    for (;;) {
        if (delegate() && delegate()->shouldAbort())
            return SendEnd::Aborted;
        ssize_t n;
        do {
            n = ::read(fd, buffer.get(), kChunkBytes);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            *readError = errno;
            return SendEnd::ReadFailed;
        }
        if (n == 0)
            return SendEnd::Complete;
        // If write takes 32768 of 131072 bytes, the next call is offered the remaining 98304.
        // *sent and the delegate advance only once the whole chunk is out.
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = write(buffer.get() + done, size_t(n - done));
            if (written <= 0)
                return SendEnd::WriteFailed;
            done += written;
        }
        *sent += uint64_t(n);
        if (delegate())
            delegate()->sentBytes(uint64_t(n));
    }
}

OVLLocalFileDescriptor::~OVLLocalFileDescriptor()
{
    if (fd >= 0)
        ::close(fd);
}
