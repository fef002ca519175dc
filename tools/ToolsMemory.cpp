/*
 * Provides fixed memory blocks that remember their size, and growable byte buffers reached through
 * a handle. The insert, append, replace and splice calls all end in splice, which checks the
 * range, copies a source lying in the destination's own block, and has resize and reserve adjust
 * the allocation around the move of the tail. Size and capacity are separate, so many edits need
 * no reallocation. Nothing here takes a lock, and a byte pointer read before a resizing call may
 * be stale after it.
 */
#include "ToolsMemory.h"

#include "ToolsErrors.h"
#include "ToolsPrivate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

bool (*gIndirectBusy)(IndirectHandle) = nullptr;

namespace {

// A block is preceded by its size, in a prefix that keeps the data 16-byte aligned.
constexpr size_t kBlockPrefix = 16;

// Large blocks ask for huge pages: a text converted or expanded into a fresh block of tens of
// megabytes otherwise takes a page fault every 4 KiB, which on a virtual machine can cost more
// than the work itself. The advice covers every page the allocation occupies: a block that has
// a mapping of its own keeps it whole, so that growing it can still move its pages (mremap)
// rather than copy them, which a mapping split by advice on part of it refuses. A kernel
// without huge pages ignores the advice.
void adviseHugePages(uint8_t *bytes, size_t capacity)
{
    constexpr uintptr_t kHuge = 2u << 20;
    // The threshold is 8 MiB; smaller blocks get no advice.
    if (!bytes || capacity < 4 * kHuge)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    // The advice works on whole pages, so the start is rounded down and the end up; the usable
    // size counts because the allocator may have given more than was asked.
    const uintptr_t start = reinterpret_cast<uintptr_t>(bytes) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(bytes) + std::max(capacity, malloc_usable_size(bytes)) +
                           page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

// Capacity for a handle growing to size: geometric growth keeps step-wise growth (4096 bytes
// at a time while packing) linear overall.
int32_t reserve(IndirectHandle h, uint32_t size)
{
    // Keeps the block when the size fits and uses at least a quarter of it, or when the block is
    // at most 4096 bytes. With capacity 8192, size 2048 keeps it and size 2047 reallocates to
    // exactly 2047.
    if (size <= h->capacity && (size >= h->capacity / 4 || h->capacity <= 4096))
        return kToolsNoErr;
    uint64_t capacity = size;
    // Growth adds at least half the old capacity: 8192 asked to hold 8193 becomes 12288. The sum
    // is 64-bit so that it cannot wrap before the clamp, and the clamp never falls below size.
    if (size > h->capacity)
        capacity = std::max<uint64_t>(size, uint64_t(h->capacity) + h->capacity / 2);
    capacity = std::min<uint64_t>(capacity, UINT32_MAX);
    // Reached when a block above 4096 bytes is emptied. It is freed here because realloc with size
    // 0 may return null, which would read as a failure below.
    if (capacity == 0) {
        free(h->bytes);
        h->bytes = nullptr;
        h->capacity = 0;
        return kToolsNoErr;
    }
    auto *bytes = static_cast<uint8_t *>(realloc(h->bytes, capacity));
    if (!bytes)
        return size <= h->capacity ? kToolsNoErr : kToolsMemoryErr; // a failed shrink keeps the block
    if (capacity > h->capacity)
        adviseHugePages(bytes, capacity);
    h->bytes = bytes;
    h->capacity = uint32_t(capacity);
    return kToolsNoErr;
}

// The size changes only once the capacity is there, so a failure leaves the handle as it was.
// Bytes gained by growing are not cleared.
int32_t resize(IndirectHandle h, uint32_t size)
{
    const int32_t status = reserve(h, size);
    if (status == kToolsNoErr)
        h->size = size;
    return status;
}

// The zeroed record starts out unlocked, with null bytes and capacity 0, and a size of 0 leaves it
// so. With clear false the contents are indeterminate.
IndirectHandle newHandle(uint32_t size, bool clear)
{
    ToolsCheckAllocation();
    auto *h = static_cast<IndirectBlock *>(calloc(1, sizeof(IndirectBlock)));
    if (!h)
        return nullptr;
    if (size > 0) {
        h->bytes = static_cast<uint8_t *>(clear ? calloc(1, size) : malloc(size));
        if (!h->bytes) {
            free(h);
            return nullptr;
        }
        adviseHugePages(h->bytes, size);
        h->size = h->capacity = size;
    }
    return h;
}

// Source bytes that lie inside the destination's own block would move when it is resized and
// be overwritten while the tail moves: such a source is copied first.
struct SourceBytes {
    const uint8_t *bytes = nullptr;
    uint8_t *copy = nullptr;
    ~SourceBytes() { free(copy); }
};

int32_t takeSource(IndirectHandle dest, const void *bytes, uint32_t count, SourceBytes &out)
{
    out.bytes = static_cast<const uint8_t *>(bytes);
    if (count == 0 || !dest->bytes)
        return kToolsNoErr;
    const auto p = reinterpret_cast<uintptr_t>(out.bytes);
    const auto block = reinterpret_cast<uintptr_t>(dest->bytes);
    // Tested against the capacity, not the size, since the whole allocation can move. For a block
    // at 1000 with capacity 100, 20 bytes at 1090 are copied first, while a source at 1100 is used
    // in place.
    if (p + count <= block || p >= block + dest->capacity)
        return kToolsNoErr;
    out.copy = static_cast<uint8_t *>(malloc(count));
    if (!out.copy)
        return kToolsMemoryErr;
    memcpy(out.copy, out.bytes, count);
    out.bytes = out.copy;
    return kToolsNoErr;
}

// Replaces length bytes at offset with count new ones. For size 10, offset 3, length 2 and count
// 5, the handle grows to 13, the 5 tail bytes move from 5 to 8, and the new bytes land at 3.
int32_t splice(IndirectHandle h, uint32_t offset, uint32_t length, const void *bytes, uint32_t count)
{
    if (!h || (!bytes && count > 0))
        return kToolsParamErr;
    const uint32_t n = h->size;
    // Written so that no sum can wrap: offsets near 2^32 are rejected, never copied.
    if (offset > n || length > n - offset)
        return kToolsParamErr;
    // A locked handle still accepts a replacement of equal length, because nothing moves.
    if (count != length && h->locked)
        return kToolsParamErr;
    const uint64_t newSize = uint64_t(n) - length + count;
    if (newSize > UINT32_MAX)
        return kToolsMemoryErr;
    ToolsCheckAllocation();
    SourceBytes src;
    if (int32_t status = takeSource(h, bytes, count, src))
        return status;
    // Growing comes before the move so that the tail has room. A failure here returns with the
    // contents untouched.
    if (count > length)
        if (int32_t status = resize(h, uint32_t(newSize)))
            return status;
    // Uses the old size n, as h->size may already be the new one; h->bytes is read again below
    // because resize may have moved the block.
    const uint32_t tail = n - offset - length;
    if (tail > 0 && count != length)
        memmove(h->bytes + offset + count, h->bytes + offset + length, tail);
    if (count > 0)
        memcpy(h->bytes + offset, src.bytes, count);
    // Shrinking waits until the tail has moved down, as it may cut off the memory the tail came
    // from. It cannot fail for lack of memory: reserve then keeps the larger block.
    if (count < length)
        return resize(h, uint32_t(newSize));
    return kToolsNoErr;
}

} // namespace

// The byte goes into spare capacity, so the size stays the same and a later edit may overwrite it.
// Growing for it can move the bytes; callers must read the pointer afterwards. An empty handle
// gets its first allocation here.
bool ToolsIndirectTerminate(IndirectHandle h)
{
    if (!h || h->locked || h->size == UINT32_MAX)
        return false;
    if (h->capacity <= h->size && reserve(h, h->size + 1) != kToolsNoErr)
        return false;
    h->bytes[h->size] = 0;
    return true;
}

extern "C" {

uint32_t MemoryChecksum(const void *bytes, uint32_t length)
{
    const uLong start = crc32(0L, Z_NULL, 0);
    if (length == 0)
        return uint32_t(start);
    return uint32_t(crc32(start, static_cast<const Bytef *>(bytes), length));
}

void *MemoryAllocate(uint32_t size)
{
    ToolsCheckAllocation();
    // The total is a multiple of the alignment, as aligned_alloc may require: size 20 takes 16 +
    // 32 = 48 bytes. A size of 0 still gives a distinct block that is not null.
    auto *raw = static_cast<uint8_t *>(aligned_alloc(kBlockPrefix, kBlockPrefix + ((size_t(size) + 15) & ~size_t(15))));
    if (!raw)
        return nullptr;
    memcpy(raw, &size, sizeof size);
    return raw + kBlockPrefix;
}

void *MemoryAllocateClear(uint32_t size)
{
    void *block = MemoryAllocate(size);
    if (block)
        memset(block, 0, size);
    return block;
}

// Steps back over the prefix to the address the allocator returned, so the block must come from
// MemoryAllocate or MemoryAllocateClear; passing it to plain free would be invalid.
int32_t MemoryDeallocate(void *block)
{
    if (block)
        free(static_cast<uint8_t *>(block) - kBlockPrefix);
    return kToolsNoErr;
}

// Answers the size asked for, not the rounded one: 20 for a block of 20 that occupies 32.
uint32_t MemoryGetSize(const void *block)
{
    if (!block)
        return 0;
    uint32_t size;
    memcpy(&size, static_cast<const uint8_t *>(block) - kBlockPrefix, sizeof size);
    return size;
}

void MemoryClear(void *block, uint32_t length)
{
    if (length > 0)
        memset(block, 0, length);
}

void MemoryFill(void *block, uint8_t value, uint32_t length)
{
    auto *p = static_cast<uint8_t *>(block);
    // From an address one byte short of a boundary, a length of 10 is written as 1 byte, 2 words
    // and 1 byte.
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        *p++ = value;
        --length;
    }
    // Repeats the byte in all four positions, 0xAB becoming 0xABABABAB, so byte order does not
    // matter.
    const uint32_t word = value * 0x01010101u;
    for (; length >= 4; length -= 4, p += 4)
        memcpy(p, &word, 4); // aligned here: compiles to a plain word store
    while (length-- > 0)
        *p++ = value;
}

void MemoryCopy(void *destination, const void *source, uint32_t length)
{
    // Null pointers are acceptable with length 0, since memmove is then not reached.
    if (length > 0)
        memmove(destination, source, length);
}

void MemoryMove(void *destination, const void *source, uint32_t length)
{
    MemoryCopy(destination, source, length);
}

int32_t IndirectPreflight(uint32_t)
{
    return kToolsNoErr;
}

IndirectHandle IndirectAllocate(uint32_t size)
{
    return newHandle(size, false);
}

IndirectHandle IndirectAllocateClear(uint32_t size)
{
    return newHandle(size, true);
}

IndirectHandle IndirectAllocateTempMem(uint32_t size)
{
    return newHandle(size, false);
}

IndirectHandle IndirectInitialize(const void *bytes, uint32_t length)
{
    if (!bytes && length > 0)
        return nullptr;
    IndirectHandle h = newHandle(length, false);
    if (h && length > 0)
        memcpy(h->bytes, bytes, length);
    return h;
}

// The copy is unlocked whatever the original's lock, and its capacity is just the size, without
// the original's spare room.
IndirectHandle IndirectDuplicate(IndirectHandle handle)
{
    return handle ? IndirectInitialize(handle->bytes, handle->size) : nullptr;
}

void IndirectDeallocate(IndirectHandle handle)
{
    if (!handle)
        return;
    if (gIndirectBusy) {
        (void)gIndirectBusy(handle);
        if (gIndirectBusy && gIndirectBusy(handle))
            return;
    }
    // The bytes go first, because the pointer to them is in the record. The lock flag does not
    // prevent the release.
    free(handle->bytes);
    free(handle);
}

uint32_t IndirectGetSize(IndirectHandle handle)
{
    return handle ? handle->size : 0;
}

bool IndirectGetLock(IndirectHandle handle)
{
    return handle && handle->locked;
}

// Answering the earlier state lets a caller lock, work, and then put back what it found, so nested
// users do not unlock each other.
bool IndirectSetLock(IndirectHandle handle, bool lock)
{
    if (!handle)
        return false;
    const bool was = handle->locked;
    handle->locked = lock;
    return was;
}

int32_t IndirectSetSize(IndirectHandle handle, uint32_t newSize)
{
    if (!handle)
        return kToolsParamErr;
    // Checked before the lock, so setting the present size succeeds on a locked handle too.
    if (newSize == handle->size)
        return kToolsNoErr;
    if (handle->locked)
        return kToolsParamErr;
    ToolsCheckAllocation();
    return resize(handle, newSize);
}

int32_t IndirectInsert(IndirectHandle destination, IndirectHandle source)
{
    if (!source)
        return kToolsParamErr;
    return IndirectInsertData(destination, source->bytes, source->size);
}

// Destination and source may be the same handle: "ab" appended to itself gives "abab", as splice
// copies the source before growing.
int32_t IndirectAppend(IndirectHandle destination, IndirectHandle source)
{
    if (!source)
        return kToolsParamErr;
    return IndirectAppendData(destination, source->bytes, source->size);
}

int32_t IndirectReplace(IndirectHandle destination, IndirectHandle source)
{
    if (!source)
        return kToolsParamErr;
    return IndirectReplaceData(destination, source->bytes, source->size);
}

int32_t IndirectSplice(IndirectHandle destination, uint32_t offset, uint32_t length,
                       IndirectHandle source)
{
    if (!source)
        return kToolsParamErr;
    return splice(destination, offset, length, source->bytes, source->size);
}

int32_t IndirectInsertData(IndirectHandle destination, const void *bytes, uint32_t length)
{
    // Inserting nothing succeeds before the destination is looked at, even for a null or locked
    // one.
    if (length == 0)
        return kToolsNoErr;
    return splice(destination, 0, 0, bytes, length);
}

int32_t IndirectAppendData(IndirectHandle destination, const void *bytes, uint32_t length)
{
    if (length == 0)
        return kToolsNoErr;
    if (!destination)
        return kToolsParamErr;
    return splice(destination, destination->size, 0, bytes, length);
}

// Unlike insert and append, a length of 0 is carried out: it empties the handle.
int32_t IndirectReplaceData(IndirectHandle destination, const void *bytes, uint32_t length)
{
    if (!destination)
        return kToolsParamErr;
    return splice(destination, 0, destination->size, bytes, length);
}

int32_t IndirectSpliceData(IndirectHandle destination, uint32_t offset, uint32_t length,
                           const void *bytes, uint32_t count)
{
    return splice(destination, offset, length, bytes, count);
}

int32_t IndirectShuffle(IndirectHandle handle, uint32_t offset, uint32_t firstLength,
                        uint32_t secondLength)
{
    if (!handle)
        return kToolsParamErr;
    const uint32_t n = handle->size;
    // Each subtraction relies on the test before it, so none can go below zero and no sum can
    // wrap.
    if (offset > n || firstLength > n - offset || secondLength > n - offset - firstLength)
        return kToolsParamErr;
    if (firstLength == 0 || secondLength == 0)
        return kToolsNoErr;
    // Only the shorter range is set aside, and up to 256 bytes of it fit on the stack without
    // allocating. For "abcde" with lengths 3 and 2, "de" is saved, "abc" moves up by 2, and "de"
    // goes in front.
    const uint32_t saved = std::min(firstLength, secondLength);
    uint8_t local[256];
    uint8_t *buffer = local;
    if (saved > sizeof local) {
        ToolsCheckAllocation();
        buffer = static_cast<uint8_t *>(malloc(saved));
        if (!buffer)
            return kToolsMemoryErr;
    }
    uint8_t *p = handle->bytes + offset;
    if (firstLength >= secondLength) {
        memcpy(buffer, p + firstLength, secondLength);
        memmove(p + secondLength, p, firstLength);
        memcpy(p, buffer, secondLength);
    } else {
        memcpy(buffer, p, firstLength);
        memmove(p, p + firstLength, secondLength);
        memcpy(p + secondLength, buffer, firstLength);
    }
    if (buffer != local)
        free(buffer);
    return kToolsNoErr;
}

int32_t _IndirectValidate(void)
{
    return kToolsNoErr;
}

} // extern "C"
