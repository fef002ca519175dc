#include "AudioUtil.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kPage = 4096;

void *pageAllocZeroed(size_t bytes)
{
    void *p = nullptr;
    if (posix_memalign(&p, kPage, bytes ? bytes : 1) != 0)
        return nullptr;
    std::memset(p, 0, bytes);
    return p;
}
} // namespace

AudioBufferList *AudioUtilAllocEmptyBufferList(uint32_t count)
{
    auto *list = static_cast<AudioBufferList *>(pageAllocZeroed(AudioBufferListSize(count)));
    if (list)
        list->mNumberBuffers = count;
    return list;
}

AudioBufferList *AudioUtilAllocBufferList(uint32_t count, uint32_t bytes)
{
    AudioBufferList *list = AudioUtilAllocEmptyBufferList(count);
    if (!list)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        AudioBuffer &b = list->mBuffers[i];
        b.mNumberChannels = 1;
        void *p = nullptr;
        if (posix_memalign(&p, kPage, bytes ? bytes : 1) != 0)
            p = nullptr;
        b.mData = p;
        b.mDataByteSize = p ? bytes : 0;
    }
    return list;
}

void AudioUtilFreeBufferList(AudioBufferList *list)
{
    if (!list)
        return;
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
        std::free(list->mBuffers[i].mData);
    std::free(list);
}

OSStatus AudioUtilInterleave(const float *left, const float *right, uint32_t bytesPerChannel,
                             float *out)
{
    const uint32_t n = bytesPerChannel / 4;
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    return 0;
}

OSStatus AudioUtilDeinterleave(const float *in, uint32_t bytes, float *left, float *right)
{
    if (bytes % 8 != 0)
        return 1;
    const uint32_t n = bytes / 8;
    for (uint32_t i = 0; i < n; ++i) {
        left[i] = in[2 * i];
        right[i] = in[2 * i + 1];
    }
    return 0;
}
