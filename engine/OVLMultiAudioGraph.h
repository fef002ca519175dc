#pragma once
// One effects chain per track of a multi-track source, mixed to one output. The source
// delivers two non-interleaved channels per track (track t in channels 2t and 2t+1); an input
// matrix mixer splits them into one bus of P processing channels per track (with per-track
// volumes), track graph t pulls bus t and runs its chain, and an output matrix mixer mixes the
// tracks (and meters the mix). The object is itself a source: a caller renders the mix.
//
// Threads. Renders run on the caller's rendering thread: the output mixer, the track graphs
// (each under its own render mutex), the input mixer and the source, in that nesting. The source
// is pulled once per time stamp for all tracks, so callers pass time stamps with a sample time
// (an untimed render gets one from an internal count). Configuration (processing channels,
// stored chains, graphs) happens on the main thread and not during a render; volume and level
// calls may overlap renders.
#include "OVLAudioGraph.h"
#include "OVLAudioSource.h"
#include "OVLAudioUnitUtils.h"

#include <QVariantList>

#include <atomic>
#include <memory>
#include <vector>

class OVLMultiAudioGraph : public OVLAudioSource {
public:
    // 44100 Hz non-interleaved 32-bit float stereo; the input mixer takes it with 2N channels.
    static AudioStreamBasicDescription defaultInputDescription();
    // N stopped track graphs with empty chains and both mixers at unity; null on failure.
    static std::shared_ptr<OVLMultiAudioGraph> create(uint32_t tracks);
    ~OVLMultiAudioGraph() override;
    OVLMultiAudioGraph(const OVLMultiAudioGraph &) = delete;
    OVLMultiAudioGraph &operator=(const OVLMultiAudioGraph &) = delete;

    // Not owned.
    void setInputSource(OVLAudioSource *source) { mAudioSource.store(source); }
    OVLAudioSource *audioSource() const { return mAudioSource.load(); }
    uint32_t inputTracks() const { return mGraphCount; }
    std::shared_ptr<OVLAudioGraph> graphForTrack(uint32_t track) const;
    // Ignored for a track past the last.
    void setGraph(std::shared_ptr<OVLAudioGraph> graph, uint32_t track);
    void setBypassesGraphs(bool bypasses) { mBypassesGraphs.store(bypasses); }
    bool bypassesGraphs() const { return mBypassesGraphs.load(); }

    // P = 1 (mono output) or 2; no render may run meanwhile.
    OSStatus setProcessingChannelCount(uint32_t channels);
    void setVolume(float gain, uint32_t track);
    float volumeForTrack(uint32_t track);
    OSStatus setLevelsEnabled(bool enabled);
    bool levelsEnabled();
    float leftOutputLevel();
    float rightOutputLevel();

    void setBuffersRealtimeAudio(bool buffers);
    bool buffersRealtimeAudio() const;
    OSStatus setMaxRequestFrames(uint32_t frames) override;
    uint32_t maxRequestFrames() override;

    // One effects-graph array per track, in track order.
    QVariantList serializableArray();
    void setWithArray(const QVariantList &array);

    // Rendering thread. From track graph t: output bus t of the input mixer; from anyone else:
    // the mix.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    OSStatus outputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                 uint32_t bus, uint32_t frames, AudioBufferList *ioData);

    OSStatus start();
    OSStatus stop();
    void preroll();
    AudioStreamBasicDescription audioDescription() override;
    int64_t framesAvailable() override { return 512; }

    OSStatus setupInputMixer();
    OSStatus setupOutputMixer();

private:
    explicit OVLMultiAudioGraph(uint32_t tracks);
    float outputLevel(uint32_t channel);

    uint32_t mGraphCount;
    std::vector<std::shared_ptr<OVLAudioGraph>> mGraphs;
    plat::AudioUnitRef mInputMixer;
    plat::AudioUnitRef mOutputMixer;
    std::atomic<OVLAudioSource *> mAudioSource{nullptr};
    std::atomic<bool> mBypassesGraphs{false};
    double mUntimedSampleTime = 0; // rendering thread only
};
