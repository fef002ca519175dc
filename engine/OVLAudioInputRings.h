#pragma once
// The slots' byte rings of the capture engine and where their writers (device I/O and capture
// consumer threads) meet their reader (the feeder thread): each ring under its own mutex, and per
// slot a mutex and condition the reader waits on, never both held at once.
//
// Threads: rings and locks are made and destroyed on the main thread, while no writer or reader
// runs; the rest as marked.
#include "CoreAudioTypes.h"
#include "RealTime.h"
#include "RingBufferData.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

class OVLAudioInputRings {
public:
    static constexpr int32_t kSlotCount = 3;

    // formats: the engine's kSlotCount slot formats, which give the frame sizes; not owned.
    explicit OVLAudioInputRings(const plat::RTPublished<AudioStreamBasicDescription> *formats);
    OVLAudioInputRings(const OVLAudioInputRings &) = delete;
    OVLAudioInputRings &operator=(const OVLAudioInputRings &) = delete;

    static uint32_t frameBytes(const AudioStreamBasicDescription &format); // 1 when unset

    // Slots are valid (0 ... kSlotCount - 1) where they are int32_t.
    OSStatus createRing(int32_t slot, uint32_t bytes);
    OSStatus createLock(int32_t slot); // undoes what it made when a step fails
    bool hasRing(int32_t slot) const { return bool(mRingBuffers[slot]); }
    RingBufferData *ring(int32_t slot) const { return mRingBuffers[slot].get(); }
    bool usable(int32_t slot) const { return mRingBuffers[slot] && mSlotLocks[slot].made; }

    // Writer side (device I/O or capture consumer thread): a full ring drops its oldest whole
    // frames first and counts them. Real-time.
    OSStatus write(uint32_t slot, const void *data, uint32_t length);
    // The same for a block whose first frame was played or captured at host (monotonic ns; 0:
    // unknown), which places it in the take's time: the first block of a slot starts at the
    // take's start (silence before it, or its frames from before the start dropped), and once
    // the take's end is set nothing from after it is kept.
    OSStatus writeAt(uint32_t slot, const void *data, uint32_t length, uint64_t host);

    // The take's time line. begin: before its sources start (main thread); end: any thread.
    void beginTake(uint64_t startHost);
    void endTakeAt(uint64_t endHost);
    // A usable slot has captured up to the take's end, or cannot say (its blocks carry no time).
    bool reachedEnd(int32_t slot) const;
    // Once the writers have stopped: frames of silence after what a slot holds.
    OSStatus writeSilence(uint32_t slot, uint32_t frames);
    // Reader side (feeder thread): waits for the frames while blocking; kOVLAudioNoDataYet when
    // the ring is short once reads no longer wait.
    OSStatus read(uint32_t slot, AudioBufferList *list, uint32_t frames);

    // Reads wait for their frames while blocking, and while the input clocks have not settled
    // (until the sources start or the output stops). Any thread.
    void setBlocking(bool blocking) { mBlocking.store(blocking); }
    void markClocksStabilized() { mInputClocksStabilized.store(true); }
    // Signals every usable slot's condition: a waiting read looks again. The last failure.
    OSStatus wakeReaders();
    // A usable slot's ring holds less than the reader last asked of it.
    bool shortOfRequest() const;
    // What a usable slot's ring holds; false when its lock fails.
    bool amount(int32_t slot, uint32_t *amount) const;
    uint64_t droppedFrames(int32_t slot) const { return mDroppedFrames[slot].load(); } // any thread

    OSStatus destroyLocks();   // the last failure
    OSStatus destroyRings();   // the first failure stops it

private:
    // A slot's mutex and condition, with their attributes, made when the slot is added and
    // destroyed with it: the feeder waits on it for the slot's writer.
    struct SlotLock {
        pthread_mutex_t mutex;
        pthread_mutexattr_t mutexAttr;
        pthread_cond_t condition;
        pthread_condattr_t conditionAttr;
        bool made = false;

        SlotLock() = default;
        SlotLock(const SlotLock &) = delete;
        SlotLock &operator=(const SlotLock &) = delete;
        ~SlotLock() { destroy(); }
        OSStatus init();    // undoes what it made when a step fails
        OSStatus destroy(); // the first failure; safe on a lock never made
    };

    const plat::RTPublished<AudioStreamBasicDescription> *mFormats;
    std::atomic<bool> mBlocking{false};
    uint32_t mConditionVariables[kSlotCount] = {}; // under the slot's mutex
    SlotLock mSlotLocks[kSlotCount];
    RingBufferDataRef mRingBuffers[kSlotCount];
    uint32_t mCurrentReadRequests[kSlotCount] = {}; // under the ring's mutex
    std::atomic<bool> mInputClocksStabilized{false};
    std::atomic<uint64_t> mDroppedFrames[kSlotCount] = {};
    // Time line: start and end set by the main thread; per slot, written by its writer only: the
    // time of the slot's next frame (0: no block yet; 1: blocks without time).
    std::atomic<uint64_t> mTakeStart{0}, mTakeEnd{0};
    std::atomic<uint64_t> mNextHost[kSlotCount] = {};
};
