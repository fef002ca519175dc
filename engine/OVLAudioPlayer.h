#pragma once
// Plays PCM on an output device through a HAL output unit. Audio comes from an audio source,
// optionally through an effects graph (single or multi-track) and, while levels are wanted, a
// stereo matrix mixer used for metering. The player follows the system default output device
// when made for device 0 (or "Default Device"), switches devices while playing, counts the
// frames it played, can switch its graph off after a number of frames, and asks the main thread
// to stop when its source fails or runs dry. Base class of the pull, push and scrub players,
// which replace renderFrames with reads from rings.
//
// Threads. Create, configure, play and stop on the main thread (stop requests from the output
// cycle are delivered there by the main loop). The output cycle (inputCallbackWithFlags,
// renderFrames and the mixer's input callback) runs on the device's I/O thread and touches only
// atomics and pre-allocated memory. The flags the cycle reads (bypassGraph, framesUntilBypass,
// levelsEnabled) and framesPlayed take effect at the next cycle.
//
// Ownership. The source and the delegate are not owned; clear or outlive them. The graph is
// shared; a replaced graph is released only after any cycle that may be rendering it has ended.
#include "AudioHardware.h"
#include "AudioUnit.h"
#include "FourCC.h"
#include "OVLAudioPlayerDelegate.h"
#include "OVLAudioSource.h"
#include "OVLAudioUnitUtils.h"

#include "MainThreadDoorbell.h"
#include "NotificationCenter.h"

#include <QString>

#include <atomic>
#include <concepts>
#include <memory>


inline const QString kOVLAudioPlayer_DefaultOutputDeviceChanged =
    QStringLiteral("kOVLAudioPlayer_DefaultOutputDeviceChanged");

// No matrix mixer component: '!mtx'.
constexpr OSStatus kOVLAudioPlayerNoMixerError = plat::fourcc("!mtx");

// What the player needs of an effects graph, so that the single-track and the multi-track graph
// can both be handed to it: the graph pulls the player as its input source.
class OVLAudioPlayerGraph {
public:
    virtual ~OVLAudioPlayerGraph() = default;
    virtual void setInputSource(OVLAudioSource *source) = 0;
    virtual OVLAudioSource *inputSource() const = 0;
    // Runs on the device's I/O thread (and on the main thread for burnFrames).
    virtual OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                                  const AudioTimeStamp *timeStamp, const void *sender) = 0;
    virtual OSStatus start() = 0;
    virtual OSStatus stop() = 0;
    // The graph object itself, for identity.
    virtual const void *object() const = 0;
};

// Any graph class with those operations.
template <class Graph>
class OVLAudioPlayerGraphOf final : public OVLAudioPlayerGraph {
public:
    explicit OVLAudioPlayerGraphOf(std::shared_ptr<Graph> graph) : mGraph(std::move(graph)) {}
    const std::shared_ptr<Graph> &graph() const { return mGraph; }
    void setInputSource(OVLAudioSource *source) override
    {
        mInput = source;
        mGraph->setInputSource(source);
    }
    OVLAudioSource *inputSource() const override
    {
        if constexpr (requires { mGraph->inputSource(); })
            return mGraph->inputSource();
        else
            return mInput;
    }
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override
    {
        return mGraph->renderFrames(ioFrames, ioData, ioRenderFlags, timeStamp, sender);
    }
    OSStatus start() override { return mGraph->start(); }
    OSStatus stop() override { return mGraph->stop(); }
    const void *object() const override { return mGraph.get(); }

private:
    std::shared_ptr<Graph> mGraph;
    OVLAudioSource *mInput = nullptr; // for graphs that do not answer their source
};

// The render callback of the output unit's input bus 0 (context: the player) and of the
// metering mixer's input bus 0. Run on the device's I/O thread.
OSStatus PlayerOutputRenderProc(void *refCon, AudioUnitRenderActionFlags *ioActionFlags,
                                const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                                AudioBufferList *ioData);
OSStatus PlayerMixerInputProc(void *refCon, AudioUnitRenderActionFlags *ioActionFlags,
                              const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                              AudioBufferList *ioData);

class OVLAudioPlayer : public OVLAudioSource {
public:
    // Device 0 is the default output, followed while it changes. Null when a unit is missing or
    // a set-up step fails. Main thread.
    static std::shared_ptr<OVLAudioPlayer> create(AudioDeviceID device, OVLAudioSource *source,
                                                  const AudioStreamBasicDescription &inputDescription);
    // A null or empty UID and "Default Device" stand for the default output; null when the UID
    // names no device.
    static std::shared_ptr<OVLAudioPlayer> createWithDeviceUID(const QString &uid,
                                                               OVLAudioSource *source,
                                                               const AudioStreamBasicDescription &inputDescription);
    static std::shared_ptr<OVLAudioPlayer> create(OVLAudioSource *source,
                                                  const AudioStreamBasicDescription &inputDescription)
    {
        return create(0, source, inputDescription);
    }
    ~OVLAudioPlayer() override;
    OVLAudioPlayer(const OVLAudioPlayer &) = delete;
    OVLAudioPlayer &operator=(const OVLAudioPlayer &) = delete;

    // ---- Device (main thread) ----
    OSStatus setDevice(AudioDeviceID device);
    AudioDeviceID device();
    OSStatus setDeviceUID(const QString &uid);
    QString deviceUID();
    OSStatus updateDefaultDevice() { return setDevice(0); }
    void defaultOutputChanged(const plat::Notification &notification);
    bool usesDefaultOutputDevice() const { return mUsesDefaultOutputDevice; }

    // ---- Source, graph, delegate ----
    void setAudioSource(OVLAudioSource *source) { mAudioSource.store(source); }
    OVLAudioSource *audioSource() const { return mAudioSource.load(); }
    void setAudioGraph(std::shared_ptr<OVLAudioPlayerGraph> graph);
    template <class Graph>
        requires(!std::derived_from<Graph, OVLAudioPlayerGraph>)
    void setAudioGraph(const std::shared_ptr<Graph> &graph)
    {
        setAudioGraph(graph ? std::make_shared<OVLAudioPlayerGraphOf<Graph>>(graph)
                            : std::shared_ptr<OVLAudioPlayerGraph>());
    }
    std::shared_ptr<OVLAudioPlayerGraph> audioGraph() const { return mEffectsGraph; }
    // The graph as handed in, when it is of that class.
    template <class Graph>
    std::shared_ptr<Graph> audioGraphAs() const
    {
        auto *of = dynamic_cast<OVLAudioPlayerGraphOf<Graph> *>(mEffectsGraph.get());
        return of ? of->graph() : nullptr;
    }
    void setDelegate(OVLAudioPlayerDelegate *delegate) { mDelegate = delegate; }
    OVLAudioPlayerDelegate *delegate() const { return mDelegate; }

    OSStatus setInputDescription(const AudioStreamBasicDescription &description);
    OSStatus getInputDescription(AudioStreamBasicDescription *outDescription);

    // ---- Playback (main thread) ----
    virtual OSStatus play();
    OSStatus pause();
    OSStatus resume();
    virtual OSStatus stop();
    bool isRunning();
    bool isPlaying() const { return mPlaying.load(); }
    void setPlaying(bool playing);
    bool isPaused() const { return mPaused.load(); }
    void setPaused(bool paused);
    void setRunning(bool) { statusChanged(); }
    void statusChanged();
    virtual void stopPlaybackOnMainThread() { stop(); }
    virtual void reset() {}

    OSStatus setVolume(float volume);
    float volume();
    void setSampleTime(double sampleTime);
    double sampleTime() const;
    int64_t framesPlayed() const { return mFramesPlayed.load(); }
    void setFramesPlayed(int64_t frames) { mFramesPlayed.store(frames); }
    bool bypassGraph() const { return mBypassGraph.load(); }
    void setBypassGraph(bool bypass) { mBypassGraph.store(bypass); }
    int64_t framesUntilBypass() const { return mFramesUntilBypass.load(); }
    void setFramesUntilBypass(int64_t frames) { mFramesUntilBypass.store(frames); }

    // ---- Levels (amplitude 0 ... 1; 0 when not playing) ----
    OSStatus setLevelsEnabled(bool enabled);
    bool _levelsEnabled();
    bool levelsEnabled() const { return mLevelsEnabled.load(); }
    float leftLevel() { return level(kMatrixMixerParam_PostAveragePower, 0); }
    float rightLevel() { return level(kMatrixMixerParam_PostAveragePower, 1); }
    float leftPeakLevel() { return level(kMatrixMixerParam_PostPeakHoldLevel, 0); }
    float rightPeakLevel() { return level(kMatrixMixerParam_PostPeakHoldLevel, 1); }

    // Advances the graph and its source by frames without sound. Main thread, not while playing.
    virtual OSStatus burnFrames(uint32_t frames);
    OSStatus lastRenderError();

    // ---- Source side (device I/O thread) ----
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    // The output cycle: n frames into ioData (buffers of the input description).
    OSStatus inputCallbackWithFlags(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                    uint32_t bus, uint32_t frames, AudioBufferList *ioData);
    // The metering mixer's input: through the graph with its count-down, or the player itself.
    OSStatus renderThroughGraph(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                uint32_t frames, AudioBufferList *ioData);

    AudioStreamBasicDescription audioDescription() override { return mInputDesc; }
    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    int64_t framesAvailable() override { return 512; }
    void flush() override {}
    bool isFlushing() override { return false; }

    OSStatus setupMixer();
    static OSStatus setMatrixMixerVolumes(AudioUnit mixer);

protected:
    OVLAudioPlayer();
    // Algorithms of creation; false on failure. Main thread.
    bool init(AudioDeviceID device, OVLAudioSource *source,
              const AudioStreamBasicDescription &inputDescription);
    static bool deviceForUID(const QString &uid, AudioDeviceID *outDevice);
    // Real-time safe: the main thread performs stopPlaybackOnMainThread soon after, once for
    // any number of requests before it runs.
    void requestStopOnMainThread();
    // Stops the output unit so that no cycle runs; subclass destructors call it before their
    // rings go.
    void stopOutput();
    // The output unit's life cycle as play, pause, resume and stop use it; tests replace them to
    // run output cycles by hand.
    virtual OSStatus initializeOutputUnit() { return plat::AudioUnitInitialize(mOutputUnit.get()); }
    virtual OSStatus startOutputUnit() { return plat::AudioOutputUnitStart(mOutputUnit.get()); }
    virtual OSStatus stopOutputUnit() { return plat::AudioOutputUnitStop(mOutputUnit.get()); }
    virtual OSStatus uninitializeOutputUnit()
    {
        return plat::AudioUnitUninitialize(mOutputUnit.get());
    }
    // Zeroes every buffer for n frames of the input format and gives it that byte size.
    void fillSilence(AudioBufferList *ioData, uint32_t frames) const;
    uint32_t bytesPerFrame() const { return mInputDesc.mBytesPerFrame; }

    plat::AudioUnitRef mOutputUnit;
    std::shared_ptr<OVLAudioPlayerGraph> mEffectsGraph;
    std::atomic<OVLAudioPlayerGraph *> mRenderGraph{nullptr}; // what the output cycle renders
    AudioTimeStamp mTimeStamp{};                              // sample time via atomic_ref
    std::atomic<OVLAudioSource *> mAudioSource{nullptr};
    OVLAudioPlayerDelegate *mDelegate = nullptr;
    std::atomic<bool> mPlaying{false}, mPaused{false};
    std::atomic<int64_t> mFramesUntilBypass{0};
    std::atomic<bool> mBypassGraph{false};
    uint32_t mPrevAudioSize = 262144;
    AudioBufferList *mPrevAudio = nullptr;
    std::atomic<int64_t> mFramesPlayed{0};
    std::atomic<bool> mLevelsEnabled{false};
    plat::AudioUnitRef mStereoMatrixMixer;
    AudioStreamBasicDescription mInputDesc{};
    bool mUsesDefaultOutputDevice = false;

private:
    float level(AudioUnitParameterID parameter, uint32_t channel);
    OSStatus renderOwn(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                       uint32_t frames, AudioBufferList *ioData, bool *outEmpty);
    void handleStopRequest();

    plat::ObserverGuard mDefaultOutputObserver;
    std::atomic<int> mCyclesRunning{0};
    std::atomic<bool> mStopRequested{false};
    std::unique_ptr<plat::MainThreadDoorbell> mStopDoorbell;
};
