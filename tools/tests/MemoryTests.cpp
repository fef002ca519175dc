/*
 * Checks the memory block and handle calls against independent references: zlib and Python for
 * checksums, guard bytes for fills, a table of expected results for edits, and a std::string model
 * for random edits. Owned frees a handle when it leaves scope, and text copies the contents out
 * for comparison. Most edits are judged twice, by the status returned and by the bytes left
 * behind, so a refused call must also leave the block unchanged. The busy hook is a process-wide
 * pointer, so the test that sets it also clears it.
 */
#include "ToolsErrors.h"
#include "ToolsMemory.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <zlib.h>

using namespace tools::test;

namespace {

// Lets unique_ptr release handles through IndirectDeallocate. unique_ptr does not call its deleter
// on null, so an empty or released Owned is harmless.
struct HandleDeleter {
    void operator()(IndirectBlock *h) const { IndirectDeallocate(h); }
};
using Owned = std::unique_ptr<IndirectBlock, HandleDeleter>;

Owned handleOf(const std::string &s)
{
    return Owned(IndirectInitialize(s.data(), uint32_t(s.size())));
}

// Building from bytes and size keeps embedded zeros, which the cleared handle in the last test
// relies on. The handle must not be null.
std::string text(IndirectHandle h)
{
    return std::string(reinterpret_cast<const char *>(h->bytes), h->size);
}

} // namespace

TEST(ToolsMemory, ChecksumIsZlibCrc32)
{
    EXPECT_EQ(MemoryChecksum(nullptr, 0), 0u);
    EXPECT_EQ(MemoryChecksum("123456789", 9), 0xCBF43926u); // the CRC-32 check value

    // Against python3's zlib.crc32, for sizes around the word and table boundaries.
    const size_t sizes[] = {1, 3, 4, 7, 8, 255, 256, 4097, 100000};
    // The samples are joined in one file and described by offset:length arguments, so a single
    // Python run can check them all.
    QByteArray all;
    QStringList args;
    std::string ours;
    uint32_t seed = 1;
    for (size_t n : sizes) {
        auto bytes = randomBytes(n, seed++);
        // The offset is read before the sample is appended, while all.size() is still its start.
        // The first three arguments are therefore 0:1, 1:3 and 4:4.
        args << QString::number(all.size()) + ":" + QString::number(n);
        all.append(reinterpret_cast<const char *>(bytes.data()), qsizetype(n));
        ours += std::to_string(MemoryChecksum(bytes.data(), uint32_t(n))) + " ";
        // Split anywhere, zlib's continuation gives the same value.
        const size_t cut = n / 3;
        // For a size of 1 the cut is 0, so this also covers continuing from the checksum of no
        // bytes.
        const uint32_t first = MemoryChecksum(bytes.data(), uint32_t(cut));
        EXPECT_EQ(crc32(first, bytes.data() + cut, uInt(n - cut)), MemoryChecksum(bytes.data(), uint32_t(n)));
    }
    const QString path = writeScratch(all);
    const QByteArray theirs = python("import sys,zlib\n"
                                     "d=open(sys.argv[1],'rb').read()\n"
                                     "r=[]\n"
                                     "for a in sys.argv[2:]:\n"
                                     "  o,n=map(int,a.split(':'))\n"
                                     "  r.append(str(zlib.crc32(d[o:o+n])))\n"
                                     "print(' '.join(r)+' ')",
                                     QStringList{path} + args);
    // Dropping one character removes the newline added by print. The space after the last number
    // stays, because ours ends with one too.
    EXPECT_EQ(theirs.chopped(1).toStdString(), ours);
}

TEST(ToolsMemory, BlocksKnowTheirSize)
{
    // A size of zero must still give a real block that can be measured and freed. The recorded
    // size is the one asked for: 17 stays 17 even though blocks start on 16-byte boundaries.
    for (uint32_t size : {0u, 1u, 17u, 4096u}) {
        auto *block = static_cast<uint8_t *>(MemoryAllocateClear(size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_EQ(MemoryGetSize(block), size);
        EXPECT_EQ(std::count(block, block + size, 0), long(size));
        EXPECT_EQ(MemoryDeallocate(block), 0);
    }
    EXPECT_EQ(MemoryDeallocate(nullptr), 0);
}

TEST(ToolsMemory, FillAtEveryAlignment)
{
    // With the buffer aligned to 16, start is the true misalignment. The furthest fill ends at 7 +
    // 19 = 26, leaving plenty of guard bytes behind it.
    alignas(16) uint8_t buffer[64];
    for (uint32_t start = 0; start < 8; ++start) {
        for (uint32_t length = 0; length < 20; ++length) {
            // Resetting the guard value each time stops an earlier fill from hiding a write
            // outside the current range.
            memset(buffer, 0xEE, sizeof buffer);
            MemoryFill(buffer + start, 0x5A, length);
            for (uint32_t i = 0; i < sizeof buffer; ++i) {
                const bool inside = i >= start && i < start + length;
                ASSERT_EQ(buffer[i], inside ? 0x5A : 0xEE) << "start " << start << " length " << length;
            }
        }
    }
    // Overlapping copies in both directions.
    char s[] = "abcdefgh";
    // Copying up by two needs overlap handling: a plain forward byte copy would reread bytes it
    // had just written and repeat "ab".
    MemoryCopy(s + 2, s, 5);
    EXPECT_STREQ(s, "ababcdeh");
    // Moving down takes "bcdeh" from index 3 to the front and leaves the old last three bytes,
    // "deh", in place.
    MemoryMove(s, s + 3, 5);
    EXPECT_STREQ(s, "bcdehdeh");
}

TEST(ToolsMemory, HandleEditingCases)
{
    struct Case {
        const char *name;
        std::string before;
        // A plain function pointer is enough because the lambdas capture nothing; whatever a case
        // needs is written into its body.
        int (*op)(IndirectHandle);
        int32_t status;
        // For cases that expect an error this equals before, since a refused edit must not change
        // anything.
        std::string after;
    };
    // A splice replaces length bytes at offset with the new data: 1, 1, "xyz" on ABCDE gives
    // AxyzCDE. A shuffle swaps two neighbouring runs: 0, 2, 3 turns AB, CDE into CDEAB. In the
    // wrapping cases a 32-bit sum would look valid, such as 3 + 0xFFFFFFFE = 1. When the source
    // lies in the handle itself, its bytes must be those from before the edit, even though making
    // room moves them.
    const Case cases[] = {
        {"splice truncates at the end", "ABCDE",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 2, 3, nullptr, 0)); }, 0, "AB"},
        {"splice one past the end", "ABCDE",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 2, 4, "x", 1)); }, kToolsParamErr, "ABCDE"},
        {"splice grows", "ABCDE",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 1, 1, "xyz", 3)); }, 0, "AxyzCDE"},
        {"splice shrinks", "ABCDE",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 1, 3, "z", 1)); }, 0, "AzE"},
        {"splice at the end appends", "AB",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 2, 0, "CD", 2)); }, 0, "ABCD"},
        {"offset past the end", "AB",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 3, 0, "C", 1)); }, kToolsParamErr, "AB"},
        // The sums wrap in 32 bits: 0xFFFFFFF0 + 0x12 is 2.
        {"offset and length wrap", "ABCDE",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 0xFFFFFFF0u, 0x12, "x", 1)); },
         kToolsParamErr, "ABCDE"},
        {"length wraps", "ABCDE",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 3, 0xFFFFFFFEu, "", 0)); },
         kToolsParamErr, "ABCDE"},
        {"shuffle 2 and 3", "ABCDE", [](IndirectHandle h) { return int(IndirectShuffle(h, 0, 2, 3)); }, 0, "CDEAB"},
        {"shuffle 3 and 2", "ABCDE", [](IndirectHandle h) { return int(IndirectShuffle(h, 0, 3, 2)); }, 0, "DEABC"},
        {"shuffle inside", "ABCDEF", [](IndirectHandle h) { return int(IndirectShuffle(h, 1, 1, 3)); }, 0, "ACDEBF"},
        {"shuffle past the end", "ABCDE",
         [](IndirectHandle h) { return int(IndirectShuffle(h, 1, 2, 3)); }, kToolsParamErr, "ABCDE"},
        {"shuffle lengths wrap", "ABCDE",
         [](IndirectHandle h) { return int(IndirectShuffle(h, 1, 0xFFFFFFFFu, 2)); }, kToolsParamErr, "ABCDE"},
        {"shuffle second wraps", "ABCDE",
         [](IndirectHandle h) { return int(IndirectShuffle(h, 1, 1, 0xFFFFFFFFu)); }, kToolsParamErr, "ABCDE"},
        {"insert", "CD", [](IndirectHandle h) { return int(IndirectInsertData(h, "AB", 2)); }, 0, "ABCD"},
        {"append", "AB", [](IndirectHandle h) { return int(IndirectAppendData(h, "CD", 2)); }, 0, "ABCD"},
        {"replace", "ABC", [](IndirectHandle h) { return int(IndirectReplaceData(h, "xy", 2)); }, 0, "xy"},
        {"set size", "ABC", [](IndirectHandle h) { return int(IndirectSetSize(h, 1)); }, 0, "A"},
        // Sources inside the destination itself.
        {"insert itself", "AB", [](IndirectHandle h) { return int(IndirectInsert(h, h)); }, 0, "ABAB"},
        {"append itself", "AB", [](IndirectHandle h) { return int(IndirectAppend(h, h)); }, 0, "ABAB"},
        {"splice itself", "ABCD", [](IndirectHandle h) { return int(IndirectSplice(h, 1, 1, h)); }, 0, "AABCDCD"},
        {"splice own tail", "ABCDEF",
         [](IndirectHandle h) { return int(IndirectSpliceData(h, 0, 1, h->bytes + 3, 3)); }, 0, "DEFBCDEF"},
    };
    for (const Case &c : cases) {
        // A fresh handle per case keeps one edit from feeding the next.
        Owned h = handleOf(c.before);
        EXPECT_EQ(c.op(h.get()), c.status) << c.name;
        EXPECT_EQ(text(h.get()), c.after) << c.name;
    }
}

TEST(ToolsMemory, LockedHandlesNeverChangeSize)
{
    using Op = int32_t (*)(IndirectHandle, IndirectHandle);
    // The common signature passes a source that some operations ignore. The arguments ask for a
    // real change of size, such as cutting 2 of 6 bytes or growing to 99, because edits that keep
    // the size are allowed on a locked handle.
    const Op ops[] = {
        IndirectInsert,
        IndirectAppend,
        IndirectReplace,
        [](IndirectHandle h, IndirectHandle s) { return IndirectSplice(h, 0, 0, s); },
        [](IndirectHandle h, IndirectHandle) { return IndirectSetSize(h, 99); },
        [](IndirectHandle h, IndirectHandle) { return IndirectSpliceData(h, 1, 2, "", 0); },
        [](IndirectHandle h, IndirectHandle) { return IndirectCompress(h, kCompressPack, nullptr); },
        [](IndirectHandle h, IndirectHandle) { return IndirectDecompress(h, kCompressZlib, nullptr); },
    };
    Owned source = handleOf("xyz");
    for (Op op : ops) {
        Owned h = handleOf("AAAAAA");
        // The return value is the previous lock state, hence false here and true when the lock is
        // lifted at the end.
        EXPECT_FALSE(IndirectSetLock(h.get(), true));
        EXPECT_TRUE(IndirectGetLock(h.get()));
        EXPECT_EQ(op(h.get(), source.get()), kToolsParamErr);
        EXPECT_EQ(text(h.get()), "AAAAAA");
    }
    // What keeps the size is allowed: an equal-length splice, a shuffle, empty inserts.
    Owned h = handleOf("ABCDEF");
    IndirectSetLock(h.get(), true);
    // The splice makes xyCDEF, then the shuffle swaps xy with CDEF to give CDEFxy.
    EXPECT_EQ(IndirectSpliceData(h.get(), 0, 2, "xy", 2), 0);
    EXPECT_EQ(IndirectShuffle(h.get(), 0, 2, 4), 0);
    EXPECT_EQ(IndirectAppendData(h.get(), "", 0), 0);
    EXPECT_EQ(text(h.get()), "CDEFxy");
    EXPECT_TRUE(IndirectSetLock(h.get(), false));
    // A null handle counts as unlocked.
    EXPECT_FALSE(IndirectGetLock(nullptr));
}

TEST(ToolsMemory, RandomEditsMatchAByteStringModel)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    std::string model;
    Owned h(IndirectAllocate(0));
    for (int round = 0; round < 3000; ++round) {
        const uint32_t n = uint32_t(model.size());
        const uint32_t offset = rng() % (n + 2); // sometimes past the end
        const uint32_t length = rng() % 700;
        std::string bytes(rng() % 700, '\0');
        for (char &c : bytes)
            c = char('a' + rng() % 26);
        if (rng() % 2) {
            const int32_t status = IndirectSpliceData(h.get(), offset, length, bytes.data(), uint32_t(bytes.size()));
            // Subtracting after checking offset <= n cannot wrap, so the model's own bounds test
            // stays correct in 32 bits.
            if (offset <= n && length <= n - offset) {
                ASSERT_EQ(status, 0);
                model.replace(offset, length, bytes);
            } else {
                ASSERT_EQ(status, kToolsParamErr);
            }
        } else {
            const uint32_t second = rng() % 700;
            const int32_t status = IndirectShuffle(h.get(), offset, length, second);
            // Widening to 64 bits first keeps the sum of the three values exact.
            if (uint64_t(offset) + length + second <= n) {
                ASSERT_EQ(status, 0);
                // Rotating so that the second run comes first is the same as swapping the two
                // neighbouring runs.
                std::rotate(model.begin() + offset, model.begin() + offset + length,
                            model.begin() + offset + length + second);
            } else {
                ASSERT_EQ(status, kToolsParamErr);
            }
        }
        // Checked after refused edits as well. The model is untouched in that case, so the handle
        // must be too.
        ASSERT_EQ(text(h.get()), model) << "round " << round;
        // Keeps the data from growing without limit. The model shrinks only if the handle did, so
        // the two stay in step.
        if (model.size() > 20000)
            model.resize(IndirectSetSize(h.get(), 100) == 0 ? 100 : model.size());
    }
}

namespace {
int gBusyCalls = 0;
bool gBusyAnswer = false;
// Returning true reports the handle as in use, which makes IndirectDeallocate leave it alone.
bool busyHook(IndirectHandle)
{
    ++gBusyCalls;
    return gBusyAnswer;
}
} // namespace

TEST(ToolsMemory, BusyHookKeepsHandlesInUse)
{
    Owned kept = handleOf("kept");
    gIndirectBusy = busyHook;
    gBusyAnswer = true;
    // Ownership stays with kept, because the block is expected to survive this call.
    IndirectDeallocate(kept.get()); // asked twice; the second answer keeps it
    EXPECT_EQ(gBusyCalls, 2);
    EXPECT_EQ(text(kept.get()), "kept");
    gBusyAnswer = false;
    gBusyCalls = 0;
    // Here the block really goes, so kept gives it up first; otherwise its destructor would free
    // it a second time.
    IndirectDeallocate(kept.release());
    EXPECT_EQ(gBusyCalls, 2);
    // Cleared before further handles are made, so that freeing them does not consult the hook.
    gIndirectBusy = nullptr;

    // The temporary original is freed at the end of this statement, so reading copy afterwards
    // shows that it has its own bytes.
    Owned copy(IndirectDuplicate(handleOf("dup").get()));
    EXPECT_EQ(text(copy.get()), "dup");
    Owned cleared(IndirectAllocateClear(9));
    EXPECT_EQ(text(cleared.get()), std::string(9, '\0'));
    EXPECT_EQ(IndirectPreflight(0), 0);
    EXPECT_EQ(_IndirectValidate(), 0);
}
