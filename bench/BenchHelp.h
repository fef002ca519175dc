// Every benchmark program answers --help (or -h) with what it measures and how to run it, and
// exits before any set-up: no input files, players, sound-server streams or timed runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Call first in main, before QCoreApplication or anything that starts work. With
// googleBenchmarkOptions the library's own options (filters, repetitions) follow the text.
inline void answerHelp(int argc, char **argv, const char *usage, bool googleBenchmarkOptions = true)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") != 0 && std::strcmp(argv[i], "-h") != 0)
            continue;
        std::fputs(usage, stdout);
        if (googleBenchmarkOptions) {
            std::fputs("\nGoogle Benchmark options:\n", stdout);
            std::fflush(stdout);
            benchmark::PrintDefaultHelp();
        }
        std::fflush(stdout);
        std::exit(0);
    }
}

// Console reporter that keeps one figure per benchmark (its function and arguments, as
// "BM_Name/4096") for the ratios a program prints after the table: each run's, replaced by the
// median's when the runs are repeated, since the last repetition alone would stand for all.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    // The figure of a run, or none (NaN) when the run has none.
    explicit FigureReporter(std::function<double(const Run &)> figure) : mFigure(std::move(figure)) {}
    std::map<std::string, double> figures;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type != Run::RT_Iteration && !median)
                continue;
            const double v = mFigure(r);
            const std::string &args = r.run_name.args;
            if (v == v)
                figures[r.run_name.function_name + (args.empty() ? "" : "/" + args)] = v;
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::function<double(const Run &)> mFigure;
};

// A run's bytes per second, for FigureReporter.
inline double bytesPerSecond(const benchmark::BenchmarkReporter::Run &r)
{
    const auto it = r.counters.find("bytes_per_second");
    return it == r.counters.end() ? std::nan("") : double(it->second.value);
}

} // namespace bench

// BENCHMARK_MAIN with a --help text of the program's own.
#define QV_BENCHMARK_MAIN(usage)                                                                   \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        bench::answerHelp(argc, argv, usage);                                                      \
        benchmark::Initialize(&argc, argv);                                                        \
        if (benchmark::ReportUnrecognizedArguments(argc, argv))                                    \
            return 1;                                                                              \
        benchmark::RunSpecifiedBenchmarks();                                                       \
        benchmark::Shutdown();                                                                     \
        return 0;                                                                                  \
    }
