// Uploads of one large file to `rclone serve webdav` on 127.0.0.1 with a password login: the
// online-disk connection (PUT under a temporary name, then MOVE into place) against `curl -T`
// (one PUT) to the same server, alternating ours and the reference in every round. Wall and CPU
// times of the client side are printed with their ratios.
#include "BenchTransfers.h"
#include "OVLiDiskConnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr const char kUsage[] =
    "Usage: bench_webdav [--mib N] [--rounds N]\n"
    "\n"
    "Uploads one file of N MiB (default 512) to a private `rclone serve webdav` on 127.0.0.1 with\n"
    "a password login: with the online-disk connection and with `curl -T`, alternating ours and the\n"
    "reference in each round (default 3). Each upload includes connecting. Prints wall and client\n"
    "CPU seconds and ours / reference. Needs rclone and curl.\n";

using bench::measure;
using bench::Times;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto [mib, rounds] = bench::transferOptions(app.arguments(), kUsage);
    QTemporaryDir work, disk;
    const QString local = work.filePath(QStringLiteral("upload.bin"));
    if (!bench::writeRandomFile(local, mib))
        return 1;
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null"));
    server.setProcessEnvironment(env);
    server.start(QStringLiteral("rclone"), {QStringLiteral("serve"), QStringLiteral("webdav"), QStringLiteral("--addr"), QStringLiteral("127.0.0.1:0"),
                                            QStringLiteral("--user"), QStringLiteral("bench"), QStringLiteral("--pass"), QStringLiteral("bench pass"), disk.path()});
    QByteArray log;
    const QRegularExpression started(QStringLiteral("started on (http://127\\.0\\.0\\.1:\\d+/)"));
    QRegularExpressionMatch m;
    while (!(m = started.match(QString::fromUtf8(log))).hasMatch() && server.waitForReadyRead(60000))
        log += server.readAll();
    if (!m.hasMatch()) {
        std::fprintf(stderr, "rclone did not start: %s\n", log.constData());
        return 1;
    }
    const QString url = m.captured(1);

    std::vector<Times> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(measure(RUSAGE_SELF, [&] {
            OVLiDiskConnection c(false, QStringLiteral("bench"), QStringLiteral("bench pass"));
            c.setServerURL(url);
            return bench::uploadOnce(c, local, QStringLiteral("/ours.bin"));
        }));
        theirs.push_back(measure(RUSAGE_CHILDREN, [&] {
            QProcess curl;
            curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("-u"), QStringLiteral("bench:bench pass"),
                                                QStringLiteral("-T"), local, url + QStringLiteral("curl.bin")});
            curl.waitForFinished(-1);
            return curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
        }));
        // Through the server: files removed behind its back stay in its listing cache.
        OVLiDiskConnection cleaner(false, QStringLiteral("bench"), QStringLiteral("bench pass"));
        cleaner.setServerURL(url);
        if (cleaner.connect()) {
            cleaner.deleteItemAtPath(QStringLiteral("/ours.bin"));
            cleaner.deleteItemAtPath(QStringLiteral("/curl.bin"));
        }
        const Times &o = ours.back(), &t = theirs.back();
        std::printf("round %d: ours %.2f s wall %.2f s CPU, curl -T %.2f s wall %.2f s CPU, ratio wall %.2f CPU %.2f%s\n", r + 1, o.wall,
                    o.cpu, t.wall, t.cpu, o.wall / t.wall, t.cpu > 0 ? o.cpu / t.cpu : 0.0, o.ok && t.ok ? "" : " (a run failed)");
        std::fflush(stdout);
    }
    server.kill();
    server.waitForFinished();
    return 0;
}
