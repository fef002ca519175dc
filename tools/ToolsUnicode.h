#pragma once
// Zero-terminated UTF-16 strings in host order (surrogate pairs for supplementary characters):
// counting, copying, comparing, searching, tokenizing, iterating, case conversion, cached
// literals, UTF-8/UTF-32 conversion and the library's Unicode formatter. Sizes of the Safe
// operations are destination sizes in bytes, rounded down to whole units, and always keep room
// for the terminator; a maximum character count of all ones means no limit. Wide strings are
// UTF-32 (wchar_t is 32 bits here).
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t UnicodeGetByteCount(const uint16_t *string);
uint32_t UnicodeGetCharCount(const uint16_t *string);
uint32_t UnicodeGetByteCountFromChars(const uint16_t *string, uint32_t n);
uint32_t UnicodeGetCharCountFromBytes(const uint16_t *string, uint32_t bytes);
uint32_t UnicodeGetCharByIndex(const uint16_t *string, uint32_t index); // 0 past the end
uint16_t *UnicodeCopy(uint16_t *destination, const uint16_t *source);
uint16_t *UnicodeAppend(uint16_t *destination, const uint16_t *source);
// Never splits a pair.
uint16_t *UnicodeCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *UnicodeAppendSafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *UTF16_2UStringCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *UString2UTF16CopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint32_t UString2UTF16ByteCount(const uint16_t *string);
uint32_t UTF16_2UStringByteCount(const uint16_t *string);
int32_t UnicodeCompare(const uint16_t *a, const uint16_t *b);
int32_t UnicodeCompareSafe(const uint16_t *a, const uint16_t *b, uint32_t n);
uint16_t *UnicodeFindString(const uint16_t *string, const uint16_t *pattern);
uint16_t *UnicodeFindDelimiter(const uint16_t *string, const uint16_t *set);
uint16_t *UnicodeTokenize(uint16_t *string, uint32_t delimiter, uint16_t **state);
const uint16_t *UnicodeAdvance(const uint16_t *string, uint32_t *codePoint);
bool UnicodeAdvancePtr(const uint16_t **position, uint32_t *codePoint);
const uint16_t *UnicodeAdvanceCount(const uint16_t *string, uint32_t n);
// Called for each code point until it answers true.
typedef bool (*UnicodeIterateProcPtr)(const uint16_t *string, void *refCon, uint32_t codePoint, uint32_t index,
                                      uint32_t count);
bool UnicodeIterate(const uint16_t *string, UnicodeIterateProcPtr proc, void *refCon);
uint16_t *Unicode2UpperCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *Unicode2LowerCopySafe(uint16_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *UnicodeDuplicate(const uint16_t *string); // MemoryAllocate; none on failure

// Cached for the rest of the process; any thread.
const uint16_t *C2UStringLiteral(const char *literal);
const uint16_t *WCS2UStringLiteral(const wchar_t *literal);

uint32_t UString2UTF8ByteCount(const uint16_t *string);
uint32_t UTF8_2UStringByteCount(const char *string);
uint32_t UString2UTF32ByteCount(const uint16_t *string);
uint32_t UTF32_2UStringByteCount(const uint32_t *string);
uint32_t WCS2UStringByteCount(const wchar_t *string);
uint32_t UString2WCSByteCount(const uint16_t *string);
char *UString2UTF8CopySafe(char *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *UTF8_2UStringCopySafe(uint16_t *destination, const char *source, uint32_t size, uint32_t maxChars);
uint32_t *UString2UTF32CopySafe(uint32_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *UTF32_2UStringCopySafe(uint16_t *destination, const uint32_t *source, uint32_t size, uint32_t maxChars);
uint16_t *WCS2UStringCopySafe(uint16_t *destination, const wchar_t *source, uint32_t size, uint32_t maxChars);
wchar_t *UString2WCSCopySafe(wchar_t *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint16_t *WCS2UStringAppendSafe(uint16_t *destination, const wchar_t *source, uint32_t size, uint32_t maxChars);

// The formatter over a UTF-16 format: %s takes Mac OS Roman C strings (%#s Pascal strings),
// %ls UTF-16 strings, %c a Mac OS Roman byte (%lc a code point); numbers are padded with zeros
// to their width; %x is upper case. Output that does not fit is cut at the last whole
// character; the result is always terminated.
uint16_t *UnicodeFormat(uint16_t *destination, const uint16_t *format, ...);
uint16_t *UnicodeFormatSafe(uint16_t *destination, uint32_t size, uint32_t maxChars, const uint16_t *format, ...);
uint16_t *UnicodeFormatVarg(uint16_t *destination, uint32_t size, uint32_t maxChars, const uint16_t *format,
                            va_list arguments);

#ifdef __cplusplus
}
#endif
