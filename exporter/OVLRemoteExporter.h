#pragma once
// What the exporters of a remote server share: host, user name and password (the secret, kept
// only in the keyring and in copies made to run; the dictionary form holds none), the folder or
// file at the destination, the keyring pair that stores the secret and the browser's connect. The
// ported kind adds the server's port for the transports the user points at one (FTP, SFTP, SCP).
#include "OVLPathExporter.h"

#include <QString>

#include <cstdint>

class OVLBrowser;

class OVLRemoteExporter : public OVLPathExporter {
public:
    // Reads "host" and "username"; the password is never stored and starts empty.
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    // Writes "host" and "username" where they were ever set.
    QVariantMap encodeAsDictionary() const override;
    // Same class, host, path and user name; the password takes no part.
    bool isEqualToExporter(const OVLExporter &other) const override;

    QString host() const override { return mHost; }
    // Both reload the password for the new pair.
    void setHost(const QString &host);
    QString username() const { return mUsername; }
    void setUsername(const QString &username);
    QString password() const { return mPassword; }
    void setPassword(const QString &password) { mPassword = password; }

    // Adds "host", "username" and "password" (null reads as empty).
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;
    // Only with the keychain flag set; nothing found clears the password.
    void loadPasswordFromKeychain() override;
    bool savePasswordToKeychain() override;

    OVLExportDestination *destination() const override;

protected:
    void _connectBrowser() override;
    // Sets up the browser of a connection that just connected.
    virtual void _configureBrowser(OVLBrowser &browser, OVLServerConnection &connection) = 0;
    void copySettingsTo(OVLExporter &copy) const override;

    // The keyring's protocol code and port the secret is stored under.
    virtual uint32_t _keychainProtocol() const = 0;
    virtual uint16_t _keychainPort() const { return 0; }
    // What the keyring keeps: the password unless a subclass logs in otherwise.
    virtual QString secret() const { return mPassword; }

    // No path (a folder target), no host, no user name.
    void _clearLogin();
    // text, then " - " and the last name of the path where there is one.
    QString _withPathName(const QString &text) const;

    QString mHost, mUsername, mPassword;
};

class OVLRemotePortExporter : public OVLRemoteExporter {
public:
    // No path, no host, no user name, the protocol's default port.
    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    // The port counts too.
    bool isEqualToExporter(const OVLExporter &other) const override;

    uint16_t port() const { return mPort; }
    void setPort(uint16_t port) { mPort = port; }

    // Adds "port" (0 to 65535; any other value is refused).
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    std::optional<ServerSummary> serverSummary() const override;

    // The protocol number of the transport.
    virtual int protocolNumber() const = 0;
    QString protocolName() const;
    // The port the connection uses: the set one, else the protocol's default.
    uint16_t effectivePort() const;

protected:
    void _configureBrowser(OVLBrowser &browser, OVLServerConnection &connection) override;
    void copySettingsTo(OVLExporter &copy) const override;
    uint16_t _keychainPort() const override { return mPort; }

private:
    uint16_t mPort = 0;
};
