/*
 * Converts between linear PCM described by a stream format and planar 32-bit float. Both
 * directions first turn the format into a Layout, then take one channel at a time: they find its
 * first byte, choose a loop that suits the sample type and step through the frames by the stride.
 * Nothing is kept between calls and nothing is allocated. The format should have passed
 * isSupported before decode or encode sees it, because neither checks it again and their shift
 * widths and copy sizes rely on its limits.
 */
#include "PCMCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat::pcm {

namespace {

// sampleBytes is the size of the container and bits the part of it that carries the sample: 24
// bits in a 4-byte word gives 4 and 24. stride is the distance in bytes between frames within one
// buffer, and perBuffer the number of channels sharing that buffer.
struct Layout {
    bool nonInterleaved, isFloat, bigEndian, isSigned, alignedHigh;
    uint32_t channels, perBuffer, sampleBytes, bits, stride;
};

Layout layoutOf(const AudioStreamBasicDescription &f)
{
    Layout l{};
    l.nonInterleaved = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    l.isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    l.bigEndian = f.mFormatFlags & kAudioFormatFlagIsBigEndian;
    // Floats count as signed whether or not the signed-integer flag is set.
    l.isSigned = l.isFloat || (f.mFormatFlags & kAudioFormatFlagIsSignedInteger);
    l.alignedHigh = f.mFormatFlags & kAudioFormatFlagIsAlignedHigh;
    l.channels = f.mChannelsPerFrame;
    l.perBuffer = l.nonInterleaved ? 1 : f.mChannelsPerFrame;
    l.stride = f.mBytesPerFrame;
    // In non-interleaved formats mBytesPerFrame covers one channel only, so it is divided by 1.
    // Interleaved 16-bit stereo has 4 / 2 = 2 bytes per sample.
    l.sampleBytes = l.perBuffer ? f.mBytesPerFrame / l.perBuffer : 0;
    l.bits = f.mBitsPerChannel;
    return l;
}

// Gathers n bytes with the most significant first, so little-endian input is walked from its end:
// 34 12 becomes 0x1234. The result is not sign-extended.
inline uint64_t loadBytes(const uint8_t *p, uint32_t n, bool bigEndian)
{
    uint64_t v = 0;
    if (bigEndian) {
        for (uint32_t i = 0; i < n; ++i)
            v = (v << 8) | p[i];
    } else {
        for (uint32_t i = n; i-- > 0;)
            v = (v << 8) | p[i];
    }
    return v;
}

// Writes the low n bytes of v and drops the higher ones.
inline void storeBytes(uint8_t *p, uint32_t n, bool bigEndian, uint64_t v)
{
    if (bigEndian) {
        for (uint32_t i = n; i-- > 0; v >>= 8)
            p[i] = uint8_t(v);
    } else {
        for (uint32_t i = 0; i < n; ++i, v >>= 8)
            p[i] = uint8_t(v);
    }
}

inline const uint8_t *channelStart(const Layout &l, const AudioBufferList *list, uint32_t c,
                                   uint32_t frameOffset)
{
    // A non-interleaved channel has a buffer to itself; interleaved channels share buffer 0, with
    // channel c starting c samples into the frame.
    const uint32_t b = l.nonInterleaved ? c : 0;
    const uint32_t within = l.nonInterleaved ? 0 : c;
    return static_cast<const uint8_t *>(list->mBuffers[b].mData) + size_t(frameOffset) * l.stride +
           within * l.sampleBytes;
}

} // namespace

bool isSupported(const AudioStreamBasicDescription &f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || f.mFramesPerPacket != 1 ||
        f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > kMaxChannels || !(f.mSampleRate > 0) ||
        f.mBytesPerPacket != f.mBytesPerFrame)
        return false;
    const Layout l = layoutOf(f);
    // The division in layoutOf rounds down, so multiplying back finds frames that are not a whole
    // number of samples: 8 bytes for 3 channels gives 2, and 2 × 3 is not 8.
    if (l.sampleBytes == 0 || l.sampleBytes * l.perBuffer != f.mBytesPerFrame)
        return false;
    if (l.isFloat)
        return (l.bits == 32 && l.sampleBytes == 4) || (l.bits == 64 && l.sampleBytes == 8);
    // At most 32 bits in at most 4 bytes keeps the 64-bit shifts in decode and encode in range.
    return l.bits >= 8 && l.bits <= 32 && l.sampleBytes <= 4 && l.bits <= l.sampleBytes * 8;
}

void decode(const AudioStreamBasicDescription &f, const AudioBufferList *list,
            uint32_t frameOffset, uint32_t frames, float *const *out)
{
    const Layout l = layoutOf(f);
    for (uint32_t c = 0; c < l.channels; ++c) {
        const uint8_t *p = channelStart(l, list, c, frameOffset);
        float *o = out[c];
        if (l.isFloat && l.bits == 32 && !l.bigEndian) {
            // A stride of 4 means the channel's samples are adjacent, as in mono or
            // non-interleaved data, so one copy does the whole run.
            if (l.stride == 4) {
                std::memcpy(o, p, size_t(frames) * 4);
            } else {
                for (uint32_t i = 0; i < frames; ++i, p += l.stride)
                    std::memcpy(o + i, p, 4);
            }
        } else if (l.isFloat) {
            for (uint32_t i = 0; i < frames; ++i, p += l.stride) {
                const uint64_t v = loadBytes(p, l.sampleBytes, l.bigEndian);
                if (l.bits == 32) {
                    float x;
                    const uint32_t w = uint32_t(v);
                    std::memcpy(&x, &w, 4);
                    o[i] = x;
                } else {
                    double x;
                    std::memcpy(&x, &v, 8);
                    o[i] = float(x);
                }
            }
        } else if (l.bits == 16 && l.sampleBytes == 2 && l.isSigned && !l.bigEndian) {
            for (uint32_t i = 0; i < frames; ++i, p += l.stride) {
                int16_t s;
                std::memcpy(&s, p, 2);
                // Full scale is 32768, so -32768 becomes exactly -1 and 32767 slightly less than
                // 1.
                o[i] = float(s) * (1.0f / 32768.0f);
            }
        } else {
            // Covers the remaining integer layouts. For signed 24-bit samples aligned high in 4
            // bytes the shift is 8 and half is 8388608: the word 0xC0000000 gives raw 0xC00000, or
            // 12582912, which less 16777216 is -4194304 and scales to -0.5.
            const uint32_t container = l.sampleBytes * 8;
            const uint32_t shift = l.alignedHigh ? container - l.bits : 0;
            const uint64_t mask = (uint64_t(1) << l.bits) - 1;
            const double scale = 1.0 / double(uint64_t(1) << (l.bits - 1));
            const int64_t half = int64_t(1) << (l.bits - 1);
            for (uint32_t i = 0; i < frames; ++i, p += l.stride) {
                const uint64_t raw = (loadBytes(p, l.sampleBytes, l.bigEndian) >> shift) & mask;
                int64_t v = int64_t(raw);
                if (l.isSigned) {
                    if (v >= half)
                        v -= int64_t(1) << l.bits;
                } else {
                    // Unsigned samples have silence at mid-scale: with 8 bits, 128 becomes 0 and 0
                    // becomes -1.
                    v -= half;
                }
                o[i] = float(double(v) * scale);
            }
        }
    }
}

void encode(const AudioStreamBasicDescription &f, const float *const *in, uint32_t frames,
            AudioBufferList *list, uint32_t frameOffset)
{
    const Layout l = layoutOf(f);
    for (uint32_t c = 0; c < l.channels; ++c) {
        uint8_t *p = const_cast<uint8_t *>(channelStart(l, list, c, frameOffset));
        const float *s = in[c];
        if (l.isFloat && l.bits == 32 && !l.bigEndian) {
            if (l.stride == 4) {
                std::memcpy(p, s, size_t(frames) * 4);
            } else {
                for (uint32_t i = 0; i < frames; ++i, p += l.stride)
                    std::memcpy(p, s + i, 4);
            }
        } else if (l.isFloat) {
            for (uint32_t i = 0; i < frames; ++i, p += l.stride) {
                uint64_t v;
                if (l.bits == 32) {
                    uint32_t w;
                    std::memcpy(&w, s + i, 4);
                    v = w;
                } else {
                    const double x = s[i];
                    std::memcpy(&v, &x, 8);
                }
                storeBytes(p, l.sampleBytes, l.bigEndian, v);
            }
        } else {
            const uint32_t container = l.sampleBytes * 8;
            const uint32_t shift = l.alignedHigh ? container - l.bits : 0;
            const double full = double(uint64_t(1) << (l.bits - 1));
            const int64_t lo = -int64_t(full), hi = int64_t(full) - 1;
            const uint64_t mask = (uint64_t(1) << l.bits) - 1;
            for (uint32_t i = 0; i < frames; ++i, p += l.stride) {
                // NaN and infinities are written as silence, since lrint has no meaningful integer
                // for them.
                const double x = std::isfinite(s[i]) ? double(s[i]) : 0.0;
                // Positive full scale is one step beyond the largest integer: 1.0 in 16 bits
                // rounds to 32768 and is held at 32767, while -1.0 fits as -32768.
                int64_t v = std::clamp(int64_t(std::lrint(x * full)), lo, hi);
                if (!l.isSigned)
                    v += int64_t(full);
                // The mask cuts off the sign bits above the sample, so padding is written as
                // zeros: -1 in 24 bits becomes 0x00FFFFFF aligned low and 0xFFFFFF00 aligned high.
                storeBytes(p, l.sampleBytes, l.bigEndian, (uint64_t(v) & mask) << shift);
            }
        }
    }
}

} // namespace plat::pcm
