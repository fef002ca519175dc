// The editor view's peak pass over a ten-minute 44.1 kHz stereo file, against `sox file -n stat`
// reading the same file in the same run. Both sides are timed by CPU (user + system: the whole
// process for ours, wait4 for sox), interleaved, median of the runs; ratio = sox / ours (above 1:
// ours is cheaper).
#include "BenchHelp.h"
#include "BenchTools.h"
#include "OVLAudioFileEditor.h"
#include "OVLPeakEnvelope.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

using bench::cpuSeconds;
using bench::selfCpu;
using bench::runTool;
using bench::median;

constexpr const char kUsage[] =
    "Usage: bench_peakpass [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder and times the\n"
    "editor view's peak pass over it (262144 buckets at most, read through the file editor) against\n"
    "`sox file.wav -n stat`. Prints CPU seconds of each side per run and the median ratio sox / ours.\n"
    "RUNS defaults to 5.\n";

} // namespace

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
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
    auto model = QVFileEditor::initWithPath(QString::fromStdString(wav));
    if (!model)
        return 1;
    std::vector<double> ours, theirs, ratios;
    for (int run = 0; run < runs; ++run) {
        OVLPeakEnvelope envelope(model);
        std::promise<void> finished;
        const double t0 = selfCpu();
        envelope.start([&] { finished.set_value(); });
        finished.get_future().wait();
        const double a = selfCpu() - t0;
        const double b = runTool({"sox", wav, "-n", "stat"}, true);
        if (b < 0) {
            std::fputs("sox failed\n", stderr);
            return 1;
        }
        std::printf("run %d: ours %.3f s (%u buckets), sox %.3f s, ratio %.2f\n", run + 1, a,
                    envelope.completed() + 1, b, b / a);
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(b / a);
    }
    std::printf("median: ours %.3f s, sox %.3f s, ratio sox / ours %.2f\n", median(ours), median(theirs),
                median(ratios));
    return 0;
}
