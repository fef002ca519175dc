#pragma once
// The exporter of the online disk: files go into a folder of the user's disk on the WebDAV server
// named in the settings. The user relies on the stored login (the member name in the settings,
// its password in the keyring) or types a member name and password, which then live in the
// keyring under the member's generic item ".Mac: <member>"; the dictionary form holds no password.
// Exports use the connection in transaction mode, so that progress and abort work while a file is
// in flight; the remote browser uses it in synchronous mode.
#include "OVLPathExporter.h"

class OVLiDiskConnection;

class OVLiDiskExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLiDiskExporter");
    static void registerClass();
    QString className() const override { return kClassName; }

    // Folder target; the stored login when there is one.
    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    bool isEqualToExporter(const OVLExporter &other) const override;

    QString username() const { return mUsername; }
    // With the typed login the member's password is then read from the keyring.
    void setUsername(const QString &username);
    // "xxxxxxxx" while the stored login is on.
    QString password() const;
    void setPassword(const QString &password) { mPassword = password; }
    bool useStoredLogin() const { return mUseStoredLogin; }
    // On: takes the stored member name, or stays off when there is none. Off: the typed member's
    // password is read from the keyring.
    void setUseStoredLogin(bool use);

    // Adds "username", "password" and "useStoredLogin".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    void loadPasswordFromKeychain() override;
    bool savePasswordToKeychain() override;
    QString _keychainItemLabel() const;

    OVLServerConnection::Ptr _newConnection() const override;
    OVLServerConnection::Ptr _connectionOrError(OVLExportError *error) override;
    // A pooled or new connection in the given mode; null with *error.
    std::shared_ptr<OVLiDiskConnection> _connectSynchronous(bool synchronous, OVLExportError *error);

    void abort() override;
    // What the engine counted plus the bytes of the file in flight.
    uint64_t bytesSent() const override;
    QString description() const override;
    QString longDescription() const override;
    OVLExportDestination *destination() const override;

protected:
    void copySettingsTo(OVLExporter &copy) const override;
    Ptr makeEmpty() const override { return OVLExporter::make<OVLiDiskExporter>(); }
    void _connectBrowser() override;

private:
    QString mUsername;
    QString mPassword;
    bool mUseStoredLogin = false;
};
