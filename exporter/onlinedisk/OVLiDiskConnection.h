#pragma once
// The connection to the user's online disk, a WebDAV server reached with libcurl. Requests run on
// the calling thread (an export's worker or a browser's thread) over one kept HTTP connection:
// PROPFIND to check the login and to list or test items, MKCOL, DELETE, and uploads PUT under a
// temporary name in the target folder and then MOVEd into place, so a failed or stopped upload
// leaves nothing under the final name; the temporary file is deleted.
//
// Two modes, as the exporter and the browser want them: in transaction mode (exports) progress
// and abort work from another thread while a request runs; in synchronous mode (browsing) the
// connection only answers. Credentials reach curl's own options, never a URL; Basic login is
// used only over https (over http only Digest, which never sends the password; a server that
// wants Basic there is refused with its own message); TLS peers are always verified (against the
// system's certificates, or those SSL_CERT_FILE and SSL_CERT_DIR name); every request is bounded
// by a connect time-out and a stall time-out.
#include "OVLCurlHandle.h"
#include "OVLServerConnection.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <atomic>
#include <cstdint>

// Settings of the exporter domain: the server's root URL, and the member name of the stored
// login (whose password is the keyring's generic item of that member).
inline const QString kOVLiDiskServerURLKey = QStringLiteral("OVLiDiskServerURL");
inline const QString kOVLiDiskMemberNameKey = QStringLiteral("OVLiDiskMemberName");

class OVLiDiskConnection : public OVLServerConnection {
public:
    // The stored login.
    explicit OVLiDiskConnection(bool synchronous);
    // A null username means the stored login.
    OVLiDiskConnection(bool synchronous, const QString &username, const QString &password);
    ~OVLiDiskConnection() override;

    // The stored member name; null when there is none.
    static QString defaultUsername();
    // The server's root from the settings; null when it is not set.
    static QString defaultServerURL();
    // The keyring's service name for a member's password.
    static QString keychainServiceName(const QString &member);

    bool isEqual(const OVLServerConnection &other) const override;
    size_t hash() const;

    bool connect() override;
    bool connected() const { return bool(mSession); }
    bool disconnect() override;
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path) override;
    bool makeDirectoryAtPath(const QString &path) override;
    bool fileExistsAtPath(const QString &path, bool *failed) override;
    bool deleteItemAtPath(const QString &path) override;
    bool uploadFile(const QString &localPath, const QString &path) override;
    // Ends the request in flight (any thread) in transaction mode; it fails with code 12.
    void abort() override;

    QString username() const { return mUseSystemLogin ? mStoredUsername : mUsername; }
    bool usesSystemLogin() const { return mUseSystemLogin; }
    bool isSynchronous() const { return mSynchronous.load(); }
    void setSynchronous(bool synchronous) { mSynchronous.store(synchronous); }
    // Bytes of the upload in flight in transaction mode (any thread); 0 between uploads.
    uint64_t bytesTransferred() const { return mBytesTransferred.load(); }

    QString serverURL() const { return mServerURL; }
    void setServerURL(const QString &url) { mServerURL = url; }
    // Bounds on waiting for the server; the defaults suit real networks.
    void setTimeouts(int connectSeconds, int stalledSeconds);

    struct Item {
        QString name;
        bool isDirectory = false;
    };
    // The direct children of folderUrl named by a PROPFIND multistatus body; false for a body
    // that is not one (malformed, a document type declaration, too many responses).
    static bool readMultistatus(const QByteArray &body, const QUrl &folderUrl, QList<Item> *items);
    // The export code of a failed request: the HTTP status where the server answered, else the
    // curl result (a CURLcode).
    static int exportCodeFor(long httpStatus, int curlResult, bool connecting);

private:
    struct Request;
    bool perform(Request &request);
    void setErrorFor(const Request &request, const QString &path, bool connecting = false);
    QUrl urlFor(const QString &path, bool asDirectory) const;
    bool propfind(const QString &path, int depth, Request &request);
    void removeTemporary(const QString &temporary);

    bool mUseSystemLogin = false;
    QString mUsername;
    QString mPassword;
    QString mStoredUsername;
    QString mServerURL;
    std::atomic<bool> mSynchronous{false};
    std::atomic<bool> mAborting{false};
    std::atomic<uint64_t> mBytesTransferred{0};
    OVLCurlHandle mSession;
    int mConnectSeconds = 20;
    int mStalledSeconds = 60;
};
