// Opening and reading arbitrary bytes as an audio file: statuses, never a crash or a hang.
#include "ExtAudioFile.h"
#include "MediaLog.h"

#include "Libav.h"

#include <sys/mman.h>
#include <unistd.h>

#include <QString>

#include <cstdint>
#include <cstdio>
#include <vector>

// One file for every input, made once: creating a file per input cost more than most inputs.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat::quietMediaLibraries();
    av_log_set_level(AV_LOG_QUIET); // after the readers' own level, which keeps errors
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("fuzz-audio", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    for (auto tracks : {plat::ExtAudioFile::Tracks::First, plat::ExtAudioFile::Tracks::All}) {
        OSStatus status = 0;
        auto f = plat::ExtAudioFile::open(QString::fromLatin1(path), tracks, &status);
        if (!f)
            continue;
        const uint32_t channels = f->clientFormat().mChannelsPerFrame;
        std::vector<std::vector<float>> bufs(channels, std::vector<float>(512));
        std::vector<char> storage(AudioBufferListSize(channels));
        auto *list = reinterpret_cast<AudioBufferList *>(storage.data());
        for (int round = 0; round < 64; ++round) {
            list->mNumberBuffers = channels;
            for (uint32_t c = 0; c < channels; ++c)
                list->mBuffers[c] = {1, 512 * 4, bufs[c].data()};
            uint32_t n = 512;
            if (f->read(&n, list) != 0 || n == 0)
                break;
            if (round == 3)
                f->seek(7);
        }
        f->lengthFrames();
    }
    return 0;
}
