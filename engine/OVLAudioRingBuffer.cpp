/*
 * Moves PCM frames in and out of a set of parallel byte rings by turning frame counts into bytes
 * and applying the same operation to each ring. Writing, reading, consuming, burning and resetting
 * take the one recursive lock, so a write can call consumeFrames while it holds it. The counts
 * come from the first ring and stand for all of them, which holds because the rings advance
 * together.
 */
#include "OVLAudioRingBuffer.h"

std::shared_ptr<OVLAudioRingBuffer> OVLAudioRingBuffer::create(
    const AudioStreamBasicDescription &description, uint32_t capacityFrames, bool restrictive)
{
    // The constructor is protected and out of reach of std::make_shared, hence the plain new.
    std::shared_ptr<OVLAudioRingBuffer> ring(new OVLAudioRingBuffer);
    return ring->init(description, capacityFrames, restrictive) ? ring : nullptr;
}

bool OVLAudioRingBuffer::init(const AudioStreamBasicDescription &description,
                              uint32_t capacityFrames, bool restrictive)
{
    mASBD = description;
    mNonInterleavedAudio = description.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    mNumRingBuffers = mNonInterleavedAudio ? description.mChannelsPerFrame : 1;
    // In a non-interleaved format this size covers one channel: float stereo gives two rings at 4
    // bytes a frame, interleaved float stereo one ring at 8.
    mBytesPerPacketPerBuffer = description.mBytesPerPacket;
    mRestrictive = restrictive;
    // The product is taken in 64 bits so that a huge capacity is refused instead of wrapping: 2^30
    // frames of 4 bytes would be 0 in 32 bits. The limit is INT32_MAX because writes pass their
    // length as int32_t.
    const uint64_t bytes = uint64_t(capacityFrames) * mBytesPerPacketPerBuffer;
    if (mNumRingBuffers == 0 || mBytesPerPacketPerBuffer == 0 || bytes > INT32_MAX)
        return false;
    for (uint32_t i = 0; i < mNumRingBuffers; ++i) {
        RingBufferData *ring = nullptr;
        if (RingBufferDataCreate(&ring, uint32_t(bytes)) != 0)
            return false;
        mRingBuffers.emplace_back(ring);
    }
    return true;
}

OVLAudioRingBuffer::~OVLAudioRingBuffer() = default;

uint32_t OVLAudioRingBuffer::frames(OSStatus (*query)(const RingBufferData *, uint32_t *)) const
{
    uint32_t bytes = 0;
    if (mRingBuffers.empty() || query(mRingBuffers[0].get(), &bytes) != 0)
        return 0;
    return bytes / mBytesPerPacketPerBuffer;
}

uint32_t OVLAudioRingBuffer::capacityFrames() const { return frames(RingBufferDataGetCapacity); }
uint32_t OVLAudioRingBuffer::spaceFrames() const { return frames(RingBufferDataGetSpace); }
uint32_t OVLAudioRingBuffer::amountFrames() const { return frames(RingBufferDataGetAmount); }
uint32_t OVLAudioRingBuffer::framesRead() const { return frames(RingBufferDataGetFramesRead); }

OSStatus OVLAudioRingBuffer::writeFrames(uint32_t frameCount, AudioBufferList *bufferList)
{
    std::lock_guard lock(mRingBufferLock);
    if (!bufferList || bufferList->mNumberBuffers != mNumRingBuffers)
        return 0;
    // Room is made once for all rings before any is written, so that every channel drops the
    // same oldest frames and the rings stay aligned.
    const uint32_t space = spaceFrames();
    // With a capacity of 1024 and 900 held, a write of 512 finds room for 124 and drops 388, which
    // leaves exactly 512 free.
    if (mRestrictive && space < frameCount)
        consumeFrames(frameCount - space);
    for (uint32_t i = 0; i < mNumRingBuffers; ++i) {
        // The bytes copied come from mDataByteSize, while the room was computed from frameCount,
        // so the caller must keep the two in agreement.
        const AudioBuffer &b = bufferList->mBuffers[i];
        if (OSStatus s = RingBufferDataWrite(mRingBuffers[i].get(), b.mData, int32_t(b.mDataByteSize)))
            return s;
    }
    return 0;
}

OSStatus OVLAudioRingBuffer::readFrames(uint32_t *ioFrames, AudioBufferList *bufferList)
{
    std::lock_guard lock(mRingBufferLock);
    if (!ioFrames || !bufferList || bufferList->mNumberBuffers != mNumRingBuffers)
        return 0;
    // The held amount is taken under the lock, so no consume can shrink it before the copy. An
    // empty ring gives 0 frames and byte sizes of 0.
    if (mRestrictive) {
        const uint32_t held = amountFrames();
        if (held < *ioFrames)
            *ioFrames = held;
    }
    uint32_t n = *ioFrames * mBytesPerPacketPerBuffer;
    for (uint32_t i = 0; i < mNumRingBuffers; ++i) {
        uint32_t length = n;
        RingBufferDataRead(mRingBuffers[i].get(), bufferList->mBuffers[i].mData, &length);
        bufferList->mBuffers[i].mDataByteSize = n;
    }
    return 0;
}

void OVLAudioRingBuffer::consumeFrames(uint32_t frameCount)
{
    std::lock_guard lock(mRingBufferLock);
    // A count equal to or above what is held resets the rings: with 512 held, 511 is consumed and
    // 512 resets.
    if (amountFrames() > frameCount) {
        for (const RingBufferDataRef &ring : mRingBuffers)
            RingBufferDataConsume(ring.get(), frameCount * mBytesPerPacketPerBuffer);
    } else {
        for (const RingBufferDataRef &ring : mRingBuffers)
            RingBufferDataReset(ring.get());
    }
}

void OVLAudioRingBuffer::burnTailFrames(uint32_t frameCount)
{
    std::lock_guard lock(mRingBufferLock);
    // Same threshold as consumeFrames, so RingBufferDataBurnTail is asked for less than the ring
    // holds.
    if (amountFrames() > frameCount) {
        for (const RingBufferDataRef &ring : mRingBuffers)
            RingBufferDataBurnTail(ring.get(), frameCount * mBytesPerPacketPerBuffer);
    } else {
        for (const RingBufferDataRef &ring : mRingBuffers)
            RingBufferDataReset(ring.get());
    }
}

void OVLAudioRingBuffer::reset()
{
    std::lock_guard lock(mRingBufferLock);
    for (const RingBufferDataRef &ring : mRingBuffers)
        RingBufferDataReset(ring.get());
}
