#pragma once
// The matrix mixer ('aumx' 'mxmx'): any number of input and output buses, each with its own
// native 32-bit float format; input channels are numbered across all input buses in bus order,
// output channels likewise. Output channel j = master × volume(out j) ×
// Σ volume(in i) × crosspoint(i, j) × input i, over the enabled input buses.
//
// Volume parameter (0): global scope with element 0xFFFFFFFF (master), 0xFFFF0000 | j (output
// channel j), (i << 16) | 0xFFFF (input channel i), (i << 16) | j (crosspoint); input scope with
// the input channel as element; output scope with the output channel. Enable (1): input or
// output scope, element = bus. Meters, in decibels (-120 is silence), while metering mode is on:
// 1000 average power and 2000 peak of input channels before their volume (input scope), 3000 and
// 4000 of output channels (output scope). New mixers have master, channel volumes and enables at
// 1 and every crosspoint at 0.
//
// Rendering several output buses for the same sample time pulls the inputs once.
#include "AudioUnitBase.h"

namespace plat {

class MatrixMixerUnit : public AudioUnitBase {
public:
    explicit MatrixMixerUnit(AudioComponent component);
    OSStatus reset(AudioUnitScope scope, AudioUnitElement element) override;
    OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          float *outValue) override;
    OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          float value) override;
    OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                             AudioUnitElement element, uint32_t *outSize, bool *outWritable) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         void *outData, uint32_t *ioSize) override;

protected:
    OSStatus doInitialize() override;
    OSStatus renderBus(AudioUnitRenderActionFlags *flags, const AudioTimeStamp &timeStamp,
                       uint32_t bus, uint32_t frames, AudioBufferList *out) override;
    bool allowsElementCountChange(AudioUnitScope) const override { return true; }
    void elementCountChanged() override { rebuildTables(); }
    OSStatus formatChanged(AudioUnitScope, AudioUnitElement) override
    {
        rebuildTables();
        return 0;
    }
    OSStatus getExtraPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                                  uint32_t *, bool *) override;
    OSStatus getExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void *,
                              uint32_t *) override;
    OSStatus setExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void *,
                              uint32_t) override;

private:
    using AtomicFloats = std::unique_ptr<std::atomic<float>[]>;
    struct Meter {
        float meanSquare = 0, peak = 0;
    };
    void rebuildTables();
    std::atomic<float> *volumeSlot(AudioUnitScope scope, AudioUnitElement element);
    OSStatus pullInputs(const AudioTimeStamp &ts, uint32_t frames);
    void meter(const float *x, uint32_t frames, size_t step, Meter &m, std::atomic<float> &avgDb,
               std::atomic<float> &peakDb, double sampleRate);
    OSStatus renderSlice(const AudioTimeStamp &ts, uint32_t bus, uint32_t frames,
                         AudioBufferList *out, uint32_t offset);

    // Channel tables; rebuilt only while uninitialised.
    std::vector<uint32_t> mInFirst, mOutFirst; // first channel of each bus
    uint32_t mInChannels = 0, mOutChannels = 0;
    std::atomic<float> mMaster{1.0f};
    AtomicFloats mInVolume, mOutVolume, mCross, mInEnable, mOutEnable;
    AtomicFloats mPreAvg, mPrePeak, mPostAvg, mPostPeak;
    std::atomic<uint32_t> mMetering{0};

    // Render state (rendering thread only).
    std::vector<Meter> mPreMeters, mPostMeters;
    std::vector<const float *> mInPtr; // per input channel, null when its bus is silent
    std::vector<float> mInScratch, mOutScratch;
    uint32_t mStride = 0;
    bool mPulledValid = false;
    double mPulledSampleTime = 0;
    uint32_t mPulledFrames = 0;
};

} // namespace plat
