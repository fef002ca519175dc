#pragma once
// The format converter ('aufc' 'conv') and the generic output ('auou' 'genr', a converter that
// also answers start, stop and is-running): any linear PCM layout, channel count and rate in,
// any out. Channels follow the channel map (one input channel, or -1 for silence, per output
// channel); without one a mono input feeds every output channel, otherwise channel n feeds
// channel n and missing channels are silent. Rates are converted by libswresample.
//
// The input format may change between renders while the unit is initialised (on the rendering
// thread too: that reconfiguration allocates, the only time this unit does on that thread).
#include "AudioUnitBase.h"
#include "PCMCodec.h"

#include <memory>

struct SwrContext;

namespace plat {

class FormatConverterUnit : public AudioUnitBase {
public:
    FormatConverterUnit(AudioComponent component, bool isOutputUnit);
    ~FormatConverterUnit() override;

    OSStatus reset(AudioUnitScope scope, AudioUnitElement element) override;
    OSStatus startOutput() override;
    OSStatus stopOutput() override;

protected:
    OSStatus doInitialize() override;
    void doUninitialize() override;
    OSStatus renderBus(AudioUnitRenderActionFlags *flags, const AudioTimeStamp &timeStamp,
                       uint32_t bus, uint32_t frames, AudioBufferList *out) override;
    OSStatus validateFormat(AudioUnitScope, AudioUnitElement,
                            const AudioStreamBasicDescription &format) override;
    bool allowsFormatChangeWhileInitialized(AudioUnitScope) const override { return true; }
    OSStatus formatChanged(AudioUnitScope scope, AudioUnitElement element) override;
    double latencySeconds() const override;
    OSStatus getExtraPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                                  uint32_t *, bool *) override;
    OSStatus getExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void *,
                              uint32_t *) override;
    OSStatus setExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void *,
                              uint32_t) override;

    bool isOutputUnit() const { return mIsOutputUnit; }
    std::atomic<bool> mRunning{false};

private:
    OSStatus configure();
    void release();
    void mappedChannels(const float **mapped) const;

    const bool mIsOutputUnit;
    std::atomic<int32_t> mChannelMap[pcm::kMaxChannels];
    std::atomic<uint32_t> mChannelMapSize{0};

    struct SwrContextFreer {
        void operator()(SwrContext *c) const;
    };

    // Per-format state, made by configure().
    std::atomic<bool> mPassThrough{false};
    std::unique_ptr<SwrContext, SwrContextFreer> mSwr;
    double mLatencySeconds = 0;
    ZeroedBuffer<float> mInPlanar, mOutPlanar, mZeros;
    uint32_t mPlanarStride = 0;
    std::vector<uint8_t> mOffsetListMemory;
    AudioBufferList *mOffsetList = nullptr;
    double mInputSampleTime = 0;
};

} // namespace plat
