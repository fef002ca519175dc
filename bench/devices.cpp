// CPU time per second of captured 48 kHz stereo audio: a device capture record against parec
// capturing the same source for the same time. Needs the private sound server
// (eval "$(scripts/start-services)"); the source is the null sink "test"'s monitor.
#include "AudioRecord.h"
#include "AudioUtil.h"
#include "BenchHelp.h"
#include "BenchTools.h"

#include <benchmark/benchmark.h>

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

// CPU seconds that capturing for kSeconds cost this process.
double recordCpu(uint64_t *frames)
{
    AudioDeviceID dev = 0;
    if (AudioUtilDeviceForUID("test.monitor", &dev) != 0)
        return -1;
    AudioStreamBasicDescription fmt{48000, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked,
                                    8, 1, 8, 2, 32, 0};
    AudioRecord *r = nullptr;
    if (AudioRecordCreate(&r, dev, 0, &fmt, consume, nullptr) != 0) {
        AudioRecordDispose(&r);
        return -1;
    }
    gFrames = 0;
    const double before = selfCpu();
    AudioRecordStart(r);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    AudioRecordStop(r);
    const double used = selfCpu() - before;
    *frames = gFrames;
    AudioRecordDispose(&r);
    return used;
}

// CPU seconds of a parec process capturing the same source for the same time.
double parecCpu()
{
    const char *argv[] = {"parec", "-d", "test.monitor", "--raw", "--format=float32le",
                          "--rate=48000", "--channels=2", nullptr};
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

void BM_CaptureCpuVsParec(benchmark::State &state)
{
    for (auto _ : state) {
        uint64_t frames = 0;
        const double ours = recordCpu(&frames);
        const double theirs = parecCpu();
        if (ours < 0 || theirs <= 0) {
            state.SkipWithError("no sound server (run scripts/start-services)");
            return;
        }
        state.counters["record_cpu_ms_per_s"] = ours / kSeconds * 1e3;
        state.counters["parec_cpu_ms_per_s"] = theirs / kSeconds * 1e3;
        state.counters["ratio_record_to_parec"] = ours / theirs;
        state.counters["captured_s"] = double(frames) / 48000.0;
    }
}
BENCHMARK(BM_CaptureCpuVsParec)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_devices [options]\n"
    "CPU per second of 48 kHz stereo captured from the null sink \"test\"'s monitor through\n"
    "AudioRecord, against parec capturing the same source for the same time.\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n";

QV_BENCHMARK_MAIN(kUsage)
