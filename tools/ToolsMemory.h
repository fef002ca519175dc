#pragma once
// Memory blocks, handles (relocatable byte buffers with a lock flag), their editing and
// compression, and the CRC-32 checksum. A handle belongs to one thread at a time; none of this
// may run at callback level. Sizes and offsets are unsigned 32-bit byte counts.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-32 as zlib's crc32 computes it, started from 0. A length of 0 answers 0 without reading.
uint32_t MemoryChecksum(const void *bytes, uint32_t length);

// Blocks: fixed, 16-byte aligned allocations that know their size.
void *MemoryAllocate(uint32_t size);
void *MemoryAllocateClear(uint32_t size);
int32_t MemoryDeallocate(void *block); // 0; a null block is ignored
uint32_t MemoryGetSize(const void *block);
void MemoryClear(void *block, uint32_t length);
// Single bytes up to the first 4-byte boundary, whole words, then the last 0 to 3 bytes.
void MemoryFill(void *block, uint8_t value, uint32_t length);
// Overlapping ranges allowed.
void MemoryCopy(void *destination, const void *source, uint32_t length);
void MemoryMove(void *destination, const void *source, uint32_t length);

// A handle is a record whose first field is the byte pointer, so *(uint8_t **)handle reaches the
// bytes as a master pointer does. The bytes move whenever the size changes: re-read the pointer
// after every call that can resize. A locked handle is never resized.
typedef struct IndirectBlock {
    uint8_t *bytes;    // null while the capacity is 0
    uint32_t size;     // bytes in use
    uint32_t capacity; // bytes allocated
    bool locked;
} IndirectBlock;
typedef IndirectBlock *IndirectHandle;

// Called with a handle about to be freed; true keeps it (the caller still uses it).
extern bool (*gIndirectBusy)(IndirectHandle handle);

int32_t IndirectPreflight(uint32_t handleCount); // 0
IndirectHandle IndirectAllocate(uint32_t size);
IndirectHandle IndirectAllocateClear(uint32_t size);
IndirectHandle IndirectAllocateTempMem(uint32_t size);
IndirectHandle IndirectInitialize(const void *bytes, uint32_t length);
IndirectHandle IndirectDuplicate(IndirectHandle handle);
void IndirectDeallocate(IndirectHandle handle);
uint32_t IndirectGetSize(IndirectHandle handle);
bool IndirectGetLock(IndirectHandle handle);
bool IndirectSetLock(IndirectHandle handle, bool lock); // answers whether it was locked

// The editing operations answer 0; -7002 for a locked destination or a range beyond the end
// (nothing is changed); -7004 when memory runs out or the result would pass 4 GiB. Source bytes
// may lie inside the destination itself.
int32_t IndirectSetSize(IndirectHandle handle, uint32_t newSize);
int32_t IndirectInsert(IndirectHandle destination, IndirectHandle source);
int32_t IndirectAppend(IndirectHandle destination, IndirectHandle source);
int32_t IndirectReplace(IndirectHandle destination, IndirectHandle source);
int32_t IndirectSplice(IndirectHandle destination, uint32_t offset, uint32_t length,
                       IndirectHandle source);
int32_t IndirectInsertData(IndirectHandle destination, const void *bytes, uint32_t length);
int32_t IndirectAppendData(IndirectHandle destination, const void *bytes, uint32_t length);
int32_t IndirectReplaceData(IndirectHandle destination, const void *bytes, uint32_t length);
int32_t IndirectSpliceData(IndirectHandle destination, uint32_t offset, uint32_t length,
                           const void *bytes, uint32_t count);
// Exchanges [offset, offset + firstLength) with the range that follows it; the size never
// changes, so a locked handle is allowed.
int32_t IndirectShuffle(IndirectHandle handle, uint32_t offset, uint32_t firstLength,
                        uint32_t secondLength);
int32_t _IndirectValidate(void); // 0

// Compression formats and their aliases ('****' and 'best' are 'zlib', 'fast' is 'pack').
enum {
    kCompressSignature = 0x73717368, // 'sqsh'
    kCompressNone = 0x6E6F6E65,      // 'none'
    kCompressPack = 0x7061636B,      // 'pack': runs and literals of bytes
    kCompressPack16 = 0x5041434B,    // 'PACK': the same over 16-bit units
    kCompressZlib = 0x7A6C6962,      // 'zlib': the zlib stream format
    kCompressAny = 0x2A2A2A2A,       // '****'
    kCompressBest = 0x62657374,      // 'best'
    kCompressFast = 0x66617374,      // 'fast'
};

// Expanded data larger than this (1 GiB) is refused with -7004.
enum { kIndirectExpandedSizeLimit = 0x40000000 };

// The data before and after, filled on success and cleared at the start of every call.
typedef struct CompressRecord {
    uint32_t signature; // 'sqsh'
    uint32_t format;    // the format used
    uint32_t expandedSize;
    uint32_t expandedChecksum;
    uint32_t packedSize;
    uint32_t packedChecksum;
    uint32_t reserved[2];
} CompressRecord;

// Replace the handle's contents; on failure they stay as they were. 0; -7002 for a locked
// handle, an odd length for 'PACK', malformed or truncated packed data; -7003 for an unknown
// format; -7004 when memory runs out or the expanded data would pass the limit.
int32_t IndirectCompress(IndirectHandle handle, uint32_t format, CompressRecord *record);
int32_t IndirectDecompress(IndirectHandle handle, uint32_t format, CompressRecord *record);

#ifdef __cplusplus
}
#endif
