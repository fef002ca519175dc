// CPU of live recording: one device source (the null sink "test"'s monitor, with a tone playing)
// recorded into AAC 256 kbit/s M4A and MP3 VBR at once (two recorders, each with its own capture
// engine), as a fraction of one core, against `parec | ffmpeg` and `parec | lame` doing the same
// encodes of the same source for the same time. Needs the private sound server
// (eval "$(scripts/start-services)"). QV_BENCH_SECONDS sets the length (default 60).
#include "BenchHelp.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioRecorder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double seconds()
{
    const QByteArray v = qgetenv("QV_BENCH_SECONDS");
    return v.isEmpty() ? 60.0 : v.toDouble();
}

double cpu(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double usage(int who)
{
    rusage u{};
    getrusage(who, &u);
    return cpu(u);
}

void runLoop(double s)
{
    QEventLoop loop;
    QTimer::singleShot(int(s * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

QVariantMap formatSettings(uint32_t fileType, uint32_t formatID, uint32_t bitRate, int quality)
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, fileType);
    d.mFormatID = formatID;
    d.mSampleRate = 48000;
    d.mChannelsPerFrame = 2;
    if (formatID == kAudioFormatMPEGLayer3)
        d.mFormatFlags = 2; // variable bit rate up to the bit rate given
    QVariantMap enc = OVLAudioConverter::dictionaryWithASBD(d);
    if (bitRate)
        enc.insert("bitRate", bitRate);
    if (quality >= 0)
        enc.insert("quality", quality);
    return {{"fileType", fileType}, {"encoderSettings", enc}};
}

// A tone played into the test sink for the whole run.
int startTone(const QString &dir, double s)
{
    const QString wav = dir + "/tone.wav";
    system(("sox -n -r 48000 -c 2 -b 16 '" + wav.toStdString() + "' synth " +
            std::to_string(int(s) + 10) + " sine 440 vol 0.5 2>/dev/null").c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("paplay", "paplay", "-d", "test", wav.toLocal8Bit().constData(), (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void BM_RecorderCpuVsTools(benchmark::State &state)
{
    const double s = seconds();
    QTemporaryDir dir;
    for (auto _ : state) {
        const int tone = startTone(dir.path(), 2 * s + 5);
        runLoop(0.5);
        const QVariantMap source{{"InputType", "Device"}, {"AudioDeviceUID", "test.monitor"}};
        OVLAudioRecorder aac({source}, false, false), mp3({source}, false, false);
        aac.setBaseRecordingPath(dir.path() + "/ours.m4a");
        aac.setSettings(formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000, -1));
        mp3.setBaseRecordingPath(dir.path() + "/ours.mp3");
        mp3.setSettings(formatSettings(kOVLFileTypeMP3, kAudioFormatMPEGLayer3, 320000, 2));

        const double before = usage(RUSAGE_SELF);
        if (aac.startRecording() != 0 || mp3.startRecording() != 0) {
            kill(tone, SIGTERM);
            state.SkipWithError("recording did not start (run scripts/start-services)");
            return;
        }
        runLoop(s);
        aac.stop();
        mp3.stop();
        // The converter threads drain and end; their CPU counts too.
        for (int i = 0; i < 200 && (aac.isFinishing() || mp3.isFinishing()); ++i)
            runLoop(0.05);
        const double ours = usage(RUSAGE_SELF) - before;
        const double recorded = aac.totalSamplesCaptured() / 48000.0;

        const std::string t = std::to_string(s);
        const std::string out = dir.path().toStdString();
        const std::string cmd =
            "timeout -s INT " + t + " parec -d test.monitor --raw --format=float32le --rate=48000 "
            "--channels=2 | ffmpeg -v error -f f32le -ar 48000 -ac 2 -i - -c:a aac -b:a 256k -y '" +
            out + "/tool.m4a' & timeout -s INT " + t + " parec -d test.monitor --raw --format=s16le "
            "--rate=48000 --channels=2 | lame --quiet -r -s 48 --bitwidth 16 -V 2 - '" + out +
            "/tool.mp3'; wait";
        const double childrenBefore = usage(RUSAGE_CHILDREN);
        system(cmd.c_str());
        const double tools = usage(RUSAGE_CHILDREN) - childrenBefore;
        kill(tone, SIGTERM);
        waitpid(tone, nullptr, 0);

        state.counters["recorded_s"] = recorded;
        state.counters["ours_cpu_s"] = ours;
        state.counters["ours_core_fraction"] = ours / s;
        state.counters["tools_cpu_s"] = tools;
        state.counters["ratio_ours_to_tools"] = tools > 0 ? ours / tools : 0;
    }
}
BENCHMARK(BM_RecorderCpuVsTools)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_recorder [options]\n"
    "CPU of one live recording of the null sink \"test\"'s monitor into AAC 256 kbit/s M4A and MP3 VBR\n"
    "at once, as a fraction of one core, against `parec | ffmpeg` and `parec | lame` doing the same\n"
    "encodes for the same time.\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n"
    "Environment: QV_BENCH_SECONDS length of the recording (default 60).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
