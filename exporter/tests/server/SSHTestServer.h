/*
 * Builds a throwaway SSH setup on first use, from the small file and port helpers at the top.
 * world() creates the one World, whose constructor makes the scratch folder, account, keys and
 * servers in turn; a failure is recorded in skipReason and ends the work, so a test must look
 * there before it uses a port or key. The servers share account and host key and differ in the
 * extra settings given to SSHServer::start(), which waits until sshd answers. A googletest
 * environment deletes the World, whose destructor undoes the steps in an order that matters.
 */
#pragma once
// A private OpenSSH server for the exporter's tests on 127.0.0.1: a test account with a password
// and key pairs (made as root; without root the tests skip), and servers with the SFTP subsystem,
// without it (SCP and shell commands only), with a login shell that refuses commands and with an
// `ls` that lacks --time-style. Shared by every test of an executable; gone at its end.
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace exporter_test {

using plat::test::runTool;

inline QByteArray native(const QString &path) { return QFile::encodeName(path); }

inline bool writeBytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// An unreadable file gives empty bytes; killSessions() counts on this when a process ends while it
// is being looked at.
inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Binds with port 0, so the kernel picks a free one, then reads the number back and closes the
// socket. The port is not reserved afterwards: another process may take it first, which is why
// start() tries more than once.
inline uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Only makes a TCP connection, without an SSH exchange, so any listener counts; start() therefore
// also checks that its own sshd is running.
inline bool portAnswers(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// One sshd of the test's own, with its own configuration and log.
class SSHServer {
public:
    ~SSHServer() { stop(); }

    bool start(const QString &folder, const QString &name, const QString &hostKey, const QString &user,
               const QString &extra)
    {
        mLog = folder + QLatin1Char('/') + name + QStringLiteral(".log");
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            const QString config = folder + QLatin1Char('/') + name + QStringLiteral(".conf");
            // StrictModes is off because authorized_keys lies below /tmp, which everyone may write
            // to and the check would refuse. sshd keeps the first value of a setting such as
            // UsePAM, so extra, placed last, cannot override it. The four strings go in through
            // one arg() call, so a "%1" inside one of them is not taken for a placeholder.
            const QString text = QStringLiteral(
                                     "ListenAddress 127.0.0.1:%1\nHostKey %2\nPidFile none\nUsePAM no\n"
                                     "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                     "PubkeyAuthentication yes\nPubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n"
                                     "AuthorizedKeysFile %3/authorized_keys\nStrictModes no\nAllowUsers %4\n"
                                     "LogLevel DEBUG1\nMaxStartups 100\nMaxSessions 100\nUseDNS no\n%5\n")
                                     .arg(port)
                                     .arg(hostKey, folder, user, extra);
            if (!writeBytes(config, text.toUtf8()))
                return false;
            mProcess = std::make_unique<QProcess>();
            mProcess->setProcessChannelMode(QProcess::ForwardedChannels);
            // -D keeps sshd in the foreground, so the process id QProcess knows is that of the
            // listening server, which stop() and killSessions() need.
            mProcess->start(QStringLiteral("/usr/sbin/sshd"), {QStringLiteral("-D"), QStringLiteral("-f"), config,
                                                               QStringLiteral("-E"), mLog});
            if (!mProcess->waitForStarted(30000))
                return false;
            // The wait ends when the port answers or when sshd exits, for instance because the
            // port was taken in the meantime; the second look at the state tells the two apart.
            if (plat::test::runUntil([&] {
                    return mProcess->state() != QProcess::Running || portAnswers(port);
                }) &&
                mProcess->state() == QProcess::Running)
                return true;
            mProcess->waitForFinished(5000);
        }
        return false;
    }

    void stop()
    {
        if (!mProcess || mProcess->state() == QProcess::NotRunning)
            return;
        // Sessions go first: they are processes of their own that can outlive the listener, and
        // once it is gone their parent id no longer leads back to it.
        killSessions();
        mProcess->terminate();
        if (!mProcess->waitForFinished(30000))
            mProcess->kill();
        mProcess->waitForFinished(30000);
    }

    // Ends every connection this server serves (each a monitor and its child), as a crash or a
    // restart of the server would.
    void killSessions()
    {
        const qint64 server = mProcess ? mProcess->processId() : 0;
        if (server <= 0)
            return;
        QList<qint64> ours{server};
        // Repeats until a pass adds nothing, since /proc may list a child before its parent. With
        // server 100, monitor 101 and child 102 read in the order 102, 101, the first pass adds
        // 101, the second 102, and the third ends the loop.
        for (bool grew = true; grew;) {
            grew = false;
            QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
            while (it.hasNext()) {
                bool numeric = false;
                const qint64 pid = QFileInfo(it.next()).fileName().toLongLong(&numeric);
                if (!numeric || ours.contains(pid))
                    continue;
                const QByteArray stat = readBytes(QStringLiteral("/proc/%1/stat").arg(pid));
                // The name in parentheses may itself contain spaces or ")", so the split starts
                // after the last one. "101 (sshd) S 100 101" gives "S", "100" and "101", and
                // fields[1] is the parent's id.
                const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
                if (fields.size() > 1 && ours.contains(fields[1].toLongLong())) {
                    ours.append(pid);
                    grew = true;
                }
            }
        }
        // The first entry is the server itself, which is left running to accept new connections.
        for (qint64 pid : ours.mid(1))
            ::kill(pid_t(pid), SIGKILL);
    }

    // The log from here on; what came before is left out.
    void markLog() { mMark = QFileInfo(mLog).size(); }
    // mMark is a byte offset into the log; without markLog() it is 0 and the whole log is
    // returned.
    QByteArray logSinceMark() const { return readBytes(mLog).mid(mMark); }

    uint16_t port = 0;

private:
    std::unique_ptr<QProcess> mProcess;
    QString mLog;
    qint64 mMark = 0;
};

// Shared by every test of the executable: the account, the keys and the three servers.
struct World {
    QString skipReason;
    QString root, user, password, home, hostKey, otherHostKey;
    SSHServer sftp, scp, noShell, oldLs;

    World()
    {
        if (::geteuid() != 0) {
            skipReason = QStringLiteral("needs root to make a test account for the private sshd");
            return;
        }
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/sshd"))) {
            skipReason = QStringLiteral("openssh-server is not installed");
            return;
        }
        // The account must reach its home: a folder of its own below /tmp, open to all.
        char pattern[] = "/tmp/qv-sshd-tests.XXXXXX";
        // mkdtemp() writes the final name into pattern and makes the folder for its owner alone,
        // so the mode is widened before the account uses it.
        if (!::mkdtemp(pattern)) {
            skipReason = QStringLiteral("no scratch folder");
            return;
        }
        root = QString::fromLocal8Bit(pattern);
        ::chmod(pattern, 0755);
        dropStaleAccounts();
        // The process id keeps simultaneous runs apart and lets dropStaleAccounts() find out
        // whether the owner still lives; that function relies on this prefix and its length.
        user = QStringLiteral("qvssh%1").arg(::getpid());
        // The quotes, the semicolon and the space would break a shell command that passed the
        // password on unquoted.
        password = QStringLiteral("pw-%1-'\"; x").arg(QString::number(::getpid() * 7919, 36));
        home = root + QStringLiteral("/home");
        QDir().mkpath(home);
        // sshd does not start without its privilege separation folder, which on Debian is
        // /run/sshd and is otherwise made when the service starts.
        QDir().mkpath(QStringLiteral("/run/sshd"));
        hostKey = root + QStringLiteral("/host_ed25519");
        otherHostKey = root + QStringLiteral("/other_ed25519");
        const QStringList keygen{QStringLiteral("-q"), QStringLiteral("-N"), QString()};
        // The order counts: uid() and gid() need the account, and authorized_keys needs both
        // public keys. The chain ends at the first failure, for instance an ssh-keygen without DSA
        // support.
        bool ok = runTool(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-d"), home,
                                                       QStringLiteral("-s"), QStringLiteral("/bin/sh"),
                                                       QStringLiteral("-U"), user}) &&
                  chpasswd() &&
                  ::chown(native(home).constData(), uid(), gid()) == 0 &&
                  runTool(QStringLiteral("ssh-keygen"), keygen + QStringList{QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-f"), hostKey}) &&
                  runTool(QStringLiteral("ssh-keygen"), keygen + QStringList{QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-f"), otherHostKey}) &&
                  runTool(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-N"), QStringLiteral("rsa passphrase"), QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-f"), root + QStringLiteral("/id_rsa")}) &&
                  runTool(QStringLiteral("ssh-keygen"), keygen + QStringList{QStringLiteral("-t"), QStringLiteral("dsa"), QStringLiteral("-f"), root + QStringLiteral("/id_dsa")}) &&
                  writeBytes(root + QStringLiteral("/authorized_keys"),
                             readBytes(root + QStringLiteral("/id_rsa.pub")) + readBytes(root + QStringLiteral("/id_dsa.pub")));
        if (!ok) {
            skipReason = QStringLiteral("the test account or its keys could not be made");
            return;
        }
        if (!sftp.start(root, QStringLiteral("sftp"), hostKey, user, QStringLiteral("Subsystem sftp internal-sftp")) ||
            !scp.start(root, QStringLiteral("scp"), hostKey, user, QString()) ||
            !noShell.start(root, QStringLiteral("noshell"), hostKey, user,
                           QStringLiteral("Subsystem sftp internal-sftp\nForceCommand /usr/sbin/nologin")) ||
            !writeOldLs() ||
            !oldLs.start(root, QStringLiteral("oldls"), hostKey, user,
                         QStringLiteral("SetEnv PATH=%1/oldbin:/usr/bin:/bin").arg(root)))
            skipReason = QStringLiteral("the private sshd did not start");
    }

    ~World()
    {
        // The servers and their sessions must end before userdel, which refuses to remove an
        // account that still has running processes.
        sftp.stop();
        scp.stop();
        noShell.stop();
        oldLs.stop();
        if (!user.isEmpty())
            runTool(QStringLiteral("userdel"), {user});
        // An empty path means the current directory to QDir, so without this check a World that
        // gave up early would delete the folder the tests run in.
        if (!root.isEmpty())
            QDir(root).removeRecursively();
    }

    // An `ls` that knows no --time-style, as older and other systems' ls do.
    bool writeOldLs()
    {
        const QString bin = root + QStringLiteral("/oldbin");
        QDir().mkpath(bin);
        // /bin/ls is called by its full path, because a plain ls would find this script again
        // through the PATH set for oldLs.
        return plat::test::writeFile(bin + QStringLiteral("/ls"),
                                     "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --time-style*) "
                                     "echo \"ls: unrecognized option '$a'\" >&2; exit 2;; esac; done\nexec /bin/ls \"$@\"\n",
                                     true) &&
               ::chmod(native(bin + QStringLiteral("/ls")).constData(), 0755) == 0 &&
               ::chmod(native(bin).constData(), 0755) == 0;
    }

    bool chpasswd()
    {
        QProcess p;
        p.start(QStringLiteral("chpasswd"), QStringList());
        p.write((user + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8());
        // The end of input lets chpasswd finish; without it the wait below would run into its
        // timeout.
        p.closeWriteChannel();
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

    // Accounts of earlier runs that did not get to clean up (their process is gone).
    static void dropStaleAccounts()
    {
        for (const QByteArray &line : readBytes(QStringLiteral("/etc/passwd")).split('\n')) {
            if (!line.startsWith("qvssh"))
                continue;
            const QByteArray name = line.left(line.indexOf(':'));
            bool numeric = false;
            const int pid = name.mid(5).toInt(&numeric);
            // Signal 0 only asks whether the process exists, and ESRCH means it does not. For
            // "qvssh4242" the question goes to process 4242; any other error leaves the account
            // alone.
            if (numeric && ::kill(pid, 0) != 0 && errno == ESRCH)
                runTool(QStringLiteral("userdel"), {QString::fromLatin1(name)});
        }
    }

    // Falls back to 0, which is root's id, when the account is unknown, so the result is of use
    // only after useradd has succeeded.
    uid_t uid() const
    {
        const passwd *p = ::getpwnam(user.toLocal8Bit().constData());
        return p ? p->pw_uid : 0;
    }
    gid_t gid() const
    {
        const passwd *p = ::getpwnam(user.toLocal8Bit().constData());
        return p ? p->pw_gid : 0;
    }

    // The brackets are the known_hosts form for a port other than 22. Only the key type and the
    // key are taken from the .pub file, not its trailing comment. Given otherHostKey, the line
    // names a key that none of these servers uses.
    QString knownHostsLine(uint16_t port, const QString &keyFile) const
    {
        const QList<QByteArray> fields = readBytes(keyFile + QStringLiteral(".pub")).trimmed().split(' ');
        return QStringLiteral("[127.0.0.1]:%1 %2 %3\n").arg(port).arg(QString::fromLatin1(fields.value(0)),
                                                                      QString::fromLatin1(fields.value(1)));
    }
};

// Being inline, this is one pointer for all source files of an executable, so they share one
// World.
inline World *gWorld = nullptr;

inline World &world()
{
    if (!gWorld)
        gWorld = new World;
    return *gWorld;
}

// The servers stop and the account goes while the application object still exists.
class WorldCleanUp : public ::testing::Environment {
public:
    void TearDown() override
    {
        delete gWorld;
        gWorld = nullptr;
    }
};
// Registered during static initialisation, before main; googletest then owns the environment.
// Being inline, it is registered once, however many source files include this header.
[[maybe_unused]] inline const auto *gCleanUp = ::testing::AddGlobalTestEnvironment(new WorldCleanUp);

} // namespace exporter_test
