#pragma once
// The base class of every unit: built-in units and plug-in hosts derive from it and register a
// factory with AudioComponentRegister. It keeps the element (bus) tables with their stream
// formats, the input sources (connections and render callbacks), the render notifications, the
// maximum slice, presets, bypass, class info and a table of simple global parameters, and
// answers the common properties; a subclass renders and adds what is its own.
#include "AudioUnit.h"
#include "RealTime.h"
#include "ZeroedBuffer.h"

#include <QByteArray>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace plat {

struct AudioComponentRecord {
    AudioComponentDescription description;
    QString name;
    uint32_t version;
    AudioComponentFactory factory;
};

// What feeds one input bus.
struct AUInputSource {
    AudioUnit sourceUnit = nullptr; // a connection when set
    uint32_t sourceBus = 0;
    AURenderCallback proc = nullptr; // else a render callback when set
    void *refCon = nullptr;
};

// Buffers of one input bus, allocated when the unit is initialised.
struct AUInputBuffers {
    ZeroedBuffer<float> storage; // sized for capacity frames of the bus format
    std::vector<uint8_t> listMemory;
    AudioBufferList *list = nullptr;
    uint32_t bytesPerFrame = 0; // per buffer
};

// Stream-format helpers.
uint32_t bufferCountOf(const AudioStreamBasicDescription &format);
uint32_t bytesPerFramePerBuffer(const AudioStreamBasicDescription &format);
bool isNativeFloat32(const AudioStreamBasicDescription &format);
AudioStreamBasicDescription canonicalUnitFormat(double sampleRate, uint32_t channels);

class AudioUnitBase {
public:
    AudioUnitBase(AudioComponent component, uint32_t inputBuses, uint32_t outputBuses);
    virtual ~AudioUnitBase();
    AudioUnitBase(const AudioUnitBase &) = delete;
    AudioUnitBase &operator=(const AudioUnitBase &) = delete;

    AudioComponent component() const { return mComponent; }
    const AudioComponentDescription &description() const { return mComponent->description; }
    bool isInitialized() const { return mInitialized.load(std::memory_order_acquire); }

    // Entry points of the AudioUnit... functions.
    OSStatus initialize();
    OSStatus uninitialize();
    virtual OSStatus reset(AudioUnitScope scope, AudioUnitElement element);
    OSStatus render(AudioUnitRenderActionFlags *ioActionFlags, const AudioTimeStamp *timeStamp,
                    uint32_t bus, uint32_t frames, AudioBufferList *ioData); // real-time
    OSStatus addRenderNotify(AURenderCallback proc, void *refCon);
    OSStatus removeRenderNotify(AURenderCallback proc, void *refCon);
    virtual OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                     AudioUnitElement element, uint32_t *outSize, bool *outWritable);
    virtual OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                 AudioUnitElement element, void *outData, uint32_t *ioSize);
    virtual OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                 AudioUnitElement element, const void *data, uint32_t size);
    // Real-time safe.
    virtual OSStatus getParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                  AudioUnitElement element, float *outValue);
    virtual OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                  AudioUnitElement element, float value);
    // Output units override these; others answer kAudioUnitErr_InvalidProperty.
    virtual OSStatus startOutput() { return kAudioUnitErr_InvalidProperty; }
    virtual OSStatus stopOutput() { return kAudioUnitErr_InvalidProperty; }

protected:
    // ---- For subclasses ----
    // Called with the formats fixed; allocate per-format state here. Configuring thread.
    virtual OSStatus doInitialize() { return 0; }
    virtual void doUninitialize() {}
    // Renders frames (at most inputCapacityFrames() when the unit pulls through pullInput) of
    // output bus `bus` into out, whose buffers were checked against the bus format.
    // Runs on the rendering thread.
    virtual OSStatus renderBus(AudioUnitRenderActionFlags *ioActionFlags,
                               const AudioTimeStamp &timeStamp, uint32_t bus, uint32_t frames,
                               AudioBufferList *out) = 0;
    // Whether format may be used on (scope, element). Default: native 32-bit float PCM.
    virtual OSStatus validateFormat(AudioUnitScope scope, AudioUnitElement element,
                                    const AudioStreamBasicDescription &format);
    // A unit that can take a new format while initialised reconfigures in formatChanged.
    virtual bool allowsFormatChangeWhileInitialized(AudioUnitScope) const { return false; }
    virtual OSStatus formatChanged(AudioUnitScope, AudioUnitElement) { return 0; }
    virtual bool allowsElementCountChange(AudioUnitScope) const { return false; }
    virtual void elementCountChanged() {}
    // Unit-specific properties: answer kAudioUnitErr_InvalidProperty for unknown ones.
    virtual OSStatus getExtraPropertyInfo(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                                          uint32_t *, bool *)
    {
        return kAudioUnitErr_InvalidProperty;
    }
    virtual OSStatus getExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                                      void *, uint32_t *)
    {
        return kAudioUnitErr_InvalidProperty;
    }
    virtual OSStatus setExtraProperty(AudioUnitPropertyID, AudioUnitScope, AudioUnitElement,
                                      const void *, uint32_t)
    {
        return kAudioUnitErr_InvalidProperty;
    }
    // Class info: the unit's own state under "data". Default: the simple parameters' values.
    virtual QByteArray saveState() const;
    virtual OSStatus restoreState(const QByteArray &state);
    virtual AUPresetList factoryPresets() const { return {}; }
    virtual OSStatus applyFactoryPreset(int32_t) { return kAudioUnitErr_InvalidPropertyValue; }
    // Bypass passes input bus 0 to output bus 0 unchanged (formats must be equal).
    virtual bool supportsBypass() const { return false; }
    virtual double latencySeconds() const { return 0; }
    virtual double tailTimeSeconds() const { return 0; }

    // Simple parameters: global scope, element 0, values kept here (constructor only).
    struct ParameterDef {
        AudioUnitParameterID id;
        const char *name;
        uint32_t unit;
        float minValue, maxValue, defaultValue;
    };
    void defineParameters(const std::vector<ParameterDef> &defs);
    // Real-time safe; index into the definitions.
    float parameterValue(size_t index) const
    {
        return mParamValues[index].load(std::memory_order_relaxed);
    }
    void setParameterValue(size_t index, float value)
    {
        mParamValues[index].store(value, std::memory_order_relaxed);
    }
    virtual void parameterChanged(size_t /*index*/) {}

    // Pulls frames (at most inputCapacityFrames()) of input bus `bus` into the bus's own
    // buffers and points *outData at them; a block the source marks silent is zeroed.
    // kAudioUnitErr_NoConnection when nothing feeds the bus. Real-time.
    OSStatus pullInput(uint32_t bus, const AudioTimeStamp &timeStamp, uint32_t frames,
                       AudioBufferList **outData);
    // Pulls straight into the caller's buffers (bus format equal to theirs). Real-time.
    OSStatus pullInputInto(uint32_t bus, const AudioTimeStamp &timeStamp, uint32_t frames,
                           AudioBufferList *data, bool *outSilent = nullptr);
    bool hasInputSource(uint32_t bus) const;
    uint32_t inputCapacityFrames() const { return mCapacityFrames; }
    uint32_t inputBusCount() const { return uint32_t(mInputFormats.size()); }
    uint32_t outputBusCount() const { return uint32_t(mOutputFormats.size()); }
    const AudioStreamBasicDescription &inputFormat(uint32_t bus) const { return mInputFormats[bus]; }
    const AudioStreamBasicDescription &outputFormat(uint32_t bus) const
    {
        return mOutputFormats[bus];
    }
    uint32_t maxFramesPerSlice() const { return mMaxFramesPerSlice; }
    // Records a failure of a render the unit drives itself (device units). Real-time safe.
    void noteRenderError(OSStatus status) { mLastRenderError.store(status, std::memory_order_relaxed); }
    // (Re)allocates the input buffers of one bus for its current format. Configuring thread.
    void allocateInputBuffers(uint32_t bus);

    std::mutex mConfigLock; // serialises configuring calls (never taken on the render thread)

private:
    OSStatus setStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                             const AudioStreamBasicDescription &format);
    OSStatus setElementCount(AudioUnitScope scope, uint32_t count);
    OSStatus setInputSource(uint32_t bus, const AUInputSource &source);
    // setProperty's changes of a connection and of the slice size.
    OSStatus makeConnection(AudioUnitElement element, const AudioUnitConnection &connection);
    OSStatus setMaxFramesPerSlice(uint32_t frames);
    QVariantMap classInfo() const;
    OSStatus setClassInfo(const QVariantMap &info);
    OSStatus setPreset(const AUPreset &preset);

    AudioComponent mComponent;
    std::atomic<bool> mInitialized{false};
    std::vector<AudioStreamBasicDescription> mInputFormats, mOutputFormats;
    std::vector<std::unique_ptr<RTPublished<AUInputSource>>> mInputSources;
    std::vector<AUInputBuffers> mInputBuffers;
    static constexpr int kMaxNotifies = 8;
    RTPublished<AURenderCallbackStruct> mNotifies[kMaxNotifies];
    uint32_t mMaxFramesPerSlice = 1156;
    uint32_t mCapacityFrames = 0;
    std::atomic<uint32_t> mBypass{0};
    std::atomic<OSStatus> mLastRenderError{0};
    AUPreset mPreset{-1, QStringLiteral("Untitled")};
    std::vector<ParameterDef> mParamDefs;
    std::unique_ptr<std::atomic<float>[]> mParamValues;
};

} // namespace plat
