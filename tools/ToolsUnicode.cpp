/*
 * Implements UTF-16 string handling: copying, appending, comparing, tokenizing, walking, case
 * mapping, conversion between encodings, cached literals and printf-like formatting. Much of the
 * scanning and all the conversion between encodings is passed to the unicode_, count_ and convert_
 * helpers, while readAt and write16 do the local work of joining and splitting surrogate pairs.
 * Bounded copies take a size in bytes and a limit in code points, and roomUnits sets a
 * terminator's place aside. Formatting runs from UnicodeFormatVarg through readDirective and
 * putConversion into one Out, which enforces both limits. The literal functions share two caches
 * and a ring of fallback buffers, which are touched only inside the critical region.
 */
#include "ToolsUnicode.h"

#include "ToolsAtomic.h"
#include "ToolsEncoding.h"
#include "ToolsFormatDirective.h"
#include "ToolsHashTable.h"
#include "ToolsMemory.h"
#include "ToolsUTFStrings.h"

#include <cstring>

// The wide-string functions below cast wchar_t pointers to uint32_t pointers, which only works
// while both have the same size.
static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32");

namespace {

bool isHigh(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool isLow(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The code point at s and its units (a pair only when both halves are there).
uint32_t readAt(const uint16_t *s, uint32_t *units)
{
    // Reading s[1] stays within the string: a high surrogate is not zero, so at worst s[1] is the
    // terminator, which is not a low surrogate.
    if (isHigh(s[0]) && isLow(s[1])) {
        *units = 2;
        // Each half carries ten bits above a base of 0x10000. For D83D DE00 this is 0xF400 + 0x200
        // + 0x10000 = 0x1F600.
        return ((uint32_t(s[0]) - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00) + 0x10000;
    }
    *units = 1;
    return s[0];
}

// The inverse of readAt; answers the units written, 1 or 2, so d needs space for two. An unpaired
// surrogate goes through the one-unit path unchanged, so copying keeps it as it was. 0x1F600
// becomes 0xF600 after the subtraction, which splits into D83D and DE00.
uint32_t write16(uint32_t c, uint16_t *d)
{
    if (c > 0xFFFF) {
        d[0] = uint16_t(0xD800 + ((c - 0x10000) >> 10));
        d[1] = uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        return 2;
    }
    d[0] = uint16_t(c);
    return 1;
}

uint32_t unitsOf(const uint16_t *s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Units that fit a Safe destination of size bytes, without its terminator.
uint32_t roomUnits(uint32_t size)
{
    // An odd last byte is dropped before the terminator's unit is taken off: size 7 gives 6 / 2 -
    // 1 = 2 units of text.
    return size < 2 ? 0 : (size & ~1u) / 2 - 1;
}

// Copies code points through map, never splitting one; answers units written.
template <typename Map>
uint16_t *copyMapped(uint16_t *d, const uint16_t *s, uint32_t size, uint32_t maxChars, Map map)
{
    // With less than one whole unit there is no place even for a terminator, so the destination is
    // left untouched. In all other cases it ends up terminated, and a null source gives an empty
    // string. The pointer answered is d itself.
    if (!d || size < 2)
        return d;
    const uint32_t room = roomUnits(size);
    uint32_t n = 0, chars = 0;
    while (s && *s && (maxChars == 0xFFFFFFFFu || chars < maxChars)) {
        uint32_t units;
        const uint32_t c = map(readAt(s, &units));
        uint16_t out[2];
        const uint32_t need = write16(c, out);
        // n never exceeds room, so the subtraction cannot wrap. The size tested is that of the
        // mapped character. With one unit left, a pair ends the copy altogether, and a shorter
        // character after it is not pulled forward.
        if (need > room - n)
            break;
        d[n++] = out[0];
        if (need == 2)
            d[n++] = out[1];
        s += units;
        ++chars;
    }
    d[n] = 0;
    return d;
}

// --- Literal caches ---

HashTable *gLiteralCache = nullptr, *gWideLiteralCache = nullptr;
// Fallback storage for literals that could not be cached. The slots are reused in turn, so such a
// string is overwritten by the eighth fallback after it.
uint16_t gImplicitBuffer[8][256];
uint32_t gImplicitIndex = 0;
uint16_t gImplicitEmpty[1] = {0};

// Holds the critical region for the lifetime of the object, so each return path in literal leaves
// it again.
struct Region {
    Region() { AtomicEnterCritical(nullptr); }
    ~Region() { AtomicLeaveCritical(nullptr); }
};

// Looks the literal up, or converts and caches it, inside the process-wide region: several
// threads ask for the same literals at once and each must get the one cached string.
const uint16_t *literal(HashTable *&cache, const void *key, uint32_t keyBytes, const uint16_t *converted,
                        uint32_t units)
{
    Region region;
    if (!cache)
        cache = HashCreate(kHashBinary | kHashUnique | kHashLarge);
    // The cache is created on first use. If that fails, the literal still gets a string from the
    // fallback buffers, and the next call tries to create the cache again.
    if (cache) {
        if (const void *hit = HashLookupBinary(cache, key, keyBytes, nullptr, nullptr))
            return static_cast<const uint16_t *>(hit);
        // The converted text lives in the caller's stack frame, so after adding it the entry is
        // looked up again to answer the cache's pointer instead of that one. The length includes
        // the terminator.
        if (HashAppendBinary(cache, key, keyBytes, converted, (units + 1) * 2) == 0)
            return static_cast<const uint16_t *>(HashLookupBinary(cache, key, keyBytes, nullptr, nullptr));
    }
    uint16_t *buffer = gImplicitBuffer[gImplicitIndex];
    gImplicitIndex = (gImplicitIndex + 1) % 8;
    memcpy(buffer, converted, (units + 1) * 2);
    return buffer;
}

// --- Formatter ---

struct Out {
    uint16_t *d;
    uint64_t room; // bytes
    uint32_t count;
    uint32_t written = 0; // units
    bool done = false;

    // A character is written only while the room exceeds its size.
    bool put(uint32_t c)
    {
        // Once one character has been refused, all later ones are too, so the output is a prefix
        // of the full text with no gaps. The padding loops also watch this flag, which keeps a
        // huge width from spinning on after the output is full.
        if (done)
            return false;
        const uint32_t bytes = c > 0xFFFF ? 4 : 2;
        // The comparison is strict. A format call with size 8 starts with room 6, takes two
        // one-unit characters (6 to 4 to 2) and refuses the third.
        if (count == 0 || room <= bytes) {
            done = true;
            return false;
        }
        written += write16(c, d + written);
        // room falls by bytes and count by code points, so a surrogate pair uses up 4 of the one
        // and 1 of the other. A count of all ones means no limit and must not be decremented.
        room -= bytes;
        if (count != 0xFFFFFFFFu)
            --count;
        return true;
    }
};

using namespace tools_format;

uint32_t macToUnicode(uint8_t b)
{
    // ASCII bytes map to themselves. For the others, a result of 0 is taken to mean no mapping and
    // the encoding's substitute is used.
    if (b < 128)
        return b;
    const uint32_t c = Char8_2UnicodePoint(b);
    return c ? c : EncodingGetSubstitute();
}

void putNumber(Out &out, uint64_t magnitude, bool negative, bool isSigned, unsigned base, uint32_t flags,
               int64_t width, int64_t precision)
{
    char digits[72];
    int n = 0;
    // Digits are collected lowest first and put out in reverse at the end. Zero yields no digits
    // here, so its "0" comes from the padding below. The longest case, 64 bits in octal, needs 22
    // places.
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[n++] = "0123456789ABCDEF"[v % base];
    if (magnitude == 0 && precision == 0 && (flags & kSpace)) {
        out.put(' ');
        return;
    }
    // The sign is put before the padding and is not counted in the width. A plus sign is left out
    // for zero.
    if (negative)
        out.put('-');
    else if ((flags & kPlus) && magnitude != 0 && (isSigned || base == 10))
        out.put('+');
    // The minimum number of digits is the precision, or 1 if that is negative, and a larger width
    // raises it. Both pad with zeros: 42 with width 5 gives 00042, and -42 gives -00042. Zero with
    // precision 0 and no width gives no digits.
    int64_t shown = n > (precision < 0 ? 1 : precision) ? n : (precision < 0 ? 1 : precision);
    if (width > shown)
        shown = width;
    for (int64_t i = n; i < shown && !out.done; ++i)
        out.put('0');
    while (n > 0 && !out.done)
        out.put(uint32_t(digits[--n]));
}

// A string argument: its code points come from next(); length is its whole length in code
// points.
template <typename Next> void putString(Out &out, uint64_t length, uint32_t flags, int64_t width, int64_t precision, Next next)
{
    // The precision limits the code points taken from the argument, not bytes or units.
    uint64_t taken = length;
    if (precision >= 0 && uint64_t(precision) < taken)
        taken = uint64_t(precision);
    // A negative width makes the field as long as the whole string, even when the precision
    // shortens the text: length 5 and precision 2 give three blanks and two characters.
    uint64_t field = width >= 0 ? uint64_t(width) : length;
    // Clipping the field to the remaining count keeps leading blanks from using up the limit
    // before the text. With count 4, width 10 and three characters, one blank is put instead of
    // seven.
    if (out.count != 0xFFFFFFFFu && field > out.count)
        field = out.count;
    const uint64_t pad = field > taken ? field - taken : 0;
    if (!(flags & kMinus))
        for (uint64_t i = 0; i < pad && !out.done; ++i)
            out.put(' ');
    for (uint64_t i = 0; i < taken && !out.done; ++i)
        out.put(next());
    if (flags & kMinus)
        for (uint64_t i = 0; i < pad && !out.done; ++i)
            out.put(' ');
}

const uint16_t kWideNull[] = {'<', 'N', 'U', 'L', 'L', '>', 0};

// Copies the directive from its '%' to end as it stands (one the formatter does not know).
void copyDirective(Out &out, const uint16_t *directive, const uint16_t *end)
{
    // Goes unit by unit, so a surrogate pair in the directive counts as two characters against the
    // limit.
    for (const uint16_t *q = directive; q < end && !out.done; ++q)
        out.put(*q);
}

// A long length: a UTF-16 string; '#': a length-prefixed string; else a C string, "<NULL>" for
// none. Single bytes are in the Mac Roman encoding.
void putStringArgument(Out &out, const Directive &d, va_list *args)
{
    // The argument list is passed by pointer so that the caller sees each argument consumed here
    // and the next directive reads the following one.
    const void *s = va_arg(*args, const void *);
    if (d.length != Length::Int) {
        const auto *w = s ? static_cast<const uint16_t *>(s) : kWideNull;
        const uint16_t *q = w;
        // The lambda holds q by reference and moves it one code point per call. The length is
        // counted first, so the string must be terminated even when a precision is given.
        putString(out, UnicodeGetCharCount(w), d.flags, d.width, d.precision, [&q] {
            uint32_t u;
            const uint32_t c = readAt(q, &u);
            q += u;
            return c;
        });
    } else if (d.flags & kHash) {
        // The first byte is the length and the text follows it, so zero bytes within the text are
        // put out too. A null pointer counts as length 0, and q is then never read.
        const auto *ps = static_cast<const uint8_t *>(s);
        const uint8_t *q = ps ? ps + 1 : nullptr;
        putString(out, ps ? ps[0] : 0, d.flags, d.width, d.precision, [&q] { return macToUnicode(*q++); });
    } else {
        const auto *cs = reinterpret_cast<const uint8_t *>(s ? static_cast<const char *>(s) : "<NULL>");
        const uint8_t *q = cs;
        // strlen runs over the whole string before the precision is applied, so a precision does
        // not replace the terminator.
        putString(out, strlen(reinterpret_cast<const char *>(cs)), d.flags, d.width, d.precision,
                  [&q] { return macToUnicode(*q++); });
    }
}

// One conversion; directive..end is the whole directive as written.
void putConversion(Out &out, uint32_t conversion, const Directive &d, const uint16_t *directive,
                   const uint16_t *end, va_list *args)
{
    switch (conversion) {
    case 'd':
    case 'i': {
        int64_t v = d.length == Length::LongLong ? int64_t(va_arg(*args, long long))
                    : d.length == Length::Long   ? int64_t(va_arg(*args, long))
                                                 : int64_t(va_arg(*args, int));
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude,
        // 2 to the power 63, does not fit int64_t.
        const uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        putNumber(out, magnitude, v < 0, true, 10, d.flags, d.width, d.precision);
        break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        const uint64_t v = d.length == Length::LongLong ? uint64_t(va_arg(*args, unsigned long long))
                           : d.length == Length::Long   ? uint64_t(va_arg(*args, unsigned long))
                                                        : uint64_t(va_arg(*args, unsigned));
        const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
        // The plus flag is kept for decimal only; octal and hexadecimal output never shows a sign.
        putNumber(out, v, false, false, base, conversion == 'u' ? d.flags : d.flags & ~kPlus, d.width, d.precision);
        break;
    }
    case 'c': {
        const int v = va_arg(*args, int);
        out.put(d.length == Length::Int ? macToUnicode(uint8_t(v & 0xFF)) : uint32_t(v));
        break;
    }
    case 's':
        putStringArgument(out, d, args);
        break;
    case 'p': {
        char text[10];
        pointerText(va_arg(*args, void *), text);
        // All ten characters of the array are put; none is taken as a terminator.
        for (char c : text)
            out.put(uint32_t(c));
        break;
    }
    case 'n': {
        int32_t *where = va_arg(*args, int32_t *);
        // Stores the number of UTF-16 units written so far, so a surrogate pair counts as 2. A
        // null pointer is consumed from the arguments and ignored.
        if (where)
            *where = int32_t(out.written);
        break;
    }
    default:
        // No argument is consumed for an unknown conversion.
        copyDirective(out, directive, end);
        break;
    }
}

} // namespace

extern "C" {

uint32_t UnicodeGetByteCount(const uint16_t *string)
{
    return string ? unicode_bytecount(string) : 0;
}

uint32_t UnicodeGetCharCount(const uint16_t *string)
{
    return string ? unicode_charcount(string) : 0;
}

uint32_t UnicodeGetByteCountFromChars(const uint16_t *string, uint32_t n)
{
    return unicode_bytecount_limit(string, n);
}

uint32_t UnicodeGetCharCountFromBytes(const uint16_t *string, uint32_t bytes)
{
    return unicode_charcount_limit(string, bytes);
}

// The index counts code points, so each call walks from the start. An index at or past the end
// answers 0. The string must not be null.
uint32_t UnicodeGetCharByIndex(const uint16_t *string, uint32_t index)
{
    for (uint32_t i = 0; *string; ++i) {
        uint32_t units;
        const uint32_t c = readAt(string, &units);
        if (i == index)
            return c;
        string += units;
    }
    return 0;
}

uint16_t *UnicodeCopy(uint16_t *destination, const uint16_t *source)
{
    return unicode_strcpy(destination, source);
}

uint16_t *UnicodeAppend(uint16_t *destination, const uint16_t *source)
{
    // The helper answers a position past the copied terminator, so its result is dropped in favour
    // of the start of the string.
    unicode_strcat(destination, source);
    return destination;
}

uint16_t *UnicodeCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    if (!destination || size < 2)
        return destination;
    // When no character limit is set and the whole source fits, it is moved in one block,
    // terminator included; memmove allows the two to overlap. Otherwise copyMapped cuts the text
    // between code points.
    if (source && maxChars == 0xFFFFFFFFu) {
        const uint32_t n = unitsOf(source);
        if (n <= roomUnits(size)) {
            memmove(destination, source, (n + 1) * 2);
            return destination;
        }
    }
    return copyMapped(destination, source, size, maxChars, [](uint32_t c) { return c; });
}

uint16_t *UnicodeAppendSafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    if (!destination || size < 2)
        return destination;
    const uint32_t room = roomUnits(size);
    uint32_t n = 0;
    // The scan stops at room, so an unterminated destination is not read past its size. In that
    // case, or when it is already full, it is returned unchanged.
    while (n < room && destination[n])
        ++n;
    // maxChars limits the whole result, not just the added part, so the code points already there
    // are subtracted below.
    const uint32_t chars = unicode_charcount_limit(destination, n * 2);
    if (n >= room || (maxChars != 0xFFFFFFFFu && chars >= maxChars))
        return destination;
    // The copy starts on the old terminator with the bytes that remain. For size 10 and two units
    // present, 6 bytes are left: two more units and the terminator.
    UnicodeCopySafe(destination + n, source, size - n * 2,
                    maxChars == 0xFFFFFFFFu ? maxChars : maxChars - chars);
    return destination;
}

uint16_t *UTF16_2UStringCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    return UnicodeCopySafe(destination, source, size, maxChars);
}

uint16_t *UString2UTF16CopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    return UnicodeCopySafe(destination, source, size, maxChars);
}

uint32_t UString2UTF16ByteCount(const uint16_t *string)
{
    return UnicodeGetByteCount(string);
}

uint32_t UTF16_2UStringByteCount(const uint16_t *string)
{
    return UnicodeGetByteCount(string);
}

int32_t UnicodeCompare(const uint16_t *a, const uint16_t *b)
{
    return unicode_strncmp(a, 0xFFFFFFFF, b, 0xFFFFFFFF);
}

int32_t UnicodeCompareSafe(const uint16_t *a, const uint16_t *b, uint32_t n)
{
    auto unitsFor = [n](const uint16_t *s) {
        const uint32_t all = unitsOf(s);
        const uint32_t bytes = unicode_bytecount_limit(s, n);
        // unicode_bytecount_limit includes the terminator when the string ends before n code
        // points. For "ab" and n = 5 it gives 6 bytes, or 3 units, which is clipped to 2 so that
        // the terminator is not compared.
        return bytes / 2 > all ? all : bytes / 2;
    };
    return unicode_strncmp(a, unitsFor(a), b, unitsFor(b));
}

uint16_t *UnicodeFindString(const uint16_t *string, const uint16_t *pattern)
{
    return unicode_strstr(string, pattern);
}

uint16_t *UnicodeFindDelimiter(const uint16_t *string, const uint16_t *set)
{
    return unicode_strpbrk(string, set);
}

uint16_t *UnicodeTokenize(uint16_t *string, uint32_t delimiter, uint16_t **state)
{
    // Stored in the state once the last token has been handed out. Being non-null but empty, it
    // makes the next call answer null instead of starting again on string.
    static uint16_t empty[1] = {0};
    // A non-null state takes precedence over string, so the caller must set it to null before the
    // first call.
    uint16_t *s = *state ? *state : string;
    if (!s || !*s)
        return nullptr;
    uint16_t d[3] = {0, 0, 0};
    const uint32_t units = write16(delimiter, d);
    for (uint16_t *p = s; *p; ++p) {
        // The delimiter is overwritten in place, both units of it if it is a pair. Adjacent
        // delimiters give empty tokens, but one at the very end does not: "a,,b," yields "a", ""
        // and "b".
        if (p[0] == d[0] && (units == 1 || p[1] == d[1])) {
            for (uint32_t k = 0; k < units; ++k)
                p[k] = 0;
            *state = p + units;
            return s;
        }
    }
    *state = empty;
    return s;
}

const uint16_t *UnicodeAdvance(const uint16_t *string, uint32_t *codePoint)
{
    uint32_t units;
    const uint32_t c = readAt(string, &units);
    if (codePoint)
        *codePoint = c;
    // At the terminator the position stays put, so repeated calls keep answering 0 and never run
    // past the end.
    return c ? string + units : string;
}

bool UnicodeAdvancePtr(const uint16_t **position, uint32_t *codePoint)
{
    uint32_t c;
    *position = UnicodeAdvance(*position, &c);
    if (codePoint)
        *codePoint = c;
    // False means the terminator was reached; the code point is then 0 and the position has not
    // moved.
    return c != 0;
}

// Moves by n code points but stops at the terminator if the string is shorter.
const uint16_t *UnicodeAdvanceCount(const uint16_t *string, uint32_t n)
{
    for (uint32_t i = 0; i < n && *string; ++i) {
        uint32_t units;
        readAt(string, &units);
        string += units;
    }
    return string;
}

bool UnicodeIterate(const uint16_t *string, UnicodeIterateProcPtr proc, void *refCon)
{
    const uint32_t count = UnicodeGetCharCount(string);
    const uint16_t *p = string;
    for (uint32_t i = 0; *p; ++i) {
        uint32_t units;
        const uint32_t c = readAt(p, &units);
        // The callback gets the string's start, the code point, its index and the total, the last
        // two in code points. Answering true stops the walk and becomes the result; an empty
        // string answers false without a call.
        if (proc(string, refCon, c, i, count))
            return true;
        p += units;
    }
    return false;
}

uint16_t *Unicode2UpperCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    return copyMapped(destination, source, size, maxChars, unicode_toupper);
}

uint16_t *Unicode2LowerCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    return copyMapped(destination, source, size, maxChars, unicode_tolower);
}

uint16_t *UnicodeDuplicate(const uint16_t *string)
{
    // A null string is duplicated as an empty one, so a null result means only that the allocation
    // failed. The caller owns the copy.
    const uint32_t n = string ? unitsOf(string) : 0;
    auto *copy = static_cast<uint16_t *>(MemoryAllocate((n + 1) * 2));
    if (copy) {
        if (n)
            memcpy(copy, string, n * 2);
        copy[n] = 0;
    }
    return copy;
}

const uint16_t *C2UStringLiteral(const char *literalText)
{
    // Null and empty literals share one static empty string and never reach the cache.
    if (!literalText || !*literalText)
        return gImplicitEmpty;
    uint16_t converted[257];
    uint32_t n = 0;
    // Each byte becomes the unit of the same value, unlike the formatter, which maps bytes from
    // Mac Roman. The cast to uint8_t prevents sign extension: byte 0xE9 gives 0x00E9, not 0xFFE9.
    for (; literalText[n] && n < 256; ++n)
        converted[n] = uint8_t(literalText[n]);
    converted[n] = 0;
    return literal(gLiteralCache, literalText, uint32_t(strlen(literalText) + 1), converted, n);
}

const uint16_t *WCS2UStringLiteral(const wchar_t *literalText)
{
    if (!literalText || !*literalText)
        return gImplicitEmpty;
    uint16_t converted[256];
    // The text is cut to what fits 256 units with the terminator.
    convert_UTF32_to_UTF16(converted, reinterpret_cast<const uint32_t *>(literalText), sizeof converted, 0xFFFFFFFF,
                           true);
    // The key is the whole literal, so two long ones that differ only after the cut get separate
    // entries. Wide literals have their own cache because keys are raw bytes, and the same bytes
    // can stand for different text in each kind.
    return literal(gWideLiteralCache, literalText, uint32_t((wcslen(literalText) + 1) * sizeof(wchar_t)),
                   converted, unitsOf(converted));
}

uint32_t UString2UTF8ByteCount(const uint16_t *string)
{
    // All ones means up to the terminator. The result leaves out the converted text's own
    // terminator, so a caller sizing a buffer must add it; the same holds for the conversion
    // counts below.
    return count_UTF16_to_UTF8(string, 0xFFFFFFFF);
}

uint32_t UTF8_2UStringByteCount(const char *string)
{
    return count_UTF8_to_UTF16(reinterpret_cast<const uint8_t *>(string), 0xFFFFFFFF);
}

uint32_t UString2UTF32ByteCount(const uint16_t *string)
{
    return count_UTF16_to_UTF32(string, 0xFFFFFFFF);
}

uint32_t UTF32_2UStringByteCount(const uint32_t *string)
{
    return count_UTF32_to_UTF16(string, 0xFFFFFFFF);
}

uint32_t WCS2UStringByteCount(const wchar_t *string)
{
    return count_UTF32_to_UTF16(reinterpret_cast<const uint32_t *>(string), 0xFFFFFFFF);
}

uint32_t UString2WCSByteCount(const uint16_t *string)
{
    return count_UTF16_to_UTF32(string, 0xFFFFFFFF);
}

char *UString2UTF8CopySafe(char *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    convert_UTF16_to_UTF8(reinterpret_cast<uint8_t *>(destination), source, size, maxChars, true);
    return destination;
}

uint16_t *UTF8_2UStringCopySafe(uint16_t *destination, const char *source, uint32_t size, uint32_t maxChars)
{
    return convert_UTF8_to_UTF16(destination, reinterpret_cast<const uint8_t *>(source), size, maxChars, true);
}

uint32_t *UString2UTF32CopySafe(uint32_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    return convert_UTF16_to_UTF32(destination, source, size, maxChars, true);
}

uint16_t *UTF32_2UStringCopySafe(uint16_t *destination, const uint32_t *source, uint32_t size, uint32_t maxChars)
{
    return convert_UTF32_to_UTF16(destination, source, size, maxChars, true);
}

uint16_t *WCS2UStringCopySafe(uint16_t *destination, const wchar_t *source, uint32_t size, uint32_t maxChars)
{
    return convert_UTF32_to_UTF16(destination, reinterpret_cast<const uint32_t *>(source), size, maxChars, true);
}

wchar_t *UString2WCSCopySafe(wchar_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    convert_UTF16_to_UTF32(reinterpret_cast<uint32_t *>(destination), source, size, maxChars, true);
    return destination;
}

// Works as UnicodeAppendSafe does, with maxChars again limiting the whole result, but converts the
// added part from UTF-32.
uint16_t *WCS2UStringAppendSafe(uint16_t *destination, const wchar_t *source, uint32_t size, uint32_t maxChars)
{
    if (!destination || size < 2)
        return destination;
    const uint32_t room = roomUnits(size);
    uint32_t n = 0;
    while (n < room && destination[n])
        ++n;
    const uint32_t chars = unicode_charcount_limit(destination, n * 2);
    if (n >= room || (maxChars != 0xFFFFFFFFu && chars >= maxChars))
        return destination;
    WCS2UStringCopySafe(destination + n, source, size - n * 2, maxChars == 0xFFFFFFFFu ? maxChars : maxChars - chars);
    return destination;
}

uint16_t *UnicodeFormatVarg(uint16_t *destination, uint32_t size, uint32_t maxChars, const uint16_t *format,
                            va_list arguments)
{
    if (!destination || size < 2)
        return destination;
    // The terminator's 2 bytes are taken off first, so the final store at out.written is always
    // within size.
    Out out{destination, uint64_t(size & ~1u) - 2, maxChars};
    va_list args;
    // Work goes on in a copy, so the caller's list is not advanced. A local va_list is also needed
    // to take its address, since the parameter may be an array type that has decayed to a pointer.
    va_copy(args, arguments);
    // Index 6 is the terminator of "<NULL>", so a null format acts as an empty string.
    const uint16_t *p = format ? format : kWideNull + 6;
    // Directives after the point where the output is full are not processed at all, so a later %n
    // stores nothing.
    while (*p && !out.done && out.count != 0 && out.room != 0) {
        uint32_t units;
        const uint32_t c = readAt(p, &units);
        if (c != '%') {
            out.put(c);
            p += units;
            continue;
        }
        // The start of the directive is kept so that an unknown or unfinished one can be copied
        // out as written.
        const uint16_t *directive = p++;
        if (*p == '%') {
            out.put('%');
            ++p;
            continue;
        }
        Directive d = readDirective(p, &args, false);
        if (d.length == Length::Short)
            d.length = Length::Int; // read as 32 bits, not truncated
        const uint32_t conversion = *p;
        // The format ended inside a directive: its text is copied as it stands, and p must not
        // step over the terminator.
        if (conversion == 0) {
            copyDirective(out, directive, p);
            break;
        }
        ++p;
        putConversion(out, conversion, d, directive, p, &args);
    }
    va_end(args);
    destination[out.written] = 0;
    return destination;
}

uint16_t *UnicodeFormat(uint16_t *destination, const uint16_t *format, ...)
{
    va_list args;
    va_start(args, format);
    // The largest even size serves as no limit, so the caller must provide a destination large
    // enough for the whole result.
    UnicodeFormatVarg(destination, 0xFFFFFFFEu, 0xFFFFFFFFu, format, args);
    va_end(args);
    return destination;
}

uint16_t *UnicodeFormatSafe(uint16_t *destination, uint32_t size, uint32_t maxChars, const uint16_t *format, ...)
{
    va_list args;
    va_start(args, format);
    UnicodeFormatVarg(destination, size, maxChars, format, args);
    va_end(args);
    return destination;
}

} // extern "C"
