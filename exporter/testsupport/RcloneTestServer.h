/*
 * Runs rclone as a WebDAV server over a temporary folder and learns its address from what it
 * prints. The constructor blocks until that address appears; url stays empty when it does not,
 * which is the sign of a failed start. Tests look at the served files directly on disk through
 * root and names.
 */
#pragma once
// Tests only: `rclone serve webdav` over a private folder, with one account, on a free loopback
// port; gone with the object.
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
    // All the text so far is matched again after each read, so a line that arrives in two pieces
    // is still found. The 60 seconds bound each wait for output, not the whole search.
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
            // Keeps the user's own rclone configuration out of the run.
            env.insert(QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null"));
            return env;
        }());
        // waitForLine reads standard output only, so error output has to be merged into it to be
        // seen.
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        // Port 0 lets the system choose a free port, which is why the address must be read from
        // the output.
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

} // namespace webdav_test
