/*
 * Holds the helpers that the private test servers share, and builds the sshd servers together with
 * the account they serve. A server's start picks a port with freePort, writes its configuration,
 * lets startServing wait for an answer, and tries again with another port if none comes. SSHWorld
 * first makes a folder, a system account and keys, because every sshd configuration refers to
 * them, and then starts the servers. A step that fails leaves its reason in skipReason and ends
 * the set-up; the destructor still stops the servers and removes the account and folder.
 */
#include "SSHTestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace exporter_test {

QByteArray native(const QString &path) { return QFile::encodeName(path); }

bool writeBytes(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A file that cannot be opened gives the same empty result as an empty one. killSessions counts on
// this when a process ends between being listed and being read.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port left at 0 asks the kernel to choose one, and getsockname then writes the choice
    // into this same struct. After the close anybody may take the port, so callers have to be
    // ready to retry.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tells only that something accepts connections on the port, not which process it is; startServing
// therefore also checks that its own process is still running.
bool portAnswers(uint16_t port)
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

bool runTool(const QString &program, const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(60000))
        return false;
    if (!input.isEmpty())
        p.write(input);
    // A tool that reads its input to the end, such as chpasswd, would wait for more if the channel
    // stayed open.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    // The exit status is checked as well because the exit code means nothing after a crash.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool startServing(QProcess &process, const QString &program, const QStringList &args, uint16_t port)
{
    process.start(program, args);
    if (!process.waitForStarted(30000))
        return false;
    QDeadlineTimer deadline(60000);
    // waitForFinished serves as a pause of 20 ms that ends early if the server dies. It also lets
    // QProcess notice that end without an event loop; a plain sleep would leave state at Running
    // until the deadline.
    while (process.state() == QProcess::Running && !portAnswers(port) && !deadline.hasExpired())
        process.waitForFinished(20);
    // The loop ends on an answer, on the server's end or at the deadline, so both conditions are
    // tested again to tell these apart.
    return process.state() == QProcess::Running && portAnswers(port);
}

void endProcess(QProcess &process)
{
    // terminate sends SIGTERM, which gives the server up to 30 seconds to shut down by itself.
    // SIGKILL cannot be ignored, so the wait after it has no limit.
    process.terminate();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(-1);
    }
}

// Constructor and destructor are defined here because the header only declares QProcess, and the
// unique_ptr needs the whole type to delete it.
SSHServer::SSHServer() = default;

SSHServer::~SSHServer() { stop(); }

bool SSHServer::start(const QString &folder, const QString &name, const QString &hostKey, const QString &user,
                      const QString &extra, bool sha1Keys)
{
    mLog = folder + QLatin1Char('/') + name + QStringLiteral(".log");
    // Another process may take the free port before sshd binds it: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        const QString config = folder + QLatin1Char('/') + name + QStringLiteral(".conf");
        // The port goes in first, at both places marked %1. The second arg call then fills %2 to
        // %6 in a single pass, so a marker inside one of those texts is not replaced by another.
        // sshd keeps the first value it reads for most keywords, so extra, standing last, can add
        // settings but hardly override those above it.
        const QString text = QStringLiteral("ListenAddress 127.0.0.1:%1\nListenAddress [::1]:%1\nHostKey %2\nPidFile none\nUsePAM no\n"
                                            "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                            "PubkeyAuthentication yes\n%6"
                                            "AuthorizedKeysFile %3/authorized_keys\nStrictModes no\nAllowUsers %4\n"
                                            "LogLevel DEBUG1\nMaxStartups 100\nMaxSessions 100\nUseDNS no\n%5\n")
                                 .arg(port)
                                 .arg(hostKey, folder, user, extra,
                                      sha1Keys ? QStringLiteral("PubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\n") : QString());
        if (!writeBytes(config, text.toUtf8()))
            return false;
        mProcess = std::make_unique<QProcess>();
        mProcess->setProcessChannelMode(QProcess::ForwardedChannels);
        // -D keeps sshd from detaching, so mProcess stays the listening server and its process id
        // is the root of the tree that killSessions walks.
        if (startServing(*mProcess, QStringLiteral("/usr/sbin/sshd"),
                         {QStringLiteral("-D"), QStringLiteral("-f"), config, QStringLiteral("-E"), mLog}, port))
            return true;
        stop();
    }
    return false;
}

void SSHServer::stop()
{
    if (!mProcess || mProcess->state() == QProcess::NotRunning)
        return;
    // Sessions go first, while they can still be traced to the server by parent id. Once it had
    // ended they would get another parent and be missed.
    killSessions();
    endProcess(*mProcess);
}

void SSHServer::killSessions()
{
    const qint64 server = mProcess ? mProcess->processId() : 0;
    if (server <= 0)
        return;
    QList<qint64> ours{server};
    // Collects descendants at any depth, repeating the pass until it adds nothing, since a child
    // may be listed before its parent. With server 100, its child 120 and that one's child 90, the
    // first pass skips 90 and adds 120, the second adds 90, and the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            bool numeric = false;
            const qint64 pid = QFileInfo(it.next()).fileName().toLongLong(&numeric);
            if (!numeric || ours.contains(pid))
                continue;
            const QByteArray stat = readBytes(QStringLiteral("/proc/%1/stat").arg(pid));
            // The command name stands in parentheses and may itself hold spaces or parentheses, so
            // the split starts after the last one. "120 (sshd) S 100 ..." becomes "S 100 ...",
            // which puts the parent's id in field 1. A process that is already gone gives too few
            // fields and is skipped.
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && ours.contains(fields[1].toLongLong())) {
                ours.append(pid);
                grew = true;
            }
        }
    }
    // The first entry is the server itself; leaving it out lets it go on taking new connections.
    for (qint64 pid : ours.mid(1))
        ::kill(pid_t(pid), SIGKILL);
}

void SSHServer::markLog() { mMark = QFileInfo(mLog).size(); }

// The mark is a byte offset into the log, which works because sshd appends to it. Before any
// markLog it is 0 and the whole log comes back.
QByteArray SSHServer::logSinceMark() const { return readBytes(mLog).mid(mMark); }

SSHWorld::SSHWorld(Servers servers)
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
    if (!::mkdtemp(pattern)) {
        skipReason = QStringLiteral("no scratch folder");
        return;
    }
    // mkdtemp has written the real name into pattern and made the folder for its owner alone, so
    // without the chmod the test account could not get through to its home.
    root = QString::fromLocal8Bit(pattern);
    ::chmod(pattern, 0755);
    dropStaleAccounts();
    // The process id in the name is what dropStaleAccounts of a later run reads to learn whether
    // the account's maker still runs.
    user = QStringLiteral("qvssh%1").arg(::getpid());
    // chpasswd passes this as one line of input, so it may hold quotes and spaces but no line
    // break.
    password = QStringLiteral("pw-%1-'\"; x").arg(QString::number(::getpid() * 7919, 36));
    home = root + QStringLiteral("/home");
    QDir().mkpath(home);
    // Where sshd is built to use this folder for privilege separation, it does not start without
    // it.
    QDir().mkpath(QStringLiteral("/run/sshd"));
    hostKey = root + QStringLiteral("/host_ed25519");
    otherHostKey = root + QStringLiteral("/other_ed25519");
    const QStringList keygen{QStringLiteral("-q"), QStringLiteral("-N"), QString()};
    const QString keygenTool = QStringLiteral("ssh-keygen");
    // The chain stops at the first failure and its order matters: chown needs the account that
    // useradd made, and authorized_keys is put together from the two public keys made just before.
    // -M tells useradd not to make the home, which already exists and belongs to root until the
    // chown.
    const bool ok =
        runTool(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-d"), home, QStringLiteral("-s"),
                                            QStringLiteral("/bin/sh"), QStringLiteral("-U"), user}) &&
        chpasswd() && ::chown(native(home).constData(), uid(), gid()) == 0 &&
        runTool(keygenTool, keygen + QStringList{QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-f"), hostKey}) &&
        runTool(keygenTool, keygen + QStringList{QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-f"), otherHostKey}) &&
        runTool(keygenTool, {QStringLiteral("-q"), QStringLiteral("-N"), QStringLiteral("rsa passphrase"), QStringLiteral("-t"),
                             QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-f"),
                             root + QStringLiteral("/id_rsa")}) &&
        runTool(keygenTool, keygen + QStringList{QStringLiteral("-t"), QStringLiteral("dsa"), QStringLiteral("-f"), root + QStringLiteral("/id_dsa")}) &&
        writeBytes(root + QStringLiteral("/authorized_keys"),
                   readBytes(root + QStringLiteral("/id_rsa.pub")) + readBytes(root + QStringLiteral("/id_dsa.pub")));
    if (!ok) {
        skipReason = QStringLiteral("the test account or its keys could not be made");
        return;
    }
    // The servers share folder, host key and account; the name given to each keeps its .conf and
    // .log apart from the others'.
    if (!sftp.start(root, QStringLiteral("sftp"), hostKey, user, QStringLiteral("Subsystem sftp internal-sftp"))) {
        skipReason = QStringLiteral("the private sshd did not start");
        return;
    }
    if (servers == Servers::SFTPOnly)
        return;
    // Each wrapper script is written before the server whose PATH puts its folder first.
    if (!scp.start(root, QStringLiteral("scp"), hostKey, user, QString()) ||
        !noShell.start(root, QStringLiteral("noshell"), hostKey, user,
                       QStringLiteral("Subsystem sftp internal-sftp\nForceCommand /usr/sbin/nologin")) ||
        !writeOldLs() ||
        !oldLs.start(root, QStringLiteral("oldls"), hostKey, user, QStringLiteral("SetEnv PATH=%1/oldbin:/usr/bin:/bin").arg(root)) ||
        !writeSlowSh() ||
        !slowScp.start(root, QStringLiteral("slowscp"), hostKey, user, QStringLiteral("SetEnv PATH=%1/slowbin:/usr/bin:/bin").arg(root)))
        skipReason = QStringLiteral("the private sshd did not start");
}

SSHWorld::~SSHWorld()
{
    // Servers and their sessions end before the account goes, since userdel refuses a user who
    // still has running processes. The folder goes last because it holds the configurations, the
    // logs and the home.
    sftp.stop();
    scp.stop();
    noShell.stop();
    oldLs.stop();
    slowScp.stop();
    if (!user.isEmpty())
        runTool(QStringLiteral("userdel"), {user});
    if (!root.isEmpty())
        QDir(root).removeRecursively();
}

bool SSHWorld::writeOldLs()
{
    const QString bin = root + QStringLiteral("/oldbin");
    QDir().mkpath(bin);
    // Any argument that begins with --time-style, such as --time-style=full-iso, gets an error and
    // exit code 2; other calls go on to the real ls. That one is named by its full path, as a bare
    // ls would find this script again. The files belong to root, so mode 0755 is what lets the
    // account run them.
    return writeBytes(bin + QStringLiteral("/ls"),
                      "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --time-style*) "
                      "echo \"ls: unrecognized option '$a'\" >&2; exit 2;; esac; done\nexec /bin/ls \"$@\"\n") &&
           ::chmod(native(bin + QStringLiteral("/ls")).constData(), 0755) == 0 &&
           ::chmod(native(bin).constData(), 0755) == 0;
}

bool SSHWorld::writeSlowSh()
{
    // The SCP connection lists a folder with `sh -c SCRIPT sh FOLDER`.
    const QString bin = root + QStringLiteral("/slowbin");
    QDir().mkpath(bin);
    // For "sh -c SCRIPT sh /a" the folder is $4, hence the test for at least four arguments. grep
    // compares whole lines literally, so holding /a does not hold /a/b. The file is read again
    // every 0.02 seconds, which lets a waiting listing go on once its folder is no longer named.
    const QString script = QStringLiteral(
        "#!/bin/sh\n"
        "if [ \"$1\" = -c ] && [ $# -ge 4 ]; then\n"
        "  while [ -f '%1/held' ] && grep -qxF -- \"$4\" '%1/held'; do sleep 0.02; done\n"
        "fi\n"
        "exec /bin/sh \"$@\"\n").arg(root);
    return writeBytes(bin + QStringLiteral("/sh"), script.toUtf8()) &&
           ::chmod(native(bin + QStringLiteral("/sh")).constData(), 0755) == 0 &&
           ::chmod(native(bin).constData(), 0755) == 0;
}

bool SSHWorld::holdListings(const QStringList &folders) const
{
    // Replaced whole: a listing never sees the file half written.
    const QString held = root + QStringLiteral("/held");
    // An empty list still writes one line break, and that empty line matches no named folder.
    return writeBytes(held + QStringLiteral(".new"), (folders.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) &&
           ::rename(native(held + QStringLiteral(".new")).constData(), native(held).constData()) == 0;
}

bool SSHWorld::chpasswd()
{
    // The tool reads "user:password" lines from its input, which also keeps the password out of
    // the process list.
    return runTool(QStringLiteral("chpasswd"), {}, (user + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8());
}

void SSHWorld::dropStaleAccounts()
{
    // Accounts of earlier runs that did not get to clean up (their process is gone).
    for (const QByteArray &line : readBytes(QStringLiteral("/etc/passwd")).split('\n')) {
        if (!line.startsWith("qvssh"))
            continue;
        const QByteArray name = line.left(line.indexOf(':'));
        bool numeric = false;
        const int pid = name.mid(5).toInt(&numeric);
        // Signal 0 sends nothing and only asks whether the process exists. For "qvssh4321" the
        // number is 4321, and the account is removed only on ESRCH, meaning no such process. A
        // name with anything but a number after the prefix is left alone.
        if (numeric && ::kill(pid, 0) != 0 && errno == ESRCH)
            runTool(QStringLiteral("userdel"), {QString::fromLatin1(name)});
    }
}

uid_t SSHWorld::uid() const
{
    const passwd *p = ::getpwnam(user.toLocal8Bit().constData());
    // 0 is also root's id, so the result tells something only once the account exists.
    return p ? p->pw_uid : 0;
}

gid_t SSHWorld::gid() const
{
    const passwd *p = ::getpwnam(user.toLocal8Bit().constData());
    return p ? p->pw_gid : 0;
}

QString SSHWorld::knownHostsLine(uint16_t port, const QString &keyFile, const QString &host) const
{
    const QList<QByteArray> fields = readBytes(keyFile + QStringLiteral(".pub")).trimmed().split(' ');
    return QStringLiteral("[%1]:%2 %3 %4\n").arg(host).arg(port).arg(QString::fromLatin1(fields.value(0)),
                                                                     QString::fromLatin1(fields.value(1)));
}

bool SSHWorld::authorizeKey(const QString &publicKeyFile) const
{
    QFile keys(root + QStringLiteral("/authorized_keys"));
    const QByteArray key = readBytes(publicKeyFile);
    // sshd reads the file at each login, so the key counts at once and on all the servers, which
    // share it. The newline at the end of a public key file keeps the next key on its own line.
    return !key.isEmpty() && keys.open(QIODevice::Append) && keys.write(key) == key.size();
}

} // namespace exporter_test
