#pragma once
// The push player the recorder plays the captured sound through (play-through) or the encoded
// sound back (live preview): made at the first use on the device the user chose, following later
// choices, and the resume position it keeps between previews. Main thread, except pushCaptured
// (the feeder thread, real time) and the encoded-sound operations (a converter thread).
#include "CoreAudioTypes.h"
#include "NotificationCenter.h"

#include <cstdint>
#include <memory>

class OVLAudioGraph;
class OVLPushAudioPlayer;

class OVLAudioRecorderPlayer {
public:
    OVLAudioRecorderPlayer();
    ~OVLAudioRecorderPlayer();
    OVLAudioRecorderPlayer(const OVLAudioRecorderPlayer &) = delete;
    OVLAudioRecorderPlayer &operator=(const OVLAudioRecorderPlayer &) = delete;

    OVLPushAudioPlayer *player() const { return mPlayer.get(); }
    // Makes the player for sound at sampleRate when there is none; false when it cannot be made.
    bool make(double sampleRate);
    // From now on the player moves to each device the user chooses.
    void followDeviceChoice();
    void useChosenDevice();
    void stopObserving() { mDeviceObserver.reset(); }
    void stop();
    // The stored resume position of the live preview (0 when none), and storing the player's.
    static uint64_t storedResumeFrames();
    void saveResumeFrames();

    // Feeder thread: the interleaved stereo block, as far as the player's buffer takes it.
    void pushCaptured(const AudioBufferList *block);
    // Converter thread.
    void pushEncoded(AudioBufferList *bufferList, uint32_t numPackets);
    void bypassGraphAfterCurrentFrames();
    void beginSwitch(uint32_t framesInFlight);
    void finishSwitch(int32_t frameDifference);
    uint32_t readBufferFrames() const;

private:
    static constexpr uint32_t kDeinterleavedBytes = 8192;

    std::shared_ptr<OVLPushAudioPlayer> mPlayer;
    AudioBufferList *mDeinterleaved = nullptr;
    plat::ObserverGuard mDeviceObserver;
    bool mObservingDevice = false;
};
