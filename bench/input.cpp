// CPU time per second of mixed 48 kHz stereo audio: the capture engine with three live device
// sources (the monitors of three null sinks, each with a player), delivering the mix and each
// track, against three parec processes capturing the same monitors for the same time. Needs the
// private sound server (eval "$(scripts/start-services)").
#include "AudioUtil.h"
#include "BenchHelp.h"
#include "BenchTools.h"
#include "OVLAudioInput.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <memory>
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
        sh("sox -n -r 48000 -c 2 -b 16 " + file + " synth 120 sine 440 vol 0.5 2>/dev/null");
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

// CPU seconds this process spent on the engine from its making to its stop, as parec's figure
// holds its connecting and its ending; *span the wall seconds of that, frames of mix delivered.
double engineCpu(bool tracks, uint64_t *frames, double *span)
{
    const auto start = std::chrono::steady_clock::now();
    const double before = selfCpu();
    auto in = std::make_unique<OVLAudioInput>();
    const AudioStreamBasicDescription f0{48000, kAudioFormatLinearPCM,
                                         kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
    for (const char *s : kSinks) {
        AudioStreamBasicDescription f = f0;
        int32_t slot = -1;
        if (in->addAudioInputWithUID(QString::fromUtf8(s) + ".monitor", 0, &f, &slot) != 0)
            return -1;
    }
    if (in->createGraph(f0) != 0)
        return -1;
    in->setSendIndividualTracks(tracks);
    Sink sink;
    in->startAllInput();
    in->startOutput(&sink, nullptr);
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    in->stop();
    in.reset();
    *frames = sink.frames;
    *span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return selfCpu() - before;
}

// CPU seconds of three parec processes capturing the same monitors for kSeconds, in fragments of
// the length the engine's devices ask for (parec's default is far longer).
double parecCpu()
{
    std::vector<pid_t> pids;
    for (const char *s : kSinks)
        pids.push_back(spawn({"parec", "-d", std::string(s) + ".monitor", "--raw", "--format=float32le",
                              "--rate=48000", "--channels=2", "--latency-msec=10"}));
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

// Rounds of the engine and the three parecs in turns, which goes first alternating; each side's
// CPU per second of its life, the ratio taken per round.
void BM_ThreeSourcesCpuVsParec(benchmark::State &state)
{
    const bool tracks = state.range(0) != 0;
    Sources sources;
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        uint64_t frames = 0;
        double a = 0, b = 0, span = 0;
        if (ratios.size() % 2 == 0) {
            a = engineCpu(tracks, &frames, &span);
            b = parecCpu();
        } else {
            b = parecCpu();
            a = engineCpu(tracks, &frames, &span);
        }
        if (a < 0 || b <= 0 || frames == 0) {
            state.SkipWithError("no sound server (run scripts/start-services)");
            return;
        }
        ours.push_back(a / span * 1e3);
        theirs.push_back(b / kSeconds * 1e3);
        ratios.push_back(ours.back() / theirs.back());
        std::printf("  tracks %d, round %zu: engine %.2f ms CPU per s (%.2f s mixed), 3 x parec %.2f: %.2f\n",
                    int(tracks), ratios.size(), ours.back(), double(frames) / 48000.0, theirs.back(), ratios.back());
    }
    state.counters["engine_cpu_ms_per_s"] = bench::median(ours);
    state.counters["parec3_cpu_ms_per_s"] = bench::median(theirs);
    state.counters["ratio_median"] = bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_ThreeSourcesCpuVsParec)
    ->ArgName("tracks")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_input [options]\n"
    "CPU per second of mixed 48 kHz stereo: the capture engine with three live device sources (three\n"
    "null sinks with a player each), mix only and mix plus tracks, against three parec processes in\n"
    "10 ms fragments; each side from its start to its end, three rounds in turns, ratio per round.\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n";

QV_BENCHMARK_MAIN(kUsage)
