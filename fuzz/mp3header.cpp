// Frame-header parsing of arbitrary words and frame cutting of arbitrary byte streams.
#include "FourCC.h"
#include "MP3FrameHeader.h"
#include "OVLLameConverter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Parses a header at up to 64 leading offsets, then cuts the whole input into frames and checks
// that the reported range and its packets stay in bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MP3FrameHeader h;
    for (size_t i = 0; i + 4 <= size && i < 64; ++i) {
        h.parse(data + i);
        uint32_t len = h.frameLength();
        if (h.mError == 0 && (len < 4 || len > 8000 || h.vbrTagOffset() > 36))
            __builtin_trap();
    }
    static auto converter = OVLLameConverter::initWithFileType(plat::fourcc("MPG3"));
    // The extra slot keeps the array non-empty for tiny inputs: 3 bytes give 1 slot, 10 give 3.
    std::vector<AudioStreamPacketDescription> descs(size / 4 + 1);
    uint32_t first = 0, length = 0, count = 0;
    converter->countMP3FramesInBytes(data, uint32_t(size), &first, &length, descs.data(), &count, 0,
                                     uint32_t(descs.size()), UINT32_MAX, size & 1);
    // Summed in 64 bits, since a wrapped 32-bit sum could pass as in range.
    if (count > descs.size() || uint64_t(first) + length > size)
        __builtin_trap();
    for (uint32_t i = 0; i < count; ++i)
        if (uint64_t(descs[i].mStartOffset) + descs[i].mDataByteSize > length)
            __builtin_trap();
    return 0;
}
