// Exports the edited audio of a ten-minute 44.1 kHz stereo recording with 100 cuts through the
// editor engine (converter thread, encoder, writer) to AAC 128 kbit/s, MP3 VBR and Apple Lossless,
// against ffmpeg and lame encoding the same edited audio from a WAV file. Both sides are timed by
// CPU (user + system; ours: this process while the export runs, the main thread waiting in the
// event loop), interleaved with which side goes first alternating, median of the runs; ratio =
// tool / ours (above 1: ours is cheaper).
#include "BenchHelp.h"
#include "BenchEditorCuts.h"
#include "BenchTools.h"
#include "FourCC.h"
#include "OVLAudioFileEditor.h"
#include "OVLLibraryModel.h"
#include "QVCacheMaintainer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using bench::median;
using bench::runTool;
using bench::selfCpu;

constexpr const char kUsage[] =
    "Usage: bench_export [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV (tones and noise) with sox in a private temporary folder,\n"
    "cuts 100 spans of 0.5 s out of it in the file editor (fades off) and exports the edited audio\n"
    "through the editor engine to AAC 128 kbit/s (M4A), MP3 VBR 112-128 kbit/s and Apple Lossless\n"
    "(M4A). The same edited audio, cut by sox into a WAV file (not timed), is encoded by\n"
    "`ffmpeg -threads 1 -c:a aac -aac_coder twoloop -b:a 128k`,\n"
    "`lame -m s -q 5 --vbr-old -V 4 -b 112 -B 128 -t` and\n"
    "`ffmpeg -threads 1 -c:a alac -sample_fmt s16p -compression_level 2` (the settings the engine's\n"
    "encoders use). Then a cache job of the library (the maintainer opening the uncut WAV as a\n"
    "track of a scratch library, encoding it to AAC 128 kbit/s and recording the result) against\n"
    "`ffmpeg -c:a aac -b:a 128k` on the same WAV. Prints CPU and wall seconds of each side per run,\n"
    "the output lengths, and the median ratio tool / ours. RUNS defaults to 3.\n";

// kFrames must agree with the 600 s that sox is told to synthesise: 600 x 44,100 = 26,460,000
// frames. Taking out 100 spans of 0.5 s leaves 550 s for both sides to encode.
constexpr int kCuts = 100;
constexpr int64_t kRate = 44100;
constexpr int64_t kFrames = 600 * kRate;

using Clock = std::chrono::steady_clock;

// Builds the settings map that both the editor's export and the library's track metadata take. The
// fields left at 0 are the packet and frame byte sizes; the callers also pass 0 for bits with AAC
// and MP3.
QVariantMap format(uint32_t fileType, uint32_t formatID, uint32_t framesPerPacket, uint32_t bits,
                   uint32_t bitRate, uint32_t flags)
{
    QVariantMap enc{{"mSampleRate", double(kRate)}, {"mFormatID", formatID}, {"mChannelsPerFrame", 2},
                    {"mBytesPerPacket", 0},          {"mFramesPerPacket", framesPerPacket},
                    {"mBytesPerFrame", 0},           {"mBitsPerChannel", bits},
                    {"mFormatFlags", flags},         {"quality", 96}};
    // A rate of 0 leaves the key out altogether instead of asking for zero bits per second; the
    // Apple Lossless case relies on this.
    if (bitRate)
        enc.insert("bitRate", bitRate);
    return {{"fileType", fileType}, {"encoderSettings", enc}};
}

// Ours and the tool in turn, which goes first alternating with the run.
template <class Ours, class Tool>
void inTurn(int run, Ours &&ours, Tool &&tool)
{
    if (run % 2 == 0) {
        ours();
        tool();
    } else {
        tool();
        ours();
    }
}

// Asks ffprobe for the bare number of seconds. If it cannot start or read the file, the output is
// empty and the result is 0, so a printed length of 0.000 points to a bad output file.
double durationOf(const QString &path)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path});
    p.waitForFinished(60000);
    return p.readAllStandardOutput().trimmed().toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, and the lower bound turns that into one run.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // The folder and everything made in it are removed when dir goes out of scope, on the early
    // returns as well.
    QTemporaryDir dir(QDir::homePath() + "/.cache/bench-export-XXXXXX");
    if (!dir.isValid())
        return 1;
    // The editor keeps its settings in the defaults: keep them out of the user's.
    qputenv("XDG_CONFIG_HOME", (dir.path() + "/config").toUtf8());
    const std::string wav = (dir.path() + "/ten.wav").toStdString();
    const std::string cut = (dir.path() + "/cut.wav").toStdString();
    if (runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "600", "sine", "440", "sine", "660",
                 "pinknoise", "pinknoise", "mix", "vol", "0.5"}) < 0) {
        std::fputs("sox could not make the input\n", stderr);
        return 1;
    }

    auto e = OVLAudioFileEditor::initWithPath(QString::fromStdString(wav));
    if (!e)
        return 1;
    // 100 cuts of 0.5 s spread evenly, no fades: the frames sox keeps.
    std::vector<std::string> sox{"sox", wav, cut, "trim"};
    // The sox command is still without its trim positions at this point. The helper receives it
    // along with the editor so that both sides get the same cuts, and it therefore has to run
    // before sox does.
    bench::cutEvenly(*e, kFrames, kRate, kCuts, sox);
    if (runTool(sox) < 0) {
        std::fputs("sox could not cut the input\n", stderr);
        return 1;
    }

    // The last element of tool must be the output path, because the length check after the runs
    // reads it from there; the first is the program name used in the error message.
    struct Case {
        const char *name;
        QVariantMap settings;
        QString ext;
        std::vector<std::string> tool;
    };
    // Only a prefix: each command adds its own ending, which keeps the AAC and Apple Lossless
    // results apart although both are m4a files.
    const std::string out = (dir.path() + "/tool").toStdString();
    const std::vector<Case> cases = {
        {"AAC 128 kbit/s (M4A) vs ffmpeg aac", format(plat::fourcc("m4af"), kAudioFormatMPEG4AAC, 1024, 0, 128000, 0), "m4a",
         {"ffmpeg", "-v", "error", "-threads", "1", "-y", "-i", cut, "-c:a", "aac", "-aac_coder", "twoloop", "-b:a",
          "128k", out + ".m4a"}},
        {"MP3 VBR 112-128 kbit/s vs lame", format(plat::fourcc("MPG3"), kAudioFormatMPEGLayer3, 1152, 0, 128000, 2), "mp3",
         {"lame", "--quiet", "-m", "s", "-q", "5", "--vbr-old", "-V", "4", "-b", "112", "-B", "128", "-t", cut,
          out + ".mp3"}},
        {"Apple Lossless (M4A) vs ffmpeg alac", format(plat::fourcc("m4af"), kAudioFormatAppleLossless, 4096, 16, 0, 0), "m4a",
         {"ffmpeg", "-v", "error", "-threads", "1", "-y", "-i", cut, "-c:a", "alac", "-sample_fmt", "s16p",
          "-compression_level", "2", out + "-alac.m4a"}},
    };
    std::printf("10 min 44.1 kHz stereo, %d cuts; CPU / wall seconds per run\n", kCuts);
    for (const Case &c : cases) {
        std::vector<double> ratios, wallRatios;
        const QString ours = dir.path() + "/ours." + c.ext;
        for (int run = 0; run < runs; ++run) {
            double oursCpu = 0, oursWall = 0, toolCpu = 0, toolWall = 0;
            // The start values tell the outcomes apart: cancelled stays -1 until the callback has
            // run, so only a reported 0 passes the check below.
            OSStatus started = 0;
            int32_t cancelled = -1;
            inTurn(
                run,
                [&] {
                    // The previous run's file is deleted before the clocks start, so each export
                    // creates its output anew and the removal is not charged to it.
                    QFile::remove(ours);
                    bool done = false;
                    const auto a = Clock::now();
                    const double cpu = selfCpu();
                    // The callback writes to locals by reference, so this scope must not be left
                    // between a successful start and the callback.
                    started = e->exportRegion(nullptr, ours, c.settings, 0,
                                              [&](OVLAudioEditor *, int32_t wasCancelled, const auto &) {
                                                  cancelled = wasCancelled;
                                                  done = true;
                                              });
                    // A start that failed is not waited for, as no callback would set done.
                    // Otherwise the main thread sleeps between events, so that waiting adds little
                    // to the CPU time measured for our side.
                    while (started == 0 && !done)
                        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                    oursCpu = selfCpu() - cpu;
                    oursWall = std::chrono::duration<double>(Clock::now() - a).count();
                },
                [&] {
                    const auto b = Clock::now();
                    // The helper returns the tool's CPU seconds, with a negative value for
                    // failure, which is checked after both sides have run.
                    toolCpu = runTool(c.tool, true);
                    toolWall = std::chrono::duration<double>(Clock::now() - b).count();
                });
            // Checked before the cancel flag, which is still -1 after a failed start and would
            // hide the real status.
            if (started != 0) {
                std::fprintf(stderr, "the export did not start: %d\n", int(started));
                return 1;
            }
            if (cancelled != 0 || e->exportError() != 0) {
                std::fprintf(stderr, "the export failed: %d\n", int(e->exportError()));
                return 1;
            }
            if (toolCpu < 0) {
                std::fprintf(stderr, "%s failed\n", c.tool[0].c_str());
                return 1;
            }
            // Example: 6 s of CPU for the tool against 4 s for ours prints 1.50. The division goes
            // the same way for wall time.
            std::printf("%s, run %d: ours %.2f / %.2f s, tool %.2f / %.2f s, CPU ratio %.2f\n", c.name, run + 1,
                        oursCpu, oursWall, toolCpu, toolWall, toolCpu / oursCpu);
            std::fflush(stdout);
            ratios.push_back(toolCpu / oursCpu);
            wallRatios.push_back(toolWall / oursWall);
        }
        const QString theirs = QString::fromStdString(c.tool.back());
        // Both lengths come from the files of the last run, since each run replaces the one
        // before. They should agree closely; a clear difference means that the two sides did not
        // encode the same audio.
        std::printf("%s: lengths ours %.3f s, tool %.3f s; median CPU ratio %.2f, wall ratio %.2f\n", c.name,
                    durationOf(ours), durationOf(theirs), median(ratios), median(wallRatios));
        std::fflush(stdout);
    }

    // A cache job: the whole uncut recording as a library track whose settings ask for AAC.
    const QString package = dir.path() + "/Bench.qvpl";
    QDir().mkpath(package);
    // The base name Ten ties the files together: the job's result is looked for as Ten.cached.m4a
    // beside this original.
    const QString original = package + "/Ten.original.wav";
    if (!QFile::copy(QString::fromStdString(wav), original))
        return 1;
    auto library = OVLLibraryModel::initWithPath(package);
    if (!library)
        return 1;
    // The accepted types are set before the reload, so that the scan of the package already
    // applies them.
    library->setAcceptedFileTypes(OVLLibraryModel::defaultAcceptedFileTypes());
    library->reload();
    const OVLFileRef::Ptr track = OVLFileRef::fileRefWithPath(original);
    const QVariantMap aac = format(plat::fourcc("m4af"), kAudioFormatMPEG4AAC, 1024, 0, 128000, 0);
    const std::string toolOut = out + "-cache.m4a";
    // Unlike the export case above, this command leaves the thread count and the AAC coder at
    // ffmpeg's defaults, and it reads the uncut recording.
    const std::vector<std::string> tool{"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "aac", "-b:a", "128k", toolOut};
    const char *name = "Cache job AAC 128 kbit/s (M4A) vs ffmpeg -c:a aac -b:a 128k";
    std::vector<double> ratios, wallRatios;
    for (int run = 0; run < runs; ++run) {
        // Every run starts from the same state: no cached file, the wanted encode settings in
        // place and the recorded cache settings emptied, so that nothing remains of the previous
        // run's result.
        QFile::remove(package + "/Ten.cached.m4a");
        library->reload();
        library->setMetaForFile({{"AudioFileEditorSettings", QVariantMap{{"EncodeSettings", aac}}},
                                 {"CachedEditorSettings", QVariantMap()}},
                                track);
        QVCacheMaintainer maintainer(library);
        // Turns the delegate calls into two flags. Both endings set done, which releases the wait,
        // but only a completed job without an error sets ok, so a cancelled job counts as a
        // failure.
        struct Ended : QVCacheMaintainerDelegate {
            bool done = false, ok = false;
            void cacheMaintainerDidCompleteJob(QVCacheMaintainer *, QVCacheUpdateJob *job) override
            {
                done = true;
                ok = job->error().isNull();
            }
            void cacheMaintainerDidCancelJob(QVCacheMaintainer *, QVCacheUpdateJob *) override { done = true; }
        } ended;
        // Set before the job is requested, or its end could go unheard and the loop below would
        // not finish.
        maintainer.setDelegate(&ended);
        double oursCpu = 0, oursWall = 0, toolCpu = 0, toolWall = 0;
        inTurn(
            run,
            [&] {
                const auto a = Clock::now();
                const double cpu = selfCpu();
                maintainer.forceUpdateForFile(track, true);
                // Sleeps between events as in the export case, and ends only through one of the
                // two delegate calls.
                while (!ended.done)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
                oursCpu = selfCpu() - cpu;
                oursWall = std::chrono::duration<double>(Clock::now() - a).count();
            },
            [&] {
                const auto b = Clock::now();
                toolCpu = runTool(tool, true);
                toolWall = std::chrono::duration<double>(Clock::now() - b).count();
            });
        // ended is declared after the maintainer and so is destroyed first; clearing the delegate
        // keeps the maintainer from holding a pointer to a dead object.
        maintainer.setDelegate(nullptr);
        if (!ended.ok) {
            std::fputs("the cache job failed\n", stderr);
            return 1;
        }
        if (toolCpu < 0) {
            std::fputs("ffmpeg failed\n", stderr);
            return 1;
        }
        std::printf("%s, run %d: ours %.2f / %.2f s, tool %.2f / %.2f s, CPU ratio %.2f\n", name, run + 1, oursCpu,
                    oursWall, toolCpu, toolWall, toolCpu / oursCpu);
        std::fflush(stdout);
        ratios.push_back(toolCpu / oursCpu);
        wallRatios.push_back(toolWall / oursWall);
    }
    // This part encodes the uncut recording, so both lengths should be close to 600 s instead of
    // the 550 s above.
    std::printf("%s: lengths ours %.3f s, tool %.3f s; median CPU ratio %.2f, wall ratio %.2f\n", name,
                durationOf(package + "/Ten.cached.m4a"), durationOf(QString::fromStdString(toolOut)), median(ratios),
                median(wallRatios));
    std::printf("(ratio tool / ours: above 1, ours costs less)\n");
    return 0;
}
