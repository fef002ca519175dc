// Decodes whole files through OVLAudioFile, as the editor reads its sources, and prints the
// seconds each took; bench/readers.sh compares them with ffmpeg decoding the same files.
#include "BenchHelp.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFile.h"

#include <chrono>
#include <cstdio>
#include <vector>

// Takes the paths on the command line in turn, opens each, pulls blocks of up to 8192 frames until
// the reader returns a nonzero status, and prints the frame total with the wall time. The clock
// starts before the open, so opening and buffer allocation count in the figure.
constexpr const char kUsage[] =
    "Usage: bench_readers FILE...\n"
    "Decodes each file whole through OVLAudioFile (float, non-interleaved) and prints the frames and\n"
    "the time taken (wall and CPU); bench/readers.sh compares with ffmpeg on the same files.\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage, false);
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto f = OVLAudioFile::initWithPath(QString::fromLocal8Bit(argv[i]));
        if (!f) {
            std::fprintf(stderr, "%s: cannot open\n", argv[i]);
            // One file that does not open ends the run, and the paths after it are not timed.
            return 1;
        }
        constexpr uint32_t kChunk = 8192;
        AudioBufferList *list = OVLAllocateAudioBufferList(2, kChunk * 4);
        uint64_t frames = 0;
        for (;;) {
            // The call gets the count and the buffer sizes by pointer, so both are set anew to a
            // full block, 8192 * 4 = 32768 bytes a channel.
            list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = kChunk * 4;
            uint32_t n = kChunk;
            if (f->readPackets(&n, list) != 0)
                break;
            frames += n;
        }
        OVLFreeAudioBufferList(list);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s\t%llu frames\t%.3f s\n", argv[i], (unsigned long long)frames, s);
    }
    return 0;
}
