#pragma once
// An output player fed by a producer that pushes blocks (the recorder's play-through and live
// preview). Two rings of 524288 frames, one read by the output cycle and one written, carry the
// audio between threads and let the producer switch streams: beginSwitch moves writes to the
// other ring, finishSwitch says how far the new stream is ahead, and the output cycle changes
// rings once the new one has caught up.
//
// Re-buffering: after the read ring runs dry (and after play or reset) the player stays silent
// until the ring holds more than resumeFrames; each later dry spell, counted once, raises that
// level by a quarter (at least 512 frames, at most half the ring). Underruns never fail a
// cycle; a write into a full ring drops the oldest frames.
//
// Threads: pushFrames on the producer's thread (feeder or converter thread); beginSwitch and
// finishSwitch on the converter thread; the output cycle on the device's I/O thread; the rest
// on the main thread.
#include "OVLAudioPlayer.h"
#include "OVLAudioRingBuffer.h"

class OVLPushAudioPlayer : public OVLAudioPlayer {
public:
    static constexpr uint32_t kRingFrames = 524288;

    // The source is ignored: the player is its own source. Main thread; null on failure.
    static std::shared_ptr<OVLPushAudioPlayer> create(AudioDeviceID device, OVLAudioSource *source,
                                                      const AudioStreamBasicDescription &inputDescription);
    static std::shared_ptr<OVLPushAudioPlayer> create(OVLAudioSource *source,
                                                      const AudioStreamBasicDescription &inputDescription)
    {
        return create(0, source, inputDescription);
    }
    static std::shared_ptr<OVLPushAudioPlayer> createWithDeviceUID(
        const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription);
    ~OVLPushAudioPlayer() override;

    OSStatus play() override;
    void reset() override;

    // Producer thread. A list in the input description's layout; the write's status.
    OSStatus pushFrames(uint32_t frames, AudioBufferList *bufferList);
    uint32_t readBufferFrameCount() const;
    void beginSwitch(uint32_t outstandingFrames);
    void finishSwitch(uint32_t frameDifference);
    void bypassGraphAfterCurrentFrames();

    uint32_t resumeFrames() const { return mResumeFrames.load(); }
    void setResumeFrames(uint32_t frames) { mResumeFrames.store(frames); }
    bool autoResizes() const { return mAutoResizes.load(); }
    void setAutoResizes(bool resizes) { mAutoResizes.store(resizes); }
    bool ignoreEmpty() const { return mIgnoreEmpty.load(); }
    void setIgnoreEmpty(bool ignore) { mIgnoreEmpty.store(ignore); }
    bool stopWhenEmpty() const { return mStopWhenEmpty.load(); }
    void setStopWhenEmpty(bool stop) { mStopWhenEmpty.store(stop); }

    // The output cycle's read (device I/O thread). Always 0.
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;

protected:
    OVLPushAudioPlayer() = default;
    bool initPush(AudioDeviceID device, const AudioStreamBasicDescription &inputDescription);

private:
    void dryCycle(AudioBufferList *ioData, uint32_t frames, uint32_t capacity);
    uint32_t switchReadBuffer(uint32_t frames, AudioBufferList *ioData);

    std::shared_ptr<OVLAudioRingBuffer> mRingBuffers[2];
    std::atomic<uint32_t> mCurReadBufferIndex{0}, mCurWriteBufferIndex{0};
    std::atomic<bool> mShouldSwitchReadBuffer{false};
    std::atomic<uint32_t> mBeginSwitchOutstandingFrames{0};
    std::atomic<uint32_t> mFinishSwitchOutstandingFrames{0};
    std::atomic<uint32_t> mWriteFrameCountAtSwitch{0};
    std::atomic<uint32_t> mResumeFrames{0};
    std::atomic<bool> mBufferEmptied{true};
    std::atomic<bool> mAutoResizes{true};
    std::atomic<bool> mIgnoreEmpty{true};
    std::atomic<bool> mStopWhenEmpty{false};
};
