#pragma once
// The exporter of a remote server reached by plain FTP: address, user name and password (the
// secret, kept only in the keyring and in copies made to run), and the folder or file at the
// destination. The dictionary form holds no secret and no login method.
#include "OVLServerExporter.h"

class OVLFTPExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLFTPExporter");
    QString className() const override { return kClassName; }

    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    bool isEqualToExporter(const OVLExporter &other) const override;

    QString host() const override { return mHost; }
    void setHost(const QString &host);
    uint16_t port() const { return mPort; }
    void setPort(uint16_t port) { mPort = port; }
    QString username() const { return mUsername; }
    void setUsername(const QString &username);
    QString password() const { return mPassword; }
    void setPassword(const QString &password) { mPassword = password; }

    // Adds "host", "port", "username" and "password".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;
    // Only with the keychain flag set; nothing found clears the password.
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
    Ptr makeEmpty() const override { return OVLExporter::make<OVLFTPExporter>(); }

private:
    QString mHost;
    uint16_t mPort = 0;
    QString mUsername;
    QString mPassword;
};
