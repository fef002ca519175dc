#pragma once
// Text encodings: US-ASCII, Mac OS Roman, Windows-1252, ISO-8859-1 and the Unicode forms. One
// master table gives the per-encoding byte tables (built by PlatformOpen), detection of a text's
// encoding (marks, the XML declaration, byte statistics), conversion to the library's normal
// forms (Mac OS Roman bytes, or UTF-16 in host order with a mark), C string and UTF-16 string
// conversion and HTML entity names. An 8-bit C string is Mac OS Roman throughout the library.
#include "ToolsMemory.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kEncodingTagUnknown = (int32_t)0xFFFFFFFF,
    kEncodingTagMac = 0x4D414320,  // 'MAC '
    kEncodingTagWin = 0x57494E20,  // 'WIN '
    kEncodingTagIso = 0x49534F20,  // 'ISO '
    kEncodingTagUTF8 = 0x55544638, // 'UTF8'
    kEncodingTagUTF16 = 0x55543136, // 'UT16'
    kEncodingTagUTF32 = 0x55543332, // 'UT32'
};

// Builds the registry and the tables and registers their shut-down; run by PlatformOpen.
int32_t _EncodingPreflight(void);

uint8_t EncodingGetSubstitute(void);
// Answers the previous substitute; the tables are rebuilt before the next normalisation.
uint8_t EncodingSetSubstitute(uint8_t substitute);
bool EncodingIs7BitChars(const char *string);
bool EncodingIs8BitChars(const char *string);
// Entity text: ampersand, name, semicolon (at most 255 characters). 0 when unknown.
uint8_t EncodingLookupTag(const char *entity);
uint32_t UnicodeLookupTag(const char *entity);
uint32_t Char8_2UnicodePoint(uint8_t macByte);
uint8_t UnicodePoint2Char8(uint32_t codePoint);
bool UnicodeIs7BitChars(const uint16_t *string);
bool UnicodeIs8BitChars(const uint16_t *string);

// Name outputs take 256 bytes and may be none.
bool IndirectIsUnicode(IndirectHandle handle, char *name);
bool IndirectIsNormalizedUnicode(IndirectHandle handle);
int32_t IndirectGetEncoding(IndirectHandle handle, char *name); // the tag
bool IndirectIsNormalizedEncoding(IndirectHandle handle);
// The encoding name may be empty (or none) to detect it. 0; -7002 locked; -7004; -7009 unknown.
int32_t IndirectNormalizeUnicode(IndirectHandle handle, const char *encoding);
int32_t IndirectNormalizeEncoding(IndirectHandle handle, const char *encoding);
int32_t EncodingNormalize(char *string, uint32_t maximum, const char *encoding);
int32_t IndirectInsertUnicodeTag(IndirectHandle handle);
int32_t IndirectRemoveUnicodeTag(IndirectHandle handle);

// Sizes in bytes keep room for the terminator, which is always written (size 0: nothing).
uint16_t *C2UStringCopySafe(uint16_t *destination, const char *source, uint32_t size, uint32_t maxChars);
uint16_t *C2UStringAppendSafe(uint16_t *destination, const char *source, uint32_t size, uint32_t maxChars);
uint32_t C2UStringByteCount(const char *source);
char *U2CStringCopySafe(char *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
char *U2CStringAppendSafe(char *destination, const uint16_t *source, uint32_t size, uint32_t maxChars);
uint32_t U2CStringByteCount(const uint16_t *source);
IndirectHandle IndirectAllocateC2U(IndirectHandle source, bool mark);
int32_t IndirectConvertC2U(IndirectHandle destination, IndirectHandle source, bool mark);
IndirectHandle IndirectAllocateU2C(IndirectHandle source);
int32_t IndirectConvertU2C(IndirectHandle destination, IndirectHandle source);

#ifdef __cplusplus
}
#endif
