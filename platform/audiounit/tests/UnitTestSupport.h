/*
 * Lets a test drive an audio unit by hand, without a device. A test creates a unit through
 * UnitHolder, sets its formats, attaches a CallbackSource to an input bus and renders into a
 * Buffers list with a stamp from sampleTime(). The unit then calls the source's proc, which fills
 * the buffers from a function the test supplies. Units keep the raw address of a source, so a
 * source must neither move nor die while its unit can still render.
 */
#pragma once
// Sources, buffers and unit helpers shared by the unit tests.
#include "AudioUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace unittest {

inline AudioComponentDescription systemDescription(uint32_t type, uint32_t subtype)
{
    return {type, subtype, kAudioUnitManufacturer_System, 0, 0};
}

// Owns a unit for the length of a test.
struct UnitHolder {
    AudioUnit unit = nullptr;
    // ASSERT cannot be used in a constructor, so failures are recorded with EXPECT and the test
    // carries on.
    UnitHolder(uint32_t type, uint32_t subtype)
    {
        const AudioComponentDescription d = systemDescription(type, subtype);
        AudioComponent c = plat::AudioComponentFindNext(nullptr, &d);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(plat::AudioComponentInstanceNew(c, &unit), 0);
    }
    // Each unit needs exactly one holder, as a copy would dispose of the same handle again.
    ~UnitHolder() { plat::AudioComponentInstanceDispose(unit); }
    operator AudioUnit() const { return unit; }
};

inline AudioStreamBasicDescription floatFormat(double rate, uint32_t channels, bool planar)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked |
                     (planar ? kAudioFormatFlagIsNonInterleaved : 0u);
    // Sizes are per buffer: a planar buffer has one channel, 4 bytes a frame, while interleaved
    // stereo has 8. A packet is one frame, so both fields agree.
    f.mBytesPerFrame = f.mBytesPerPacket = planar ? 4 : 4 * channels;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

inline OSStatus setFormat(AudioUnit u, AudioUnitScope scope, AudioUnitElement element,
                          const AudioStreamBasicDescription &f)
{
    return plat::AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, scope, element, &f,
                                      sizeof(f));
}

// A buffer list that owns its memory, shaped for a format.
struct Buffers {
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> listMemory;
    AudioBufferList *list;
    Buffers(const AudioStreamBasicDescription &f, uint32_t frames)
    {
        const uint32_t n = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? f.mChannelsPerFrame : 1;
        // The list has a variable length, so it lives in raw bytes sized for n buffers, and list
        // points into them.
        listMemory.assign(AudioBufferListSize(n), 0);
        list = reinterpret_cast<AudioBufferList *>(listMemory.data());
        list->mNumberBuffers = n;
        data.resize(n);
        for (uint32_t k = 0; k < n; ++k) {
            // Keeps 64 bytes more than the list announces: 512 planar frames announce 2048 bytes
            // and own 2112.
            data[k].assign(size_t(frames) * f.mBytesPerFrame + 64, 0);
            list->mBuffers[k].mNumberChannels = n == 1 ? f.mChannelsPerFrame : 1;
            list->mBuffers[k].mData = data[k].data();
            list->mBuffers[k].mDataByteSize = frames * f.mBytesPerFrame;
        }
    }
    // Restores the room in each buffer before another render, which may have lowered it to the
    // bytes it produced. It must not exceed what the constructor allocated.
    void setRoom(uint32_t bytes)
    {
        for (uint32_t k = 0; k < list->mNumberBuffers; ++k)
            list->mBuffers[k].mDataByteSize = bytes;
    }
    // For an interleaved format only k = 0 exists, and the channels alternate within it.
    float *channel(uint32_t k) { return reinterpret_cast<float *>(data[k].data()); }
};

// A render callback producing, per channel, sample(channel, absolute frame index) in float
// (planar or interleaved, whichever the buffer list has).
struct CallbackSource {
    std::function<float(uint32_t channel, uint64_t frame)> sample;
    // Counts the frames delivered and takes no notice of the time stamp, so a jump in time does
    // not skip any of the signal.
    uint64_t position = 0;
    int calls = 0;
    // Any value but 0 makes proc fail with it: the call is still counted, but the position stays
    // and no samples are written.
    OSStatus status = 0;

    static OSStatus proc(void *refCon, AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                         uint32_t, uint32_t frames, AudioBufferList *io)
    {
        auto *s = static_cast<CallbackSource *>(refCon);
        ++s->calls;
        if (s->status)
            return s->status;
        // A single buffer with one channel counts as planar; for mono both layouts are the same.
        const bool planar = io->mNumberBuffers > 1 || io->mBuffers[0].mNumberChannels == 1;
        const uint32_t channels = planar ? io->mNumberBuffers : io->mBuffers[0].mNumberChannels;
        // Goes through the whole block for one channel before the next, so sample() should depend
        // on its arguments and not on the order of calls.
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < frames; ++i) {
                const float v = s->sample(c, s->position + i);
                if (planar)
                    static_cast<float *>(io->mBuffers[c].mData)[i] = v;
                else
                    static_cast<float *>(io->mBuffers[0].mData)[size_t(i) * channels + c] = v;
            }
        }
        s->position += frames;
        return 0;
    }
    AURenderCallbackStruct callback() { return {&CallbackSource::proc, this}; }
    OSStatus attach(AudioUnit unit, uint32_t bus)
    {
        const AURenderCallbackStruct cb = callback();
        return plat::AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback,
                                          kAudioUnitScope_Input, bus, &cb, sizeof(cb));
    }
};

inline AudioTimeStamp sampleTime(double t)
{
    AudioTimeStamp ts{};
    ts.mSampleTime = t;
    // Tells the unit that of all the fields only the sample time is filled in.
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    return ts;
}

// Frequency of a sine by counting rising zero crossings (with sub-sample interpolation).
inline double estimateFrequency(const std::vector<float> &x, double rate)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        // A sample of exactly 0 ends a crossing but cannot start one, so it is not counted twice.
        // The time is interpolated: -1 at index 10 and 3 at index 11 give 10.25.
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    // n crossings enclose n - 1 periods: 45 of them 1940.4 samples apart at 44100 Hz give 44 ×
    // 44100 / 1940.4 = 1000 Hz. With fewer than two there is no period, and the result is 0.
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0;
}

} // namespace unittest
