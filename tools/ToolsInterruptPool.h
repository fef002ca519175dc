#pragma once
// The interrupt-safe memory pool: one large allocation carved into 16-byte aligned blocks that can
// be allocated and freed where the platform allocator must not be called (signal handlers,
// real-time threads). Operations rely on each queue operation being atomic; counters change by
// atomic increments. Preflight, Replenish and Postflight allocate: never at callback level.
#include "ToolsQueues.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kInterruptPoolHeaderBytes = 96,  // what a pool or extension header counts as overhead
    kInterruptBlockHeaderBytes = 32,
    kInterruptSmallBlockLimit = 2048, // free blocks below this capacity are on the small queue
    kInterruptBlockMarker = (int32_t)0xDEADBEEF,
};

typedef struct InterruptPool {
    QueueRecord smallFree;
    QueueRecord largeFree;
    QueueRecord used;
    QueueRecord working; // validation only
    struct InterruptPool *nextExtension;
    struct InterruptPool *ownerPool; // set in an extension; none in the main pool
    uint32_t busy;                   // raised around every pool operation
    uint32_t usedBytes, freeBytes, overheadBytes, totalBytes;
    uint32_t granularity;
    uint32_t identity;  // the pool's number in the table of live pools
    uint32_t sizeBytes; // bytes of this pool's or extension's own allocation, as counted
} InterruptPool;

// 32 bytes before each block's data, which starts on a 16-byte boundary.
typedef struct InterruptBlockHeader {
    QueueElement element;
    uint32_t pool;      // identity of the owning pool
    uint32_t requested; // equal to the capacity while free
    int32_t capacity;   // bytes of data
    uint32_t marker;    // kInterruptBlockMarker
} InterruptBlockHeader;

// A pool of totalSize bytes (at most 2 GiB), accounted as if its header took 96 of them; a
// granularity below 4096 becomes 4096. None without memory or for a size too small for a block.
InterruptPool *InterruptPreflight(uint32_t totalSize, uint32_t granularity);
int32_t InterruptPostflight(InterruptPool *pool); // 0; -50 for none
int32_t InterruptReplenish(InterruptPool *pool, uint32_t size); // 0, -7002, -7004
void *InterruptAllocate(InterruptPool *pool, uint32_t size);
// Returns the block to its pool. An address that no live pool handed out is ignored.
void InterruptDeallocate(void *data);
uint32_t InterruptFreeMemory(const InterruptPool *pool);
uint32_t InterruptUsedMemory(const InterruptPool *pool);
int32_t InterruptValidate(InterruptPool *pool); // 0, or -7000 when inconsistent
// The block header of an address inside a live pool whose marker is present, else none.
InterruptBlockHeader *_InterruptLookup(void *data);

#ifdef __cplusplus
}
#endif
