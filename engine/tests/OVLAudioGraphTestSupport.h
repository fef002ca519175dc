/*
 * Provides what a graph test needs at both ends: generated input, and buffers to render into.
 * entryFor turns a plug-in URI into the dictionary from which a graph adds a unit. A test hands a
 * FunctionSource to the graph, then calls Block::renderFrom, which makes the graph pull frames
 * from that source. The source's position therefore shows how much the graph has consumed.
 */
#pragma once
// Sources, buffers and plug-in entries shared by the effects-graph tests.
#include "LV2Catalog.h"
#include "OVLAudioSource.h"

#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace graphtest {

inline const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
inline const QString kDelay = QStringLiteral("http://plugin.org.uk/swh-plugins/delay_n");
inline const QString kLimiter = QStringLiteral("http://plugin.org.uk/swh-plugins/hardLimiter");
constexpr AudioUnitParameterID kAmpGain = 0; // port index of the amp's "gain" (dB)

// The unit entry of an installed plug-in, as the effects menus offer it.
inline QVariantMap entryFor(const QString &uri)
{
    // The plug-ins have to be registered as components before the search below can find them.
    plat::LV2RegisterAudioUnits();
    // The zero fields act as wildcards, so the search visits effects of whatever subtype and
    // maker.
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c;
         c = plat::AudioComponentFindNext(c, &any)) {
        if (plat::LV2PluginURI(c) == uri) {
            AudioComponentDescription d{};
            plat::AudioComponentGetDescription(c, &d);
            return {{"componentType", qint64(d.componentType)},
                    {"componentSubType", qint64(d.componentSubType)},
                    {"componentManufacturer", qint64(d.componentManufacturer)}};
        }
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so callers receive an empty map and
    // must cope with the node that could not be made.
    ADD_FAILURE() << "not installed: " << uri.toStdString();
    return {};
}

// Planar float audio, channel c holding fn(c, frame); after `length` frames it answers
// endStatus (with no frames). Rendering thread only.
class FunctionSource : public OVLAudioSource {
public:
    FunctionSource(std::function<float(uint32_t, uint64_t)> fn, uint64_t length = UINT64_MAX,
                   OSStatus endStatus = 666, uint32_t channels = 2)
        : mFn(std::move(fn)), mLength(length), mEndStatus(endStatus), mChannels(channels)
    {
    }
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *io, uint32_t *, const AudioTimeStamp *,
                          const void *) override
    {
        // mPosition never passes mLength, so the subtraction cannot wrap. With length 300 and
        // requests of 512, the first call gives 300 frames and status 0, the second gives 0 frames
        // and mEndStatus.
        const uint32_t n = uint32_t(std::min<uint64_t>(*ioFrames, mLength - mPosition));
        for (uint32_t k = 0; k < io->mNumberBuffers; ++k) {
            float *out = static_cast<float *>(io->mBuffers[k].mData);
            for (uint32_t i = 0; i < n; ++i)
                out[i] = mFn(k, mPosition + i);
            io->mBuffers[k].mDataByteSize = n * 4;
        }
        // Advanced after the channel loop, so that all channels are computed from the same frame
        // numbers.
        mPosition += n;
        *ioFrames = n;
        return n == 0 ? mEndStatus : 0;
    }
    AudioStreamBasicDescription audioDescription() override
    {
        AudioStreamBasicDescription f{};
        f.mSampleRate = 44100;
        f.mFormatID = kAudioFormatLinearPCM;
        f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
        f.mBytesPerPacket = f.mBytesPerFrame = 4;
        f.mFramesPerPacket = 1;
        f.mChannelsPerFrame = mChannels;
        f.mBitsPerChannel = 32;
        return f;
    }
    uint32_t maxRequestFrames() override { return 4096; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    uint64_t position() const { return mPosition; }

private:
    std::function<float(uint32_t, uint64_t)> mFn;
    uint64_t mLength, mPosition = 0;
    OSStatus mEndStatus;
    uint32_t mChannels;
};

// Planar buffers that own their memory.
struct Block {
    std::vector<std::vector<float>> data;
    // The buffer list has a variable length, so it lives in raw bytes sized for the channel count,
    // and list points into them.
    std::vector<uint8_t> listMemory;
    AudioBufferList *list;
    uint32_t frames;
    Block(uint32_t channels, uint32_t frameCount, float fill = 0.0f) : frames(frameCount)
    {
        listMemory.assign(AudioBufferListSize(channels), 0);
        list = reinterpret_cast<AudioBufferList *>(listMemory.data());
        list->mNumberBuffers = channels;
        data.assign(channels, std::vector<float>(frameCount, fill));
        setRoom();
    }
    // Runs before each render as well, because a render may leave smaller byte sizes or other data
    // pointers in the list.
    void setRoom()
    {
        for (uint32_t k = 0; k < list->mNumberBuffers; ++k) {
            list->mBuffers[k].mNumberChannels = 1;
            list->mBuffers[k].mData = data[k].data();
            list->mBuffers[k].mDataByteSize = frames * 4;
        }
    }
    template <class Source>
    OSStatus renderFrom(Source &source, uint32_t *flags = nullptr)
    {
        setRoom();
        // The frame count the source reports stays in n and is not passed on; callers see the
        // status and the byte sizes in list.
        uint32_t n = frames, f = 0;
        AudioTimeStamp ts{};
        return source.renderFrames(&n, list, flags ? flags : &f, &ts, nullptr);
    }
};

// Converts decibels to a linear factor: -6 dB gives about 0.501, 20 dB gives 10.
inline float ampGain(float db) { return std::pow(10.0f, db / 20.0f); }

} // namespace graphtest
