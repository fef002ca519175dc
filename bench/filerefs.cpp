// File references: path() calls per second (descriptor-backed and without a descriptor, as when
// the share of the open-file limit is used up), and creating 10,000 references from paths.
// stat() of the same path is printed beside them as the floor one system call sets.
#include "BenchHelp.h"
#include "OVLFileRef.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

struct Files {
    QTemporaryDir dir{QDir::homePath() + "/.cache/qv-bench-XXXXXX"};
    QStringList paths;
    Files()
    {
        for (int i = 0; i < 10000; ++i) {
            QString p = dir.path() + QStringLiteral("/folder%1/file%2.wav").arg(i / 1000).arg(i);
            QDir().mkpath(p.section('/', 0, -2));
            QFile f(p);
            f.open(QIODevice::WriteOnly);
            paths << p;
        }
    }
};

Files &files()
{
    static Files f;
    return f;
}

void BM_Stat(benchmark::State &state)
{
    QByteArray p = QFile::encodeName(files().paths.first());
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(p.constData(), &st));
    state.SetItemsProcessed(state.iterations());
}

void BM_Path(benchmark::State &state)
{
    auto ref = OVLFileRef::fileRefWithPath(files().paths.first());
    for (auto _ : state)
        benchmark::DoNotOptimize(ref->path());
    state.SetItemsProcessed(state.iterations());
    state.counters["descriptor"] = ref->fsRef()->holdsDescriptor();
}

// References made while no descriptor may be taken keep device, inode and last path.
void BM_PathWithoutDescriptor(benchmark::State &state)
{
    OVLRaiseOpenFileLimit();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0; // budget 0: no reference takes a descriptor
    setrlimit(RLIMIT_NOFILE, &none);
    auto ref = OVLFileRef::fileRefWithPath(files().paths.first());
    setrlimit(RLIMIT_NOFILE, &saved);
    for (auto _ : state)
        benchmark::DoNotOptimize(ref->path());
    state.SetItemsProcessed(state.iterations());
    state.counters["descriptor"] = ref->fsRef()->holdsDescriptor();
}

void BM_Create10000FromPaths(benchmark::State &state)
{
    const QStringList &paths = files().paths;
    std::vector<OVLFileRef::Ptr> refs;
    refs.reserve(paths.size());
    for (auto _ : state) {
        for (const QString &p : paths)
            refs.push_back(OVLFileRef::fileRefWithPath(p));
        state.PauseTiming();
        refs.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * paths.size());
}

BENCHMARK(BM_Stat);
BENCHMARK(BM_Path);
BENCHMARK(BM_PathWithoutDescriptor);
BENCHMARK(BM_Create10000FromPaths)->Unit(benchmark::kMillisecond);

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_filerefs [options]\n"
    "File references: path() calls per second (with and without a descriptor) against stat() of the\n"
    "same path, and creating 10,000 references from paths.\n"
    "Example: bench_filerefs --benchmark_min_time=0.5\n";

QV_BENCHMARK_MAIN(kUsage)
