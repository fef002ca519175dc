#pragma once
// Shared pieces of the player tests: players whose output unit never starts, so that tests run
// output cycles by hand; a staircase source whose sample values are their frame numbers; a
// stand-in effects graph; and buffer lists on the stack.
#include "OVLAudioPlayer.h"
#include "AudioUtil.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace playertest {

inline AudioStreamBasicDescription planarFloat(uint32_t channels = 2, double rate = 44100)
{
    return {rate, kAudioFormatLinearPCM,
            kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4,
            channels, 32, 0};
}

// A player of class P whose device output is never started.
template <class P>
struct Manual : P {
    OSStatus initializeOutputUnit() override { return 0; }
    OSStatus startOutputUnit() override { return 0; }
    OSStatus stopOutputUnit() override { return 0; }
    OSStatus uninitializeOutputUnit() override { return 0; }
    using P::requestStopOnMainThread;
};

// Non-interleaved buffers with room for a number of frames.
struct Buffers {
    std::vector<std::vector<float>> data;
    std::vector<uint8_t> memory;
    AudioBufferList *list = nullptr;

    Buffers(uint32_t channels, uint32_t frames)
        : data(channels, std::vector<float>(frames, -99.0f)), memory(AudioBufferListSize(channels))
    {
        list = reinterpret_cast<AudioBufferList *>(memory.data());
        list->mNumberBuffers = channels;
        for (uint32_t k = 0; k < channels; ++k)
            list->mBuffers[k] = {1, frames * 4, data[k].data()};
    }
    // Room for n frames again, with a marker value where nothing is written.
    AudioBufferList *prepare(uint32_t n)
    {
        for (uint32_t k = 0; k < data.size(); ++k) {
            std::fill(data[k].begin(), data[k].end(), -99.0f);
            list->mBuffers[k].mDataByteSize = n * 4;
        }
        return list;
    }
    float at(uint32_t channel, uint32_t frame) const { return data[channel][frame]; }
};

// Sample value = frame number (+ channel × 0.25), from a position that can be moved, up to an
// end (then 0 frames and empty buffers), or a fixed status.
struct Staircase : OVLAudioSource {
    std::atomic<int64_t> position{0};
    int64_t end = INT64_MAX;
    std::atomic<OSStatus> status{0};
    std::atomic<int> renders{0};

    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        ++renders;
        if (OSStatus s = status.load()) {
            *ioFrames = 0;
            return s;
        }
        const int64_t from = position.load();
        const uint32_t n = uint32_t(std::max<int64_t>(0, std::min<int64_t>(*ioFrames, end - from)));
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
            auto *p = static_cast<float *>(ioData->mBuffers[k].mData);
            for (uint32_t i = 0; i < n; ++i)
                p[i] = float(from + i) + 0.25f * float(k);
            ioData->mBuffers[k].mDataByteSize = n * 4;
        }
        position.store(from + n);
        *ioFrames = n;
        return 0;
    }
    AudioStreamBasicDescription audioDescription() override { return planarFloat(); }
    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
};

// Pulls its input source and doubles it; counts renders and their sizes.
struct DoublingGraph {
    OVLAudioSource *input = nullptr;
    std::vector<uint32_t> renders;
    int starts = 0, stops = 0;

    void setInputSource(OVLAudioSource *s) { input = s; }
    OVLAudioSource *inputSource() const { return input; }
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *flags,
                          const AudioTimeStamp *ts, const void *)
    {
        renders.push_back(*ioFrames);
        if (!input)
            return 0;
        uint32_t n = *ioFrames;
        const OSStatus s = input->renderFrames(&n, ioData, flags, ts, this);
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            for (uint32_t i = 0; i < n; ++i)
                static_cast<float *>(ioData->mBuffers[k].mData)[i] *= 2;
        return s;
    }
    OSStatus start() { ++starts; return 0; }
    OSStatus stop() { ++stops; return 0; }
};

struct CountingDelegate : OVLAudioPlayerDelegate {
    int changes = 0;
    void playerStatusChanged(OVLAudioPlayer *) override { ++changes; }
};

} // namespace playertest
