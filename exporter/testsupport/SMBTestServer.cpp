#include "SMBTestServer.h"

#include "SSHTestServer.h"

#include <QDir>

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

void SMBServer::stop()
{
    if (mProcess.state() == QProcess::NotRunning)
        return;
    // smbd ends the connections it serves when told to stop.
    endProcess(mProcess);
}

} // namespace exporter_test
