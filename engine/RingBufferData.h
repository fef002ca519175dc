#pragma once
// Fixed-size byte ring under the engine's in-memory audio queues: one writing thread and one
// reading thread. The functions do not lock; callers hold the ring's mutex (RingBufferDataLock)
// around every sequence that must look atomic, or a lock of their own that covers the ring.
//
// Create and Dispose allocate and free: never on a real-time thread. Every other function is
// real-time safe (at most two block copies and counter updates; Lock may wait for the other
// side's short critical section).
#include "CoreAudioTypes.h"

#include <pthread.h>

#include <cstdint>
#include <memory>

// Created and freed only by RingBufferDataCreate / RingBufferDataDispose.
struct RingBufferData {
    uint8_t *start;      // the data block (owned); null for capacity 0
    uint8_t *end;        // start + capacity
    uint8_t *writePos;   // where the next written byte goes; in [start, end)
    uint8_t *readPos;    // the next byte to read; in [start, end)
    uint32_t capacity;   // bytes
    int32_t amount;      // bytes held, 0...capacity (equal positions mean empty or full)
    uint32_t bytesRead;  // bytes read or consumed since creation or reset; wraps at 2^32
    pthread_mutex_t mutex;         // not recursive
    pthread_mutexattr_t mutexAttr; // kept for the mutex's lifetime
};

enum : OSStatus {
    kRingBufferDataNoMemory = -7004,
    kRingBufferDataParamErr = -50,
    kRingBufferDataTooLong = 1, // a write longer than the capacity
};

// --- Set-up and tear-down (main or worker thread) ---

// Makes a zero-filled ring of capacity bytes (at most INT32_MAX, since the amount is signed
// 32-bit). On failure nothing stays allocated and *outRing is null: -7004 when memory runs out,
// -50 for a null out pointer or a capacity too large, or the mutex set-up's error.
OSStatus RingBufferDataCreate(RingBufferData **outRing, uint32_t capacity);
// Frees the ring and nulls *ring. Null pointers are ignored (0).
OSStatus RingBufferDataDispose(RingBufferData **ring);

// Sole owner of a ring: disposes it when it goes (never on a real-time thread). A holder that
// needs the disposal's status calls RingBufferDataDispose on release() instead.
struct RingBufferDataDisposer {
    void operator()(RingBufferData *ring) const { RingBufferDataDispose(&ring); }
};
using RingBufferDataRef = std::unique_ptr<RingBufferData, RingBufferDataDisposer>;

// --- Either side, under the ring's mutex ---

// Zero-fills the block; positions to start; amount and bytes read to 0.
OSStatus RingBufferDataReset(RingBufferData *ring);
// Positions to start; amount and counters unchanged.
OSStatus RingBufferDataRewind(RingBufferData *ring);
OSStatus RingBufferDataGetAmount(const RingBufferData *ring, uint32_t *outBytes);   // -50: null ring
OSStatus RingBufferDataGetCapacity(const RingBufferData *ring, uint32_t *outBytes); // -50: null ring
OSStatus RingBufferDataGetSpace(const RingBufferData *ring, uint32_t *outBytes);    // -50: null ring
OSStatus RingBufferDataGetFramesRead(const RingBufferData *ring, uint32_t *outBytes); // 1: null ring
OSStatus RingBufferDataLock(RingBufferData *ring);
OSStatus RingBufferDataUnlock(RingBufferData *ring);

// --- Writer only ---

// Copies length bytes in at the write position. Does not look at the free space: a write longer
// than the space overwrites the oldest unread bytes and the amount saturates at the capacity
// (make room first with RingBufferDataConsume to keep order). 1 when length exceeds the
// capacity (nothing written), -50 for a negative length, else 0.
OSStatus RingBufferDataWrite(RingBufferData *ring, const void *source, int32_t length);
// Takes back up to count of the most recently written bytes. Always 0 for a ring.
OSStatus RingBufferDataBurnTail(RingBufferData *ring, uint32_t count);

// --- Reader only ---

// Copies *ioLength bytes out from the read position; *ioLength is left as given. Does not look
// at the amount: asking for more than is held returns older bytes still in the block (a looping
// player relies on this) and leaves the amount at 0. A ring of capacity 0 yields zeros. Always 0
// for a ring.
OSStatus RingBufferDataRead(RingBufferData *ring, void *destination, uint32_t *ioLength);
// Discards up to count of the oldest bytes without copying. Always 0 for a ring.
OSStatus RingBufferDataConsume(RingBufferData *ring, uint32_t count);
