// Local exports against the system's own tools on the same files in the same run: one large file
// copied by the local exporter against `cp`, a tree against `cp -r`, and files moved on one file
// system by renames against `mv`. Rounds alternate between ours and the reference; wall and CPU times are printed as ratios.
#include "BenchHelp.h"

#include "OVLExporter.h"
#include "OVLLocalExporter.h"

#include "NotificationCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <sys/resource.h>

namespace {

constexpr const char kUsage[] =
    "Usage: bench_exporter [--file-mib N] [--tree-mib N] [--files N] [--rounds N] [--dir FOLDER]\n"
    "\n"
    "Copies one file of N MiB (default 100) with the local exporter and with `cp`, a tree of mixed\n"
    "file sizes (default 1024 MiB: many small files, some of a few MiB and a few large ones) with\n"
    "the local exporter and with `cp -r`, and moves N files (default 10000) on one file system with\n"
    "the local exporter's renames and with `mv`, alternating ours and the reference for each round\n"
    "(default 3). A size or count of 0 leaves that part out. Prints wall and CPU seconds and\n"
    "ours / reference. FOLDER (default: a new folder in the current one) must be on a disk, not in\n"
    "memory.\n";

// Adds user and system time, whole seconds and microseconds separately: 1 s + 0 s and 600,000 +
// 700,000 microseconds give 2.3. With RUSAGE_CHILDREN the kernel counts only children that have
// ended and been waited for.
double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Times {
    double wall = 0, cpu = 0;
    bool ok = false;
};

// The CPU figure is the growth of the total over all finished children, so no other child may end
// during the call. Wall time includes starting the process.
Times runTool(const QString &program, const QStringList &args)
{
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(program, args);
    // Waits without a time limit; the child has to be reaped before its CPU time shows up in the
    // second reading.
    p.waitForFinished(-1);
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
    return {t.elapsed() / 1000.0, cpuSeconds(RUSAGE_CHILDREN) - before, ok};
}

// Runs one export to its end and times it. The CPU reading covers the whole process, so the
// exporter's own threads are counted too.
Times runExport(const std::shared_ptr<OVLExporter> &e)
{
    bool ended = false;
    bool finished = false;
    // Sleeps until the end is announced: a polling wait would count its own wake-ups as ours.
    QEventLoop loop;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // The observer is in place before the export starts and listens to this exporter alone; the
    // empty name lets one handler see all three endings. It writes to locals by reference, so it
    // must not outlast this function.
    plat::ObserverGuard guard(center, center.addObserver(QString(), e.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
            n.name == OVLExportAbortedNotification) {
            ended = true;
            finished = n.name == OVLExportFinishedNotification;
            loop.quit();
        }
    }));
    const double before = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer t;
    t.start();
    e->exportFiles();
    // The end may be announced from within exportFiles. Calling quit on a loop that is not yet
    // running has no effect, so entering exec then would wait forever.
    if (!ended)
        loop.exec();
    if (!finished)
        std::fprintf(stderr, "the export failed\n");
    return {t.elapsed() / 1000.0, cpuSeconds(RUSAGE_SELF) - before, finished};
}

void writeFile(const QString &path, qint64 size, const QByteArray &block)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    // Repeats the block and cuts the last piece to fit: with the 1 MiB block a 16 KiB file takes
    // one short write and a 2 MiB file two full ones.
    for (qint64 left = size; left > 0; left -= block.size())
        f.write(block.constData(), std::min<qint64>(left, block.size()));
}

// False when a run of either side failed: its figures are printed but must not stand.
bool report(const char *what, const std::vector<Times> &ours, const std::vector<Times> &theirs)
{
    bool all = true;
    // Needs one reference entry for each of ours, paired by round.
    for (size_t i = 0; i < ours.size(); ++i) {
        all = all && ours[i].ok && theirs[i].ok;
        // Here the ratio is ours / reference, so below 1 ours is cheaper. A reference too short to
        // register any CPU time prints 0.00 instead of dividing by zero.
        std::printf("%s round %zu: ours %.2f s wall %.2f s CPU, reference %.2f s wall %.2f s CPU, ratio wall %.2f CPU %.2f%s\n",
                    what, i + 1, ours[i].wall, ours[i].cpu, theirs[i].wall, theirs[i].cpu, ours[i].wall / theirs[i].wall,
                    theirs[i].cpu > 0 ? ours[i].cpu / theirs[i].cpu : 0.0, ours[i].ok && theirs[i].ok ? "" : " (a run failed)");
    }
    std::fflush(stdout);
    return all;
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    int fileMiB = 100, treeMiB = 1024, files = 10000, rounds = 3;
    QString base = QDir::currentPath();
    const QStringList args = app.arguments();
    // Options come in pairs, and the inner ++i steps over the value. The bound means that a last
    // option without a value is ignored, as are unknown words.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--file-mib"))
            fileMiB = args[++i].toInt();
        else if (args[i] == QLatin1String("--tree-mib"))
            treeMiB = args[++i].toInt();
        else if (args[i] == QLatin1String("--files"))
            files = args[++i].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir"))
            base = args[++i];
    }
    // The process id keeps runs that share a base folder apart, and a single removal of root at
    // the end clears everything.
    const QString root = base + QStringLiteral("/bench-exporter-%1").arg(QCoreApplication::applicationPid());
    const QString tree = root + QStringLiteral("/tree");
    // The exports' history goes to a domain of the run's own, not the user's.
    QDir().mkpath(root + QStringLiteral("/config"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
    // Every listed file is a reference that holds a descriptor.
    rlimit files_limit{};
    getrlimit(RLIMIT_NOFILE, &files_limit);
    // Raises the soft limit as far as the hard one, which needs no privilege. A soft limit of
    // 1024, a common default, would be too low for 10,000 listed files.
    files_limit.rlim_cur = files_limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files_limit);
    // A fixed seed gives the same bytes in every run, so results from different runs rest on the
    // same input.
    std::mt19937 random(7);
    QByteArray block(1 << 20, 0);
    for (char &c : block)
        c = char(random());

    std::vector<Times> ours, theirs;
    bool ok = true;
    // Copies `item` into a fresh folder with the exporter and with `cp` (arguments first), in turn.
    const auto copyRounds = [&](const QString &item, const QStringList &cpArguments) {
        ours.clear();
        theirs.clear();
        for (int r = 0; r < rounds; ++r) {
            // Each round copies into new, empty folders, so neither side has to replace existing
            // files.
            const QString a = root + QStringLiteral("/ours%1").arg(r), b = root + QStringLiteral("/cp%1").arg(r);
            QDir().mkpath(a);
            QDir().mkpath(b);
            auto e = OVLExporter::make<OVLLocalExporter>();
            e->setPath(a);
            e->setPathIsDir(true);
            e->setReplacementPolicy(kOVLReplace);
            e->setLocalFilePaths({item});
            // Which side copies first alternates: the second may find more of the source cached.
            if (r % 2 == 0) {
                ours.push_back(runExport(e));
                // cp takes its options first, then the source, then the target folder, so a tree
                // ends up as a subfolder of b.
                theirs.push_back(runTool(QStringLiteral("cp"), cpArguments + QStringList{item, b}));
            } else {
                theirs.push_back(runTool(QStringLiteral("cp"), cpArguments + QStringList{item, b}));
                ours.push_back(runExport(e));
            }
            // Both figures are already taken, so the removal is not timed; it also keeps disk use
            // to one round's copies.
            QDir(a).removeRecursively();
            QDir(b).removeRecursively();
        }
    };
    if (fileMiB > 0) {
        const QString one = root + QStringLiteral("/one.bin");
        // Widened before the shift, as 2048 MiB would already overflow a 32-bit int.
        writeFile(one, qint64(fileMiB) << 20, block);
        copyRounds(one, {});
        // report stands on the left so that its figures are printed even if an earlier part has
        // failed.
        ok = report("one file (cp)", ours, theirs) && ok;
    }
    if (treeMiB > 0) {
        // A quarter in 16 KiB files, a quarter in 2 MiB files, half in 64 MiB files.
        const qint64 total = qint64(treeMiB) << 20;
        int n = 0;
        for (const auto &[share, size] : {std::pair{4, qint64(16) << 10}, std::pair{4, qint64(2) << 20}, std::pair{2, qint64(64) << 20}}) {
            // For 1024 MiB this gives 16,384 files of 16 KiB, 128 of 2 MiB and 8 of 64 MiB. At
            // least one file of each size is made, so a very small request yields a larger tree
            // than asked for.
            const qint64 count = std::max<qint64>(1, total / share / size);
            for (qint64 i = 0; i < count; ++i, ++n) {
                // n runs on across the three sizes, which keeps the file names unique. File 17
                // goes to d1/e2; as 16 and 5 share no factor, the files spread over 80 folders.
                const QString folder = tree + QStringLiteral("/d%1/e%2").arg(n % 16).arg(n % 5);
                QDir().mkpath(folder);
                writeFile(folder + QStringLiteral("/f%1.bin").arg(n), size, block);
            }
        }
        copyRounds(tree, {QStringLiteral("-r")});
        ok = report("tree (cp -r)", ours, theirs) && ok;
    }
    if (files <= 0) {
        QDir(root).removeRecursively();
        return ok ? 0 : 1;
    }

    const QString from = root + QStringLiteral("/from"), to = root + QStringLiteral("/to");
    QDir().mkpath(from);
    QDir().mkpath(to);
    QStringList names;
    for (int i = 0; i < files; ++i) {
        // The files stay empty, so the rounds below measure the cost of the renames and not of any
        // data.
        names.append(QStringLiteral("take%1.aif").arg(i));
        QFile f(from + QLatin1Char('/') + names.last());
        f.open(QIODevice::WriteOnly);
    }
    ours.clear();
    theirs.clear();
    // The order is fixed here: ours moves the files from one folder to the other and mv brings
    // them back, which leaves every round the same starting point.
    for (int r = 0; r < rounds; ++r) {
        QStringList paths;
        for (const QString &name : names)
            paths.append(from + QLatin1Char('/') + name);
        auto e = OVLExporter::make<OVLLocalExporter>();
        e->setPath(to);
        e->setPathIsDir(true);
        // This turns the export into a move; the other parts leave it unset and copy.
        e->setDeletesOriginalFiles(true);
        e->setReplacementPolicy(kOVLReplace);
        e->setLocalFilePaths(paths);
        ours.push_back(runExport(e));
        QStringList back;
        for (const QString &name : names)
            back.append(to + QLatin1Char('/') + name);
        // mv takes the target folder as its last argument.
        back.append(from);
        theirs.push_back(runTool(QStringLiteral("mv"), back));
    }
    ok = report("move", ours, theirs) && ok;
    QDir(root).removeRecursively();
    return ok ? 0 : 1;
}
