#pragma once
// A private pyftpdlib server on 127.0.0.1 and a free port, one account on a folder of its own,
// gone with the object. Extra arguments script it to misbehave (see ftp_test_server.py).
#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>

namespace exporter_test {

inline const QString kUser = QStringLiteral("ann");
inline const QString kPassword = QStringLiteral("s3cret pass");

class FTPServer {
public:
    explicit FTPServer(QStringList extra = {})
    {
        const QString script = QStringLiteral(QV_FTP_TEST_SERVER);
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{script, QStringLiteral("--root"), root(), QStringLiteral("--user"), kUser,
                                   QStringLiteral("--password"), kPassword} + extra);
        while (!mProcess.canReadLine() && mProcess.waitForReadyRead(60000)) {
        }
        port = uint16_t(mProcess.readLine().trimmed().toUInt());
    }
    ~FTPServer()
    {
        mProcess.kill();
        mProcess.waitForFinished();
    }
    QString root() const { return mDir.path(); }
    // Everything under the root, for checking that nothing partial was left.
    QStringList files() const
    {
        QStringList out;
        QDir dir(root());
        for (const QString &name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            out << name;
        return out;
    }
    uint16_t port = 0;

private:
    QTemporaryDir mDir;
    QProcess mProcess;
};

} // namespace exporter_test
