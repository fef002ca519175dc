#pragma once
// What the SFTP and SCP connections share: one libssh2 session over one socket, opened by
// host, port and user (the password, or with useKeys the key pair's passphrase, takes no part in
// equality), with the server's host key checked before any login (see OVLSSHKnownHosts).
#include "OVLServerConnection.h"

#include <QString>

#include <cstdint>
#include <functional>

#include <sys/types.h>

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;

class OVLSSHConnection : public OVLServerConnection {
public:
    // Opens the session and then what the subclass works through; false with the error set and
    // nothing left open.
    bool connect() override;
    // Closes what the subclass opened, then the session.
    bool disconnect() override;

    // Same class, host, port and user name.
    bool isEqual(const OVLServerConnection &other) const override;
    size_t hash() const;

    bool connected() const { return mSSH != nullptr; }
    QString homeDirectory() const override { return mHomeDirectory; }
    QString host() const { return mHost; }
    uint16_t port() const { return mPort; }
    QString username() const { return mUsername; }

protected:
    OVLSSHConnection(const QString &host, uint16_t port, const QString &username, const QString &password,
                     bool useKeys);

    // On a session just opened: what the subclass works through, and mHomeDirectory; false with
    // the error set.
    virtual bool _startOnSession() = 0;
    // Ends what _startOnSession made; false where that failed (the error set only when
    // reportErrors).
    virtual bool _stopOnSession(bool reportErrors) = 0;

    // Resolves the host, connects, checks the host key and logs in; false with the error set.
    bool _openSession();
    // Frees the session (saying goodbye first when sayGoodbye) and closes the socket; false with
    // the error set when the socket would not close and ok was still true.
    bool _closeSession(bool sayGoodbye, bool ok);
    // The session's (or sftp's) last error for path; "disconnected" once the session is gone.
    void _setSessionErrorForPath(const QString &path, bool isRemote, _LIBSSH2_SFTP *sftp);
    void _setUnixSocketError(int systemError, bool isDNS);

    // The folder of path as the cache names it; *cached its listing where the cache holds one.
    QString _cachedFolder(const QString &path, std::shared_ptr<OVLDirectoryListing> *cached);

    enum class SendEnd { Complete, Aborted, ReadFailed, WriteFailed };
    // Reads fd to its end in chunks, handing each chunk whole to write (which may take part of it
    // in one call and returns 0 or less when it fails) and telling the delegate of each chunk
    // sent; stops as soon as the delegate asks. *sent counts the bytes written, *readError is the
    // errno of a failed read.
    SendEnd _sendFile(int fd, const std::function<ssize_t(const char *, size_t)> &write, uint64_t *sent,
                      int *readError);

    QString mHost;
    uint16_t mPort;
    QString mUsername;
    QString mPassword;
    bool mUseKeyAuth;
    int mSocket = 0;
    _LIBSSH2_SESSION *mSSH = nullptr;
    QString mHomeDirectory;
};

// A local file descriptor closed when it goes.
struct OVLLocalFileDescriptor {
    int fd = -1;
    OVLLocalFileDescriptor() = default;
    OVLLocalFileDescriptor(const OVLLocalFileDescriptor &) = delete;
    OVLLocalFileDescriptor &operator=(const OVLLocalFileDescriptor &) = delete;
    ~OVLLocalFileDescriptor();
};
