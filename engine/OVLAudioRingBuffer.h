#pragma once
// A ring of PCM frames in one stream format: one byte ring per buffer of the format (one per
// channel when non-interleaved), moved together, guarded by a recursive lock.
//
// Restrictive rings (the default) keep order: a write that does not fit first drops the oldest
// frames, and a read never returns more frames than are held. Non-restrictive rings do neither:
// writes overwrite in place and reads return the frames asked for, wrapping around the block.
//
// Threads: one producer and any consumers; each write, read, consume, burn and reset is atomic
// with respect to the others; the frame counts are read without the lock (possibly one
// operation old). Reads copy into the caller's buffers, which need room for the frames asked.
#include "CoreAudioTypes.h"
#include "RingBufferData.h"

#include <memory>
#include <mutex>
#include <vector>

class OVLAudioRingBuffer {
public:
    // Null when a ring cannot be made.
    static std::shared_ptr<OVLAudioRingBuffer> create(const AudioStreamBasicDescription &description,
                                                      uint32_t capacityFrames,
                                                      bool restrictive = true);
    virtual ~OVLAudioRingBuffer();

    AudioStreamBasicDescription audioDescription() const { return mASBD; }
    // 0 (nothing done) when the list's buffer count differs from the ring count; 1 when a
    // block is longer than the ring.
    virtual OSStatus writeFrames(uint32_t frames, AudioBufferList *bufferList);
    virtual OSStatus readFrames(uint32_t *ioFrames, AudioBufferList *bufferList);
    void consumeFrames(uint32_t frames);
    void burnTailFrames(uint32_t frames);
    virtual void reset();

    uint32_t capacityFrames() const;
    uint32_t spaceFrames() const;
    uint32_t amountFrames() const;
    uint32_t framesRead() const;
    bool isRestrictive() const { return mRestrictive; }
    void setRestrictive(bool restrictive) { mRestrictive = restrictive; }

    // For callers that combine several operations.
    void lock() { mRingBufferLock.lock(); }
    void unlock() { mRingBufferLock.unlock(); }

protected:
    OVLAudioRingBuffer() = default;
    bool init(const AudioStreamBasicDescription &description, uint32_t capacityFrames,
              bool restrictive);
    uint32_t frames(OSStatus (*query)(const RingBufferData *, uint32_t *)) const;

    AudioStreamBasicDescription mASBD{};
    bool mNonInterleavedAudio = false;
    uint32_t mNumRingBuffers = 0;
    uint32_t mBytesPerPacketPerBuffer = 0;
    std::vector<RingBufferDataRef> mRingBuffers;
    std::recursive_mutex mRingBufferLock;
    bool mRestrictive = true;
};
