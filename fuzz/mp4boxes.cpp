// The MPEG-4 box walker behind the tag pass, and magic-cookie parsing: files and cookies come from
// outside, so any bytes must give a status, never a crash.
#include "AudioFile.h"
#include "AudioFileMP4Boxes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    plat::codecConfigFromMagicCookie(kAudioFormatMPEG4AAC, data, size);
    plat::codecConfigFromMagicCookie(kAudioFormatAppleLossless, data, size);

    const std::vector<uint8_t> bytes(data, data + size);
    plat::findBoxPayload(bytes, {"moov", "udta", "meta"});

    const int in = memfd_create("fuzz-mp4-in", MFD_CLOEXEC);
    const int out = memfd_create("fuzz-mp4-out", MFD_CLOEXEC);
    if (in >= 0 && out >= 0 && write(in, data, size) == ssize_t(size)) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", in);
        static const std::vector<uint8_t> udta = {0, 0, 0, 8, 'u', 'd', 't', 'a'};
        plat::replaceMovieUserData(path, out, udta);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return 0;
}
