/*
 * Keeps a ring filled from a pull source on a producer thread, so that a consumer reads ready
 * blocks and waits when too little is there. The two sides meet through two condition variables,
 * each with a flag where 2 means go on and 1 means wait: writes release the reader, reads that
 * leave enough space release the producer. mIgnoreLocks overrides both waits and marks the end of
 * a run. It stays set until reset clears it, so a further run goes stop, reset, optionally prime,
 * then start.
 */
#include "OVLAudioPullRingBuffer.h"

#include "OVLAudioBuffers.h"

namespace {
constexpr uint32_t kDefaultPullFrames = 512;
constexpr uint32_t kTimeStampFlags = 2;
} // namespace

std::shared_ptr<OVLAudioPullRingBuffer> OVLAudioPullRingBuffer::create(
    const AudioStreamBasicDescription &description, uint32_t capacityFrames)
{
    std::shared_ptr<OVLAudioPullRingBuffer> ring(new OVLAudioPullRingBuffer);
    if (!ring->init(description, capacityFrames, true))
        return nullptr;
    // Needs the format and ring count that init sets up, and makes the first buffer list, hence
    // the null test that follows.
    ring->setPullFrames(kDefaultPullFrames);
    if (!ring->mBufferList)
        return nullptr;
    if (pthread_condattr_init(&ring->pKeepReadingLockAttrs) != 0 ||
        pthread_cond_init(&ring->pKeepReadingLock, &ring->pKeepReadingLockAttrs) != 0 ||
        pthread_mutexattr_init(&ring->pKeepReadingMutexAttrs) != 0 ||
        pthread_mutex_init(&ring->pKeepReadingMutex, &ring->pKeepReadingMutexAttrs) != 0 ||
        pthread_condattr_init(&ring->pReadLockAttrs) != 0 ||
        pthread_cond_init(&ring->pReadLock, &ring->pReadLockAttrs) != 0 ||
        pthread_mutexattr_init(&ring->pReadMutexAttrs) != 0 ||
        pthread_mutex_init(&ring->pReadMutex, &ring->pReadMutexAttrs) != 0)
        return nullptr; // a partly made set is leaked rather than destroyed uninitialised
    // Tells the destructor that the whole set exists; without it none of these objects may be
    // destroyed.
    ring->mSyncMade = true;
    return ring;
}

OVLAudioPullRingBuffer::~OVLAudioPullRingBuffer()
{
    mAudioSource = nullptr;
    if (mSyncMade) {
        // The producer has to be gone before the locks it waits on and the buffer list it fills
        // are released.
        if (mThreadKeepRunning.load() || mThreadIsRunning.load())
            stop();
        if (mThread.joinable())
            mThread.join();
        pthread_cond_destroy(&pKeepReadingLock);
        pthread_condattr_destroy(&pKeepReadingLockAttrs);
        pthread_mutex_destroy(&pKeepReadingMutex);
        pthread_mutexattr_destroy(&pKeepReadingMutexAttrs);
        pthread_cond_destroy(&pReadLock);
        pthread_condattr_destroy(&pReadLockAttrs);
        pthread_mutex_destroy(&pReadMutex);
        pthread_mutexattr_destroy(&pReadMutexAttrs);
    }
    OVLFreeAudioBufferList(mBufferList);
}

void OVLAudioPullRingBuffer::setPullFrames(uint32_t frames)
{
    mProcessFrames = frames;
    resizeInputBuffer();
}

// Frees the old list at once, so it must not run while prime or the producer is pulling into it.
// With 512 frames of 4-byte packets each buffer gets 2048 bytes.
void OVLAudioPullRingBuffer::resizeInputBuffer()
{
    OVLFreeAudioBufferList(mBufferList);
    mBufferListDataSize = mProcessFrames * mASBD.mBytesPerPacket;
    // One buffer per ring: per channel for the non-interleaved formats every user gives, and a
    // single interleaved buffer otherwise, so that pulled blocks always fit the ring.
    mBufferList = OVLAllocateAudioBufferList(mNumRingBuffers, mBufferListDataSize);
}

// A pull may leave smaller byte sizes behind, so the full capacity is restored before the next
// one.
void OVLAudioPullRingBuffer::resetPullBufferSizes()
{
    for (uint32_t k = 0; k < mBufferList->mNumberBuffers; ++k)
        mBufferList->mBuffers[k].mDataByteSize = mBufferListDataSize;
}

void OVLAudioPullRingBuffer::start()
{
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (mThread.joinable())
        mThread.join(); // a producer that ended by itself
    mThreadKeepRunning.store(true);
    mThread = std::thread([this] { thread(); });
}

void OVLAudioPullRingBuffer::stop()
{
    // Set before the signals, so that a woken reader or producer leaves its wait loop instead of
    // sleeping again.
    mIgnoreLocks.store(true);
    mThreadKeepRunning.store(false);
    pthread_mutex_lock(&pReadMutex);
    mReadCondition.store(2);
    pthread_cond_signal(&pReadLock);
    pthread_mutex_unlock(&pReadMutex);
    pthread_mutex_lock(&pKeepReadingMutex);
    mKeepReadingCondition.store(2);
    pthread_cond_signal(&pKeepReadingLock);
    pthread_mutex_unlock(&pKeepReadingMutex);
    // Returns once the producer has left its loop.
    mJoinLock.lock();
    mJoinLock.unlock();
    // Also covers a thread that had not yet taken mJoinLock when the lock above was passed.
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id())
        mThread.join();
}

// Does not wait for the producer, which sets mIgnoreLocks on its way out; stop therefore comes
// first. Afterwards a read waits for the first write, while the producer's gate is open for its
// first pull.
void OVLAudioPullRingBuffer::reset()
{
    mIgnoreLocks.store(false);
    mThreadKeepRunning.store(false);
    pthread_mutex_lock(&pReadMutex);
    mReadCondition.store(1);
    pthread_cond_signal(&pReadLock);
    pthread_mutex_unlock(&pReadMutex);
    pthread_mutex_lock(&pKeepReadingMutex);
    mKeepReadingCondition.store(2);
    pthread_cond_signal(&pKeepReadingLock);
    pthread_mutex_unlock(&pKeepReadingMutex);
    OVLAudioRingBuffer::reset();
    mCurWriteSampleTime.store(0);
    mCurReadSampleTime.store(0);
}

// Leaves the wait flags and sample times alone, unlike reset.
void OVLAudioPullRingBuffer::resetRing() { OVLAudioRingBuffer::reset(); }

OSStatus OVLAudioPullRingBuffer::writeFrames(uint32_t frames, AudioBufferList *bufferList)
{
    // The data goes in before the flag is raised, so a released reader finds it. An error from
    // this write takes precedence over a later lock error.
    OSStatus status = OVLAudioRingBuffer::writeFrames(frames, bufferList);
    if (OSStatus s = pthread_mutex_lock(&pReadMutex)) {
        return status ? status : s;
    }
    if (mReadCondition.load() != 2) {
        mReadCondition.store(2);
        pthread_cond_signal(&pReadLock);
    }
    const OSStatus s = pthread_mutex_unlock(&pReadMutex);
    return status ? status : s;
}

void OVLAudioPullRingBuffer::openProducerGate()
{
    // Changing the flag under the mutex keeps the signal from falling between the producer's test
    // and its wait.
    pthread_mutex_lock(&pKeepReadingMutex);
    if (mKeepReadingCondition.load() != 2) {
        mKeepReadingCondition.store(2);
        pthread_cond_signal(&pKeepReadingLock);
    }
    pthread_mutex_unlock(&pKeepReadingMutex);
}

// Runs on the consumer's thread.
OSStatus OVLAudioPullRingBuffer::readFrames(uint32_t *ioFrames, AudioBufferList *bufferList)
{
    OSStatus status = 0;
    for (;;) {
        // Reads are all or nothing: with 300 frames in the ring, a request for 512 takes none of
        // them.
        if (amountFrames() >= *ioFrames) {
            status = OVLAudioRingBuffer::readFrames(ioFrames, bufferList);
            mCurReadSampleTime.fetch_add(*ioFrames);
            break;
        }
        if (mIgnoreLocks.load()) {
            // The producer may have written its last frames just before it ended.
            if (amountFrames() >= *ioFrames)
                continue;
            for (uint32_t k = 0; k < bufferList->mNumberBuffers; ++k)
                bufferList->mBuffers[k].mDataByteSize = 0;
            *ioFrames = 0;
            return 0;
        }
        if (OSStatus s = pthread_mutex_lock(&pReadMutex))
            return s;
        while (mReadCondition.load() != 2 && !mIgnoreLocks.load()) {
            mReadCondition.store(1);
            if (OSStatus s = pthread_cond_wait(&pReadLock, &pReadMutex)) {
                pthread_mutex_unlock(&pReadMutex);
                return s;
            }
        }
        if (OSStatus s = pthread_mutex_unlock(&pReadMutex))
            return s;
    }
    // The same threshold the producer tests before pulling, so it is not woken for a ring it would
    // still find too full. With blocks of 512 this means 1024 free frames.
    if (spaceFrames() >= 2 * mProcessFrames)
        openProducerGate();
    return status;
}

// Fills the ring on the caller's thread. It shares mBufferList and the write sample time with the
// producer, so it belongs before start. Whole blocks are requested: from empty, a target of 1000
// takes two full pulls of 512 and ends at 1024. The ring needs room for that excess, as space is
// not checked here.
void OVLAudioPullRingBuffer::prime(uint32_t targetFrames)
{
    OVLAudioPullRingBufferAudioSource *source = mAudioSource;
    if (!source || amountFrames() >= targetFrames)
        return;
    AudioTimeStamp ts{};
    ts.mFlags = kTimeStampFlags;
    do {
        resetPullBufferSizes();
        uint32_t frames = mProcessFrames;
        ts.mSampleTime = double(mCurWriteSampleTime.load());
        if (source->pullFrames(&frames, mBufferList, &ts) != 0 || frames == 0)
            return;
        writeFrames(frames, mBufferList);
        mCurWriteSampleTime.fetch_add(frames);
    } while (amountFrames() < targetFrames);
}

// The producer, on its own thread.
void OVLAudioPullRingBuffer::thread()
{
    // Held for the whole run; stop waits on it to know that the loop has been left.
    std::lock_guard join(mJoinLock);
    mThreadIsRunning.store(true);
    OVLAudioPullRingBufferAudioSource *source = mAudioSource;
    AudioTimeStamp ts{};
    ts.mFlags = kTimeStampFlags;
    if (source && mThreadKeepRunning.load()) {
        OSStatus lastStatus = 0;
        for (;;) {
            if (pthread_mutex_lock(&pKeepReadingMutex) != 0)
                break;
            bool failed = false;
            while (mKeepReadingCondition.load() != 2 && !mIgnoreLocks.load()) {
                mKeepReadingCondition.store(1);
                if (pthread_cond_wait(&pKeepReadingLock, &pKeepReadingMutex) != 0) {
                    failed = true;
                    break;
                }
            }
            if (pthread_mutex_unlock(&pKeepReadingMutex) != 0 || failed)
                break;

            const uint32_t space = spaceFrames();
            // The gate is also opened just to let the thread leave, so this is tested before any
            // pull.
            if (!mThreadKeepRunning.load())
                break;
            uint32_t frames = mProcessFrames;
            resetPullBufferSizes();
            ts.mSampleTime = double(mCurWriteSampleTime.load());
            bool pulled = false;
            if (space >= 2 * mProcessFrames) {
                pulled = true;
                lastStatus = source->pullFrames(&frames, mBufferList, &ts);
                // Frames delivered together with an end-of-stream status are still written before
                // the loop ends.
                if (frames > 0) {
                    writeFrames(frames, mBufferList);
                    mCurWriteSampleTime.fetch_add(frames);
                }
            }
            // A successful pull without frames leaves the gate open, so with mIgnoreEmpty set the
            // source is asked again without waiting for a read.
            const bool emptySuccess = pulled && lastStatus == 0 && frames == 0;
            if (!emptySuccess) {
                // With 512-frame blocks, 3584 free frames keep the producer going, while 600 after
                // a good pull close the gate until a read frees enough.
                if (spaceFrames() > 2 * mProcessFrames)
                    mKeepReadingCondition.store(2);
                else if (lastStatus == 0)
                    mKeepReadingCondition.store(1);
            }
            // Other error statuses do not end the run.
            const bool ended = pulled && (lastStatus == kOVLAudioEndOfStream || emptySuccess);
            if (ended && !mIgnoreEmpty.load())
                break;
            if (!mThreadKeepRunning.load())
                break;
        }
    }
    // Must precede the signal: mReadCondition is not raised here, so this flag alone releases a
    // waiting reader.
    mIgnoreLocks.store(true);
    pthread_mutex_lock(&pReadMutex);
    pthread_cond_signal(&pReadLock);
    pthread_mutex_unlock(&pReadMutex);
    mThreadKeepRunning.store(false);
    mThreadIsRunning.store(false);
}
