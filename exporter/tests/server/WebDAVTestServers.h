#pragma once
// The WebDAV servers of the online-disk tests: `rclone serve webdav` over a private folder, and
// the scripted stub server for refusals, stalls, odd listings and TLS.
#include "RcloneTestServer.h"

#include <QProcess>
#include <QStringList>

namespace webdav_test {

class StubServer {
public:
    explicit StubServer(const QStringList &extra = {})
    {
        mProcess.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(QV_WEBDAV_STUB_SERVER), QStringLiteral("--user"),
                                                                       kUser, QStringLiteral("--password"), kPassword} + extra);
        while (!mProcess.canReadLine() && mProcess.waitForReadyRead(60000)) {
        }
        port = mProcess.readLine().trimmed().toUInt();
        mProcess.setReadChannel(QProcess::StandardError);
    }
    ~StubServer()
    {
        mProcess.kill();
        mProcess.waitForFinished();
    }
    QString url(const QString &scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(port);
    }
    // Waits until the server reports this many open connections.
    bool waitForOpenConnections(int n)
    {
        const QString want = QStringLiteral("OPEN %1\n").arg(n);
        for (;;) {
            mLog += mProcess.readAllStandardError();
            const int last = mLog.lastIndexOf("OPEN ");
            if (last >= 0 && QString::fromUtf8(mLog.mid(last)).startsWith(want))
                return true;
            if (!mProcess.waitForReadyRead(60000))
                return false;
        }
    }
    unsigned port = 0;

private:
    QProcess mProcess;
    QByteArray mLog;
};

} // namespace webdav_test
