#include "OVLSSHConnection.h"

#include "OVLSSHSession.h"

#include <libssh2.h>

#include <cerrno>
#include <typeinfo>

#include <unistd.h>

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
    if (typeid(other) != typeid(*this))
        return false;
    const auto &o = static_cast<const OVLSSHConnection &>(other);
    return o.mHost == mHost && o.mPort == mPort && o.mUsername == mUsername;
}

size_t OVLSSHConnection::hash() const
{
    return size_t(qHash(mHost)) ^ mPort ^ size_t(qHash(mUsername));
}

bool OVLSSHConnection::_openSession()
{
    const QString host = _resolveHostname(mHost, OVLSFTPBonjourService);
    OVLSSHHostKey hostKey;
    const int result = OVLCreateSSHConnection(host, mPort, mUsername, mPassword, mUseKeyAuth, &mSSH, &mSocket, &hostKey);
    const int systemError = errno;
    if (result == 0)
        return true;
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
        code = OVLSSHDisconnectedOr(code, raw, mSocket);
    }
    setLastError(OVLExportError::errorWithCode(code, raw, path, isRemote, false));
}

void OVLSSHConnection::_setUnixSocketError(int systemError, bool isDNS)
{
    setLastError(OVLExportError::errorWithCode(OVLSSHSocketError(systemError, isDNS), systemError, QString()));
}

OVLLocalFileDescriptor::~OVLLocalFileDescriptor()
{
    if (fd >= 0)
        ::close(fd);
}
