/*
 * Exercises hash tables from the outside: tables are built from text or by inserts and appends,
 * then read back by key, by index and as saved text. The str and saved helpers turn raw results
 * into std::string, so an expectation can compare a whole value or a whole save. An Open guard is
 * the first local in each test, so the platform opens before a table is made and closes after the
 * last one is disposed. Tables and saved handles are released by hand.
 */
#include "ToolsErrors.h"
#include "ToolsHashTable.h"
#include "ToolsSystem.h"
#include "ToolsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tools::test;

namespace {
struct Open {
    Open() { EXPECT_EQ(PlatformOpen(), 0); }
    ~Open() { PlatformClose(); }
};

std::string str(const void *value)
{
    return value ? static_cast<const char *>(value) : "<none>";
}

// The handle from HashSave belongs to the caller, so the text is copied out before the handle is
// freed. Its length comes from size, not from a terminator.
std::string saved(HashTable *t)
{
    IndirectHandle h = HashSave(t);
    std::string s(reinterpret_cast<const char *>(h->bytes), h->size);
    IndirectDeallocate(h);
    return s;
}

// The pointer is borrowed from s. Passing a temporary works only inside the call that uses it,
// because the string dies at the end of that full expression.
const uint16_t *p16(const std::u16string &s)
{
    return reinterpret_cast<const uint16_t *>(s.c_str());
}
} // namespace

TEST(ToolsHash, TextFormCases)
{
    Open open;
    // The three entries cover a bare value, a quoted value with a space and a key with no value.
    // The last one reads back as "", not as null.
    HashTable *t = HashInitialize(0, "a=1 b='x y' c");
    ASSERT_NE(t, nullptr);
    const char *key = nullptr;
    void *value = nullptr;
    EXPECT_EQ(str(HashIndex(t, 0, &key, &value)), "1");
    EXPECT_STREQ(key, "a");
    EXPECT_EQ(str(HashIndex(t, 1, &key, &value)), "x y");
    EXPECT_EQ(str(HashIndex(t, 2, &key, &value)), "");
    EXPECT_STREQ(key, "c");
    EXPECT_EQ(HashIndex(t, 3, &key, &value), nullptr);
    HashDispose(t);

    // Spaces around the equals sign are dropped and %25 decodes to a percent sign. On saving, this
    // lone percent sign is written as it is, without quotes.
    t = HashInitialize(0, "name  =  \"50%25\"");
    EXPECT_EQ(str(HashLookup(t, "name", nullptr)), "50%");
    EXPECT_EQ(saved(t), "name=50% ");
    HashDispose(t);

    // A repeated key does not make a unique table fail to load: the first value stays and the
    // second is dropped, so index 1 is empty.
    HashTable *unique = HashInitialize(kHashUnique, "a=1 a=2");
    EXPECT_EQ(str(HashLookup(unique, "a", nullptr)), "1");
    EXPECT_EQ(HashIndex(unique, 1, nullptr, nullptr), nullptr);
    HashDispose(unique);
    HashTable *both = HashInitialize(0, "a=1 a=2");
    void *first = HashLookup(both, "a", nullptr);
    EXPECT_EQ(str(first), "1");
    // Passing the previous value makes the lookup resume after that entry, which is how duplicates
    // are walked.
    EXPECT_EQ(str(HashLookup(both, "a", first)), "2");
    HashDispose(both);

    // Separators, quotes and junk.
    t = HashInitialize(kHashExtended, "k:v $x~`q r` z == \"v\" w= %% junk&&here");
    // Extended keys are found in either case and saved in upper case. A colon or tilde before the
    // value is saved with the key, so k:v becomes K:=v, while == is reduced to a single equals
    // sign. The pair %% is kept as two characters and saved as %25%25.
    EXPECT_EQ(str(HashLookup(t, "K", nullptr)), "v");
    EXPECT_EQ(str(HashLookup(t, "$x", nullptr)), "q r");
    EXPECT_EQ(str(HashLookup(t, "Z", nullptr)), "v");
    EXPECT_EQ(str(HashLookup(t, "w", nullptr)), "%%");
    EXPECT_EQ(str(HashLookup(t, "junk", nullptr)), "");
    EXPECT_EQ(str(HashLookup(t, "here", nullptr)), "");
    EXPECT_EQ(saved(t), "K:=v $X~=\"q r\" Z=v W=\"%25%25\" JUNK HERE ");
    HashDispose(t);

    // An empty table still saves to a real handle, one of size zero.
    HashTable *empty = HashCreate(0);
    EXPECT_EQ(saved(empty), "");
    HashDispose(empty);
}

TEST(ToolsHash, KeysOrderAndCursor)
{
    Open open;
    HashTable *t = HashCreate(0);
    EXPECT_EQ(HashInsert(t, "bad-key", "1"), kToolsParamErr);
    EXPECT_EQ(HashInsert(t, "", "1"), kToolsParamErr);
    // Append adds at the back and insert at the front, so b followed by an inserted a is saved as
    // a, b.
    EXPECT_EQ(HashAppend(t, "b", "2"), 0);
    EXPECT_EQ(HashInsert(t, "a", "1"), 0);
    EXPECT_EQ(HashAppend(t, "c", nullptr), 0);
    EXPECT_EQ(HashAppendData(t, "nl", "x\ny", 3), 0);
    EXPECT_EQ(HashAppend(t, "q", "it's \"q\""), 0);
    EXPECT_EQ(HashAppend(t, "sq", "say \"hi\""), 0);
    // Quoting follows the content. A null value leaves the bare key, a newline becomes %0A inside
    // double quotes, and a value holding only double quotes is wrapped in single ones. When both
    // kinds occur, double quotes wrap it and the inner ones become %27 and %22.
    EXPECT_EQ(saved(t), "a=1 b=2 c nl=\"x%0Ay\" q=\"it%27s %22q%22\" sq='say \"hi\"' ");
    std::vector<std::string> keys;
    // Going back to 0 and then skipping to 3 checks that the answer depends on the index alone,
    // not on where the previous call stopped.
    for (uint32_t i : {0u, 1u, 2u, 0u, 3u}) {
        const char *k;
        HashIndex(t, i, &k, nullptr);
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "a", "nl"}));
    HashTable *copy = HashClone(t);
    EXPECT_EQ(saved(copy), saved(t));
    EXPECT_TRUE(HashRemove(t, "b"));
    EXPECT_FALSE(HashRemove(t, "b"));
    EXPECT_EQ(HashLookup(t, "b", nullptr), nullptr);
    const char *k;
    // Removal closes the gap: c moves from index 2 to index 1.
    HashIndex(t, 1, &k, nullptr);
    EXPECT_STREQ(k, "c");
    HashEmpty(t);
    EXPECT_TRUE(HashIsEmpty(t));
    HashDispose(t);
    HashDispose(copy);
    // No table is created between the dispose and this check, since a new one could be given the
    // same address.
    EXPECT_FALSE(HashIsValidRef(t));
    HashDispose(t); // no longer live: left alone

    HashTable *ci = HashCreate(kHashCaseInsensitive | kHashUnique);
    EXPECT_EQ(HashInsert(ci, "Key", "1"), 0);
    // The refused insert leaves the first value in place, and the key is stored in upper case
    // whatever case it came in.
    EXPECT_EQ(HashInsert(ci, "KEY", "2"), kToolsDuplicateKeyErr);
    EXPECT_EQ(str(HashLookup(ci, "kEy", nullptr)), "1");
    const char *stored;
    HashIndex(ci, 0, &stored, nullptr);
    EXPECT_STREQ(stored, "KEY");
    HashDispose(ci);

    HashTable *bin = HashCreate(kHashBinary | kHashLarge);
    const uint8_t k1[] = {0, 1, 2}, k2[] = {0, 1, 3};
    // The keys start with a zero byte, so only the explicit length delimits them. "two" is stored
    // with 4 bytes to include its terminator, which str needs below.
    EXPECT_EQ(HashAppendBinary(bin, k1, 3, "one", 3), 0);
    EXPECT_EQ(HashAppendBinary(bin, k2, 3, "two", 4), 0);
    uint32_t length = 0;
    EXPECT_EQ(str(HashLookupBinary(bin, k2, 3, &length, nullptr)), "two");
    EXPECT_EQ(length, 4u);
    // The first two bytes of k1 are not a match for k1: lengths must agree too.
    EXPECT_EQ(HashLookupBinary(bin, k1, 2, &length, nullptr), nullptr);
    EXPECT_TRUE(HashRemoveBinary(bin, k1, 3));
    HashDispose(bin);

    HashTable *wide = HashCreate(kHashUnicode | kHashCaseInsensitive);
    const std::u16string key = u"stra\u00dfe\u00e9", value = u"v\u20ac";
    EXPECT_EQ(HashAppendUnicode(wide, p16(key), p16(value)), 0);
    const auto *found = static_cast<const uint16_t *>(HashLookupUnicode(wide, p16(u"STRA\u00dfE\u00c9"), nullptr));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(found)), value);
    EXPECT_TRUE(HashRemoveUnicode(wide, p16(u"stra\u00dfe\u00e9")));
    HashDispose(wide);
}

TEST(ToolsHash, SaveThenLoadGivesTheSameEntries)
{
    Open open;
    std::mt19937 rng(108);
    const char keyChars[] = "abcXYZ019_";
    for (uint32_t flags : {0u, uint32_t(kHashUnicode)}) {
        HashTable *t = HashCreate(flags);
        std::vector<std::pair<std::string, std::string>> entries;
        for (int i = 0; i < 300; ++i) {
            // Keys may repeat: 1 with the suffix "0" gives k10, as does 10 with no suffix. The
            // table is therefore not unique, and entries are compared by index.
            std::string key = "k" + std::to_string(i);
            for (int j = rng() % 4; j > 0; --j)
                key += keyChars[rng() % (sizeof keyChars - 1)];
            std::string value;
            for (int j = rng() % 12; j > 0; --j) {
                switch (rng() % 6) {
                case 0: value += "\"'` %="[rng() % 6]; break;
                // The range is 1 to 31. Zero is left out because it would end the C string early.
                case 1: value += char(1 + rng() % 31); break;        // controls
                case 2: value += char(0x80 + rng() % 0x80); break;   // 8-bit
                // Printable characters from 0x21 to 0x7E. After a percent sign they can form text
                // such as %41, which must come back as three characters and not be decoded.
                default: value += char(0x21 + rng() % 0x5E); break;
                }
            }
            if (flags & kHashUnicode) {
                // A UTF-16 value of the same characters taken as Latin-1.
                std::u16string k16, v16;
                // Going through unsigned char keeps 0xE9 as 0x00E9; where char is signed it would
                // widen to 0xFFE9.
                for (unsigned char c : key)
                    k16 += char16_t(c);
                for (unsigned char c : value)
                    v16 += char16_t(c);
                // This character lies outside the 16-bit range, so it adds the surrogate pair D83C
                // DFB5 to the end of each wide value.
                v16 += u"\U0001F3B5";
                ASSERT_EQ(HashAppendUnicode(t, p16(k16), p16(v16)), 0);
            } else {
                ASSERT_EQ(HashAppend(t, key.c_str(), value.c_str()), 0);
            }
            entries.emplace_back(key, value);
        }
        IndirectHandle text = HashSave(t);
        ASSERT_NE(text, nullptr);
        // Loading leaves the handle with the caller: text is compared again below and freed there.
        HashTable *back = HashLoad(flags, text);
        ASSERT_NE(back, nullptr);
        for (uint32_t i = 0; i < entries.size(); ++i) {
            if (flags & kHashUnicode) {
                const uint16_t *k1, *k2;
                void *v1, *v2;
                ASSERT_NE(HashIndexUnicode(t, i, &k1, &v1), nullptr);
                ASSERT_NE(HashIndexUnicode(back, i, &k2, &v2), nullptr) << i;
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(k1)),
                          std::u16string(reinterpret_cast<const char16_t *>(k2)));
                EXPECT_EQ(std::u16string(static_cast<const char16_t *>(v1)),
                          std::u16string(static_cast<const char16_t *>(v2)))
                    << entries[i].first;
            } else {
                const char *k;
                void *v;
                ASSERT_NE(HashIndex(back, i, &k, &v), nullptr) << i;
                EXPECT_EQ(std::string(k), entries[i].first);
                EXPECT_EQ(str(v), entries[i].second) << entries[i].first;
            }
        }
        // One index past the end must be empty, which rules out extra entries made by splitting a
        // value.
        EXPECT_EQ(HashIndex(back, uint32_t(entries.size()), nullptr, nullptr), nullptr);
        // Saving the loaded table must reproduce the text byte for byte.
        IndirectHandle again = HashSave(back);
        EXPECT_EQ(again->size, text->size);
        EXPECT_EQ(memcmp(again->bytes, text->bytes, text->size), 0);
        IndirectDeallocate(text);
        IndirectDeallocate(again);
        HashDispose(t);
        HashDispose(back);
    }
}

TEST(ToolsHash, ThreadsCreatingTheirOwnTablesKeepTheListWhole)
{
    Open open;
    // Each table stays within its thread, so the threads can only disturb one another through
    // state shared by the library, such as what HashIsValidRef consults. Odd seeds use large
    // tables, even seeds plain ones.
    auto work = [](int seed) {
        for (int i = 0; i < 2000; ++i) {
            HashTable *t = HashCreate(uint32_t(seed % 2) * kHashLarge);
            HashAppend(t, "k", "v");
            EXPECT_TRUE(HashIsValidRef(t));
            HashDispose(t);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(work, i);
    // Made while the workers may still be running, this table has to remain valid after they have
    // created and disposed 8000 others.
    HashTable *mine = HashCreate(0);
    for (auto &th : threads)
        th.join();
    EXPECT_TRUE(HashIsValidRef(mine));
    HashDispose(mine);
    EXPECT_FALSE(HashIsValidRef(mine));
}
