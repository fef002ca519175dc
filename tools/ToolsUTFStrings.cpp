/*
 * Measures, searches, compares, splits and case-maps zero-terminated UTF-16 strings, and converts
 * between UTF-8, UTF-16 and UTF-32. The string functions step by code point through codePointAt,
 * which lets an unpaired surrogate stand as a character of its own. The conversions pair a decoder
 * with an encoder: the decoder reports illegal input as kIllegal and takes one unit, and the
 * encoder writes the replacement character for it. Counting runs the same decoders and encoders
 * without writing, so sizes agree with what a conversion produces. UTF-8 to UTF-16 has its own
 * faster loop, used for both counting and writing.
 */
#include "ToolsUTFStrings.h"

#include "ToolsPrivate.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Covers the code points from start to start + length that lie a multiple of step from start;
// delta is added to each. Start 0x100, step 2, length 4 and delta 1 would map 0x100, 0x102 and
// 0x104 and leave 0x101 alone. Rows must be sorted by start, and step must not be 0 unless length
// is.
struct CaseRow {
    uint16_t start;
    uint8_t step;
    uint8_t length;
    int16_t delta;
};

#include "ToolsCaseTables.inc"

bool isHigh(uint32_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool isLow(uint32_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

// The code point at s (with `available` units readable) and its length in units.
uint32_t codePointAt(const uint16_t *s, uint32_t available, uint32_t *units)
{
    if (available >= 2 && isHigh(s[0]) && isLow(s[1])) {
        *units = 2;
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((uint32_t(s[0]) - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00);
    }
    *units = 1;
    return s[0];
}

uint32_t lengthOf(const uint16_t *s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Compares whole code points, so two characters that share only a high surrogate do not match.
bool inSet(uint32_t c, const uint16_t *set)
{
    const uint32_t n = lengthOf(set);
    for (uint32_t i = 0; i < n;) {
        uint32_t units;
        if (codePointAt(set + i, n - i, &units) == c)
            return true;
        i += units;
    }
    return false;
}

uint32_t mapCase(uint32_t c, const CaseRow *rows, size_t count)
{
    size_t lo = 0, hi = count;
    while (lo < hi) { // the last row whose start is at most c
        const size_t mid = (lo + hi) / 2;
        if (rows[mid].start <= c)
            lo = mid + 1;
        else
            hi = mid;
    }
    // No row starts at or below c.
    if (lo == 0)
        return c;
    const CaseRow &r = rows[lo - 1];
    // Only the nearest row is tried, so a row hidden behind a later start would not be found:
    // ranges must not overlap.
    if (c > uint32_t(r.start) + r.length)
        return c;
    // Testing length first keeps a single-character row from dividing by its step.
    if (r.length != 0 && (c - r.start) % r.step != 0)
        return c;
    return uint32_t(int32_t(c) + r.delta);
}

// Ranges that the case functions return unchanged without a table search. A table row inside them
// would have no effect.
bool passedOver(uint32_t c)
{
    return (c >= 0x0600 && c <= 0x1DFF) || (c >= 0x2000 && c <= 0x20FF) || (c >= 0x2200 && c <= 0x23FF) ||
           (c >= 0x2500 && c <= 0xFEFF);
}

// Lies above U+10FFFF, so it cannot be confused with a decoded character.
constexpr uint32_t kIllegal = 0xFFFFFFFF;

// Decoders: the next code point (kIllegal for an illegal unit, which then takes one unit) and the
// source units it takes; 0 units at the terminator or the end of the source.
uint32_t decode8(const uint8_t *s, uint64_t available, uint32_t *units)
{
    *units = 0;
    if (available == 0 || s[0] == 0)
        return 0;
    const uint8_t b = s[0];
    *units = 1;
    if (b < 0x80)
        return b;
    uint32_t need, cp;
    uint8_t lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. For the same
    // reason E0 and F0 raise the lower bound of the second byte below.
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return kIllegal;
    }
    // A sequence cut off by the end is illegal, and its remaining bytes are then judged one at a
    // time.
    if (available < 1 + uint64_t(need))
        return kIllegal;
    // E2 82 AC builds 0x2, 0x82, 0x20AC. A terminator fails the range test before anything after
    // it is read. On failure the length stays 1, so E2 82 41 yields two illegal units and then the
    // letter A.
    for (uint32_t i = 1; i <= need; ++i) {
        const uint8_t c = s[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF))
            return kIllegal;
        cp = (cp << 6) | (c & 0x3F);
    }
    *units = 1 + need;
    return cp;
}

uint32_t decode16(const uint16_t *s, uint64_t available, uint32_t *units)
{
    *units = 0;
    if (available == 0 || s[0] == 0)
        return 0;
    *units = 1;
    const uint32_t u = s[0];
    if (isHigh(u)) {
        // The second unit may be read even with an unlimited length, since the first is not zero
        // and so at worst the terminator follows.
        if (available >= 2 && isLow(s[1])) {
            *units = 2;
            return 0x10000 + ((u - 0xD800) << 10) + (uint32_t(s[1]) - 0xDC00);
        }
        return kIllegal;
    }
    return isLow(u) ? kIllegal : u;
}

uint32_t decode32(const uint32_t *s, uint64_t available, uint32_t *units)
{
    *units = 0;
    if (available == 0 || s[0] == 0)
        return 0;
    *units = 1;
    const uint32_t u = s[0];
    // Surrogate values are not characters in UTF-32, not even as a pair.
    return (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) ? kIllegal : u;
}

// Encoders: units the code point takes, written to d when it is given.
uint32_t encode8(uint32_t cp, uint8_t *d)
{
    if (cp == kIllegal)
        cp = kUnicodeReplacement;
    if (cp < 0x80) {
        if (d)
            d[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        if (d) {
            d[0] = uint8_t(0xC0 | (cp >> 6));
            d[1] = uint8_t(0x80 | (cp & 0x3F));
        }
        return 2;
    }
    if (cp < 0x10000) {
        if (d) {
            d[0] = uint8_t(0xE0 | (cp >> 12));
            d[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            d[2] = uint8_t(0x80 | (cp & 0x3F));
        }
        return 3;
    }
    if (d) {
        d[0] = uint8_t(0xF0 | (cp >> 18));
        d[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
        d[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        d[3] = uint8_t(0x80 | (cp & 0x3F));
    }
    return 4;
}

uint32_t encode16(uint32_t cp, uint16_t *d)
{
    if (cp == kIllegal)
        cp = kUnicodeReplacement;
    if (cp < 0x10000) {
        if (d)
            d[0] = uint16_t(cp);
        return 1;
    }
    if (d) {
        // The inverse of the decoding: 0x1F600 less 0x10000 is 0xF600, giving D83D and DE00.
        d[0] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
        d[1] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    return 2;
}

uint32_t encode32(uint32_t cp, uint32_t *d)
{
    if (d)
        d[0] = cp == kIllegal ? uint32_t(kUnicodeReplacement) : cp;
    return 1;
}

// UTF-8 to UTF-16 in one pass over n bytes, writing when Write is set (else only counting): at
// most room units and limit code points, stopping before the first character that does not fit.
// A zero byte within n is illegal (one 0x13), not the end. Answers the units; *read gets the
// bytes used. While a whole block of source, room and characters is left, ASCII goes 16 bytes at
// a time and two- and three-byte characters are decoded inline; the end goes one character at a
// time with every limit checked.
template <bool Write>
size_t utf8ToUtf16(uint16_t *d, size_t room, const uint8_t *s, size_t n, uint64_t limit, size_t *read)
{
    constexpr size_t kBlock = 16;
    uint64_t chars = 0;
    size_t i = 0, w = 0;
    for (;;) {
        // The limits are compared by subtraction, so a room of SIZE_MAX or a limit of UINT64_MAX
        // cannot overflow. One pass uses at most 16 source bytes, units and characters, so nothing
        // inside needs its own check.
        while (n - i >= kBlock && room - w >= kBlock && limit - chars >= kBlock) {
            const uint8_t b = s[i];
            if (b != 0 && b < 0x80) {
                size_t run = kBlock;
#ifdef __SSE2__
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                // Sets one bit for each byte that is zero or has its top bit set; 0 means sixteen
                // plain ASCII characters.
                const int stop = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128())));
                if (stop == 0) {
                    if (Write) {
                        // Interleaving with zero bytes widens each byte to a 16-bit unit, the low
                        // eight bytes first and then the high eight.
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + w), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + w + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
                    }
                } else {
                    // The lowest set bit is the length of the leading ASCII run: three letters
                    // followed by C3 give 3. The first byte has already passed the test, so the
                    // run is at least 1 and the loop advances.
                    run = size_t(__builtin_ctz(unsigned(stop)));
                    if (Write)
                        for (size_t k = 0; k < run; ++k)
                            d[w + k] = s[i + k];
                }
#else
                run = 1;
                while (run < kBlock && s[i + run] != 0 && s[i + run] < 0x80)
                    ++run;
                if (Write)
                    for (size_t k = 0; k < run; ++k)
                        d[w + k] = s[i + k];
#endif
                i += run;
                w += run;
                chars += run;
                continue;
            }
            // At least 16 bytes are left, so the second and third bytes can be read before the
            // lead byte is judged.
            const uint8_t c1 = s[i + 1];
            if (b >= 0xC2 && b <= 0xDF && (c1 & 0xC0) == 0x80) {
                if (Write)
                    d[w] = uint16_t(((b & 0x1F) << 6) | (c1 & 0x3F));
                i += 2;
                ++w;
                ++chars;
                continue;
            }
            const uint8_t c2 = s[i + 2];
            // The narrower second-byte bounds for E0 and ED match decode8, so overlong forms and
            // surrogates fall through to it and come out illegal.
            if (b >= 0xE0 && b <= 0xEF && c1 >= (b == 0xE0 ? 0xA0 : 0x80) && c1 <= (b == 0xED ? 0x9F : 0xBF) &&
                (c2 & 0xC0) == 0x80) {
                if (Write)
                    d[w] = uint16_t(((b & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F));
                i += 3;
                ++w;
                ++chars;
                continue;
            }
            // Four-byte, illegal and zero bytes end up here. A zero must not go to decode8, which
            // would answer 0 units and leave the loop standing still.
            uint32_t taken = 1;
            uint32_t cp = b == 0 ? kIllegal : decode8(s + i, n - i, &taken);
            w += Write ? encode16(cp, d + w) : encode16(cp, nullptr);
            i += taken;
            ++chars;
        }
        if (i == n || chars == limit)
            break;
        uint32_t taken = 1;
        const uint32_t cp = s[i] == 0 ? kIllegal : decode8(s + i, n - i, &taken);
        const size_t need = encode16(cp, nullptr);
        // The need is measured before writing, so a surrogate pair is never split: with one unit
        // left it is dropped whole and its bytes stay unread.
        if (need > room - w)
            break;
        if (Write)
            encode16(cp, d + w);
        w += need;
        i += taken;
        ++chars;
    }
    *read = i;
    return w;
}

} // namespace

// A maxChars of all ones means no limit. No terminator is written; that is left to the caller.
size_t ToolsConvertUTF8ToUTF16(uint16_t *d, size_t room, const uint8_t *s, size_t n, uint32_t maxChars, size_t *read)
{
    return utf8ToUtf16<true>(d, room, s, n, maxChars == 0xFFFFFFFFu ? UINT64_MAX : maxChars, read);
}

namespace {

// Bytes the converted text needs, without a terminator. sizeBytes limits the source, a trailing
// partial unit being ignored, and all ones means up to the terminator. The sum is kept in 64 bits
// and capped at 0xFFFFFFFF.
template <typename S, typename D>
uint32_t countAll(const S *source, uint32_t sizeBytes, uint32_t (*decode)(const S *, uint64_t, uint32_t *),
                  uint32_t (*encode)(uint32_t, D *))
{
    if (!source)
        return 0;
    uint64_t available = sizeBytes == 0xFFFFFFFFu ? UINT64_MAX : sizeBytes / sizeof(S);
    uint64_t bytes = 0;
    for (;;) {
        uint32_t units;
        const uint32_t cp = decode(source, available, &units);
        if (units == 0)
            break;
        bytes += encode(cp, nullptr) * sizeof(D);
        source += units;
        available -= units;
    }
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytes);
}

// The source must end in a zero unit, as only the destination has a size. That size is in bytes: 6
// bytes of UTF-16 with a terminator leave room for 2 units, so a letter followed by a surrogate
// pair yields the letter alone. A null source gives an empty string.
template <typename S, typename D>
D *convertAll(D *destination, const S *source, uint32_t destinationSize, uint32_t maxChars, bool terminate,
              uint32_t (*decode)(const S *, uint64_t, uint32_t *), uint32_t (*encode)(uint32_t, D *))
{
    if (!destination)
        return destination;
    uint32_t room = destinationSize / sizeof(D);
    if (terminate) {
        if (room == 0)
            return destination; // not even the terminator fits
        room -= 1;
    }
    uint32_t written = 0, chars = 0;
    if (source) {
        while (maxChars == 0xFFFFFFFFu || chars < maxChars) {
            uint32_t units;
            const uint32_t cp = decode(source, UINT64_MAX, &units);
            if (units == 0)
                break;
            const uint32_t need = encode(cp, nullptr);
            // Stops at the first character that does not fit and does not try shorter ones after
            // it, so the result is a prefix of the text.
            if (need > room - written)
                break;
            encode(cp, destination + written);
            written += need;
            source += units;
            ++chars;
        }
    }
    if (terminate)
        destination[written] = 0;
    return destination;
}

} // namespace

extern "C" {

uint32_t unicode_bytecount(const uint16_t *string)
{
    return lengthOf(string) * 2;
}

// A surrogate pair counts once and an unpaired surrogate counts as one character.
uint32_t unicode_charcount(const uint16_t *string)
{
    const uint32_t n = lengthOf(string);
    uint32_t chars = 0;
    for (uint32_t i = 0; i < n; ++chars) {
        uint32_t units;
        codePointAt(string + i, n - i, &units);
        i += units;
    }
    return chars;
}

// Bytes taken by the first n characters. If the string ends sooner, the terminator is included:
// two letters give 4 for n = 2 but 6 for n = 5.
uint32_t unicode_bytecount_limit(const uint16_t *string, uint32_t n)
{
    uint32_t i = 0;
    for (uint32_t chars = 0; chars < n; ++chars) {
        if (string[i] == 0)
            return (i + 1) * 2;
        uint32_t units;
        codePointAt(string + i, string[i + 1] ? 2 : 1, &units);
        i += units;
    }
    return i * 2;
}

// The limit is in bytes and an odd last byte is ignored. A letter and a surrogate pair count as 2
// within 6 bytes but as 1 within 4.
uint32_t unicode_charcount_limit(const uint16_t *string, uint32_t bytes)
{
    const uint32_t limit = bytes / 2;
    uint32_t chars = 0;
    for (uint32_t i = 0; i < limit && string[i] != 0; ++chars) {
        uint32_t units;
        codePointAt(string + i, string[i + 1] ? 2 : 1, &units);
        if (i + units > limit)
            break; // a pair cut by the limit
        i += units;
    }
    return chars;
}

uint16_t *unicode_strcpy(uint16_t *destination, const uint16_t *source)
{
    uint32_t i = 0;
    do
        destination[i] = source[i];
    while (source[i++] != 0);
    return destination;
}

// Answers the address just past the copied terminator, not the destination. The destination needs
// room for both strings, and the two must not overlap.
uint16_t *unicode_strcat(uint16_t *destination, const uint16_t *source)
{
    uint16_t *d = destination + lengthOf(destination);
    uint32_t i = 0;
    do
        d[i] = source[i];
    while (source[i++] != 0);
    return d + i;
}

uint16_t *unicode_strpbrk(const uint16_t *string, const uint16_t *set)
{
    const uint32_t n = lengthOf(string);
    for (uint32_t i = 0; i < n;) {
        uint32_t units;
        if (inSet(codePointAt(string + i, n - i, &units), set))
            return const_cast<uint16_t *>(string + i);
        i += units;
    }
    return nullptr;
}

// The result counts 16-bit units, not characters, so it can be added to the string pointer.
uint32_t unicode_strcspn(const uint16_t *string, const uint16_t *set)
{
    const uint16_t *p = unicode_strpbrk(string, set);
    return p ? uint32_t(p - string) : lengthOf(string);
}

uint32_t unicode_strspn(const uint16_t *string, const uint16_t *set)
{
    const uint32_t n = lengthOf(string);
    uint32_t i = 0;
    while (i < n) {
        uint32_t units;
        if (!inSet(codePointAt(string + i, n - i, &units), set))
            break;
        i += units;
    }
    return i;
}

// Compares units, then rejects a match that would cut a surrogate pair at either end. An empty
// pattern matches at the start.
uint16_t *unicode_strstr(const uint16_t *string, const uint16_t *pattern)
{
    const uint32_t m = lengthOf(pattern);
    if (m == 0)
        return const_cast<uint16_t *>(string);
    const uint32_t n = lengthOf(string);
    // Because i + m is at most n, the unit read just after a match is at worst the terminator.
    for (uint32_t i = 0; i + m <= n; ++i) {
        uint32_t k = 0;
        while (k < m && string[i + k] == pattern[k])
            ++k;
        if (k < m)
            continue;
        if (i > 0 && isLow(string[i]) && isHigh(string[i - 1]))
            continue; // starts on the low half of a pair
        if (isHigh(string[i + m - 1]) && isLow(string[i + m]))
            continue; // ends on the high half of one
        return const_cast<uint16_t *>(string + i);
    }
    return nullptr;
}

// Compares by code point; lengths are in units, and all ones means up to the terminator. The sign
// carries the order, and the size of the result has no fixed meaning.
int32_t unicode_strncmp(const uint16_t *a, uint32_t lengthA, const uint16_t *b, uint32_t lengthB)
{
    const bool toTerminators = lengthA == 0xFFFFFFFFu && lengthB == 0xFFFFFFFFu;
    if (lengthA == 0xFFFFFFFFu)
        lengthA = lengthOf(a);
    if (lengthB == 0xFFFFFFFFu)
        lengthB = lengthOf(b);
    const uint32_t common = lengthA < lengthB ? lengthA : lengthB;
    uint32_t i = 0;
    while (i < common && a[i] == b[i])
        ++i;
    if (i == common) {
        // With both strings terminated, the shorter one supplies a 0: "ab" against "a" gives 98.
        // With explicit lengths the answer is -1, 0 or 1.
        if (toTerminators)
            return int32_t(i < lengthA ? a[i] : 0) - int32_t(i < lengthB ? b[i] : 0);
        return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
    }
    int32_t c1 = a[i], c2 = b[i];
    // Plain unit order would put U+FF5E after every surrogate pair, although its code point is
    // lower. Lowering units outside a pair by 0x2800 moves them below 0xD800: FF5E becomes D75E,
    // less than D83D. If either unit is below 0xD800 the plain difference is already right.
    if (c1 >= 0xD800 && c2 >= 0xD800) {
        auto inPair = [](const uint16_t *s, uint32_t length, uint32_t at) {
            if (isHigh(s[at]))
                return at + 1 < length && isLow(s[at + 1]);
            // When the high halves are equal the first difference is at the low half, so the
            // partner is looked for one unit back.
            if (isLow(s[at]))
                return at > 0 && isHigh(s[at - 1]);
            return false;
        };
        if (!inPair(a, lengthA, i))
            c1 -= 0x2800;
        if (!inPair(b, lengthB, i))
            c2 -= 0x2800;
    }
    return c1 - c2;
}

// Cuts tokens out of the string in place; pass the string first and null afterwards, with the same
// state. Leading separators are skipped, so ",a,,b" split at commas yields "a", "b" and then null.
// The state is left on the terminator, so further calls keep answering null.
uint16_t *unicode_strtok_r(uint16_t *string, const uint16_t *set, uint16_t **state)
{
    uint16_t *s = string ? string : *state;
    if (!s)
        return nullptr;
    s += unicode_strspn(s, set);
    if (*s == 0) {
        *state = s;
        return nullptr;
    }
    uint16_t *end = s + unicode_strcspn(s, set);
    if (*end != 0) {
        uint32_t units;
        codePointAt(end, end[1] ? 2 : 1, &units);
        // A separator outside the 16-bit range takes two units; both are cleared so that the next
        // token does not start on its low half.
        for (uint32_t k = 0; k < units; ++k)
            end[k] = 0;
        *state = end + units;
    } else {
        *state = end;
    }
    return s;
}

bool unicode_isdigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

bool unicode_iswhite(uint32_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xFEFF;
}

// A character that is no digit gives 0, just like '0', so callers who must tell them apart test
// unicode_isdigit first.
uint32_t unicode_char2digit(uint32_t c)
{
    return unicode_isdigit(c) ? c - '0' : 0;
}

// Answers 0 when the base cannot express the digit; 35 in base 36 gives 'Z'.
uint32_t unicode_digit2char(uint32_t digit, uint32_t base)
{
    if (base > 36 || digit >= base)
        return 0;
    return digit < 10 ? '0' + digit : 'A' + (digit - 10);
}

uint32_t unicode_toupper(uint32_t c)
{
    if (c >= 'a' && c <= 'z')
        return c - 32;
    if (c < 0x80 || passedOver(c))
        return c;
    // These lower-case letters lie beyond the 16-bit table and sit 40 above their capitals:
    // 0x10428 gives 0x10400.
    if (c >= 0x10428 && c <= 0x1044F)
        return c - 40;
    if (c > 0xFFFF)
        return c;
    return mapCase(c, gToUpper, sizeof gToUpper / sizeof gToUpper[0]);
}

uint32_t unicode_tolower(uint32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if (c < 0x80 || passedOver(c))
        return c;
    // The reverse of the range in unicode_toupper: 0x10400 gives 0x10428.
    if (c >= 0x10400 && c <= 0x10427)
        return c + 40;
    if (c > 0xFFFF)
        return c;
    return mapCase(c, gToLower, sizeof gToLower / sizeof gToLower[0]);
}

uint32_t count_UTF8_to_UTF16(const uint8_t *source, uint32_t size)
{
    if (!source)
        return 0;
    // The text is cut at its first zero here, because the shared loop treats a zero byte as an
    // illegal character rather than an end.
    const size_t n = strnlen(reinterpret_cast<const char *>(source), size == 0xFFFFFFFFu ? SIZE_MAX : size);
    size_t read = 0;
    const uint64_t units = utf8ToUtf16<false>(nullptr, SIZE_MAX, source, n, UINT64_MAX, &read);
    return units * 2 > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(units * 2);
}

// The size is in bytes, not units. Each unpaired surrogate counts three bytes, the length of its
// replacement.
uint32_t count_UTF16_to_UTF8(const uint16_t *source, uint32_t size)
{
    return countAll<uint16_t, uint8_t>(source, size, decode16, encode8);
}

uint32_t count_UTF32_to_UTF16(const uint32_t *source, uint32_t size)
{
    return countAll<uint32_t, uint16_t>(source, size, decode32, encode16);
}

uint32_t count_UTF16_to_UTF32(const uint16_t *source, uint32_t size)
{
    return countAll<uint16_t, uint32_t>(source, size, decode16, encode32);
}

uint16_t *convert_UTF8_to_UTF16(uint16_t *destination, const uint8_t *source, uint32_t destinationSize,
                                uint32_t maxChars, bool terminate)
{
    if (!destination)
        return destination;
    size_t room = destinationSize / 2;
    if (terminate) {
        if (room == 0)
            return destination; // not even the terminator fits
        room -= 1;
    }
    size_t written = 0;
    if (source) {
        // The whole source is measured first, even when the destination has room for only part of
        // it.
        const size_t n = strlen(reinterpret_cast<const char *>(source));
        size_t read = 0;
        written = ToolsConvertUTF8ToUTF16(destination, room, source, n, maxChars, &read);
    }
    if (terminate)
        destination[written] = 0;
    return destination;
}

uint8_t *convert_UTF16_to_UTF8(uint8_t *destination, const uint16_t *source, uint32_t destinationSize,
                               uint32_t maxChars, bool terminate)
{
    return convertAll<uint16_t, uint8_t>(destination, source, destinationSize, maxChars, terminate, decode16, encode8);
}

// Source values above 0x10FFFF and surrogates come out as the replacement character; those from
// 0x10000 up need room for two units.
uint16_t *convert_UTF32_to_UTF16(uint16_t *destination, const uint32_t *source, uint32_t destinationSize,
                                 uint32_t maxChars, bool terminate)
{
    return convertAll<uint32_t, uint16_t>(destination, source, destinationSize, maxChars, terminate, decode32,
                                          encode16);
}

uint32_t *convert_UTF16_to_UTF32(uint32_t *destination, const uint16_t *source, uint32_t destinationSize,
                                 uint32_t maxChars, bool terminate)
{
    return convertAll<uint16_t, uint32_t>(destination, source, destinationSize, maxChars, terminate, decode16,
                                          encode32);
}

} // extern "C"
