// CPU of live recording of the null sink "test"'s monitor (a 440 Hz tone playing) into AAC
// 256 kbit/s M4A and MP3 VBR up to 320 kbit/s at once, as a fraction of one core, against the
// command-line tools doing the same encodes of the same source for the same time. Two variants:
// - one recording: one capture engine with the device source, its feeder writing each block into
//   two scratch files, one converter thread with both encoders and both file writers (what the
//   recorder does with two files of one recording); against one `parec` whose output `tee`
//   hands to `ffmpeg` and `lame`;
// - two recorders, each with its own capture engine, feeder, scratch file and converter thread;
//   against `parec | ffmpeg` and `parec | lame` side by side.
// The encoders run at the same settings on both sides. Needs the private sound server
// (eval "$(scripts/start-services)"). QV_BENCH_SECONDS sets the length (default 60).
#include "BenchHelp.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioInput.h"
#include "OVLAudioRecorder.h"
#include "OVLAudioUnitUtils.h"
#include "OVLConverterThread.h"
#include "RingBufferFile.h"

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

// The converters' settings and the tools' matching options. The MP3 converter's VBR is LAME's
// older VBR mode between the chosen rate and the one below it, at VBR quality 4; platform quality
// 2 is LAME's algorithm quality 5. The AAC converter at platform quality 64 uses the two-loop coder.
constexpr uint32_t kAacQuality = 64, kMp3Quality = 2;
const char *const kFfmpegAac = "-c:a aac -aac_coder twoloop -b:a 256k";
const char *const kLameVbr = "-m s -q 5 --vbr-old -V 4 -b 256 -B 320 -t";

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
    enc.insert("bitRate", bitRate);
    enc.insert("quality", quality);
    return {{"fileType", fileType}, {"encoderSettings", enc}};
}

QVariantMap aacSettings()
{
    return formatSettings(kOVLFileTypeM4A, kAudioFormatMPEG4AAC, 256000, kAacQuality);
}

QVariantMap mp3Settings()
{
    return formatSettings(kOVLFileTypeMP3, kAudioFormatMPEGLayer3, 320000, kMp3Quality);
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

void stopTone(int pid)
{
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// CPU of the tools' shell command (all its processes).
double toolsCpu(const std::string &cmd)
{
    const double before = usage(RUSAGE_CHILDREN);
    system(cmd.c_str());
    return usage(RUSAGE_CHILDREN) - before;
}

void report(benchmark::State &state, double s, double recorded, double ours, double tools)
{
    state.counters["recorded_s"] = recorded;
    state.counters["ours_cpu_s"] = ours;
    state.counters["ours_core_fraction"] = ours / s;
    state.counters["tools_cpu_s"] = tools;
    state.counters["ratio_ours_to_tools"] = tools > 0 ? ours / tools : 0;
}

// The feeder's receiver: each mixed block into both scratch files, as the recorder writes a block
// into the files of its converter set.
struct TwoFiles : OVLAudioInputReceiving {
    std::shared_ptr<RingBufferFile> a, b;
    std::atomic<uint64_t> frames{0};
    void audioInput(OVLAudioInput *, AudioBufferList *block, uint32_t n) override
    {
        for (RingBufferFile *r : {a.get(), b.get()}) {
            uint32_t io = n;
            r->writeFrames(&io, block, nullptr, 0, this);
            r->markEnd();
        }
        frames += n;
    }
    void audioInput(OVLAudioInput *, AudioBufferList *, uint32_t, uint32_t) override {}
};

struct Finish : OVLConverterThreadDelegate {
    bool done = false;
    FileWriters nextAudioFilesForConverters(const Encoders &, const FileWriters &) override { return {}; }
    void converterFinished(OVLConverterThread *) override { done = true; }
};

void BM_OneRecordingBothFormats(benchmark::State &state)
{
    const double s = seconds();
    QTemporaryDir dir;
    for (auto _ : state) {
        const int tone = startTone(dir.path(), 2 * s + 5);
        runLoop(0.5);
        const double before = usage(RUSAGE_SELF);
        OVLAudioInput input;
        AudioStreamBasicDescription format = OVLAudioUnitUtils::canonicalASBD();
        format.mSampleRate = 48000;
        int32_t slot = -1;
        if (input.addAudioInputWithUID("test.monitor", 0, &format, &slot) != 0) {
            stopTone(tone);
            state.SkipWithError("no device (run scripts/start-services)");
            return;
        }
        format = OVLAudioUnitUtils::canonicalASBD();
        format.mSampleRate = 48000;
        input.createGraph(format);
        OVLConverterThread::Encoders encoders;
        OVLConverterThread::FileWriters writers;
        OVLConverterThread::AudioSources sources;
        TwoFiles files;
        for (const auto &[settings, path] : {std::pair{aacSettings(), dir.path() + "/ours.m4a"},
                                             std::pair{mp3Settings(), dir.path() + "/ours.mp3"}}) {
            const QVariantMap enc = settings.value("encoderSettings").toMap();
            const AudioStreamBasicDescription out = OVLAudioConverter::asbdWithDictionary(enc);
            AudioStreamBasicDescription in = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
            in.mSampleRate = 48000;
            if (out.mFormatID != kAudioFormatMPEGLayer3)
                in.mChannelsPerFrame = out.mChannelsPerFrame;
            encoders.push_back(OVLAudioConverter::initWithInputDescription(in, out, enc.value("bitRate").toInt(),
                                                                           enc.value("quality").toInt()));
            writers.push_back(OVLAudioFileWriter::initWithPath(path, settings.value("fileType").toUInt(), out, nullptr));
            auto scratch = RingBufferFile::ringBufferFile();
            scratch->setAudioDescription(input.outputDescription());
            sources.push_back(scratch);
            (files.a ? files.b : files.a) = scratch;
        }
        auto thread = OVLConverterThread::initWithEncoders(encoders, writers, sources);
        Finish finish;
        thread->setConvertUntilStopped(true);
        thread->setDelegate(&finish);
        thread->start();
        thread->resumeConversion();
        input.startAllInput();
        input.startOutput(&files, nullptr);
        runLoop(s);
        input.stopOutput();
        input.stopAllInput();
        thread->finishConversion();
        while (!finish.done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double ours = usage(RUSAGE_SELF) - before;
        const double recorded = double(files.frames.load()) / 48000.0;

        const std::string t = std::to_string(s), out = dir.path().toStdString();
        const double tools = toolsCpu(
            "rm -f '" + out + "/fifo'; mkfifo '" + out + "/fifo'; ffmpeg -v error -f s16le -ar 48000 -ac 2 -i '" +
            out + "/fifo' " + kFfmpegAac + " -y '" + out + "/tool.m4a' & timeout -s INT " + t +
            " parec -d test.monitor --raw --format=s16le --rate=48000 --channels=2 | tee '" + out +
            "/fifo' | lame --quiet -r -s 48 --bitwidth 16 " + kLameVbr + " - '" + out + "/tool.mp3' 2>/dev/null; wait");
        stopTone(tone);
        report(state, s, recorded, ours, tools);
    }
}

void BM_TwoRecorders(benchmark::State &state)
{
    const double s = seconds();
    QTemporaryDir dir;
    for (auto _ : state) {
        const int tone = startTone(dir.path(), 2 * s + 5);
        runLoop(0.5);
        const QVariantMap source{{"InputType", "Device"}, {"AudioDeviceUID", "test.monitor"}};
        OVLAudioRecorder aac({source}, false, false), mp3({source}, false, false);
        aac.setBaseRecordingPath(dir.path() + "/ours.m4a");
        aac.setSettings(aacSettings());
        mp3.setBaseRecordingPath(dir.path() + "/ours.mp3");
        mp3.setSettings(mp3Settings());

        const double before = usage(RUSAGE_SELF);
        if (aac.startRecording() != 0 || mp3.startRecording() != 0) {
            stopTone(tone);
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

        const std::string t = std::to_string(s), out = dir.path().toStdString();
        const double tools = toolsCpu(
            "timeout -s INT " + t + " parec -d test.monitor --raw --format=s16le --rate=48000 "
            "--channels=2 | ffmpeg -v error -f s16le -ar 48000 -ac 2 -i - " + kFfmpegAac + " -y '" +
            out + "/tool.m4a' & timeout -s INT " + t + " parec -d test.monitor --raw --format=s16le "
            "--rate=48000 --channels=2 | lame --quiet -r -s 48 --bitwidth 16 " + kLameVbr + " - '" + out +
            "/tool.mp3' 2>/dev/null; wait");
        stopTone(tone);
        report(state, s, recorded, ours, tools);
    }
}

BENCHMARK(BM_OneRecordingBothFormats)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TwoRecorders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_recorder [options]\n"
    "CPU of live recording of the null sink \"test\"'s monitor into AAC 256 kbit/s M4A and MP3 VBR\n"
    "at once, as a fraction of one core, against the command-line tools doing the same encodes at\n"
    "the same settings for the same time: one recording (one capture, both encodes; against one\n"
    "parec teed into ffmpeg and lame) and two recorders (against two parec pipelines).\n"
    "Needs the private sound server: eval \"$(scripts/start-services)\".\n"
    "Environment: QV_BENCH_SECONDS length of each recording (default 60).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
