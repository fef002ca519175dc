/*
 * Checks the string library mostly through tables of input and expected text: formatting, copying
 * and conversion, byte dumps and dates, then regular expression search and replacement. Many
 * expectations fix behaviour that differs from the C library or from usual printf rules, so the
 * tables are the reference for those differences. Replacement is run in two forms, one on a buffer
 * of limited size and one on a handle that grows, and both are also compared with what sed makes
 * of the same input.
 */
#include "ToolsErrors.h"
#include "ToolsStrings.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tools::test;

namespace {
// Formats into exactly size bytes and checks that the returned count is the length actually
// stored, not the length the whole text would need: size 4 with 123456 gives 123 and a count of 3.
std::string fmt(uint32_t size, const char *format, ...)
{
    std::vector<char> out(size ? size : 1, '#');
    va_list args;
    va_start(args, format);
    const int32_t n = StringFormatVarg(out.data(), size, format, args);
    va_end(args);
    EXPECT_EQ(n, int32_t(strlen(out.data())));
    return out.data();
}
} // namespace

TEST(ToolsStrings, Formatter)
{
    const unsigned char pascal[] = {3, 'x', 'y', 'z'};
    struct Case {
        std::string got, expected;
    };
    // Several results differ from printf. A sign goes before the padding, a minus flag does not
    // left-align numbers, a plus is left off for zero, and characters cut by a precision are
    // replaced by blanks on the left. Conversions it does not know are copied as written. %hd
    // keeps 16 bits, so 70000 - 65536 gives 4464, and %c keeps the low byte, so 0x142 prints B.
    const Case cases[] = {
        {fmt(8, "%s", "abcdefghij"), "abcdefg"},
        {fmt(100, "%5d", -42), "-   42"},
        {fmt(100, "%05d", -42), "-00042"},
        {fmt(100, "%-5d", 42), "   42"},
        {fmt(100, "%.1s", "abc"), "  a"},
        {fmt(100, "%5.1s", "abc"), "    a"},
        {fmt(100, "%-5s|", "ab"), "ab   |"},
        {fmt(100, "%s", nullptr), "<NULL>"},
        {fmt(100, "%#s", pascal), "xyz"},
        {fmt(100, "[%#s]", nullptr), "[]"},
        {fmt(100, "%p", reinterpret_cast<void *>(0x12ABCDEFull)), "0x12ABCDEF"},
        {fmt(100, "%p", nullptr), "0x00000000"},
        {fmt(100, "%+d %+d %+u %+u", 5, 0, 7u, 0u), "+5 0 +7 0"},
        {fmt(100, "% .0d|%.0d|%.3d", 0, 0, 7), " ||007"},
        {fmt(100, "%x %X %o", 255u, 255u, 8u), "ff FF 10"},
        {fmt(100, "%lld %llu %qd %Lx", -5000000000LL, 18446744073709551615ULL, 7LL, 0x1234567890ULL),
         "-5000000000 18446744073709551615 7 1234567890"},
        {fmt(100, "%ld %lu", -3000000000L, 4000000000UL), "-3000000000 4000000000"},
        {fmt(100, "%hd %hu", 70000, 70000), "4464 4464"},
        {fmt(100, "%c%c", 'A', 0x142), "AB"},
        {fmt(100, "%*d|%.*d", 4, 7, 3, 7), "   7|007"},
        {fmt(100, "%% %y %5.2q! %"), "% %y %5.2q! %"},
        {fmt(100, "%d", -2147483647 - 1), "-2147483648"},
        {fmt(1, "abc"), ""},
        {fmt(4, "%d", 123456), "123"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected);
    int32_t written = -1;
    EXPECT_EQ(fmt(100, "abc%n!", &written), "abc!");
    EXPECT_EQ(written, 3);
    char big[32];
    EXPECT_EQ(StringFormat(big, "%s-%d", "x", 9), 3);
    EXPECT_STREQ(big, "x-9");
    char none[1] = {'#'};
    EXPECT_EQ(StringFormatSafe(none, 0, "abc"), 0);
    EXPECT_EQ(none[0], '#'); // nothing fits, not even the terminator
}

TEST(ToolsStrings, CopiesTokensNumbersAndPascal)
{
    char buf[8];
    EXPECT_STREQ(StringCopySafe(buf, "abcdefghij", 8), "abcdefg");
    StringCopySafe(buf, "ab", 8);
    // The size is that of the whole buffer with its terminator, not of the part added: 6 leaves
    // room for ab and three more characters.
    EXPECT_STREQ(StringAppendSafe(buf, "cdefgh", 6), "abcde");
    EXPECT_STREQ(StringAppendSafe(buf, "zz", 3), "abcde"); // already too long: nothing
    EXPECT_EQ(StringCompare("a", "b"), -1);
    EXPECT_EQ(StringCompare("\xe9", "a"), 1); // unsigned bytes
    EXPECT_EQ(StringCompareSafe("abcX", "abcY", 3), 0);
    // An empty search string finds nothing here, whereas strstr would return the whole text.
    EXPECT_EQ(StringFindString("hello", ""), nullptr);
    EXPECT_STREQ(StringFindString("hello", "ll"), "llo");
    EXPECT_STREQ(StringFindDelimiter("a b,c", ",;"), ",c");
    char up[6];
    // ASCII letters change case while the byte 0xE9 passes through. Size 6 holds five characters,
    // so the x is dropped.
    EXPECT_STREQ(String2UpperCopySafe(up, "ab\xe9z!x", 6), "AB\xe9Z!");
    EXPECT_STREQ(String2LowerCopySafe(up, "ABC", 6), "abc");

    char text[] = "a,,b";
    char *state = nullptr;
    std::vector<std::string> tokens;
    // The same text is passed each time and state keeps the position. Two delimiters in a row give
    // an empty token, which strtok would skip.
    while (char *t = StringTokenize(text, ',', &state))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));

    char number[12];
    EXPECT_STREQ(StringFromNumber(number, 0), "0");
    EXPECT_STREQ(StringFromNumber(number, 4294967295u), "4294967295");
    // Reading stops at the first character that is not a digit, so a leading minus gives 0.
    // Further down, 4294967297 is 2^32 + 1 and comes out as 1.
    EXPECT_EQ(StringToNumber("12ab"), 12u);
    EXPECT_EQ(StringToNumber("-5"), 0u);
    EXPECT_EQ(StringToNumber("4294967297"), 1u); // wraps
    char *dup = StringDuplicate("copy");
    EXPECT_STREQ(dup, "copy");
    MemoryDeallocate(dup);

    const std::string longText(300, 'q');
    unsigned char p[256];
    // The length byte can say at most 255, so 300 characters are cut to that, and 256 bytes hold
    // any Pascal string.
    C2PStringCopy(p, longText.c_str());
    EXPECT_EQ(p[0], 255);
    char c[300];
    EXPECT_EQ(std::string(P2CStringCopy(c, p)), std::string(255, 'q'));
    char inPlace[16] = "hello";
    auto *ps = C2PString(inPlace);
    EXPECT_EQ(ps[0], 5);
    EXPECT_STREQ(P2CString(ps), "hello");
    unsigned char a[256] = {250}, b[256] = {10};
    PStringAppend(a, b);
    EXPECT_EQ(a[0], 255);
    PStringCopy(b, a);
    EXPECT_EQ(b[0], 255);
}

TEST(ToolsStrings, DumpAndDates)
{
    const uint8_t bytes[] = {0x41, 0x42};
    char hex[40], text[20];
    // The result is the offset of the next row of 16, whether or not this row is full: 0 gives 16,
    // and 16 gives 32 below. Places past the data are filled with colons.
    EXPECT_EQ(StringFromBytes(bytes, 2, 0, hex, text), 16u);
    EXPECT_STREQ(hex, "4142:::: :::::::: :::::::: :::::::: ");
    EXPECT_STREQ(text, "AB::::::::::::::");
    const uint8_t mixed[20] = {0x00, 0x7F, 0x20, 0x7E, 0xFF};
    EXPECT_EQ(StringFromBytes(mixed, 20, 16, nullptr, text), 32u);
    EXPECT_STREQ(text, "****::::::::::::");
    // Bytes from 0x20 to 0x7E appear as themselves and the others as a star, so 00 7F 20 7E FF
    // becomes two stars, a blank, a tilde and a star.
    StringFromBytes(mixed, 5, 0, hex, text);
    EXPECT_STREQ(text, "** ~*:::::::::::");

    struct Case {
        uint32_t seconds, style;
        const char *expected;
    };
    const uint32_t y2k = 951868800; // 2000-03-01 00:00:00
    // The low digit of the style picks the date form and the higher bits modify it: 0x100 puts the
    // day first, 0x200 adds a suffix to the day, 0x10000 and 0x20000 add a time with and without
    // seconds, and 0x1000000 makes it 24-hour. 13 * 3600 + 5 * 60 + 9 seconds is 13:05:09, or
    // 1:05:09 PM. A style of 0 gives an empty string.
    const Case cases[] = {
        {0, 5 | 0x200 | 0x20000, "12:00 AM January 1st, 1970"},
        {y2k + 13 * 3600 + 5 * 60 + 9, 0x10000, "1:05:09 PM"},
        {y2k + 13 * 3600 + 5 * 60 + 9, 0x10000 | 0x1000000, "13:05:09"},
        {y2k + 5 * 60, 0x20000 | 0x1000000 | 1, "00:05 3/1/2000"},
        {y2k, 1 | 0x100, "1/3/2000"},
        {y2k, 2, "3/1/2000"},
        {y2k + 10 * 86400, 3 | 0x200, "Mar 11st, 2000"}, // the last digit alone
        {y2k + 11 * 86400, 4 | 0x200 | 0x100, "12nd March 2000"},
        {y2k + 191 * 86400, 4, "Sept 8, 2000"},
        {y2k, 6 | 0x20000, "12:00 AM"},
        {y2k, 0, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        memset(out, '#', sizeof out);
        EXPECT_STREQ(StringFromSeconds(out, c.seconds, c.style), c.expected) << std::hex << c.style;
    }
}

TEST(ToolsStrings, PatternSearches)
{
    uint32_t start = 0, end = 0;
    // A match runs from start up to but not including end: l+o takes bytes 6 to 8 of the text, so
    // end is 9.
    EXPECT_TRUE(StringRegExp("say hello", "l+o", &start, &end));
    EXPECT_EQ(start, 6u);
    EXPECT_EQ(end, 9u);
    EXPECT_FALSE(StringRegExp("abc", "(", nullptr, nullptr)); // does not compile
    EXPECT_FALSE(StringRegExp("abc", "x", nullptr, nullptr));

    RegExpMatch m[10];
    // Record 0 is the whole match and the next ones are the groups. The pattern has two, so record
    // 3 is written as unmatched with start 0.
    EXPECT_TRUE(StringRegExpParam("one two three", "(t)(w|h)", 0, 0, m));
    EXPECT_EQ(m[0].start, 4u);
    EXPECT_TRUE(m[2].matched);
    EXPECT_FALSE(m[3].matched);
    EXPECT_EQ(m[3].start, 0u);
    // All matches: the records are the last one's.
    EXPECT_TRUE(StringRegExpParam("one two three", "t(w|h)", kRegExpAll, 0, m));
    EXPECT_EQ(m[0].start, 8u);
    // Starting inside a line is not a line start; after a line end it is.
    EXPECT_FALSE(StringRegExpParam("xab", "^ab", 0, 1, m));
    EXPECT_TRUE(StringRegExpParam("x\nab", "^ab", 0, 2, m));
    EXPECT_TRUE(StringRegExpParam("A.B", ".", kRegExpLiteral, 0, m));
    EXPECT_EQ(m[0].start, 1u);
    EXPECT_TRUE(StringRegExpParam("ABC", "b", kRegExpCaseInsensitive, 0, m));

    RegExpCompiled *compiled = RegExpCreate("b+", 0);
    ASSERT_NE(compiled, nullptr);
    EXPECT_TRUE(StringRegExp("abbbc", compiled, &start, &end));
    EXPECT_EQ(end, 4u);
    EXPECT_EQ(RegExpDispose(compiled), 0);
    EXPECT_EQ(RegExpCreate("a{", 0), nullptr);
    // Patterns the engine would take gigabytes for are refused as not compilable.
    EXPECT_FALSE(StringRegExp("aaa", "a++++++++++++++++++++++++++++++", nullptr, nullptr));
    EXPECT_FALSE(StringRegExp("aaa", "((a{255}){255}){255}", nullptr, nullptr));
    EXPECT_EQ(RegExpCreate("(x*)*{9}", 0), nullptr);
    // Repeated groups with two alternatives that can match nothing would never return.
    for (const char *endless : {"(b?|x|)+", "(b*|x|)*", "((b?)|x|())+", "((b?|x|))+",
                                "(a|bb|||~||||x||||)+", "(b?|x|){1,}", "y(|b?|x)+", "(^b|)+", "(^b|c?)+",
                                "(x|(^b|))+", "(a|^^bx||^b)+", "(^b|a{0})+"})
        EXPECT_EQ(RegExpCreate(endless, 0), nullptr) << endless;
    // Many optional copies: the engine's memory grows with their square.
    for (const char *huge : {"(a|){12222}", "$1{12,22202}", "a{1,5000}", "((a|){100}){100}", "(ab?){0,3000}"})
        EXPECT_EQ(RegExpCreate(huge, 0), nullptr) << huge;
    // A high count alone is not refused: long fixed repetitions compile, and so do 500 optional
    // copies, where 12222 were too many.
    for (const char *big : {"a{1,2000}x", "a{30000}x", "(abc){2000}x", "(a|){500}x"}) {
        RegExpCompiled *c = RegExpCreate(big, 0);
        EXPECT_NE(c, nullptr) << big;
        RegExpDispose(c);
    }
    // One such alternative, or two outside a repetition, are fine.
    for (const char *fine : {"(b?|x)+", "(x|(b?|y))+", "(b?|x|)", "b?|x|", "(b?|x)+y", "(^|x)+", "(x|$)+",
                            "(^b|x)+", "(^b|)", "((^b)|c?)+", "(b$|)+"}) {
        EXPECT_TRUE(StringRegExp("xxba8xa[bbxybx", fine, nullptr, nullptr)) << fine;
    }
    EXPECT_TRUE(StringRegExp("xababab", "(ab){3}", &start, &end));
    EXPECT_EQ(end, 7u);
    EXPECT_TRUE(StringRegExp("a+b", "[+*]{1,2}b", &start, nullptr));
    EXPECT_EQ(start, 1u);
    EXPECT_TRUE(StringRegExp("a*b", "a\\*b", nullptr, nullptr));
    // Text that starts like a compiled block is still text.
    EXPECT_FALSE(StringRegExp("abc", "\xff\xff\xff\xff", nullptr, nullptr));

    // The length is given as 6 because the text holds a zero byte at index 2, which would end a C
    // string.
    IndirectHandle h = IndirectInitialize("ab\0cab", 6);
    RegExpMatch one;
    EXPECT_EQ(IndirectRegExp(h, "cab", &one), 0);
    EXPECT_TRUE(one.matched);
    EXPECT_EQ(one.start, 3u); // past the zero byte
    // Finding nothing is no error: the call returns 0 and the record says unmatched. A pattern
    // that does not compile gives an error code instead.
    EXPECT_EQ(IndirectRegExp(h, "zz", &one), 0);
    EXPECT_FALSE(one.matched);
    EXPECT_EQ(IndirectRegExp(h, "(", &one), kToolsRegExpErr);
    EXPECT_EQ(IndirectRegExpParam(h, "a(b)", kRegExpAll, 0, m), 0);
    EXPECT_EQ(m[1].start, 5u);
    EXPECT_EQ(IndirectRegExpMunge(h, "[", "x", 0, 0), kToolsRegExpErr);
    IndirectDeallocate(h);
}

TEST(ToolsStrings, MungeCases)
{
    struct Case {
        const char *text, *pattern, *replacement;
        uint32_t options, size;
        const char *expected;
        bool changed;
    };
    // In a replacement \0 is plain text, and so is \1 under kRegExpLiteral. Empty matches are
    // replaced before each character but not at the end, so x* turns ab into -a-b. Line mode
    // replaces the first match of each line.
    const Case cases[] = {
        {"aXbXc", "X", "-", kRegExpAll, 64, "a-b-c", true},
        {"aXbXc", "X", "\\0", kRegExpAll, 64, "a\\0b\\0c", true},
        {"aXbXc", "X", "-", 0, 64, "a-bXc", true},
        {"aXXb", "X", "", kRegExpAll, 64, "ab", true},
        {"ab", "x*", "-", kRegExpAll, 64, "-a-b", true}, // empty matches move on
        {"abc", "(b)", "[\\1\\1]", 0, 64, "a[bb]c", true},
        {"abc", "b", "\\1", kRegExpLiteral, 64, "a\\1c", true},
        {"abc", "(b)", "<\\9>", 0, 64, "a<>c", true}, // a group that does not exist is empty
        {"a.c", ".", "!", kRegExpLiteral | kRegExpAll, 64, "a!c", true},
        {"abc", "z", "!", kRegExpAll, 64, "abc", false},
        // Size limits: the expansion is cut, or the rest after it.
        {"abcdef", "b", "12345", 0, 6, "a1234", true},
        {"abcdef", "b", "12", 0, 7, "a12cde", true},
        {"abcdef", "e", "XYZ", 0, 6, "abcdX", true},
        {"x1\nx2\nx3", "x", "y", kRegExpLineMode, 64, "y1\ny2\ny3", true},
        {"xx\r\nxx", "x", "y", kRegExpLineMode, 64, "yx\r\nyx", true},
    };
    for (const Case &c : cases) {
        // The eight bytes past the size keep their # unless the function writes beyond its limit.
        // The text itself is cut to the size first: abcdef with size 6 starts as abcde, and
        // replacing b by 12345 leaves a1234.
        std::vector<char> buffer(c.size + 8, '#');
        strncpy(buffer.data(), c.text, c.size);
        buffer[c.size - 1] = 0;
        EXPECT_EQ(StringRegExpMungeSafe(buffer.data(), c.size, c.pattern, c.replacement, c.options, 0), c.changed)
            << c.text << " " << c.pattern;
        EXPECT_STREQ(buffer.data(), c.expected) << c.text << " " << c.pattern;
        for (uint32_t i = c.size; i < c.size + 8; ++i)
            ASSERT_EQ(buffer[i], '#') << "written past the size";

        IndirectHandle h = IndirectInitialize(c.text, uint32_t(strlen(c.text)));
        EXPECT_EQ(IndirectRegExpMunge(h, c.pattern, c.replacement, c.options, 0), 0);
        const std::string grown(reinterpret_cast<char *>(h->bytes), h->size);
        // The handle has no size limit, so the cases with a tight size would give longer text
        // here; for those just the return value is checked.
        if (c.size == 64) {
            EXPECT_EQ(grown, c.expected) << c.text << " " << c.pattern;
        }
        IndirectDeallocate(h);
    }
}

TEST(ToolsStrings, MungeEqualsSed)
{
    // Options 8 (g), 1 (I) and 4 (one per line) against GNU sed -E; & and \0 left out, whose
    // meanings differ, and patterns that match nothing, which sed also tries at a line's end.
    struct Case {
        const char *text, *pattern, *replacement;
        uint32_t options;
    };
    const Case cases[] = {
        {"the cat sat on the mat\nthe end", "at", "og", kRegExpAll},
        {"the cat sat on the mat\nthe end", "([a-z])at", "\\1ot", kRegExpAll},
        {"The THE the\nthe", "the", "a", kRegExpAll | kRegExpCaseInsensitive},
        {"x1 x2\nx3 x4\nx5", "x([0-9])", "<\\1>", kRegExpLineMode},
        {"aaa bbb\naaa", "a+", "A", kRegExpLineMode | kRegExpCaseInsensitive},
        {"2024-01-02 and 1999-12-31", "([0-9]{4})-([0-9]{2})-([0-9]{2})", "\\3.\\2.\\1", kRegExpAll},
        {"one, two,three", ", ?", ";", kRegExpAll},
        {"a\\b", "\\\\", "/", kRegExpAll},
        {"abcabc\nabc", "(a)(b)(c)", "\\3\\2\\1", kRegExpAll},
        {"x y\nz", "^", ">", kRegExpLineMode},
    };
    for (const Case &c : cases) {
        // The byte 1 separates the parts of the sed command, since one of the replacements is a
        // slash.
        std::string script = std::string("s\x01") + c.pattern + "\x01" + c.replacement + "\x01";
        // Without g, sed replaces the first match on each line, which is what kRegExpLineMode
        // does, so that option adds nothing to the script.
        if (c.options & kRegExpAll)
            script += "g";
        if (c.options & kRegExpCaseInsensitive)
            script += "I";
        const QString input = writeScratch(QByteArray(c.text), "sed-input.txt");
        QByteArray sed;
        ASSERT_TRUE(plat::test::runTool("sed", {"-E", QString::fromStdString(script), input}, &sed));
        if (!QByteArray(c.text).endsWith('\n') && sed.endsWith('\n'))
            sed.chop(1);
        IndirectHandle h = IndirectInitialize(c.text, uint32_t(strlen(c.text)));
        EXPECT_EQ(IndirectRegExpMunge(h, c.pattern, c.replacement, c.options, 0), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(h->bytes), h->size), sed.toStdString()) << script;
        IndirectDeallocate(h);
        // 1024 bytes leave each of these results whole, so the buffer form must give the same text
        // as the growing handle.
        std::vector<char> buffer(1024);
        strcpy(buffer.data(), c.text);
        StringRegExpMungeSafe(buffer.data(), 1024, c.pattern, c.replacement, c.options, 0);
        EXPECT_EQ(std::string(buffer.data()), sed.toStdString()) << script;
    }
}
