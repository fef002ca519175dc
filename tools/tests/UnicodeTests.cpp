/*
 * Tests the formatter, the size-limited string operations, the conversions to UTF-8 and wchar_t,
 * and the cached literals. Each test holds an Open object for its whole length, so the platform
 * stays open around the calls. The helpers p16 and str cross between std::u16string and the
 * uint16_t pointers the functions take, and fmt runs one format into a guarded buffer. Sizes
 * passed to the functions are in bytes, while the maximum counts are in characters.
 */
#include "ToolsMemory.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"
#include "ToolsUnicode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
// Ties the platform's open state to a scope, so it is closed however the test ends. Declare it
// first, so that it is destroyed after the test's other locals.
struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

// The pointer refers to the string's own storage. A temporary argument therefore lasts only to the
// end of the full expression; keep a named string where the pointer is used later.
const uint16_t *p16(const std::u16string &s)
{
    return reinterpret_cast<const uint16_t *>(s.c_str());
}

std::u16string str(const uint16_t *s)
{
    return reinterpret_cast<const char16_t *>(s);
}

std::u16string fmt(uint32_t size, uint32_t maxChars, const char16_t *format, ...)
{
    // The last unit lies outside the size passed and must still hold 0xEEEE afterwards.
    std::vector<uint16_t> out(size / 2 + 2, 0xEEEE);
    va_list args;
    va_start(args, format);
    UnicodeFormatVarg(out.data(), size, maxChars, reinterpret_cast<const uint16_t *>(format), args);
    va_end(args);
    EXPECT_EQ(out[size / 2 + 1], 0xEEEE) << "written past the size";
    return str(out.data());
}
} // namespace

TEST(ToolsUnicode, FormatterCases)
{
    Open open;
    const std::u16string ab = u"ab";
    // The first byte is the length, as %#s expects. 0xDB comes out as the euro sign, its place in
    // Mac Roman.
    const unsigned char pascal[] = {2, 'x', 0xDB};
    struct Case {
        std::u16string got, expected;
    };
    const uint32_t all = 0xFFFFFFFF;
    // Several results differ from C's printf: a width pads numbers with zeros even with '-', %x
    // gives capitals, and %hd does not narrow 70000. Size 10 is five units, yet only "abc" comes
    // out: one unit goes to the terminator and one more stays unused.
    const Case cases[] = {
        {fmt(200, all, u"%5d", 42), u"00042"},
        {fmt(200, all, u"%-5d", 42), u"00042"},
        {fmt(200, all, u"%.3x", 10), u"00A"},
        {fmt(200, all, u"%d", -2147483647 - 1), u"-2147483648"},
        {fmt(200, all, u"%5ls|%-5ls|", p16(ab), p16(ab)), u"   ab|ab   |"},
        {fmt(200, all, u"%.1s", "abc"), u"  a"},
        {fmt(200, all, u"%-4s|", "abc"), u"abc |"},
        {fmt(200, all, u"%p", reinterpret_cast<void *>(0x1234)), u"0x00001234"},
        {fmt(200, all, u"%y %%"), u"%y %"},
        {fmt(10, all, u"abcdef"), u"abc"},
        {fmt(200, 4, u"abcdef"), u"abcd"},
        {fmt(200, all, u"%s|%#s|%ls", nullptr, pascal, nullptr), u"<NULL>|x\u20ac|<NULL>"},
        {fmt(200, all, u"%c%lc%lc", 0xDB, 0x1F3B5, 'z'), u"\u20ac\U0001F3B5z"},
        {fmt(200, all, u"%+d %+u % .0d|", 3, 4u, 0), u"+3 +4  |"},
        {fmt(200, all, u"%lld %hd %lx", -5000000000LL, 70000, 0xABCDEFUL), u"-5000000000 70000 ABCDEF"},
        {fmt(200, all, u"%.d|%*d", 7, 3, 1), u"7|001"},
        {fmt(12, all, u"\U0001F3B5\U0001F3B5\U0001F3B5"), u"\U0001F3B5\U0001F3B5"}, // pairs never split
        {fmt(8, all, u"ab\U0001F3B5"), u"ab"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected);
    int32_t written = -1;
    EXPECT_EQ(fmt(200, all, u"ab%ncd", &written), u"abcd");
    EXPECT_EQ(written, 2);
    uint16_t none[1] = {0x5555};
    // One byte cannot hold even a terminator, so the buffer must stay untouched.
    UnicodeFormatSafe(none, 1, all, p16(u"x"));
    EXPECT_EQ(none[0], 0x5555);
}

TEST(ToolsUnicode, StringOperations)
{
    Open open;
    // Three characters in four units: the pair at 0 and 1, 'A' at 2 and U+00E9 at 3. Character
    // indexes and unit offsets therefore differ from the second character on.
    const std::u16string s = u"\U0001F600A\u00e9";
    EXPECT_EQ(UnicodeGetCharCount(p16(u"\U0001F600A")), 2u);
    EXPECT_EQ(UnicodeGetByteCount(p16(s)), 8u);
    EXPECT_EQ(UnicodeGetCharByIndex(p16(s), 0), 0x1F600u);
    EXPECT_EQ(UnicodeGetCharByIndex(p16(s), 2), 0xE9u);
    EXPECT_EQ(UnicodeGetCharByIndex(p16(s), 3), 0u);
    EXPECT_EQ(UnicodeGetByteCountFromChars(p16(s), 1), 4u);
    EXPECT_EQ(UnicodeGetCharCountFromBytes(p16(s), 6), 2u);

    uint16_t buf[8];
    EXPECT_EQ(str(UnicodeCopySafe(buf, p16(u"a\U0001F600b"), 6, 0xFFFFFFFF)), u"a"); // no half pair
    EXPECT_EQ(str(UnicodeCopySafe(buf, p16(u"abc"), 8, 0xFFFFFFFF)), u"abc");
    // Size and maximum cover the whole destination, including the text already there. 12 bytes are
    // six units: "abc", two more and the terminator.
    EXPECT_EQ(str(UnicodeAppendSafe(buf, p16(u"defgh"), 12, 0xFFFFFFFF)), u"abcde");
    EXPECT_EQ(str(UnicodeAppendSafe(buf, p16(u"x"), 16, 5)), u"abcde"); // holds the maximum
    // Case mapping is one character to one, so U+00DF stays as it is instead of becoming "SS".
    EXPECT_EQ(str(Unicode2UpperCopySafe(buf, p16(u"stra\u00dfe\u00ff"), 16, 0xFFFFFFFF)), u"STRA\u00dfE\u0178");
    EXPECT_EQ(str(Unicode2LowerCopySafe(buf, p16(u"\U00010400X"), 16, 0xFFFFFFFF)), u"\U00010428x");
    EXPECT_LT(UnicodeCompare(p16(u"\uff21"), p16(u"\U00010400")), 0);
    EXPECT_EQ(UnicodeCompareSafe(p16(u"abcX"), p16(u"abcY"), 3), 0);
    EXPECT_NE(UnicodeCompareSafe(p16(u"abcX"), p16(u"abcY"), 4), 0);
    const std::u16string hay = u"x,y;z";
    EXPECT_EQ(UnicodeFindDelimiter(p16(hay), p16(u";,")), p16(hay) + 1);
    EXPECT_EQ(UnicodeFindString(p16(hay), p16(u"y;")), p16(hay) + 2);

    std::u16string text = u"a,,b";
    uint16_t *state = nullptr;
    std::vector<std::u16string> tokens;
    // The text is passed on every turn, but the state, once set, decides where to go on. Unlike
    // unicode_strtok_r, this keeps the empty token between two delimiters.
    while (uint16_t *t = UnicodeTokenize(reinterpret_cast<uint16_t *>(text.data()), ',', &state))
        tokens.push_back(str(t));
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"", u"b"}));
    std::u16string pairs = u"a\U0001F3B5b";
    // The state must be null again for the next call to start on the new text.
    state = nullptr;
    EXPECT_EQ(str(UnicodeTokenize(reinterpret_cast<uint16_t *>(pairs.data()), 0x1F3B5, &state)), u"a");
    EXPECT_EQ(str(UnicodeTokenize(nullptr, 0x1F3B5, &state)), u"b");

    const uint16_t *pos = p16(s);
    uint32_t c;
    std::vector<uint32_t> seen;
    while (UnicodeAdvancePtr(&pos, &c))
        seen.push_back(c);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x1F600, 'A', 0xE9}));
    // Counting stops at the terminator, so 9 steps end at unit 4.
    EXPECT_EQ(UnicodeAdvanceCount(p16(s), 9), p16(s) + 4);
    uint32_t visits = 0;
    // A callback that returns true ends the walk and becomes the result. The match is the second
    // character, hence two visits.
    EXPECT_TRUE(UnicodeIterate(p16(s), [](const uint16_t *, void *ref, uint32_t cp, uint32_t index, uint32_t count) {
        ++*static_cast<uint32_t *>(ref);
        return cp == 'A' && index == 1 && count == 3;
    }, &visits));
    EXPECT_EQ(visits, 2u);
    uint16_t *dup = UnicodeDuplicate(p16(s));
    EXPECT_EQ(str(dup), s);
    // The duplicate belongs to the caller and is released with the library's own function.
    MemoryDeallocate(dup);

    char utf8[16];
    UString2UTF8CopySafe(utf8, p16(s), sizeof utf8, 0xFFFFFFFF);
    EXPECT_STREQ(utf8, "\xf0\x9f\x98\x80" "A\xc3\xa9");
    EXPECT_EQ(UString2UTF8ByteCount(p16(s)), 7u);
    EXPECT_EQ(UTF8_2UStringByteCount(utf8), 8u);
    wchar_t wide[8];
    UString2WCSCopySafe(wide, p16(s), sizeof wide, 0xFFFFFFFF);
    EXPECT_EQ(std::wstring(wide), L"\U0001F600A\u00e9");
    // Three characters at 4 bytes each, which needs a 32-bit wchar_t.
    EXPECT_EQ(UString2WCSByteCount(p16(s)), 12u);
    uint16_t back[8] = {'>', 0};
    EXPECT_EQ(str(WCS2UStringAppendSafe(back, L"\U0001F600z", sizeof back, 0xFFFFFFFF)), u">\U0001F600z");
}

TEST(ToolsUnicode, LiteralsAreStableAcrossThreads)
{
    Open open;
    EXPECT_EQ(C2UStringLiteral("")[0], 0);
    const uint16_t *hello = C2UStringLiteral("hello");
    EXPECT_EQ(str(hello), u"hello");
    // The pointers are compared, not the text: the same literal must give the same address.
    EXPECT_EQ(C2UStringLiteral("hello"), hello);
    EXPECT_EQ(str(WCS2UStringLiteral(L"w\U0001F3B5")), u"w\U0001F3B5");
    // Eight threads asking for the same fresh literals at once each get the one cached string.
    const std::vector<std::string> names = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
    std::vector<std::vector<const uint16_t *>> got(8);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            // Each thread waits until all eight have started, so that their first requests for a
            // name overlap.
            while (ready < 8)
                std::this_thread::yield();
            for (const std::string &n : names)
                got[size_t(t)].push_back(C2UStringLiteral(n.c_str()));
        });
    }
    for (auto &th : threads)
        th.join();
    for (size_t i = 0; i < names.size(); ++i) {
        std::set<const uint16_t *> distinct;
        for (const auto &g : got)
            distinct.insert(g[i]);
        EXPECT_EQ(distinct.size(), 1u) << names[i];
    }
}
