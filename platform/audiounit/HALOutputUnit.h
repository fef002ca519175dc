#pragma once
// Device output units on the device layer. Element 0 plays: its input scope carries the client
// format (native 32-bit float, any layout, rate and channel count; the sound server converts),
// fed by the render callback or connection of input bus 0; its output scope shows the device's
// own format. Element 1 captures: its input scope shows the device's format, its output scope
// carries the client format that AudioUnitRender of bus 1 delivers, from inside the input
// callback (kAudioOutputUnitProperty_SetInputCallback) only. Enable I/O: playback on (output
// scope, element 0) is on by default, capture on (input scope, element 1) is off.
//
// The HAL output ('auou' 'ahal') plays on the current device (0: the system default at the time
// it is set), which may change while it runs; the default output ('auou' 'def ') follows the
// system default output device by itself. Volume parameter 14: linear gain of the output.
//
// Threads: the render callback and the input callback run on the device's I/O threads; the
// rest on configuring threads.
#include "AudioHardware.h"
#include "AudioUnitBase.h"

namespace plat {

class HALOutputUnit : public AudioUnitBase {
public:
    HALOutputUnit(AudioComponent component, bool followsDefaultOutput);
    ~HALOutputUnit() override;

    OSStatus startOutput() override;
    OSStatus stopOutput() override;
    OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          float *outValue) override;
    OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          float value) override;

protected:
    OSStatus doInitialize() override;
    void doUninitialize() override;
    OSStatus renderBus(AudioUnitRenderActionFlags *flags, const AudioTimeStamp &timeStamp,
                       uint32_t bus, uint32_t frames, AudioBufferList *out) override;
    OSStatus validateFormat(AudioUnitScope scope, AudioUnitElement element,
                            const AudioStreamBasicDescription &format) override;
    OSStatus getExtraPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                                  uint32_t *, bool *) override;
    OSStatus getExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, void *,
                              uint32_t *) override;
    OSStatus setExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void *,
                              uint32_t) override;

private:
    static OSStatus outputProc(void *refCon, IOStream *stream, const AudioTimeStamp *time,
                               uint32_t frames, AudioBufferList *ioData);
    static OSStatus inputProc(void *refCon, IOStream *stream, const AudioTimeStamp *time,
                              uint32_t frames);
    static OSStatus defaultOutputChanged(uint32_t property, void *clientData);
    OSStatus setCurrentDevice(AudioDeviceID device);
    void refreshDeviceFormats();
    void closeStreams();

    const bool mFollowsDefault;
    AudioDeviceID mDevice = 0;
    bool mPlaybackEnabled = true, mCaptureEnabled = false;
    std::vector<int32_t> mChannelMap;
    RTPublished<AURenderCallbackStruct> mInputCallbackPublished;
    IOStream *mOutput = nullptr, *mInput = nullptr;
    std::atomic<bool> mRunning{false};
    std::atomic<float> mVolume{1.0f};
    std::atomic<IOStream *> mRenderingInput{nullptr}; // set while the input callback runs
    std::atomic<uint32_t> mInputFrames{0};
};

void registerHALOutputUnits();

} // namespace plat
