#pragma once
// The tools library's text objects: QString in place of the platform's string objects,
// converted through the library's own Mac OS Roman tables (Qt has none). C strings are Mac OS
// Roman; unmappable characters become the substitute (EncodingGetSubstitute). Needs PlatformOpen.
#include "ToolsMemory.h"

#include <QString>

#include <cstdint>

// Up to the terminator or maxLength bytes.
QString CFStringCreateFromString(const char *string, uint32_t maxLength);
// A text with a Unicode mark is read in that form (UTF-8, UTF-16 or UTF-32, either order);
// any other as Mac OS Roman.
QString CFStringCreateFromIndirect(IndirectHandle handle);
QString CFStringCreateFromUnicode(const uint16_t *string, uint32_t maxChars);
// UTF-16 in host order with a leading mark; none without memory.
IndirectHandle IndirectInitializeFromCFString(const QString &text);

uint32_t CF2CStringByteCount(const QString &text);
// At most size - 1 bytes and maxChars characters (all ones: no limit); always terminated.
char *CF2CStringCopySafe(const QString &text, char *destination, uint32_t size, uint32_t maxChars);
uint32_t CF2UStringByteCount(const QString &text);
// Sizes in bytes; room is kept for the terminating unit, and pairs are never split.
uint16_t *CF2UStringCopySafe(const QString &text, uint16_t *destination, uint32_t size, uint32_t maxChars);
// New blocks (MemoryAllocate) with the text and its terminator; none on failure.
char *StringDuplicateFromCFString(const QString &text);
uint16_t *UnicodeDuplicateFromCFString(const QString &text);
