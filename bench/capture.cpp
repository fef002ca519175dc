// CPU time per captured second: the capture client and service on one player's stream, against
// `parec --monitor-stream` recording the same stream. Needs the private sound server
// (eval "$(scripts/start-services)"); run by hand.
#include "AVCapture.h"
#include "BenchHelp.h"
#include "HostTime.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <cmath>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr double kSeconds = 4.0;
qint64 gPlayer = 0;
QString gSinkInput;

double cpuSelf()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// user + system seconds of a finished child, from its /proc entry before it is reaped
double cpuOfProcess(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

int32_t sink(void *, const void *, uint32_t, uint32_t frames, uint64_t, AudioStreamBasicDescription)
{
    static std::atomic<uint64_t> total;
    total += frames;
    return 0;
}

void BM_CaptureClient(benchmark::State &state)
{
    AudioStreamBasicDescription d{48000, kAudioFormatLinearPCM,
                                  kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
    const QStringList devices{"test"};
    const QVariantList processes{gPlayer};
    double cpu = 0;
    for (auto _ : state) {
        AVCapture *session = nullptr;
        if (AVCapture::CreateKextInput(&session, sink, nullptr, &d, &devices, &processes, 2)) {
            state.SkipWithError("no capture");
            return;
        }
        const double before = cpuSelf();
        session->Start();
        QThread::msleep(unsigned(kSeconds * 1000));
        session->Stop();
        cpu += cpuSelf() - before;
        delete session;
    }
    state.counters["cpu_ms_per_captured_s"] = cpu * 1000 / (kSeconds * double(state.iterations()));
}

void BM_ParecMonitorStream(benchmark::State &state)
{
    double cpu = 0;
    for (auto _ : state) {
        QProcess parec;
        parec.setStandardOutputFile(QProcess::nullDevice());
        parec.start("parec", {"--monitor-stream=" + gSinkInput, "--format=float32le", "--rate=48000",
                              "--channels=2", "--latency-msec=10", "--raw"});
        parec.waitForStarted();
        QThread::msleep(unsigned(kSeconds * 1000));
        const double used = cpuOfProcess(parec.processId());
        parec.terminate();
        parec.waitForFinished();
        cpu += used;
    }
    state.counters["cpu_ms_per_captured_s"] = cpu * 1000 / (kSeconds * double(state.iterations()));
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_capture [options]\n"
    "Application capture (capture client and service in this process) on one player's stream against\n"
    "`parec --monitor-stream` on the same stream: CPU per captured second.\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::fprintf(stderr, "needs the private sound server: eval \"$(scripts/start-services)\"\n");
        return 1;
    }
    // One long tone player whose stream both captures record.
    const QString wav = QStringLiteral("/tmp/qv-bench-capture-%1.wav").arg(getpid());
    QProcess::execute("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", "120", "sine", "1000", "vol", "0.5"});
    QProcess player;
    player.start("paplay", {"--client-name=bench", wav});
    player.waitForStarted();
    gPlayer = player.processId();
    for (int i = 0; i < 50 && gSinkInput.isEmpty(); ++i) {
        QThread::msleep(50);
        QProcess pactl;
        pactl.start("pactl", {"list", "sink-inputs"});
        pactl.waitForFinished();
        for (const QString &block : QString::fromUtf8(pactl.readAllStandardOutput()).split("Sink Input #"))
            if (block.contains(QStringLiteral("application.process.id = \"%1\"").arg(gPlayer)))
                gSinkInput = block.section('\n', 0, 0).trimmed();
    }
    benchmark::RegisterBenchmark("capture client + service", BM_CaptureClient)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("parec --monitor-stream", BM_ParecMonitorStream)->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    player.kill();
    player.waitForFinished();
    QFile::remove(wav);
    return 0;
}
