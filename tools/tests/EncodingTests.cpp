/*
 * Checks how the library detects text encodings, normalises handles to host-order UTF-16 and
 * converts between Mac OS Roman, entities and code points. Small cases are written out by hand;
 * the tables and larger texts are compared with Python's codecs and iconv. Most handles go through
 * the same steps: build from bytes, detect or normalise in place, compare, release. The tests open
 * the library first, as the mapping calls rely on it, and the substitute for unmappable characters
 * is shared state that lasts until it is closed.
 */
#include "ToolsEncoding.h"
#include "ToolsErrors.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tools::test;

namespace {

// One row of the mapping table included below, which needs this type declared first. The name has
// room for six letters and the terminator, and is empty where a character has no entity.
struct TextMapping {
    uint16_t codePoint;
    uint8_t iso, win, mac;
    char name[7];
};
#include "ToolsTextMappings.inc"

// Closes the library when the test's scope ends, also after a failed ASSERT. The constructor uses
// EXPECT because the fatal checks work just in functions returning void.
struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

using Bytes = std::vector<uint8_t>;

// The caller releases the result with IndirectDeallocate.
IndirectHandle handleOf(const Bytes &b)
{
    return IndirectInitialize(b.data(), uint32_t(b.size()));
}

Bytes bytesOf(IndirectHandle h)
{
    return Bytes(h->bytes, h->bytes + h->size);
}

// UTF-16 units of a normalised handle.
std::vector<uint16_t> unitsOf(IndirectHandle h)
{
    // Halving the size drops an odd last byte, so sizes that matter are compared through bytesOf.
    // The memcpy avoids reading the bytes through a pointer that may not be aligned for 16-bit
    // units.
    std::vector<uint16_t> u(h->size / 2);
    memcpy(u.data(), h->bytes, u.size() * 2);
    return u;
}

} // namespace

TEST(ToolsEncoding, DetectionAndNormalisationCases)
{
    Open open;
    char name[256];
    struct Case {
        Bytes text;
        const char *name;
        int32_t tag;
        bool normalizedUnicode;
    };
    // Without a mark, the zero bytes around '<' decide: 00 00 00 3C is UTF-32 and 3C 00 3F 00 is
    // UTF-16. The latter counts as normalised though it has no mark, while FE FF does not because
    // its units are in the other order. Plain abcd stays Unknown, since this detection does no
    // byte scan.
    const Case cases[] = {
        {{0xFF, 0xFE, 0x41, 0x00}, "UTF-16", kEncodingTagUTF16, true},
        {{0xFE, 0xFF, 0x00, 0x41}, "UTF-16", kEncodingTagUTF16, false},
        {{0xEF, 0xBB, 0xBF, 'a'}, "UTF-8", kEncodingTagUTF8, false},
        {{0x00, 0x00, 0x00, 0x3C}, "UTF-32", kEncodingTagUTF32, false},
        {{0x3C, 0x00, 0x3F, 0x00}, "UTF-16", kEncodingTagUTF16, true},
        {{}, "US-ASCII", 0, false},
        {{'a', 'b', 'c', 'd'}, "Unknown", kEncodingTagUnknown, false},
    };
    for (const Case &c : cases) {
        IndirectHandle h = handleOf(c.text);
        EXPECT_EQ(IndirectGetEncoding(h, name), c.tag);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(IndirectIsNormalizedUnicode(h), c.normalizedUnicode);
        IndirectDeallocate(h);
    }
    // The declaration's alias latin-1 comes back as the library's own name for that encoding.
    const std::string decl = "<?xml version='1.0' encoding='latin-1'?>\n<a/>";
    IndirectHandle x = IndirectInitialize(decl.data(), uint32_t(decl.size()));
    EXPECT_EQ(IndirectGetEncoding(x, name), kEncodingTagIso);
    EXPECT_STREQ(name, "ISO-8859-1");
    IndirectDeallocate(x);
    // Spaces around the equals sign are accepted. An unknown name is handed back as written, with
    // the Unknown tag.
    const std::string odd = "<?xml version=\"1.0\" encoding = \"x-Strange\"?>";
    x = IndirectInitialize(odd.data(), uint32_t(odd.size()));
    EXPECT_EQ(IndirectGetEncoding(x, name), kEncodingTagUnknown);
    EXPECT_STREQ(name, "x-Strange");
    // The byte scan finds nothing above 127: US-ASCII, left as it is.
    EXPECT_EQ(IndirectNormalizeUnicode(x, ""), 0);
    EXPECT_EQ(x->size, odd.size());
    IndirectDeallocate(x);
    IndirectHandle ascii = handleOf({'a', 'b', 'c', 'd'});
    EXPECT_TRUE(IndirectIsNormalizedEncoding(ascii)); // with the byte scan: US-ASCII
    IndirectDeallocate(ascii);

    IndirectHandle be = handleOf({0xFE, 0xFF, 0x00, 0x41});
    EXPECT_EQ(IndirectNormalizeUnicode(be, ""), 0);
    // Mark and letter are both swapped to little-endian, the host order here.
    EXPECT_EQ(bytesOf(be), (Bytes{0xFF, 0xFE, 0x41, 0x00}));
    IndirectDeallocate(be);
    IndirectHandle iso = handleOf({0x41, 0xE9});
    // The encoding is named because 41 E9 holds no hint of it. Two bytes become three units, the
    // mark included.
    EXPECT_EQ(IndirectNormalizeUnicode(iso, "latin1"), 0);
    EXPECT_EQ(unitsOf(iso), (std::vector<uint16_t>{0xFEFF, 0x41, 0xE9}));
    // A second mark is refused. Removing the first one makes the insertion below succeed.
    EXPECT_EQ(IndirectInsertUnicodeTag(iso), kToolsParamErr);
    EXPECT_EQ(IndirectRemoveUnicodeTag(iso), 0);
    EXPECT_EQ(unitsOf(iso), (std::vector<uint16_t>{0x41, 0xE9}));
    EXPECT_EQ(IndirectInsertUnicodeTag(iso), 0);
    IndirectDeallocate(iso);
    IndirectHandle lt = handleOf({'<', 0, '?', 0});
    // This text is UTF-16 without a mark, so there is nothing to remove: the call reports an
    // encoding error and leaves the bytes alone.
    EXPECT_EQ(IndirectRemoveUnicodeTag(lt), kToolsEncodingErr);
    EXPECT_EQ(bytesOf(lt), (Bytes{'<', 0, '?', 0}));
    IndirectSetLock(lt, true);
    // Normalising would rewrite the block, which a locked handle refuses even when the text is in
    // normal form already.
    EXPECT_EQ(IndirectNormalizeUnicode(lt, ""), kToolsParamErr);
    IndirectSetLock(lt, false);
    IndirectDeallocate(lt);

    // The two unusual UTF-32 orders, a cut-off UTF-16 text and a zero byte in UTF-8.
    struct Conversion {
        Bytes in;
        int32_t status;
        Bytes out;
    };
    // In the first two rows 0x3C sits in the second and in the third byte of its group of four;
    // both give the same units, unmarked like the input. Five bytes are no whole number of UTF-32
    // units, and FE FF 00 41 00 ends in half a UTF-16 unit: both fail and keep their bytes. The
    // zero byte in UTF-8 turns into the unit 0x13.
    const Conversion conversions[] = {
        {{0x00, 0x3C, 0x00, 0x00, 0x00, 0x61, 0x00, 0x00}, 0, {0x3C, 0x00, 0x61, 0x00}},
        {{0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x61, 0x00}, 0, {0x3C, 0x00, 0x61, 0x00}},
        {{0x00, 0x00, 0x3C, 0x00, 0x00}, kToolsEncodingErr, {0x00, 0x00, 0x3C, 0x00, 0x00}},
        {{0xFE, 0xFF, 0x00, 0x41, 0x00}, kToolsEncodingErr, {0xFE, 0xFF, 0x00, 0x41, 0x00}},
        {{0xEF, 0xBB, 0xBF, 'a', 0x00, 'b'}, 0, {0xFF, 0xFE, 'a', 0, 0x13, 0, 'b', 0}},
    };
    for (const Conversion &c : conversions) {
        IndirectHandle h = handleOf(c.in);
        EXPECT_EQ(IndirectNormalizeUnicode(h, ""), c.status);
        EXPECT_EQ(bytesOf(h), c.out);
        IndirectDeallocate(h);
    }

    // Marked UTF-8 is taken a block of ASCII at a time: a zero byte, an illegal byte or a
    // character right after runs of every length, and runs reaching the end.
    for (size_t run = 0; run <= 40; ++run) {
        // The short tails are an end of text, a zero, an illegal byte before a good one, a
        // two-byte character and a three-byte one that lacks its last byte.
        for (const Bytes &after : {Bytes{}, Bytes{0x00}, Bytes{0xFF, 'z'}, Bytes{0xC3, 0xA9}, Bytes{0xE2, 0x82}}) {
            // The expected units are built beside the input, so each run length has its own exact
            // answer.
            Bytes in = {0xEF, 0xBB, 0xBF}, out = {0xFF, 0xFE};
            for (size_t i = 0; i < run; ++i) {
                in.push_back(uint8_t('a' + i % 26));
                out.insert(out.end(), {uint8_t('a' + i % 26), 0});
            }
            in.insert(in.end(), after.begin(), after.end());
            // A zero and an illegal byte each become 0x13, and the z after the illegal byte is
            // still read. C3 A9 is a valid pair giving 0xE9. The unfinished E2 82 gives 0x13
            // twice, once per byte, rather than once for the sequence.
            if (after == Bytes{0x00})
                out.insert(out.end(), {0x13, 0});
            else if (after == Bytes{0xFF, 'z'})
                out.insert(out.end(), {0x13, 0, 'z', 0});
            else if (after == Bytes{0xC3, 0xA9})
                out.insert(out.end(), {0xE9, 0});
            else if (after == Bytes{0xE2, 0x82})
                out.insert(out.end(), {0x13, 0, 0x13, 0});
            IndirectHandle h = handleOf(in);
            EXPECT_EQ(IndirectNormalizeUnicode(h, ""), 0);
            EXPECT_EQ(bytesOf(h), out) << "run " << run << ", " << after.size() << " bytes after it";
            IndirectDeallocate(h);
        }
    }

    // Windows-1252 is widened in place from the end, ASCII a block at a time: mapped and
    // unmapped bytes before and after runs of every length, and a zero byte within.
    for (size_t run = 0; run <= 40; ++run) {
        // Byte 0x80 is the euro sign U+20AC, stored as AC 20. Each byte grows to two, so a
        // conversion from the front would overwrite bytes not yet read.
        Bytes in = {0x80}, out = {0xFF, 0xFE, 0xAC, 0x20};
        for (size_t i = 0; i < run; ++i) {
            // From run length 18 on, the run holds a zero byte. It stays a zero unit here, unlike
            // in marked UTF-8, where it becomes 0x13.
            const uint8_t b = i == 17 ? 0 : uint8_t('a' + i % 26);
            in.push_back(b);
            out.insert(out.end(), {b, 0});
        }
        in.insert(in.end(), {0xE9, 0x81});
        out.insert(out.end(), {0xE9, 0, 26, 0}); // 0x81 has no character: the substitute
        IndirectHandle h = handleOf(in);
        EXPECT_EQ(IndirectNormalizeUnicode(h, "Windows-1252"), 0);
        EXPECT_EQ(bytesOf(h), out) << "run " << run;
        IndirectDeallocate(h);
    }
    // A text large enough for blocks of their own (huge pages): ASCII runs of every length
    // between characters from the upper half.
    {
        Bytes in;
        std::vector<uint16_t> out = {0xFEFF};
        // The input passes 12 MB and the result twice that. Run lengths cycle through 0 to 36 and
        // the upper bytes through three values; 37 and 3 share no factor, so within 111 rounds
        // every run length meets each upper byte.
        for (uint32_t i = 0; in.size() < (12u << 20) + 5; ++i) {
            for (uint32_t k = 0; k < i % 37; ++k) {
                in.push_back(uint8_t('a' + k % 26));
                out.push_back(uint16_t('a' + k % 26));
            }
            const uint8_t upper[] = {0x80, 0xE9, 0x81};
            in.push_back(upper[i % 3]);
            // The same order as in upper: euro sign, 0xE9 unchanged, and the substitute 26 for
            // 0x81, which has no character.
            out.push_back(i % 3 == 0 ? 0x20AC : i % 3 == 1 ? 0xE9 : 26);
        }
        IndirectHandle h = handleOf(in);
        ASSERT_EQ(IndirectNormalizeUnicode(h, "Windows-1252"), 0);
        EXPECT_TRUE(unitsOf(h) == out);
        IndirectDeallocate(h);
    }

    // To Mac OS Roman in place.
    char win[] = "\x80 caf\xe9";
    EXPECT_EQ(EncodingNormalize(win, 100, "Windows-1252"), 0);
    EXPECT_STREQ(win, "\xdb caf\x8e");
    // UTF-8 is refused just like a name the library does not know.
    EXPECT_EQ(EncodingNormalize(win, 100, "UTF-8"), kToolsEncodingErr);
    EXPECT_EQ(EncodingNormalize(win, 100, "EBCDIC"), kToolsEncodingErr);
}

TEST(ToolsEncoding, EntitiesAndCodePoints)
{
    Open open;
    // The same entity gives its Mac OS Roman byte here and its code point in the next line.
    EXPECT_EQ(EncodingLookupTag("&Eacute;"), 0x83);
    EXPECT_EQ(UnicodeLookupTag("&Eacute;"), 0xC9u);
    EXPECT_EQ(UnicodeLookupTag("&EACUTE;"), 0xE9u); // upper-cased fails, then lower-cased
    EXPECT_EQ(UnicodeLookupTag("&AMP;"), 0x26u); // lower-cased when upper-casing fails
    // Zero means the name is unknown. A known character that lacks a Mac byte gives the substitute
    // instead, as zcaron shows below.
    EXPECT_EQ(UnicodeLookupTag("&nosuch;"), 0u);
    EXPECT_EQ(EncodingLookupTag("&nosuch;"), 0);
    EXPECT_EQ(EncodingLookupTag("&zcaron;"), 26); // no Mac byte: the substitute
    // A name far longer than an entity must simply count as unknown.
    EXPECT_EQ(UnicodeLookupTag(std::string(300, 'a').c_str()), 0u);
    EXPECT_EQ(UnicodePoint2Char8(0x2044), 0xDA);
    EXPECT_EQ(UnicodePoint2Char8(0x20AC), 0xDB);
    EXPECT_EQ(UnicodePoint2Char8(0x100), 26);
    EXPECT_EQ(UnicodePoint2Char8('A'), 'A');
    // Bytes 0xDA and 0xDE both stand for U+2044, but the way back gives 0xDA, so a Mac byte does
    // not always survive a round trip.
    EXPECT_EQ(Char8_2UnicodePoint(0xDE), 0x2044u);
    EXPECT_TRUE(EncodingIs7BitChars("abc"));
    EXPECT_FALSE(EncodingIs7BitChars("ab\x80"));
    EXPECT_TRUE(EncodingIs8BitChars("abc"));
    EXPECT_FALSE(EncodingIs8BitChars("a\xe9"));
    // The 8-bit test is not a range check: 0x20AC passes although it is far above 255, and 0x100
    // fails.
    const uint16_t seven[] = {'a', 'b', 0}, eight[] = {'a', 0x20AC, 0}, other[] = {0x100, 0};
    EXPECT_TRUE(UnicodeIs7BitChars(seven));
    EXPECT_FALSE(UnicodeIs7BitChars(eight));
    EXPECT_TRUE(UnicodeIs8BitChars(eight));
    EXPECT_FALSE(UnicodeIs8BitChars(other));

    uint16_t u[8];
    // The literal is split because the escape \xdb would otherwise take the following hexadecimal
    // letters into its value.
    C2UStringCopySafe(u, "a\xdb" "bcdefgh", 10, 100); // room for four units
    EXPECT_EQ(std::vector<uint16_t>(u, u + 5), (std::vector<uint16_t>{'a', 0x20AC, 'b', 'c', 0}));
    // The character limit counts the text already there: four characters plus one make 5, so only
    // the x is added although 16 bytes would hold all three.
    C2UStringAppendSafe(u, "xyz", 16, 5);
    EXPECT_EQ(std::vector<uint16_t>(u, u + 6), (std::vector<uint16_t>{'a', 0x20AC, 'b', 'c', 'x', 0}));
    char c[8];
    const uint16_t source[] = {'h', 0x20AC, 0xD83D, 0xDE00, 'i', 0};
    U2CStringCopySafe(c, source, sizeof c, 100);
    // The surrogate pair becomes a single substitute, not one per unit.
    EXPECT_STREQ(c, "h\xdb\x1ai");
    // The pair counts once and the terminator is left out: h, euro sign, substitute and i.
    EXPECT_EQ(U2CStringByteCount(source), 4u);
    EXPECT_EQ(C2UStringByteCount("abc"), 6u);

    IndirectHandle mac = handleOf({'a', 0xDB, 0, 'z'});
    // The conversion stops at the zero byte, so the z is not carried over.
    IndirectHandle wide = IndirectAllocateC2U(mac, true);
    EXPECT_EQ(unitsOf(wide), (std::vector<uint16_t>{0xFEFF, 'a', 0x20AC}));
    IndirectHandle back = IndirectAllocateU2C(wide);
    EXPECT_EQ(bytesOf(back), (Bytes{26, 'a', 0xDB})); // the mark has no Mac byte
    IndirectDeallocate(mac);
    IndirectDeallocate(wide);
    IndirectDeallocate(back);
}

TEST(ToolsEncoding, TablesEqualPythonCodecsExceptWhereTheTableSays)
{
    Open open;
    // Every byte 1 to 255 through the ISO and Windows tables (widening) and the Mac table.
    Bytes all;
    // Zero is left out, as the comparison covers bytes 1 to 255. Entry b - 1 therefore belongs to
    // byte b in this list and in Python's.
    for (int b = 1; b < 256; ++b)
        all.push_back(uint8_t(b));
    const QByteArray theirs =
        python("import sys\n"
               "for codec in ('latin-1', 'cp1252', 'mac_roman'):\n"
               "  print(' '.join(str(ord(bytes([b]).decode(codec, errors='replace'))) for b in range(1, 256)))\n");
    const QList<QByteArray> lines = theirs.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    const char *names[] = {"ISO-8859-1", "Windows-1252"};
    // The first two tables are read by normalising a handle. Mac OS Roman text is a normal form
    // already and would come back unchanged, so the third is asked byte by byte.
    for (int t = 0; t < 3; ++t) {
        std::vector<uint32_t> ours;
        if (t < 2) {
            IndirectHandle h = handleOf(all);
            ASSERT_EQ(IndirectNormalizeUnicode(h, names[t]), 0);
            const std::vector<uint16_t> u = unitsOf(h);
            // The first unit is the mark, which would shift every comparison by one.
            ours.assign(u.begin() + 1, u.end());
            IndirectDeallocate(h);
        } else {
            for (int b = 1; b < 256; ++b)
                ours.push_back(Char8_2UnicodePoint(uint8_t(b)));
        }
        const QList<QByteArray> values = lines[t].split(' ');
        ASSERT_EQ(values.size(), 255);
        for (int b = 1; b < 256; ++b) {
            // Python's value is taken first and then replaced where the library's table differs.
            // Latin-1 bytes 0x80 to 0x9F, for one, are control codes to Python and unmapped here.
            uint32_t expected = values[b - 1].toUInt();
            // What the table leaves unmapped gives the substitute, and its own exceptions.
            if (t == 0 && b >= 0x80 && b <= 0x9F)
                expected = 26;
            // Python's cp1252 leaves the first five undefined and answers U+FFFD for them; 0x9E it
            // does map, but this table does not.
            if (t == 1 && (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D || b == 0x9E))
                expected = 26;
            if (t == 2 && b == 0xCB)
                expected = 26;
            // Python gives the fi and fl ligatures for these two bytes.
            if (t == 2 && (b == 0xDE || b == 0xDF))
                expected = 0x2044;
            EXPECT_EQ(ours[size_t(b - 1)], expected) << names[t < 2 ? t : 0] << " table " << t << " byte " << b;
        }
    }
    // Each entity name names the same code point as HTML 4 does, Zcaron and zcaron aside.
    QStringList pairs;
    // Rows without an entity name are passed over. Zcaron and zcaron are no HTML 4 entities, so
    // Python's list cannot confirm them.
    for (const TextMapping &row : gTextMappings)
        if (row.name[0] && strcmp(row.name, "Zcaron") != 0 && strcmp(row.name, "zcaron") != 0)
            pairs << QString("%1=%2").arg(row.name).arg(row.codePoint);
    const QByteArray report = python("import sys,html.entities as h\n"
                                     "for a in sys.argv[1:]:\n"
                                     "  n,c=a.split('=')\n"
                                     "  print('ok' if h.name2codepoint.get(n)==int(c) else 'bad '+a)\n",
                                     pairs);
    // A mismatch prints a line starting with bad and lowers the count; the report then names the
    // pair.
    EXPECT_EQ(report.count("ok\n"), pairs.size()) << report.toStdString();
}

TEST(ToolsEncoding, NormalisedFilesEqualIconv)
{
    Open open;
    // Every character here fits in ISO-8859-1.
    const QString text = QString::fromUtf8("caf\u00e9 na\u00efve \u00c9t\u00e9 \u00bd \u00ff end\n");
    // This one adds the euro sign, curly quotes and a character that needs a surrogate pair in
    // UTF-16.
    const QString marked = QString::fromUtf8("\u20ac5 \u201cq\u201d \u00e9 \U0001F3B5 end\n");
    struct Case {
        QString text;
        const char *iconvName;
        Bytes mark;
        const char *encoding; // "" detects
    };
    // The Windows row takes just the first nine units, which end before the musical note that
    // Windows-1252 cannot hold.
    const Case cases[] = {
        {text, "ISO-8859-1", {}, "ISO-8859-1"},
        {marked.left(9), "WINDOWS-1252", {}, "CP1252"},
        {marked, "UTF-8", {0xEF, 0xBB, 0xBF}, ""},
        {marked, "UTF-16BE", {0xFE, 0xFF}, ""},
        {marked, "UTF-16LE", {0xFF, 0xFE}, ""},
        {marked, "UTF-32BE", {0x00, 0x00, 0xFE, 0xFF}, ""},
        {marked, "UTF-32LE", {0xFF, 0xFE, 0x00, 0x00}, "UTF-8"},
    };
    for (const Case &c : cases) {
        // One UTF-8 file is the source of both the encoded input and the expected UTF-16, so iconv
        // alone decides what is right.
        const QString plain = writeScratch(c.text.toUtf8(), "plain.txt");
        QByteArray encoded, utf16;
        ASSERT_TRUE(plat::test::runTool("iconv", {"-f", "UTF-8", "-t", c.iconvName, plain}, &encoded));
        ASSERT_TRUE(plat::test::runTool("iconv", {"-f", "UTF-8", "-t", "UTF-16LE", plain}, &utf16));
        // iconv writes no mark when the byte order is part of the name, so the row's mark is put
        // in front.
        Bytes input(c.mark);
        input.insert(input.end(), encoded.begin(), encoded.end());
        IndirectHandle h = handleOf(input);
        const int32_t status = IndirectNormalizeUnicode(h, c.encoding);
        if (strcmp(c.iconvName, "UTF-32LE") == 0) {
            // FF FE 00 00 reads as the UTF-16 little-endian mark and a zero unit: already normal.
            EXPECT_EQ(status, 0);
            // The name UTF-8 passed for this row makes no difference: the bytes come back as they
            // were.
            EXPECT_EQ(bytesOf(h), input);
            IndirectDeallocate(h);
            continue;
        }
        ASSERT_EQ(status, 0) << c.iconvName;
        // These rows all gain or keep a little-endian mark, which iconv's output lacks.
        Bytes expected = {0xFF, 0xFE};
        expected.insert(expected.end(), utf16.begin(), utf16.end());
        EXPECT_EQ(bytesOf(h), expected) << c.iconvName;
        EXPECT_TRUE(IndirectIsNormalizedUnicode(h));
        IndirectDeallocate(h);
    }
}

TEST(ToolsEncoding, OpenCloseCyclesResetTheSubstitute)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(PlatformOpen(), 0);
        EXPECT_EQ(EncodingGetSubstitute(), 26);
        // Setting answers the previous substitute. The next cycle expects 26 again, so the change
        // must not outlive the close.
        EXPECT_EQ(EncodingSetSubstitute('?'), 26);
        EXPECT_EQ(UnicodePoint2Char8(0x100), '?');
        // Byte 0x81 has no Windows-1252 character, so its unit shows which substitute the widening
        // used.
        IndirectHandle h = handleOf({0x81});
        EXPECT_EQ(IndirectNormalizeUnicode(h, "CP1252"), 0);
        EXPECT_EQ(unitsOf(h), (std::vector<uint16_t>{0xFEFF, '?'})); // rebuilt with the new one
        IndirectDeallocate(h);
        EXPECT_EQ(UnicodeLookupTag("&eacute;"), 0xE9u);
        PlatformClose();
        // Asked after the close, so the reset happens there and not at the next open.
        EXPECT_EQ(EncodingGetSubstitute(), 26);
    }
}

TEST(ToolsEncoding, DetectionOfIconvFiles)
{
    Open open;
    // XML texts declaring their encoding, in single or double quotes, made with iconv; Unicode
    // forms with and without marks. Expected: the name and tag the detection rules give, and
    // normalised text equal to iconv's UTF-16LE (after the mark the rules keep or add).
    struct Case {
        const char *iconvName;
        const char *declared;
        char quote;
        Bytes mark;
        const char *name;
        int32_t tag;
        bool addsMark; // the normalised text starts with FF FE
    };
    // The mark is added for the one-byte encodings that are converted and for UTF-8, and kept for
    // marked UTF-16 and UTF-32. Unmarked UTF-16 and UTF-32 are put into host order but stay
    // unmarked. MacRoman is not converted at all.
    const Case cases[] = {
        {"ISO-8859-1", "latin-1", '\'', {}, "ISO-8859-1", kEncodingTagIso, true},
        {"WINDOWS-1252", "CP1252", '"', {}, "Windows-1252", kEncodingTagWin, true},
        {"MACINTOSH", "MacRoman", '"', {}, "MacRoman", kEncodingTagMac, false},
        {"UTF-8", "UTF-8", '\'', {0xEF, 0xBB, 0xBF}, "UTF-8", kEncodingTagUTF8, true},
        {"UTF-16LE", "UTF-16", '"', {}, "UTF-16", kEncodingTagUTF16, false},
        {"UTF-16BE", "UTF-16", '\'', {}, "UTF-16", kEncodingTagUTF16, false},
        {"UTF-16BE", "UTF-16", '"', {0xFE, 0xFF}, "UTF-16", kEncodingTagUTF16, true},
        {"UTF-32LE", "UTF-32", '"', {}, "UTF-32", kEncodingTagUTF32, false},
        {"UTF-32BE", "UTF-32", '\'', {}, "UTF-32", kEncodingTagUTF32, false},
        {"UTF-32BE", "UTF-32", '"', {0x00, 0x00, 0xFE, 0xFF}, "UTF-32", kEncodingTagUTF32, true},
    };
    for (const Case &c : cases) {
        // The accented letters exist in all the encodings listed, so iconv can write each form
        // without loss.
        const std::string xml = std::string("<?xml version=\"1.0\" encoding=") + c.quote + c.declared + c.quote +
                                "?>\n<t>caf\xc3\xa9 \xc3\xa0 la cr\xc3\xa8me</t>\n";
        const QString plain = writeScratch(QByteArray(xml.data(), qsizetype(xml.size())), "xml.txt");
        QByteArray encoded, utf16;
        ASSERT_TRUE(plat::test::runTool("iconv", {"-f", "UTF-8", "-t", c.iconvName, plain}, &encoded)) << c.iconvName;
        ASSERT_TRUE(plat::test::runTool("iconv", {"-f", "UTF-8", "-t", "UTF-16LE", plain}, &utf16));
        Bytes input(c.mark);
        input.insert(input.end(), encoded.begin(), encoded.end());
        IndirectHandle h = handleOf(input);
        char name[256];
        // For the Unicode rows without a mark, the opening '<' and the zeros around it give the
        // form away before the declaration can be read as plain bytes.
        EXPECT_EQ(IndirectGetEncoding(h, name), c.tag) << c.iconvName;
        EXPECT_STREQ(name, c.name) << c.iconvName;
        ASSERT_EQ(IndirectNormalizeUnicode(h, ""), 0) << c.iconvName;
        if (c.tag == kEncodingTagMac) {
            EXPECT_EQ(bytesOf(h), input); // already a normal form
        } else {
            // iconv writes no mark for UTF-16LE, so it is added here for the rows that expect one.
            Bytes expected = c.addsMark ? Bytes{0xFF, 0xFE} : Bytes{};
            expected.insert(expected.end(), utf16.begin(), utf16.end());
            EXPECT_EQ(bytesOf(h), expected) << c.iconvName;
        }
        IndirectDeallocate(h);
    }
}
