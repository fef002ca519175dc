/*
 * Makes a short-lived certificate, runs rclone as an HTTPS WebDAV server over a temporary folder
 * and learns its address from what it prints. The constructor does all of this in order and blocks
 * until the server reports its address or gives up; a filled url is the sign of success.
 * SSL_CERT_FILE belongs to the whole process, so two servers alive at once would change it for
 * each other.
 */
#include "WebDAVTestServer.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace exporter_test {

bool makeTestCertificate(const QString &folder, QString *certificate, QString *key)
{
    *certificate = folder + QStringLiteral("/cert.pem");
    *key = folder + QStringLiteral("/key.pem");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-keyout"), *key, QStringLiteral("-out"), *certificate});
    // waitForFinished() is also false when openssl could not be started. The exit status is
    // checked before the code because the code means nothing after a crash.
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

WebDAVServer::WebDAVServer(const QString &user, const QString &password)
{
    QString certificate, key;
    if (!makeTestCertificate(mCertificates.path(), &certificate, &key)) {
        output = "the test certificate could not be made";
        return;
    }
    // The flag is kept beside the value because an empty variable and an unset one need different
    // treatment in the destructor.
    mHadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    mOldCertFile = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", QFile::encodeName(certificate));

    auto env = QProcessEnvironment::systemEnvironment();
    // Keeps the configuration of the user who runs the tests out of the server.
    env.insert(QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null"));
    mProcess.setProcessEnvironment(env);
    // rclone logs to its error channel; merged, its start message can be read with readAll()
    // below.
    mProcess.setProcessChannelMode(QProcess::MergedChannels);
    mProcess.start(QStringLiteral("rclone"),
                   {QStringLiteral("serve"), QStringLiteral("webdav"), QStringLiteral("--addr"), QStringLiteral("127.0.0.1:0"),
                    QStringLiteral("--cert"), certificate, QStringLiteral("--key"), key, QStringLiteral("--user"), user,
                    QStringLiteral("--pass"), password,
                    // Tests put files into the folder behind the server's back: it reads the disk
                    // at each request rather than its own listing of five minutes ago.
                    QStringLiteral("--dir-cache-time"), QStringLiteral("0s"), QStringLiteral("--poll-interval"),
                    QStringLiteral("0"), root()});
    const QRegularExpression started(QStringLiteral("started on (https://127\\.0\\.0\\.1:(\\d+)/)"));
    for (;;) {
        const QRegularExpressionMatch m = started.match(QString::fromUtf8(output));
        if (m.hasMatch()) {
            url = m.captured(1);
            port = uint16_t(m.captured(2).toUInt());
            return;
        }
        // The 60 seconds count for each wait for new output, not for the whole start.
        if (mProcess.state() == QProcess::NotRunning || !mProcess.waitForReadyRead(60000))
            return;
        output += mProcess.readAll();
    }
}

WebDAVServer::~WebDAVServer()
{
    mProcess.kill();
    mProcess.waitForFinished();
    if (mHadCertFile)
        qputenv("SSL_CERT_FILE", mOldCertFile);
    else
        qunsetenv("SSL_CERT_FILE");
}

QStringList WebDAVServer::names(const QString &folder) const
{
    // The folder is appended as it is, so it needs its leading slash: "/sub", not "sub". Hidden
    // names are listed too.
    return QDir(root() + folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace exporter_test
