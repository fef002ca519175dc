/*
 * Checks the QString conversions in both directions against byte strings and units written out by
 * hand. A single text with one, two and four byte UTF-8 characters runs through the handle, C
 * string and UTF-16 functions, so their counts and cuts can be compared. The library is open for
 * the whole test because the conversions use its tables.
 */
#include "ToolsEncoding.h"
#include "ToolsSystem.h"
#include "ToolsTextObjects.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

IndirectHandle handleOf(const std::vector<uint8_t> &b)
{
    return IndirectInitialize(b.data(), uint32_t(b.size()));
}
} // namespace

TEST(ToolsTextObjects, ThroughTheLibrarysOwnTables)
{
    Open open;
    // Byte 0xDE gives the fraction slash U+2044 here, where the usual Mac OS Roman table has the
    // fi ligature.
    EXPECT_EQ(CFStringCreateFromString("caf\x8e \xdb\xde", 100), QString::fromUtf8("café €\u2044"));
    EXPECT_EQ(CFStringCreateFromString("abcdef", 3), QStringLiteral("abc"));

    struct Case {
        std::vector<uint8_t> bytes;
        QString text;
    };
    const Case cases[] = {
        {{0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9}, QString::fromUtf8("a\u00e9")},
        {{0xFE, 0xFF, 0x00, 'a', 0x20, 0xAC}, QString::fromUtf8("a\u20ac")},
        {{0xFF, 0xFE, 'a', 0x00}, QStringLiteral("a")},
        {{0x00, 0x00, 0xFE, 0xFF, 0x00, 0x01, 0xF3, 0xB5}, QString::fromUtf8("\U0001F3B5")},
        {{'a', 0x8E}, QString::fromUtf8("a\u00e9")}, // no mark: Mac OS Roman
    };
    for (const Case &c : cases) {
        IndirectHandle h = handleOf(c.bytes);
        EXPECT_EQ(CFStringCreateFromIndirect(h), c.text);
        IndirectDeallocate(h);
    }

    const QString text = QString::fromUtf8("x\u00e9\u20ac\u0100\U0001F3B5");
    IndirectHandle marked = IndirectInitializeFromCFString(text);
    ASSERT_NE(marked, nullptr);
    EXPECT_TRUE(IndirectIsNormalizedUnicode(marked));
    EXPECT_EQ(CFStringCreateFromIndirect(marked), text);
    IndirectDeallocate(marked);

    EXPECT_EQ(CF2CStringByteCount(text), 5u);
    char c[8];
    memset(c, '#', sizeof c);
    // Size 4 leaves three bytes beside the terminator.
    EXPECT_STREQ(CF2CStringCopySafe(text, c, 4, 0xFFFFFFFF), "x\x8e\xdb");
    // U+0100 and U+1F3B5 have no Mac byte, so each becomes one 0x1A, the pair included.
    EXPECT_STREQ(CF2CStringCopySafe(text, c, 8, 0xFFFFFFFF), "x\x8e\xdb\x1a\x1a");
    EXPECT_STREQ(CF2CStringCopySafe(text, c, 8, 2), "x\x8e");
    // Four single units and one pair make six units, 12 bytes without the terminator.
    EXPECT_EQ(CF2UStringByteCount(text), 12u);
    uint16_t u[8];
    CF2UStringCopySafe(text, u, 10, 0xFFFFFFFF); // four units: the pair does not fit
    EXPECT_EQ(std::vector<uint16_t>(u, u + 5), (std::vector<uint16_t>{'x', 0xE9, 0x20AC, 0x100, 0}));
    EXPECT_EQ(CFStringCreateFromUnicode(u, 2), QString::fromUtf8("x\u00e9"));
    char *dup = StringDuplicateFromCFString(text);
    EXPECT_STREQ(dup, "x\x8e\xdb\x1a\x1a");
    MemoryDeallocate(dup);
    uint16_t *wide = UnicodeDuplicateFromCFString(text);
    EXPECT_EQ(CFStringCreateFromUnicode(wide, 0xFFFFFFFF), text);
    MemoryDeallocate(wide);
}
