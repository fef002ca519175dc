#pragma once
// An LV2 plug-in as an effect unit: one input and one output bus of non-interleaved 32-bit
// float (or mono), parameters from the plug-in's control inputs (parameter id = port index,
// global scope), latency from its latency port, bypass, factory presets from its presets, and
// class info with the plug-in's URI under "uri" and its state under "data" (a binary property
// list: port values by symbol plus whatever a plug-in with a state interface saves itself).
//
// Channels: a plug-in with one audio output (and at most one input) runs one instance per
// channel; any other runs once, its audio inputs fed by the stream's channels in turn and the
// stream's channels taken from its outputs in turn.
//
// The plug-in is instantiated and its buffers made when the unit is initialised (configuring
// thread). Renders connect ports and run the plug-in without allocating; they only try the
// instance lock, and a render that meets a reconfiguration (reset, state restore) in progress
// gives silence.
#include "AudioUnitBase.h"
#include "LV2Catalog.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class LV2EffectUnit : public AudioUnitBase {
public:
    LV2EffectUnit(AudioComponent component, LV2PluginInfo &info);
    ~LV2EffectUnit() override;

    OSStatus reset(AudioUnitScope scope, AudioUnitElement element) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         void *outData, uint32_t *ioSize) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const void *data, uint32_t size) override;

    const LV2PluginInfo &pluginInfo() const { return mInfo; }
    // Queues an atom (its type and body) for the plug-in's atom input port; the render hands it
    // to the plug-in at the start of a later block. False when the port is no atom input, the
    // atom could never fit a block's buffer, or the queue is full. Any thread but a real-time one.
    bool postAtomEvent(uint32_t port, uint32_t type, uint32_t size, const void *body);

protected:
    OSStatus doInitialize() override;
    void doUninitialize() override;
    OSStatus renderBus(AudioUnitRenderActionFlags *flags, const AudioTimeStamp &timeStamp,
                       uint32_t bus, uint32_t frames, AudioBufferList *out) override;
    OSStatus validateFormat(AudioUnitScope scope, AudioUnitElement element,
                            const AudioStreamBasicDescription &format) override;
    QByteArray saveState() const override;
    OSStatus restoreState(const QByteArray &state) override;
    AUPresetList factoryPresets() const override;
    OSStatus applyFactoryPreset(int32_t number) override;
    bool supportsBypass() const override { return true; }
    double latencySeconds() const override;

private:
    struct Instance;
    struct AudioLink {
        uint32_t instance, port;
        int channel; // stream channel, or -1 for the port's spare buffer
    };

    LilvInstance *instantiate(double rate) const; // with the world's lock held
    void connectStatic(Instance &inst);
    // Instantiated, connected and activated; configuring thread.
    OSStatus makeInstances(std::vector<std::unique_ptr<Instance>> &out);
    void runSilentBlock(uint32_t frames);
    // With the world's lock held: a preset's port values and properties.
    OSStatus restorePreset(const LilvState *state);
    // The plug-in's own stored properties into every instance.
    void restoreProperties(const QVariantList &properties);
    int parameterIndexForSymbol(const char *symbol) const;

    LV2PluginInfo &mInfo;
    std::vector<uint32_t> mParamPorts; // port index of each parameter, in definition order

    // Features handed to the plug-in (stable addresses).
    int32_t mMinBlock = 1, mMaxBlock = 4096;
    std::vector<LV2_Options_Option> mOptions;
    LV2_Feature mMapFeature{}, mUnmapFeature{}, mOptionsFeature{}, mBoundedFeature{};
    std::vector<LV2_Feature *> mFeatures;

    mutable std::mutex mInstanceLock; // rendering only tries it
    std::vector<std::unique_ptr<Instance>> mInstances;
    uint32_t mInstanceCount = 0;
    std::vector<AudioLink> mInputLinks, mOutputLinks;
    std::vector<float> mZeros;
    uint32_t mFramesCapacity = 0;
    uint32_t mAtomSequenceType = 0, mAtomChunkType = 0;
    std::atomic<float> mLatencyFrames{0};
    QByteArray mPendingState; // state of a plug-in that saves its own, kept while uninitialised

    // Atoms for the plug-in's inputs: a byte ring of {port, type, size, body padded to 8} records,
    // written under mAtomQueueWriteLock, read lock-free by the render.
    static constexpr uint32_t kAtomQueueBytes = 1u << 16;
    std::vector<uint8_t> mAtomQueue;
    std::atomic<uint64_t> mAtomQueueHead{0}, mAtomQueueTail{0}; // bytes written, bytes read
    std::mutex mAtomQueueWriteLock;
    void deliverQueuedAtoms();
};

} // namespace plat
