// The converter thread end to end against the standard tools: PCM from a scratch ring-buffer
// file through the thread (effects bypassed) into AAC 128 kbit/s in M4A and MP3 CBR 128 kbit/s,
// against ffmpeg and lame encoding the same samples from a WAV file (default 10 minutes of
// 44.1 kHz stereo; QV_BENCH_SECONDS changes it). Prints each time (median of three runs) and the
// ratio tool time / our time: 1.0 means as fast as the tool. Filling the scratch file is not timed.
#include "BenchHelp.h"
#include "BenchTools.h"
#include "FourCC.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioUnitUtils.h"
#include "OVLConverterThread.h"
#include "OVLCoreAudioConverter.h"
#include "OVLLameConverter.h"
#include "RingBufferFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <sys/resource.h>
#include <vector>


namespace {

using bench::median;

using Clock = std::chrono::steady_clock;

// Encodes one synthetic recording with the converter thread and with an outside program, and
// prints how their costs compare. main() makes the samples once, as floats for the thread and as a
// WAV file for the tools, then walks a table of cases that pairs an encoder factory with a command
// line. throughThread() does one run of our side: it fills a scratch file, starts the thread and
// sleeps in the event loop until this delegate reports the end. The tool's side is measured as a
// process of its own, so its start-up is part of its cost.
struct Finish : OVLConverterThreadDelegate {
    bool done = false;
    // One file per run: the empty answer offers no further writers.
    FileWriters nextAudioFilesForConverters(const Encoders &, const FileWriters &) override { return {}; }
    // done is a plain bool, so this has to be called on the thread that waits in throughThread(),
    // from its event loop.
    void converterFinished(OVLConverterThread *) override { done = true; }
};

struct Cost {
    double cpu = 0, wall = 0;
};

// User plus system time of all threads in the process, the converter's included. Seconds and
// microseconds are summed apart, so microseconds over a million carry over correctly: 3 s and
// 1,200,000 us give 4.2.
double cpuSelf()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// One encode through the converter thread, from resume to the end's hand-over: CPU of this
// process (the main thread sleeps in the event loop meanwhile) and wall time.
Cost throughThread(const std::vector<float> &interleaved, const std::function<std::shared_ptr<OVLAudioConverter>()> &make,
                   uint32_t fileType, const QString &path)
{
    // Clears the output of the run before, so that each run writes a new file.
    QFile::remove(path);
    auto scratch = RingBufferFile::ringBufferFile();
    scratch->setAudioDescription(OVLAudioUnitUtils::canonicalASBD());
    // 512 stereo frames are 1,024 floats, or 4,096 bytes.
    const size_t chunk = 512 * 2;
    for (size_t i = 0; i < interleaved.size(); i += chunk) {
        const size_t n = std::min(chunk, interleaved.size() - i);
        // The length is given in bytes, four per float; the last piece may be shorter than a
        // chunk.
        scratch->writeData(interleaved.data() + i, int32_t(n * 4));
        scratch->markEnd();
    }
    // A fresh encoder for each run, so no state carries over. It comes before the writer, which
    // needs its output description.
    auto encoder = make();
    auto writer = OVLAudioFileWriter::initWithPath(path, fileType, *encoder->outputDescription());
    auto thread = OVLConverterThread::initWithEncoders({encoder}, {writer}, {scratch});
    Finish finish;
    // Set before the thread starts, so the end cannot be reported while there is no delegate.
    thread->setDelegate(&finish);
    thread->setBypassGraph(true);
    thread->setThreadPriority(0.5f); // normal priority, as the tools run
    thread->start();
    // Both clocks start after the filling and the thread's start, just before the conversion is
    // let go.
    const auto a = Clock::now();
    const double cpu = cpuSelf();
    thread->finishConversion(); // resumes; the scratch file holds everything and is drained
    // WaitForMoreEvents blocks instead of spinning, which would add this thread's CPU time to the
    // figure. An unrelated event may wake it, hence the loop.
    while (!finish.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return {cpuSelf() - cpu, std::chrono::duration<double>(Clock::now() - a).count()};
}

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_pipeline\n"
    "The converter thread (effects bypassed) encoding PCM from a scratch ring-buffer file into AAC\n"
    "128 kbit/s M4A and MP3 CBR 128 kbit/s, against ffmpeg and lame on the same samples; prints each\n"
    "time (median of three runs) and tool time / our time.\n"
    "Environment: QV_BENCH_SECONDS length of the input (default 600).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const double duration = qEnvironmentVariableIsSet("QV_BENCH_SECONDS")
                                ? qEnvironmentVariable("QV_BENCH_SECONDS").toDouble()
                                : 600.0;
    // The default 600 s give 26,460,000 frames, or 52,920,000 samples over both channels.
    const size_t frames = size_t(duration * 44100);
    // The fixed seed gives the same noise on every start, so results of different runs can be
    // compared.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<int16_t> wav(frames * 2);
    std::vector<float> interleaved(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 44100;
        // The two tones reach 0.5 at the most and the noise is small, so the clamp below is rarely
        // needed. The right channel has other tones, so the encoders get true stereo.
        const float l = float(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t)) + noise(rng);
        const float r = float(0.3 * std::sin(2 * M_PI * 660 * t) + 0.2 * std::sin(2 * M_PI * 2345 * t)) + noise(rng);
        // The upper bound keeps the result within 16 bits: 0.99996 * 32768 is about 32766.7 and
        // rounds to 32767, while 1.0 would give 32768, one too many.
        wav[2 * i] = int16_t(std::lrint(std::clamp(l, -1.0f, 0.99996f) * 32768));
        wav[2 * i + 1] = int16_t(std::lrint(std::clamp(r, -1.0f, 0.99996f) * 32768));
        interleaved[2 * i] = wav[2 * i] / 32768.0f; // both sides encode the same samples
        interleaved[2 * i + 1] = wav[2 * i + 1] / 32768.0f;
    }
    QTemporaryDir dir(QDir::tempPath() + "/qvbench-XXXXXX");
    const QString in = dir.path() + "/in.wav";
    {
        // The block closes the file at its end, so the buffered data is on disk before a tool
        // opens it.
        QFile f(in);
        f.open(QIODevice::WriteOnly);
        // Writes the value's bytes as they lie in memory, which matches WAV on a little-endian
        // machine.
        auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char *>(&v), 4); };
        auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char *>(&v), 2); };
        const uint32_t bytes = uint32_t(wav.size() * 2);
        f.write("RIFF");
        // The RIFF size leaves out its own first 8 bytes: of the 44-byte header 36 remain, 4 for
        // WAVE, 24 for the format chunk and 8 for the data chunk's head.
        u32(36 + bytes);
        f.write("WAVEfmt ");
        // Length of the format fields that follow: PCM, 2 channels, 44,100 frames/s, 176,400
        // bytes/s, 4 bytes per frame, 16 bits per sample.
        u32(16);
        u16(1);
        u16(2);
        u32(44100);
        u32(44100 * 4);
        u16(4);
        u16(16);
        f.write("data");
        u32(bytes);
        f.write(reinterpret_cast<const char *>(wav.data()), bytes);
    }
    // One comparison. make is a factory rather than an encoder because each run needs a new one;
    // ext has no dot, and args leaves out the program's name.
    struct Case {
        const char *name;
        std::function<std::shared_ptr<OVLAudioConverter>()> make;
        uint32_t fileType;
        QString ext, program;
        QStringList args;
    };
    // Common start of the output names: ours add the extension, the tools' add -tool before it, so
    // neither side overwrites the other's file.
    const QString out = dir.path() + "/out";
    const std::vector<Case> cases = {
        {"AAC 128 kbit/s in M4A vs ffmpeg aac twoloop 128k",
         [] {
             auto c = OVLCoreAudioConverter::initWithFileType(plat::fourcc("m4af"));
             // Must agree with -b:a 128k in the arguments below, or the two sides do different
             // work.
             c->setBitRate(128000);
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         plat::fourcc("m4af"), "m4a", "ffmpeg", {"-v", "error", "-threads", "1", "-y", "-i", in, "-c:a", "aac", "-aac_coder", "twoloop", "-b:a", "128k", out + "-tool.m4a"}},
        {"MP3 CBR 128 kbit/s vs lame -m s -q 5 -b 128 -t",
         [] {
             auto c = OVLLameConverter::initWithFileType(plat::fourcc("MPG3"));
             c->setEncodingType(0);
             c->setCodecQuality(96); // LAME quality 5, as -q 5 below
             return std::static_pointer_cast<OVLAudioConverter>(c);
         },
         plat::fourcc("MPG3"), "mp3", "lame", {"--quiet", "-m", "s", "-q", "5", "-b", "128", "-t", in, out + "-tool.mp3"}},
    };
    std::printf("%.0f s of 44.1 kHz stereo; CPU and wall seconds, median of 3 interleaved runs (which side goes\n"
                "first alternates); the CPU ratio's range over the runs below each case\n",
                duration);
    std::printf("%-42s %16s %16s %10s %10s\n", "case", "ours cpu/wall", "tool cpu/wall", "cpu ratio", "wall ratio");
    for (const Case &c : cases) {
        std::vector<std::string> toolArgs{c.program.toStdString()};
        for (const QString &a : c.args)
            toolArgs.push_back(a.toStdString());
        std::vector<double> oc, ow, tc, tw, ratio;
        for (int i = 0; i < 3; ++i) {
            Cost o;
            bench::ProcessCost t;
            // Ours goes first in runs 0 and 2, the tool in run 1, so warm caches or a changing
            // clock speed do not favour one side throughout.
            if (i % 2 == 0) {
                o = throughThread(interleaved, c.make, c.fileType, out + "." + c.ext);
                t = bench::measureProcess(toolArgs);
            } else {
                t = bench::measureProcess(toolArgs);
                o = throughThread(interleaved, c.make, c.fileType, out + "." + c.ext);
            }
            // A missing or failing tool ends the program, as its time would mean nothing.
            if (!t.ok) {
                std::fprintf(stderr, "%s failed\n", toolArgs[0].c_str());
                return 1;
            }
            oc.push_back(o.cpu);
            ow.push_back(o.wall);
            tc.push_back(t.cpu);
            tw.push_back(t.wall);
            ratio.push_back(t.cpu / o.cpu);
        }
        // These ratios divide medians and can differ from the per-run ones: with ours 4, 5, 6 s
        // and the tool 6, 10, 9 s, the runs give 1.5, 2 and 1.5, but the medians give 9 / 5 = 1.8.
        std::printf("%-42s %7.2f / %6.2f %7.2f / %6.2f %10.2f %10.2f\n", c.name, median(oc), median(ow),
                    median(tc), median(tw), median(tc) / median(oc), median(tw) / median(ow));
        std::printf("    CPU ratio per run %.2f-%.2f; ours %.2f-%.2f s, the tool %.2f-%.2f s\n",
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                    *std::min_element(oc.begin(), oc.end()), *std::max_element(oc.begin(), oc.end()),
                    *std::min_element(tc.begin(), tc.end()), *std::max_element(tc.begin(), tc.end()));
        // Shows a finished case at once even when the output goes to a pipe, since the next may
        // take minutes.
        std::fflush(stdout);
    }
    std::printf("(ratio tool / ours: above 1, ours costs less)\n");
    return 0;
}
