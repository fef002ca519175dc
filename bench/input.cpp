// CPU time per second of mixed 48 kHz stereo audio: the capture engine with three live device
// sources (the monitors of three null sinks, each with a player), delivering the mix and each
// track, against three parec processes capturing the same monitors for the same time. Needs the
// private sound server (eval "$(scripts/start-services)").
#include "AudioUtil.h"
#include "BenchHelp.h"
#include "BenchTools.h"
#include "OVLAudioInput.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using bench::cpuSeconds;
using bench::selfCpu;

constexpr double kSeconds = 5.0;
const char *const kSinks[] = {"bench_input_a", "bench_input_b", "bench_input_c"};

std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

pid_t spawn(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Three null sinks, each with a tone playing into it; removed at the end.
struct Sources {
    std::vector<std::string> modules;
    std::vector<pid_t> players;
    Sources()
    {
        const char *dir = getenv("QV_SERVICES_DIR"); // the private services' own folder
        const std::string file = std::string(dir ? dir : ".") + "/bench-input-tone.wav";
        sh("sox -n -r 48000 -c 2 -b 16 " + file + " synth 30 sine 440 vol 0.5 2>/dev/null");
        for (const char *s : kSinks) {
            modules.push_back(sh(std::string("pactl load-module module-null-sink sink_name=") + s +
                                 " rate=48000 channels=2"));
            players.push_back(spawn({"paplay", "-d", s, file}));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // new sinks reach short blocks
    }
    ~Sources()
    {
        for (pid_t p : players)
            if (p > 0)
                kill(p, SIGTERM);
        for (const auto &m : modules)
            if (!m.empty())
                sh("pactl unload-module " + m);
    }
};

struct Sink : OVLAudioInputReceiving {
    std::atomic<uint64_t> frames{0};
    volatile float acc = 0;
    void touch(AudioBufferList *list)
    {
        const float *p = static_cast<const float *>(list->mBuffers[0].mData);
        float a = 0;
        for (uint32_t i = 0; i < list->mBuffers[0].mDataByteSize / 4; ++i)
            a += p[i];
        acc = a;
    }
    void audioInput(OVLAudioInput *, AudioBufferList *mix, uint32_t n) override
    {
        touch(mix);
        frames += n;
    }
    void audioInput(OVLAudioInput *, AudioBufferList *b, uint32_t, uint32_t) override { touch(b); }
};

// CPU seconds this process spent running the engine for kSeconds; frames of mix delivered.
double engineCpu(bool tracks, uint64_t *frames)
{
    OVLAudioInput in;
    const AudioStreamBasicDescription f0{48000, kAudioFormatLinearPCM,
                                         kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
    for (const char *s : kSinks) {
        AudioStreamBasicDescription f = f0;
        int32_t slot = -1;
        if (in.addAudioInputWithUID(QString::fromUtf8(s) + ".monitor", 0, &f, &slot) != 0)
            return -1;
    }
    if (in.createGraph(f0) != 0)
        return -1;
    in.setSendIndividualTracks(tracks);
    Sink sink;
    in.startAllInput();
    in.startOutput(&sink, nullptr);
    // Steady state only: from the first mixed block on.
    for (int i = 0; i < 500 && sink.frames == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double before = selfCpu();
    const uint64_t first = sink.frames;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double used = selfCpu() - before;
    *frames = sink.frames - first;
    in.stop();
    return used;
}

// CPU seconds of three parec processes capturing the same monitors for kSeconds.
double parecCpu()
{
    std::vector<pid_t> pids;
    for (const char *s : kSinks)
        pids.push_back(spawn({"parec", "-d", std::string(s) + ".monitor", "--raw",
                              "--format=float32le", "--rate=48000", "--channels=2"}));
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    double total = 0;
    for (pid_t pid : pids) {
        if (pid <= 0)
            return -1;
        kill(pid, SIGINT);
        int status = 0;
        rusage u{};
        wait4(pid, &status, 0, &u);
        total += cpuSeconds(u);
    }
    return total;
}

void BM_ThreeSourcesCpuVsParec(benchmark::State &state)
{
    const bool tracks = state.range(0) != 0;
    Sources sources;
    for (auto _ : state) {
        uint64_t frames = 0;
        const double ours = engineCpu(tracks, &frames);
        const double theirs = parecCpu();
        if (ours < 0 || theirs <= 0) {
            state.SkipWithError("no sound server (run scripts/start-services)");
            return;
        }
        const double mixed = double(frames) / 48000.0;
        state.counters["engine_cpu_ms_per_s"] = mixed > 0 ? ours / mixed * 1e3 : 0;
        state.counters["parec3_cpu_ms_per_s"] = theirs / kSeconds * 1e3;
        state.counters["ratio_engine_to_parec3"] =
            mixed > 0 ? (ours / mixed) / (theirs / kSeconds) : 0;
        state.counters["mixed_s"] = mixed;
    }
}
BENCHMARK(BM_ThreeSourcesCpuVsParec)
    ->ArgName("tracks")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_input [options]\n"
    "CPU per second of mixed 48 kHz stereo: the capture engine with three live device sources (three\n"
    "null sinks with a player each), mix only and mix plus tracks, against three parec processes.\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n";

QV_BENCHMARK_MAIN(kUsage)
