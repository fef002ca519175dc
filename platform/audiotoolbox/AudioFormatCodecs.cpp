#include "AudioFormatCodecs.h"

#include "FourCC.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat::codecs {

namespace {
constexpr OSStatus kFormatNotSupported = plat::fourcc("fmt?");
}

std::vector<uint32_t> encodableFormats()
{
    return {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC, kAudioFormatAppleLossless,
            kAudioFormatAppleIMA4};
}

std::vector<uint32_t> decodableFormats()
{
    return {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC, kAudioFormatAppleLossless,
            kAudioFormatAppleIMA4, kAudioFormatMPEGLayer3};
}

bool canEncode(uint32_t f)
{
    auto v = encodableFormats();
    return std::find(v.begin(), v.end(), f) != v.end();
}

bool canDecode(uint32_t f)
{
    auto v = decodableFormats();
    return std::find(v.begin(), v.end(), f) != v.end();
}

std::vector<double> aacSampleRates()
{
    return {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000};
}

std::vector<double> aacBitRates(uint32_t channels, double sampleRate)
{
    static const double all[] = {8000,   16000,  24000,  32000,  40000,  48000,  56000,
                                 64000,  80000,  96000,  112000, 128000, 144000, 160000,
                                 192000, 224000, 256000, 288000, 320000, 384000, 448000,
                                 512000, 640000, 768000, 960000, 1280000};
    std::vector<double> r;
    for (double b : all) {
        if (channels) {
            // The encoder spends at most 6144 bits per channel on 1024 frames; below 8 kbit/s
            // per channel LC is not usable.
            if (b < 8000.0 * channels || b > 160000.0 * channels)
                continue;
            if (sampleRate > 0 && b > 6.0 * sampleRate * channels)
                continue;
        } else if (b > 320000) {
            continue;
        }
        r.push_back(b);
    }
    return r;
}

uint32_t aacDefaultBitRate(uint32_t channels, double sampleRate)
{
    auto rates = aacBitRates(channels, sampleRate);
    double want = 64000.0 * std::max<uint32_t>(channels, 1);
    double best = rates.empty() ? want : rates.front();
    for (double r : rates)
        if (r <= want)
            best = r;
    return uint32_t(best);
}

uint32_t alacBitDepth(uint32_t flags)
{
    switch (flags) {
    case 2: return 20;
    case 3: return 24;
    case 4: return 32;
    default: return 16;
    }
}

OSStatus completeDescription(AudioStreamBasicDescription *d)
{
    d->mReserved = 0;
    switch (d->mFormatID) {
    case kAudioFormatLinearPCM: {
        uint32_t ch = d->mChannelsPerFrame, bits = d->mBitsPerChannel;
        if (!ch || !bits || bits > 64)
            return kFormatNotSupported;
        bool isFloat = d->mFormatFlags & kAudioFormatFlagIsFloat;
        if (isFloat && bits != 32 && bits != 64)
            return kFormatNotSupported;
        if (!isFloat && bits > 32)
            return kFormatNotSupported;
        bool ni = d->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        uint32_t perBuffer = ni ? 1 : ch;
        uint32_t container = (bits + 7) / 8;
        uint32_t given = d->mBytesPerFrame / perBuffer;
        if (!(d->mFormatFlags & kAudioFormatFlagIsPacked) && d->mBytesPerFrame % perBuffer == 0 &&
            given > container && given <= 4 && !isFloat)
            container = given;
        if (container * 8 == bits)
            d->mFormatFlags |= kAudioFormatFlagIsPacked;
        d->mFramesPerPacket = 1;
        d->mBytesPerFrame = container * perBuffer;
        d->mBytesPerPacket = d->mBytesPerFrame;
        return 0;
    }
    case kAudioFormatMPEG4AAC:
        if (d->mFormatFlags != 0 && d->mFormatFlags != 2) // only LC (object type 2)
            return kFormatNotSupported;
        d->mFramesPerPacket = 1024;
        break;
    case kAudioFormatAppleLossless:
        if (d->mFormatFlags > 4)
            return kFormatNotSupported;
        d->mFramesPerPacket = 4096;
        break;
    case kAudioFormatAppleIMA4:
        d->mFormatFlags = 0;
        d->mFramesPerPacket = 64;
        d->mBytesPerPacket = 34 * d->mChannelsPerFrame;
        d->mBytesPerFrame = 0;
        d->mBitsPerChannel = 0;
        return 0;
    case kAudioFormatMPEGLayer3:
        d->mFramesPerPacket = (d->mSampleRate > 0 && d->mSampleRate < 32000) ? 576 : 1152;
        break;
    default:
        return kFormatNotSupported;
    }
    d->mBytesPerPacket = 0;
    d->mBytesPerFrame = 0;
    d->mBitsPerChannel = 0;
    return 0;
}

bool pcmLayout(const AudioStreamBasicDescription &d, PcmLayout *l)
{
    if (d.mFormatID != kAudioFormatLinearPCM || !d.mChannelsPerFrame || !d.mBitsPerChannel)
        return false;
    *l = PcmLayout{};
    bool ni = d.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    l->channels = d.mChannelsPerFrame;
    l->buffers = ni ? d.mChannelsPerFrame : 1;
    uint32_t perBuffer = ni ? 1 : d.mChannelsPerFrame;
    l->bytesPerFrame = d.mBytesPerFrame ? d.mBytesPerFrame : perBuffer * ((d.mBitsPerChannel + 7) / 8);
    if (l->bytesPerFrame % perBuffer)
        return false;
    l->container = l->bytesPerFrame / perBuffer;
    l->bits = d.mBitsPerChannel;
    l->isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
    l->isSigned = d.mFormatFlags & kAudioFormatFlagIsSignedInteger;
    l->bigEndian = d.mFormatFlags & kAudioFormatFlagIsBigEndian;
    l->alignedHigh = d.mFormatFlags & kAudioFormatFlagIsAlignedHigh;
    if (l->container * 8 < l->bits || l->container > 8)
        return false;
    AVSampleFormat f;
    if (l->isFloat) {
        if (l->bits == 32 && l->container == 4)
            f = AV_SAMPLE_FMT_FLT;
        else if (l->bits == 64 && l->container == 8)
            f = AV_SAMPLE_FMT_DBL;
        else
            return false;
        l->direct = !l->bigEndian;
    } else {
        if (l->container > 4)
            return false;
        bool full = l->container * 8 == l->bits;
        if (l->container == 1) {
            f = AV_SAMPLE_FMT_U8;
            l->direct = full && !l->isSigned;
        } else if (l->container == 2 && full && l->isSigned && !l->bigEndian) {
            f = AV_SAMPLE_FMT_S16;
            l->direct = true;
        } else {
            f = AV_SAMPLE_FMT_S32;
            l->direct = l->container == 4 && full && l->isSigned && !l->bigEndian;
        }
    }
    l->native = ni ? av_get_planar_sample_fmt(f) : f;
    return true;
}

namespace {

inline uint32_t readRaw(const uint8_t *p, uint32_t n, bool be)
{
    uint32_t v = 0;
    if (be)
        for (uint32_t i = 0; i < n; ++i)
            v = (v << 8) | p[i];
    else
        for (uint32_t i = n; i-- > 0;)
            v = (v << 8) | p[i];
    return v;
}

inline void writeRaw(uint8_t *p, uint32_t n, bool be, uint32_t v)
{
    if (be)
        for (uint32_t i = n; i-- > 0; v >>= 8)
            p[i] = uint8_t(v);
    else
        for (uint32_t i = 0; i < n; ++i, v >>= 8)
            p[i] = uint8_t(v);
}

// Shift that puts the sample's top bit at bit 31.
inline uint32_t topShift(const PcmLayout &l)
{
    return l.alignedHigh || l.bits == l.container * 8 ? 32 - 8 * l.container : 32 - l.bits;
}

} // namespace

void pcmToNative(const PcmLayout &l, const void *srcv, void *dstv, size_t count)
{
    const auto *src = static_cast<const uint8_t *>(srcv);
    if (l.direct) {
        std::memcpy(dstv, srcv, count * l.container);
        return;
    }
    if (l.isFloat) { // big-endian float
        auto *dst = static_cast<uint8_t *>(dstv);
        for (size_t i = 0; i < count; ++i)
            for (uint32_t b = 0; b < l.container; ++b)
                dst[i * l.container + b] = src[i * l.container + l.container - 1 - b];
        return;
    }
    if (l.container == 1) { // signed 8-bit, or fewer bits, to unsigned 8-bit
        auto *dst = static_cast<uint8_t *>(dstv);
        uint32_t shift = l.alignedHigh || l.bits == 8 ? 0 : 8 - l.bits;
        for (size_t i = 0; i < count; ++i) {
            uint8_t v = uint8_t(src[i] << shift);
            dst[i] = l.isSigned ? uint8_t(v ^ 0x80) : v;
        }
        return;
    }
    auto *dst = static_cast<int32_t *>(dstv);
    uint32_t shift = topShift(l);
    uint32_t keep = l.bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - l.bits)) - 1);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = (readRaw(src + i * l.container, l.container, l.bigEndian) << shift) & keep;
        if (!l.isSigned)
            v ^= 0x80000000u;
        dst[i] = int32_t(v);
    }
}

void pcmFromNative(const PcmLayout &l, const void *srcv, void *dstv, size_t count)
{
    auto *dst = static_cast<uint8_t *>(dstv);
    if (l.direct) {
        std::memcpy(dstv, srcv, count * l.container);
        return;
    }
    if (l.isFloat) {
        const auto *src = static_cast<const uint8_t *>(srcv);
        for (size_t i = 0; i < count; ++i)
            for (uint32_t b = 0; b < l.container; ++b)
                dst[i * l.container + b] = src[i * l.container + l.container - 1 - b];
        return;
    }
    if (l.container == 1) {
        const auto *src = static_cast<const uint8_t *>(srcv);
        uint32_t shift = l.alignedHigh || l.bits == 8 ? 0 : 8 - l.bits;
        for (size_t i = 0; i < count; ++i) {
            uint8_t v = l.isSigned ? uint8_t(src[i] ^ 0x80) : src[i];
            dst[i] = l.isSigned ? uint8_t(int8_t(v) >> shift) : uint8_t(v >> shift);
        }
        return;
    }
    const auto *src = static_cast<const int32_t *>(srcv);
    uint32_t drop = 32 - l.bits; // low bits that the sample does not keep
    uint32_t shift = topShift(l);
    for (size_t i = 0; i < count; ++i) {
        int64_t s = src[i];
        if (drop) { // round to the kept bits, saturating
            s += int64_t(1) << (drop - 1);
            if (s > INT32_MAX)
                s = INT32_MAX;
            s &= ~((int64_t(1) << drop) - 1);
        }
        uint32_t v = uint32_t(int32_t(s));
        if (!l.isSigned)
            v ^= 0x80000000u;
        // Arithmetic shift keeps the sign in the container's unused high bits.
        uint32_t raw = l.isSigned ? uint32_t(int32_t(v) >> shift) : v >> shift;
        writeRaw(dst + i * l.container, l.container, l.bigEndian, raw);
    }
}

} // namespace plat::codecs
