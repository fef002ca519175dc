// CPU time per second of captured 48 kHz stereo audio: a device capture record against parec
// capturing the same source for the same time. Needs the private sound server
// (eval "$(scripts/start-services)"); the source is the null sink "test"'s monitor.
#include "AudioRecord.h"
#include "AudioUtil.h"
#include "BenchHelp.h"
#include "BenchTools.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using bench::cpuSeconds;
using bench::selfCpu;

constexpr double kSeconds = 5.0;

std::atomic<uint64_t> gFrames{0};
volatile float gSink = 0;

// Runs on the device's I/O thread: touches the samples as a ring write would read them.
OSStatus consume(void *, uint32_t *, const AudioTimeStamp *, uint32_t, uint32_t frames,
                 AudioBufferList *data)
{
    const float *p = static_cast<const float *>(data->mBuffers[0].mData);
    float acc = 0;
    for (uint32_t i = 0; i < frames * 2; ++i)
        acc += p[i];
    gSink = acc;
    gFrames += frames;
    return 0;
}

// CPU seconds that capturing for kSeconds cost this process, from making the record to disposing
// of it, as parec's figure holds its connecting and its ending.
double recordCpu(uint64_t *frames)
{
    AudioDeviceID dev = 0;
    if (AudioUtilDeviceForUID("test.monitor", &dev) != 0)
        return -1;
    AudioStreamBasicDescription fmt{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked,
                                    8, 1, 8, 2, 32, 0};
    AudioRecord *r = nullptr;
    const double before = selfCpu();
    if (AudioRecordCreate(&r, dev, 0, &fmt, consume, nullptr) != 0) {
        AudioRecordDispose(&r);
        return -1;
    }
    gFrames = 0;
    AudioRecordStart(r);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    AudioRecordStop(r);
    *frames = gFrames;
    AudioRecordDispose(&r);
    return selfCpu() - before;
}

// CPU seconds of a parec process capturing the same source for the same time, in fragments of
// the length the device asks for (parec's default is far longer, so it would wake less often).
double parecCpu()
{
    const char *argv[] = {"parec", "-d", "test.monitor", "--raw", "--format=float32le",
                          "--rate=48000", "--channels=2", "--latency-msec=10", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "parec", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    kill(pid, SIGINT);
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    return cpuSeconds(u);
}

// Rounds of ours and parec in turns, which goes first alternating; the ratio is taken per round.
void BM_CaptureCpuVsParec(benchmark::State &state)
{
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        uint64_t frames = 0;
        double a = 0, b = 0;
        if (ratios.size() % 2 == 0) {
            a = recordCpu(&frames);
            b = parecCpu();
        } else {
            b = parecCpu();
            a = recordCpu(&frames);
        }
        if (a < 0 || b <= 0) {
            state.SkipWithError("no sound server (run scripts/start-services)");
            return;
        }
        ours.push_back(a / kSeconds * 1e3);
        theirs.push_back(b / kSeconds * 1e3);
        ratios.push_back(a / b);
        std::printf("  round %zu: AudioRecord %.2f, parec %.2f ms CPU per s (%.2f s captured): %.2f\n", ratios.size(),
                    ours.back(), theirs.back(), double(frames) / 48000.0, ratios.back());
    }
    state.counters["record_cpu_ms_per_s"] = bench::median(ours);
    state.counters["parec_cpu_ms_per_s"] = bench::median(theirs);
    state.counters["ratio_median"] = bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_CaptureCpuVsParec)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_devices [options]\n"
    "CPU per second of 48 kHz stereo captured from the null sink \"test\"'s monitor through\n"
    "AudioRecord, against parec capturing the same source for the same time in 10 ms fragments;\n"
    "five rounds in turns, the ratio AudioRecord / parec per round (median, minimum, maximum).\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n";

QV_BENCHMARK_MAIN(kUsage)
