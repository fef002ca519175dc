// "Delete Silence" as the editor runs it: the peak pass over a ten-minute 44.1 kHz stereo file,
// then silence detection on its approximation and the removal of every silence found, against
// `ffmpeg -af silencedetect` over the same file in the same run. Both sides are timed by CPU
// (user + system: the whole process for ours, wait4 for ffmpeg), interleaved, median of the runs;
// ratio = ffmpeg / ours (above 1: ours is cheaper).
#include "BenchHelp.h"
#include "BenchTools.h"
#include "OVLAudioFileEditor.h"
#include "OVLPeakEnvelope.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using bench::median;
using bench::runTool;
using bench::selfCpu;

constexpr const char kUsage[] =
    "Usage: bench_deletesilence [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder (10 s of pink\n"
    "noise, then 10 s of silence, 30 times) and times Delete Silence on it (level 0.01, at least\n"
    "1 s): the editor view's peak pass read through the file editor, then detection and removal of\n"
    "the silences; against `ffmpeg -af silencedetect=n=-40dB:d=1 -f null -` on the same file.\n"
    "Prints CPU seconds of each side per run and the median ratio ffmpeg / ours. RUNS defaults to 5.\n";

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir dir(QDir::homePath() + "/.cache/bench-deletesilence-XXXXXX");
    if (!dir.isValid())
        return 1;
    const std::string pattern = (dir.path() + "/pattern.wav").toStdString();
    const std::string wav = (dir.path() + "/ten.wav").toStdString();
    if (runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", pattern, "synth", "10", "pinknoise", "vol",
                 "0.5", "pad", "0", "10"}, true) < 0 ||
        runTool({"sox", pattern, wav, "repeat", "29"}, true) < 0) {
        std::fputs("sox could not make the input\n", stderr);
        return 1;
    }
    std::vector<double> ours, theirs, ratios;
    for (int run = 0; run < runs; ++run) {
        const double t0 = selfCpu();
        auto model = QVFileEditor::initWithPath(QString::fromStdString(wav));
        if (!model)
            return 1;
        size_t removed = 0;
        {
            OVLPeakEnvelope envelope(model);
            std::promise<void> finished;
            envelope.start([&] { finished.set_value(); });
            finished.get_future().wait();
            const auto approximation = envelope.approximation();
            removed = model->removeSilence(0.01f, 1.0, approximation->data(), uint32_t(approximation->size())).size();
        }
        const double a = selfCpu() - t0;
        const double b = runTool({"ffmpeg", "-hide_banner", "-nostats", "-i", wav, "-af",
                                  "silencedetect=n=-40dB:d=1", "-f", "null", "-"}, true);
        if (b < 0) {
            std::fputs("ffmpeg failed\n", stderr);
            return 1;
        }
        std::printf("run %d: ours %.3f s (%zu silences removed), ffmpeg %.3f s, ratio %.2f\n", run + 1, a, removed, b,
                    b / a);
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(b / a);
    }
    std::printf("median: ours %.3f s, ffmpeg %.3f s, ratio ffmpeg / ours %.2f\n", median(ours), median(theirs),
                median(ratios));
    return 0;
}
