#pragma once
// A mixing stage: up to N audio sources, each converted to one common format by its own format
// converter unit, mixed by a matrix mixer unit into M output buses, pulled as an audio source.
// The mix ends with the first input that ends (666), or, with stopWhenAllInputsFinish, when
// every input that has a source has ended.
//
// Threads: configuration (sources, end policy) on one configuring thread while the mixer does
// not render; renders and the input pulls on the rendering thread; volumes and levels from any
// thread. Sources are not owned.
#include "AudioUnit.h"
#include "OVLAudioUnitUtils.h"
#include "OVLAudioSource.h"

#include <atomic>
#include <memory>
#include <vector>

class OVLAudioMixer;

// Context of one input's render callback.
struct OVLAudioMixerMapper {
    uint32_t inputIndex;
    OVLAudioMixer *mixer;
};

// Installed on input bus 0 of each input's converter; runs on the rendering thread.
OSStatus MixerInputRenderProc(void *refCon, AudioUnitRenderActionFlags *flags,
                              const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                              AudioBufferList *ioData);
// For callers that install the mixer's pull on a bus of their own (context: the mixer).
OSStatus MixerRenderProc(void *refCon, AudioUnitRenderActionFlags *flags,
                         const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                         AudioBufferList *ioData);

class OVLAudioMixer : public OVLAudioSource {
public:
    // maxRenderSlice is accepted and not used. Null when a unit cannot be made or set up.
    static std::shared_ptr<OVLAudioMixer> create(uint32_t numInputs, uint32_t numOutputs,
                                                 uint32_t maxRenderSlice,
                                                 const AudioStreamBasicDescription &description);
    ~OVLAudioMixer() override;

    OSStatus setAudioSource(OVLAudioSource *source, uint32_t input);
    OVLAudioSource *audioSourceForInput(uint32_t input) const;
    OSStatus setInputAtIndex(uint32_t input, bool enabled);
    bool isInputAtIndexEnabled(uint32_t input);

    OSStatus setVolume(float gain);                                // output channels 0 and 1
    OSStatus setVolumeForElement(float gain, AudioUnitElement element); // global-scope address
    OSStatus setVolumeForInput(float gain, uint32_t input);       // input channels 2i and 2i+1
    float volumeForInput(uint32_t input);
    float volumeForTrack(uint32_t track);

    AudioUnit outputMixer() const { return mOutputMixer.get(); }
    uint32_t numberOfInputs() const { return mNumInputs; }
    uint32_t numberOfOutputs() const { return mNumOutputs; }

    OSStatus setLevelsEnabled(bool enabled);
    bool levelsEnabled();
    float leftPeakLevel();
    float rightPeakLevel();
    float leftOutputLevel();
    float rightOutputLevel();

    // Runs on the rendering thread.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, uint32_t busNumber, const void *sender);
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    OSStatus setMaxRequestFrames(uint32_t frames) override;
    uint32_t maxRequestFrames() override;
    int64_t framesAvailable() override { return -1; }
    void flush() override {}
    bool isFlushing() override { return false; }
    AudioStreamBasicDescription audioDescription() override;

    // Pull of input `bus` for the matrix mixer. Runs on the rendering thread.
    OSStatus outputMixerCallback(AudioUnitRenderActionFlags *flags, const AudioTimeStamp *timeStamp,
                                 uint32_t bus, uint32_t numFrames, AudioBufferList *ioData);

    bool stopWhenAllInputsFinish() const { return mStopWhenAllInputsFinish; }
    void setStopWhenAllInputsFinish(bool stop);

    std::shared_ptr<void> delegate() const { return mDelegate; }
    void setDelegate(std::shared_ptr<void> delegate) { mDelegate = std::move(delegate); }

private:
    OVLAudioMixer() = default;
    float level(AudioUnitParameterID parameter, AudioUnitElement element);

    plat::AudioUnitRef mOutputMixer;
    std::vector<plat::AudioUnitRef> mInputConverters;
    std::vector<OVLAudioMixerMapper> mInputMappers;
    std::vector<OVLAudioSource *> mAudioSources;
    bool mStopWhenAllInputsFinish = false;
    std::unique_ptr<std::atomic<bool>[]> mInputErrorArray;
    uint32_t mNumInputs = 0, mNumOutputs = 0;
    AudioStreamBasicDescription mMixerDesc{};
    AudioBufferList *mRenderBufferList = nullptr; // room for many buffers, no storage
    std::shared_ptr<void> mDelegate;
};
