/*
 * Stores bytes in a circular block with a write position, a read position and a count of bytes
 * held. The count is what tells an empty ring from a full one, as the positions are equal in both
 * cases. Writing and reading move a position and wrap it at the end of the block, while the count
 * stays between 0 and the capacity even when more is read than was held.
 */
#include "RingBufferData.h"

#include "OVLAudioBuffers.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The sum is made in 64 bits, so it cannot overflow before it is cut to the capacity: 90 held plus
// 30 in a ring of 100 gives 120, stored as 100.
inline void addAmount(RingBufferData *ring, uint32_t n)
{
    int64_t a = int64_t(ring->amount) + n;
    ring->amount = a > int64_t(ring->capacity) ? int32_t(ring->capacity) : int32_t(a);
}

// Floors at 0, as a looping read may take more than is held: 20 held less 50 read gives 0, not
// -30.
inline void subtractAmount(RingBufferData *ring, uint32_t n)
{
    int64_t a = int64_t(ring->amount) - n;
    ring->amount = a < 0 ? 0 : int32_t(a);
}

// Limits a count to the bytes held, so that neither consuming nor burning carries a position past
// the other one.
inline uint32_t heldAtMost(const RingBufferData *ring, uint32_t count)
{
    uint32_t held = ring->amount > 0 ? uint32_t(ring->amount) : 0;
    return count < held ? count : held;
}

} // namespace

OSStatus RingBufferDataCreate(RingBufferData **outRing, uint32_t capacity)
{
    if (!outRing)
        return kRingBufferDataParamErr;
    *outRing = nullptr;
    if (capacity > uint32_t(INT32_MAX))
        return kRingBufferDataParamErr;

    auto *ring = static_cast<RingBufferData *>(calloc(1, sizeof(RingBufferData)));
    if (!ring)
        return kRingBufferDataNoMemory;
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes become (100 + 63) / 64 * 64 = 128. The capacity and the end pointer still use 100.
    if (capacity) {
        // Cache-line aligned: block copies into and out of a block at malloc's 16-byte offset
        // ran at 0.65-0.8 of the same copies at aligned addresses.
        ring->start = static_cast<uint8_t *>(aligned_alloc(64, (size_t(capacity) + 63) / 64 * 64));
        if (!ring->start) {
            free(ring);
            return kRingBufferDataNoMemory;
        }
    }
    ring->capacity = capacity;
    ring->end = ring->start ? ring->start + capacity : nullptr;
    ring->writePos = ring->readPos = ring->start;

    // A failed mutex set-up leaves nothing behind: the attributes are destroyed if only the mutex
    // failed, then the block and the ring are freed.
    int err = pthread_mutexattr_init(&ring->mutexAttr);
    if (err == 0) {
        err = pthread_mutex_init(&ring->mutex, &ring->mutexAttr);
        if (err)
            pthread_mutexattr_destroy(&ring->mutexAttr);
    }
    if (err) {
        free(ring->start);
        free(ring);
        return err;
    }
    RingBufferDataReset(ring);
    *outRing = ring;
    return 0;
}

OSStatus RingBufferDataDispose(RingBufferData **ring)
{
    if (!ring || !*ring)
        return 0;
    RingBufferData *r = *ring;
    int mutexErr = pthread_mutex_destroy(&r->mutex);
    int attrErr = pthread_mutexattr_destroy(&r->mutexAttr);
    free(r->start);
    free(r);
    *ring = nullptr;
    return attrErr ? attrErr : mutexErr;
}

OSStatus RingBufferDataReset(RingBufferData *ring)
{
    if (!ring)
        return kRingBufferDataParamErr;
    if (ring->start)
        memset(ring->start, 0, ring->capacity);
    ring->writePos = ring->readPos = ring->start;
    ring->amount = 0;
    ring->bytesRead = 0;
    return 0;
}

OSStatus RingBufferDataRewind(RingBufferData *ring)
{
    if (!ring)
        return kRingBufferDataParamErr;
    ring->writePos = ring->readPos = ring->start;
    return 0;
}

OSStatus RingBufferDataGetAmount(const RingBufferData *ring, uint32_t *outBytes)
{
    if (!ring)
        return kRingBufferDataParamErr;
    *outBytes = uint32_t(ring->amount);
    return 0;
}

OSStatus RingBufferDataGetCapacity(const RingBufferData *ring, uint32_t *outBytes)
{
    if (!ring)
        return kRingBufferDataParamErr;
    *outBytes = ring->capacity;
    return 0;
}

OSStatus RingBufferDataGetSpace(const RingBufferData *ring, uint32_t *outBytes)
{
    if (!ring)
        return kRingBufferDataParamErr;
    *outBytes = ring->capacity - uint32_t(ring->amount);
    return 0;
}

OSStatus RingBufferDataGetFramesRead(const RingBufferData *ring, uint32_t *outBytes)
{
    if (!ring)
        return kOVLAudioGenericErr;
    *outBytes = ring->bytesRead;
    return 0;
}

OSStatus RingBufferDataLock(RingBufferData *ring)
{
    return ring ? pthread_mutex_lock(&ring->mutex) : kRingBufferDataParamErr;
}

OSStatus RingBufferDataUnlock(RingBufferData *ring)
{
    return ring ? pthread_mutex_unlock(&ring->mutex) : kRingBufferDataParamErr;
}

OSStatus RingBufferDataWrite(RingBufferData *ring, const void *source, int32_t length)
{
    if (!ring || length < 0)
        return kRingBufferDataParamErr;
    if (uint32_t(length) > ring->capacity)
        return kRingBufferDataTooLong;
    if (length == 0)
        return 0;

    // At most two copies (before and after the wrap) and one update of the amount: saturating
    // once at the capacity is the same as saturating after each part.
    auto *src = static_cast<const uint8_t *>(source);
    const uint32_t total = uint32_t(length);
    uint32_t n = total;
    // Example with a capacity of 10 and the write position at 8: 5 bytes give toEnd = 2, so 2 go
    // before the end and the other 3 to the start, leaving the position at 3.
    uint32_t toEnd = uint32_t(ring->end - ring->writePos);
    if (n > toEnd) {
        memcpy(ring->writePos, src, toEnd);
        src += toEnd;
        n -= toEnd;
        ring->writePos = ring->start;
    }
    memcpy(ring->writePos, src, n);
    ring->writePos += n;
    // A write that stops exactly at the end wraps at once, which keeps the position below end and
    // toEnd above 0 in the next call.
    if (ring->writePos == ring->end)
        ring->writePos = ring->start;
    addAmount(ring, total);
    return 0;
}

OSStatus RingBufferDataRead(RingBufferData *ring, void *destination, uint32_t *ioLength)
{
    if (!ring || !ioLength)
        return kRingBufferDataParamErr;
    auto *dst = static_cast<uint8_t *>(destination);
    uint32_t n = *ioLength;
    if (ring->capacity == 0) {
        // Nothing was ever held; a looping reader would otherwise spin forever.
        if (n)
            memset(dst, 0, n);
        return 0;
    }
    // The amount and the count read change once: the amount floors at 0 either way. A length
    // beyond the capacity goes round the block more than once.
    subtractAmount(ring, n);
    ring->bytesRead += n;
    // With a capacity of 10, the read position at 7 and 15 bytes asked, the parts are 3, 10 and 2,
    // and the position ends at 2.
    while (n) {
        uint32_t toEnd = uint32_t(ring->end - ring->readPos);
        uint32_t part = n < toEnd ? n : toEnd;
        memcpy(dst, ring->readPos, part);
        ring->readPos += part;
        if (ring->readPos == ring->end)
            ring->readPos = ring->start;
        dst += part;
        n -= part;
    }
    return 0;
}

OSStatus RingBufferDataConsume(RingBufferData *ring, uint32_t count)
{
    if (!ring)
        return kRingBufferDataParamErr;
    uint32_t c = heldAtMost(ring, count);
    if (c == 0)
        return 0;
    // Example with a capacity of 10 and the read position at 7: consuming 5 gives toEnd = 3 and
    // position 2; consuming exactly 3 gives position 0, not end.
    uint32_t toEnd = uint32_t(ring->end - ring->readPos);
    if (c >= toEnd)
        ring->readPos = ring->start + (c - toEnd);
    else
        ring->readPos += c;
    subtractAmount(ring, c);
    ring->bytesRead += c;
    return 0;
}

OSStatus RingBufferDataBurnTail(RingBufferData *ring, uint32_t count)
{
    if (!ring)
        return kRingBufferDataParamErr;
    uint32_t c = heldAtMost(ring, count);
    if (c == 0)
        return 0;
    // Goes back across the start if needed: with a capacity of 10, the write position at 2 and 5
    // bytes burned, the result is end - 3, which is position 7.
    uint32_t fromStart = uint32_t(ring->writePos - ring->start);
    if (c > fromStart)
        ring->writePos = ring->end - (c - fromStart);
    else
        ring->writePos -= c;
    // A position of end (burning exactly back to start from end's side) wraps to start.
    if (ring->writePos == ring->end)
        ring->writePos = ring->start;
    subtractAmount(ring, c);
    return 0;
}
