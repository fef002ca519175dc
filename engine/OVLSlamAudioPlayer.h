#pragma once
// An output player for scrubbing: each slamFrames replaces the whole content of a ring the size
// of one snippet, and the output cycle loops over it until the next snippet (a non-restrictive
// ring always delivers the frames asked for, wrapping around its block).
//
// Threads: slamFrames and the settings on the main thread; the output cycle on the device's I/O
// thread.
#include "OVLAudioPlayer.h"
#include "OVLAudioRingBuffer.h"

class OVLSlamAudioPlayer : public OVLAudioPlayer {
public:
    // The source is ignored: the player is its own source. Main thread; null on failure.
    static std::shared_ptr<OVLSlamAudioPlayer> create(AudioDeviceID device, OVLAudioSource *source,
                                                      const AudioStreamBasicDescription &inputDescription,
                                                      uint32_t slamAmountFrames);
    static std::shared_ptr<OVLSlamAudioPlayer> createWithDeviceUID(
        const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription,
        uint32_t slamAmountFrames);
    static std::shared_ptr<OVLSlamAudioPlayer> create(OVLAudioSource *source,
                                                      const AudioStreamBasicDescription &inputDescription,
                                                      uint32_t slamAmountFrames)
    {
        return create(0, source, inputDescription, slamAmountFrames);
    }
    ~OVLSlamAudioPlayer() override;

    // Replaces the snippet and restarts framesPlayed; the write's status (1 when the block is
    // longer than the snippet ring).
    OSStatus slamFrames(uint32_t frames, AudioBufferList *bufferList);

    // The output cycle's read (device I/O thread).
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;

protected:
    OVLSlamAudioPlayer() = default;
    bool initSlam(AudioDeviceID device, const AudioStreamBasicDescription &inputDescription,
                  uint32_t slamAmountFrames);

private:

    std::shared_ptr<OVLAudioRingBuffer> mRingBuffer;
};
