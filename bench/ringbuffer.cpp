// Byte ring throughput: one locked write plus one read of a block, against memcpy of the same
// block (one copy, hot in cache) and against the two copies any ring makes (in and out of a
// staging block of the ring's size at a moving offset). Prints both ratios at the end.
#include "BenchHelp.h"
#include "RingBufferData.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSlotRingBytes = 2u << 20; // the capture engine's slot ring

// Source, destination and staging blocks cache-line aligned in every case, as the ring's block
// is, so that the cases differ only in what they do.
struct Block {
    uint8_t *data;
    explicit Block(size_t n, int fill = 0) : data(static_cast<uint8_t *>(aligned_alloc(64, (n + 63) / 64 * 64)))
    {
        memset(data, fill, n);
    }
    ~Block() { free(data); }
};

void BM_Memcpy(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    Block src(n, 1), dst(n);
    for (auto _ : state) {
        memcpy(dst.data, src.data, n);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_MemcpyInOut(benchmark::State &state)
{
    size_t n = size_t(state.range(0));
    Block src(n, 1), dst(n), staging(kSlotRingBytes);
    size_t offset = 0;
    for (auto _ : state) {
        memcpy(staging.data + offset, src.data, n);
        memcpy(dst.data, staging.data + offset, n);
        offset = (offset + n) % kSlotRingBytes; // the block sizes divide the ring's size
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_RingWriteRead(benchmark::State &state)
{
    uint32_t n = uint32_t(state.range(0));
    Block src(n, 1), dst(n);
    RingBufferData *ring = nullptr;
    RingBufferDataCreate(&ring, kSlotRingBytes);
    for (auto _ : state) {
        RingBufferDataLock(ring);
        RingBufferDataWrite(ring, src.data, int32_t(n));
        RingBufferDataUnlock(ring);
        RingBufferDataLock(ring);
        uint32_t len = n;
        RingBufferDataRead(ring, dst.data, &len);
        RingBufferDataUnlock(ring);
        benchmark::DoNotOptimize(dst.data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
    RingBufferDataDispose(&ring);
}

BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10);
BENCHMARK(BM_MemcpyInOut)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10);
BENCHMARK(BM_RingWriteRead)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10);

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_ringbuffer [options]\n"
    "Byte ring throughput (one locked write and one read of a block) against memcpy of the same block\n"
    "and against two memcpy calls of it (the two copies a ring makes); prints both ratios.\n"
    "Example: bench_ringbuffer --benchmark_min_time=0.5\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    benchmark::Initialize(&argc, argv);
    bench::FigureReporter reporter(bench::bytesPerSecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int size : {4 << 10, 64 << 10, 256 << 10}) {
        std::string arg = "/" + std::to_string(size);
        auto m = reporter.figures.find("BM_Memcpy" + arg);
        auto io = reporter.figures.find("BM_MemcpyInOut" + arg);
        auto r = reporter.figures.find("BM_RingWriteRead" + arg);
        if (m == reporter.figures.end() || io == reporter.figures.end() || r == reporter.figures.end())
            continue;
        printf("%3d KiB blocks: ring / memcpy %.2f, ring / memcpy in+out %.2f\n", size >> 10,
               r->second / m->second, r->second / io->second);
    }
    benchmark::Shutdown();
    return 0;
}
