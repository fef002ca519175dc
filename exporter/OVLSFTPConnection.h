#pragma once
// A remote folder tree over the SSH file transfer protocol (libssh2): one session with one SFTP
// channel from connect until disconnect or release. Logs in by password or key pair once the
// server's host key is known (an unknown or changed key fails connect with code 1; see
// OVLSSHKnownHosts). Uploads are written under a temporary name beside the target and renamed
// into place after their last byte, so a failed or stopped upload leaves nothing under the name
// and a replaced file stays whole until then. One thread at a time; the delegate is called on it.
#include "OVLServerConnection.h"

#include <QString>

#include <cstdint>

struct _LIBSSH2_SESSION;
struct _LIBSSH2_SFTP;

class OVLSFTPConnection : public OVLServerConnection {
public:
    // With useKeys, the password is the passphrase of the key pair in ~/.ssh.
    OVLSFTPConnection(const QString &host, uint16_t port, const QString &username, const QString &password,
                      bool useKeys);
    ~OVLSFTPConnection() override;

    // Same class, host, port and user name: the password takes no part.
    bool isEqual(const OVLServerConnection &other) const override;
    size_t hash() const;

    bool connect() override;
    bool disconnect() override;
    bool connected() const { return mSSH != nullptr; }
    QString homeDirectory() const override { return mHomeDirectory; }
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    // The modification date (as access and modification time) and the permissions (masked 0777).
    bool setAttributes(const QVariantMap &attributes, const QString &path) override;
    bool deleteItemAtPath(const QString &path) override;
    bool _deleteDirectoryAtPath(const QString &path);
    bool uploadFile(const QString &localPath, const QString &path) override;
    bool canLinkPaths() const override { return true; }
    bool linkPath(const QString &linkPath, const QString &content) override;

    // A directory entry as the server listed it: up to 1023 bytes of name read as UTF-8 and the
    // permissions (those of a link's target where it could be read). Null for a bad length.
    static OVLDirectoryEntry::Ptr _entryForListedName(const char *name, int length, unsigned long permissions);
    // folder/name without a doubled "/".
    static QString _pathInFolder(const QString &folder, const QString &name);

    QString host() const { return mHost; }
    uint16_t port() const { return mPort; }
    QString username() const { return mUsername; }

private:
    void _setErrorForPath(const QString &path, bool isRemote = true);
    void _setUnixSocketError(int systemError, bool isDNS);
    bool _lstat(const QString &path, unsigned long *permissions);

    QString mHost;
    uint16_t mPort;
    QString mUsername;
    QString mPassword;
    bool mUseKeyAuth;
    int mSocket = 0;
    _LIBSSH2_SESSION *mSSH = nullptr;
    _LIBSSH2_SFTP *mSFTP = nullptr;
    QString mHomeDirectory;
};
