#pragma once
// An output player whose source is pulled ahead of the device by a pull ring's producer thread,
// so a slow source (the editor reading a file) never holds up the output cycle. Two rings, one
// playing and one standby, make relocation seamless: beginSwitch notes the play position and
// stops the playing ring's producer; the caller moves its source; finishSwitch primes the
// standby ring from the new position; the next output cycle changes rings, skipping exactly the
// frames played meanwhile (or taking the position given to finishSwitchWithTime).
//
// The source's end, read out of the ring, ends playback through the main thread, as does the
// stop position. While the producer is behind, cycles play silence and consume nothing.
//
// Threads: the output cycle on the device's I/O thread; pullFrames on a ring's producer thread
// (and on the main thread while priming); everything else on the main thread. The output
// cycle never waits for a producer.
#include "OVLAudioPlayer.h"
#include "OVLAudioPullRingBuffer.h"
#include "OVLAudioPullRingBufferAudioSource.h"

class OVLPullAudioPlayer : public OVLAudioPlayer, public OVLAudioPullRingBufferAudioSource {
public:
    static constexpr uint32_t kDefaultCapacityFrames = 131072;

    // Main thread. Null on failure.
    static std::shared_ptr<OVLPullAudioPlayer> create(AudioDeviceID device, OVLAudioSource *source,
                                                      const AudioStreamBasicDescription &inputDescription,
                                                      uint32_t capacityFrames = kDefaultCapacityFrames);
    static std::shared_ptr<OVLPullAudioPlayer> create(OVLAudioSource *source,
                                                      const AudioStreamBasicDescription &inputDescription)
    {
        return create(0, source, inputDescription);
    }
    static std::shared_ptr<OVLPullAudioPlayer> createWithDeviceUID(
        const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription,
        uint32_t capacityFrames = kDefaultCapacityFrames);
    ~OVLPullAudioPlayer() override;

    OSStatus play() override;
    OSStatus stop() override;
    void reset() override { setFramesPlayed(0); }
    void stopPlaybackOnMainThread() override { stop(); }

    uint32_t primeAmountFrames() const { return mPrimeFrames; }
    void setPrimeAmountFrames(uint32_t frames) { mPrimeFrames = frames; }
    void setPrimeAmountDuration(double seconds);
    bool stopWhenEmpty() const { return mStopWhenEmpty.load(); }
    void setStopWhenEmpty(bool stop) { mStopWhenEmpty.store(stop); }
    // 0: no stop position.
    void setStopSampleTime(double sampleTime);
    double stopSampleTime() const;
    std::shared_ptr<OVLAudioPullRingBuffer> currentRingBuffer() const
    {
        return mPullBuffers[mCurPullRingBuffer.load()];
    }
    void bypassGraphAfterCurrentFrames();

    // Relocation while playing (nothing when not playing). Main thread.
    void beginSwitch();
    void finishSwitch();
    void finishSwitchWithTime(double sampleTime);

    // Producer side (a ring's producer thread, or the priming thread).
    OSStatus pullFrames(uint32_t *ioFrames, AudioBufferList *bufferList,
                        const AudioTimeStamp *timeStamp) override;
    // The output cycle's read (device I/O thread).
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    // Takes the frames from the source directly, not from the rings.
    OSStatus burnFrames(uint32_t frames) override;

    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    void flush() override {}

protected:
    OVLPullAudioPlayer() = default;
    bool initPull(AudioDeviceID device, OVLAudioSource *source,
                  const AudioStreamBasicDescription &inputDescription, uint32_t capacityFrames);

private:
    void advancePosition(uint32_t frames);

    AudioTimeStamp mStopTimeStamp{}; // sample time via atomic_ref
    std::atomic<int32_t> mCurPullRingBuffer{0};
    std::shared_ptr<OVLAudioPullRingBuffer> mPullBuffers[2];
    uint32_t mPrimeFrames = 22050;
    std::atomic<bool> mStopWhenEmpty{false};
    AudioTimeStamp mSwitchTimeStamp{}; // sample time via atomic_ref
    std::atomic<bool> mMakeSwitch{false};
    std::atomic<bool> mWillSwitch{false};
    double mSampleRate = 0;
    std::atomic<double> mTimeAfterSwitch{-1.0};
};
