// File writers against the standard tools: ten minutes of 44.1 kHz stereo 16-bit PCM written to
// WAVE and AIFF by our writer (headers current after every 4096-frame write) against sox copying
// the same file; and ten minutes of stereo float through a scratch ring-buffer file (written in
// the feeder's 512-frame blocks, then read back in 4096-frame renders) against a plain copy of a
// file of the same size. Prints the ratios (ours / reference, in bytes per second) at the end.
#include "BenchHelp.h"
#include "FourCC.h"
#include "OVLAudioFileWriter.h"
#include "RingBufferFile.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Ten minutes come to 26,460,000 frames, or 105,840,000 bytes at 4 bytes a frame. The benchmarks
// use this figure for the rates they report.
constexpr uint32_t kFrames = 44100 * 600;
constexpr uint32_t kBlock = 4096;

// Borrowed pointer to the directory object that lives in main. It must be set before the
// benchmarks run, because they build their scratch paths from it.
QTemporaryDir *gDir;

const AudioStreamBasicDescription kWAVE{44100, kAudioFormatLinearPCM,
                                        kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
const AudioStreamBasicDescription kAIFF{44100, kAudioFormatLinearPCM,
                                        kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
                                        4, 1, 4, 2, 16, 0};

// Writes one complete file from a synthetic block and returns the path the writer reports, or an
// empty string when no writer could be made. The old file is removed first, so each pass begins
// without one.
QString writeWithWriter(uint32_t type, const AudioStreamBasicDescription &format, const QString &name)
{
    const QString path = gDir->path() + "/" + name;
    QFile::remove(path);
    auto w = OVLAudioFileWriter::initWithPath(path, type, format);
    if (!w)
        return {};
    w->beginWritingSession();
    std::vector<int16_t> block(kBlock * 2);
    // The product is cut to 16 bits and wraps, so the samples form a repeating ramp over both
    // signs: index 886 gives 32782, which is stored as -32754.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i * 37);
    // Only whole blocks are written: 6460 of them, or 26,460,160 frames, since 26,460,000 is not a
    // multiple of 4096.
    for (uint32_t done = 0; done < kFrames; done += kBlock)
        w->writeBytes(block.data(), kBlock * 4, kBlock, nullptr, 0);
    w->endWritingSession();
    return w->file()->path();
}

void BM_WriterWAVE(benchmark::State &state)
{
    for (auto _ : state)
        writeWithWriter(plat::fourcc("WAVE"), kWAVE, "ours.wav");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 4);
}

void BM_WriterAIFF(benchmark::State &state)
{
    for (auto _ : state)
        writeWithWriter(plat::fourcc("AIFF"), kAIFF, "ours.aiff");
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 4);
}

// Times the external sox command on a file the writer benchmark with the same extension left
// behind, so that benchmark has to run first.
void soxCopy(benchmark::State &state, const char *ext)
{
    const QString in = gDir->path() + "/in." + ext, out = gDir->path() + "/sox." + ext;
    // The input is copied once, outside the timed loop, and is reused when the benchmark is
    // repeated.
    if (!QFile::exists(in))
        QFile::copy(gDir->path() + "/ours." + ext, in);
    // The single quotes keep a path with spaces in it as one shell argument.
    const std::string cmd = "sox '" + in.toStdString() + "' '" + out.toStdString() + "'";
    for (auto _ : state) {
        QFile::remove(out);
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("sox failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 4);
}

void BM_SoxCopyWAVE(benchmark::State &state) { soxCopy(state, "wav"); }
void BM_SoxCopyAIFF(benchmark::State &state) { soxCopy(state, "aiff"); }

void BM_RingBufferFileWriteThenRead(benchmark::State &state)
{
    // The input is interleaved stereo, 512 frames of 8 bytes, while the render side takes one mono
    // buffer for each channel.
    std::vector<float> in(512 * 2, 0.25f), left(kBlock), right(kBlock);
    AudioBufferList *list = static_cast<AudioBufferList *>(calloc(1, AudioBufferListSize(2)));
    list->mNumberBuffers = 2;
    for (auto _ : state) {
        auto q = RingBufferFile::ringBufferFile();
        if (!q) {
            state.SkipWithError("no scratch file");
            break;
        }
        for (uint32_t done = 0; done < kFrames; done += 512) {
            q->writeData(in.data(), 512 * 8);
            q->markEnd();
        }
        q->flush();
        for (;;) {
            // Both buffer descriptions are filled in again before each render, so nothing a
            // previous call left in them carries over.
            list->mBuffers[0] = {1, kBlock * 4, left.data()};
            list->mBuffers[1] = {1, kBlock * 4, right.data()};
            // The count goes in as the number of frames wanted and comes back as the number
            // delivered; zero ends the read loop.
            uint32_t frames = kBlock;
            q->renderFrames(&frames, list, nullptr, nullptr, nullptr);
            if (frames == 0)
                break;
        }
    }
    free(list);
    // Each frame counts once although it is both written and read. The plain copy counts the same
    // way, which keeps the two rates comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 8);
}

void BM_PlainFileCopy(benchmark::State &state)
{
    const std::string src = (gDir->path() + "/copy-src").toStdString(), dst = (gDir->path() + "/copy-dst").toStdString();
    {
        // The source file is built before timing starts, in 1 MiB blocks: 202 of them cover the
        // 211,680,000 bytes.
        std::vector<char> block(1 << 20, 1);
        FILE *f = fopen(src.c_str(), "wb");
        for (uint64_t done = 0; done < uint64_t(kFrames) * 8; done += block.size())
            fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        int in = open(src.c_str(), O_RDONLY);
        int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ssize_t n;
        // A result of zero is the end of the file and a negative one an error; both end the copy,
        // as does a short write.
        while ((n = read(in, buf.data(), buf.size())) > 0)
            if (write(out, buf.data(), size_t(n)) != n)
                break;
        close(in);
        close(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 8);
}

// Benchmarks run in the order they are registered, so the writers stand before the sox copies that
// need their files. Real time is used because sox works in a child process, whose CPU time would
// not be charged to this one.
BENCHMARK(BM_WriterWAVE)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WriterAIFF)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SoxCopyWAVE)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SoxCopyAIFF)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RingBufferFileWriteThenRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_writers [options]\n"
    "WAVE and AIFF writers against sox copying the same file, and a scratch ring-buffer file written\n"
    "then read back against a plain file copy; prints the ratios in bytes per second (of the\n"
    "medians, with --benchmark_repetitions).\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    QCoreApplication app(argc, argv);
    // The directory and its scratch files are deleted when this object goes out of scope at the
    // end of main.
    QTemporaryDir dir(QDir::tempPath() + "/qvbench-XXXXXX");
    gDir = &dir;
    // Scratch files go to a private cache folder of this run.
    qputenv("XDG_CACHE_HOME", (dir.path() + "/cache").toLocal8Bit());
    benchmark::Initialize(&argc, argv);
    bench::FigureReporter reporter(bench::bytesPerSecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Gives 0 when either figure is absent, for example because a filter left that benchmark out.
    // A result above 1 means our side moved more bytes per second.
    auto ratio = [&](const char *ours, const char *ref) {
        auto a = reporter.figures.find(ours), b = reporter.figures.find(ref);
        return a == reporter.figures.end() || b == reporter.figures.end() ? 0.0 : a->second / b->second;
    };
    printf("WAVE writer / sox copy: %.2f\n", ratio("BM_WriterWAVE", "BM_SoxCopyWAVE"));
    printf("AIFF writer / sox copy: %.2f\n", ratio("BM_WriterAIFF", "BM_SoxCopyAIFF"));
    printf("scratch file write+read / plain copy: %.2f\n", ratio("BM_RingBufferFileWriteThenRead", "BM_PlainFileCopy"));
    benchmark::Shutdown();
    return 0;
}
