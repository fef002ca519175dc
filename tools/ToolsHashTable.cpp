/*
 * Stores key and value pairs in chained buckets that are also threaded on one ordered list, and
 * reads and writes them as "key=value" text. Public calls pass through shared helpers that bring
 * the key to its stored form, hash it and walk one bucket; indexing, cloning and saving follow the
 * ordered list instead. Loading turns the text into code points, parses them and adds entries at
 * the end, so text order is kept, and saving reverses this. Value pointers given out point into
 * the entries and last until the entry is removed or the table emptied or disposed. The
 * process-wide region guards just the list of live tables, so threads sharing one table must do
 * their own locking.
 */
#include "ToolsHashTable.h"

#include "ToolsAtomic.h"
#include "ToolsErrors.h"
#include "ToolsPrivate.h"
#include "ToolsUTFStrings.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// One entry in a single allocated block: this header, then the value and the key, each followed by
// a zero terminator. It hangs on two structures at once, its bucket's singly linked chain and the
// table's doubly linked ordered list, and both must be updated together.
struct HashEntry {
    HashEntry *bucketNext;
    HashEntry *previous;
    HashEntry *next;
    // Points into data of this same block, so it is never freed on its own and the block cannot be
    // moved or copied bytewise.
    uint8_t *key;
    uint32_t keyLength;   // bytes
    uint32_t valueLength; // bytes
    // The character that stood between key and value in loaded text, or '=' for values added by
    // call; 0 when a call added no value or a parsed key had no separator. Saving needs it to
    // write the same relation back.
    uint8_t separator;
    alignas(8) uint8_t data[]; // value, terminator, key, terminator
};

// The bucket array is sized once at creation and never grows, so an entry's bucket number stays
// valid for its whole life. The first and last pointers define the order used by indexing, cloning
// and saving.
struct HashTable {
    HashTable *listNext;
    uint32_t bucketCount;
    uint32_t flags;
    uint32_t keyClassMask;
    // Position of cursorEntry in the ordered list; it means something only while cursorEntry is
    // not null. Whatever shifts positions or frees entries has to clear both.
    uint32_t cursorIndex;
    HashEntry *cursorEntry;
    HashEntry *first;
    HashEntry *last;
    HashEntry *buckets[];
};

namespace {

// The process-wide list of live tables; changed and read inside the process-wide region, since
// threads create and dispose tables of their own at the same time.
HashTable *gHashList = nullptr;

// Holds the process-wide region for a scope, so an early return from inside a list walk still
// leaves it.
struct Region {
    Region() { AtomicEnterCritical(nullptr); }
    ~Region() { AtomicLeaveCritical(nullptr); }
};

// Bits that sort characters for parsing and saving. A character is part of a key when its bits
// meet the table's keyClassMask; kEscape marks those that saving may have to write as a percent
// code.
enum : uint8_t { kExtKey = 0x01, kKey = 0x02, kWhite = 0x04, kSep = 0x08, kQuoteBare = 0x10, kEscape = 0x20 };

struct CharClasses {
    uint8_t c[256] = {};
    constexpr CharClasses()
    {
        // Starts every character as one that must be escaped; the later lines overwrite the
        // printable ones and the white space. The order matters, since a loop moved ahead of this
        // one would be undone.
        for (int i = 0; i < 256; ++i)
            c[i] = kQuoteBare | kEscape; // controls, 0x7F and up; adjusted below
        for (int i = '0'; i <= '9'; ++i)
            c[i] = kKey;
        for (int i = 'A'; i <= 'Z'; ++i)
            c[i] = kKey;
        for (int i = 'a'; i <= 'z'; ++i)
            c[i] = kKey;
        c[int('_')] = kKey;
        // A key character only in extended tables, whose mask includes kExtKey; in other tables a
        // '$' ends a key.
        c[int('$')] = kExtKey | kQuoteBare;
        for (char ch : {'#', '(', ')', '*', '+', ',', '-', '.', '/', ';', '?', '@'})
            c[int(ch)] = kQuoteBare;
        c[int(' ')] = kWhite | kQuoteBare;
        // These count as separators only in extended tables. The parser accepts '=' in every table
        // by testing for it directly.
        for (char ch : {'!', ':', '<', '=', '>', '~'})
            c[int(ch)] = kSep | kQuoteBare;
        for (char ch : {'\t', '\n', '\r'})
            c[int(ch)] = kWhite | kEscape;
        for (char ch : {'[', ']', '\\', '^', '`', '{', '}', '|'})
            c[int(ch)] = kQuoteBare | 0x40;
        for (char ch : {'"', '%', '&', '\''})
            c[int(ch)] = kQuoteBare | kEscape;
    }
};
constexpr CharClasses kClasses;

// Looks up the class bits of a byte or code point. With unicode set, values from 128 up skip the
// table: code point 0xE9 is a key character in UTF-16 text, while byte 0xE9 in byte text is not.
uint8_t classOf(uint32_t c, bool unicode)
{
    if (c < 256 && !(unicode && c >= 128))
        return kClasses.c[c];
    return kKey; // every code point from 128 up is a key character in UTF-16 text
}

bool isUnicode(const HashTable *t)
{
    return t->flags & kHashUnicode;
}

bool isCaseless(const HashTable *t)
{
    return t->flags & (kHashCaseInsensitive | kHashExtended);
}

// Case-insensitive matching overrides the binary flag: a table created with both has its keys
// converted, upper-cased and checked like text.
bool isBinary(const HashTable *t)
{
    return (t->flags & kHashBinary) && !isCaseless(t);
}

uint32_t terminatorBytes(const HashTable *t)
{
    return isUnicode(t) ? 2 : 1;
}

// Code points of a UTF-16 key of `units` units.
template <typename F> void eachCodePoint(const uint16_t *s, uint32_t units, F f)
{
    for (uint32_t i = 0; i < units;) {
        uint32_t c = s[i];
        // Joins a surrogate pair into one code point: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. A surrogate without its partner is passed on as its own value, so no
        // input is rejected and the index always advances.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
            i += 2;
        } else {
            i += 1;
        }
        f(c);
    }
}

// Mixes code points for UTF-16 text keys and single bytes otherwise, then reduces to a bucket
// number. The key must already be in stored form, or equal keys could land in different buckets.
// Example: "AB" gives 0x41, then (0x41 << 2) ^ 0x42 = 326, and 326 % 23 = bucket 4.
uint32_t hashOf(const HashTable *t, const uint8_t *key, uint32_t length)
{
    uint32_t h = 0;
    auto step = [&h](uint32_t c) { h = (h >> 29) ^ (h << 2) ^ c; };
    if (isUnicode(t) && !isBinary(t))
        eachCodePoint(reinterpret_cast<const uint16_t *>(key), length / 2, step);
    else
        for (uint32_t i = 0; i < length; ++i)
            step(key[i]);
    return h % t->bucketCount;
}

// A key as the table stores it: UTF-16 units (as bytes) in UTF-16 tables, else bytes;
// upper-cased in case-insensitive tables.
struct Key {
    std::string bytes;
};

// Brings a caller's key to the form the table stores, so that hashing and comparing can work on
// plain bytes. The length is in bytes for both kinds of input. Adding, looking up and removing
// must all go through here, otherwise a key added in one form would not be found in another. False
// means out of memory.
bool normalise(const HashTable *t, const uint8_t *key, uint32_t length, bool unicodeInput, Key &out)
{
    try {
        if (isUnicode(t) && !isBinary(t)) {
            std::u16string units;
            // Byte keys are widened one byte to one unit without any character set conversion, so
            // byte 0xE9 becomes unit 0x00E9.
            if (unicodeInput)
                units.assign(reinterpret_cast<const char16_t *>(key), length / 2);
            else
                for (uint32_t i = 0; i < length; ++i)
                    units += char16_t(key[i]);
            // Upper-cases whole code points rather than units, because a character outside the
            // 16-bit range takes two units and has to be split into a surrogate pair again
            // afterwards.
            if (isCaseless(t)) {
                std::u16string upper;
                eachCodePoint(reinterpret_cast<const uint16_t *>(units.data()), uint32_t(units.size()),
                              [&](uint32_t c) {
                                  const uint32_t u = unicode_toupper(c);
                                  if (u >= 0x10000) {
                                      upper += char16_t(0xD800 + ((u - 0x10000) >> 10));
                                      upper += char16_t(0xDC00 + ((u - 0x10000) & 0x3FF));
                                  } else {
                                      upper += char16_t(u);
                                  }
                              });
                units = upper;
            }
            out.bytes.assign(reinterpret_cast<const char *>(units.data()), units.size() * 2);
            return true;
        }
        if (unicodeInput && !isBinary(t)) {
            // UTF-16 keys of a byte table are taken in UTF-8.
            const auto *u = reinterpret_cast<const uint16_t *>(key);
            // The converter works on zero-terminated text, so the units are copied and a
            // terminator is added. The output gets one extra byte for its own terminator, which
            // the resize then drops.
            std::vector<uint16_t> z(u, u + length / 2);
            z.push_back(0);
            const uint32_t n = count_UTF16_to_UTF8(z.data(), 0xFFFFFFFF);
            out.bytes.assign(n + 1, '\0');
            convert_UTF16_to_UTF8(reinterpret_cast<uint8_t *>(out.bytes.data()), z.data(), n + 1, 0xFFFFFFFF, true);
            out.bytes.resize(n);
        } else {
            out.bytes.assign(reinterpret_cast<const char *>(key), length);
        }
        // Only the letters a to z change in byte tables; bytes from 0x80 up keep their value.
        if (isCaseless(t))
            for (char &c : out.bytes)
                if (c >= 'a' && c <= 'z')
                    c = char(c - 32);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Byte tables with text keys take only non-empty keys made of key characters, which is what lets a
// saved key be parsed back as one word. Binary and UTF-16 tables accept any key here, and saving
// leaves out those it cannot write.
bool validKey(const HashTable *t, const Key &k)
{
    if (isBinary(t) || isUnicode(t))
        return true;
    if (k.bytes.empty())
        return false;
    for (unsigned char c : k.bytes)
        if (!(kClasses.c[c] & t->keyClassMask))
            return false;
    return true;
}

bool matches(const HashTable *t, const HashEntry *e, const Key &k)
{
    if (isBinary(t) && e->keyLength == 0)
        return true; // an empty stored binary key matches any key
    return e->keyLength == k.bytes.size() && memcmp(e->key, k.bytes.data(), k.bytes.size()) == 0;
}

// Steps back from a value pointer to the entry that holds it. The pointer must be one this table
// gave out and whose entry still exists; nothing here can check that.
HashEntry *entryOfValue(const void *value)
{
    return reinterpret_cast<HashEntry *>(static_cast<uint8_t *>(const_cast<void *>(value)) -
                                         offsetof(HashEntry, data));
}

// Builds the entry and links it into bucket and list; the key must already be in stored form. The
// value is copied, so the caller keeps its own buffer. On any error the table is left as it was.
int32_t addEntry(HashTable *t, const Key &k, const void *value, uint32_t valueLength, uint8_t separator,
                 bool atFront)
{
    if (!validKey(t, k))
        return kToolsParamErr;
    const uint32_t term = terminatorBytes(t);
    // UTF-16 keys start on an even offset even after a value of odd length.
    const uint64_t keyOffset = (uint64_t(valueLength) + term + (term - 1)) & ~uint64_t(term - 1);
    // Computed in 64 bits so that huge lengths are caught below instead of wrapping. Example in a
    // UTF-16 table: a 3-byte value puts the key at (3 + 2 + 1) & ~1 = 6, and a 4-byte key then
    // needs 6 + 4 + 2 = 12 bytes after the header.
    const uint64_t size = sizeof(HashEntry) + keyOffset + k.bytes.size() + term;
    if (size > 0xFFFFFFFFu)
        return kToolsMemoryErr;
    ToolsCheckAllocation();
    // The zeroed block supplies both terminators, the padding and the null links, none of which
    // are written later.
    auto *e = static_cast<HashEntry *>(calloc(1, size_t(size)));
    if (!e)
        return kToolsMemoryErr;
    if (valueLength)
        memcpy(e->data, value, valueLength);
    e->key = e->data + keyOffset;
    memcpy(e->key, k.bytes.data(), k.bytes.size());
    e->keyLength = uint32_t(k.bytes.size());
    e->valueLength = valueLength;
    e->separator = separator;
    const uint32_t b = hashOf(t, e->key, e->keyLength);
    // In a unique table the entry already present wins and the new one is dropped. Equal keys
    // share a bucket, so searching this one chain is enough.
    if (t->flags & kHashUnique) {
        for (HashEntry *x = t->buckets[b]; x; x = x->bucketNext)
            if (x->keyLength == e->keyLength && memcmp(x->key, e->key, e->keyLength) == 0) {
                free(e);
                return kToolsDuplicateKeyErr;
            }
    }
    // The chain keeps its entries in the same relative order as the list. Lookups that step
    // through duplicate keys therefore meet them in table order, which is why appending walks to
    // the chain's end.
    if (atFront || !t->buckets[b]) {
        e->bucketNext = t->buckets[b];
        t->buckets[b] = e;
    } else {
        HashEntry *x = t->buckets[b];
        while (x->bucketNext)
            x = x->bucketNext;
        x->bucketNext = e;
    }
    if (atFront) {
        e->next = t->first;
        if (t->first)
            t->first->previous = e;
        t->first = e;
        if (!t->last)
            t->last = e;
        // A new first entry moves every position up by one, so the remembered position would be
        // wrong. Appending at the end shifts nothing and leaves the cursor alone.
        t->cursorEntry = nullptr;
        t->cursorIndex = 0;
    } else {
        e->previous = t->last;
        if (t->last)
            t->last->next = e;
        t->last = e;
        if (!t->first)
            t->first = e;
    }
    return kToolsNoErr;
}

// Common path of all insert and append calls. Only the key is converted to the table's form; the
// value's bytes are stored as given, whatever kind of table it is.
int32_t add(HashTable *t, const void *key, uint32_t keyLength, bool unicodeKey, const void *value,
            uint32_t valueLength, uint8_t separator, bool atFront)
{
    if (!t || !key)
        return kToolsParamErr;
    Key k;
    if (!normalise(t, static_cast<const uint8_t *>(key), keyLength, unicodeKey, k))
        return kToolsMemoryErr;
    return addEntry(t, k, value, valueLength, separator, atFront);
}

uint32_t units16(const uint16_t *s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// Finds the first match in the key's bucket, or the next one after previous, a value pointer from
// an earlier call with the same key. The key is not checked for validity, so an unusable key is
// simply not found. Null also covers a null argument and lack of memory.
void *lookup(HashTable *t, const void *key, uint32_t keyLength, bool unicodeKey, const void *previous,
             uint32_t *valueLength)
{
    if (!t || !key)
        return nullptr;
    Key k;
    if (!normalise(t, static_cast<const uint8_t *>(key), keyLength, unicodeKey, k))
        return nullptr;
    // With previous given, the search resumes behind that entry in its chain and does not hash
    // again; matching still filters out other keys that share the bucket.
    HashEntry *e = previous ? entryOfValue(previous)->bucketNext : t->buckets[hashOf(t, reinterpret_cast<const uint8_t *>(k.bytes.data()), uint32_t(k.bytes.size()))];
    for (; e; e = e->bucketNext) {
        if (matches(t, e, k)) {
            if (valueLength)
                *valueLength = e->valueLength;
            return e->data;
        }
    }
    return nullptr;
}

// Takes the entry off its bucket chain and the ordered list, then frees it, which ends the life of
// its value and key pointers. The bucket passed must be the entry's own, or the chain would keep a
// pointer to freed memory.
void unlinkEntry(HashTable *t, HashEntry *e, uint32_t bucket)
{
    HashEntry **p = &t->buckets[bucket];
    while (*p && *p != e)
        p = &(*p)->bucketNext;
    if (*p)
        *p = e->bucketNext;
    if (e->previous)
        e->previous->next = e->next;
    else
        t->first = e->next;
    if (e->next)
        e->next->previous = e->previous;
    else
        t->last = e->previous;
    // The cursor may point at this entry or at a later one whose position has just dropped by one,
    // so it is cleared in every case.
    t->cursorEntry = nullptr;
    t->cursorIndex = 0;
    free(e);
}

// Removes only the first match; where duplicate keys are allowed, call again until it answers
// false.
bool remove(HashTable *t, const void *key, uint32_t keyLength, bool unicodeKey)
{
    if (!t || !key)
        return false;
    Key k;
    if (!normalise(t, static_cast<const uint8_t *>(key), keyLength, unicodeKey, k))
        return false;
    const uint32_t b = hashOf(t, reinterpret_cast<const uint8_t *>(k.bytes.data()), uint32_t(k.bytes.size()));
    for (HashEntry *e = t->buckets[b]; e; e = e->bucketNext) {
        if (matches(t, e, k)) {
            unlinkEntry(t, e, hashOf(t, e->key, e->keyLength));
            return true;
        }
    }
    return false;
}

// Walks the list to a zero-based position, starting from the cursor when the target is not before
// it. Counting upwards thus costs one step per call, while going backwards restarts at the first
// entry. A position past the end answers null and leaves the cursor where it was.
HashEntry *entryAt(HashTable *t, uint32_t index)
{
    HashEntry *e = t->first;
    uint32_t i = 0;
    if (t->cursorEntry && index >= t->cursorIndex) {
        e = t->cursorEntry;
        i = t->cursorIndex;
    }
    for (; e && i < index; ++i)
        e = e->next;
    if (e) {
        t->cursorEntry = e;
        t->cursorIndex = index;
    }
    return e;
}

// Compares addresses only and never reads through t, so a pointer to a table already disposed can
// be tested.
bool live(const HashTable *t)
{
    Region region;
    for (HashTable *x = gHashList; x; x = x->listNext)
        if (x == t)
            return true;
    return false;
}

// --- Text form ---

bool isHex(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that isHex accepts. Setting bit 0x20 folds the case: 'F' (0x46) becomes 'f'
// and gives 15.
uint8_t hexValue(uint32_t c)
{
    return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// Decodes in a single pass, so decoded text is not decoded again: "%2541" gives "%41". A percent
// sign without two hexadecimal digits after it stays as it is, which keeps "50%" whole.
std::string percentDecoded(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() + 0 && isHex(uint8_t(in[i + 1])) && isHex(uint8_t(in[i + 2]))) {
            const char b = char(hexValue(uint8_t(in[i + 1])) << 4 | hexValue(uint8_t(in[i + 2])));
            // A decoded zero would end the value early for callers who read it as a C string, so
            // it becomes a space.
            out += b == 0 ? ' ' : b;
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Converts the code points from up to, but not including, to into UTF-8 by way of UTF-16.
std::string utf8Of(const std::vector<uint32_t> &cps, size_t from, size_t to)
{
    std::vector<uint32_t> z(cps.begin() + long(from), cps.begin() + long(to));
    // The converters stop at a zero, so zeros inside the range are replaced to keep the text
    // behind them.
    for (uint32_t &c : z)
        if (c == 0)
            c = 0x13;
    z.push_back(0);
    std::vector<uint16_t> u16(count_UTF32_to_UTF16(z.data(), 0xFFFFFFFF) / 2 + 1);
    convert_UTF32_to_UTF16(u16.data(), z.data(), uint32_t(u16.size() * 2), 0xFFFFFFFF, true);
    const uint32_t n = count_UTF16_to_UTF8(u16.data(), 0xFFFFFFFF);
    std::string out(n + 1, '\0');
    convert_UTF16_to_UTF8(reinterpret_cast<uint8_t *>(out.data()), u16.data(), n + 1, 0xFFFFFFFF, true);
    out.resize(n);
    return out;
}

std::u16string utf16OfUtf8(const std::string &utf8)
{
    std::string z(utf8);
    for (char &c : z)
        if (c == 0)
            c = ' ';
    const uint32_t n = count_UTF8_to_UTF16(reinterpret_cast<const uint8_t *>(z.c_str()), 0xFFFFFFFF);
    // The count is in bytes, so n / 2 units plus one for the terminator make the n + 2 bytes
    // passed as the size.
    std::u16string out(n / 2 + 1, u'\0');
    convert_UTF8_to_UTF16(reinterpret_cast<uint16_t *>(out.data()), reinterpret_cast<const uint8_t *>(z.c_str()),
                          n + 2, 0xFFFFFFFF, true);
    out.resize(n / 2);
    return out;
}

// One parsed entry: the key's code points, its value (UTF-8; null or empty: none) and the
// separator that came between them. False when the key is unusable or the entry cannot be added.
bool storeParsed(HashTable *t, bool unicode, const std::vector<uint32_t> &keyCps, const std::string *value,
                 uint8_t separator)
{
    Key k;
    if (unicode) {
        std::u16string units;
        for (uint32_t c : keyCps) {
            if (c >= 0x10000) {
                units += char16_t(0xD800 + ((c - 0x10000) >> 10));
                units += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                units += char16_t(c);
            }
        }
        if (!normalise(t, reinterpret_cast<const uint8_t *>(units.data()), uint32_t(units.size() * 2), true, k))
            return false;
    } else {
        std::string bytes;
        for (uint32_t c : keyCps)
            bytes += char(c);
        if (!normalise(t, reinterpret_cast<const uint8_t *>(bytes.data()), uint32_t(bytes.size()), false, k))
            return false;
    }
    int32_t status;
    // An empty value is stored as no value, but the separator is kept, so saving can still tell
    // "a>" from a bare "a".
    if (!value || value->empty()) {
        status = addEntry(t, k, nullptr, 0, separator, false);
    } else if (unicode) {
        // Percent codes were decoded as UTF-8 bytes before this conversion, so "%C3%A9" in UTF-16
        // text becomes the single unit 0x00E9.
        const std::u16string v = utf16OfUtf8(*value);
        status = addEntry(t, k, v.data(), uint32_t(v.size() * 2), separator, false);
    } else {
        status = addEntry(t, k, value->data(), uint32_t(value->size()), separator, false);
    }
    // A repeated key in a unique table does not make the load fail.
    return status == kToolsNoErr || status == kToolsDuplicateKeyErr; // the first of a key stays
}

// Parses code points (bytes, or the code points of UTF-16 text) into the table.
bool parse(HashTable *t, const std::vector<uint32_t> &cps)
{
    const bool unicode = isUnicode(t);
    const bool extended = t->flags & kHashExtended;
    const size_t n = cps.size();
    auto cls = [&](size_t i) { return classOf(cps[i], unicode); };
    auto isKey = [&](size_t i) { return (cls(i) & t->keyClassMask) != 0; };
    // In a plain table "a>=5" skips the '>' as unexpected and separates at '='; in an extended
    // table the '>' itself is the separator.
    auto isSep = [&](size_t i) { return cps[i] == '=' || (extended && (cls(i) & kSep)); };
    auto isWhite = [&](size_t i) { return cps[i] == 0 || (cls(i) & kWhite); };
    auto store = [&](size_t ks, size_t ke, const std::string *value, uint8_t separator) {
        return storeParsed(t, unicode, std::vector<uint32_t>(cps.begin() + long(ks), cps.begin() + long(ke)), value,
                           separator);
    };
    size_t i = 0;
    while (i < n) {
        if (!isKey(i)) {
            ++i; // white space, zeros and anything unexpected
            continue;
        }
        const size_t ks = i;
        while (i < n && isKey(i))
            ++i;
        const size_t ke = i;
        // After the key: blanks and unexpected characters until a separator, a new key or the end.
        while (i < n && !isKey(i) && !isSep(i))
            ++i;
        // The key stands alone, with no value. In "a b=1" the scan stops at 'b', so a is stored
        // bare and the outer loop goes on with b.
        if (i >= n || isKey(i)) {
            if (!store(ks, ke, nullptr, 0))
                return false;
            continue;
        }
        // Only the first separator character is kept; the loop below skips the rest, so "a>=5" in
        // an extended table is stored with '>' and the value 5.
        const uint8_t separator = uint8_t(cps[i]);
        ++i;
        while (i < n && (cps[i] == '=' || (extended && isSep(i))))
            ++i;
        // Blanks after the separator are skipped, so "a= b" gives a the value b. This is why
        // saving writes an empty value without a trailing '='.
        while (i < n && isWhite(i))
            ++i;
        size_t vs = i, ve = i;
        // Any of three quote characters opens a value, and the same one must close it; without a
        // closing quote the value runs to the end of the text.
        if (i < n && (cps[i] == '"' || cps[i] == '\'' || cps[i] == '`')) {
            const uint32_t quote = cps[i];
            vs = ++i;
            while (i < n && cps[i] != quote)
                ++i;
            ve = i;
            if (i < n)
                ++i;
        } else {
            // An unquoted value ends only at white space or a zero, so separators inside it are
            // kept: "u=a=b" gives the value "a=b".
            while (i < n && !isWhite(i))
                ++i;
            ve = i;
        }
        std::string raw;
        if (unicode) {
            raw = utf8Of(cps, vs, ve);
        } else {
            for (size_t j = vs; j < ve; ++j)
                raw += char(cps[j]);
        }
        // Decoding comes after the closing quote is found, so a "%22" can put a quote inside a
        // quoted value without ending it.
        const std::string value = percentDecoded(raw);
        if (!store(ks, ke, &value, separator))
            return false;
    }
    return true;
}

HashTable *loadCodePoints(uint32_t flags, const std::vector<uint32_t> &cps)
{
    HashTable *t = HashCreate(flags);
    if (!t)
        return nullptr;
    bool ok;
    try {
        ok = parse(t, cps);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    // A load is all or nothing: a table filled in part is disposed and the caller gets null.
    if (!ok) {
        HashDispose(t);
        return nullptr;
    }
    return t;
}

std::vector<uint32_t> codePointsOf16(const uint16_t *s, uint32_t units)
{
    std::vector<uint32_t> cps;
    cps.reserve(units);
    eachCodePoint(s, units, [&](uint32_t c) { cps.push_back(c); });
    return cps;
}

// The saved form of one value (bytes; UTF-8 for UTF-16 tables) after the key and separator.
void saveValue(std::string &out, const std::string &v, uint8_t separator)
{
    auto escapes = [](unsigned char c) { return (kClasses.c[c] & kEscape) != 0; };
    // Writes just a blank, since "a=" followed by the next key would be read back as that key
    // being a's value. With another separator the code goes on and writes an empty quoted value,
    // as in a>="".
    if ((separator == '=' || separator == 0) && v.empty()) {
        out += ' ';
        return;
    }
    bool plain = !v.empty();
    for (unsigned char c : v)
        plain = plain && (kClasses.c[c] & kKey);
    // Lets a number with a percent sign, such as 50%, stand without quotes; nothing follows the
    // sign that could be read as hexadecimal digits.
    bool digitsPercent = !v.empty() && v.back() == '%';
    for (size_t i = 0; digitsPercent && i + 1 < v.size(); ++i)
        digitsPercent = v[i] >= '0' && v[i] <= '9';
    if (plain || digitsPercent) {
        out += '=';
        out += v;
        out += ' ';
        return;
    }
    // Chooses a quote character that needs no escapes: it's goes into double quotes, and a value
    // containing double quotes into single ones. A '%' or '&', or a control or non-ASCII byte,
    // rules out both.
    bool noDouble = true, noSingle = true;
    for (unsigned char c : v) {
        if (c == '"' || (escapes(c) && c != '\''))
            noDouble = false;
        if (c == '\'' || (escapes(c) && c != '"'))
            noSingle = false;
    }
    if (noDouble || noSingle) {
        const char q = noDouble ? '"' : '\'';
        out += '=';
        out += q;
        out += v;
        out += q;
        out += ' ';
        return;
    }
    // The last resort is double quotes with percent codes, so a&b is written as "a%26b". A '%' at
    // the very end stays literal if nothing was escaped before it, and otherwise becomes %25.
    out += "=\"";
    bool escapedAny = false;
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = uint8_t(v[i]);
        if (escapes(c) && !(c == '%' && i + 1 == v.size() && !escapedAny)) {
            static const char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
            escapedAny = true;
        } else {
            out += char(c);
        }
    }
    out += "\" ";
}

} // namespace

extern "C" {

// Extended tables are made case-insensitive as well, and HashGetFlags reports both flags. The
// table joins the live list only after its fields are set, so another thread walking the list
// never meets one half built. Null means out of memory.
HashTable *HashCreate(uint32_t flags)
{
    if (flags & kHashExtended)
        flags |= kHashCaseInsensitive;
    const uint32_t buckets = (flags & kHashLarge) ? 997 : 23;
    ToolsCheckAllocation();
    auto *t = static_cast<HashTable *>(calloc(1, sizeof(HashTable) + buckets * sizeof(HashEntry *)));
    if (!t)
        return nullptr;
    t->bucketCount = buckets;
    t->flags = flags;
    t->keyClassMask = (flags & kHashExtended) ? (kKey | kExtKey) : kKey;
    Region region;
    t->listNext = gHashList;
    gHashList = t;
    return t;
}

// Takes the table off the live list first and frees it afterwards, outside the region. A pointer
// not on the list is left untouched, so it is not read or freed.
void HashDispose(HashTable *table)
{
    if (!table)
        return;
    {
        Region region;
        HashTable **p = &gHashList;
        while (*p && *p != table)
            p = &(*p)->listNext;
        if (!*p)
            return; // not a live table
        *p = table->listNext;
    }
    HashEmpty(table);
    free(table);
}

// Frees all entries but keeps the table, its flags and its place on the live list, so it can be
// filled again at once.
void HashEmpty(HashTable *table)
{
    if (!table)
        return;
    for (HashEntry *e = table->first; e;) {
        HashEntry *next = e->next;
        free(e);
        e = next;
    }
    memset(table->buckets, 0, table->bucketCount * sizeof(HashEntry *));
    table->first = table->last = table->cursorEntry = nullptr;
    table->cursorIndex = 0;
}

bool HashIsEmpty(const HashTable *table)
{
    return !table || !table->first;
}

uint32_t HashGetFlags(const HashTable *table)
{
    return table ? table->flags : 0;
}

bool HashIsValidRef(const HashTable *table)
{
    return table && live(table);
}

// Copies entries in list order, which keeps both the order and the sequence of duplicate keys.
// Stored keys are already in table form, so they go straight to addEntry. If any entry fails, the
// whole copy is disposed.
HashTable *HashClone(const HashTable *table)
{
    if (!table)
        return nullptr;
    HashTable *copy = HashCreate(table->flags);
    if (!copy)
        return nullptr;
    for (HashEntry *e = table->first; e; e = e->next) {
        Key k;
        try {
            k.bytes.assign(reinterpret_cast<const char *>(e->key), e->keyLength);
        } catch (const std::bad_alloc &) {
            HashDispose(copy);
            return nullptr;
        }
        const int32_t status = addEntry(copy, k, e->data, e->valueLength, e->separator, false);
        if (status != kToolsNoErr) {
            HashDispose(copy);
            return nullptr;
        }
    }
    return copy;
}

// Adds at the front, so the newest entry is found first and takes index 0. A null value and an
// empty string are stored alike, with length 0 and no separator.
int32_t HashInsert(HashTable *table, const char *key, const char *value)
{
    const uint32_t n = value ? uint32_t(strlen(value)) : 0;
    return add(table, key, key ? uint32_t(strlen(key)) : 0, false, value, n, n ? '=' : 0, true);
}

int32_t HashAppend(HashTable *table, const char *key, const char *value)
{
    const uint32_t n = value ? uint32_t(strlen(value)) : 0;
    return add(table, key, key ? uint32_t(strlen(key)) : 0, false, value, n, n ? '=' : 0, false);
}

int32_t HashInsertData(HashTable *table, const char *key, const void *bytes, uint32_t length)
{
    return add(table, key, key ? uint32_t(strlen(key)) : 0, false, bytes, length, length ? '=' : 0, true);
}

int32_t HashAppendData(HashTable *table, const char *key, const void *bytes, uint32_t length)
{
    return add(table, key, key ? uint32_t(strlen(key)) : 0, false, bytes, length, length ? '=' : 0, false);
}

// A null key stands for the empty key and needs a keyLength of 0. The empty key is refused with
// kToolsParamErr by byte tables that hold text keys.
int32_t HashInsertBinary(HashTable *table, const void *key, uint32_t keyLength, const void *bytes, uint32_t length)
{
    return add(table, key ? key : "", keyLength, false, bytes, length, length ? '=' : 0, true);
}

int32_t HashAppendBinary(HashTable *table, const void *key, uint32_t keyLength, const void *bytes, uint32_t length)
{
    return add(table, key ? key : "", keyLength, false, bytes, length, length ? '=' : 0, false);
}

int32_t HashInsertUnicode(HashTable *table, const uint16_t *key, const uint16_t *value)
{
    const uint32_t n = value ? units16(value) * 2 : 0;
    return add(table, key, key ? units16(key) * 2 : 0, true, value, n, n ? '=' : 0, true);
}

int32_t HashAppendUnicode(HashTable *table, const uint16_t *key, const uint16_t *value)
{
    const uint32_t n = value ? units16(value) * 2 : 0;
    return add(table, key, key ? units16(key) * 2 : 0, true, value, n, n ? '=' : 0, false);
}

int32_t HashInsertUnicodeData(HashTable *table, const uint16_t *key, const void *bytes, uint32_t length)
{
    return add(table, key, key ? units16(key) * 2 : 0, true, bytes, length, length ? '=' : 0, true);
}

int32_t HashAppendUnicodeData(HashTable *table, const uint16_t *key, const void *bytes, uint32_t length)
{
    return add(table, key, key ? units16(key) * 2 : 0, true, bytes, length, length ? '=' : 0, false);
}

// An entry without a value still answers a non-null pointer, to its terminator, so null means that
// no entry was found. To visit duplicates, pass each result back as previous.
void *HashLookup(HashTable *table, const char *key, const void *previous)
{
    return lookup(table, key, key ? uint32_t(strlen(key)) : 0, false, previous, nullptr);
}

void *HashLookupUnicode(HashTable *table, const uint16_t *key, const void *previous)
{
    return lookup(table, key, key ? units16(key) * 2 : 0, true, previous, nullptr);
}

void *HashLookupBinary(HashTable *table, const void *key, uint32_t keyLength, uint32_t *valueLength,
                       const void *previous)
{
    return lookup(table, key ? key : "", keyLength, false, previous, valueLength);
}

bool HashRemove(HashTable *table, const char *key)
{
    return remove(table, key, key ? uint32_t(strlen(key)) : 0, false);
}

bool HashRemoveUnicode(HashTable *table, const uint16_t *key)
{
    return remove(table, key, key ? units16(key) * 2 : 0, true);
}

bool HashRemoveBinary(HashTable *table, const void *key, uint32_t keyLength)
{
    return remove(table, key ? key : "", keyLength, false);
}

// The key comes back as stored, thus upper-cased in case-insensitive tables, and points into the
// entry. Outputs are set to null when the index is past the end. The call moves the cursor, so it
// counts as a write when threads share the table.
void *HashIndex(HashTable *table, uint32_t index, const char **key, void **value)
{
    HashEntry *e = table ? entryAt(table, index) : nullptr;
    if (key)
        *key = e ? reinterpret_cast<const char *>(e->key) : nullptr;
    if (value)
        *value = e ? e->data : nullptr;
    return e ? e->data : nullptr;
}

void *HashIndexUnicode(HashTable *table, uint32_t index, const uint16_t **key, void **value)
{
    HashEntry *e = table ? entryAt(table, index) : nullptr;
    if (key)
        *key = e ? reinterpret_cast<const uint16_t *>(e->key) : nullptr;
    if (value)
        *value = e ? e->data : nullptr;
    return e ? e->data : nullptr;
}

void *HashIndexBinary(HashTable *table, uint32_t index, const void **key, uint32_t *keyLength, void **value,
                      uint32_t *valueLength)
{
    HashEntry *e = table ? entryAt(table, index) : nullptr;
    if (key)
        *key = e ? e->key : nullptr;
    if (keyLength)
        *keyLength = e ? e->keyLength : 0;
    if (value)
        *value = e ? e->data : nullptr;
    if (valueLength)
        *valueLength = e ? e->valueLength : 0;
    return e ? e->data : nullptr;
}

HashTable *HashLoad(uint32_t flags, IndirectHandle text)
{
    if (!text)
        return nullptr;
    try {
        if (flags & kHashUnicode) {
            // The units are copied into a vector because the handle's bytes need not be aligned
            // for 16-bit reads; an odd last byte is dropped. The text has to be in host order.
            std::vector<uint16_t> units(text->size / 2);
            if (!units.empty())
                memcpy(units.data(), text->bytes, units.size() * 2);
            return loadCodePoints(flags, codePointsOf16(units.data(), uint32_t(units.size())));
        }
        std::vector<uint32_t> cps(text->bytes, text->bytes + text->size);
        return loadCodePoints(flags, cps);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

HashTable *HashInitialize(uint32_t flags, const char *text)
{
    if ((flags & kHashUnicode) || !text)
        return nullptr;
    try {
        return loadCodePoints(flags, std::vector<uint32_t>(text, text + strlen(text)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The UTF-16 flag is added for the caller, while the binary flag is refused.
HashTable *HashInitializeUnicode(uint32_t flags, const uint16_t *text)
{
    if ((flags & kHashBinary) || !text)
        return nullptr;
    try {
        return loadCodePoints(flags | kHashUnicode, codePointsOf16(text, units16(text)));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Writes the entries in list order, each ending in a blank: a with 1, b without a value and c with
// x y give a=1 b c="x y". The result is a new handle, or null without a table or memory.
IndirectHandle HashSave(HashTable *table)
{
    if (!table)
        return nullptr;
    const bool unicode = isUnicode(table);
    try {
        std::string out;         // bytes, or UTF-8 of the UTF-16 text
        std::u16string out16;
        for (HashEntry *e = table->first; e; e = e->next) {
            std::vector<uint32_t> keyCps;
            if (unicode && !isBinary(table))
                keyCps = codePointsOf16(reinterpret_cast<const uint16_t *>(e->key), e->keyLength / 2);
            else
                keyCps.assign(e->key, e->key + e->keyLength);
            // An entry whose key is empty or holds a character the parser would not take as part
            // of a key is left out, since it could not be read back as the same key.
            bool writable = !keyCps.empty();
            for (uint32_t c : keyCps)
                writable = writable && (classOf(c, unicode) & table->keyClassMask);
            if (!writable)
                continue;
            std::string line;
            std::u16string keyText;
            for (uint32_t c : keyCps) {
                if (!unicode) {
                    line += char(c);
                } else if (c >= 0x10000) {
                    keyText += char16_t(0xD800 + ((c - 0x10000) >> 10));
                    keyText += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
                } else {
                    keyText += char16_t(c);
                }
            }
            // Only an unusual separator is written here; saveValue adds the '=' itself. A '>' with
            // the value 5 becomes ">=5", from which the parser again keeps just '>'.
            if (e->separator != '=' && e->separator != 0)
                line += char(e->separator);
            std::string value;
            if (unicode) {
                std::vector<uint32_t> vcps = codePointsOf16(reinterpret_cast<const uint16_t *>(e->data), e->valueLength / 2);
                value = utf8Of(vcps, 0, vcps.size());
            } else {
                value.assign(reinterpret_cast<const char *>(e->data), e->valueLength);
            }
            saveValue(line, value, e->separator);
            if (unicode) {
                out16 += keyText;
                for (unsigned char c : line)
                    out16 += char16_t(c); // ASCII only: bytes from 0x7F up were escaped
            } else {
                out += line;
            }
        }
        if (unicode)
            return IndirectInitialize(out16.data(), uint32_t(out16.size() * 2));
        return IndirectInitialize(out.data(), uint32_t(out.size()));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // extern "C"
