#pragma once
// The connection to a file server's share (NFS, SMB or AFP) without a kernel mount: SMB through
// libsmbclient's file calls, NFS through libnfs, AFP not at all (no client on this system, so it
// fails to connect as refused). Paths are below the share's root. Failures carry the local
// connection's codes for the errno the library reported; uploads grow under a temporary name in
// the target folder and are renamed into place, so a failed or stopped upload leaves no partial
// file. Credentials reach libsmbclient only through its authentication callback. A server that
// does not answer on the SMB port in use (445 unless set) or, for NFS, the portmapper's is refused
// at once.
//
// A local path inside the share's gvfs mount ($XDG_RUNTIME_DIR/gvfs) names the same item as the
// share path it stands for. Used on one thread at a time.
#include "OVLServerConnection.h"

#include <QList>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <memory>

enum : int {
    kOVLNetworkProtocolNFS = 0,
    kOVLNetworkProtocolSMB = 1,
    kOVLNetworkProtocolAFP = 2,
};

// The keyring codes of the three protocols, by protocol number: 'nfs ', 'smb ', 'afp '.
extern const uint32_t kSecurityFrameworkProtocols[3];

class OVLNFSConnection : public OVLServerConnection {
public:
    // port 0: the protocol's own (445 for SMB). A null share lets connect pick the server's first.
    OVLNFSConnection(const QString &host, const QString &share, int protocol, const QString &username,
                     const QString &password, uint16_t port = 0);
    ~OVLNFSConnection() override;

    // "nfs", "smb", "afp"; empty for any other number.
    static QString protocolScheme(int protocol);
    // The server's address as a mount would name it; the password is never part of it.
    static QString serverURL(int protocol, const QString &host, const QString &share, const QString &username);
    // The TCP port a protocol's port check probes: 445 for SMB unless set.
    static constexpr uint16_t kSMBPort = 445;

    bool connect() override;
    bool disconnect() override;
    bool isEqual(const OVLServerConnection &other) const override;
    size_t hash() const;

    // Once connected, the share in use: the server's first when none was named.
    QString share() const { return mShare; }
    void setShare(const QString &share) { mShare = share; }
    int protocol() const { return mProtocol; }

    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    // The modification date everywhere; permissions on NFS only (SMB keeps none of its own).
    bool setAttributes(const QVariantMap &attributes, const QString &path) override;
    bool isLocalPath(const QString &localPath, const QString &path) override;
    bool deleteItemAtPath(const QString &path) override;
    bool uploadFile(const QString &localPath, const QString &path) override;
    bool canLinkPaths() const override;
    bool linkPath(const QString &linkPath, const QString &content) override;

    // YES when host accepts a TCP connection on port within 10 seconds (first address only).
    static bool _isHostListeningOnPort(const QString &host, uint16_t port);
    // The share's gvfs mount folder under runtimeDir, empty when it is not mounted.
    QString _gvfsMountPoint(const QString &runtimeDir) const;

    // The file calls of one protocol; each answers 0 or an errno value.
    class Volume {
    public:
        struct Item {
            QString name;
            bool isDir = false;
        };
        virtual ~Volume() = default;
        // Reaches the share (logging in where the protocol does); the share's name in *share.
        virtual int open(QString *share) = 0;
        virtual int list(const QString &path, QList<Item> *items) = 0;
        virtual int makeDirectory(const QString &path) = 0;
        // ENOENT when nothing is there. Follows a symbolic link to what it names.
        virtual int status(const QString &path, bool *isDir) = 0;
        // As status, but a symbolic link is itself (never a folder): what deleting walks by.
        virtual int linkStatus(const QString &path, bool *isDir) { return status(path, isDir); }
        // One file open for writing at a time; create fails with EEXIST on an existing name.
        virtual int create(const QString &path) = 0;
        virtual int write(const char *data, size_t size) = 0;
        virtual int close() = 0;
        // Replaces an existing file at to.
        virtual int rename(const QString &from, const QString &to) = 0;
        virtual int unlink(const QString &path) = 0;
        virtual int removeDirectory(const QString &path) = 0;
        virtual int setModificationTime(const QString &path, qint64 msecs) = 0;
        virtual int setPermissions(const QString &, unsigned) { return 0; }
        virtual bool canLink() const { return false; }
        virtual int symlink(const QString &, const QString &) { return ENOTSUP; }
    };
    // A connection over volume as if connect had opened it (for checking the file walks
    // without a server).
    void _setVolume(std::unique_ptr<Volume> volume)
    {
        mVolume = std::move(volume);
        mConnected = mVolume != nullptr;
    }

private:
    // The last step of connect: opens the volume made for the protocol.
    bool _openVolume();
    void _setErrno(int err, const QString &path);
    // The volume's listing of a folder, without the names that are no item of it.
    int _list(const QString &path, QList<Volume::Item> *items);
    bool _deleteTree(const QString &path);

    QString mHost, mShare;
    int mProtocol = kOVLNetworkProtocolSMB;
    QString mUsername, mPassword;
    uint16_t mPort = 0;
    std::unique_ptr<Volume> mVolume;
    bool mConnected = false;
};
