// Reads the edited audio of a ten-minute 44.1 kHz stereo file with 100 cuts through the file
// editor, as playback and export pull it, and compares it with sox writing the same cut list
// (trim at the cut positions) as raw float in one run. Both sides are whole processes (ours is this
// program run with --run: start-up, opening the file, the cuts and the read), timed by wait4,
// interleaved; ratio = sox / ours (above 1: ours is cheaper).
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
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::runTool;

constexpr const char kUsage[] =
    "Usage: bench_editor [RUNS]\n"
    "Makes a 10-minute 44.1 kHz stereo WAV with sox in a private temporary folder, cuts 100 spans\n"
    "out of it, and times reading the edited audio through the file editor (in 4096-frame requests,\n"
    "fades off) against `sox in.wav -t f32 - trim ...` (to /dev/null) keeping the same frames. Both are\n"
    "timed as whole processes (this program runs itself with --run FILE): CPU, wall time and peak\n"
    "memory of each side per run, ranges and the median ratio sox / ours. RUNS defaults to 5.\n";

constexpr int kCuts = 100;
constexpr int64_t kRate = 44100;
constexpr int64_t kFrames = 600 * kRate;

} // namespace

// The edited audio of the file with the cuts, read whole as playback and export pull it; answers
// the frames read.
int64_t readEdited(const std::string &wav)
{
    auto e = OVLAudioFileEditor::initWithPath(QString::fromStdString(wav));
    if (!e)
        return -1;
    std::vector<std::string> unused;
    bench::cutEvenly(*e, kFrames, kRate, kCuts, unused);
    constexpr uint32_t kChunk = 4096;
    AudioBufferList *list = OVLAllocateAudioBufferList(2, kChunk * 4);
    e->getReadyForExtraction();
    e->setReadLocation(0);
    int64_t frames = 0;
    while (!e->outOfAudio()) {
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = kChunk * 4;
        uint32_t n = kChunk;
        e->readPackets(&n, list, nullptr, true, false);
        frames += n;
    }
    OVLFreeAudioBufferList(list);
    return frames;
}

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--run") == 0)
        return readEdited(argv[2]) > 0 ? 0 : 1;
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
    // 100 cuts of 0.5 s spread evenly, no fades: the same frames sox keeps.
    std::vector<std::string> sox{"sox", wav, "-t", "f32", "-", "trim"};
    {
        auto e = OVLAudioFileEditor::initWithPath(QString::fromStdString(wav));
        if (!e)
            return 1;
        bench::cutEvenly(*e, kFrames, kRate, kCuts, sox);
    }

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
    const long long oursFrames = readEdited(wav);
    std::printf("frames kept: ours %lld, sox %lld\n", oursFrames, soxFrames);
    if (oursFrames != soxFrames)
        return 1;
    return bench::compareProcesses("100 cuts, 10 min stereo", {bench::selfPath(), "--run", wav}, sox, runs) ? 0 : 1;
}
