/*
 * Moves audio bytes from each slot's writer to the reader through a ring, and lets the reader
 * sleep until enough has arrived. The reader posts the size it wants, and a writer sets the slot's
 * flag and signals once the ring holds that much. Writers do not wait for space: old frames give
 * way to new ones. Timed blocks go through writeAt, which pads or trims them to the take and then
 * hands them to write, as writeSilence does with its zeros. A slot needs both ring and lock before
 * traffic, and beginTake must precede the first timed block.
 */
#include "OVLAudioInputRings.h"

#include "OVLAudioBuffers.h"

#include <algorithm>

OVLAudioInputRings::OVLAudioInputRings(const plat::RTPublished<AudioStreamBasicDescription> *formats)
    : mFormats(formats)
{
}

uint32_t OVLAudioInputRings::frameBytes(const AudioStreamBasicDescription &format)
{
    // Callers divide by this, so an unset format must not yield 0; with 1, frame counts are simply
    // byte counts.
    return format.mBytesPerFrame ? format.mBytesPerFrame : 1;
}

// ---- Making and destroying ----------------------------------------------------------------------

OSStatus OVLAudioInputRings::createRing(int32_t slot, uint32_t bytes)
{
    RingBufferData *ring = nullptr;
    if (OSStatus s = RingBufferDataCreate(&ring, bytes))
        return s;
    // Reached only on success, so a failed create leaves the slot's previous ring in place.
    mRingBuffers[slot].reset(ring);
    return 0;
}

OSStatus OVLAudioInputRings::createLock(int32_t slot)
{
    // The slot's lock must not be made already: init does not look at made and would initialise
    // live pthread objects again.
    if (OSStatus s = mSlotLocks[slot].init())
        return s;
    mConditionVariables[slot] = 0;
    return 0;
}

OSStatus OVLAudioInputRings::SlotLock::init()
{
    OSStatus status = pthread_condattr_init(&conditionAttr);
    if (status)
        return status;
    if ((status = pthread_cond_init(&condition, &conditionAttr))) {
        pthread_condattr_destroy(&conditionAttr);
        return status;
    }
    if ((status = pthread_mutexattr_init(&mutexAttr))) {
        pthread_cond_destroy(&condition);
        pthread_condattr_destroy(&conditionAttr);
        return status;
    }
    if ((status = pthread_mutex_init(&mutex, &mutexAttr))) {
        pthread_mutexattr_destroy(&mutexAttr);
        pthread_cond_destroy(&condition);
        pthread_condattr_destroy(&conditionAttr);
        return status;
    }
    // Set only when all four objects exist, since destroy tears down all four or nothing.
    made = true;
    return 0;
}

OSStatus OVLAudioInputRings::SlotLock::destroy()
{
    if (!made)
        return 0;
    // Cleared first, so that the destructor does nothing after an explicit destroyLocks.
    made = false;
    OSStatus status = 0;
    // The braced list makes all four calls before the loop looks at a result, so one failure does
    // not keep the others from being destroyed.
    for (int e : {pthread_cond_destroy(&condition), pthread_condattr_destroy(&conditionAttr),
                  pthread_mutex_destroy(&mutex), pthread_mutexattr_destroy(&mutexAttr)})
        if (e && !status)
            status = e;
    return status;
}

OSStatus OVLAudioInputRings::destroyLocks()
{
    OSStatus status = 0;
    for (SlotLock &lock : mSlotLocks)
        if (OSStatus e = lock.destroy())
            status = e;
    return status;
}

OSStatus OVLAudioInputRings::destroyRings()
{
    for (auto &ring : mRingBuffers) {
        if (!ring)
            continue;
        RingBufferData *released = ring.release();
        if (OSStatus s = RingBufferDataDispose(&released))
            return s;
    }
    return 0;
}

// ---- Traffic -------------------------------------------------------------------------------------

// Runs on a source's thread (device I/O or capture consumer).
OSStatus OVLAudioInputRings::write(uint32_t slot, const void *data, uint32_t length)
{
    if (slot >= uint32_t(kSlotCount) || !usable(int32_t(slot)) || (length && !data))
        return kAudioParamError;
    RingBufferData *ring = mRingBuffers[slot].get();
    const uint32_t bpf = frameBytes(mFormats[slot].load());
    // A block larger than the whole ring could not fit even after dropping everything, so it is
    // refused whole and its frames are counted as dropped.
    if (length > ring->capacity) {
        mDroppedFrames[slot].fetch_add(length / bpf, std::memory_order_relaxed);
        return kRingBufferDataTooLong;
    }
    OSStatus status = RingBufferDataLock(ring);
    if (status)
        return status;
    uint32_t space = 0;
    RingBufferDataGetSpace(ring, &space);
    if (length > space) {
        // Make room by dropping the oldest whole frames, so that what stays is in order.
        uint32_t drop = ((length - space + bpf - 1) / bpf) * bpf;
        uint32_t amount = 0;
        RingBufferDataGetAmount(ring, &amount);
        drop = std::min(drop, amount);
        RingBufferDataConsume(ring, drop);
        mDroppedFrames[slot].fetch_add(drop / bpf, std::memory_order_relaxed);
    }
    status = RingBufferDataWrite(ring, data, int32_t(length));
    uint32_t amount = 0;
    RingBufferDataGetAmount(ring, &amount);
    // Read under the ring's mutex, together with the amount, so it matches what read posted there.
    const uint32_t request = mCurrentReadRequests[slot];
    if (OSStatus e = RingBufferDataUnlock(ring))
        status = e;
    if (status)
        return status;
    // Before the first read the request is 0 and every block signals. Later, with 4096 bytes asked
    // for and 2048 held, the reader is left asleep.
    if (amount >= request) {
        if (int e = pthread_mutex_lock(&mSlotLocks[slot].mutex))
            return e;
        // The flag keeps the wake-up for a reader that is not waiting yet; a condition signal
        // alone would be lost.
        mConditionVariables[slot] = 1;
        if (int e = pthread_mutex_unlock(&mSlotLocks[slot].mutex))
            status = e;
        // Signalled after the unlock: a reader woken while this thread still held the mutex would
        // run, find it taken and sleep again at once, two more context switches per block.
        if (int e = pthread_cond_signal(&mSlotLocks[slot].condition))
            status = e;
    }
    return status;
}

// ---- The take's time line ---------------------------------------------------------------------

void OVLAudioInputRings::beginTake(uint64_t startHost)
{
    // Must finish before the sources start: a timed block that finds no start marks its slot as
    // untimed (1), and the slot stays so until the next beginTake.
    mTakeEnd.store(0);
    for (auto &next : mNextHost)
        next.store(0);
    mTakeStart.store(startHost);
}

void OVLAudioInputRings::endTakeAt(uint64_t endHost)
{
    mTakeEnd.store(endHost);
}

bool OVLAudioInputRings::reachedEnd(int32_t slot) const
{
    const uint64_t end = mTakeEnd.load(), next = mNextHost[slot].load();
    return !end || next == 1 || next >= end;
}

OSStatus OVLAudioInputRings::writeSilence(uint32_t slot, uint32_t frames)
{
    static const float kZeros[1024] = {};
    const uint32_t bpf = frameBytes(mFormats[slot].load());
    uint32_t bytes = frames * bpf;
    while (bytes) {
        // Each piece is cut to whole frames: 4096 bytes of zeros give 512 frames of 8 bytes, or
        // 341 frames of 12 bytes (4092 bytes).
        const uint32_t n = std::min<uint32_t>(bytes, (sizeof kZeros / bpf) * bpf);
        if (OSStatus s = write(slot, kZeros, n))
            return s;
        bytes -= n;
    }
    return 0;
}

// Runs on a source's thread (device I/O or capture consumer).
OSStatus OVLAudioInputRings::writeAt(uint32_t slot, const void *data, uint32_t length, uint64_t host)
{
    if (slot >= uint32_t(kSlotCount) || !usable(int32_t(slot)) || (length && !data))
        return kAudioParamError;
    const AudioStreamBasicDescription format = mFormats[slot].load();
    const uint32_t bpf = frameBytes(format);
    const double rate = format.mSampleRate;
    const uint64_t start = mTakeStart.load();
    uint64_t next = mNextHost[slot].load(std::memory_order_relaxed);
    // One block without a usable time makes the slot untimed for the rest of the take; from then
    // on its blocks are written as they come, without padding or trimming.
    if (!host || !start || rate <= 0 || next == 1) {
        mNextHost[slot].store(1);
        return write(slot, data, length);
    }
    const auto frames = [rate](uint64_t ns) { return uint64_t(double(ns) * rate / 1e9 + 0.5); };
    const auto nanos = [rate](uint64_t n) { return uint64_t(double(n) * 1e9 / rate + 0.5); };
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint64_t count = length / bpf;
    const bool first = next == 0;
    if (first)
        next = start;
    // After the first frame a source's own count of frames keeps its time: its stamps jitter by
    // up to a fragment, and a device's follow its own clock (which the varispeed corrects).
    const int64_t shift = first ? int64_t(host) - int64_t(next) : 0; // > 0: silence before; < 0: frames to drop
    if (shift > 0) {
        // Silence beyond one ring's worth would only push out earlier silence, so it is capped,
        // while next still moves by the full shift. At 48 kHz, a first block 10 ms after the start
        // gets 480 frames before it.
        const uint64_t room = ring(int32_t(slot))->capacity / bpf;
        if (OSStatus s = writeSilence(slot, uint32_t(std::min(frames(uint64_t(shift)), room))))
            return s;
        next += uint64_t(shift);
    } else if (shift < 0) {
        // At 48 kHz, a first block stamped 5 ms before the start loses 240 frames. If it has only
        // 200, all go and the return leaves mNextHost at 0, so the following block is again
        // treated as the first.
        const uint64_t drop = std::min(count, frames(uint64_t(-shift)));
        bytes += drop * bpf;
        count -= drop;
        if (count == 0)
            return 0;
    }
    // Nothing from after the take's end.
    if (const uint64_t end = mTakeEnd.load(); end && next + nanos(count) > end)
        count = next >= end ? 0 : std::min(count, frames(end - next));
    mNextHost[slot].store(next + nanos(count));
    return count ? write(slot, bytes, uint32_t(count * bpf)) : 0;
}

// Runs on the feeder thread, inside the render of the slot's converter.
OSStatus OVLAudioInputRings::read(uint32_t slot, AudioBufferList *list, uint32_t frames)
{
    if (slot >= uint32_t(kSlotCount) || !usable(int32_t(slot)) || !list ||
        list->mNumberBuffers == 0 || !list->mBuffers[0].mData)
        return kAudioParamError;
    RingBufferData *ring = mRingBuffers[slot].get();
    uint32_t n = frames * frameBytes(mFormats[slot].load());
    if (n > list->mBuffers[0].mDataByteSize) // never past the converter's buffer
        n = list->mBuffers[0].mDataByteSize;

    OSStatus status = RingBufferDataLock(ring);
    if (status)
        return status;
    // Posting the request and measuring the ring under one lock closes a gap: a writer either has
    // its bytes in this amount already or sees the new request and signals.
    mCurrentReadRequests[slot] = n;
    uint32_t amount = 0;
    RingBufferDataGetAmount(ring, &amount);
    RingBufferDataUnlock(ring);

    bool proceed = true;
    for (;;) {
        // While blocking, a full request is still held back until the clocks have settled. Once
        // blocking is off, the loop ends whatever the ring holds.
        if ((amount >= n && mInputClocksStabilized.load()) || !mBlocking.load())
            break;
        if (int e = pthread_mutex_lock(&mSlotLocks[slot].mutex)) {
            status = e;
            proceed = false;
            break;
        }
        int e = 0;
        // The wait may return without a signal, hence the test of the flag. The mutex is held from
        // test to sleep, so a writer cannot set the flag unnoticed in between.
        while (mConditionVariables[slot] == 0 && mBlocking.load() && !e)
            e = pthread_cond_wait(&mSlotLocks[slot].condition, &mSlotLocks[slot].mutex);
        // Take the signal, so that one that went stale cannot make this loop spin.
        mConditionVariables[slot] = 0;
        pthread_mutex_unlock(&mSlotLocks[slot].mutex);
        if (e) {
            status = e;
            proceed = false;
            break;
        }
        // The flag says only that something changed: wakeReaders sets it without adding data, so
        // the ring is measured again.
        if (OSStatus le = RingBufferDataLock(ring)) {
            status = le;
            proceed = false;
            break;
        }
        RingBufferDataGetAmount(ring, &amount);
        RingBufferDataUnlock(ring);
    }

    if (proceed) {
        if ((status = RingBufferDataLock(ring)) == 0) {
            RingBufferDataGetAmount(ring, &amount);
            // The loop can end with too little data when blocking is turned off. Nothing is
            // consumed then, and the bytes stay for a later read.
            if (amount < n) {
                status = kOVLAudioNoDataYet;
            } else {
                uint32_t length = n;
                status = RingBufferDataRead(ring, list->mBuffers[0].mData, &length);
            }
            RingBufferDataUnlock(ring);
        }
    }

    if (int e = pthread_mutex_lock(&mSlotLocks[slot].mutex)) {
        status = e;
    } else {
        mConditionVariables[slot] = 0;
        if (int se = pthread_cond_signal(&mSlotLocks[slot].condition))
            status = se;
        if (int ue = pthread_mutex_unlock(&mSlotLocks[slot].mutex))
            status = ue;
    }
    return status;
}

// ---- Waking and watching --------------------------------------------------------------------------

OSStatus OVLAudioInputRings::wakeReaders()
{
    OSStatus status = 0;
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (!usable(s))
            continue;
        if (int e = pthread_mutex_lock(&mSlotLocks[s].mutex)) {
            status = e;
            continue;
        }
        // Storing to mBlocking or mInputClocksStabilized wakes nobody, so this call has to follow
        // such a change. With the flag set under the mutex, a reader just about to wait does not
        // go to sleep.
        mConditionVariables[s] = 1;
        if (int e = pthread_cond_signal(&mSlotLocks[s].condition))
            status = e;
        if (int e = pthread_mutex_unlock(&mSlotLocks[s].mutex))
            status = e;
    }
    return status;
}

bool OVLAudioInputRings::shortOfRequest() const
{
    for (int32_t s = 0; s < kSlotCount; ++s) {
        RingBufferData *ring = mRingBuffers[s].get();
        // The order matters: usable is tested first, so a missing ring is never locked. A ring
        // that fails to lock is passed over, not reported as short.
        if (!usable(s) || RingBufferDataLock(ring))
            continue;
        uint32_t amount = 0;
        RingBufferDataGetAmount(ring, &amount);
        const uint32_t request = mCurrentReadRequests[s];
        RingBufferDataUnlock(ring);
        if (request && amount < request)
            return true;
    }
    return false;
}

bool OVLAudioInputRings::amount(int32_t slot, uint32_t *amount) const
{
    // Does not test for a ring; the caller must have checked that the slot is usable.
    RingBufferData *ring = mRingBuffers[slot].get();
    if (RingBufferDataLock(ring))
        return false;
    RingBufferDataGetAmount(ring, amount);
    RingBufferDataUnlock(ring);
    return true;
}
