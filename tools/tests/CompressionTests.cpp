/*
 * Checks compression and decompression of indirect handles in place, together with the status and
 * the record each call reports. Hand-worked tables fix the exact bytes of the packed formats,
 * while samples() feeds the round trips and the exchange of zlib streams with Python. Failing
 * calls must leave the handle's bytes as they were, which the tables express by repeating the
 * input as the output. The last test lowers the global gIndirectExpandLimit and has to put it back
 * for whatever runs next.
 */
#include "ToolsErrors.h"
#include "ToolsMemory.h"
#include "ToolsPrivate.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include <zlib.h>

using namespace tools::test;

namespace {

// Releases the handle at the end of the scope, also when a failed ASSERT leaves the test early.
struct HandleDeleter {
    void operator()(IndirectBlock *h) const { IndirectDeallocate(h); }
};
using Owned = std::unique_ptr<IndirectBlock, HandleDeleter>;
using Bytes = std::vector<uint8_t>;

Owned handleOf(const Bytes &b)
{
    return Owned(IndirectInitialize(b.data(), uint32_t(b.size())));
}

// A copy, so it keeps the old content when the next call rewrites the same handle.
Bytes bytesOf(IndirectHandle h)
{
    return Bytes(h->bytes, h->bytes + h->size);
}

Bytes repeat(uint8_t value, size_t n)
{
    return Bytes(n, value);
}

// Inputs that reach every branch of the packer: runs at every chunk boundary, literals of 127
// and more, runs that start right after a literal's three equal units, random and empty data.
std::vector<Bytes> samples()
{
    // The order matters: a test below picks an entry by its index, so new samples belong at the
    // end.
    std::vector<Bytes> out = {{}, {'A'}, {'A', 'B'}, {'A', 'A'}, {'A', 'A', 'A'}};
    // The packer's longest run is 126 units, so these sizes sit on either side of one and two full
    // runs (126 and 252).
    for (size_t n : {3, 126, 127, 128, 252, 253, 254, 300, 1000})
        out.push_back(repeat('x', n));
    Bytes mixed;
    // Seven equal bytes alternate with fourteen changing ones, so runs and literals keep following
    // each other.
    for (int i = 0; i < 4000; ++i)
        mixed.push_back(uint8_t((i / 7) % 3 == 0 ? 'r' : i * 31));
    out.push_back(mixed);
    out.push_back(randomBytes(10001, 3));
    out.push_back(randomBytes(256, 4));
    Bytes words; // 16-bit runs that differ only in one byte of the unit
    for (int i = 0; i < 600; ++i) {
        // Gives 300 units of 01 07 and then 300 of 02 07: no two neighbouring bytes are equal, yet
        // 16-bit packing sees two long runs.
        words.push_back(uint8_t(i < 300 ? 1 : 2));
        words.push_back(uint8_t(i % 2 ? 7 : 7));
    }
    out.push_back(words);
    return out;
}

} // namespace

TEST(ToolsCompression, PackCases)
{
    struct Case {
        const char *name;
        uint32_t format;
        Bytes input;
        int32_t status;
        Bytes output;
    };
    Bytes run300 = repeat('A', 300);
    // A header up to 0x7F announces header + 1 literal units; one from 0x81 up repeats the next
    // unit 257 - header times. So 0xFE is 3 copies, and 300 A's become 126 (0x83) plus 87 plus 87
    // (0xAA twice). In ABCCCD the literal takes the three C's along and closes after them, leaving
    // D to a literal of its own. Five bytes do not divide into 16-bit units and are refused.
    const Case compress[] = {
        {"AAA", kCompressPack, {'A', 'A', 'A'}, 0, {0xFE, 'A'}},
        {"AB", kCompressPack, {'A', 'B'}, 0, {0x01, 'A', 'B'}},
        {"300 A", kCompressPack, run300, 0, {0x83, 'A', 0xAA, 'A', 0xAA, 'A'}},
        {"ABCCCD", kCompressPack, {'A', 'B', 'C', 'C', 'C', 'D'}, 0,
         {0x04, 'A', 'B', 'C', 'C', 'C', 0x00, 'D'}},
        {"PACK odd", kCompressPack16, {1, 2, 3, 4, 5}, kToolsParamErr, {1, 2, 3, 4, 5}},
        {"PACK run", kCompressPack16, {1, 2, 1, 2, 1, 2, 1, 2}, 0, {0xFD, 1, 2}},
        {"PACK half-equal units", kCompressPack16, {1, 2, 1, 3, 1, 2}, 0, {0x02, 1, 2, 1, 3, 1, 2}},
        {"fast is pack", kCompressFast, {'A', 'A', 'A'}, 0, {0xFE, 'A'}},
        {"unknown format", 0x61626364, {'A'}, kToolsUnsupportedErr, {'A'}},
    };
    for (const Case &c : compress) {
        Owned h = handleOf(c.input);
        // The name in the message tells which row failed, as the loop gives one line for the whole
        // table.
        EXPECT_EQ(IndirectCompress(h.get(), c.format, nullptr), c.status) << c.name;
        EXPECT_EQ(bytesOf(h.get()), c.output) << c.name;
    }
    // The reader accepts more than the packer writes: 0x80 does nothing, 0xFF is a run of two and
    // 0x81 one of 128. A literal or run that lacks part of its data fails, and the handle keeps
    // its packed bytes.
    const Case expand[] = {
        {"no-op then run", kCompressPack, {0x80, 0xFF, 'A'}, 0, {'A', 'A'}},
        {"longest run", kCompressPack, {0x81, 'z'}, 0, repeat('z', 128)},
        {"short literal", kCompressPack, {0x05, 1, 2, 3}, kToolsParamErr, {0x05, 1, 2, 3}},
        {"run without unit", kCompressPack, {0x01, 'a', 'b', 0xFE}, kToolsParamErr, {0x01, 'a', 'b', 0xFE}},
        {"PACK run", kCompressPack16, {0xFE, 1, 2}, 0, {1, 2, 1, 2, 1, 2}},
        {"PACK half unit", kCompressPack16, {0xFE, 1}, kToolsParamErr, {0xFE, 1}},
        {"PACK literal", kCompressPack16, {0x01, 1, 2, 3, 4}, 0, {1, 2, 3, 4}},
        {"PACK short literal", kCompressPack16, {0x01, 1, 2, 3}, kToolsParamErr, {0x01, 1, 2, 3}},
    };
    for (const Case &c : expand) {
        Owned h = handleOf(c.input);
        EXPECT_EQ(IndirectDecompress(h.get(), c.format, nullptr), c.status) << c.name;
        EXPECT_EQ(bytesOf(h.get()), c.output) << c.name;
    }
}

TEST(ToolsCompression, EmptyAndAliases)
{
    Owned empty = handleOf({});
    CompressRecord record;
    // Filling the record with 0xAB first shows that the call itself writes the zeros and the
    // signature checked below.
    memset(&record, 0xAB, sizeof record);
    EXPECT_EQ(IndirectCompress(empty.get(), kCompressZlib, &record), 0);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(record.signature, uint32_t(kCompressSignature));
    // Nothing is packed for empty input, so the record names kCompressNone although zlib was asked
    // for.
    EXPECT_EQ(record.format, uint32_t(kCompressNone));
    EXPECT_EQ(record.expandedSize, 0u);
    EXPECT_EQ(record.reserved[0], 0u);
    EXPECT_EQ(record.reserved[1], 0u);

    // Index 15 is the 10001 random bytes: five short samples, nine runs and the mixed one come
    // before it.
    const Bytes input = samples()[15];
    Owned zlib = handleOf(input), best = handleOf(input), any = handleOf(input);
    ASSERT_EQ(IndirectCompress(zlib.get(), kCompressZlib, nullptr), 0);
    ASSERT_EQ(IndirectCompress(best.get(), kCompressBest, &record), 0);
    ASSERT_EQ(IndirectCompress(any.get(), kCompressAny, nullptr), 0);
    EXPECT_EQ(bytesOf(best.get()), bytesOf(zlib.get()));
    EXPECT_EQ(bytesOf(any.get()), bytesOf(zlib.get()));
    // The record holds the format really used, not the alias passed in.
    EXPECT_EQ(record.format, uint32_t(kCompressZlib));

    // A failed call clears the record and leaves the handle.
    Owned bad = handleOf({1, 2, 3});
    // The record still holds the values of the successful call above, so zeros here can come just
    // from the failing one.
    EXPECT_EQ(IndirectCompress(bad.get(), 0x61626364, &record), kToolsUnsupportedErr);
    EXPECT_EQ(record.signature, 0u);
    EXPECT_EQ(record.format, 0u);
}

TEST(ToolsCompression, RoundTripsInEveryFormatWithRecords)
{
    const uint32_t formats[] = {kCompressNone, kCompressPack, kCompressPack16, kCompressZlib,
                                kCompressAny,  kCompressBest, kCompressFast};
    for (uint32_t format : formats) {
        for (const Bytes &input : samples()) {
            // An odd size cannot be cut into 16-bit units; PackCases covers that refusal.
            if (format == kCompressPack16 && (input.size() & 1))
                continue;
            Owned h = handleOf(input);
            CompressRecord packed, expanded;
            ASSERT_EQ(IndirectCompress(h.get(), format, &packed), 0) << format << " " << input.size();
            // Taken before expanding, because the same handle is rewritten in place.
            const Bytes compressed = bytesOf(h.get());
            // The aliases are passed to the expanding side as they are, so it has to resolve them
            // the same way.
            ASSERT_EQ(IndirectDecompress(h.get(), format, &expanded), 0) << format << " " << input.size();
            ASSERT_EQ(bytesOf(h.get()), input) << format << " " << input.size();
            // Packing and expanding must describe the same pair of texts, so both records meet the
            // same expectations.
            for (const CompressRecord *r : {&packed, &expanded}) {
                EXPECT_EQ(r->signature, uint32_t(kCompressSignature));
                EXPECT_EQ(r->expandedSize, input.size());
                // zlib's crc32 serves as an independent reference. For an empty vector, whose
                // data() may be null, it returns 0.
                EXPECT_EQ(r->expandedChecksum, uint32_t(crc32(0, input.data(), uInt(input.size()))));
                EXPECT_EQ(r->packedSize, compressed.size());
                EXPECT_EQ(r->packedChecksum, uint32_t(crc32(0, compressed.data(), uInt(compressed.size()))));
                EXPECT_EQ(r->format, input.empty() ? uint32_t(kCompressNone) : packed.format);
            }
            // The packer writes only what the table says it writes.
            if (format == kCompressPack || format == kCompressFast || format == kCompressPack16) {
                // Bytes per unit; headers are one byte in either packed format.
                const size_t u = format == kCompressPack16 ? 2 : 1;
                for (size_t i = 0; i < compressed.size();) {
                    const uint8_t hdr = compressed[i];
                    // Allows literals of 1 to 127 units and runs of 3 to 126, so 0x7F to 0x82 and
                    // 0xFF must not appear.
                    ASSERT_TRUE(hdr <= 0x7E || (hdr >= 0x83 && hdr <= 0xFE)) << int(hdr);
                    // Steps to the next header: 0x04 with one-byte units skips 1 + 5 bytes, with
                    // 16-bit units 1 + 10. A run skips its header and one unit.
                    i += hdr <= 0x7E ? 1 + (hdr + 1) * u : 1 + u;
                }
            }
        }
    }
}

TEST(ToolsCompression, ZlibBothWaysWithPython)
{
    const std::vector<Bytes> inputs = samples();
    QStringList ourFiles, theirFiles;
    std::vector<Bytes> ours;
    for (size_t i = 0; i < inputs.size(); ++i) {
        Owned h = handleOf(inputs[i]);
        ASSERT_EQ(IndirectCompress(h.get(), kCompressZlib, nullptr), 0);
        // Skipping happens before either list grows, so entry i of both lists stays the same
        // sample; the script pairs them by position.
        if (inputs[i].empty())
            continue; // stays empty as 'none'
        const Bytes b = bytesOf(h.get());
        ourFiles << writeScratch(QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size())));
        theirFiles << writeScratch(QByteArray(reinterpret_cast<const char *>(inputs[i].data()),
                                              qsizetype(inputs[i].size())));
    }
    // python3 expands ours and compresses the originals at level 9, which we expand.
    const QByteArray report = python("import sys,zlib\n"
                                     "n=len(sys.argv)//2\n"
                                     "ours,orig=sys.argv[1:1+n],sys.argv[1+n:]\n"
                                     "for a,b in zip(ours,orig):\n"
                                     "  d=open(b,'rb').read()\n"
                                     "  print('ok' if zlib.decompress(open(a,'rb').read())==d else 'bad')\n"
                                     "  open(b+'.z','wb').write(zlib.compress(d,9))\n",
                                     ourFiles + theirFiles);
    // One ok is expected for each pair. A script that stops halfway prints fewer and fails here
    // too.
    EXPECT_EQ(report.count("ok\n"), ourFiles.size()) << report.toStdString();
    for (const QString &original : theirFiles) {
        const QByteArray z = readFile(original + ".z");
        Owned h(IndirectInitialize(z.constData(), uint32_t(z.size())));
        // The alias kCompressBest must read a plain zlib stream, here one written by another
        // program at another level.
        ASSERT_EQ(IndirectDecompress(h.get(), kCompressBest, nullptr), 0);
        const QByteArray expected = readFile(original);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(h->bytes), qsizetype(h->size)), expected);
    }
}

TEST(ToolsCompression, TruncatedOrOversizedZlibIsRefused)
{
    // Random bytes hardly compress, so the stream is long enough to be cut in many places; the
    // 50000 bytes also exceed the lowered limit below.
    const Bytes input = randomBytes(50000, 9);
    Owned full = handleOf(input);
    ASSERT_EQ(IndirectCompress(full.get(), kCompressZlib, nullptr), 0);
    const Bytes stream = bytesOf(full.get());
    // Every cut short of the whole stream fails and keeps the input; a plain inflate loop would
    // answer the bytes produced so far as success.
    for (size_t cut : {size_t(1), size_t(2), stream.size() / 2, stream.size() - 4, stream.size() - 1}) {
        // A cut of 2 leaves just the zlib header. A cut 4 from the end leaves all the compressed
        // data but takes away the Adler-32 checksum, so having produced all the bytes is not
        // enough for success.
        Bytes part(stream.begin(), stream.begin() + long(cut));
        Owned h = handleOf(part);
        CompressRecord record;
        EXPECT_EQ(IndirectDecompress(h.get(), kCompressZlib, &record), kToolsParamErr) << cut;
        EXPECT_EQ(bytesOf(h.get()), part);
        // The record was not initialised, so the zero must have been written by the failing call.
        EXPECT_EQ(record.signature, 0u);
    }
    Owned garbage = handleOf({'n', 'o', 't', 'z'});
    EXPECT_EQ(IndirectDecompress(garbage.get(), kCompressZlib, nullptr), kToolsParamErr);

    // Past the expansion limit (lowered here): out of memory, input kept.
    const uint32_t saved = gIndirectExpandLimit;
    // Until the old limit is restored the checks are EXPECT, since a failed ASSERT would return
    // and leave later tests with the lowered value.
    gIndirectExpandLimit = 40000;
    Owned big = handleOf(stream);
    EXPECT_EQ(IndirectDecompress(big.get(), kCompressZlib, nullptr), kToolsMemoryErr);
    EXPECT_EQ(bytesOf(big.get()), stream);
    // Two headers of 0x81 stand for 128 copies each.
    Owned runs = handleOf({0x81, 'a', 0x81, 'b'}); // 256 bytes
    gIndirectExpandLimit = 200;
    EXPECT_EQ(IndirectDecompress(runs.get(), kCompressPack, nullptr), kToolsMemoryErr);
    // The limit is inclusive: exactly 256 bytes pass. The same handle can be used again because
    // the refused call left it whole.
    gIndirectExpandLimit = 256;
    EXPECT_EQ(IndirectDecompress(runs.get(), kCompressPack, nullptr), 0);
    EXPECT_EQ(runs->size, 256u);
    gIndirectExpandLimit = saved;
}
