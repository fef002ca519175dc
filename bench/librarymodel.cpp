// Loading a library package of 10,000 tracks (original and meta list each) in 100 groups, as a
// ratio to `find -type f` listing the same tree in the same run. Rounds interleave the two.
#include "BenchHelp.h"
#include "OVLLibraryModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "Usage: bench_librarymodel [ROUNDS]\n"
    "Loads a library package of 10,000 tracks (an original and a meta list each) in 100 groups\n"
    "with the library model, and lists the same tree with `find -type f`, ROUNDS times each\n"
    "(default 5), interleaved. Prints CPU and wall time of each and their ratio. Needs about\n"
    "100 MB of free inodes' worth of small files under ~/.cache; removes them at the end.\n";

double cpuSeconds(const rusage &r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Times {
    double cpu = 0, wall = 0;
};

Times loadOnce(const QString &package, int *tracks)
{
    rusage before{}, after{};
    QElapsedTimer wall;
    getrusage(RUSAGE_SELF, &before);
    wall.start();
    auto library = OVLLibraryModel::initWithPath(package);
    library->reload();
    *tracks = library->fileCountInGroup({});
    const double w = double(wall.nsecsElapsed()) / 1e9;
    getrusage(RUSAGE_SELF, &after);
    return {cpuSeconds(after) - cpuSeconds(before), w};
}

Times findOnce(const QString &package)
{
    QElapsedTimer wall;
    wall.start();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execlp("find", "find", QFile::encodeName(package).constData(), "-type", "f", nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {cpuSeconds(usage), double(wall.nsecsElapsed()) / 1e9};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir dir(QDir::homePath() + "/.cache/qv-bench-XXXXXX");
    const QString package = dir.path() + "/Library.qvpl";
    for (int g = 0; g < 100; ++g) {
        const QString group = QStringLiteral("%1/Group %2").arg(package).arg(g);
        QDir().mkpath(group);
        for (int t = 0; t < 100; ++t) {
            for (const char *member : {"original.m4a", "meta.plist"}) {
                QFile f(QStringLiteral("%1/Take %2.%3").arg(group).arg(t).arg(QLatin1String(member)));
                f.open(QIODevice::WriteOnly);
            }
        }
    }
    std::vector<double> loadCpu, loadWall, findCpu, findWall;
    int tracks = 0;
    for (int r = 0; r < rounds; ++r) {
        const Times l = loadOnce(package, &tracks);
        const Times f = findOnce(package);
        loadCpu.push_back(l.cpu);
        loadWall.push_back(l.wall);
        findCpu.push_back(f.cpu);
        findWall.push_back(f.wall);
        std::printf("round %d: load %.3f s CPU (%.3f s wall), find %.3f s CPU (%.3f s wall)\n", r + 1, l.cpu, l.wall,
                    f.cpu, f.wall);
    }
    std::printf("tracks loaded: %d\n", tracks);
    std::printf("median: load %.3f s CPU, %.3f s wall; find %.3f s CPU, %.3f s wall\n", median(loadCpu),
                median(loadWall), median(findCpu), median(findWall));
    std::printf("ratio load / find: %.1f CPU, %.1f wall\n", median(loadCpu) / median(findCpu),
                median(loadWall) / median(findWall));
    return 0;
}
