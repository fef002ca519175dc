#pragma once
// The transport the path export engine and the remote browser drive: one link to one place that
// can list and create folders, test for items, upload files, set attributes, delete and, where
// the transport allows, make symbolic links. Every operation is synchronous; failures leave an
// OVLExportError as lastError. The base keeps a cache of listings, resolves ".local" host names
// and supplies the fallback listing that walks from "/" to the home folder.
//
// One thread at a time uses a connection (an export's worker, a browser's thread, or the main
// thread for the pool's checks while it is idle); it has no lock of its own.
#include "OVLDirectoryEntry.h"
#include "OVLExportError.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>

class QFile;

inline const QString OVLAFPBonjourService = QStringLiteral("afpovertcp");
inline const QString OVLSFTPBonjourService = QStringLiteral("sftp-ssh");
inline const QString OVLSSHBonjourService = QStringLiteral("ssh");
inline const QString OVLFTPBonjourService = QStringLiteral("ftp");

// The portable attributes' keys beside the file reference's.
inline const QString kOVLFileHFSTypeCode = QStringLiteral("NSFileHFSTypeCode");       // uint32
inline const QString kOVLFileHFSCreatorCode = QStringLiteral("NSFileHFSCreatorCode"); // uint32

using OVLDirectoryListing = QList<OVLDirectoryEntry::Ptr>;

// Implemented by the path exporter during an export.
class OVLServerConnectionDelegate {
public:
    virtual ~OVLServerConnectionDelegate() = default;
    // Bytes just transferred. Runs on the connection's thread.
    virtual void sentBytes(uint64_t count) = 0;
    // The user asked to stop; read between chunks.
    virtual bool shouldAbort() = 0;
};

class OVLServerConnection : public std::enable_shared_from_this<OVLServerConnection> {
public:
    using Ptr = std::shared_ptr<OVLServerConnection>;

    OVLServerConnection() = default;
    virtual ~OVLServerConnection();
    OVLServerConnection(const OVLServerConnection &) = delete;
    OVLServerConnection &operator=(const OVLServerConnection &) = delete;

    virtual bool connect() { return true; }
    virtual bool disconnect() { return true; }
    virtual QString homeDirectory() const { return QStringLiteral("/"); }
    // Null on failure with lastError set; the base answers the fallback listing.
    virtual std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path);
    virtual bool makeDirectoryAtPath(const QString &path);
    // *failed is set when the question could not be answered.
    virtual bool fileExistsAtPath(const QString &path, bool *failed);
    // Attribute keys of the file reference (permissions, dates) and the type and creator codes.
    virtual bool setAttributes(const QVariantMap &attributes, const QString &path);
    virtual bool isLocalPath(const QString &localPath, const QString &path);
    virtual bool deleteItemAtPath(const QString &path);
    virtual bool uploadFile(const QString &localPath, const QString &path);
    // Only transports that can make symbolic links answer true here and implement linkPath.
    virtual bool canLinkPaths() const { return false; }
    virtual bool linkPath(const QString &linkPath, const QString &content);
    // Equal connections reach the same place as the same user; the base compares identity.
    virtual bool isEqual(const OVLServerConnection &other) const { return this == &other; }
    // Bounded waits the connection may be in (a keep-alive check) end early.
    virtual void abort() {}

    OVLServerConnectionDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLServerConnectionDelegate *delegate) { mDelegate = delegate; }
    OVLExportError lastError() const { return mLastError; }
    void setLastError(const OVLExportError &error) { mLastError = error; }
    bool useDirectoryCache() const { return mUseDirectoryCache; }
    // Turning the cache off empties it.
    void setUseDirectoryCache(bool use);
    // Empties the cache: what the server holds may have changed since.
    void forgetListings() { mDirectoryCache.clear(); }
    // The folder as the server holds it now, its cached listing dropped first: whatever decides
    // to replace, skip or ask about an item reads this; the cache serves browsing only.
    std::shared_ptr<OVLDirectoryListing> currentContentsOfDirectory(const QString &path);

    void setUserAbortedError();
    void _setErrorForMissingLocalFile(const QString &localPath);
    // The local file an upload sends, opened for reading: a regular file only (a link counts when
    // it leads to one), never waited on, so a FIFO or a device in its place fails at once. -1 with
    // lastError set: code 8 when it is missing.
    int _openLocalSource(const QString &localPath);
    // The same, as a file open for reading; false with lastError set.
    bool _openLocalSource(const QString &localPath, QFile &file);

    // The host's IPv4 address when it is a ".local" name that resolves within 2 s through the
    // system's service discovery (Avahi on the system bus); else the name unchanged.
    static QString _resolveHostname(const QString &host, const QString &serviceType);
    std::shared_ptr<OVLDirectoryListing> fallbackListing(const QString &path) const;

    // --- Listing cache ---
    static QString _canonicalizePathForCache(const QString &path);
    std::shared_ptr<OVLDirectoryListing> _cacheOfDirectory(const QString &path) const;
    void _setCachedListing(const std::shared_ptr<OVLDirectoryListing> &listing, const QString &path);
    void _insertEntry(const OVLDirectoryEntry::Ptr &entry, const QString &directory);
    void _removeCacheEntryForPath(const QString &path);

private:
    OVLServerConnectionDelegate *mDelegate = nullptr;
    OVLExportError mLastError;
    bool mUseDirectoryCache = true;
    QHash<QString, std::shared_ptr<OVLDirectoryListing>> mDirectoryCache;
};
