#pragma once
// The exporter of a file server's share reached by NFS, SMB or AFP: host, share, protocol, user
// name and password (kept only in the keyring and in copies made to run) or guest access, and the
// folder or file at the destination. Stored forms hold no secret.
#include "OVLRemoteExporter.h"

#include <QString>

#include <mutex>

class OVLNFSExporter : public OVLRemoteExporter {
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
    QString share() const;
    void setShare(const QString &share) { setShare(share, true); }
    void setShare(const QString &share, bool reloadPassword);
    bool isGuestAccount() const { return mIsGuestAccount; }
    // On: the user name becomes "Guest" and the password goes; off: the user name goes.
    void setGuestAccount(bool guest);

    // Adds "protocol", "share" and "isGuestAccount".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    QString description() const override;
    QString longDescription() const override;
    std::optional<ServerSummary> serverSummary() const override;

    OVLServerConnection::Ptr _newConnection() const override;

protected:
    void _configureBrowser(OVLBrowser &browser, OVLServerConnection &connection) override;
    void copySettingsTo(OVLExporter &copy) const override;
    uint32_t _keychainProtocol() const override;
    Ptr makeEmpty() const override { return OVLExporter::make<OVLNFSExporter>(); }

private:
    QString schemeName() const;

    int mProtocol = 2;
    // Written by a browse thread once the server named its share.
    mutable std::mutex mShareLock;
    QString mShare;
    bool mIsGuestAccount = false;
};
