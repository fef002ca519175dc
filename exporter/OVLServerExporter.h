#pragma once
// The exporter of the remote-server destination when the user lets it pick the protocol, or names
// one of those without an exporter of their own: host, optional share, login and folder. Each
// connect tries the protocols in a fixed order of preference (SCP, SFTP, AFP, SMB, FTP), or only
// the chosen one, and keeps the protocol that worked for the next time: that one is tried first
// then, and the others after it when the server no longer offers it.
//
// Transports register how their connection is made (the network volumes live apart); a
// protocol without one fails its attempt as not reachable.
#include "OVLRemoteExporter.h"
#include "OVLServerProtocols.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

inline const QString OVLConnectingNotification = QStringLiteral("OVLConnectingNotification");

// What a transport needs to make its (unconnected) connection.
struct OVLServerLogin {
    QString host, share, username, password;
    uint16_t port = 0;
};
using OVLServerConnectionMaker = std::function<OVLServerConnection::Ptr(const OVLServerLogin &)>;

// Replaces the maker of a protocol's connection (null removes it). FTP, SFTP, SCP, AFP and SMB
// have theirs.
void OVLSetServerConnectionMaker(int protocol, OVLServerConnectionMaker maker);
// A new, unconnected connection for the protocol; null when no transport offers it.
OVLServerConnection::Ptr OVLNewServerConnection(int protocol, const OVLServerLogin &login);

class OVLServerExporter : public OVLRemoteExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLServerExporter");
    QString className() const override { return kClassName; }

    // The order in which best available tries the protocols.
    static QList<int> orderOfPreference();

    void init() override;
    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    QVariantMap encodeAsDictionary() const override;
    bool isEqualToExporter(const OVLExporter &other) const override;

    // Kept as given, a trailing "/" included.
    void setPath(const QString &path) { mPath = path; }
    QString share() const { return mShare; }
    void setShare(const QString &share) { mShare = share; }
    int protocolNumber() const { return mProtocol.load(); }
    // A protocol set here is the chosen one, tried alone; 0 lets the exporter choose. One read
    // from the dictionary form is the one that worked last time (the form does not tell them
    // apart, and the panel chooses a protocol through the exporter's class).
    void setProtocolNumber(int protocol)
    {
        mProtocol.store(protocol);
        mProtocolChosen.store(true);
    }
    bool protocolIsChosen() const { return mProtocolChosen.load() && mProtocol.load() != kOVLServerProtocolBest; }
    // The protocol's display name.
    QString protocol() const { return OVLServerProtocolName(mProtocol.load()); }

    // Adds "protocol" (number), "share" and a "path" kept as given.
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    QString description() const override;
    QString longDescription() const override;
    std::optional<ServerSummary> serverSummary() const override;

    // The chosen protocol alone, or best available's order with the protocol that worked last
    // time first. A chosen protocol reports its own error; when every protocol of best available
    // fails, the error is code 17 without a path. Worker thread.
    OVLServerConnection::Ptr _connectionOrError(OVLExportError *error) override;
    OVLServerConnection::Ptr _newConnection() const override { return _newConnectionForProtocol(mProtocol.load()); }
    OVLServerConnection::Ptr _newConnectionForProtocol(int protocol) const;
    void _notifyConnectingWithProtocol(int protocol);

protected:
    void _configureBrowser(OVLBrowser &browser, OVLServerConnection &connection) override;
    void copySettingsTo(OVLExporter &copy) const override;
    uint32_t _keychainProtocol() const override { return kOVLKeychainProtocolMeta; }
    Ptr makeEmpty() const override { return OVLExporter::make<OVLServerExporter>(); }

private:
    std::atomic<int> mProtocol{0};
    std::atomic<bool> mProtocolChosen{false};
    QString mShare;
};
