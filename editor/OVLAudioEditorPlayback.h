#pragma once
// The engine's audio chain, playback and scrubbing: two matrix mixers around per-track pull rings
// and previewers of the export format, the pull player that plays the edited audio, and the scrub
// player. The engine owns it and lends it its lock, its operation mode and two services of its
// own; everything else it reads through the engine's public interface.
//
// Main thread only, except the render entries, whose threads each one names.
#include "CoreAudioTypes.h"
#include "OVLAudioConverter.h"
#include "OVLAudioPlayerDelegate.h"
#include "OVLAudioPullRingBufferAudioSource.h"
#include "OVLAudioRegion.h"
#include "OVLAudioUnitUtils.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class OVLAudioEditor;
class OVLAudioPullRingBuffer;
class OVLPreviewConverter;
class OVLPullAudioPlayer;
class OVLSlamAudioPlayer;

class OVLAudioEditorPlayback : public OVLAudioPullRingBufferAudioSource,
                               public OVLAudioConverterDataSource,
                               public OVLAudioPlayerDelegate {
public:
    // The engine's own services: the player on the chosen device, and its key announcements.
    struct Hooks {
        std::function<std::shared_ptr<OVLPullAudioPlayer>(const AudioStreamBasicDescription &input)> makePlayer;
        std::function<void(const QString &key)> notifyKey;
    };

    // The lock is held while the source moves under a playing render; the mode tells the
    // engine's reader what pulls it.
    OVLAudioEditorPlayback(OVLAudioEditor &editor, std::recursive_mutex &lock, std::atomic<uint32_t> &mode,
                           Hooks hooks);
    ~OVLAudioEditorPlayback() override;
    OVLAudioEditorPlayback(const OVLAudioEditorPlayback &) = delete;
    OVLAudioEditorPlayback &operator=(const OVLAudioEditorPlayback &) = delete;

    // ---- the chain: built once, step by step (the engine runs the steps)
    // Takes the engine's extraction format, one stereo pair per track (one or two).
    void beginChain();
    OSStatus setupInputMixer();
    OSStatus setupOutputMixer();
    OSStatus setupInputRingBuffers();
    OSStatus setupStereoMatrixMixer();
    void setChainInited() { mChainInited = true; }
    bool chainInited() const { return mChainInited; }
    const AudioStreamBasicDescription &chainDescription() const { return mChainDescription; }
    // New previewers of the format for every track, switched in under the lock while playback
    // goes on. 0, or the failure that left the previous previewers in place.
    OSStatus switchPreviewFormat(bool hasEncoder, const QVariantMap &encoder, uint32_t fileType,
                                 uint32_t bitRate, uint32_t quality);
    const std::vector<std::shared_ptr<OVLPreviewConverter>> &trackPreviewers() const { return mTrackPreviewers; }
    uint32_t fileType() const { return mFileType; }
    // The track's gain into both sides of the scrub's stereo mix; the last failure.
    OSStatus setStereoTrackGain(uint32_t track, float gain);
    // Ends the players and the ring producers; the chain stays.
    void stopThreads();

    // ---- playback
    OSStatus playRegion(const OVLAudioRegion *region, bool ignoreLoop);
    void stopPlayback();
    void pausePlayback();
    void resumePlayback();
    bool isPlaying() const;
    bool isPaused() const;
    int64_t playbackLocation() const;
    void setPlaybackLocation(int64_t frame);
    int64_t relativePlaybackLocation() const;
    bool loop() const { return mLoop; }
    void setLoop(bool loop);
    float playbackVolume() const;
    void setPlaybackVolume(float volume);
    void setOutputDevice(const QString &uid);
    QString outputDeviceUID() const { return mOutputDeviceUID; }
    void setLivePreviewEnabled(bool enabled) { mLivePreviewEnabled = enabled; }
    bool livePreviewEnabled() const { return mLivePreviewEnabled; }
    OSStatus inputError() const { return mInputError.load(); }
    const OVLAudioRegion::Ptr &playbackRegion() const { return mPlaybackRegion; }
    const OVLAudioRegion::Ptr &relativePlaybackRegion() const { return mRelativePlaybackRegion; }
    const std::shared_ptr<OVLPullAudioPlayer> &player() const { return mPlayer; }
    void playerStatusChanged(OVLAudioPlayer *player) override;

    // ---- scrubbing
    void setScrubs(bool scrubs) { mScrubs = scrubs; }
    bool scrubs() const { return mScrubs; }
    void startScrub();
    void scrubAtLocation(int64_t frame);
    void endScrub();
    bool isScrubing() const { return mScrubPlayer != nullptr; }
    void setScrubDuration(float seconds);
    float scrubDuration() const { return mScrubDuration; }
    void setMinimumScrubDuration(float seconds) { mMinimumScrubDuration = seconds; }
    float minimumScrubDuration() const { return mMinimumScrubDuration; }
    uint32_t scrubDurationFrames() const { return mScrubDurationFrames; }
    const std::shared_ptr<OVLSlamAudioPlayer> &scrubPlayer() const { return mScrubPlayer; }
    // Frames of the first common rising zero crossing and of the last common crossing of the
    // two channels; false unless both exist.
    static bool getCommonZeroCrossings(int32_t crossings[2], const AudioBufferList *bufferList,
                                       uint32_t frames);

    // ---- render entries
    // The player's rendering thread: the output mixer, or silence while the lock is taken.
    OSStatus renderPlayback(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                            const AudioTimeStamp *timeStamp);
    // Track ring 0's producer thread.
    OSStatus pullFrames(uint32_t *ioFrames, AudioBufferList *bufferList,
                        const AudioTimeStamp *timeStamp) override;
    // A previewer's rendering thread.
    OSStatus converter(OVLAudioConverter *converter, uint32_t *ioPackets, AudioBufferList *ioData,
                       AudioStreamPacketDescription **outPacketDescriptions) override;
    OSStatus inputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                uint32_t bus, uint32_t frames, AudioBufferList *ioData);
    OSStatus outputMixerCallback(AudioUnitRenderActionFlags *ioFlags, const AudioTimeStamp *timeStamp,
                                 uint32_t bus, uint32_t frames, AudioBufferList *ioData);
    OSStatus stereoMatrixMixerCallback(AudioUnitRenderActionFlags *ioFlags,
                                       const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                                       AudioBufferList *ioData);
    // The raw source mixed to stereo with the normalisation gains.
    OSStatus readStereoPackets(uint32_t *ioFrames, AudioBufferList *ioData);

private:
    // The steps of playRegion, in order.
    void trimToWhatPlays(OVLAudioRegion &play) const;
    OSStatus resetChainForPlayback();
    std::shared_ptr<OVLPullAudioPlayer> makePlaybackPlayer(const OVLAudioRegion::Ptr &play);
    OSStatus resetTracks();
    void placeReadAndPlayer(OVLPullAudioPlayer &player, const OVLAudioRegion &play, int64_t rememberedLocation,
                            int64_t rememberedRelative);
    void releasePlayer();
    void postPlayingChange();

    OVLAudioEditor &mEditor;
    std::recursive_mutex &mLock;
    std::atomic<uint32_t> &mOperationMode;
    const Hooks mHooks;

    AudioStreamBasicDescription mChainDescription{}; // the extraction format the chain was built for
    bool mChainInited = false;
    plat::AudioUnitRef mInputMixer;
    AudioTimeStamp mInputMixerTimeStamps[2] = {};
    std::vector<std::shared_ptr<OVLAudioPullRingBuffer>> mTrackRingBuffers;
    std::vector<std::shared_ptr<OVLPreviewConverter>> mTrackPreviewers;
    uint32_t mFileType = 0;
    AudioBufferList *mTrackInputBufferLists[2] = {nullptr, nullptr};
    uint32_t mTrackInputBufferListSize = 16384;
    plat::AudioUnitRef mOutputMixer;
    plat::AudioUnitRef mStereoMatrixMixer;
    AudioTimeStamp mStereoMatrixMixerTimeStamp{};

    std::shared_ptr<OVLPullAudioPlayer> mPlayer;
    std::atomic<OSStatus> mInputError{0};
    OVLAudioRegion::Ptr mPlaybackRegion;
    OVLAudioRegion::Ptr mRelativePlaybackRegion;
    int64_t mPlaybackLocation = 0;
    bool mLoop = false;
    float mPlaybackVolume = 1.0f;
    QString mOutputDeviceUID;
    bool mLivePreviewEnabled = true;

    std::shared_ptr<OVLSlamAudioPlayer> mScrubPlayer;
    AudioBufferList *mScrubInputBufferList = nullptr;
    float mMinimumScrubDuration = 0.0f;
    float mScrubDuration = 0.0f;
    uint32_t mScrubDurationFrames = 0;
    int64_t mPreScrubLocation = -1;
    int64_t mLastScrubLocation = -1;
    bool mFirstScrub = false;
    bool mScrubs = false;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true); // watched by queued announcements
};
