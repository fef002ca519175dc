#pragma once
// Zero-terminated 8-bit strings, Pascal strings (a length byte and at most 255 characters), the
// library's own formatter (its %p, %#s, "<NULL>" and number rules are not the C library's),
// number, dump and date text, and POSIX extended regular expressions over strings and handles.
// Sizes of the Safe operations count the terminator: at most size - 1 characters are written,
// and the result is always terminated. Any thread; a string belongs to one thread at a time.
#include "ToolsMemory.h"

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t StringGetLength(const char *string);
char *StringCopy(char *destination, const char *source);
char *StringAppend(char *destination, const char *source);
char *StringCopySafe(char *destination, const char *source, uint32_t size);
char *StringAppendSafe(char *destination, const char *source, uint32_t size);
int32_t StringCompare(const char *a, const char *b);
int32_t StringCompareSafe(const char *a, const char *b, uint32_t n);
char *StringFindString(const char *string, const char *pattern);  // none for an empty pattern
char *StringFindDelimiter(const char *string, const char *set);
// Successive tokens up to the delimiter (overwritten by a terminator); *state none starts at the
// string. Empty tokens between adjacent delimiters are returned; none when no text remains.
char *StringTokenize(char *string, char delimiter, char **state);
char *StringDuplicate(const char *string); // MemoryAllocate; free with MemoryDeallocate
char *String2UpperCopySafe(char *destination, const char *source, uint32_t size);
char *String2LowerCopySafe(char *destination, const char *source, uint32_t size);
char *String2Upper(char *string);
char *String2Lower(char *string);
char *StringFromNumber(char *destination, uint32_t value); // needs 11 bytes
uint32_t StringToNumber(const char *string);
// One line of a hexadecimal dump of the 16 bytes from the offset: hex needs 37 bytes, text 17;
// either may be none. Answers offset + 16.
uint32_t StringFromBytes(const void *bytes, uint32_t length, uint32_t offset, char *hex, char *text);
// Time and date text by the style bits; needs 64 bytes.
char *StringFromSeconds(char *destination, uint32_t seconds, uint32_t style);

enum {
    kStringTimeSeconds = 0x10000, // hours, minutes and seconds
    kStringTimeMinutes = 0x20000, // hours and minutes
    kStringTime24Hour = 0x1000000,
    kStringDateShortYear = 1,     // month/day/year, the year with at least two digits
    kStringDateLongYear = 2,
    kStringDateAbbreviated = 3,   // Jan, Feb ...
    kStringDateMedium = 4,        // Jan, Feb, March, April ... Sept ...
    kStringDateLong = 5,          // January ...
    kStringDateDayFirst = 0x100,
    kStringDateOrdinal = 0x200,   // 1st, 2nd, 3rd, 4th (by the last digit alone)
};

char *P2CStringCopy(char *destination, const unsigned char *source);
unsigned char *C2PStringCopy(unsigned char *destination, const char *source); // cut at 255
char *P2CString(unsigned char *string);
unsigned char *C2PString(char *string);
unsigned char *PStringCopy(unsigned char *destination, const unsigned char *source);
unsigned char *PStringAppend(unsigned char *destination, const unsigned char *source);

// Answer the number of characters written.
int32_t StringFormat(char *destination, const char *format, ...);
int32_t StringFormatSafe(char *destination, uint32_t size, const char *format, ...);
int32_t StringFormatVarg(char *destination, uint32_t size, const char *format, va_list arguments);

// Options of the pattern operations.
enum {
    kRegExpCaseInsensitive = 1,
    kRegExpLiteral = 2, // the pattern (and for replacement the replacement) is plain text
    kRegExpLineMode = 4, // the next search starts at the next line
    kRegExpAll = 8,      // keep searching after a match
};

typedef struct RegExpMatch {
    uint8_t matched;
    uint32_t start; // bytes from the start of the text
    uint32_t end;
} RegExpMatch;

// A compiled pattern; every pattern argument below is such a block or the pattern text.
// Patterns are POSIX extended expressions. One with back-references (\1 to \9 in the pattern)
// can take time growing steeply with the text's length (matching them is NP-hard): give such
// patterns from the program, never from outside, and keep their texts short.
typedef struct RegExpCompiled RegExpCompiled;
RegExpCompiled *RegExpCreate(const char *pattern, uint32_t options);
int32_t RegExpDispose(RegExpCompiled *pattern);

bool StringRegExp(const char *string, const void *pattern, uint32_t *start, uint32_t *end);
// Fills the ten records (whole match and nine subexpressions) of the last successful search.
bool StringRegExpParam(const char *string, const void *pattern, uint32_t options, uint32_t startPosition,
                       RegExpMatch matches[10]);
// Replaces matches in place, never writing past size; \1 to \9 in the replacement stand for the
// subexpressions. Answers whether anything was replaced.
bool StringRegExpMungeSafe(char *string, uint32_t size, const void *pattern, const char *replacement,
                           uint32_t options, uint32_t startOffset);
// Handle forms: 0 (also for no match), -7001 for a pattern that cannot be compiled or searched,
// -7004 when the engine runs out of memory.
int32_t IndirectRegExp(IndirectHandle handle, const void *pattern, RegExpMatch *match);
int32_t IndirectRegExpParam(IndirectHandle handle, const void *pattern, uint32_t options,
                            uint32_t startPosition, RegExpMatch matches[10]);
int32_t IndirectRegExpMunge(IndirectHandle handle, const void *pattern, const char *replacement,
                            uint32_t options, uint32_t startOffset);

#ifdef __cplusplus
}
#endif
