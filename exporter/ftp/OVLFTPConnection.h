#pragma once
// The connection to a plain FTP server, on libcurl. One easy handle per connection keeps the
// control connection and its login between operations; every operation works on absolute paths
// so the server's current folder never matters. Listings come from MLSD where the server's FEAT
// offers it, else from LIST lines. Uploads are written under a temporary name in the target folder
// and renamed into place, so a failed or stopped upload leaves no file of the final name; the
// partial file is removed. User and password only ever reach curl's own options, never a URL.
// Used on one thread at a time.
#include "OVLCurlHandle.h"
#include "OVLServerConnection.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>

class OVLFTPConnection : public OVLServerConnection {
public:
    OVLFTPConnection(const QString &host, uint16_t port, const QString &username, const QString &password);
    ~OVLFTPConnection() override;

    bool isEqual(const OVLServerConnection &other) const override;
    size_t hash() const;

    bool connect() override;
    bool connected() const { return bool(mSession); }
    bool disconnect() override;
    QString homeDirectory() const override { return mHomeDirectory; }
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    bool deleteItemAtPath(const QString &path) override;
    bool uploadFile(const QString &localPath, const QString &path) override;
    // Stops the request running now, and every later one, within a second. Any thread.
    void abort() override { mAborting.store(true); }

    QString host() const { return mHost; }
    uint16_t port() const { return mPort; }
    QString username() const { return mUsername; }
    bool serverListsWithMLSD() const { return mHasMLSD; }

    // Bounds on waiting for the server; the defaults suit real networks.
    void setTimeouts(int connectSeconds, int stalledSeconds);

    enum class ItemKind { File, Directory, Link };
    struct Item {
        QString name;
        ItemKind kind = ItemKind::File;
    };
    // One line of an MLSD or MLST answer ("fact=value;... name"). False for lines that name no
    // item of the folder (the folder itself, its parent, names with "/" or control characters).
    static bool parseMLSDLine(const QByteArray &line, Item *item);
    // One line of a LIST answer in the usual `ls -l` form; false for totals and lines not in it.
    static bool parseListLine(const QByteArray &line, Item *item);
    // The errno-like reason of an FTP reply code and its text.
    static int errnoForReply(long code, const QByteArray &text);

    void _setError(int err, const QString &path) { _setError(err, path, true); }
    void _setError(int err, const QString &path, bool isRemote);
    void _setOVLError(int code, int unixError, const QString &path, bool isRemote);

private:
    struct Request;
    // Runs one request on the kept handle; false with errno-like *err on failure.
    bool perform(Request &request, int *err);
    bool quote(const QStringList &commands, int *err, QByteArray *reply = nullptr);
    bool listRaw(const QString &path, QList<Item> *items, int *err);
    // The kind of one item, without following a link. ENOENT when missing.
    bool statItem(const QString &path, ItemKind *kind, int *err);
    bool isDirectoryFollowingLinks(const QString &path);
    bool _deleteDirectoryAtPath(const QString &path);
    QByteArray urlFor(const QString &path, bool asDirectory) const;
    int errnoForCurl(int result, const Request &request) const;

    QString mHost;
    uint16_t mPort;
    QString mUsername;
    QString mPassword;
    OVLCurlHandle mSession;
    QString mHomeDirectory;
    QString mResolvedHost;
    bool mHasMLSD = false;
    std::atomic<bool> mAborting{false};
    int mConnectSeconds = 20;
    int mStalledSeconds = 60;
};
