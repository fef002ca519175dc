// Application capture against `parec --monitor-stream` on the same player's stream: CPU time per
// captured second, and the latency from a tone's start to its first captured block (both
// captures follow the same stream at once). Needs the private sound server
// (eval "$(scripts/start-services)"); run by hand.
#include "AVCapture.h"
#include "BenchHelp.h"
#include "BenchTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using bench::median;

constexpr double kSeconds = 8.0;
constexpr uint32_t kRate = 48000;
// The latency runs play into a null sink of their own, away from the CPU runs' tone.
constexpr const char *kLatencySink = "bench_latency";
qint64 gPlayer = 0;
QString gSinkInput;

uint64_t nowNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

QString sinkInputOf(qint64 pid)
{
    for (int i = 0; i < 100; ++i) {
        QProcess pactl;
        pactl.start("pactl", {"list", "sink-inputs"});
        pactl.waitForFinished();
        for (const QString &block : QString::fromUtf8(pactl.readAllStandardOutput()).split("Sink Input #"))
            if (block.contains(QStringLiteral("application.process.id = \"%1\"").arg(pid)))
                return block.section('\n', 0, 0).trimmed();
        QThread::msleep(50);
    }
    return {};
}

// CPU time (ns, from schedstat) and context switches of each thread of this process.
struct ThreadSample {
    QString name;
    uint64_t cpuNs = 0, switches = 0;
};
std::map<QString, ThreadSample> sampleThreads()
{
    std::map<QString, ThreadSample> out;
    for (const QString &tid : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString base = "/proc/self/task/" + tid + "/";
        QFile f(base + "schedstat"), st(base + "status");
        if (!f.open(QIODevice::ReadOnly) || !st.open(QIODevice::ReadOnly))
            continue;
        ThreadSample t;
        t.cpuNs = f.readAll().split(' ').value(0).toULongLong();
        for (const QByteArray &line : st.readAll().split('\n')) {
            if (line.startsWith("Name:"))
                t.name = QString::fromUtf8(line.mid(5).trimmed());
            else if (line.contains("ctxt_switches:"))
                t.switches += line.split(':').value(1).trimmed().toULongLong();
        }
        out[tid] = t;
    }
    return out;
}

// Per thread that ran between the two samples: CPU ms and context switches per second.
void printThreads(const std::map<QString, ThreadSample> &a, const std::map<QString, ThreadSample> &b, double s)
{
    for (const auto &[tid, t] : b) {
        const auto was = a.find(tid);
        if (was == a.end() || t.cpuNs == was->second.cpuNs)
            continue;
        std::printf("  thread %-16s %6.2f ms CPU/s %7.1f switches/s\n", qPrintable(t.name),
                    double(t.cpuNs - was->second.cpuNs) * 1e-6 / s, double(t.switches - was->second.switches) / s);
    }
}

int32_t sink(void *, const void *, uint32_t, uint32_t frames, uint64_t, AudioStreamBasicDescription)
{
    static std::atomic<uint64_t> total;
    total += frames;
    return 0;
}

// One capture of kSeconds by our client and service in this process: CPU seconds of the whole
// process from making the session to deleting it, as parec's figure holds its connecting and its
// ending; -1 when no capture could be made.
double oursOnce()
{
    AudioStreamBasicDescription d{kRate, kAudioFormatLinearPCM,
                                  kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
    const QStringList devices{"test"};
    const QVariantList processes{gPlayer};
    AVCapture *session = nullptr;
    const double before = bench::selfCpu();
    if (AVCapture::CreateKextInput(&session, sink, nullptr, &d, &devices, &processes, 2))
        return -1;
    session->Start();
    QThread::msleep(1000);
    // The bench's own reading of /proc is left out of our figure (about 0.5-2 ms a round).
    double sampling = bench::selfCpu();
    const auto threadsBefore = sampleThreads();
    sampling = bench::selfCpu() - sampling;
    QThread::msleep(unsigned(kSeconds * 1000) - 2000);
    const double sampledAt = bench::selfCpu();
    printThreads(threadsBefore, sampleThreads(), kSeconds - 2);
    sampling += bench::selfCpu() - sampledAt;
    QThread::msleep(1000);
    session->Stop();
    delete session;
    return bench::selfCpu() - before - sampling;
}

// parec on the same stream for kSeconds: its CPU from wait4 (exact, where /proc counts whole
// clock ticks), start-up included; -1 when it did not start.
double parecOnce()
{
    const std::string stream = ("--monitor-stream=" + gSinkInput).toStdString();
    std::vector<const char *> argv{"parec", stream.c_str(), "--format=float32le", "--rate=48000",
                                   "--channels=2", "--latency-msec=10", "--raw", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "parec", &fa, nullptr, const_cast<char **>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
        return -1;
    QThread::msleep(unsigned(kSeconds * 1000));
    kill(pid, SIGTERM);
    rusage u{};
    int status = 0;
    wait4(pid, &status, 0, &u);
    return bench::cpuSeconds(u);
}

// Ours and parec take turns, so that both see the same machine load, and which goes first
// alternates; the ratio is taken in each round and the median of the rounds reported.
void BM_CaptureCpu(benchmark::State &state)
{
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        double a = 0, b = 0;
        if (ratios.size() % 2 == 0) {
            a = oursOnce();
            b = parecOnce();
        } else {
            b = parecOnce();
            a = oursOnce();
        }
        if (a < 0 || b <= 0) {
            state.SkipWithError(a < 0 ? "no capture" : "parec did not start");
            return;
        }
        ours.push_back(a * 1000 / kSeconds);
        theirs.push_back(b * 1000 / kSeconds);
        ratios.push_back(a / b);
        std::printf("  round %zu: ours %.2f, parec %.2f ms CPU per captured second: %.2f\n", ratios.size(),
                    ours.back(), theirs.back(), ratios.back());
    }
    state.counters["ours_cpu_ms_per_captured_s"] = median(ours);
    state.counters["parec_cpu_ms_per_captured_s"] = median(theirs);
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// ---- latency from a tone's start to its first captured block ------------------------------

// A tone onset that each capture reports once: toneStart is set when the first tone block is
// handed to the player, each side stores the time its first loud block arrived.
struct Onset {
    std::atomic<uint64_t> toneStart{0};
    std::atomic<uint64_t> ours{0}, parec{0};
};
Onset gOnset;

bool loud(const float *s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(s[i]) > 0.05f)
            return true;
    return false;
}

void seen(std::atomic<uint64_t> &slot, const float *s, size_t n)
{
    if (gOnset.toneStart.load() && !slot.load() && loud(s, n)) {
        uint64_t zero = 0;
        slot.compare_exchange_strong(zero, nowNs());
    }
}

// Runs on the capture consumer thread.
int32_t onsetSink(void *, const void *data, uint32_t bytes, uint32_t, uint64_t, AudioStreamBasicDescription)
{
    seen(gOnset.ours, static_cast<const float *>(data), bytes / sizeof(float));
    return 0;
}

pid_t spawnWithPipe(const std::vector<std::string> &args, int childFd, int *ourEnd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    // childFd 0: the child reads fds[0]; childFd 1: the child writes fds[1].
    const int theirs = childFd == 0 ? fds[0] : fds[1];
    *ourEnd = childFd == 0 ? fds[1] : fds[0];
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, theirs, childFd);
    posix_spawn_file_actions_addclose(&fa, *ourEnd);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(theirs);
    return pid;
}

// Reads float PCM from a pipe until it closes, reporting loud blocks to slot.
void readOnsets(int fd, std::atomic<uint64_t> &slot)
{
    std::vector<char> buf(65536);
    size_t carry = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data() + carry, buf.size() - carry);
        if (n <= 0)
            break;
        const size_t have = carry + size_t(n), whole = have / sizeof(float) * sizeof(float);
        seen(slot, reinterpret_cast<const float *>(buf.data()), whole / sizeof(float));
        carry = have - whole;
        std::memmove(buf.data(), buf.data() + whole, carry);
    }
}

void report(benchmark::State &state, const std::vector<double> &ours, const std::vector<double> &theirs)
{
    if (ours.empty()) {
        state.SkipWithError("no onset captured (run scripts/start-services)");
        return;
    }
    std::vector<double> diff;
    for (size_t i = 0; i < ours.size(); ++i)
        diff.push_back(ours[i] - theirs[i]);
    state.counters["onsets"] = double(ours.size());
    state.counters["ours_ms_median"] = median(ours);
    state.counters["parec_ms_median"] = median(theirs);
    state.counters["ours_minus_parec_ms_median"] = median(diff);
    state.counters["ours_ms_max"] = *std::max_element(ours.begin(), ours.end());
    state.counters["parec_ms_max"] = *std::max_element(theirs.begin(), theirs.end());
}

// A tone starting in a stream that both captures already follow.
void BM_ToneToFirstBlock(benchmark::State &state)
{
    constexpr int kOnsets = 15;
    constexpr uint32_t kBlockFrames = 240; // the player is fed 5 ms at a time, in real time
    for (auto _ : state) {
        // The player: pacat reading float PCM from us, silence until a tone starts.
        int toPlayer = -1;
        const pid_t player = spawnWithPipe({"pacat", "--playback", "-d", kLatencySink, "--raw", "--format=float32le",
                                            "--rate=48000", "--channels=2", "--latency-msec=10",
                                            "--client-name=bench-latency"},
                                           0, &toPlayer);
        std::atomic<bool> feeding{true}, tone{false};
        std::thread feeder([&] {
            std::vector<float> block(kBlockFrames * 2);
            uint64_t phase = 0;
            auto next = std::chrono::steady_clock::now();
            while (feeding) {
                const bool on = tone.load();
                for (uint32_t f = 0; f < kBlockFrames; ++f, ++phase) {
                    const float v = on ? 0.5f * float(std::sin(2 * M_PI * 1000 * double(phase) / kRate)) : 0.0f;
                    block[2 * f] = block[2 * f + 1] = v;
                }
                if (on && !gOnset.toneStart.load())
                    gOnset.toneStart = nowNs();
                if (write(toPlayer, block.data(), block.size() * sizeof(float)) < 0)
                    break;
                next += std::chrono::microseconds(kBlockFrames * 1000000ull / kRate);
                std::this_thread::sleep_until(next);
            }
        });
        const QString sinkInput = sinkInputOf(player);

        // parec on the player's stream, read by a thread of ours.
        int fromParec = -1;
        const pid_t parec = spawnWithPipe({"parec", ("--monitor-stream=" + sinkInput).toStdString(),
                                           "--format=float32le", "--rate=48000", "--channels=2",
                                           "--latency-msec=10", "--raw"},
                                          1, &fromParec);
        std::thread reader([&] { readOnsets(fromParec, gOnset.parec); });

        // Ours on the same stream, following the player's process.
        AudioStreamBasicDescription d{kRate, kAudioFormatLinearPCM,
                                      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
        const QStringList devices{kLatencySink};
        const QVariantList processes{qint64(player)};
        AVCapture *session = nullptr;
        const bool capturing = !sinkInput.isEmpty() &&
                               !AVCapture::CreateKextInput(&session, onsetSink, nullptr, &d, &devices, &processes, 2);
        if (capturing)
            session->Start();
        std::vector<double> ours, theirs;
        QThread::msleep(1000); // both streams running
        for (int i = 0; capturing && i < kOnsets; ++i) {
            gOnset.ours = 0;
            gOnset.parec = 0;
            gOnset.toneStart = 0;
            tone = true;
            for (int w = 0; w < 200 && !(gOnset.ours && gOnset.parec); ++w)
                QThread::msleep(5);
            tone = false;
            const uint64_t t0 = gOnset.toneStart, o = gOnset.ours, p = gOnset.parec;
            if (o && p) {
                ours.push_back(double(o - t0) * 1e-6);
                theirs.push_back(double(p - t0) * 1e-6);
            }
            QThread::msleep(600); // the tone's tail has reached both before the next onset
            gOnset.toneStart = 0;
        }
        if (session) {
            session->Stop();
            delete session;
        }
        kill(parec, SIGTERM);
        waitpid(parec, nullptr, 0);
        reader.join();
        close(fromParec);
        feeding = false;
        feeder.join();
        close(toPlayer);
        kill(player, SIGTERM);
        waitpid(player, nullptr, 0);
        report(state, ours, theirs);
    }
}

// A new player: from the moment it is told to start (its process exists, its stream does not
// yet) to the first captured block of its tone. Ours follows the player's process and must find
// its stream and open a monitor stream on it; parec records the sink's monitor, open all along.
void BM_NewPlayerToFirstBlock(benchmark::State &state)
{
    constexpr int kPlayers = 10;
    for (auto _ : state) {
        int fromParec = -1;
        const pid_t parec = spawnWithPipe({"parec", "-d", std::string(kLatencySink) + ".monitor",
                                           "--format=float32le", "--rate=48000", "--channels=2",
                                           "--latency-msec=10", "--raw"},
                                          1, &fromParec);
        std::thread reader([&] { readOnsets(fromParec, gOnset.parec); });
        QThread::msleep(500);
        std::vector<float> tone(size_t(kRate) * 3 / 10 * 2);
        for (size_t f = 0; f < tone.size() / 2; ++f)
            tone[2 * f] = tone[2 * f + 1] = 0.5f * float(std::sin(2 * M_PI * 1000 * double(f) / kRate));
        std::vector<double> ours, theirs;
        for (int i = 0; i < kPlayers; ++i) {
            // The shell keeps its process number through exec, so it can be named before it plays.
            int toPlayer = -1;
            const std::string play = std::string("read go; exec pacat --playback -d ") + kLatencySink +
                                     " --raw --format=float32le --rate=48000 --channels=2 --latency-msec=10"
                                     " --client-name=bench-new-player";
            const pid_t player = spawnWithPipe({"sh", "-c", play}, 0, &toPlayer);
            AudioStreamBasicDescription d{kRate, kAudioFormatLinearPCM,
                                          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
            const QStringList devices{kLatencySink};
            const QVariantList processes{qint64(player)};
            AVCapture *session = nullptr;
            if (AVCapture::CreateKextInput(&session, onsetSink, nullptr, &d, &devices, &processes, 2)) {
                state.SkipWithError("no capture (run scripts/start-services)");
                break;
            }
            session->Start();
            QThread::msleep(300);
            gOnset.ours = 0;
            gOnset.parec = 0;
            gOnset.toneStart = nowNs();
            const bool sent = write(toPlayer, "go\n", 3) == 3 &&
                              write(toPlayer, tone.data(), tone.size() * sizeof(float)) == ssize_t(tone.size() * sizeof(float));
            close(toPlayer);
            for (int w = 0; sent && w < 400 && !(gOnset.ours && gOnset.parec); ++w)
                QThread::msleep(5);
            const uint64_t t0 = gOnset.toneStart, o = gOnset.ours, p = gOnset.parec;
            if (o && p) {
                ours.push_back(double(o - t0) * 1e-6);
                theirs.push_back(double(p - t0) * 1e-6);
            }
            waitpid(player, nullptr, 0); // pacat plays out the tone and ends
            session->Stop();
            delete session;
            gOnset.toneStart = 0;
            QThread::msleep(200);
        }
        kill(parec, SIGTERM);
        waitpid(parec, nullptr, 0);
        reader.join();
        close(fromParec);
        report(state, ours, theirs);
    }
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_capture [options]\n"
    "Application capture (capture client and service in this process) on one player's stream against\n"
    "`parec --monitor-stream` on the same stream: CPU per captured second, and the latency from a\n"
    "tone's start to its first captured block, both capturing at once: a tone starting in a stream\n"
    "both follow, and a new player (ours finds its stream; parec records the sink's monitor).\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr, "needs the private sound server: eval \"$(scripts/start-services)\"\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // One long tone player whose stream both CPU runs record.
    const QString wav = QStringLiteral("/tmp/qv-bench-capture-%1.wav").arg(getpid());
    QProcess::execute("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "180", "sine", "1000", "vol", "0.5"});
    QProcess player;
    player.start("paplay", {"--client-name=bench", wav});
    player.waitForStarted();
    gPlayer = player.processId();
    gSinkInput = sinkInputOf(gPlayer);
    benchmark::RegisterBenchmark("capture CPU, ours and parec --monitor-stream in turns", BM_CaptureCpu)
        ->Iterations(5)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("tone start to first captured block", BM_ToneToFirstBlock)
        ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("new player to first captured block", BM_NewPlayerToFirstBlock)
        ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    QProcess load;
    load.start("pactl", {"load-module", "module-null-sink", QStringLiteral("sink_name=%1").arg(kLatencySink),
                         "rate=48000", "channels=2"});
    load.waitForFinished();
    const QString module = QString::fromUtf8(load.readAllStandardOutput()).trimmed();
    // A low-latency reader keeps the fresh null sink in short blocks, as on a desktop.
    QProcess keepalive;
    keepalive.setStandardOutputFile(QProcess::nullDevice());
    keepalive.start("parec", {"-d", QStringLiteral("%1.monitor").arg(kLatencySink), "--latency-msec=10", "--raw"});
    keepalive.waitForStarted();
    QThread::msleep(2500);
    benchmark::RunSpecifiedBenchmarks();
    keepalive.terminate();
    keepalive.waitForFinished();
    if (!module.isEmpty())
        QProcess::execute("pactl", {"unload-module", module});
    player.kill();
    player.waitForFinished();
    QFile::remove(wav);
    return 0;
}
