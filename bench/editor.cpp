// Reads the edited audio of a ten-minute 44.1 kHz stereo file with 100 cuts through the file
// editor, as playback and export pull it, and compares it with sox writing the same cut list
// (trim at the cut positions) as raw float in one run. Both sides are timed by CPU (user +
// system), interleaved, median of the runs; ratio = sox / ours (above 1: ours is cheaper).
#include "BenchHelp.h"
#include "BenchEditorCuts.h"
#include "BenchTools.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFileEditor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

using bench::cpuSeconds;
using bench::threadCpu;
using bench::runTool;
using bench::median;

constexpr const char kUsage[] =
    "Usage: bench_editor [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder, cuts 100 spans\n"
    "out of it, and times reading the edited audio through the file editor (in 4096-frame requests,\n"
    "fades off) against `sox in.wav -t f32 - trim ...` (to /dev/null) keeping the same frames. Prints CPU\n"
    "seconds of each side per run and the median ratio sox / ours. RUNS defaults to 5.\n";

constexpr int kCuts = 100;
constexpr int64_t kRate = 44100;
constexpr int64_t kFrames = 600 * kRate;

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir dir(QDir::homePath() + "/.cache/bench-editor-XXXXXX");
    if (!dir.isValid())
        return 1;
    const std::string wav = (dir.path() + "/ten.wav").toStdString();
    const std::string raw = (dir.path() + "/out.raw").toStdString();
    if (runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "600", "sine", "440", "sine", "660"}) < 0) {
        std::fputs("sox could not make the input\n", stderr);
        return 1;
    }

    auto e = OVLAudioFileEditor::initWithPath(QString::fromStdString(wav));
    if (!e)
        return 1;
    // 100 cuts of 0.5 s spread evenly, no fades: the same frames sox keeps.
    std::vector<std::string> sox{"sox", wav, "-t", "f32", "-", "trim"};
    bench::cutEvenly(*e, kFrames, kRate, kCuts, sox);

    // Once into a file, to see that both sides keep the same frames; timed runs write to
    // /dev/null, as ours keeps nothing either.
    std::vector<std::string> check = sox;
    check[4] = raw;
    if (runTool(check) < 0) {
        std::fputs("sox failed\n", stderr);
        return 1;
    }
    const long long soxFrames = QFileInfo(QString::fromStdString(raw)).size() / 8;
    QFile::remove(QString::fromStdString(raw));

    constexpr uint32_t kChunk = 4096;
    AudioBufferList *list = OVLAllocateAudioBufferList(2, kChunk * 4);
    std::vector<double> ours, theirs, ratios;
    for (int run = 0; run < runs; ++run) {
        e->getReadyForExtraction();
        e->setReadLocation(0);
        const double t0 = threadCpu();
        int64_t frames = 0;
        while (!e->outOfAudio()) {
            list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = kChunk * 4;
            uint32_t n = kChunk;
            e->readPackets(&n, list, nullptr, true, false);
            frames += n;
        }
        const double a = threadCpu() - t0;
        const double b = runTool(sox, true);
        if (b < 0) {
            std::fputs("sox failed\n", stderr);
            return 1;
        }
        std::printf("run %d: ours %.3f s (%lld frames), sox %.3f s (%lld frames), ratio %.2f\n", run + 1, a,
                    (long long)frames, b, soxFrames, b / a);
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(b / a);
    }
    OVLFreeAudioBufferList(list);
    std::printf("median: ours %.3f s, sox %.3f s, ratio sox / ours %.2f\n", median(ours), median(theirs), median(ratios));
    return 0;
}
