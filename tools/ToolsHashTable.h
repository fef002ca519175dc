#pragma once
// Chained hash tables from keys (C strings, UTF-16 strings or byte ranges) to values (byte
// ranges) that also keep their entries in insertion order, with a text form of blank-separated
// key=value pairs loaded from and saved to handles. A table is one thread's at a time; values are
// returned as addresses inside their entries, valid until the entry is removed.
#include "ToolsMemory.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kHashCaseInsensitive = 0x01, // keys stored upper-cased
    kHashLarge = 0x02,           // 997 buckets instead of 23
    kHashUnique = 0x04,          // inserting a present key fails with -7006
    kHashExtended = 0x08,        // "$" in keys, ! : < = > ~ as separators; implies 0x01
    kHashUnicode = 0x1000000,    // UTF-16 keys and text form
    kHashBinary = 0x2000000,     // keys with a length, unless 0x01 or 0x08 is set
};

typedef struct HashTable HashTable;

HashTable *HashCreate(uint32_t flags);
void HashDispose(HashTable *table); // a table that is not live is left alone
void HashEmpty(HashTable *table);
bool HashIsEmpty(const HashTable *table);
uint32_t HashGetFlags(const HashTable *table);
bool HashIsValidRef(const HashTable *table);
HashTable *HashClone(const HashTable *table);

// Insert puts the entry first in the order, Append last. 0; -7002 for an empty key or one with a
// character outside the key class (byte keys); -7004; -7006 for a present key in a unique table.
int32_t HashInsert(HashTable *table, const char *key, const char *value);
int32_t HashAppend(HashTable *table, const char *key, const char *value);
int32_t HashInsertData(HashTable *table, const char *key, const void *bytes, uint32_t length);
int32_t HashAppendData(HashTable *table, const char *key, const void *bytes, uint32_t length);
int32_t HashInsertBinary(HashTable *table, const void *key, uint32_t keyLength, const void *bytes, uint32_t length);
int32_t HashAppendBinary(HashTable *table, const void *key, uint32_t keyLength, const void *bytes, uint32_t length);
int32_t HashInsertUnicode(HashTable *table, const uint16_t *key, const uint16_t *value);
int32_t HashAppendUnicode(HashTable *table, const uint16_t *key, const uint16_t *value);
int32_t HashInsertUnicodeData(HashTable *table, const uint16_t *key, const void *bytes, uint32_t length);
int32_t HashAppendUnicodeData(HashTable *table, const uint16_t *key, const void *bytes, uint32_t length);

// With a previous value, the search continues after its entry: repeated calls visit every entry
// with the key.
void *HashLookup(HashTable *table, const char *key, const void *previous);
void *HashLookupUnicode(HashTable *table, const uint16_t *key, const void *previous);
void *HashLookupBinary(HashTable *table, const void *key, uint32_t keyLength, uint32_t *valueLength,
                       const void *previous);
bool HashRemove(HashTable *table, const char *key);
bool HashRemoveUnicode(HashTable *table, const uint16_t *key);
bool HashRemoveBinary(HashTable *table, const void *key, uint32_t keyLength);

// The entry at a position in the order; asking for increasing positions does not restart.
void *HashIndex(HashTable *table, uint32_t index, const char **key, void **value);
void *HashIndexUnicode(HashTable *table, uint32_t index, const uint16_t **key, void **value);
void *HashIndexBinary(HashTable *table, uint32_t index, const void **key, uint32_t *keyLength, void **value,
                      uint32_t *valueLength);

// The text form: bytes, or UTF-16 units with kHashUnicode.
HashTable *HashLoad(uint32_t flags, IndirectHandle text);
HashTable *HashInitialize(uint32_t flags, const char *text);
HashTable *HashInitializeUnicode(uint32_t flags, const uint16_t *text);
IndirectHandle HashSave(HashTable *table);

#ifdef __cplusplus
}
#endif
