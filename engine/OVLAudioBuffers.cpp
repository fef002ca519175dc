/*
 * Allocates and frees audio buffer lists, fills in float PCM descriptions, and stores stream
 * descriptions in variant maps and reads them back. The list header and each data block are
 * separate allocations, which OVLFreeAudioBufferList releases together. Both map functions use the
 * one key table, so what one writes the other finds.
 */
#include "OVLAudioBuffers.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kPage = 4096;

void *pageAlloc(size_t bytes)
{
    void *p = nullptr;
    // A request for zero bytes becomes one byte, because the result of a zero-size allocation
    // varies between systems. The block is released with free().
    if (posix_memalign(&p, kPage, bytes ? bytes : 1) != 0)
        return nullptr;
    return p;
}

// The order matters: key 0 is the sample rate, a double, and keys 1 to 8 follow the order of the
// integer array in OVLAddASBDToDictionary.
const char *const kKeys[9] = {"mSampleRate",      "mFormatID",         "mFormatFlags",
                              "mBytesPerPacket",  "mFramesPerPacket",  "mBytesPerFrame",
                              "mChannelsPerFrame", "mBitsPerChannel", "mReserved"};

uint32_t u32(const QVariantMap &d, const char *key)
{
    // Stored as the signed 32-bit form; read back as unsigned ('alac' > 0x7FFFFFFF survives).
    return uint32_t(d.value(QLatin1String(key)).toLongLong());
}
} // namespace

AudioBufferList *OVLAllocateAudioBufferList(uint32_t count, uint32_t bytes)
{
    auto *list = static_cast<AudioBufferList *>(std::calloc(1, AudioBufferListSize(count)));
    if (!list)
        return nullptr;
    list->mNumberBuffers = count;
    // With no bytes wanted, the buffers stay zeroed, channel count included, and the caller fills
    // them in.
    if (count == 0 || bytes == 0)
        return list;
    for (uint32_t i = 0; i < count; ++i) {
        AudioBuffer &b = list->mBuffers[i];
        b.mNumberChannels = 1;
        b.mData = pageAlloc(bytes);
        // A failed block does not fail the call: its buffer keeps null data and size 0, so callers
        // must check each mData.
        b.mDataByteSize = b.mData ? bytes : 0;
    }
    return list;
}

void OVLFreeAudioBufferList(AudioBufferList *list)
{
    if (!list)
        return;
    // Walks the list's own count, so a holder that lowers mNumberBuffers would leak the remaining
    // blocks.
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
        std::free(list->mBuffers[i].mData);
    std::free(list);
}

OVLAudioBufferListPtr OVLMakeAudioBufferList(uint32_t count, uint32_t bytes)
{
    OVLAudioBufferListPtr list(OVLAllocateAudioBufferList(count, bytes));
    if (!list || !bytes)
        return list;
    // Unlike the plain allocator, this returns all the blocks or null.
    for (uint32_t b = 0; b < count; ++b)
        if (!list->mBuffers[b].mData)
            return nullptr;
    return list;
}

AudioStreamBasicDescription *OVLFillFloatPCMDescription(AudioStreamBasicDescription *d,
                                                        uint32_t channels, bool nonInterleaved)
{
    d->mSampleRate = 44100.0;
    d->mFormatID = kAudioFormatLinearPCM;
    d->mBitsPerChannel = 32;
    d->mReserved = 0;
    d->mFramesPerPacket = 1;
    d->mChannelsPerFrame = channels;
    if (nonInterleaved) {
        d->mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                          kAudioFormatFlagIsNonInterleaved;
        // Non-interleaved sizes cover a single channel, so they stay 4 however many channels there
        // are; interleaved stereo below gets 8.
        d->mBytesPerPacket = d->mBytesPerFrame = 4;
    } else {
        d->mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        d->mBytesPerPacket = d->mBytesPerFrame = 4 * channels;
    }
    return d;
}

AudioStreamBasicDescription OVLGetASBDFromDictionary(const QVariantMap &d)
{
    AudioStreamBasicDescription a{};
    // A missing key reads as 0, so an empty map gives an all-zero description.
    a.mSampleRate = d.value(QLatin1String(kKeys[0])).toDouble();
    a.mFormatID = u32(d, kKeys[1]);
    a.mFormatFlags = u32(d, kKeys[2]);
    a.mBytesPerPacket = u32(d, kKeys[3]);
    a.mFramesPerPacket = u32(d, kKeys[4]);
    a.mBytesPerFrame = u32(d, kKeys[5]);
    a.mChannelsPerFrame = u32(d, kKeys[6]);
    a.mBitsPerChannel = u32(d, kKeys[7]);
    a.mReserved = u32(d, kKeys[8]);
    return a;
}

QVariantMap OVLAddASBDToDictionary(const AudioStreamBasicDescription &a)
{
    const uint32_t v[8] = {a.mFormatID,      a.mFormatFlags,      a.mBytesPerPacket,
                           a.mFramesPerPacket, a.mBytesPerFrame,  a.mChannelsPerFrame,
                           a.mBitsPerChannel, a.mReserved};
    QVariantMap d;
    d.insert(QLatin1String(kKeys[0]), a.mSampleRate);
    // Values above 0x7FFFFFFF are stored as negative numbers: 0x80000000 becomes -2147483648, and
    // u32 turns it back into 0x80000000.
    for (int i = 0; i < 8; ++i)
        d.insert(QLatin1String(kKeys[i + 1]), int32_t(v[i]));
    return d;
}
