/*
 * Replaces the bytes of an indirect handle by their packed or expanded form, using zlib or a
 * run-length scheme on units of one or two bytes. Both entry points let prepare check the handle
 * and settle the format, then write into a separate Output handle while the input stays untouched.
 * On success both sides are measured for the record and the new bytes are swapped into the
 * caller's handle. A failure leaves the caller's data as it was, and the Output destructor frees
 * whatever the working handle holds at the end.
 */
#include "ToolsErrors.h"
#include "ToolsMemory.h"
#include "ToolsPrivate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Becomes Output's limit in IndirectDecompress, so a small input can't demand unbounded memory;
// data that would expand beyond it fails with kToolsMemoryErr.
uint32_t gIndirectExpandLimit = kIndirectExpandedSizeLimit;

namespace {

constexpr uint32_t kStep = 4096;

// Output of the packers and expanders: a working handle grown 4096 bytes at a time.
struct Output {
    IndirectHandle handle = nullptr;
    uint32_t written = 0;
    uint32_t limit = UINT32_MAX;
    ~Output() { IndirectDeallocate(handle); }

    int32_t open(uint32_t initial)
    {
        handle = IndirectAllocate(initial);
        return handle ? kToolsNoErr : kToolsMemoryErr;
    }
    // Room for need more bytes after those written.
    int32_t ensure(uint32_t need)
    {
        // Summed in 64 bits, since written + need can pass 32 bits. With 4000 bytes written, need
        // 200 and size 4096 the block grows to 8192, or to 5000 if that is the limit.
        const uint64_t want = uint64_t(written) + need;
        if (want <= handle->size)
            return kToolsNoErr;
        if (want > limit)
            return kToolsMemoryErr;
        uint64_t size = handle->size;
        while (size < want)
            size += kStep;
        if (size > limit)
            size = limit;
        return IndirectSetSize(handle, uint32_t(size));
    }
    // Has no bounds check: the caller must first have had ensure succeed for at least count bytes.
    void put(const uint8_t *bytes, uint32_t count)
    {
        memcpy(handle->bytes + written, bytes, count);
        written += count;
    }
};

// Maps the general choices onto a concrete format. 0 stands for an unknown value, so no valid
// format constant may be 0.
uint32_t canonicalFormat(uint32_t format)
{
    switch (format) {
    case kCompressAny:
    case kCompressBest:
        return kCompressZlib;
    case kCompressFast:
        return kCompressPack;
    case kCompressNone:
    case kCompressPack:
    case kCompressPack16:
    case kCompressZlib:
        return format;
    default:
        return 0;
    }
}

// Three or more equal units become a header 257 - count and the unit once; other units go out
// literally behind a header count - 1. For the bytes 1 2 2 2 2 2 2 the literal loop takes 1 2 2 2
// (header 3), stopping at the third equal unit, and the remaining three form a run (header 0xFE).
// n must be a multiple of u, or the loop never reaches its end.
int32_t pack(const uint8_t *in, uint32_t n, uint32_t u, Output &out)
{
    auto unit = [&](uint64_t at) -> uint32_t { return u == 1 ? in[at] : in[at] | (in[at + 1] << 8); };
    const uint32_t unitMask = u == 1 ? 0xFF : 0xFFFF;
    uint64_t p = 0;
    while (p < n) {
        if (p + 3 * u <= n && unit(p) == unit(p + u) && unit(p) == unit(p + 2 * u)) {
            const uint8_t *value = in + p;
            uint64_t r = 3;
            while (p + (r + 1) * u <= n && unit(p + r * u) == unit(p))
                ++r;
            p += r * u;
            while (r > 0) {
                // Splits a long run into chunks of 3 to 126 units: 127 goes out as 64 and 63, and
                // 253 as 126, 64 and 63. Taking 126 from more than 252 leaves at least 127, so no
                // tiny remainder arises.
                const uint64_t chunk = r > 252 ? 126 : r >= 127 ? (r + 1) / 2 : r;
                if (int32_t status = out.ensure(1 + u))
                    return status;
                const uint8_t header = uint8_t(1 - chunk);
                out.put(&header, 1);
                out.put(value, u);
                r -= chunk;
            }
            continue;
        }
        const uint64_t start = p;
        uint32_t count = 0;
        // The complement differs from the first unit, so that unit can't count as a repeat.
        uint32_t prev1 = ~unit(p) & unitMask, prev2 = prev1;
        while (p + u <= n && count < 127) {
            const uint32_t current = unit(p);
            ++count;
            p += u;
            if (current == prev1 && current == prev2)
                break;
            prev2 = prev1;
            prev1 = current;
        }
        if (int32_t status = out.ensure(1 + count * u))
            return status;
        const uint8_t header = uint8_t(count - 1);
        out.put(&header, 1);
        out.put(in + start, count * u);
    }
    return kToolsNoErr;
}

// Reverses pack. A header of 0x80 is skipped, one above it repeats the next unit 257 - h times
// (0xFE gives 3), and one below it copies h + 1 units. Each packet is checked against the bytes
// left before it is read, so cut-off input gives kToolsParamErr.
int32_t expand(const uint8_t *in, uint32_t n, uint32_t u, Output &out)
{
    uint64_t i = 0;
    while (i < n) {
        const uint8_t h = in[i];
        if (h == 0x80) {
            ++i;
        } else if (h > 0x80) {
            if (n - i < 1 + u)
                return kToolsParamErr;
            const uint32_t count = 257 - h;
            if (int32_t status = out.ensure(count * u))
                return status;
            for (uint32_t k = 0; k < count; ++k)
                out.put(in + i + 1, u);
            i += 1 + u;
        } else {
            const uint32_t bytes = (uint32_t(h) + 1) * u;
            if (n - i < 1 + uint64_t(bytes))
                return kToolsParamErr;
            if (int32_t status = out.ensure(bytes))
                return status;
            out.put(in + i + 1, bytes);
            i += 1 + bytes;
        }
    }
    return kToolsNoErr;
}

int32_t deflateAll(const uint8_t *in, uint32_t n, Output &out)
{
    z_stream z = {};
    const int init = deflateInit(&z, Z_DEFAULT_COMPRESSION);
    if (init != Z_OK)
        return init == Z_MEM_ERROR ? kToolsMemoryErr : kToolsParamErr;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = n;
    int32_t status = kToolsNoErr;
    for (;;) {
        if (out.written > UINT32_MAX - kStep) {
            status = kToolsMemoryErr;
            break;
        }
        if ((status = out.ensure(kStep)))
            break;
        z.next_out = out.handle->bytes + out.written;
        z.avail_out = out.handle->size - out.written;
        const uInt before = z.avail_out;
        // Once all input is taken, the calls switch to Z_FINISH and repeat until Z_STREAM_END.
        // Z_BUF_ERROR means just that this call made no progress, so the loop goes on with more
        // room.
        const int ret = deflate(&z, z.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
        out.written += before - z.avail_out;
        if (ret == Z_STREAM_END)
            break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            status = kToolsParamErr;
            break;
        }
    }
    if (deflateEnd(&z) != Z_OK && status == kToolsNoErr)
        status = kToolsParamErr;
    return status;
}

// Unlike a plain inflate loop, input that ends before the stream's end is an error: a cut-off
// stream must not pass for the whole data.
int32_t inflateAll(const uint8_t *in, uint32_t n, Output &out)
{
    z_stream z = {};
    const int init = inflateInit(&z);
    if (init != Z_OK)
        return init == Z_MEM_ERROR ? kToolsMemoryErr : kToolsParamErr;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = n;
    int32_t status = kToolsNoErr;
    for (;;) {
        if (out.written == out.handle->size && (status = out.ensure(kStep)))
            break;
        z.next_out = out.handle->bytes + out.written;
        z.avail_out = out.handle->size - out.written;
        const uInt before = z.avail_out;
        const int ret = inflate(&z, Z_NO_FLUSH);
        out.written += before - z.avail_out;
        if (ret == Z_STREAM_END)
            break;
        // Z_OK means progress with more to come. Exhausted input shows up as Z_BUF_ERROR and ends
        // below as kToolsParamErr.
        if (ret == Z_OK)
            continue;
        status = ret == Z_MEM_ERROR ? kToolsMemoryErr : kToolsParamErr;
        break;
    }
    inflateEnd(&z);
    return status;
}

void fillRecord(CompressRecord *record, uint32_t format, const uint8_t *expanded,
                uint32_t expandedSize, const uint8_t *packed, uint32_t packedSize)
{
    if (!record)
        return;
    record->signature = kCompressSignature;
    record->format = format;
    record->expandedSize = expandedSize;
    record->expandedChecksum = MemoryChecksum(expanded, expandedSize);
    record->packedSize = packedSize;
    record->packedChecksum = MemoryChecksum(packed, packedSize);
}

// The working handle's bytes become the caller's; the caller's old bytes go with the working
// handle.
void takeOver(IndirectHandle handle, Output &out)
{
    // Trims the block to the bytes written. Swapping the fields instead of the handles keeps the
    // caller's reference valid.
    IndirectSetSize(out.handle, out.written);
    std::swap(handle->bytes, out.handle->bytes);
    std::swap(handle->size, out.handle->size);
    std::swap(handle->capacity, out.handle->capacity);
}

// The record is cleared before any check, so a failed call leaves it zeroed. The format is judged
// before the size, so an unknown one is refused even for an empty handle; with a known one, an
// empty handle becomes kCompressNone and succeeds.
int32_t prepare(IndirectHandle handle, uint32_t *format, CompressRecord *record)
{
    if (record)
        memset(record, 0, sizeof *record);
    if (!handle)
        return kToolsParamErr;
    *format = canonicalFormat(*format);
    if (*format == 0)
        return kToolsUnsupportedErr;
    if (handle->locked)
        return kToolsParamErr;
    if (handle->size == 0)
        *format = kCompressNone;
    return kToolsNoErr;
}

} // namespace

extern "C" {

int32_t IndirectCompress(IndirectHandle handle, uint32_t format, CompressRecord *record)
{
    if (int32_t status = prepare(handle, &format, record))
        return status;
    const uint8_t *in = handle->bytes;
    const uint32_t n = handle->size;
    if (format == kCompressNone) {
        fillRecord(record, format, in, n, in, n);
        return kToolsNoErr;
    }
    // pack consumes whole units, so an odd last byte would keep its loop from ending.
    if (format == kCompressPack16 && (n & 1))
        return kToolsParamErr;
    ToolsCheckAllocation();
    Output out;
    if (int32_t status = out.open(0))
        return status;
    const int32_t status = format == kCompressZlib ? deflateAll(in, n, out)
                                                   : pack(in, n, format == kCompressPack ? 1 : 2, out);
    if (status != kToolsNoErr)
        return status;
    // Measured before takeOver, because afterwards out.handle->bytes is the old input.
    CompressRecord measured = {};
    fillRecord(&measured, format, in, n, out.handle->bytes, out.written);
    takeOver(handle, out);
    if (record)
        *record = measured;
    return kToolsNoErr;
}

int32_t IndirectDecompress(IndirectHandle handle, uint32_t format, CompressRecord *record)
{
    if (int32_t status = prepare(handle, &format, record))
        return status;
    const uint8_t *in = handle->bytes;
    const uint32_t n = handle->size;
    if (format == kCompressNone) {
        fillRecord(record, format, in, n, in, n);
        return kToolsNoErr;
    }
    ToolsCheckAllocation();
    Output out;
    out.limit = gIndirectExpandLimit;
    uint64_t initial = 0;
    // Starts at twice the input but at least one step: 1000 bytes give 4096, 10000 give 20000. The
    // cut to the limit is needed here, as open doesn't check it.
    if (format == kCompressZlib)
        initial = std::min<uint64_t>(std::max<uint64_t>(uint64_t(n) * 2, kStep), out.limit);
    if (int32_t status = out.open(uint32_t(initial)))
        return status;
    const int32_t status = format == kCompressZlib ? inflateAll(in, n, out)
                                                   : expand(in, n, format == kCompressPack ? 1 : 2, out);
    if (status != kToolsNoErr)
        return status;
    CompressRecord measured = {};
    fillRecord(&measured, format, out.handle->bytes, out.written, in, n);
    takeOver(handle, out);
    if (record)
        *record = measured;
    return kToolsNoErr;
}

} // extern "C"
