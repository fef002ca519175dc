#pragma once
// A private WebDAV server for the online-disk tests: `rclone serve webdav` over a folder of its
// own on 127.0.0.1, speaking HTTPS with a certificate made for it, behind a Basic login (as an
// online disk is reached). While it lives, the process trusts that certificate alone
// (SSL_CERT_FILE), so the connection verifies the server as it would a real one. Qt Core only.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>

namespace exporter_test {

// A self-signed certificate for 127.0.0.1 and its key, written into folder; false on failure.
bool makeTestCertificate(const QString &folder, QString *certificate, QString *key);

class WebDAVServer {
public:
    WebDAVServer(const QString &user, const QString &password);
    ~WebDAVServer();
    WebDAVServer(const WebDAVServer &) = delete;
    WebDAVServer &operator=(const WebDAVServer &) = delete;

    // The folder served.
    QString root() const { return mRoot.path(); }
    // Names in a folder below the root, sorted.
    QStringList names(const QString &folder = {}) const;

    // "https://127.0.0.1:PORT/"; empty when the server did not start (the output says why).
    QString url;
    uint16_t port = 0;
    QByteArray output;

private:
    QTemporaryDir mRoot;
    QTemporaryDir mCertificates;
    QProcess mProcess;
    QByteArray mOldCertFile;
    bool mHadCertFile = false;
};

} // namespace exporter_test
