// Uploads of one large file to the online-disk tests' private `rclone serve webdav` on 127.0.0.1
// (HTTPS with a certificate of its own, which this process and curl trust, and a password login):
// the online-disk connection (PUT under a temporary name, then MOVE into place) against `curl -T`
// (one PUT) to the same server, alternating ours and the reference in every round. Wall and CPU
// times of the client side are printed with their ratios.
#include "BenchHelp.h"
#include "BenchTransfers.h"
#include "OVLiDiskConnection.h"
#include "WebDAVTestServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr const char kUsage[] =
    "Usage: bench_webdav [--mib N] [--rounds N]\n"
    "\n"
    "Uploads one file of N MiB (default 512) to a private `rclone serve webdav` on 127.0.0.1 over\n"
    "HTTPS with a password login (the connection sends no password in the clear): with the\n"
    "online-disk connection and with `curl -T`, both trusting the server's own certificate,\n"
    "alternating ours and the reference in each round (default 3). Each upload includes connecting.\n"
    "Prints wall and client CPU seconds and ours / reference. Needs rclone, curl and openssl.\n";

using bench::measure;
using bench::Times;

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const auto [mib, rounds] = bench::transferOptions(app.arguments(), kUsage);
    QTemporaryDir work;
    const QString local = work.filePath(QStringLiteral("upload.bin"));
    if (!bench::writeRandomFile(local, mib))
        return 1;
    // While it lives, SSL_CERT_FILE names its certificate alone: ours and curl both verify it.
    exporter_test::WebDAVServer server(QStringLiteral("bench"), QStringLiteral("bench pass"));
    if (server.url.isEmpty()) {
        std::fprintf(stderr, "rclone did not start: %s\n", server.output.constData());
        return 1;
    }
    const QString url = server.url;
    bool ok = true;

    std::vector<Times> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        const auto oursRun = [&] {
            return measure(RUSAGE_SELF, [&] {
                OVLiDiskConnection c(false, QStringLiteral("bench"), QStringLiteral("bench pass"));
                c.setServerURL(url);
                return bench::uploadOnce(c, local, QStringLiteral("/ours.bin"));
            });
        };
        const auto curlRun = [&] {
            return measure(RUSAGE_CHILDREN, [&] {
                QProcess curl;
                // The curl tool does not read SSL_CERT_FILE: it is named the certificate ours trusts.
                curl.start(QStringLiteral("curl"),
                           {QStringLiteral("-sS"), QStringLiteral("-f"), QStringLiteral("--cacert"),
                            qEnvironmentVariable("SSL_CERT_FILE"), QStringLiteral("-u"), QStringLiteral("bench:bench pass"),
                            QStringLiteral("-T"), local, url + QStringLiteral("curl.bin")});
                curl.waitForFinished(-1);
                return curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
            });
        };
        bench::roundInTurn(r, ours, theirs, oursRun, curlRun);
        // Through the server: files removed behind its back stay in its listing cache.
        OVLiDiskConnection cleaner(false, QStringLiteral("bench"), QStringLiteral("bench pass"));
        cleaner.setServerURL(url);
        if (cleaner.connect()) {
            cleaner.deleteItemAtPath(QStringLiteral("/ours.bin"));
            cleaner.deleteItemAtPath(QStringLiteral("/curl.bin"));
        }
        const Times &o = ours.back(), &t = theirs.back();
        ok = ok && o.ok && t.ok;
        std::printf("round %d: ours %.2f s wall %.2f s CPU, curl -T %.2f s wall %.2f s CPU, ratio wall %.2f CPU %.2f%s\n", r + 1, o.wall,
                    o.cpu, t.wall, t.cpu, o.wall / t.wall, t.cpu > 0 ? o.cpu / t.cpu : 0.0, o.ok && t.ok ? "" : " (a run failed)");
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
