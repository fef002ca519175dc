/*
 * Exercises the UTF counting, search, comparison, case and conversion functions on small
 * hand-built strings, then compares whole conversions with Python's codecs. The inputs are
 * zero-terminated unit arrays from the two s16 builders, and toUtf16 wraps the UTF-8 to UTF-16
 * call. Output buffers are often prefilled with 0xEEEE, so a missing terminator or a write past
 * the expected end shows up in the comparison. The expected strings fix 0x13 as the replacement
 * for illegal input. The last test checks runs of ASCII against a plain model that works one
 * character at a time.
 */
#include "ToolsTestSupport.h"
#include "ToolsUTFStrings.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace tools::test;

namespace {

// A row covers start to start + length in strides of step, and adds delta to each code it covers.
// {0x61, 1, 25, -32} takes 0x61..0x7A to 0x41..0x5A, and {0x101, 2, 46, -1} takes the odd codes
// 0x101..0x12F down by one. The length is thus a distance in code points, not a number of entries.
struct CaseRow {
    uint16_t start;
    uint8_t step;
    uint8_t length;
    int16_t delta;
};
#include "ToolsCaseTables.inc"

using U16 = std::vector<uint16_t>;

// A terminated UTF-16 string from units.
U16 s16(std::initializer_list<uint16_t> units)
{
    // The units are not checked, which lets the tests build lone and reversed surrogates.
    U16 v(units);
    v.push_back(0);
    return v;
}

// Widens each byte to one unit. The step through uint8_t keeps a byte above 0x7F from being
// sign-extended to 0xFFxx where char is signed.
U16 s16(const char *ascii)
{
    U16 v;
    while (*ascii)
        v.push_back(uint16_t(uint8_t(*ascii++)));
    v.push_back(0);
    return v;
}

// Converts with a terminator and returns the units before the first zero, so the input itself must
// hold no zero byte. The destination size is in bytes, and the buffer has one unit more than that
// size holds.
U16 toUtf16(const std::vector<uint8_t> &utf8, uint32_t destinationBytes = 4096)
{
    std::vector<uint8_t> src(utf8);
    src.push_back(0);
    U16 out(destinationBytes / 2 + 1, 0xEEEE);
    convert_UTF8_to_UTF16(out.data(), src.data(), destinationBytes, 0xFFFFFFFF, true);
    // If no terminator was written, the search runs to the end, the 0xEEEE filling stays in the
    // result and the caller's comparison fails.
    out.resize(size_t(std::find(out.begin(), out.end(), 0) - out.begin()));
    return out;
}

} // namespace

TEST(ToolsUTF, CountsSearchesAndTokens)
{
    // A surrogate without its partner counts as one character. D800 0041 is therefore two
    // characters, D83D DE00 is one, and the same halves in reverse order are two.
    EXPECT_EQ(unicode_charcount(s16({0xD800, 0x41}).data()), 2u);
    EXPECT_EQ(unicode_charcount(s16({0xD83D, 0xDE00}).data()), 1u);
    EXPECT_EQ(unicode_charcount(s16({0xDE00, 0xD83D}).data()), 2u);
    EXPECT_EQ(unicode_bytecount(s16({0xD83D, 0xDE00, 0x41}).data()), 6u);
    // The limit is in characters and the result in bytes. One character is the pair, 4 bytes; a
    // limit of 5 goes beyond the two characters present, so the terminator is added to their 6
    // bytes.
    EXPECT_EQ(unicode_bytecount_limit(s16({0xD83D, 0xDE00, 0x41}).data(), 1), 4u);
    EXPECT_EQ(unicode_bytecount_limit(s16({0xD83D, 0xDE00, 0x41}).data(), 5), 8u); // with the terminator
    // Here the limit is in bytes. Four bytes cover 0x41 and only the high half of the pair, and
    // the cut pair is not counted.
    EXPECT_EQ(unicode_charcount_limit(s16({0x41, 0xD83D, 0xDE00, 0x42}).data(), 4), 1u);
    EXPECT_EQ(unicode_charcount_limit(s16({0x41, 0xD83D, 0xDE00, 0x42}).data(), 100), 3u);

    // Without a match the span is the length of the whole string, 3, and not an error value.
    EXPECT_EQ(unicode_strcspn(s16("abc").data(), s16("c").data()), 2u);
    EXPECT_EQ(unicode_strcspn(s16("abc").data(), s16("x").data()), 3u);
    EXPECT_EQ(unicode_strspn(s16("aabxa").data(), s16("ab").data()), 3u);
    U16 withPair = s16({0x61, 0xD83D, 0xDE00, 0x62});
    EXPECT_EQ(unicode_strpbrk(withPair.data(), s16({0xD83D, 0xDE00}).data()), withPair.data() + 1);
    EXPECT_EQ(unicode_strpbrk(withPair.data(), s16({0xDE00}).data()), nullptr); // half a pair is not it

    // Units 1 and 2 form a pair while unit 3 is a low half standing alone. A plain unit search for
    // DE00 would stop at unit 2, in the middle of a character.
    U16 hay = s16({0x41, 0xD83D, 0xDE00, 0xDE00, 0x42});
    EXPECT_EQ(unicode_strstr(hay.data(), s16({0xDE00}).data()), hay.data() + 3); // not the pair's half
    EXPECT_EQ(unicode_strstr(hay.data(), s16({0x41, 0xD83D}).data()), nullptr); // would end on a high half
    EXPECT_EQ(unicode_strstr(hay.data(), s16("").data()), hay.data());
    EXPECT_EQ(unicode_strstr(hay.data(), s16({0xDE00, 0x42}).data()), hay.data() + 3);

    U16 a = s16("ab"), b(8, 0);
    // The two return values differ in kind: the copy returns the start of its destination, but the
    // append returns the place after the new terminator. "abcd" has its terminator at index 4,
    // hence b + 5.
    EXPECT_EQ(unicode_strcpy(b.data(), a.data()), b.data());
    EXPECT_EQ(unicode_strcat(b.data(), s16("cd").data()), b.data() + 5);
    EXPECT_EQ(b, (U16{'a', 'b', 'c', 'd', 0, 0, 0, 0}));

    // Runs of delimiters count as one, and those at either end give no empty tokens, so only
    // "one", "two" and "three" remain. The first call passes the text; later calls pass null and
    // go on from the state.
    U16 text = s16(",,one, two,,three,");
    uint16_t *state = nullptr;
    std::vector<U16> tokens;
    for (uint16_t *t = unicode_strtok_r(text.data(), s16(", ").data(), &state); t;
         t = unicode_strtok_r(nullptr, s16(", ").data(), &state))
        tokens.emplace_back(t, t + unicode_bytecount(t) / 2);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[2], (U16{'t', 'h', 'r', 'e', 'e'}));
    // Once the text is used up, further calls keep giving null, even with another delimiter set.
    EXPECT_EQ(unicode_strtok_r(nullptr, s16(",").data(), &state), nullptr);
}

TEST(ToolsUTF, CodePointOrder)
{
    // la and lb limit each string separately, so a string cut by its own limit compares as if it
    // ended there: "ab" with limit 2 still sorts before an unlimited "abc".
    struct Case {
        U16 a, b;
        uint32_t la, lb;
        int sign;
    };
    const uint32_t all = 0xFFFFFFFF;
    // The first two rows are where unit order and code point order disagree: 0xFF21 is above
    // 0xD801 as a unit, yet U+FF21 is below U+10400.
    const Case cases[] = {
        {s16({0xFF21}), s16({0xD801, 0xDC00}), all, all, -1}, // U+FF21 before U+10400
        {s16({0xD801, 0xDC00}), s16({0xFF21}), all, all, 1},
        {s16("abc"), s16("abd"), all, all, -1},
        {s16("ab"), s16("abc"), all, all, -1},
        {s16("abc"), s16("abc"), all, all, 0},
        {s16("abcX"), s16("abcY"), 3, 3, 0},
        {s16("ab"), s16("abc"), 2, all, -1},
        {s16("abc"), s16("ab"), all, 2, 1},
        {s16({0xE000}), s16({0xD800, 0x41}), all, all, 1}, // a lone surrogate is lowered too
    };
    for (const Case &c : cases) {
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before the
        // comparison.
        const int32_t r = unicode_strncmp(c.a.data(), c.la, c.b.data(), c.lb);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a[0] << " vs " << c.b[0];
    }
}

TEST(ToolsUTF, DigitsWhiteAndCase)
{
    // A digit not below the base gives 0, and so does a base above 36. Letters come out in upper
    // case.
    EXPECT_EQ(unicode_digit2char(11, 16), uint32_t('B'));
    EXPECT_EQ(unicode_digit2char(11, 10), 0u);
    EXPECT_EQ(unicode_digit2char(35, 36), uint32_t('Z'));
    EXPECT_EQ(unicode_digit2char(3, 37), 0u);
    EXPECT_EQ(unicode_char2digit('7'), 7u);
    // A character that is no digit also gives 0, the same as '0', so callers need unicode_isdigit
    // to tell them apart.
    EXPECT_EQ(unicode_char2digit('x'), 0u);
    EXPECT_TRUE(unicode_isdigit('0'));
    EXPECT_FALSE(unicode_isdigit(0x0660)); // Arabic-Indic digits are not counted
    for (uint32_t c : {0x20u, 0x09u, 0x0Au, 0x0Du, 0xFEFFu})
        EXPECT_TRUE(unicode_iswhite(c));
    EXPECT_FALSE(unicode_iswhite(0xA0));

    struct Case {
        uint32_t c, upper, lower;
    };
    // Some mappings run one way only. 0xB5 goes up to 0x39C and 0x3C2 to 0x3A3, while 0x130 comes
    // down to plain 0x69, so upper and then lower case need not give back the first character.
    const Case cases[] = {
        {'a', 'A', 'a'},        {0xFF, 0x178, 0xFF},     {0xB5, 0x39C, 0xB5},    {0x130, 0x130, 0x69},
        {0x10400, 0x10400, 0x10428}, {0x10428, 0x10400, 0x10428}, {0x101, 0x100, 0x101}, {0x100, 0x100, 0x101},
        {0x3C2, 0x3A3, 0x3C2},  {0x10D0, 0x10D0, 0x10D0}, // Georgian is passed over
        {0x2170, 0x2160, 0x2170}, {0xFF41, 0xFF21, 0xFF41}, {0x1E00, 0x1E00, 0x1E01},
        {0x2C00, 0x2C00, 0x2C00}, // Glagolitic came after 4.0
        {0x1F00, 0x1F08, 0x1F00}, {0x0250, 0x0250, 0x0250},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(unicode_toupper(c.c), c.upper) << std::hex << c.c;
        EXPECT_EQ(unicode_tolower(c.c), c.lower) << std::hex << c.c;
    }
}

TEST(ToolsUTF, CaseTablesAreTheGeneratedOnes)
{
    // The first rows as given; a row of length 0 maps only its start, whatever its step.
    const CaseRow first[] = {{0x61, 1, 25, -32}, {0xB5, 59, 0, 743}, {0xE0, 1, 22, -32},
                             {0xF8, 1, 6, -32},  {0xFF, 1, 0, 121},  {0x101, 2, 46, -1}};
    // The row counts are fixed here, so a change to the generated tables has to be matched in this
    // test.
    ASSERT_EQ(sizeof gToUpper / sizeof gToUpper[0], 110u);
    ASSERT_EQ(sizeof gToLower / sizeof gToLower[0], 104u);
    for (size_t i = 0; i < std::size(first); ++i) {
        EXPECT_EQ(gToUpper[i].start, first[i].start);
        EXPECT_EQ(gToUpper[i].length, first[i].length);
        EXPECT_EQ(gToUpper[i].delta, first[i].delta);
        // Steps are compared only where they matter: the row for 0xB5 may carry another step,
        // since its length is 0.
        if (first[i].length != 0) {
            EXPECT_EQ(gToUpper[i].step, first[i].step);
        }
    }
    // The starts must rise strictly, which also rules out two rows with the same start.
    for (size_t i = 1; i < std::size(gToUpper); ++i)
        EXPECT_LT(gToUpper[i - 1].start, gToUpper[i].start);

    // The skip leaves the test at once, so it stands after the checks that need no installed data.
    if (!QFile::exists("/usr/share/unicode/UnicodeData.txt"))
        GTEST_SKIP() << "unicode-data is not installed (scripts/install-deps installs it)";
    QByteArray generated;
    ASSERT_TRUE(plat::test::runTool("python3", {QV_TOOLS_SOURCE_DIR "/unicode/make_case_tables.py"}, &generated));
    // The comparison is byte for byte, so a hand edit of the table file fails unless the script
    // produces the same text.
    EXPECT_EQ(generated, readFile(QV_TOOLS_SOURCE_DIR "/ToolsCaseTables.inc"));
}

TEST(ToolsUTF, IllegalInputBecomesOneReplacementPerUnit)
{
    struct Case {
        std::vector<uint8_t> utf8;
        U16 utf16;
    };
    // Each byte of a bad sequence is replaced by itself. E0 80 80 gives three 0x13 units, not one
    // for the sequence, and decoding resumes at the next byte, so the 0x41 after a stray 0x80
    // survives.
    const Case cases[] = {
        {{0x41, 0xFF, 0x42}, {0x41, 0x13, 0x42}},
        {{0xC0, 0x80}, {0x13, 0x13}},             // overlong
        {{0xE0, 0x80, 0x80}, {0x13, 0x13, 0x13}}, // overlong
        {{0xED, 0xA0, 0x80}, {0x13, 0x13, 0x13}}, // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, {0x13, 0x13, 0x13, 0x13}}, // past U+10FFFF
        {{0xE2, 0x82}, {0x13, 0x13}},             // cut short
        {{0x80, 0x41}, {0x13, 0x41}},
        {{0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(toUtf16(c.utf8), c.utf16);
        // These vectors have no terminator, so the byte limit alone ends the count. The result is
        // in bytes of UTF-16 and leaves out a terminator.
        EXPECT_EQ(count_UTF8_to_UTF16(c.utf8.data(), uint32_t(c.utf8.size())), c.utf16.size() * 2);
    }
    // Size-limited counting stops inside a sequence.
    const uint8_t euro[] = {0xE2, 0x82, 0xAC, 0};
    // Two of the three bytes make a cut sequence: two replacements, 4 bytes. The whole sequence is
    // one unit, 2 bytes.
    EXPECT_EQ(count_UTF8_to_UTF16(euro, 2), 4u);
    EXPECT_EQ(count_UTF8_to_UTF16(euro, 0xFFFFFFFF), 2u);

    const U16 lone = s16({0x41, 0xD800, 0x42, 0xDC00});
    uint8_t utf8[16] = {};
    convert_UTF16_to_UTF8(utf8, lone.data(), sizeof utf8, 0xFFFFFFFF, true);
    // The literal is in two pieces because "\x13B" would be read as one longer hex escape.
    EXPECT_STREQ(reinterpret_cast<char *>(utf8), "A\x13" "B\x13");
    EXPECT_EQ(count_UTF16_to_UTF8(lone.data(), 0xFFFFFFFF), 4u);
    // 0x110000 lies past the last code point and 0xD800 is a surrogate, so each becomes one 0x13.
    // With the pair for 0x1F600 that makes five units, the 10 bytes counted below.
    const uint32_t wide[] = {0x41, 0x110000, 0xD800, 0x1F600, 0};
    U16 out(8, 0xEEEE);
    convert_UTF32_to_UTF16(out.data(), wide, 16, 0xFFFFFFFF, true);
    EXPECT_EQ(out, (U16{0x41, 0x13, 0x13, 0xD83D, 0xDE00, 0, 0xEEEE, 0xEEEE}));
    EXPECT_EQ(count_UTF32_to_UTF16(wide, 0xFFFFFFFF), 10u);
    uint32_t back[8] = {};
    convert_UTF16_to_UTF32(back, lone.data(), sizeof back, 0xFFFFFFFF, true);
    EXPECT_EQ(back[1], 0x13u);
    EXPECT_EQ(back[3], 0x13u);
    EXPECT_EQ(back[4], 0u);
}

TEST(ToolsUTF, DestinationSizeAndCharacterLimits)
{
    // The characters take 1, 2, 3, 4 and 1 bytes in UTF-8. When the pair does not fit, conversion
    // stops there; the 'z' behind it is not moved into the free unit.
    const std::vector<uint8_t> text = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 'z'};
    // 10 bytes with a terminator: room for four units; the pair does not fit after three.
    EXPECT_EQ(toUtf16(text, 10), (U16{'a', 0xE9, 0x20AC}));
    EXPECT_EQ(toUtf16(text, 11), (U16{'a', 0xE9, 0x20AC})); // rounded down to whole units
    EXPECT_EQ(toUtf16(text, 12), (U16{'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    std::vector<uint8_t> src(text);
    src.push_back(0);
    U16 out(8, 0xEEEE);
    convert_UTF8_to_UTF16(out.data(), src.data(), 16, 2, false); // two characters, no terminator
    EXPECT_EQ(out, (U16{'a', 0xE9, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE}));
    // One byte has room for the terminator only, so no text is written.
    uint8_t tiny[1] = {0x55};
    convert_UTF16_to_UTF8(tiny, s16("abc").data(), 1, 0xFFFFFFFF, true);
    EXPECT_EQ(tiny[0], 0);
    convert_UTF16_to_UTF8(tiny, s16("abc").data(), 0, 0xFFFFFFFF, true); // not even a terminator
    EXPECT_EQ(tiny[0], 0);
}

TEST(ToolsUTF, ConversionsEqualPythonCodecs)
{
    // The fixed seed gives the same code points on every run, so a failure can be repeated.
    std::mt19937 rng(16);
    std::vector<uint32_t> cps;
    for (int i = 0; i < 20000; ++i) {
        uint32_t cp;
        // One case for each UTF-8 length: 1..0x7F, 0x80..0x7FF, 0x800..0xFFFF and
        // 0x10000..0x10FFFF. The first starts at 1 because a zero would end the text early.
        switch (rng() % 4) {
        case 0: cp = 1 + rng() % 0x7F; break;
        case 1: cp = 0x80 + rng() % 0x780; break;
        case 2: cp = 0x800 + rng() % 0xF800; break;
        default: cp = 0x10000 + rng() % 0x100000; break;
        }
        // The three-byte range includes the surrogates, which Python's strict codecs reject, so
        // they are replaced by a valid code point.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xE000;
        cps.push_back(cp);
    }
    // The array is written as it lies in memory and read as utf-32-le, so this needs a
    // little-endian host. The terminator is added only to the later copy, not to the file.
    const QString path = writeScratch(QByteArray(reinterpret_cast<const char *>(cps.data()), qsizetype(cps.size() * 4)));
    python("import sys\n"
           "t=open(sys.argv[1],'rb').read().decode('utf-32-le')\n"
           "open(sys.argv[1]+'.8','wb').write(t.encode('utf-8'))\n"
           "open(sys.argv[1]+'.16','wb').write(t.encode('utf-16-le'))\n",
           {path});
    const QByteArray py8 = readFile(path + ".8"), py16 = readFile(path + ".16");

    std::vector<uint32_t> src32(cps);
    src32.push_back(0);
    const uint32_t bytes16 = count_UTF32_to_UTF16(src32.data(), 0xFFFFFFFF);
    ASSERT_EQ(bytes16, uint32_t(py16.size()));
    U16 ours16(bytes16 / 2 + 1);
    // The counts leave out the terminator, hence 2 more bytes here and one unit more in the
    // buffer.
    convert_UTF32_to_UTF16(ours16.data(), src32.data(), bytes16 + 2, 0xFFFFFFFF, true);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(ours16.data()), qsizetype(bytes16)), py16);

    // Each conversion feeds on the output of the one before, which has just been matched with
    // Python's bytes.
    const uint32_t bytes8 = count_UTF16_to_UTF8(ours16.data(), 0xFFFFFFFF);
    ASSERT_EQ(bytes8, uint32_t(py8.size()));
    std::vector<uint8_t> ours8(bytes8 + 1);
    convert_UTF16_to_UTF8(ours8.data(), ours16.data(), bytes8 + 1, 0xFFFFFFFF, true);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(ours8.data()), qsizetype(bytes8)), py8);

    EXPECT_EQ(count_UTF8_to_UTF16(ours8.data(), 0xFFFFFFFF), bytes16);
    U16 back16(bytes16 / 2 + 1);
    convert_UTF8_to_UTF16(back16.data(), ours8.data(), bytes16 + 2, 0xFFFFFFFF, true);
    EXPECT_EQ(back16, ours16);

    EXPECT_EQ(count_UTF16_to_UTF32(ours16.data(), 0xFFFFFFFF), cps.size() * 4);
    std::vector<uint32_t> back32(cps.size() + 1);
    convert_UTF16_to_UTF32(back32.data(), ours16.data(), uint32_t(back32.size() * 4), 0xFFFFFFFF, true);
    EXPECT_EQ(back32, src32);
    EXPECT_EQ(unicode_charcount(ours16.data()), cps.size());
}

// Conversion takes ASCII a block at a time: runs of every length up to past two blocks, ending at
// the end of the text or before a character of each kind, must convert and clip at the
// destination size and character limit exactly as one character at a time would.
TEST(ToolsUTF, AsciiRunsEndAtEveryEdge)
{
    // The units are grouped by character because both limits cut between characters, never inside
    // a pair.
    struct Tail {
        std::vector<uint8_t> utf8;
        std::vector<U16> chars; // units of each character it yields
    };
    const Tail tails[] = {
        {{}, {}},
        {{0xFF, 'b'}, {{0x13}, {'b'}}},             // an illegal byte after the run
        {{0xC3, 0xA9}, {{0xE9}}},
        {{0xE2, 0x82}, {{0x13}, {0x13}}},           // cut short by the end
        {{0xE2, 0x82, 0xAC, 'c'}, {{0x20AC}, {'c'}}},
        {{0xF0, 0x9F, 0x98, 0x80}, {{0xD83D, 0xDE00}}},
        {{0x80}, {{0x13}}},
    };
    for (size_t run = 0; run <= 40; ++run) {
        for (const Tail &tail : tails) {
            std::vector<uint8_t> text;
            std::vector<U16> chars;
            for (size_t i = 0; i < run; ++i) {
                text.push_back(uint8_t('A' + i % 26));
                chars.push_back({uint16_t('A' + i % 26)});
            }
            text.insert(text.end(), tail.utf8.begin(), tail.utf8.end());
            chars.insert(chars.end(), tail.chars.begin(), tail.chars.end());
            U16 all;
            for (const U16 &c : chars)
                all.insert(all.end(), c.begin(), c.end());
            std::vector<uint8_t> src(text);
            src.push_back(0);
            SCOPED_TRACE(testing::Message() << "run " << run << ", tail of " << tail.utf8.size() << " bytes");
            ASSERT_EQ(count_UTF8_to_UTF16(src.data(), 0xFFFFFFFF), all.size() * 2);
            ASSERT_EQ(count_UTF8_to_UTF16(src.data(), uint32_t(text.size())), all.size() * 2);
            for (uint32_t room = 0; room <= all.size() + 1; ++room) {
                // The limits are none, the exact end of the run, its middle, and one character
                // into the tail.
                for (uint32_t maxChars : {0xFFFFFFFFu, uint32_t(run), uint32_t(run / 2), uint32_t(run + 1)}) {
                    U16 expected;
                    // The model stops at the first character that does not fit. With a run of 1, a
                    // pair as tail and room for 2, 'A' fits but the pair would need 3, so only 'A'
                    // is expected.
                    for (size_t i = 0; i < chars.size() && i < maxChars; ++i) {
                        if (expected.size() + chars[i].size() > room)
                            break;
                        expected.insert(expected.end(), chars[i].begin(), chars[i].end());
                    }
                    // One extra unit is for the terminator and one lies outside the size passed,
                    // as a guard.
                    U16 out(room + 2, 0xEEEE);
                    convert_UTF8_to_UTF16(out.data(), src.data(), room * 2 + 2, maxChars, true);
                    expected.push_back(0);
                    // Padding with 0xEEEE makes the comparison cover everything behind the
                    // terminator too.
                    expected.resize(out.size(), 0xEEEE);
                    ASSERT_EQ(out, expected) << "room " << room << ", at most " << maxChars;
                }
            }
        }
    }
}
