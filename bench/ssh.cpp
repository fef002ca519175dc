// Uploads of one large file by key login to an OpenSSH server of the run's own on 127.0.0.1:
// the SFTP connection against OpenSSH's `sftp -b`, and the SCP connection against `scp -O` (the
// same SCP protocol), alternating ours and the reference in every round. Wall and CPU times of
// the client side are printed with their ratios.
#include "BenchHelp.h"

#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kUsage[] =
    "Usage: bench_ssh [--mib N] [--rounds N]\n"
    "\n"
    "Uploads one file of N MiB (default 512) by key login (an RSA pair) to a private OpenSSH\n"
    "server on 127.0.0.1: with the SFTP connection and with `sftp -b`, then with the SCP connection\n"
    "and with `scp -O`, alternating ours and the reference in each round (default 3). Each upload\n"
    "includes logging in. Prints wall and client CPU seconds and ours / reference.\n"
    "Needs root (it makes a test account, removed at the end), sshd, sftp, scp and ssh-keygen.\n";

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A port nobody holds: bound, read, let go.
uint16_t freePort()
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

struct Times {
    double wall = 0, cpu = 0;
    bool ok = false;
};

bool run(const QString &program, const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(program, args);
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

Times timeTool(const QString &program, const QStringList &args)
{
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer t;
    t.start();
    const bool ok = run(program, args);
    return {t.elapsed() / 1000.0, cpuSeconds(RUSAGE_CHILDREN) - before, ok};
}

Times timeOurs(const std::function<bool()> &upload)
{
    const double before = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer t;
    t.start();
    const bool ok = upload();
    return {t.elapsed() / 1000.0, cpuSeconds(RUSAGE_SELF) - before, ok};
}

template <class Connection>
bool upload(uint16_t port, const QString &user, const QString &local, const QString &remote)
{
    Connection c(QStringLiteral("127.0.0.1"), port, user, QString(), true);
    const bool ok = c.connect() && c.uploadFile(local, remote);
    if (!ok)
        std::fprintf(stderr, "our upload failed: %s\n", qPrintable(c.lastError().localizedDescription()));
    c.disconnect();
    return ok;
}

void report(const char *what, const std::vector<Times> &ours, const std::vector<Times> &theirs)
{
    for (size_t i = 0; i < ours.size(); ++i)
        std::printf("%s round %zu: ours %.2f s wall %.2f s CPU, reference %.2f s wall %.2f s CPU, "
                    "ratio wall %.2f CPU %.2f%s\n",
                    what, i + 1, ours[i].wall, ours[i].cpu, theirs[i].wall, theirs[i].cpu, ours[i].wall / theirs[i].wall,
                    theirs[i].cpu > 0 ? ours[i].cpu / theirs[i].cpu : 0.0,
                    ours[i].ok && theirs[i].ok ? "" : " (a run failed)");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    int mib = 512, rounds = 3;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--mib"))
            mib = args[++i].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[++i].toInt();
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_ssh needs root: it makes a test account for its sshd\n");
        return 1;
    }

    char pattern[] = "/tmp/bench-ssh.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    ::chmod(pattern, 0755);
    const QString root = QString::fromLocal8Bit(pattern);
    const QString user = QStringLiteral("qvbench%1").arg(::getpid());
    const QString home = root + QStringLiteral("/home"), client = root + QStringLiteral("/client");
    QDir().mkpath(home);
    QDir().mkpath(client + QStringLiteral("/.ssh"));
    QDir().mkpath(QStringLiteral("/run/sshd"));
    const QString key = client + QStringLiteral("/.ssh/id_rsa");
    std::mt19937_64 random(std::random_device{}());
    const QString password = QString::number(random(), 36);
    bool ok = run(QStringLiteral("useradd"), {QStringLiteral("-M"), QStringLiteral("-d"), home, QStringLiteral("-s"),
                                              QStringLiteral("/bin/sh"), QStringLiteral("-U"), user}) &&
              run(QStringLiteral("chpasswd"), {}, (user + QLatin1Char(':') + password + QLatin1Char('\n')).toUtf8()) &&
              run(QStringLiteral("chown"), {user + QLatin1Char(':') + user, home}) &&
              run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-N"), QString(), QStringLiteral("-t"),
                                                 QStringLiteral("ed25519"), QStringLiteral("-f"), root + QStringLiteral("/host")}) &&
              run(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-N"), QString(), QStringLiteral("-t"),
                                                 QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("3072"),
                                                 QStringLiteral("-f"), key}) &&
              QFile::copy(key + QStringLiteral(".pub"), root + QStringLiteral("/authorized_keys"));

    const uint16_t port = freePort();
    QFile config(root + QStringLiteral("/sshd_config"));
    ok = ok && config.open(QIODevice::WriteOnly) &&
         config.write(QStringLiteral("ListenAddress 127.0.0.1:%1\nHostKey %2/host\nPidFile none\nUsePAM no\n"
                                     "PubkeyAcceptedAlgorithms +ssh-rsa\nAuthorizedKeysFile %2/authorized_keys\n"
                                     "StrictModes no\nAllowUsers %3\nSubsystem sftp internal-sftp\n")
                          .arg(port)
                          .arg(root, user)
                          .toUtf8()) > 0;
    config.close();
    QProcess sshd;
    if (ok) {
        sshd.start(QStringLiteral("/usr/sbin/sshd"), {QStringLiteral("-D"), QStringLiteral("-f"), config.fileName(),
                                                      QStringLiteral("-E"), root + QStringLiteral("/sshd.log")});
        ok = sshd.waitForStarted();
        for (int i = 0; ok && i < 300 && !portAnswers(port); ++i)
            QThread::msleep(100);
    }
    // Ours and the tools read the same key and the same known_hosts in the run's own home.
    const QString knownHosts = client + QStringLiteral("/.ssh/known_hosts");
    QFile hostKey(root + QStringLiteral("/host.pub"));
    QFile known(knownHosts);
    if (ok && hostKey.open(QIODevice::ReadOnly) && known.open(QIODevice::WriteOnly)) {
        const QList<QByteArray> fields = hostKey.readAll().trimmed().split(' ');
        known.write(QStringLiteral("[127.0.0.1]:%1 ").arg(port).toUtf8() + fields.value(0) + ' ' + fields.value(1) + '\n');
        known.close();
    }
    qputenv("HOME", QFile::encodeName(client));

    const QString local = client + QStringLiteral("/take.bin");
    {
        QFile f(local);
        ok = ok && f.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, 0);
        for (int i = 0; ok && i < mib; ++i) {
            for (qsizetype j = 0; j < block.size(); j += 8) {
                const uint64_t r = random();
                std::memcpy(block.data() + j, &r, 8);
            }
            ok = f.write(block) == block.size();
        }
    }
    const QStringList common{QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-i"), key,
                             QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHosts,
                             QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-P"), QString::number(port)};
    const QString batch = client + QStringLiteral("/batch");
    {
        QFile b(batch);
        ok = ok && b.open(QIODevice::WriteOnly) &&
             b.write(QStringLiteral("put %1 %2/reference.bin\n").arg(local, home).toUtf8()) > 0;
    }

    if (ok) {
        std::vector<Times> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(timeOurs([&] { return upload<OVLSFTPConnection>(port, user, local, home + QStringLiteral("/ours.bin")); }));
            theirs.push_back(timeTool(QStringLiteral("sftp"), common + QStringList{QStringLiteral("-b"), batch,
                                                                                   user + QStringLiteral("@127.0.0.1")}));
            QFile::remove(home + QStringLiteral("/ours.bin"));
            QFile::remove(home + QStringLiteral("/reference.bin"));
        }
        report("SFTP against sftp -b", ours, theirs);
        ours.clear();
        theirs.clear();
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(timeOurs([&] { return upload<OVLSCPConnection>(port, user, local, home + QStringLiteral("/ours.bin")); }));
            theirs.push_back(timeTool(QStringLiteral("scp"), common + QStringList{QStringLiteral("-O"), local,
                                                                                  user + QStringLiteral("@127.0.0.1:") + home +
                                                                                      QStringLiteral("/reference.bin")}));
            QFile::remove(home + QStringLiteral("/ours.bin"));
            QFile::remove(home + QStringLiteral("/reference.bin"));
        }
        report("SCP against scp -O", ours, theirs);
    } else {
        std::fprintf(stderr, "set-up failed\n");
    }

    sshd.terminate();
    sshd.waitForFinished();
    run(QStringLiteral("userdel"), {user});
    QDir(root).removeRecursively();
    return ok ? 0 : 1;
}
