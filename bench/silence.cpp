// "Delete Silence" as the editor runs it: the peak pass over a ten-minute 44.1 kHz stereo file,
// then silence detection on its approximation and the removal of every silence found, against
// `ffmpeg -af silencedetect` over the same file in the same run. Both sides are whole processes
// (ours is this program run with --run: start-up, opening the file and the work), timed by wait4,
// interleaved; ratio = ffmpeg / ours (above 1: ours is cheaper).
#include "BenchHelp.h"
#include "BenchPeakPass.h"
#include "BenchTools.h"
#include "OVLAudioFileEditor.h"
#include "OVLPeakEnvelope.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::runTool;

constexpr const char kUsage[] =
    "Usage: bench_deletesilence [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder (10 s of pink\n"
    "noise, then 10 s of silence, 30 times) and times Delete Silence on it (level 0.01, at least\n"
    "1 s): the editor view's peak pass read through the file editor, then detection and removal of\n"
    "the silences; against `ffmpeg -af silencedetect=n=-40dB:d=1 -f null -` on the same file.\n"
    "Both are timed as whole processes (this program runs itself with --run FILE): CPU, wall time and\n"
    "peak memory of each side per run, ranges and the median ratio ffmpeg / ours. RUNS defaults to 5.\n";

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
        // The measured side: open the file, the peak pass, detection and removal.
        return bench::runWholePass(argv[2], [](auto &model, OVLPeakEnvelope &envelope) {
            const auto approximation = envelope.approximation();
            const size_t removed =
                model->removeSilence(0.01f, 1.0, approximation->data(), uint32_t(approximation->size())).size();
            std::printf("%zu silences removed\n", removed);
            return removed > 0 ? 0 : 1;
        });
    }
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
    return bench::compareProcesses("Delete Silence, 10 min stereo", {bench::selfPath(), "--run", wav},
                                   {"ffmpeg", "-hide_banner", "-nostats", "-i", wav, "-af",
                                    "silencedetect=n=-40dB:d=1", "-f", "null", "-"},
                                   runs)
               ? 0
               : 1;
}
