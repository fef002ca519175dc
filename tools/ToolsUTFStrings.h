#pragma once
// Zero-terminated UTF-16 strings (arrays of uint16_t) and conversions between UTF-8, UTF-16 and
// UTF-32. A high surrogate followed by a low one is one code point; any other surrogate unit
// counts as one by itself. Conversions are strict: each illegal source unit (one byte of UTF-8,
// one 16- or 32-bit unit) becomes the single unit 0x13. Any thread.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kUnicodeReplacement = 0x13, kUnicodeNoLimit = (int32_t)0xFFFFFFFF };

uint32_t unicode_bytecount(const uint16_t *string);
uint32_t unicode_charcount(const uint16_t *string);
// Bytes of the first n code points; when the string ends first, with the terminator's 2 bytes.
uint32_t unicode_bytecount_limit(const uint16_t *string, uint32_t n);
// Code points lying wholly within the first bytes, stopping at the terminator.
uint32_t unicode_charcount_limit(const uint16_t *string, uint32_t bytes);
uint16_t *unicode_strcpy(uint16_t *destination, const uint16_t *source);
// Answers the position just past the copied terminator.
uint16_t *unicode_strcat(uint16_t *destination, const uint16_t *source);
uint16_t *unicode_strpbrk(const uint16_t *string, const uint16_t *set);
uint32_t unicode_strcspn(const uint16_t *string, const uint16_t *set);
uint32_t unicode_strspn(const uint16_t *string, const uint16_t *set);
// Never a match that starts on the low half or ends on the high half of a pair.
uint16_t *unicode_strstr(const uint16_t *string, const uint16_t *pattern);
// Code point order (U+E000 to U+FFFF before the supplementary planes); lengths in units, all
// ones up to the terminator. Negative, 0 or positive.
int32_t unicode_strncmp(const uint16_t *a, uint32_t lengthA, const uint16_t *b, uint32_t lengthB);
uint16_t *unicode_strtok_r(uint16_t *string, const uint16_t *set, uint16_t **state);
bool unicode_isdigit(uint32_t c);
bool unicode_iswhite(uint32_t c);
uint32_t unicode_char2digit(uint32_t c);
uint32_t unicode_digit2char(uint32_t digit, uint32_t base);
// Simple case mapping of the Unicode 4.0 character database.
uint32_t unicode_toupper(uint32_t c);
uint32_t unicode_tolower(uint32_t c);

// Bytes the converted text takes, without a terminator. size is the source's size in bytes,
// all ones for up to its terminator.
uint32_t count_UTF8_to_UTF16(const uint8_t *source, uint32_t size);
uint32_t count_UTF16_to_UTF8(const uint16_t *source, uint32_t size);
uint32_t count_UTF32_to_UTF16(const uint32_t *source, uint32_t size);
uint32_t count_UTF16_to_UTF32(const uint16_t *source, uint32_t size);

// Convert up to the source's terminator, maxChars code points (all ones: no limit), or the
// first character that does not fit destinationSize bytes (rounded down to whole units; with
// terminate, room is kept for the terminator, which is then written). Answer the destination.
uint16_t *convert_UTF8_to_UTF16(uint16_t *destination, const uint8_t *source, uint32_t destinationSize,
                                uint32_t maxChars, bool terminate);
uint8_t *convert_UTF16_to_UTF8(uint8_t *destination, const uint16_t *source, uint32_t destinationSize,
                               uint32_t maxChars, bool terminate);
uint16_t *convert_UTF32_to_UTF16(uint16_t *destination, const uint32_t *source, uint32_t destinationSize,
                                 uint32_t maxChars, bool terminate);
uint32_t *convert_UTF16_to_UTF32(uint32_t *destination, const uint16_t *source, uint32_t destinationSize,
                                 uint32_t maxChars, bool terminate);

#ifdef __cplusplus
}
#endif
