// Uploads of one large file to private servers on 127.0.0.1: the FTP connection against
// `curl -T` on a vsftpd (the SSH tests' account), and the network-volume connection's SMB against
// `smbclient -c put` on a private smbd, alternating ours and the reference in every round. Wall
// and CPU times of the client side are printed with their ratios.
#include "BenchHelp.h"
#include "BenchTransfers.h"

#include "OVLFTPConnection.h"
#include "OVLNFSConnection.h"
#include "SMBTestServer.h"
#include "SSHTestServer.h"
#include "VsftpdTestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>

namespace {

// Compares two upload clients with command-line tools by sending the same random file to servers
// started for the run. main() first brings up the account and both servers, then writes the file
// and the tools' login files, and then runs the FTP rounds followed by the SMB rounds. In a round
// both sides are timed, the received files are checked on the server's disk and then deleted. A
// failed upload does not stop the rounds; it is remembered in ok and decides the exit status.
constexpr const char kUsage[] =
    "Usage: bench_netvol [--mib N] [--rounds N]\n"
    "\n"
    "Uploads one file of N MiB (default 512) to private servers on 127.0.0.1: with the FTP\n"
    "connection and with `curl -T` to a vsftpd, then with the network-volume connection (SMB) and\n"
    "with `smbclient -c put` to a smbd, alternating ours and the reference in each round (default\n"
    "3). Each upload includes logging in. Prints wall and client CPU seconds and ours / reference.\n"
    "Needs root (it makes a test account, removed at the end), vsftpd, smbd, curl and smbclient.\n";

using bench::Times;

// RUSAGE_CHILDREN counts a child only after it has ended and been waited for, so runTool has to
// wait for the program before it returns.
Times timeTool(const QString &program, const QStringList &args)
{
    return bench::measure(RUSAGE_CHILDREN, [&] { return exporter_test::runTool(program, args); });
}

// RUSAGE_SELF covers all threads of this process, so work a connection hands to a thread of its
// own is counted.
Times timeOurs(const std::function<bool()> &upload) { return bench::measure(RUSAGE_SELF, upload); }

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const auto [mib, rounds] = bench::transferOptions(app.arguments(), kUsage);
    exporter_test::SSHWorld world(exporter_test::SSHWorld::Servers::SFTPOnly);
    // Declared after world, whose folder and account it uses: destruction runs in reverse, so this
    // object goes before the account's owner does.
    exporter_test::VsftpdServer ftp;
    if (world.skipReason.isEmpty() && !ftp.start(world.root, world.user))
        world.skipReason = QStringLiteral("vsftpd did not start");
    exporter_test::SMBServer smb;
    // Either reason may be empty; the message prints both and so shows whichever is set.
    if (!world.skipReason.isEmpty() || !smb.skipReason.isEmpty()) {
        std::fprintf(stderr, "bench_netvol: %s%s\n", qPrintable(world.skipReason), qPrintable(smb.skipReason));
        return 1;
    }
    const QString client = world.root + QStringLiteral("/client");
    QDir().mkpath(client);
    const QString local = client + QStringLiteral("/take.bin");
    // The tools read their logins from files, as ours never puts them on a command line either.
    const QString netrc = client + QStringLiteral("/netrc"), authFile = client + QStringLiteral("/smbauth");
    // The steps stop at the first failure. In the netrc password backslashes are doubled before
    // quotes are escaped: a"b becomes a\"b. The other order would double the backslash just added
    // and end the quoted word early.
    bool ok = bench::writeRandomFile(local, mib) &&
              exporter_test::writeBytes(netrc, QStringLiteral("machine 127.0.0.1 login %1 password \"%2\"\n")
                                                   .arg(world.user, QString(world.password)
                                                                        .replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                                                                        .replace(QLatin1Char('"'), QLatin1String("\\\"")))
                                                   .toUtf8()) &&
              exporter_test::writeBytes(authFile, QStringLiteral("username = %1\npassword = %2\n")
                                                      .arg(smb.user, smb.password)
                                                      .toUtf8());
    if (!ok) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    const QString home = world.home;
    // Every upload counts only when the whole file arrived.
    auto arrived = [&](const QString &path) { return QFileInfo(path).size() == qint64(mib) << 20; };

    std::vector<Times> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        const auto oursRun = [&] {
            return timeOurs([&] {
                // Made inside the timed function, so connecting and logging in count, as they do
                // for a tool started afresh, and no session carries over to the next round.
                OVLFTPConnection c(QStringLiteral("127.0.0.1"), ftp.port, world.user, world.password);
                return bench::uploadOnce(c, local, home + QStringLiteral("/ours.bin"));
            });
        };
        const auto curlRun = [&] {
            // curl takes the URL's path from the login folder, so the file is looked for in home
            // below.
            return timeTool(QStringLiteral("curl"),
                            {QStringLiteral("-sS"), QStringLiteral("--netrc-file"), netrc, QStringLiteral("-T"), local,
                             QStringLiteral("ftp://127.0.0.1:%1/reference.bin").arg(ftp.port)});
        };
        // Has to add one entry to each list, since the lines below amend the newest ones.
        bench::roundInTurn(r, ours, theirs, oursRun, curlRun);
        // With the default 512 MiB the file must be exactly 536,870,912 bytes; a short file marks
        // the upload as failed even if the client reported success.
        ours.back().ok &= arrived(home + QStringLiteral("/ours.bin"));
        theirs.back().ok &= arrived(home + QStringLiteral("/reference.bin"));
        ok &= ours.back().ok && theirs.back().ok;
        // Without the removal, a file left from this round could pass for the next round's upload.
        QFile::remove(home + QStringLiteral("/ours.bin"));
        QFile::remove(home + QStringLiteral("/reference.bin"));
    }
    bench::reportRounds("FTP against curl -T", ours, theirs);
    // Emptied so that the SMB report does not mix in FTP times.
    ours.clear();
    theirs.clear();
    for (int r = 0; r < rounds; ++r) {
        const auto oursRun = [&] {
            return timeOurs([&] {
                OVLNFSConnection c(QStringLiteral("127.0.0.1"), smb.share, kOVLNetworkProtocolSMB, smb.user,
                                   smb.password, smb.port);
                // The path is relative to the share, whose folder on disk is smb.shareFolder.
                return bench::uploadOnce(c, local, QStringLiteral("/ours.bin"));
            });
        };
        // The local path is quoted inside the -c command because smbclient splits that text at
        // spaces.
        const auto smbclientRun = [&] {
            return timeTool(QStringLiteral("smbclient"),
                            {QStringLiteral("//127.0.0.1/") + smb.share, QStringLiteral("-p"), QString::number(smb.port),
                             QStringLiteral("-A"), authFile, QStringLiteral("-c"),
                             QStringLiteral("put \"%1\" reference.bin").arg(local)});
        };
        bench::roundInTurn(r, ours, theirs, oursRun, smbclientRun);
        ours.back().ok &= arrived(smb.shareFolder + QStringLiteral("/ours.bin"));
        theirs.back().ok &= arrived(smb.shareFolder + QStringLiteral("/reference.bin"));
        ok &= ours.back().ok && theirs.back().ok;
        QFile::remove(smb.shareFolder + QStringLiteral("/ours.bin"));
        QFile::remove(smb.shareFolder + QStringLiteral("/reference.bin"));
    }
    bench::reportRounds("SMB against smbclient -c put", ours, theirs);
    return ok ? 0 : 1;
}
