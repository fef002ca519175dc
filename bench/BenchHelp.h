// Every benchmark program answers --help (or -h) with what it measures and how to run it, and
// exits before any set-up: no input files, players, sound-server streams or timed runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
