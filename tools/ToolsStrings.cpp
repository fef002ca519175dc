/*
 * Formats printf-style text into bounded buffers and supplies C string and length-prefixed string
 * helpers, along with text forms of numbers, bytes and timestamps. StringFormat and
 * StringFormatSafe both hand their argument lists to StringFormatVarg, which copies plain
 * characters and sends each directive through readDirective and formatConversion. The formatting
 * helpers write through one Sink, which holds the remaining room, so truncation is decided in a
 * single place. StringFromSeconds builds on the same formatter after TimerSeconds2Date has split
 * the timestamp. Nothing is kept between calls; even the tokenizer leaves its position with the
 * caller.
 */
#include "ToolsStrings.h"

#include "ToolsErrors.h"
#include "ToolsFormatDirective.h"
#include "ToolsTimers.h"

#include <cstring>

namespace {

// Output of the formatter: count starts at the size and falls before each character; at 0
// output stops, so at most size - 1 characters are written.
struct Sink {
    char *dst;
    uint64_t count;
    uint32_t written = 0;
    bool full = false;

    void put(char c)
    {
        if (full)
            return;
        // The count is tested before the store, which keeps one byte free for the terminator. With
        // size 4 and "abcdef", a, b and c take the count to 1, and d brings it to 0 and sets full,
        // leaving "abc".
        if (--count == 0) {
            full = true;
            return;
        }
        dst[written++] = c;
    }
    void repeat(char c, uint64_t n)
    {
        for (uint64_t i = 0; i < n && !full; ++i)
            put(c);
    }
};

using namespace tools_format;

// Collects the digits lowest first, then writes sign, width padding, precision zeros and the
// digits in reverse. With magnitude 42, width 6 and precision 4, shown is 4, so two spaces, two
// zeros and "42" give "  0042".
void formatNumber(Sink &out, uint64_t magnitude, bool negative, bool isSigned, unsigned base, bool upper,
                  uint32_t flags, int64_t width, int64_t precision)
{
    char digits[72];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint64_t v = magnitude; v != 0; v /= base)
        digits[n++] = set[v % base];
    // Zero produces no digits in the loop above, so this minimum of 1 is what prints it as "0". An
    // explicit precision of 0 drops even that digit.
    const int64_t minDigits = precision < 0 ? 1 : precision;
    if (magnitude == 0 && precision == 0 && (flags & kSpace)) {
        out.put(' ');
        return;
    }
    if (negative)
        out.put('-');
    else if ((flags & kPlus) && magnitude != 0 && (isSigned || base == 10))
        out.put('+');
    const int64_t shown = n > minDigits ? n : minDigits;
    if (width > shown)
        out.repeat((flags & kZero) ? '0' : ' ', uint64_t(width - shown));
    out.repeat('0', uint64_t(shown - n));
    while (n > 0 && !out.full)
        out.put(digits[--n]);
}

// Precision limits how many characters are taken, and the padding goes before the text, or after
// it with kMinus. Width 5 and precision 2 on "hello" give three spaces and "he".
void formatString(Sink &out, const char *s, uint64_t length, uint32_t flags, int64_t width, int64_t precision)
{
    uint64_t taken = length;
    if (precision >= 0 && uint64_t(precision) < taken)
        taken = uint64_t(precision);
    uint64_t field = width >= 0 ? uint64_t(width) : length;
    if (field > out.count)
        field = out.count; // no wider than what can still be written
    const uint64_t pad = field > taken ? field - taken : 0;
    if (!(flags & kMinus))
        out.repeat(' ', pad);
    for (uint64_t i = 0; i < taken && !out.full; ++i)
        out.put(s[i]);
    if (flags & kMinus)
        out.repeat(' ', pad);
}

constexpr const char *kMonths1[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Only the longer names are shortened here, and to uneven lengths, so code using this table can't
// assume three letters.
constexpr const char *kMonths2[12] = {"Jan", "Feb", "March", "April", "May", "June",
                                      "July", "Aug", "Sept", "Oct", "Nov", "Dec"};
constexpr const char *kMonths3[12] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};

// Changes ASCII letters only, whose two cases lie 32 apart ('a' is 97, 'A' is 65). Other bytes,
// including those of multibyte characters, pass through whatever the locale.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 32) : c;
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// Copies the directive from its '%' to end as it stands (one the formatter does not know).
void copyDirective(Sink &out, const char *directive, const char *end)
{
    for (const char *q = directive; q < end && !out.full; ++q)
        out.put(*q);
}

// The type read from the list must match what the caller passed, or later arguments are read from
// the wrong place.
void formatSigned(Sink &out, const Directive &d, va_list *args)
{
    int64_t v;
    if (d.length == Length::LongLong)
        v = va_arg(*args, long long);
    else if (d.length == Length::Long)
        v = va_arg(*args, long);
    else if (d.length == Length::Short)
        v = short(va_arg(*args, int));
    else
        v = va_arg(*args, int);
    // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose positive
    // counterpart doesn't fit in int64_t.
    const uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    formatNumber(out, magnitude, v < 0, true, 10, false, d.flags, d.width, d.precision);
}

void formatUnsigned(Sink &out, char conversion, const Directive &d, va_list *args)
{
    uint64_t v;
    if (d.length == Length::LongLong)
        v = va_arg(*args, unsigned long long);
    else if (d.length == Length::Long)
        v = va_arg(*args, unsigned long);
    else if (d.length == Length::Short)
        v = uint16_t(va_arg(*args, unsigned));
    else
        v = va_arg(*args, unsigned);
    const unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
    formatNumber(out, v, false, false, base, conversion == 'X', conversion == 'u' ? d.flags : d.flags & ~kPlus,
                 d.width, d.precision);
}

// '#': a length-prefixed string; else a C string, "<NULL>" for none.
void formatStringArgument(Sink &out, const Directive &d, va_list *args)
{
    const void *s = va_arg(*args, const void *);
    // The first byte holds the length and the text starts right after it, so {3, 'a', 'b', 'c'}
    // prints "abc" with no terminator needed. A null pointer prints as an empty string, not as
    // "<NULL>".
    if (d.flags & kHash) {
        const auto *ps = static_cast<const unsigned char *>(s);
        formatString(out, ps ? reinterpret_cast<const char *>(ps + 1) : "", ps ? ps[0] : 0, d.flags, d.width,
                     d.precision);
    } else {
        const char *cs = s ? static_cast<const char *>(s) : "<NULL>";
        // The length is measured before precision is applied, so the argument must be terminated
        // even when precision would cut it short.
        formatString(out, cs, strlen(cs), d.flags, d.width, d.precision);
    }
}

// One conversion; directive..end is the whole directive as written.
void formatConversion(Sink &out, char conversion, const Directive &d, const char *directive, const char *end,
                      va_list *args)
{
    switch (conversion) {
    case 'd':
    case 'i':
        formatSigned(out, d, args);
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        formatUnsigned(out, conversion, d, args);
        break;
    case 'c':
        out.put(char(va_arg(*args, int) & 0xFF));
        break;
    case 's':
        formatStringArgument(out, d, args);
        break;
    case 'p': {
        char text[10];
        pointerText(va_arg(*args, void *), text);
        // All ten characters are written, with no stop at a zero byte, so pointerText has to fill
        // the whole array.
        for (char c : text)
            out.put(c);
        break;
    }
    case 'n': {
        int32_t *where = va_arg(*args, int32_t *);
        // Stores the number of characters really written so far. A null pointer skips the store,
        // but its argument has still been consumed.
        if (where)
            *where = int32_t(out.written);
        break;
    }
    default:
        copyDirective(out, directive, end);
        break;
    }
}

} // namespace

extern "C" {

// Returns the number of characters written without the terminator. Unlike vsnprintf, it doesn't
// report the length that untruncated output would have had. A null destination or zero size
// returns 0 and writes nothing; a null format gives an empty string.
int32_t StringFormatVarg(char *destination, uint32_t size, const char *format, va_list arguments)
{
    if (!destination || size == 0)
        return 0;
    Sink out{destination, size};
    va_list args;
    // The helpers take the list by pointer, so each one continues where the last stopped. Working
    // on a copy leaves the caller's own list where it was.
    va_copy(args, arguments);
    const char *p = format ? format : "";
    while (*p && !out.full) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        const char *directive = p++;
        if (*p == '%') {
            out.put('%');
            ++p;
            continue;
        }
        // Leaves p on the conversion character. It needs the argument list because a '*' takes its
        // number from there, ahead of the value to be converted.
        const Directive d = readDirective(p, &args, true);
        const char conversion = *p;
        if (conversion == 0) {
            copyDirective(out, directive, p); // a directive cut off by the end of the format
            break;
        }
        ++p;
        formatConversion(out, conversion, d, directive, p, &args);
    }
    va_end(args);
    // Always fits, since the sink stops at size - 1 characters.
    destination[out.written] = 0;
    return int32_t(out.written);
}

int32_t StringFormat(char *destination, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Passes the largest possible size, so in practice nothing is cut off. The caller must provide
    // room for the full result and its terminator.
    const int32_t n = StringFormatVarg(destination, 0xFFFFFFFFu, format, args);
    va_end(args);
    return n;
}

int32_t StringFormatSafe(char *destination, uint32_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t n = StringFormatVarg(destination, size, format, args);
    va_end(args);
    return n;
}

uint32_t StringGetLength(const char *string)
{
    return string ? uint32_t(strlen(string)) : 0;
}

char *StringCopy(char *destination, const char *source)
{
    return strcpy(destination, source);
}

char *StringAppend(char *destination, const char *source)
{
    return strcat(destination, source);
}

// The size is that of the whole buffer, terminator included: size 4 turns "hello" into "hel". The
// result is terminated unless size is 0, when destination is left untouched.
char *StringCopySafe(char *destination, const char *source, uint32_t size)
{
    if (size == 0)
        return destination;
    uint32_t i = 0;
    for (; i + 1 < size && source[i]; ++i)
        destination[i] = source[i];
    destination[i] = 0;
    return destination;
}

// The size covers the whole buffer, not the space left. With size 8, appending "xyz" to "abcde"
// leaves 3 bytes for the copy and gives "abcdexy".
char *StringAppendSafe(char *destination, const char *source, uint32_t size)
{
    uint32_t n = 0;
    while (n < size && destination[n])
        ++n;
    // No terminator was found within size, so there is no end to append at and the buffer stays as
    // it is.
    if (n >= size)
        return destination;
    StringCopySafe(destination + n, source, size - n);
    return destination;
}

int32_t StringCompare(const char *a, const char *b)
{
    const int r = strcmp(a, b);
    // Reduces the result to -1, 0 or 1, since strcmp promises only its sign.
    return (r > 0) - (r < 0);
}

int32_t StringCompareSafe(const char *a, const char *b, uint32_t n)
{
    const int r = strncmp(a, b, n);
    return (r > 0) - (r < 0);
}

char *StringFindString(const char *string, const char *pattern)
{
    // An empty pattern counts as not found, whereas strstr would return the start of the string.
    if (!pattern || !*pattern)
        return nullptr;
    return const_cast<char *>(strstr(string, pattern));
}

char *StringFindDelimiter(const char *string, const char *set)
{
    const char *p = strpbrk(string, set);
    return const_cast<char *>(p);
}

// Cuts the string in place and keeps its position in *state, which must be null on the first call;
// after that, string is ignored. Splitting "a,,b" at ',' returns "a", "", "b" and then null. A
// trailing delimiter adds no empty token.
char *StringTokenize(char *string, char delimiter, char **state)
{
    static char empty[1] = {0};
    char *s = *state ? *state : string;
    if (!s || !*s)
        return nullptr;
    char *d = strchr(s, delimiter);
    // With a zero delimiter strchr finds the terminator, and d + 1 would point past the string, so
    // that case takes the rest as the last token.
    if (delimiter != 0 && d) {
        *d = 0;
        *state = d + 1;
    } else {
        *state = empty;
    }
    return s;
}

// The caller owns the returned block. A null string gives an empty copy, so a null result means
// that the allocation failed.
char *StringDuplicate(const char *string)
{
    const uint32_t n = StringGetLength(string);
    auto *copy = static_cast<char *>(MemoryAllocate(n + 1));
    if (copy)
        memcpy(copy, string ? string : "", n + 1);
    return copy;
}

char *String2UpperCopySafe(char *destination, const char *source, uint32_t size)
{
    // The copy comes first because the case change works in place and runs until the terminator.
    StringCopySafe(destination, source, size);
    return String2Upper(destination);
}

char *String2LowerCopySafe(char *destination, const char *source, uint32_t size)
{
    StringCopySafe(destination, source, size);
    return String2Lower(destination);
}

char *String2Upper(char *string)
{
    for (char *p = string; *p; ++p)
        *p = upper(*p);
    return string;
}

char *String2Lower(char *string)
{
    for (char *p = string; *p; ++p)
        *p = lower(*p);
    return string;
}

// Digits come out lowest first and are then reversed: 407 is collected as 7, 0, 4. The loop runs
// at least once, so 0 gives "0". Destination needs up to 11 bytes, for ten digits and the
// terminator.
char *StringFromNumber(char *destination, uint32_t value)
{
    char digits[12];
    int n = 0;
    do
        digits[n++] = char('0' + value % 10);
    while ((value /= 10) != 0);
    for (int i = 0; i < n; ++i)
        destination[i] = digits[n - 1 - i];
    destination[n] = 0;
    return destination;
}

// Reads leading decimal digits and stops at the first other character, so "12ab" gives 12, while a
// leading space or sign gives 0. Values beyond 32 bits wrap around.
uint32_t StringToNumber(const char *string)
{
    uint32_t v = 0;
    for (const char *p = string; *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + uint32_t(*p - '0');
    return v;
}

// Dumps one row of 16 bytes and returns the offset of the next, so a caller can loop until it
// reaches length. Positions past the end show as ':', which keeps rows equally wide. Either output
// may be null; hex needs 37 bytes (32 digits, 4 spaces, terminator) and text needs 17.
uint32_t StringFromBytes(const void *bytes, uint32_t length, uint32_t offset, char *hex, char *text)
{
    const auto *b = static_cast<const uint8_t *>(bytes);
    char *h = hex, *t = text;
    for (uint32_t i = 0; i < 16; ++i) {
        // Widened to 64 bits so that an offset near the 32-bit limit can't wrap round and pass the
        // length test.
        const uint64_t at = uint64_t(offset) + i;
        const bool inside = at < length;
        if (h) {
            *h++ = inside ? "0123456789ABCDEF"[b[at] >> 4] : ':';
            *h++ = inside ? "0123456789ABCDEF"[b[at] & 0xF] : ':';
            if (i % 4 == 3)
                *h++ = ' ';
        }
        if (t)
            *t++ = !inside ? ':' : (b[at] >= 0x20 && b[at] <= 0x7E) ? char(b[at]) : '*';
    }
    if (h)
        *h = 0;
    if (t)
        *t = 0;
    return offset + 16;
}

char *StringFromSeconds(char *destination, uint32_t seconds, uint32_t style)
{
    int32_t year, month, day, hour, minute, second;
    TimerSeconds2Date(seconds, &year, &month, &day, &hour, &minute, &second);
    // Both parts start empty, so a style that selects no time or no date simply leaves that part
    // out.
    char time[24] = "", date[40] = "";
    const uint32_t timeStyle = style & 0xF0000;
    if (timeStyle == kStringTimeSeconds || timeStyle == kStringTimeMinutes) {
        const bool h24 = style & kStringTime24Hour;
        // On the 12-hour clock, hours 0 and 12 both show as 12, and 13 shows as 1 with " PM".
        const long shownHour = h24 ? hour % 24 : (hour % 12 == 0 ? 12 : hour % 12);
        const char *suffix = h24 ? "" : hour < 12 ? " AM" : " PM";
        if (timeStyle == kStringTimeSeconds)
            StringFormatSafe(time, sizeof time, "%.*ld:%.2ld:%.2ld%s", h24 ? 2 : 1, shownHour, long(minute),
                             long(second), suffix);
        else
            StringFormatSafe(time, sizeof time, "%.*ld:%.2ld%s", h24 ? 2 : 1, shownHour, long(minute), suffix);
    }
    const uint32_t dateStyle = style & 0xF;
    const bool dayFirst = style & kStringDateDayFirst;
    const char *suffix = "";
    if (style & kStringDateOrdinal) {
        const int last = day % 10;
        suffix = last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
    }
    if (dateStyle == kStringDateShortYear || dateStyle == kStringDateLongYear) {
        const char *f = dateStyle == kStringDateShortYear ? "%d/%d/%.2ld" : "%d/%d/%.4ld";
        StringFormatSafe(date, sizeof date, f, dayFirst ? day : month, dayFirst ? month : day, long(year));
    } else if (dateStyle >= kStringDateAbbreviated && dateStyle <= kStringDateLong) {
        const char *const *names = dateStyle == kStringDateAbbreviated ? kMonths1
                                   : dateStyle == kStringDateMedium    ? kMonths2
                                                                       : kMonths3;
        // Months count from 1, so TimerSeconds2Date must deliver 1 to 12 here.
        const char *name = names[month - 1];
        // For 5 March 2024 in the long style with ordinals, day first gives "5th March 2024" and
        // otherwise "March 5th, 2024".
        if (dayFirst)
            StringFormatSafe(date, sizeof date, "%d%s %s %.4ld", day, suffix, name, long(year));
        else
            StringFormatSafe(date, sizeof date, "%s %d%s, %.4ld", name, day, suffix, long(year));
    }
    destination[0] = 0;
    strcat(destination, time);
    if (*time && *date)
        strcat(destination, " ");
    strcat(destination, date);
    return destination;
}

char *P2CStringCopy(char *destination, const unsigned char *source)
{
    // The length is read before the move, because in a conversion in place the first character
    // overwrites it.
    const uint8_t n = source[0];
    memmove(destination, source + 1, n);
    destination[n] = 0;
    return destination;
}

unsigned char *C2PStringCopy(unsigned char *destination, const char *source)
{
    size_t n = strlen(source);
    // One length byte can't express more than 255, so longer text is cut.
    if (n > 255)
        n = 255;
    memmove(destination + 1, source, n);
    // Written after the move, since in place this byte is still the first character of the source.
    // The converted string takes the same n + 1 bytes as before.
    destination[0] = uint8_t(n);
    return destination;
}

char *P2CString(unsigned char *string)
{
    return P2CStringCopy(reinterpret_cast<char *>(string), string);
}

unsigned char *C2PString(char *string)
{
    return C2PStringCopy(reinterpret_cast<unsigned char *>(string), string);
}

unsigned char *PStringCopy(unsigned char *destination, const unsigned char *source)
{
    memmove(destination, source, size_t(source[0]) + 1);
    return destination;
}

unsigned char *PStringAppend(unsigned char *destination, const unsigned char *source)
{
    // The combined length must fit in one byte. Appending 10 characters to 250 leaves room for 5,
    // and the length becomes 255.
    const uint32_t room = 255u - destination[0];
    const uint32_t n = source[0] < room ? source[0] : room;
    memmove(destination + 1 + destination[0], source + 1, n);
    // Updated last, because the old length gives the position where the new text goes.
    destination[0] = uint8_t(destination[0] + n);
    return destination;
}

} // extern "C"
