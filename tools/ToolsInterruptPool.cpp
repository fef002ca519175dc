/*
 * Hands out 16-byte-aligned memory blocks from preallocated chunks, keeping each block's header
 * just before its data and moving blocks between two free queues and a used queue. Preflight makes
 * a pool and enters it in a table of live pools, and Replenish chains further chunks to it.
 * Allocation takes a free block, splits off a large surplus and, when nothing fits, may merge
 * small neighbours and search again. Deallocation finds the header from the data address, merges
 * forward and requeues. Atomic counters keep free, used and overhead bytes adding up to the total,
 * which Validate checks.
 */
#include "ToolsInterruptPool.h"

#include "ToolsAtomic.h"
#include "ToolsErrors.h"
#include "ToolsPrivate.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kBlock = kInterruptBlockHeaderBytes;
constexpr uint32_t kMarker = uint32_t(kInterruptBlockMarker);
static_assert(sizeof(InterruptBlockHeader) == kBlock, "blocks keep the 32-byte header");
// The real header is larger than the 96 bytes it counts as; the allocation adds the difference,
// so that the memory after it is what the accounting says.
constexpr uint32_t kRealHeader = (sizeof(InterruptPool) + 15) & ~size_t(15);

// Live pools by identity, so that a stale or foreign address is recognised without reading
// memory that may not exist. Changed and read inside the region.
constexpr uint32_t kMaxPools = 256;
InterruptPool *gLivePools[kMaxPools];
// Starts at 1 because identity 0 is never assigned to a main pool; extensions keep 0 in their own
// headers.
uint32_t gNextIdentity = 1;

// Leaves the critical region on every path out of a scope, including the early returns in
// mergeNext and chunkHolding.
struct Region {
    Region() { AtomicEnterCritical(nullptr); }
    ~Region() { AtomicLeaveCritical(nullptr); }
};

// Negative deltas lower the unsigned counter by wrapping. The delta must fit in 32 signed bits,
// which the size limit in newChunk ensures for chunk sizes.
void add(uint32_t *counter, int64_t delta)
{
    AtomicIncrement(counter, int32_t(delta));
}

uint8_t *memoryOf(InterruptPool *p)
{
    return reinterpret_cast<uint8_t *>(p) + kRealHeader;
}

// sizeBytes counts the header at its nominal size, so that size is taken off here, while memoryOf
// skips the real one. The result is one past the last usable byte.
uint8_t *endOf(InterruptPool *p)
{
    return memoryOf(p) + (p->sizeBytes - kInterruptPoolHeaderBytes);
}

uint8_t *dataOf(InterruptBlockHeader *b)
{
    return reinterpret_cast<uint8_t *>(b) + kBlock;
}

// Two identities can share a slot, so the full number is compared. Once pool 5 is gone, pool 261
// may take slot 5, and a block still carrying 5 then finds no pool.
InterruptPool *liveByIdentity(uint32_t identity)
{
    InterruptPool *p = gLivePools[identity % kMaxPools];
    return p && p->identity == identity ? p : nullptr;
}

// The pool (main or extension) whose memory holds the address, inside the region.
InterruptPool *chunkHolding(const void *address, InterruptPool **mainPool)
{
    const auto *a = static_cast<const uint8_t *>(address);
    for (InterruptPool *main : gLivePools) {
        for (InterruptPool *p = main; p; p = p->nextExtension) {
            // A chunk's own header lies below memoryOf, so an address inside it matches nothing.
            if (a >= memoryOf(p) && a < endOf(p)) {
                if (mainPool)
                    *mainPool = main;
                return p;
            }
        }
    }
    return nullptr;
}

// Keeps every block of the small queue under the limit. findFree relies on this when it skips the
// small queue for larger requests.
QueueRecord *freeQueueFor(InterruptPool *pool, int32_t capacity)
{
    return capacity < kInterruptSmallBlockLimit ? &pool->smallFree : &pool->largeFree;
}

// Cuts [start, start + length) into free blocks of the pool.
void divide(InterruptPool *pool, uint8_t *start, uint32_t length)
{
    const uint32_t g = pool->granularity;
    uint32_t piece = length, pieces = 1;
    // With a granularity of 4096 the threshold is 16448 bytes. A stretch of 20000 becomes pieces
    // of 8192 and 11808, the last one taking the remainder, with capacities 8160 and 11776.
    // Shorter stretches stay one block.
    if (uint64_t(length) >= uint64_t(4) * g + 64) {
        piece = (2 * g + 15) & ~15u;
        pieces = length / piece;
    }
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint32_t size = i + 1 == pieces ? length - piece * (pieces - 1) : piece;
        auto *b = reinterpret_cast<InterruptBlockHeader *>(start + uint64_t(piece) * i);
        memset(b, 0, kBlock);
        b->marker = kMarker;
        b->pool = pool->identity;
        b->capacity = int32_t(size - kBlock);
        b->requested = size - kBlock;
        // Callers have already counted the whole stretch as free, so each new header moves its 32
        // bytes from free to overhead.
        add(&pool->freeBytes, -int64_t(kBlock));
        add(&pool->overheadBytes, kBlock);
        QueueInsert(freeQueueFor(pool, b->capacity), b);
    }
}

// Merges the free block b (on no queue) with the block right after its data, when that one is
// free and the sizes allow. True when they merged.
bool mergeNext(InterruptPool *pool, InterruptBlockHeader *b)
{
    InterruptBlockHeader *n = nullptr;
    {
        Region region;
        InterruptPool *chunk = chunkHolding(b, nullptr);
        uint8_t *after = dataOf(b) + b->capacity;
        if (!chunk || after + kBlock > endOf(chunk)) // b is its chunk's last block
            return false;
        auto *candidate = reinterpret_cast<InterruptBlockHeader *>(after);
        // The queue recorded in the neighbour's header tells whether it is free. A block in use,
        // or one another call has taken off its queue, is on neither free queue and is left alone.
        QueueRecord *q = candidate->element.queue;
        if (q != &pool->smallFree && q != &pool->largeFree)
            return false;
        n = static_cast<InterruptBlockHeader *>(QueueExtract(q, candidate));
    }
    if (!n)
        return false;
    const uint32_t g = pool->granularity;
    const uint32_t c1 = uint32_t(b->capacity), c2 = uint32_t(n->capacity);
    const uint64_t sum = uint64_t(c1) + c2;
    // With a granularity of 4096, 3000 and 1000 merge into 4032, the absorbed header becoming
    // capacity. 4000 and 4000 stay apart, but 8000 and 64 merge because one of them is a mere
    // sliver.
    if (sum < g || (sum < 2ull * g && (c1 <= 99 || c2 <= 99))) {
        b->capacity = int32_t(c1 + c2 + kBlock);
        b->requested = uint32_t(b->capacity);
        add(&pool->overheadBytes, -int64_t(kBlock));
        add(&pool->freeBytes, kBlock);
        // Clears the marker, so that an old address of this block's data is not taken for a block
        // by _InterruptLookup until the memory is written again.
        memset(n, 0, kBlock);
        return true;
    }
    // The neighbour was taken off its queue before its size was judged, so it must go back or it
    // would be lost to allocation.
    QueueInsert(freeQueueFor(pool, n->capacity), n);
    return false;
}

// Merging only looks forward in memory. The count is taken before each pass because blocks go back
// on the queue being walked; the queue can still run dry early, as merges remove blocks and large
// results move to the other queue.
void mergeAll(InterruptPool *pool)
{
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t count = QueueGetCount(&pool->smallFree);
        for (uint32_t i = 0; i < count; ++i) {
            auto *b = static_cast<InterruptBlockHeader *>(QueueRemove(&pool->smallFree));
            if (!b)
                break;
            while (mergeNext(pool, b)) {
            }
            // By its capacity: a merged block of 2048 bytes or more belongs on the large queue,
            // where allocations of that size look.
            QueueInsert(freeQueueFor(pool, b->capacity), b);
        }
    }
}

// The block must come back already off its queue and with at least the wanted capacity:
// InterruptAllocate subtracts the size unsigned and puts the block straight on the used queue.
InterruptBlockHeader *findFree(InterruptPool *pool, uint32_t size)
{
    void *b = nullptr;
    if (size < kInterruptSmallBlockLimit)
        b = QueueLookup(&pool->smallFree, 1, int32_t(size), offsetof(InterruptBlockHeader, capacity));
    if (!b)
        b = QueueLookup(&pool->largeFree, 1, int32_t(size), offsetof(InterruptBlockHeader, capacity));
    return static_cast<InterruptBlockHeader *>(b);
}

InterruptPool *newChunk(uint32_t size, uint32_t granularity)
{
    // The smallest chunk has room for the pool header, one block header and 16 bytes of data. The
    // upper limit keeps capacities within signed 32 bits.
    if (size < kInterruptPoolHeaderBytes + kBlock + 16 || size > 0x7FFFFFFFu)
        return nullptr;
    ToolsCheckAllocation();
    const size_t bytes = kRealHeader + (size - kInterruptPoolHeaderBytes);
    // aligned_alloc wants a multiple of the alignment. Data addresses stay 16-byte aligned because
    // headers are 32 bytes and both pieces and splits are cut at multiples of 16, which
    // _InterruptLookup depends on.
    auto *p = static_cast<InterruptPool *>(aligned_alloc(16, (bytes + 15) & ~size_t(15)));
    if (!p)
        return nullptr;
    memset(p, 0, sizeof *p);
    p->granularity = granularity < 4096 ? 4096 : granularity;
    p->sizeBytes = size;
    return p;
}

// Counts the calls at work on a pool, so that InterruptValidate can tell whether it is alone.
struct Busy {
    InterruptPool *pool;
    explicit Busy(InterruptPool *p) : pool(p) { AtomicIncrement(&pool->busy, 1); }
    ~Busy() { AtomicIncrement(&pool->busy, -1); }
};

} // namespace

extern "C" {

InterruptPool *InterruptPreflight(uint32_t totalSize, uint32_t granularity)
{
    InterruptPool *pool = newChunk(totalSize, granularity);
    if (!pool)
        return nullptr;
    {
        Region region;
        uint32_t slot = kMaxPools;
        for (uint32_t tries = 0; tries < kMaxPools && slot == kMaxPools; ++tries) {
            const uint32_t id = gNextIdentity++;
            // Successive identities step through the slots: if slot 5 is taken, 261 is passed over
            // and 262 tries slot 6. An identity of 0 after wraparound is skipped.
            if (id != 0 && !gLivePools[id % kMaxPools]) {
                slot = id % kMaxPools;
                pool->identity = id;
            }
        }
        if (slot == kMaxPools) {
            free(pool);
            return nullptr;
        }
        gLivePools[slot] = pool;
    }
    pool->totalBytes = totalSize;
    pool->overheadBytes = kInterruptPoolHeaderBytes;
    pool->freeBytes = totalSize - kInterruptPoolHeaderBytes;
    divide(pool, memoryOf(pool), totalSize - kInterruptPoolHeaderBytes);
    return pool;
}

// Frees the main chunk and all its extensions, so every block address from the pool dies with it.
// The busy count is not consulted: no other call may still be using the pool.
int32_t InterruptPostflight(InterruptPool *pool)
{
    if (!pool)
        return kToolsPlatformParamErr;
    {
        Region region;
        // Taken out of the table before anything is freed, since chunkHolding walks the chains of
        // all listed pools.
        if (gLivePools[pool->identity % kMaxPools] == pool)
            gLivePools[pool->identity % kMaxPools] = nullptr;
    }
    ToolsCheckAllocation();
    for (InterruptPool *p = pool; p;) {
        InterruptPool *next = p->nextExtension;
        free(p);
        p = next;
    }
    return kToolsNoErr;
}

int32_t InterruptReplenish(InterruptPool *pool, uint32_t size)
{
    if (!pool)
        return kToolsParamErr;
    InterruptPool *extension = newChunk(size, pool->granularity);
    // newChunk returns null both for a bad size and for exhausted memory, so its size test is
    // repeated to choose the error.
    if (!extension)
        return size < kInterruptPoolHeaderBytes + kBlock + 16 || size > 0x7FFFFFFFu ? kToolsParamErr
                                                                                      : kToolsMemoryErr;
    if (uint64_t(pool->totalBytes) + size > 0xFFFFFFFFu) {
        free(extension);
        return kToolsParamErr;
    }
    Busy busy(pool);
    extension->ownerPool = pool;
    {
        Region region;
        extension->nextExtension = pool->nextExtension;
        pool->nextExtension = extension;
    }
    // The counters rise before divide, which takes the block headers out of the free bytes. Blocks
    // in the extension carry the main pool's identity and go on its queues.
    add(&pool->freeBytes, size - kInterruptPoolHeaderBytes);
    add(&pool->overheadBytes, kInterruptPoolHeaderBytes);
    add(&pool->totalBytes, size);
    divide(pool, memoryOf(extension), size - kInterruptPoolHeaderBytes);
    mergeAll(pool);
    return kToolsNoErr;
}

void *InterruptAllocate(InterruptPool *pool, uint32_t size)
{
    if (!pool || size > 0x7FFFFFF0u) // capacities are signed 32-bit
        return nullptr;
    Busy busy(pool);
    InterruptBlockHeader *b = findFree(pool, size);
    if (!b) {
        // Merging is tried only for requests below half the free bytes: with 10000 free, 4999
        // leads to a merge and 5000 fails at once.
        if (size >= __atomic_load_n(&pool->freeBytes, __ATOMIC_ACQUIRE) / 2)
            return nullptr;
        mergeAll(pool);
        b = findFree(pool, size);
        if (!b)
            return nullptr;
    }
    b->requested = size;
    // For 100 bytes from a block of 872, the block keeps 112 and the remaining 760 become a free
    // block of 728 behind a new header. With a surplus of 63 or less the block is handed out
    // whole.
    if (uint32_t(b->capacity) - size > 63) {
        const uint32_t a = (size + 15) & ~15u;
        const uint32_t rest = uint32_t(b->capacity) - a;
        b->capacity = int32_t(a);
        divide(pool, dataOf(b) + a, rest);
    }
    add(&pool->freeBytes, -int64_t(b->capacity));
    add(&pool->usedBytes, b->capacity);
    QueueInsert(&pool->used, b);
    return dataOf(b);
}

void InterruptDeallocate(void *data)
{
    InterruptBlockHeader *b = _InterruptLookup(data);
    if (!b)
        return;
    InterruptPool *pool;
    {
        Region region;
        pool = liveByIdentity(b->pool);
    }
    if (!pool)
        return;
    Busy busy(pool);
    // A block that is not on the used queue, such as one already freed, stops here, so the
    // counters move only once per allocation.
    if (!QueueExtract(&pool->used, b))
        return;
    // Free blocks keep requested equal to capacity, a rule InterruptValidate checks.
    b->requested = uint32_t(b->capacity);
    add(&pool->usedBytes, -int64_t(b->capacity));
    add(&pool->freeBytes, b->capacity);
    while (mergeNext(pool, b)) {
    }
    QueueInsert(freeQueueFor(pool, b->capacity), b);
}

uint32_t InterruptFreeMemory(const InterruptPool *pool)
{
    return pool ? __atomic_load_n(&pool->freeBytes, __ATOMIC_ACQUIRE) : 0;
}

uint32_t InterruptUsedMemory(const InterruptPool *pool)
{
    return pool ? __atomic_load_n(&pool->usedBytes, __ATOMIC_ACQUIRE) : 0;
}

int32_t InterruptValidate(InterruptPool *pool)
{
    if (!pool)
        return kToolsGeneralErr;
    Busy busy(pool);
    Region region;
    uint64_t overhead = 0, usedSum = 0, freeSum = 0;
    for (InterruptPool *p = pool; p; p = p->nextExtension)
        overhead += kInterruptPoolHeaderBytes;
    bool failed = false;
    QueueRecord *queues[] = {&pool->smallFree, &pool->largeFree, &pool->used};
    for (QueueRecord *q : queues) {
        const bool isUsed = q == &pool->used;
        // Each queue is emptied into the working queue and refilled block by block. Blocks after a
        // bad one are still removed, so that the working queue is empty for the next pass.
        QueueTransfer(&pool->working, q);
        bool passFailed = false;
        while (auto *b = static_cast<InterruptBlockHeader *>(QueueRemove(&pool->working))) {
            const bool ok = b->marker == kMarker && b->pool == pool->identity && b->capacity >= 0 &&
                            (isUsed ? b->requested <= uint32_t(b->capacity) : b->requested == uint32_t(b->capacity));
            if (!ok)
                passFailed = true;
            if (passFailed) {
                failed = true;
                continue; // neither this block nor the rest of the pass goes back
            }
            overhead += kBlock;
            (isUsed ? usedSum : freeSum) += uint32_t(b->capacity);
            QueueInsert(q, b);
        }
    }
    if (failed)
        return kToolsGeneralErr;
    // Totals are compared only when this is the sole call in progress, because the others update
    // the counters in separate steps. A pool of 1000 with one 112-byte block in use has 728 free
    // and 160 overhead.
    if (__atomic_load_n(&pool->busy, __ATOMIC_ACQUIRE) == 1) {
        if (usedSum != pool->usedBytes || freeSum != pool->freeBytes || overhead != pool->overheadBytes ||
            uint64_t(pool->usedBytes) + pool->freeBytes + pool->overheadBytes != pool->totalBytes)
            return kToolsGeneralErr;
    }
    return kToolsNoErr;
}

InterruptBlockHeader *_InterruptLookup(void *data)
{
    if (!data || (reinterpret_cast<uintptr_t>(data) & 15) != 0)
        return nullptr;
    Region region;
    auto *b = reinterpret_cast<InterruptBlockHeader *>(static_cast<uint8_t *>(data) - kBlock);
    // The range test comes before the marker is read, so an address outside the live pools is
    // rejected without touching its memory.
    if (!chunkHolding(b, nullptr))
        return nullptr;
    return b->marker == kMarker ? b : nullptr;
}

} // extern "C"
