// The editor view's peak pass over a ten-minute 44.1 kHz stereo file, against `sox file -n stat`
// reading the same file in the same run. Both sides are timed by CPU (user + system: the whole
// process for ours, wait4 for sox), interleaved, median of the runs; ratio = sox / ours (above 1:
// ours is cheaper).
#include "BenchHelp.h"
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

constexpr const char kUsage[] =
    "Usage: bench_peakpass [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder and times the\n"
    "editor view's peak pass over it (262144 buckets at most, read through the file editor) against\n"
    "`sox file.wav -n stat`. Prints CPU seconds of each side per run and the median ratio sox / ours.\n"
    "RUNS defaults to 5.\n";

double cpuSeconds(const rusage &u)
{
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double processCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// CPU of one run of the program, or -1 when it failed.
double runTool(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0)
        return -1;
    rusage u{};
    int status = 0;
    wait4(pid, &status, 0, &u);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? cpuSeconds(u) : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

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
                 "vol", "0.6"}) < 0) {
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
        const double t0 = processCpu();
        envelope.start([&] { finished.set_value(); });
        finished.get_future().wait();
        const double a = processCpu() - t0;
        const double b = runTool({"sox", wav, "-n", "stat"});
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
