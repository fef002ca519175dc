#pragma once
// A frame ring kept filled by a producer thread that pulls fixed-size blocks (the pull size, 512
// frames unless set) from a source while consumers read on their own threads. The producer
// pulls only while the ring has room for two blocks and otherwise waits for a reader to make
// room; a reader waits until the ring holds what it asks for, so it never gets a partial block
// (the last frames of the audio, fewer than one request, are not delivered).
//
// Life cycle: created idle → optionally prime() on the caller's thread → start() → the producer
// ends by itself at the end of the source, or stop() waits for it → reset() makes the ring
// usable again. stop() must not be called on the producer thread. The source is not owned.
#include "OVLAudioPullRingBufferAudioSource.h"
#include "OVLAudioRingBuffer.h"

#include <pthread.h>

#include <atomic>
#include <thread>

class OVLAudioPullRingBuffer : public OVLAudioRingBuffer {
public:
    // A restrictive ring; null when a ring, the pull buffers or the conditions cannot be made.
    static std::shared_ptr<OVLAudioPullRingBuffer> create(const AudioStreamBasicDescription &description,
                                                          uint32_t capacityFrames);
    ~OVLAudioPullRingBuffer() override;

    void setAudioSource(OVLAudioPullRingBufferAudioSource *source) { mAudioSource = source; }
    OVLAudioPullRingBufferAudioSource *audioSource() const { return mAudioSource; }
    // Configuring thread, while the producer does not run.
    void setPullFrames(uint32_t frames);
    uint32_t pullFrames() const { return mProcessFrames; }
    void resizeInputBuffer();

    void start();
    void stop();
    bool isRunning() const { return mThreadKeepRunning.load(); }
    void reset() override;
    void resetRing();

    // Producer side: also wakes a waiting reader.
    OSStatus writeFrames(uint32_t frames, AudioBufferList *bufferList) override;
    // Consumer side: waits until the ring holds *ioFrames, or answers 0 frames once the
    // producer has ended or been stopped and the ring is short.
    OSStatus readFrames(uint32_t *ioFrames, AudioBufferList *bufferList) override;
    // Fills the ring to at least targetFrames on the calling thread.
    void prime(uint32_t targetFrames);

    void setIgnoreEmpty(bool ignore) { mIgnoreEmpty = ignore; }
    bool ignoreEmpty() const { return mIgnoreEmpty; }

private:
    OVLAudioPullRingBuffer() = default;
    void thread();
    void openProducerGate();
    void resetPullBufferSizes();

    std::atomic<bool> mIgnoreLocks{false};
    std::atomic<bool> mThreadKeepRunning{false};
    std::atomic<bool> mThreadIsRunning{false};
    uint32_t mProcessFrames = 0;
    AudioBufferList *mBufferList = nullptr;
    uint32_t mBufferListDataSize = 0;
    std::atomic<uint32_t> mKeepReadingCondition{0};
    pthread_condattr_t pKeepReadingLockAttrs;
    pthread_cond_t pKeepReadingLock;
    pthread_mutex_t pKeepReadingMutex;
    pthread_mutexattr_t pKeepReadingMutexAttrs;
    std::atomic<uint32_t> mReadCondition{0};
    pthread_condattr_t pReadLockAttrs;
    pthread_cond_t pReadLock;
    pthread_mutex_t pReadMutex;
    pthread_mutexattr_t pReadMutexAttrs;
    std::mutex mJoinLock;
    std::atomic<int64_t> mCurWriteSampleTime{0};
    std::atomic<int64_t> mCurReadSampleTime{0};
    OVLAudioPullRingBufferAudioSource *mAudioSource = nullptr;
    std::atomic<bool> mIgnoreEmpty{false};

    bool mSyncMade = false;
    std::thread mThread;
};
