// Opening a library package of 10,000 tracks to its full listing, as a whole process, against
// `find -printf %T@` (which lists and stats every file too) and `find -type f` (which only lists)
// over the same tree. Rounds interleave the three; which side goes first alternates.
#include "BenchHelp.h"
#include "BenchTools.h"
#include "OVLLibraryModel.h"
#include "OVLLibraryPackage.h"
#include "PropertyList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: bench_librarymodel [ROUNDS]\n"
    "Builds a library package of 10,000 tracks (an original and a meta list each, 20,000 files) in\n"
    "100 groups under ~/.cache, then ROUNDS times (default 7), interleaved: this program run again\n"
    "with --open (the library model opens the package and lists every track, then the process\n"
    "ends), `find PACKAGE -printf %T@\\n` and `find PACKAGE -type f`, each a whole process started\n"
    "through bench_launch and timed by wait4 (CPU = user + system, wall time). Prints each round\n"
    "and the ranges and medians of CPU and of the ratios ours / find. Removes the package at the end.\n"
    "\n"
    "bench_librarymodel --open PACKAGE TRACKS: opens the package and exits 0 when it lists TRACKS.\n";

constexpr int kGroups = 100;
constexpr int kTracksPerGroup = 100;

// The package as the program files recordings: the package markers, group folders, and per
// track an original and its meta list.
bool buildPackage(const QString &package)
{
    if (!OVLLibraryPackage::createPackage(package))
        return false;
    const QByteArray audio(4096, '\0');
    const QByteArray meta =
        plat::dataFromPropertyList(QVariantMap{{QStringLiteral("User"), QVariantMap{}}}, plat::PlistFormat::Binary);
    for (int g = 0; g < kGroups; ++g) {
        const QString group = QStringLiteral("%1/Group %2").arg(package).arg(g + 1);
        if (!QDir().mkpath(group))
            return false;
        for (int t = 0; t < kTracksPerGroup; ++t) {
            const QString base = QStringLiteral("%1/Take %2").arg(group).arg(t + 1);
            for (const auto &[suffix, bytes] : {std::pair{".original.m4a", &audio}, {".meta.plist", &meta}}) {
                QFile f(base + QLatin1String(suffix));
                if (!f.open(QIODevice::WriteOnly) || f.write(*bytes) != bytes->size())
                    return false;
            }
        }
    }
    return true;
}

// The measured side: what the program does to open its library, and nothing more.
int openLibrary(const char *package, int expected)
{
    const double start = bench::selfCpu();
    auto library = OVLLibraryModel::initWithPath(QFile::decodeName(package));
    if (!library)
        return 2;
    library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
    library->reload();
    const int tracks = library->fileCountInGroup({});
    std::printf("%d tracks, %.1f ms CPU from the start of the open\n", tracks, (bench::selfCpu() - start) * 1e3);
    std::fflush(stdout);
    // The program keeps its library open until it quits: taking the model down is no part of
    // opening it (the kernel still closes the descriptors at the exit, on this process's time).
    std::_Exit(tracks == expected ? 0 : 1);
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    if (argc == 4 && std::strcmp(argv[1], "--open") == 0)
        return openLibrary(argv[2], std::atoi(argv[3]));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    QTemporaryDir dir(QDir::homePath() + "/.cache/qv-bench-XXXXXX");
    const QString package = dir.path() + "/Library.qvpl";
    if (!dir.isValid() || !buildPackage(package)) {
        std::fprintf(stderr, "cannot build the package under %s\n", qPrintable(dir.path()));
        return 1;
    }
    const std::string pkg = QFile::encodeName(package).toStdString();
    const std::vector<std::vector<std::string>> sides = {
        {bench::selfPath(), "--open", pkg, std::to_string(kGroups * kTracksPerGroup)},
        {"find", pkg, "-printf", "%T@\\n"},
        {"find", pkg, "-type", "f"},
    };
    // Warm the caches once, so that no side pays for reading the folders from disk.
    for (const auto &side : sides)
        if (!bench::measureProcess(side).ok) {
            std::fprintf(stderr, "%s failed\n", side[0].c_str());
            return 1;
        }

    std::vector<double> ours, printfCpu, typeCpu, vsPrintf, vsType, wallVsPrintf;
    for (int r = 0; r < rounds; ++r) {
        std::vector<bench::ProcessCost> cost(sides.size());
        for (size_t i = 0; i < sides.size(); ++i) {
            const size_t side = r % 2 == 0 ? i : sides.size() - 1 - i;
            cost[side] = bench::measureProcess(sides[side]);
            if (!cost[side].ok) {
                std::fprintf(stderr, "%s failed\n", sides[side][0].c_str());
                return 1;
            }
        }
        ours.push_back(cost[0].cpu);
        printfCpu.push_back(cost[1].cpu);
        typeCpu.push_back(cost[2].cpu);
        vsPrintf.push_back(cost[0].cpu / cost[1].cpu);
        vsType.push_back(cost[0].cpu / cost[2].cpu);
        wallVsPrintf.push_back(cost[0].wall / cost[1].wall);
        std::printf("round %d: open %.3f s CPU (%.3f s wall, %.1f MiB); find -printf %.3f s CPU (%.3f s wall); "
                    "find -type f %.3f s CPU\n",
                    r + 1, cost[0].cpu, cost[0].wall, cost[0].peakMiB, cost[1].cpu, cost[1].wall, cost[2].cpu);
        std::fflush(stdout);
    }
    std::printf("CPU: open %s s (median %.3f), find -printf %s s (median %.3f), find -type f %s s (median %.3f)\n",
                bench::range(ours, "%.3f").c_str(), bench::median(ours), bench::range(printfCpu, "%.3f").c_str(),
                bench::median(printfCpu), bench::range(typeCpu, "%.3f").c_str(), bench::median(typeCpu));
    std::printf("open / find -printf %%T@: CPU %s (median %.2f), wall median %.2f\n",
                bench::range(vsPrintf, "%.2f").c_str(), bench::median(vsPrintf), bench::median(wallVsPrintf));
    std::printf("open / find -type f: CPU %s (median %.2f)\n", bench::range(vsType, "%.2f").c_str(),
                bench::median(vsType));
    return 0;
}
