// Uploads of one large file by key login to the tests' private OpenSSH server on 127.0.0.1:
// the SFTP connection against OpenSSH's `sftp -b`, and the SCP connection against `scp -O` (the
// same SCP protocol), alternating ours and the reference in every round. With --browse, the SCP
// connection's connect and folder listing as the remote browser uses them, against
// `ssh host ls -la`. Wall and CPU times of the client side are printed with their ratios.
#include "BenchHelp.h"
#include "BenchTransfers.h"

#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"
#include "SSHTestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr const char kUsage[] =
    "Usage: bench_ssh [--mib N] [--rounds N] [--browse]\n"
    "\n"
    "Uploads one file of N MiB (default 512) by key login (an RSA pair) to a private OpenSSH\n"
    "server on 127.0.0.1: with the SFTP connection and with `sftp -b`, then with the SCP connection\n"
    "and with `scp -O`, alternating ours and the reference in each round (default 3). Each upload\n"
    "includes logging in. Prints wall and client CPU seconds and ours / reference.\n"
    "With --browse, instead: the SCP connection connecting and listing a folder of 300 items against\n"
    "`ssh host ls -la` of it, then connecting alone against `ssh host true`, then listings on an\n"
    "open SCP connection (default 3 rounds each).\n"
    "Needs root (it makes a test account, removed at the end), sshd, sftp, scp and ssh-keygen.\n";

using bench::Times;

// RUSAGE_CHILDREN counts only children that have ended and been waited for, so the tool's CPU time
// appears only once runTool has reaped it; a tool left running would add nothing.
Times timeTool(const QString &program, const QStringList &args)
{
    return bench::measure(RUSAGE_CHILDREN, [&] { return exporter_test::runTool(program, args); });
}

// RUSAGE_SELF takes in the threads of this process but no child processes, so work a connection
// does on a thread of its own is counted too.
Times timeOurs(const std::function<bool()> &upload) { return bench::measure(RUSAGE_SELF, upload); }

// Connects (and lists folder, when given) as the browser does at Connect.
bool scpConnectAndList(uint16_t port, const QString &user, const QString &folder)
{
    OVLSCPConnection c(QStringLiteral("127.0.0.1"), port, user, QString(), true);
    bool ok = c.connect();
    if (ok && !folder.isEmpty()) {
        const auto listing = c.currentContentsOfDirectory(folder);
        // 300 is the number of items main puts into the folder. A listing that lost an entry, or
        // that counted "." and "..", fails the round instead of giving a misleading time.
        ok = listing && listing->size() == 300;
    }
    if (!ok)
        std::fprintf(stderr, "our SCP connect or listing failed: %s\n", qPrintable(c.lastError().localizedDescription()));
    // Reached after a failure as well, and after lastError has been read for the message. It runs
    // inside the timed call, so closing the connection is part of the figure.
    c.disconnect();
    return ok;
}

// Makes a new connection per call and leaves connecting to uploadOnce, so the login falls inside
// the timed call, just as sftp and scp log in anew on each start. Connection needs the constructor
// arguments shared by the SFTP and SCP classes.
template <class Connection>
bool upload(uint16_t port, const QString &user, const QString &local, const QString &remote)
{
    Connection c(QStringLiteral("127.0.0.1"), port, user, QString(), true);
    return bench::uploadOnce(c, local, remote);
}


} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // Taken out of the list before transferOptions parses what is left. With --browse only the
    // rounds matter; mib is not used.
    const bool browse = args.removeAll(QStringLiteral("--browse")) > 0;
    const auto [mib, rounds] = bench::transferOptions(args, kUsage);
    // The tests' private sshd and account; the client side's key and home are the run's own.
    exporter_test::SSHWorld world(exporter_test::SSHWorld::Servers::SFTPOnly);
    if (!world.skipReason.isEmpty()) {
        std::fprintf(stderr, "bench_ssh: %s\n", qPrintable(world.skipReason));
        return 1;
    }
    const QString user = world.user, home = world.home, client = world.root + QStringLiteral("/client");
    const uint16_t port = world.sftp.port;
    QDir().mkpath(client + QStringLiteral("/.ssh"));
    const QString key = client + QStringLiteral("/.ssh/id_rsa");
    // Ours and the tools read the same key and the same known_hosts in the run's own home.
    const QString knownHosts = client + QStringLiteral("/.ssh/known_hosts");
    // The order matters: the key pair must exist before its public half can be authorized, and &&
    // stops at the first step that fails. The failure stays in ok and is reported further down,
    // before anything is timed.
    bool ok = exporter_test::runTool(QStringLiteral("ssh-keygen"),
                                     {QStringLiteral("-q"), QStringLiteral("-N"), QString(), QStringLiteral("-t"),
                                      QStringLiteral("rsa"), QStringLiteral("-b"), QStringLiteral("3072"),
                                      QStringLiteral("-f"), key}) &&
              world.authorizeKey(key + QStringLiteral(".pub")) &&
              exporter_test::writeBytes(knownHosts, world.knownHostsLine(port, world.hostKey).toUtf8());
    // Set before the first connection is made, and inherited by the tools. OpenSSH's clients take
    // the home folder from the account database rather than from HOME, which is why they get the
    // key and known_hosts as options below.
    qputenv("HOME", QFile::encodeName(client));

    if (browse) {
        // 100 folders and 200 files, as the account's own.
        const QString folder = home + QStringLiteral("/Browse");
        ok = ok && QDir().mkpath(folder);
        for (int i = 0; ok && i < 300; ++i) {
            // Padded to three digits, so 7 gives "item 007" and 299 gives "item 299".
            const QString item = folder + QStringLiteral("/item %1").arg(i, 3, 10, QLatin1Char('0'));
            ok = i < 100 ? QDir().mkpath(item) : exporter_test::writeBytes(item, "x");
            // The items are created by root, so ownership has to be handed over; chown to another
            // account is what needs the privilege.
            ok = ok && ::chown(exporter_test::native(item).constData(), world.uid(), world.gid()) == 0;
        }
        // With -F /dev/null neither the user's nor the system's ssh configuration can alter the
        // run. BatchMode turns a password or host key question into a failure, so a round cannot
        // hang waiting for an answer.
        const QStringList ssh{QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-i"), key,
                              QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHosts,
                              QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-p"), QString::number(port),
                              user + QStringLiteral("@127.0.0.1")};
        if (!ok) {
            std::fprintf(stderr, "set-up failed\n");
            return 1;
        }
        std::vector<Times> ours, theirs;
        // Both sides log in, list once and log out. ssh joins the remote words with spaces for the
        // remote shell, so the folder's path must hold no spaces.
        for (int r = 0; r < rounds; ++r)
            bench::roundInTurn(
                r, ours, theirs, [&] { return timeOurs([&] { return scpConnectAndList(port, user, folder); }); },
                [&] { return timeTool(QStringLiteral("ssh"), ssh + QStringList{QStringLiteral("ls"), QStringLiteral("-la"), folder}); });
        ok = bench::reportRounds("SCP connect and listing against ssh ls -la", ours, theirs);
        // Emptied so that the next report covers only its own rounds.
        ours.clear();
        theirs.clear();
        // An empty folder name makes scpConnectAndList skip the listing, which leaves the login
        // and logout alone to compare with a remote command that does nothing.
        for (int r = 0; r < rounds; ++r)
            bench::roundInTurn(
                r, ours, theirs, [&] { return timeOurs([&] { return scpConnectAndList(port, user, QString()); }); },
                [&] { return timeTool(QStringLiteral("ssh"), ssh + QStringList{QStringLiteral("true")}); });
        // The report stands left of && so that it is printed even when the one before it failed.
        ok = bench::reportRounds("SCP connect against ssh true", ours, theirs) && ok;
        // One connection serves these rounds, so their times hold no login. There is no reference
        // side, and the loop ends after the first failed round, whose line is still printed.
        OVLSCPConnection open(QStringLiteral("127.0.0.1"), port, user, QString(), true);
        ok = ok && open.connect();
        for (int r = 0; ok && r < rounds; ++r) {
            const Times t = timeOurs([&] {
                const auto listing = open.currentContentsOfDirectory(folder);
                return listing && listing->size() == 300;
            });
            ok = t.ok;
            std::printf("SCP listing on an open connection round %d: %.3f s wall %.3f s CPU\n", r + 1, t.wall, t.cpu);
        }
        open.disconnect();
        return ok ? 0 : 1;
    }

    const QString local = client + QStringLiteral("/take.bin");
    ok = ok && bench::writeRandomFile(local, mib);
    // sftp and scp take the port as -P, where ssh takes -p, so this list cannot be shared with the
    // one for ssh.
    const QStringList common{QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-i"), key,
                             QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + knownHosts,
                             QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-P"), QString::number(port)};
    const QString batch = client + QStringLiteral("/batch");
    {
        // The inner scope closes the file, which flushes it; otherwise sftp could read a batch
        // file that is still empty.
        QFile b(batch);
        ok = ok && b.open(QIODevice::WriteOnly) &&
             b.write(QStringLiteral("put %1 %2/reference.bin\n").arg(local, home).toUtf8()) > 0;
    }

    if (ok) {
        std::vector<Times> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            bench::roundInTurn(
                r, ours, theirs,
                [&] { return timeOurs([&] { return upload<OVLSFTPConnection>(port, user, local, home + QStringLiteral("/ours.bin")); }); },
                [&] {
                    return timeTool(QStringLiteral("sftp"),
                                    common + QStringList{QStringLiteral("-b"), batch, user + QStringLiteral("@127.0.0.1")});
                });
            // The server's files are on this machine, so they can be removed directly, outside the
            // timed calls. The next round then creates its files afresh instead of overwriting old
            // ones.
            QFile::remove(home + QStringLiteral("/ours.bin"));
            QFile::remove(home + QStringLiteral("/reference.bin"));
        }
        ok = bench::reportRounds("SFTP against sftp -b", ours, theirs) && ok;
        ours.clear();
        theirs.clear();
        for (int r = 0; r < rounds; ++r) {
            bench::roundInTurn(
                r, ours, theirs,
                [&] { return timeOurs([&] { return upload<OVLSCPConnection>(port, user, local, home + QStringLiteral("/ours.bin")); }); },
                [&] {
                    // Current scp versions transfer over SFTP unless -O asks for the older
                    // protocol.
                    return timeTool(QStringLiteral("scp"),
                                    common + QStringList{QStringLiteral("-O"), local,
                                                         user + QStringLiteral("@127.0.0.1:") + home + QStringLiteral("/reference.bin")});
                });
            QFile::remove(home + QStringLiteral("/ours.bin"));
            QFile::remove(home + QStringLiteral("/reference.bin"));
        }
        ok = bench::reportRounds("SCP against scp -O", ours, theirs) && ok;
    } else {
        std::fprintf(stderr, "set-up failed\n");
    }

    return ok ? 0 : 1;
}
