#pragma once
// A connection that a browse produced, with how the remote browser shows it: the transport's
// name, whether listings are asked relative to the start folder ("./..."), the top folder's label
// and icon (PNG data). Closing (or dropping) it hands the connection to the idle pool.
// One thread at a time.
#include "OVLServerConnection.h"

#include <QByteArray>
#include <QString>

class OVLBrowser {
public:
    explicit OVLBrowser(OVLServerConnection::Ptr connection);
    ~OVLBrowser();
    OVLBrowser(const OVLBrowser &) = delete;
    OVLBrowser &operator=(const OVLBrowser &) = delete;

    QString protocolName() const { return mProtocolName; }
    void setProtocolName(const QString &name) { mProtocolName = name; }
    bool useDotRelativePath() const { return mUseDotRelativePath; }
    void setUseDotRelativePath(bool use) { mUseDotRelativePath = use; }
    QString rootLabel() const { return mRootLabel; }
    void setRootLabel(const QString &label) { mRootLabel = label; }
    QByteArray rootIcon() const { return mRootIcon; }
    void setRootIcon(const QByteArray &png) { mRootIcon = png; }

    QString homeDir() const;
    // Sorted by name, case-insensitively; null when the listing failed. Always asks the server.
    std::shared_ptr<OVLDirectoryListing> contentsOfDirectory(const QString &path);
    bool makeDirectoryAtPath(const QString &path);
    OVLExportError lastError() const;
    OVLServerConnection::Ptr connection() const { return mConnection; }
    void close();

private:
    QString mProtocolName = QString(QLatin1String(""));
    bool mUseDotRelativePath = true;
    QString mRootLabel = QStringLiteral("/");
    QByteArray mRootIcon;
    OVLServerConnection::Ptr mConnection;
};

Q_DECLARE_METATYPE(std::shared_ptr<OVLBrowser>)
