/*
 * Plays frames that a caller pushes in, using two rings with separate read and write indices.
 * Normally both indices name the same ring; beginSwitch moves writing to the other one,
 * finishSwitch publishes the frame counts, and switchReadBuffer lets the output cycle follow at
 * the matching position. With auto-resizing on, a ring that runs dry plays silence until it holds
 * more than mResumeFrames, and that threshold grows with each underrun. The indices, counts and
 * flags are atomics shared between the calling side and the device's I/O thread.
 */
#include "OVLPushAudioPlayer.h"

#include <algorithm>
#include <cstring>

std::shared_ptr<OVLPushAudioPlayer> OVLPushAudioPlayer::create(
    AudioDeviceID device, OVLAudioSource *, const AudioStreamBasicDescription &inputDescription)
{
    std::shared_ptr<OVLPushAudioPlayer> player(new OVLPushAudioPlayer);
    return player->initPush(device, inputDescription) ? player : nullptr;
}

std::shared_ptr<OVLPushAudioPlayer> OVLPushAudioPlayer::createWithDeviceUID(
    const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription)
{
    AudioDeviceID device = 0;
    if (!deviceForUID(uid, &device))
        return nullptr;
    return create(device, source, inputDescription);
}

bool OVLPushAudioPlayer::initPush(AudioDeviceID device,
                                  const AudioStreamBasicDescription &inputDescription)
{
    // The player passes itself as the source, which is why create ignores the one it is given.
    if (!init(device, this, inputDescription))
        return false;
    for (auto &ring : mRingBuffers) {
        ring = OVLAudioRingBuffer::create(inputDescription, kRingFrames, true);
        if (!ring)
            return false;
    }
    mCurReadBufferIndex.store(0);
    mCurWriteBufferIndex.store(0);
    setIgnoreEmpty(true);
    setAutoResizes(true);
    // Starting as emptied makes the first cycles wait for pushed frames, and mIgnoreEmpty keeps
    // that wait from counting as an underrun.
    mBufferEmptied.store(true);
    mResumeFrames.store(0);
    return true;
}

OVLPushAudioPlayer::~OVLPushAudioPlayer()
{
    // No cycle may read the rings once they start to go.
    stopOutput();
}

OSStatus OVLPushAudioPlayer::play()
{
    reset();
    return OVLAudioPlayer::play();
}

// mResumeFrames is left alone, so a threshold raised by earlier underruns still applies after a
// restart.
void OVLPushAudioPlayer::reset()
{
    setIgnoreEmpty(true);
    for (auto &ring : mRingBuffers)
        ring->reset();
    mBufferEmptied.store(true);
}

OSStatus OVLPushAudioPlayer::pushFrames(uint32_t frames, AudioBufferList *bufferList)
{
    return mRingBuffers[mCurWriteBufferIndex.load()]->writeFrames(frames, bufferList);
}

uint32_t OVLPushAudioPlayer::readBufferFrameCount() const
{
    return mRingBuffers[mCurReadBufferIndex.load()]->amountFrames();
}

// An earlier switch must have been completed by the output cycle: until then the other ring is the
// one being read, and it would be emptied here.
void OVLPushAudioPlayer::beginSwitch(uint32_t outstandingFrames)
{
    const uint32_t next = mCurWriteBufferIndex.load() == 0 ? 1 : 0;
    mRingBuffers[next]->reset();
    mCurWriteBufferIndex.store(next);
    mBeginSwitchOutstandingFrames.store(outstandingFrames);
}

void OVLPushAudioPlayer::finishSwitch(uint32_t frameDifference)
{
    mFinishSwitchOutstandingFrames.store(frameDifference);
    const uint32_t held = mRingBuffers[mCurWriteBufferIndex.load()]->amountFrames();
    mWriteFrameCountAtSwitch.store(held);
    // Keeps the begin count within the switch target, so target - begun in switchReadBuffer cannot
    // go below zero. With 2000 held and a difference of 100, a begin count of 3000 becomes 2100.
    if (mBeginSwitchOutstandingFrames.load() > held + frameDifference)
        mBeginSwitchOutstandingFrames.store(held + frameDifference);
    // Raised after the counts are stored, since the output cycle uses them as soon as it sees the
    // flag.
    mShouldSwitchReadBuffer.store(true);
}

void OVLPushAudioPlayer::bypassGraphAfterCurrentFrames()
{
    setFramesUntilBypass(readBufferFrameCount());
}

void OVLPushAudioPlayer::dryCycle(AudioBufferList *ioData, uint32_t frames, uint32_t capacity)
{
    fillSilence(ioData, frames);
    mBufferEmptied.store(true);
    // Only the first dry cycle after playing goes further; the rest of the same gap neither raises
    // the threshold nor asks for another stop.
    if (mIgnoreEmpty.load())
        return;
    mIgnoreEmpty.store(true);
    if (mStopWhenEmpty.load())
        requestStopOnMainThread();
    const uint32_t resume = mResumeFrames.load();
    // Grows by a quarter but at least 512 frames: 0 becomes 512, 2048 becomes 2560, 4096 becomes
    // 5120. Half the ring's capacity is the ceiling, so the threshold stays reachable.
    const uint64_t grown = uint64_t(resume) + std::max<uint32_t>(resume / 4, 512);
    mResumeFrames.store(uint32_t(std::min<uint64_t>(capacity / 2, grown)));
}

// Runs on the device's I/O thread. Hands the output cycle to the new ring when the new stream has
// caught up, or when the old ring can no longer fill a cycle: then its remainder is played first
// and the new ring continues right after it, so a drained old ring never stalls the switch.
// Answers the frames already written into ioData (0 unless the remainder was played).
uint32_t OVLPushAudioPlayer::switchReadBuffer(uint32_t n, AudioBufferList *ioData)
{
    const uint32_t readIndex = mCurReadBufferIndex.load();
    const uint32_t writeIndex = mCurWriteBufferIndex.load();
    OVLAudioRingBuffer *oldRing = mRingBuffers[readIndex].get();
    OVLAudioRingBuffer *newRing = mRingBuffers[writeIndex].get();
    const uint32_t held = oldRing->amountFrames();
    const uint32_t begun = mBeginSwitchOutstandingFrames.load();
    const uint32_t target = mWriteFrameCountAtSwitch.load() + mFinishSwitchOutstandingFrames.load();
    const uint32_t have = held + begun;
    // With begun 1000 and target 3000, an old ring holding 2500 gives have 3500 and is read on. At
    // 1988 held, have is 2988, so the switch happens and 12 frames of the new ring are dropped.
    const bool caughtUp = !(target < have);
    if (!caughtUp && held >= n)
        return 0; // the old ring is still read
    uint32_t done = 0;
    if (caughtUp) {
        // The new ring holds the reader's position target - have frames in.
        if (const uint32_t drop = target - have)
            newRing->consumeFrames(drop);
    } else {
        // Drained: play what is left, then go on from the old ring's end in the new one.
        done = held;
        if (done) {
            uint32_t frames = done;
            oldRing->readFrames(&frames, ioData);
            done = frames;
        }
        // The old ring counts as fully played here, so held drops out of the sum and the new ring
        // skips target - begun. If both are 3000, it starts at its first frame.
        if (target > begun)
            newRing->consumeFrames(target - begun);
    }
    mCurReadBufferIndex.store(writeIndex);
    oldRing->reset();
    mShouldSwitchReadBuffer.store(false);
    mBeginSwitchOutstandingFrames.store(0);
    mFinishSwitchOutstandingFrames.store(0);
    // With nothing written yet, renderFrames carries on and serves the whole cycle from the new
    // ring.
    if (done == 0 || done >= n)
        return done;
    // The rest of the cycle from the new ring, after the remainder.
    constexpr uint32_t kMaxBuffers = 8;
    // Mirrors the layout of AudioBufferList, which declares room for just one buffer, and lives on
    // the stack so that the I/O thread needs no allocation.
    struct {
        uint32_t mNumberBuffers;
        AudioBuffer mBuffers[kMaxBuffers];
    } rest{};
    const uint32_t buffers = ioData->mNumberBuffers;
    const uint32_t offset = done * bytesPerFrame();
    // If the new ring cannot complete the cycle, the rest is silence and those frames stay in the
    // ring for the next one.
    if (buffers > kMaxBuffers || newRing->amountFrames() < n - done) {
        for (uint32_t k = 0; k < buffers; ++k) {
            std::memset(static_cast<uint8_t *>(ioData->mBuffers[k].mData) + offset, 0, (n - done) * bytesPerFrame());
            ioData->mBuffers[k].mDataByteSize = n * bytesPerFrame();
        }
        return n;
    }
    rest.mNumberBuffers = buffers;
    for (uint32_t k = 0; k < buffers; ++k) {
        rest.mBuffers[k] = ioData->mBuffers[k];
        // Each buffer is entered past the remainder: 100 frames of 4 bytes put the new ring's
        // first frame at byte 400.
        rest.mBuffers[k].mData = static_cast<uint8_t *>(ioData->mBuffers[k].mData) + offset;
        rest.mBuffers[k].mDataByteSize = (n - done) * bytesPerFrame();
    }
    uint32_t frames = n - done;
    newRing->readFrames(&frames, reinterpret_cast<AudioBufferList *>(&rest));
    // The sizes must cover the whole cycle, the old ring's remainder as well as the new ring's
    // part.
    for (uint32_t k = 0; k < buffers; ++k)
        ioData->mBuffers[k].mDataByteSize = n * bytesPerFrame();
    return n;
}

// Runs on the device's I/O thread.
OSStatus OVLPushAudioPlayer::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *,
                                          const AudioTimeStamp *, const void *)
{
    const uint32_t n = *ioFrames;
    *ioFrames = n;
    // switchReadBuffer answers either 0 or a full cycle; the test for n > 0 keeps an empty request
    // from passing as one already served.
    if (mShouldSwitchReadBuffer.load() && switchReadBuffer(n, ioData) >= n && n > 0)
        return 0;

    OVLAudioRingBuffer *ring = mRingBuffers[mCurReadBufferIndex.load()].get();
    const uint32_t held = ring->amountFrames();
    const uint32_t capacity = ring->capacityFrames();
    // While the indices differ, the read ring gets no more pushes, so its running low is expected
    // and must not raise the resume threshold.
    if (mAutoResizes.load() && mCurReadBufferIndex.load() == mCurWriteBufferIndex.load()) {
        if (mBufferEmptied.load()) {
            // The ring must hold more than the threshold, so even at 0 an empty ring stays silent.
            if (held <= mResumeFrames.load()) {
                dryCycle(ioData, n, capacity);
                return 0;
            }
            mBufferEmptied.store(false);
            mIgnoreEmpty.store(false);
        }
        if (held >= n) {
            uint32_t frames = n;
            ring->readFrames(&frames, ioData);
            return 0;
        }
        dryCycle(ioData, n, capacity);
        return 0;
    }
    // Outside the auto-resizing path a short ring gives one silent cycle and keeps its frames for
    // a later one.
    if (held >= n) {
        uint32_t frames = n;
        ring->readFrames(&frames, ioData);
    } else {
        fillSilence(ioData, n);
    }
    return 0;
}
