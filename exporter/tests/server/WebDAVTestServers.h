#pragma once
// The WebDAV servers of the online-disk tests: `rclone serve webdav` over a private folder, and
// the scripted stub server for refusals, stalls, odd listings and TLS.
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

namespace webdav_test {

inline const QString kUser = QStringLiteral("ann");
inline const QString kPassword = QStringLiteral("pw d:ot");

// Reads the process's error output until a line matches; the captured text, or empty.
inline QString waitForLine(QProcess &p, const QRegularExpression &re, QByteArray *seen)
{
    for (;;) {
        const QRegularExpressionMatch m = re.match(QString::fromUtf8(*seen));
        if (m.hasMatch())
            return m.captured(1);
        if (p.state() == QProcess::NotRunning || !p.waitForReadyRead(60000))
            return {};
        *seen += p.readAll();
    }
}

class RcloneServer {
public:
    RcloneServer()
    {
        mProcess.setProcessEnvironment([] {
            auto env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null"));
            return env;
        }());
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mProcess.start(QStringLiteral("rclone"), {QStringLiteral("serve"), QStringLiteral("webdav"), QStringLiteral("--addr"),
                                                  QStringLiteral("127.0.0.1:0"), QStringLiteral("--user"), kUser,
                                                  QStringLiteral("--pass"), kPassword, root()});
        QByteArray seen;
        url = waitForLine(mProcess, QRegularExpression(QStringLiteral("started on (http://127\\.0\\.0\\.1:\\d+/)")), &seen);
    }
    ~RcloneServer()
    {
        mProcess.kill();
        mProcess.waitForFinished();
    }
    QString root() const { return mDir.path(); }
    QStringList names(const QString &folder = {}) const
    {
        return QDir(root() + folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    QString url;

private:
    QTemporaryDir mDir;
    QProcess mProcess;
};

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
