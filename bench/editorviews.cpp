// The editor view's peak pass over a ten-minute 44.1 kHz stereo file, against `sox file -n stat`
// reading the same file in the same run. Both sides are whole processes (ours is this program run
// with --run: start-up, opening the file and the pass), timed by wait4, interleaved; ratio = sox /
// ours (above 1: ours is cheaper).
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

namespace {

using bench::runTool;

constexpr const char kUsage[] =
    "Usage: bench_peakpass [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder and times the\n"
    "editor view's peak pass over it (262144 buckets at most, read through the file editor) against\n"
    "`sox file.wav -n stat`, both timed as whole processes (this program runs itself with --run FILE):\n"
    "CPU, wall time and peak memory of each side per run, ranges and the median ratio sox / ours.\n"
    "RUNS defaults to 5.\n";

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--run") == 0) {
        // The measured side: open the file and run the whole pass, as the editor does.
        return bench::runWholePass(argv[2], [](auto &, OVLPeakEnvelope &envelope) {
            std::printf("%u buckets\n", envelope.completed() + 1);
            return 0;
        });
    }
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    QTemporaryDir dir(QDir::homePath() + "/.cache/bench-peakpass-XXXXXX");
    if (!dir.isValid())
        return 1;
    const std::string wav = (dir.path() + "/ten.wav").toStdString();
    if (runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "600", "pinknoise", "pinknoise",
                 "vol", "0.6"}, true) < 0) {
        std::fputs("sox could not make the input\n", stderr);
        return 1;
    }
    return bench::compareProcesses("peak pass, 10 min stereo", {bench::selfPath(), "--run", wav},
                                   {"sox", wav, "-n", "stat"}, runs)
               ? 0
               : 1;
}
