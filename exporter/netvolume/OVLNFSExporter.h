#pragma once
// The exporter of a file server's share reached by NFS, SMB or AFP: host, share, protocol, user
// name and password (kept only in the keyring and in copies made to run) or guest access, and the
// folder or file at the destination. Stored forms hold no secret.
#include "OVLPathExporter.h"

#include <QString>

#include <mutex>

class OVLNFSExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLNFSExporter");
    QString className() const override { return kClassName; }

    // No path, folder target, no host, AFP, no login.
    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    // The password takes no part.
    bool isEqualToExporter(const OVLExporter &other) const override;

    // Protocol numbers of OVLNFSConnection: 0 NFS, 1 SMB, 2 AFP.
    int protocolNumber() const { return mProtocol; }
    void setProtocolNumber(int protocol);
    QString host() const override { return mHost; }
    void setHost(const QString &host);
    QString share() const;
    void setShare(const QString &share) { setShare(share, true); }
    void setShare(const QString &share, bool reloadPassword);
    QString username() const { return mUsername; }
    void setUsername(const QString &username);
    QString password() const { return mPassword; }
    void setPassword(const QString &password) { mPassword = password; }
    bool isGuestAccount() const { return mIsGuestAccount; }
    // On: the user name becomes "Guest" and the password goes; off: the user name goes.
    void setGuestAccount(bool guest);

    // Adds "protocol", "host", "share", "username", "password" and "isGuestAccount".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;
    void loadPasswordFromKeychain() override;
    bool savePasswordToKeychain() override;

    QString description() const override;
    QString longDescription() const override;
    OVLExportDestination *destination() const override;
    std::optional<ServerSummary> serverSummary() const override;

    OVLServerConnection::Ptr _newConnection() const override;

protected:
    void _connectBrowser() override;
    void copySettingsTo(OVLExporter &copy) const override;
    Ptr makeEmpty() const override { return OVLExporter::make<OVLNFSExporter>(); }

private:
    QString schemeName() const;

    int mProtocol = 2;
    QString mHost;
    // Written by a browse thread once the server named its share.
    mutable std::mutex mShareLock;
    QString mShare;
    QString mUsername, mPassword;
    bool mIsGuestAccount = false;
};
