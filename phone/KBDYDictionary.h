#pragma once
// A rebuild of the hash dictionary that old phone firmware (1.0.2 to 1.1.1) reads its ringtone
// list into: open addressing over a power-of-two table, probing by one slot, slots kept until the
// next growth. Walking its slots in order tells in which order the phone meets the list's keys.
//
// Keys are hashed by a replaceable function (KBDYDictionarySetKeyHash). The default is 32-bit
// FNV-1a over the key's UTF-16 code units (offset basis 2166136261, prime 16777619), run through
// the firmware's scramble. What the firmware hashes is not known; a caller who knows can set it.
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <optional>
#include <vector>

using KBDYKeyHash = uint32_t (*)(const QString &key);
uint32_t KBDYDefaultKeyHash(const QString &key);
// null restores the default. Affects dictionaries made afterwards.
void KBDYDictionarySetKeyHash(KBDYKeyHash hash);

// The firmware's mixing of a 32-bit hash.
uint32_t KBDYDictionaryScramble(uint32_t h);

struct KBDYDictionary {
    enum class Slot : uint8_t { Empty, Deleted, Live };

    int32_t count = 0;
    int32_t buckets = 0;
    int32_t used = 0;
    int32_t capacity = 3;
    int32_t mutations = 1;
    int32_t deletes = 0;
    uint32_t marker = 0xa1b1c1d3;
    std::vector<Slot> state;
    std::vector<QString> keys;
    std::vector<QVariant> values;
    KBDYKeyHash hash = nullptr;
    // How far a new marker steps down (the class twin steps by 4).
    uint32_t markerStep = 1;
    // Set when growth met a key twice or could not allocate (the class twin reports them).
    enum class Fault { None, HashError, OutOfMemory } fault = Fault::None;
};

// capacity 0: no slots until the first insertion.
KBDYDictionary *KBDYDictionaryWithCapacity(int32_t capacity);
// Stores copies; a null dictionary, key or value is refused with the error record set (codes 2, 0, 1).
int KBDYDictionarySetObjectForKey(KBDYDictionary *dict, const QVariant *value, const QString *key);
int32_t KBDYDictionaryGetCount(const KBDYDictionary *dict);
// Live entries in slot order.
void KBDYDictionaryGetKeysAndValues(const KBDYDictionary *dict, QStringList *keys, QVariantList *values);
void KBDYDictionaryRelease(KBDYDictionary *dict);

// Steps, exposed for tests of the table's shape.
void KBDYDictionaryGrow(KBDYDictionary *dict, int32_t n);
struct KBDYDictionaryLookup {
    int32_t match = -1;  // slot holding an equal key
    int32_t insert = -1; // where a new key would go
};
KBDYDictionaryLookup KBDYDictionaryFB2(const KBDYDictionary *dict, const QString &key);
void KBDYDictionaryFindNewMarker(KBDYDictionary *dict);
// The slot holds a key (not the empty or deleted pattern).
bool KBDYDictionaryHashKeyIsValue(const KBDYDictionary *dict, int32_t slot);
// The key's identity equals the empty or deleted pattern, which must then change first.
bool KBDYDictionaryHashKeyIsMagic(const KBDYDictionary *dict, const QString &key);
