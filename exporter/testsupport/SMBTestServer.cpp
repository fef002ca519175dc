#include "SMBTestServer.h"

#include "SSHTestServer.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace exporter_test {

SMBServer::SMBServer()
{
    if (::geteuid() != 0) {
        skipReason = QStringLiteral("smbd needs root");
        return;
    }
    if (!QFile::exists(QStringLiteral("/usr/sbin/smbd")) || !QFile::exists(QStringLiteral("/usr/bin/smbpasswd"))) {
        skipReason = QStringLiteral("samba is not installed (scripts/install-deps)");
        return;
    }
    const passwd *account = ::getpwuid(::geteuid());
    user = QString::fromLocal8Bit(account ? account->pw_name : "root");
    password = QStringLiteral("smb s3cret %1").arg(::getpid());
    if (!start())
        skipReason = QStringLiteral("smbd did not start (see %1/log.smbd)").arg(mRoot.path());
}

SMBServer::~SMBServer() { stop(); }

bool SMBServer::start()
{
    const QString root = mRoot.path();
    for (const char *folder : {"private", "lock", "state", "cache", "pid", "ncalrpc", "media"})
        QDir(root).mkpath(QLatin1String(folder));
    shareFolder = root + QStringLiteral("/media");
    config = root + QStringLiteral("/smb.conf");
    // Another process may take the free port before smbd binds it: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        const QString text =
            QStringLiteral("[global]\nworkgroup = WORKGROUP\nserver role = standalone server\n"
                           "smb ports = %1\ninterfaces = 127.0.0.1\nbind interfaces only = yes\n"
                           "passdb backend = tdbsam:%2/private/passdb.tdb\nprivate dir = %2/private\n"
                           "lock directory = %2/lock\nstate directory = %2/state\ncache directory = %2/cache\n"
                           "pid directory = %2/pid\nncalrpc dir = %2/ncalrpc\nlog file = %2/log.smbd\n"
                           "max log size = 0\nlog level = 1\ndisable netbios = yes\nload printers = no\n"
                           "printcap name = /dev/null\ndisable spoolss = yes\nmap to guest = Never\n"
                           "restrict anonymous = 2\nvalid users = %3\n"
                           "[media]\npath = %2/media\nread only = no\n")
                .arg(port)
                .arg(root, user);
        if (!writeBytes(config, text.toUtf8()))
            return false;
        if (attempt == 0 && !runTool(QStringLiteral("/usr/bin/smbpasswd"),
                                     {QStringLiteral("-c"), config, QStringLiteral("-s"), QStringLiteral("-a"), user},
                                     (password + QLatin1Char('\n') + password + QLatin1Char('\n')).toUtf8()))
            return false;
        mProcess.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mProcess.setStandardOutputFile(QProcess::nullDevice());
        // smbd leads a process group of its own: stopping, it signals its whole group.
        if (startServing(mProcess, QStringLiteral("/usr/sbin/smbd"), {QStringLiteral("-F"), QStringLiteral("-s"), config}, port))
            return true;
        stop();
    }
    return false;
}

namespace {

// The processes started with this configuration file: a smbd helper's arguments name it.
QList<pid_t> processesWithConfig(const QByteArray &argument)
{
    QList<pid_t> found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        bool numeric = false;
        const pid_t pid = pid_t(QFileInfo(it.next()).fileName().toInt(&numeric));
        if (numeric && pid != ::getpid() && readBytes(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0').contains(argument))
            found.append(pid);
    }
    return found;
}

} // namespace

void SMBServer::stop()
{
    // smbd ends the connections it serves when told to stop.
    if (mProcess.state() != QProcess::NotRunning)
        endProcess(mProcess);
    // The RPC helpers smbd starts on demand (samba-dcerpcd and its workers) lead a session of
    // their own and outlive smbd: found by this server's own configuration, they are ended too.
    if (config.isEmpty())
        return;
    const QByteArray argument = "--configfile=" + QFile::encodeName(config);
    QElapsedTimer waited;
    waited.start();
    for (QList<pid_t> left = processesWithConfig(argument); !left.isEmpty() && !waited.hasExpired(20000);
         left = processesWithConfig(argument)) {
        for (pid_t pid : left)
            ::kill(pid, waited.hasExpired(10000) ? SIGKILL : SIGTERM);
        QThread::msleep(50);
    }
}

} // namespace exporter_test
