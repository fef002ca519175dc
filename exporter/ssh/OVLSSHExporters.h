#pragma once
// The exporters of a remote server reached by SFTP or by SCP: address, login by password or by the
// key pair in ~/.ssh (its passphrase the secret then), and the folder or file at the destination.
// Secrets live only in the keyring and in copies made to run; the dictionary form holds none.
#include "OVLServerExporter.h"

class OVLSSHExporter : public OVLPathExporter {
public:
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
    QString keyPassphrase() const { return mKeyPassphrase; }
    void setKeyPassphrase(const QString &passphrase) { mKeyPassphrase = passphrase; }
    bool useKeyAuthentication() const { return mUseKeyAuthentication; }
    // Clears the secret of the other method.
    void setUseKeyAuthentication(bool useKeys);

    // Adds "host", "port", "username", "password", "keyPassphrase" and "useKeyAuthentication".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;
    // Only with the keychain flag set; otherwise the secrets stay as they are.
    void loadPasswordFromKeychain() override;
    bool savePasswordToKeychain() override;

    QString description() const override;
    QString longDescription() const override;
    OVLExportDestination *destination() const override;
    std::optional<ServerSummary> serverSummary() const override;

    // The protocol number of the family member.
    virtual int protocolNumber() const = 0;
    QString protocolName() const { return OVLServerProtocolName(protocolNumber()); }
    // The port the connection uses: the set one, else the protocol's default.
    uint16_t effectivePort() const { return mPort ? mPort : OVLServerDefaultPort(protocolNumber()); }

protected:
    void _connectBrowser() override;
    void copySettingsTo(OVLExporter &copy) const override;
    QString secret() const { return mUseKeyAuthentication ? mKeyPassphrase : mPassword; }

private:
    QString mHost;
    uint16_t mPort = 0;
    QString mUsername;
    QString mPassword;
    QString mKeyPassphrase;
    bool mUseKeyAuthentication = false;
};

class OVLSFTPExporter : public OVLSSHExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLSFTPExporter");
    QString className() const override { return kClassName; }
    int protocolNumber() const override { return kOVLServerProtocolSFTP; }
    OVLServerConnection::Ptr _newConnection() const override;

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<OVLSFTPExporter>(); }
};

class OVLSCPExporter : public OVLSSHExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLSCPExporter");
    QString className() const override { return kClassName; }
    int protocolNumber() const override { return kOVLServerProtocolSCP; }
    OVLServerConnection::Ptr _newConnection() const override;

protected:
    Ptr makeEmpty() const override { return OVLExporter::make<OVLSCPExporter>(); }
};
