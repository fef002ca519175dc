#pragma once
// A remote folder tree over the SSH file transfer protocol (libssh2): one session with one SFTP
// channel from connect until disconnect or release. Logs in by password or key pair once the
// server's host key is known (an unknown or changed key fails connect with code 1; see
// OVLSSHKnownHosts). Uploads are written under a temporary name beside the target and renamed
// into place after their last byte, so a failed or stopped upload leaves nothing under the name
// and a replaced file stays whole until then. One thread at a time; the delegate is called on it.
#include "OVLSSHConnection.h"

#include <QString>

#include <cstdint>

struct _LIBSSH2_SFTP;

class OVLSFTPConnection : public OVLSSHConnection {
public:
    // With useKeys, the password is the passphrase of the key pair in ~/.ssh.
    OVLSFTPConnection(const QString &host, uint16_t port, const QString &username, const QString &password,
                      bool useKeys);
    ~OVLSFTPConnection() override;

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
    // permissions (those of a link's target where it could be read). Null for a bad length and for
    // a name that is no item of the folder (holding '/' or NUL); "." and ".." are kept.
    static OVLDirectoryEntry::Ptr _entryForListedName(const char *name, int length, unsigned long permissions);
    static bool _isListableName(const char *name, int length);
    // folder/name without a doubled "/".
    static QString _pathInFolder(const QString &folder, const QString &name);

protected:
    // The SFTP channel.
    bool _startOnSession() override;
    bool _stopOnSession(bool reportErrors) override;

private:
    void _setErrorForPath(const QString &path, bool isRemote = true);
    bool _lstat(const QString &path, unsigned long *permissions);

    _LIBSSH2_SFTP *mSFTP = nullptr;
};
