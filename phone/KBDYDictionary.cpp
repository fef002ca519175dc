/*
 * Implements a hash table from strings to variants with open addressing, kept in three parallel
 * arrays for the state, key and value of a slot. Storing a value first makes room, then probes for
 * the key, and finally overwrites the match or fills the free slot the probe found. Growing
 * rebuilds the arrays and puts the live entries back through the same probe. The hash function is
 * fixed when a dictionary is created, and the creator has to release the dictionary.
 */
#include "KBDYDictionary.h"

#include "KBDYDynel.h"

#include <atomic>
#include <cstdio>
#include <new>

namespace {

// Null stands for the default hash. Read once per new dictionary, so a later change does not
// disturb entries already placed.
std::atomic<KBDYKeyHash> gKeyHash{nullptr};

// Tables larger than this are refused (the list of one phone never comes near).
constexpr int32_t kMaxRequest = 1 << 24;

// Position of the highest set bit counted from 1, and 0 for 0: 5 is binary 101 and gives 3.
int32_t flsl(uint32_t x)
{
    int32_t bit = 0;
    while (x) {
        ++bit;
        x >>= 1;
    }
    return bit;
}

// The low 32 bits of the address of the characters, not of their content: equal strings stored
// apart differ here. It serves the marker check alone; lookups compare the text.
uint32_t identity(const QString &key) { return uint32_t(reinterpret_cast<uintptr_t>(key.constData())); }

} // namespace

// 32-bit FNV-1a over UTF-16 units: xor first, then multiply, wrapping on overflow. An empty key
// yields the starting value.
uint32_t KBDYDefaultKeyHash(const QString &key)
{
    uint32_t h = 2166136261u;
    for (QChar c : key) {
        h ^= c.unicode();
        h *= 16777619u;
    }
    return h;
}

void KBDYDictionarySetKeyHash(KBDYKeyHash hash) { gKeyHash = hash; }

// The bucket is taken from the low bits, so this mixes the high bits of the hash into them. The
// subtractions are meant to wrap; the type must stay unsigned.
uint32_t KBDYDictionaryScramble(uint32_t h)
{
    uint32_t a = (0x4b616e65u - h) ^ ((h - 1) << 8);
    uint32_t b = (2 - h - a) ^ (a >> 13);
    uint32_t c = (h - 1 - a - b) ^ (b >> 12);
    uint32_t a2 = (a - b - c) ^ (c << 16);
    uint32_t b2 = (b - c - a2) ^ (a2 >> 5);
    uint32_t c2 = (c - a2 - b2) ^ (b2 >> 3);
    uint32_t a3 = (a2 - b2 - c2) ^ (c2 << 10);
    return (b2 - c2 - a3) ^ (a3 >> 15);
}

// With a capacity of zero or less no slots are allocated; the first store does that.
KBDYDictionary *KBDYDictionaryWithCapacity(int32_t capacity)
{
    auto *dict = new KBDYDictionary;
    KBDYKeyHash hash = gKeyHash.load();
    dict->hash = hash ? hash : &KBDYDefaultKeyHash;
    if (capacity > 0)
        KBDYDictionaryGrow(dict, capacity);
    return dict;
}

void KBDYDictionaryGrow(KBDYDictionary *dict, int32_t n)
{
    // The limits keep the sum below within 2^25, so neither it nor the shifts can overflow.
    if (!dict || n < 1 || n > kMaxRequest || dict->used > kMaxRequest)
        return;
    // Capacity is the smallest 3 × 2^k that holds the entries, and buckets is a third more, always
    // a power of two as the probe mask needs. For 7 entries: 6 / 3 = 2, flsl gives 2, capacity 12;
    // then 11 / 3 = 3, flsl gives 2, buckets 16.
    const int32_t capacity = 3 << flsl(uint32_t(dict->used + n - 1) / 3);
    const int32_t buckets = 4 << flsl(uint32_t(capacity - 1) / 3);

    std::vector<KBDYDictionary::Slot> oldState;
    std::vector<QString> oldKeys;
    std::vector<QVariant> oldValues;
    try {
        oldState.swap(dict->state);
        oldKeys.swap(dict->keys);
        oldValues.swap(dict->values);
        dict->state.assign(size_t(buckets), KBDYDictionary::Slot::Empty);
        dict->keys.assign(size_t(buckets), QString());
        dict->values.assign(size_t(buckets), QVariant());
    } catch (const std::bad_alloc &) {
        // The sizes and counts are not yet changed at this point, so swapping the arrays back
        // restores the old table whole.
        dict->state.swap(oldState);
        dict->keys.swap(oldKeys);
        dict->values.swap(oldValues);
        dict->fault = KBDYDictionary::Fault::OutOfMemory;
        return;
    }
    // Set before the loop, since the probe below already works on the new size.
    dict->capacity = capacity;
    dict->buckets = buckets;
    dict->used = 0;
    dict->count = 0;
    dict->deletes = 0;
    // Only live entries move over, so deleted slots vanish with the old arrays.
    for (size_t i = 0; i < oldState.size(); ++i) {
        if (oldState[i] != KBDYDictionary::Slot::Live)
            continue;
        KBDYDictionaryLookup at = KBDYDictionaryFB2(dict, oldKeys[i]);
        // A match means the old table held the same key twice. The later one is dropped and the
        // fault recorded.
        if (at.match >= 0 || at.insert < 0) {
            dict->fault = KBDYDictionary::Fault::HashError;
            continue;
        }
        dict->state[size_t(at.insert)] = KBDYDictionary::Slot::Live;
        dict->keys[size_t(at.insert)] = std::move(oldKeys[i]);
        dict->values[size_t(at.insert)] = std::move(oldValues[i]);
        ++dict->used;
        ++dict->count;
    }
}

// Probes slot by slot from the key's bucket, wrapping at the end: with 8 buckets and a start of 6
// it tries 6, 7, 0, 1. Yields the matching slot, or else the first one free for insertion; callers
// take a negative index as none.
KBDYDictionaryLookup KBDYDictionaryFB2(const KBDYDictionary *dict, const QString &key)
{
    KBDYDictionaryLookup result;
    if (!dict || dict->buckets <= 0)
        return result;
    const uint32_t mask = uint32_t(dict->buckets - 1);
    const uint32_t start = KBDYDictionaryScramble(dict->hash(key)) & mask;
    uint32_t i = start;
    do {
        switch (dict->state[i]) {
        // An empty slot ends the search, because an insertion would have used it before going
        // further.
        case KBDYDictionary::Slot::Empty:
            if (result.insert < 0)
                result.insert = int32_t(i);
            return result;
        // Remembered for reuse, but the key may still lie beyond it, so the search goes on.
        case KBDYDictionary::Slot::Deleted:
            if (result.insert < 0)
                result.insert = int32_t(i);
            break;
        case KBDYDictionary::Slot::Live:
            if (dict->keys[i] == key) {
                result.match = int32_t(i);
                return result;
            }
            break;
        }
        i = (i + 1) & mask;
    } while (i != start);
    return result;
}

bool KBDYDictionaryHashKeyIsValue(const KBDYDictionary *dict, int32_t slot)
{
    return dict && slot >= 0 && slot < dict->buckets && dict->state[size_t(slot)] == KBDYDictionary::Slot::Live;
}

// True when the key's address pattern equals the marker or its complement.
bool KBDYDictionaryHashKeyIsMagic(const KBDYDictionary *dict, const QString &key)
{
    return dict && (identity(key) == dict->marker || identity(key) == ~dict->marker);
}

// Steps at least once, then on until no live key has the new pattern or its complement.
void KBDYDictionaryFindNewMarker(KBDYDictionary *dict)
{
    if (!dict)
        return;
    auto taken = [dict](uint32_t marker) {
        for (int32_t i = 0; i < dict->buckets; ++i)
            if (dict->state[size_t(i)] == KBDYDictionary::Slot::Live) {
                uint32_t id = identity(dict->keys[size_t(i)]);
                if (id == marker || id == ~marker)
                    return true;
            }
        return false;
    };
    do
        dict->marker -= dict->markerStep;
    while (taken(dict->marker));
    // Empty and deleted slots keep their kind; only the pattern that marks them changed.
}

// Returns 1 when the value was stored or replaced and 0 otherwise.
int KBDYDictionarySetObjectForKey(KBDYDictionary *dict, const QVariant *value, const QString *key)
{
    if (!dict) {
        KBDY_FAIL(kKBDYFakeDictModule, 2);
        return 0;
    }
    if (!key) {
        std::fputs("Key was NULL!\n", stdout);
        if (!value)
            std::fputs("Value was NULL!\n", stdout);
        KBDY_FAIL(kKBDYFakeDictModule, 0);
        return 0;
    }
    if (!value) {
        std::fputs("Value was NULL!\n", stdout);
        KBDY_FAIL(kKBDYFakeDictModule, 1);
        return 0;
    }
    // Must precede the lookup, as growing moves entries to other slots. Replacing a value in a
    // full table therefore grows it as well.
    if (dict->used == dict->capacity || dict->buckets == 0)
        KBDYDictionaryGrow(dict, 1);
    // Still without slots: the first allocation failed.
    if (dict->buckets == 0)
        return 0;
    ++dict->mutations;
    KBDYDictionaryLookup at = KBDYDictionaryFB2(dict, *key);
    if (at.match >= 0) {
        dict->values[size_t(at.match)] = *value;
        return 1;
    }
    if (KBDYDictionaryHashKeyIsMagic(dict, *key)) {
        KBDYDictionaryFindNewMarker(dict);
        at = KBDYDictionaryFB2(dict, *key);
    }
    if (at.insert < 0)
        return 0;
    if (dict->state[size_t(at.insert)] == KBDYDictionary::Slot::Deleted)
        --dict->deletes;
    dict->state[size_t(at.insert)] = KBDYDictionary::Slot::Live;
    dict->keys[size_t(at.insert)] = *key;
    dict->values[size_t(at.insert)] = *value;
    ++dict->used;
    ++dict->count;
    return 1;
}

int32_t KBDYDictionaryGetCount(const KBDYDictionary *dict) { return dict ? dict->count : 0; }

// Appends in slot order, not in order of insertion. Either list may be null; if both are given and
// start out empty, the same index belongs to the same entry.
void KBDYDictionaryGetKeysAndValues(const KBDYDictionary *dict, QStringList *keys, QVariantList *values)
{
    if (!dict)
        return;
    for (int32_t i = 0; i < dict->buckets; ++i) {
        if (dict->state[size_t(i)] != KBDYDictionary::Slot::Live)
            continue;
        if (keys)
            keys->append(dict->keys[size_t(i)]);
        if (values)
            values->append(dict->values[size_t(i)]);
    }
}

void KBDYDictionaryRelease(KBDYDictionary *dict) { delete dict; }
