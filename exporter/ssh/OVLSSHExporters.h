#pragma once
// The exporters of a remote server reached by SFTP or by SCP: address, login by password or by the
// key pair in ~/.ssh (its passphrase the secret then), and the folder or file at the destination.
// Secrets live only in the keyring and in copies made to run; the dictionary form holds none.
#include "OVLServerExporter.h"

class OVLSSHExporter : public OVLRemotePortExporter {
public:
    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;

    QString keyPassphrase() const { return mKeyPassphrase; }
    void setKeyPassphrase(const QString &passphrase) { mKeyPassphrase = passphrase; }
    bool useKeyAuthentication() const { return mUseKeyAuthentication; }
    // Clears the secret of the other method.
    void setUseKeyAuthentication(bool useKeys);

    // Adds "keyPassphrase" and "useKeyAuthentication".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;
    // Only with the keychain flag set; otherwise the secrets stay as they are. What is found is
    // the secret of the login method; nothing found clears the password.
    void loadPasswordFromKeychain() override;

    QString description() const override;
    QString longDescription() const override;

protected:
    void copySettingsTo(OVLExporter &copy) const override;
    uint32_t _keychainProtocol() const override { return kOVLKeychainProtocolSSH; }
    QString secret() const override { return mUseKeyAuthentication ? mKeyPassphrase : mPassword; }

private:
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
