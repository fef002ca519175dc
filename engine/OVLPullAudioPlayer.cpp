/*
 * Plays a source through two rings that are filled ahead of the device. pullFrames fetches frames
 * from the source for a ring; renderFrames takes them out for the output cycle, moves the position
 * by what it read and chooses between audio, silence and the end. To relocate, beginSwitch comes
 * before the caller moves the source and finishSwitch after it, and the next renderFrames changes
 * rings. The atomic flags mWillSwitch and mMakeSwitch carry that hand-over from the main thread to
 * the device thread.
 */
#include "OVLPullAudioPlayer.h"

#include "AudioUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

uint32_t clampToFrames(double value)
{
    // Written as a negated test so that NaN also gives 0; converting NaN, a negative or a too
    // large double to uint32_t would be undefined.
    if (!(value > 0))
        return 0;
    return value >= 4294967295.0 ? 4294967295u : uint32_t(value);
}

} // namespace

std::shared_ptr<OVLPullAudioPlayer> OVLPullAudioPlayer::create(
    AudioDeviceID device, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription,
    uint32_t capacityFrames)
{
    std::shared_ptr<OVLPullAudioPlayer> player(new OVLPullAudioPlayer);
    return player->initPull(device, source, inputDescription, capacityFrames) ? player : nullptr;
}

std::shared_ptr<OVLPullAudioPlayer> OVLPullAudioPlayer::createWithDeviceUID(
    const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription,
    uint32_t capacityFrames)
{
    AudioDeviceID device = 0;
    if (!deviceForUID(uid, &device))
        return nullptr;
    return create(device, source, inputDescription, capacityFrames);
}

bool OVLPullAudioPlayer::initPull(AudioDeviceID device, OVLAudioSource *source,
                                  const AudioStreamBasicDescription &inputDescription,
                                  uint32_t capacityFrames)
{
    if (!init(device, source, inputDescription))
        return false;
    mStopTimeStamp = AudioTimeStamp{};
    mStopTimeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    // Both rings pull through this object, so pullFrames serves whichever ring is being filled.
    for (auto &ring : mPullBuffers) {
        ring = OVLAudioPullRingBuffer::create(inputDescription, capacityFrames);
        if (!ring)
            return false;
        ring->setAudioSource(this);
        ring->setPullFrames(512);
    }
    mPrimeFrames = 22050;
    // Kept so that setPrimeAmountDuration can turn seconds into frames: 0.5 s at 48000 Hz gives
    // 24000.
    mSampleRate = inputDescription.mSampleRate;
    mTimeAfterSwitch.store(-1.0);
    mCurPullRingBuffer.store(0);
    return true;
}

OVLPullAudioPlayer::~OVLPullAudioPlayer()
{
    // No cycle may read the rings once they start to go.
    stopOutput();
    // stop() dereferences both rings, and a failed initPull can leave one or both of them null.
    if (mPullBuffers[0] && mPullBuffers[1])
        stop();
}

void OVLPullAudioPlayer::setPrimeAmountDuration(double seconds)
{
    mPrimeFrames = clampToFrames(seconds * mSampleRate);
}

void OVLPullAudioPlayer::setStopSampleTime(double sampleTime)
{
    // Written on the main thread and read in each output cycle, hence the atomic access to a plain
    // struct field.
    std::atomic_ref<double>(mStopTimeStamp.mSampleTime).store(sampleTime);
}

double OVLPullAudioPlayer::stopSampleTime() const
{
    return std::atomic_ref<double>(const_cast<double &>(mStopTimeStamp.mSampleTime)).load();
}

void OVLPullAudioPlayer::bypassGraphAfterCurrentFrames()
{
    setFramesUntilBypass(currentRingBuffer()->amountFrames());
}

OSStatus OVLPullAudioPlayer::play()
{
    AudioStreamBasicDescription description{};
    if (OSStatus s = getInputDescription(&description))
        return s;
    for (auto &ring : mPullBuffers)
        ring->reset();
    // A relocation still pending from earlier playback is dropped here, so the first cycle reads
    // ring 0.
    mCurPullRingBuffer.store(0);
    mMakeSwitch.store(false);
    mWillSwitch.store(false);
    // Priming before the output starts gives the first cycles frames to read.
    mPullBuffers[0]->prime(mPrimeFrames);
    mPullBuffers[0]->start();
    return OVLAudioPlayer::play();
}

OSStatus OVLPullAudioPlayer::stop()
{
    const OSStatus status = OVLAudioPlayer::stop();
    for (auto &ring : mPullBuffers)
        ring->stop();
    return status;
}

// ---- Relocation -------------------------------------------------------------------------------------

void OVLPullAudioPlayer::beginSwitch()
{
    if (!isPlaying())
        return;
    const std::shared_ptr<OVLAudioPullRingBuffer> ring = currentRingBuffer();
    // The position and the flag are set together with respect to the ring's reads.
    ring->lock();
    // From here until the rings change, a cycle that gets no frames plays silence instead of
    // ending playback, since this ring's producer is about to stop.
    mWillSwitch.store(true);
    std::atomic_ref<double>(mSwitchTimeStamp.mSampleTime).store(sampleTime());
    ring->unlock();
    ring->stop();
}

void OVLPullAudioPlayer::finishSwitch()
{
    if (!isPlaying())
        return;
    // The output cycle reads the other ring meanwhile, so this one can be emptied and refilled
    // from the moved source.
    const std::shared_ptr<OVLAudioPullRingBuffer> &ring = mPullBuffers[1 - mCurPullRingBuffer.load()];
    ring->reset();
    ring->prime(mPrimeFrames);
    ring->start();
    // Raised last: the output cycle may change rings as soon as it sees the flag, so the standby
    // ring must already be primed.
    mMakeSwitch.store(true);
}

void OVLPullAudioPlayer::finishSwitchWithTime(double sampleTime)
{
    if (!isPlaying())
        return;
    // Stored before finishSwitch raises the flag, because the cycle reads the time once it sees
    // the flag. A negative time counts as none given.
    mTimeAfterSwitch.store(sampleTime);
    finishSwitch();
}

// ---- Producer ---------------------------------------------------------------------------------------

// Runs on a ring's producer thread, or on the thread that primes.
OSStatus OVLPullAudioPlayer::pullFrames(uint32_t *ioFrames, AudioBufferList *bufferList,
                                        const AudioTimeStamp *timeStamp)
{
    OVLAudioSource *source = audioSource();
    if (!source) {
        *ioFrames = 0;
        return kOVLAudioEndOfStream;
    }
    uint32_t flags = 0;
    const OSStatus status = source->renderFrames(ioFrames, bufferList, &flags, timeStamp, this);
    // No frames and an empty first buffer mark the source's end. Playback goes on until the ring
    // runs low, as renderFrames looks at this flag only when it picks its read rule.
    if (*ioFrames == 0 && bufferList->mNumberBuffers > 0 && bufferList->mBuffers[0].mDataByteSize == 0)
        setStopWhenEmpty(true);
    return status;
}

// ---- Output cycle -----------------------------------------------------------------------------------

void OVLPullAudioPlayer::advancePosition(uint32_t frames)
{
    std::atomic_ref<double> position(mTimeStamp.mSampleTime);
    position.store(position.load() + frames);
}

// Runs on the device's I/O thread.
OSStatus OVLPullAudioPlayer::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *,
                                          const AudioTimeStamp *, const void *)
{
    const uint32_t n = *ioFrames;
    if (mMakeSwitch.load()) {
        const int32_t next = 1 - mCurPullRingBuffer.load();
        mCurPullRingBuffer.store(next);
        mMakeSwitch.store(false);
        mWillSwitch.store(false);
        const double after = mTimeAfterSwitch.load();
        // A given time replaces the position, and the new ring is then played from its first
        // frame.
        if (after >= 0) {
            setSampleTime(after);
            mTimeAfterSwitch.store(-1.0);
        } else {
            // The new ring starts where the position was when the relocation began.
            const double since =
                sampleTime() - std::atomic_ref<double>(mSwitchTimeStamp.mSampleTime).load();
            // With the position at 10000 in beginSwitch and 11024 now, the new ring drops 1024
            // frames to line up. A position that has moved back gives 0, so nothing is dropped.
            if (const uint32_t skip = clampToFrames(since))
                mPullBuffers[next]->consumeFrames(skip);
        }
    }
    OVLAudioPullRingBuffer *ring = mPullBuffers[mCurPullRingBuffer.load()].get();

    uint32_t got = 0;
    bool waiting = false; // the producer is behind: silence, nothing consumed
    const uint32_t held = ring->amountFrames();
    if (!mStopWhenEmpty.load()) {
        // Before the source has ended, the ring must hold more than the cycle needs: 512 held for
        // a request of 512 still waits.
        if (held > n) {
            got = n;
            ring->readFrames(&got, ioData);
        } else {
            waiting = true;
        }
    } else if (held >= n) {
        got = n;
        ring->readFrames(&got, ioData);
    } else if (ring->isRunning()) {
        // The ring would wait for its producer here; the device thread never does.
        waiting = true;
    }
    // Silent cycles add 0, so the position counts only frames read from a ring.
    advancePosition(got);
    // The flags are read again because finishSwitch may have raised mMakeSwitch since the top of
    // this cycle.
    const bool relocating = mMakeSwitch.load() || mWillSwitch.load();
    if (got == 0 && !waiting && !relocating)
        requestStopOnMainThread();

    const double stopAt = stopSampleTime();
    // The stop itself happens later on the main thread; cycles that run before it find the
    // position still past the mark and stay silent.
    if (stopAt > 0 && sampleTime() >= stopAt) {
        requestStopOnMainThread();
        fillSilence(ioData, n);
        *ioFrames = n;
        return 0;
    }
    if (got > 0 || waiting || relocating) {
        if (got == 0)
            fillSilence(ioData, n);
        *ioFrames = got > 0 ? got : n;
        return 0;
    }
    // Zero frames with zero byte sizes is the same end signal that pullFrames recognises from its
    // own source.
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
        ioData->mBuffers[k].mDataByteSize = 0;
    *ioFrames = 0;
    return kOVLAudioEndOfStream;
}

OSStatus OVLPullAudioPlayer::burnFrames(uint32_t frames)
{
    std::shared_ptr<OVLAudioPlayerGraph> graph = audioGraph();
    if (!graph)
        return 0;
    OVLAudioSource *previous = graph->inputSource();
    // The graph is pointed at the source for the length of the burn, then given back its former
    // input whether or not the burn succeeded.
    graph->setInputSource(audioSource());
    const OSStatus status = OVLAudioPlayer::burnFrames(frames);
    graph->setInputSource(previous);
    return status;
}
