/*
 * Writes a configuration and a user list into the caller's folder, then runs vsftpd as a child
 * process and waits until it serves. Each try in start() takes a new port and rewrites both files,
 * so a retry never reuses the old number. stop() ends the child, and the destructor relies on it
 * too.
 */
#include "VsftpdTestServer.h"

#include "SSHTestServer.h"

#include <QFile>

#include <sys/stat.h>

namespace exporter_test {

bool VsftpdServer::start(const QString &folder, const QString &user)
{
    if (!QFile::exists(QStringLiteral("/usr/sbin/vsftpd")))
        return false;
    // Another process may take the free port before vsftpd binds it: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        const QString config = folder + QStringLiteral("/vsftpd.conf");
        // background=NO keeps the daemon a direct child of mProcess, so ending that process ends
        // the server. With userlist_deny=NO the user list names who may log in, here the one given
        // user.
        const QString text = QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=%1\n"
                                            "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\n"
                                            "local_umask=022\npam_service_name=vsftpd\nseccomp_sandbox=NO\n"
                                            "pasv_enable=YES\npasv_address=127.0.0.1\nuserlist_enable=YES\n"
                                            "userlist_deny=NO\nuserlist_file=%2/vsftpd.users\n"
                                            "xferlog_enable=YES\nvsftpd_log_file=%2/vsftpd.log\n"
                                            "secure_chroot_dir=/var/run/vsftpd/empty\nmax_clients=0\nmax_per_ip=0\n")
                                 .arg(port)
                                 .arg(folder);
        if (!writeBytes(config, text.toUtf8()) || !writeBytes(folder + QStringLiteral("/vsftpd.users"), user.toUtf8() + '\n'))
            return false;
        ::chmod(QFile::encodeName(config).constData(), 0600);
        mProcess.setProcessChannelMode(QProcess::ForwardedChannels);
        if (startServing(mProcess, QStringLiteral("/usr/sbin/vsftpd"), {config}, port))
            return true;
        // A QProcess cannot be started again while it runs, so a child left over from a failed try
        // goes first.
        stop();
    }
    return false;
}

void VsftpdServer::stop()
{
    // Makes a second call, or one before start(), do nothing.
    if (mProcess.state() == QProcess::NotRunning)
        return;
    endProcess(mProcess);
}

} // namespace exporter_test
