/*
 * Detects the encoding of a text and converts between single-byte text, UTF-8, UTF-32 and
 * host-order UTF-16. _EncodingPreflight fills the hash tables of encoding and entity names, which
 * find nothing until it has run, and derives per-byte tables from the rows of gTextMappings.
 * Detection goes from byte marks to a declaration in the first line and, when asked, to a scan of
 * the bytes; the tag, kind and byte order found then choose the conversion. Changing the
 * substitute marks the derived tables stale until ensureTables rebuilds them. Rebuilds and
 * substitute changes run inside the process-wide critical region.
 */
#include "ToolsEncoding.h"

#include "ToolsAtomic.h"
#include "ToolsErrors.h"
#include "ToolsHashTable.h"
#include "ToolsPrivate.h"
#include "ToolsStrings.h"
#include "ToolsSystem.h"
#include "ToolsUTFStrings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// One character: its code point, its byte in each single-byte encoding (0 where that encoding
// lacks it) and its entity name without '&' and ';'.
struct TextMapping {
    uint16_t codePoint;
    uint8_t iso, win, mac;
    char name[7];
};
static_assert(sizeof(TextMapping) == 12, "rows of 12 bytes");

#include "ToolsTextMappings.inc"

constexpr size_t kRows = sizeof gTextMappings / sizeof gTextMappings[0];

// Indexed by the byte of the respective encoding. Fields a character lacks hold the substitute, so
// the conversion loops need no test of their own.
TextMapping gTextMappingsMac[256], gTextMappingsWin[256], gTextMappingsIso[256];
// Indexed by a row's mac byte: 0x01 for having one, 0x02 if the row also has a win byte, 0x04 if
// it has an iso byte. Bytes 1 to 127 hold 0xFF.
uint8_t gTextMappingsFlags[256];
// Entry of the reverse list that macOfCodePoint searches: a character above 127 that has a mac
// byte.
struct UnicodeMapping {
    uint32_t codePoint;
    uint8_t mac;
};
UnicodeMapping gUnicodeMappings[256];
uint32_t gUnicodeMappingCount = 0;
HashTable *gTextMappingsHashRef = nullptr;
HashTable *gTextEncodingsHashRef = nullptr;
uint8_t gTextMappingSubstitute = 26;
// False means that the derived tables must be rebuilt; EncodingSetSubstitute and encodingShutDown
// clear it.
bool gTextMappingsValid = false;

enum Kind : uint32_t { kKindAscii = 0, kKindSingleByte = 2, kKindUnicode = 3, kKindNone = 0xFFFFFFFF };
enum Table : uint32_t { kTableNone, kTableMac, kTableWin, kTableIso };

struct EncodingRecord {
    char name[256];
    int32_t tag;
    uint32_t kind;
    uint32_t table;
};

// Holds the process-wide region for a scope, so that an early return, such as the one in
// mappingPreflight when memory runs out, leaves it too.
struct Region {
    Region() { AtomicEnterCritical(nullptr); }
    ~Region() { AtomicLeaveCritical(nullptr); }
};

// Any value other than kTableMac and kTableWin gives the ISO table, kTableNone included, so
// callers must rule out other tags first.
const TextMapping *tableOf(uint32_t table)
{
    return table == kTableMac ? gTextMappingsMac : table == kTableWin ? gTextMappingsWin : gTextMappingsIso;
}

// Builds the derived tables; the entity table is filled when given. Inside the region, so that
// a substitute being set and a rebuild never interleave.
int32_t mappingPreflight(HashTable *entities)
{
    Region region;
    // Read once inside the region, where EncodingSetSubstitute also writes it, so one build uses a
    // single value throughout.
    const uint8_t sub = gTextMappingSubstitute;
    gUnicodeMappingCount = 0;
    // Defaults for bytes that no row covers: 1 to 127 map to themselves, 128 and up to the
    // substitute in each field, and 0 to 0.
    for (int b = 0; b < 256; ++b) {
        TextMapping m = {};
        if (b >= 1 && b <= 127)
            m = {uint16_t(b), uint8_t(b), uint8_t(b), uint8_t(b), ""};
        else if (b >= 128)
            m = {sub, sub, sub, sub, ""};
        gTextMappingsMac[b] = gTextMappingsWin[b] = gTextMappingsIso[b] = m;
        gTextMappingsFlags[b] = (b >= 1 && b <= 127) ? 0xFF : 0;
    }
    for (size_t i = 0; i < kRows; ++i) {
        const TextMapping &row = gTextMappings[i];
        TextMapping stored = row;
        if (!stored.codePoint)
            stored.codePoint = sub;
        if (!stored.iso)
            stored.iso = sub;
        if (!stored.win)
            stored.win = sub;
        if (!stored.mac)
            stored.mac = sub;
        // Row 0 is kept out of the byte tables, though an entity name it has is still registered
        // below. If two rows share a byte, the later one wins.
        if (i != 0) {
            if (row.mac)
                gTextMappingsMac[row.mac] = stored;
            if (row.win)
                gTextMappingsWin[row.win] = stored;
            if (row.iso)
                gTextMappingsIso[row.iso] = stored;
        }
        const uint8_t bits = uint8_t((row.win ? 0x02 : 0) | (row.iso ? 0x04 : 0));
        if (row.mac)
            gTextMappingsFlags[row.mac] |= uint8_t(0x01 | bits);
        else
            gTextMappingsFlags[0] |= bits;
        if (row.codePoint > 127 && row.mac && gUnicodeMappingCount < 256)
            gUnicodeMappings[gUnicodeMappingCount++] = {row.codePoint, row.mac};
        if (entities && row.name[0]) {
            // A terminated name has at most six characters, so with '&', ';' and the terminator
            // the key needs no more than nine bytes.
            char key[16];
            StringFormatSafe(key, sizeof key, "&%s;", row.name);
            // The row number is stored as one byte, so a row with an entity name must have a
            // number below 256. A status other than kToolsMemoryErr is passed over and the build
            // goes on.
            const uint8_t index = uint8_t(i);
            if (HashAppendBinary(entities, key, uint32_t(strlen(key)), &index, 1) == kToolsMemoryErr)
                return kToolsMemoryErr;
        }
    }
    gTextMappingsMac[0] = gTextMappingsWin[0] = gTextMappingsIso[0] = TextMapping{};
    gTextMappingsValid = true;
    return kToolsNoErr;
}

// Call this before relying on tables that a new substitute may have made stale. Without an entity
// table mappingPreflight has no failing path, so its status isn't looked at.
void ensureTables()
{
    if (!__atomic_load_n(&gTextMappingsValid, __ATOMIC_ACQUIRE))
        mappingPreflight(nullptr);
}

// Serves as the quit procedure, as the first step of _EncodingPreflight and as its clean-up on
// failure. The pointers are nulled so that lookupRecord and entityRow see no table instead of a
// disposed one.
void encodingShutDown()
{
    HashDispose(gTextEncodingsHashRef);
    HashDispose(gTextMappingsHashRef);
    gTextEncodingsHashRef = gTextMappingsHashRef = nullptr;
    Region region;
    gTextMappingSubstitute = 26;
    gTextMappingsValid = false;
}

// Folds the spelling to that of the keys, so iso-8859-1 is looked up as ISO_8859_1. Answers null
// for a null, empty or unknown name and while the table doesn't exist.
const EncodingRecord *lookupRecord(const char *name)
{
    if (!name || !*name || !gTextEncodingsHashRef)
        return nullptr;
    char key[256];
    StringCopySafe(key, name, sizeof key);
    String2Upper(key);
    for (char *p = key; *p; ++p)
        if (*p == '-')
            *p = '_';
    return static_cast<const EncodingRecord *>(HashLookup(gTextEncodingsHashRef, key, nullptr));
}

// out is optional, but if given it must have room for 256 bytes.
void setName(char *out, const char *name)
{
    if (out)
        StringCopySafe(out, name, 256);
}

// Detection by marks over the first four bytes (missing ones read as 0).
int32_t unicodeByMarks(const uint8_t *bytes, uint32_t size, const char **name, uint32_t *byteOrder)
{
    uint8_t b[4] = {0, 0, 0, 0};
    if (bytes && size)
        memcpy(b, bytes, size < 4 ? size : 4);
    struct Rule {
        uint8_t pattern[4];
        int length; // bytes that must match
        bool notZeroZeroAfter;
        int32_t tag;
        uint32_t order;
    };
    // The first match wins, so the order of the rules matters. The four-byte rules with 3C must
    // precede the two-byte ones: 3C 00 00 00 is '<' in UTF-32, while 3C 00 3F 00 fails that rule
    // and is found further down as UTF-16. These rules recognise text without a mark by its
    // leading '<'. The last value of a rule is the byte-order code that unicodeToHostUtf16
    // switches on.
    static const Rule rules[] = {
        {{0xEF, 0xBB, 0xBF, 0}, 3, false, kEncodingTagUTF8, 0xEFBBBFFF},
        {{0x00, 0x00, 0xFE, 0xFF}, 4, false, kEncodingTagUTF32, 0x0000FEFF},
        {{0x00, 0x00, 0xFF, 0xFE}, 4, false, kEncodingTagUTF32, 0x0000FFFE},
        {{0x00, 0x00, 0x00, 0x3C}, 4, false, kEncodingTagUTF32, 0x0000FEFF},
        {{0x00, 0x00, 0x3C, 0x00}, 4, false, kEncodingTagUTF32, 0x0000FFFE},
        {{0x00, 0x3C, 0x00, 0x00}, 4, false, kEncodingTagUTF32, 0xFEFF0000},
        {{0x3C, 0x00, 0x00, 0x00}, 4, false, kEncodingTagUTF32, 0xFFFE0000},
        {{0xFE, 0xFF, 0, 0}, 2, false, kEncodingTagUTF16, 0xFEFFFFFF},
        {{0xFF, 0xFE, 0, 0}, 2, false, kEncodingTagUTF16, 0xFFFEFFFF},
        {{0x00, 0x3C, 0, 0}, 2, true, kEncodingTagUTF16, 0xFEFFFFFF},
        {{0x3C, 0x00, 0, 0}, 2, true, kEncodingTagUTF16, 0xFFFEFFFF},
    };
    for (const Rule &r : rules) {
        if (memcmp(b, r.pattern, size_t(r.length)) != 0)
            continue;
        if (r.notZeroZeroAfter && b[2] == 0 && b[3] == 0)
            continue;
        // FF FE 00 00 is UTF-32 little-endian only by its first rule above (3C ...); a UTF-16 mark
        // followed by a zero unit stays UTF-16.
        *name = r.tag == kEncodingTagUTF8 ? "UTF-8" : r.tag == kEncodingTagUTF16 ? "UTF-16" : "UTF-32";
        *byteOrder = r.order;
        return r.tag;
    }
    *name = "";
    *byteOrder = 0;
    return kEncodingTagUnknown;
}

// What detect and resolve hand to the conversions: tag names the encoding, kind chooses the route,
// and byteOrder is set for Unicode alone. kKindNone means that nothing has settled the kind yet,
// which is when detect lets the byte scan run.
struct Detection {
    std::string name;
    int32_t tag = kEncodingTagUnknown;
    uint32_t kind = kKindNone;
    uint32_t byteOrder = 0;
};

// The name an "encoding=" declaration on the first line gives (quotes optional; letters, digits
// and '-', at most 255), as the text spells it; false without one.
bool declaredEncoding(const uint8_t *bytes, uint32_t size, std::string *declared)
{
    uint32_t lineEnd = 0;
    while (lineEnd < size && bytes[lineEnd] != '\r' && bytes[lineEnd] != '\n')
        ++lineEnd;
    std::string line(reinterpret_cast<const char *>(bytes), lineEnd);
    // The search runs on the capitals, but the result is cut from line. Both have the same length,
    // so an index fits both.
    std::string upper(line);
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    const size_t at = upper.find("ENCODING");
    if (at == std::string::npos)
        return false;
    // Steps over the eight letters of ENCODING, then blanks, '=', blanks and one quote. The text
    // encoding = "utf-8" gives utf-8; the closing quote just ends the run of allowed characters.
    size_t i = at + 8;
    while (i < upper.size() && (upper[i] == ' ' || upper[i] == '\t'))
        ++i;
    if (i >= upper.size() || upper[i] != '=')
        return false;
    ++i;
    while (i < upper.size() && (upper[i] == ' ' || upper[i] == '\t'))
        ++i;
    if (i < upper.size() && (upper[i] == '\'' || upper[i] == '"'))
        ++i;
    const size_t start = i;
    // 255 characters and a terminator fill the 256-byte buffers of lookupRecord and setName
    // exactly.
    while (i < upper.size() && i - start < 255 &&
           ((upper[i] >= 'A' && upper[i] <= 'Z') || (upper[i] >= '0' && upper[i] <= '9') || upper[i] == '-'))
        ++i;
    if (i <= start)
        return false;
    *declared = line.substr(start, i - start);
    return true;
}

// A declared name: a known encoding by its own name (UTF-8 and the single-byte ones we map with
// their tags), an unknown one as declared.
void takeDeclared(const std::string &declared, Detection &d)
{
    const EncodingRecord *r = lookupRecord(declared.c_str());
    if (!r) {
        d.name = declared;
        return;
    }
    d.name = r->name;
    // UTF-8 alone settles the kind here; the other branches leave it at kKindNone, so detect still
    // scans the bytes when asked. The record for US-ASCII is named "Unknown", matches no branch
    // and leaves the tag open too.
    if (d.name == "UTF-8") {
        d.tag = kEncodingTagUTF8;
        d.kind = kKindUnicode;
    } else if (d.name == "ISO-8859-1") {
        d.tag = kEncodingTagIso;
    } else if (d.name == "Windows-1252") {
        d.tag = kEncodingTagWin;
    } else if (d.name == "MacRoman") {
        d.tag = kEncodingTagMac;
    }
}

// The bytes' high characters against the mapping flags: plain ASCII, or the single-byte encoding
// that maps them all (a zero byte rules every one out).
void scanBytes(const uint8_t *bytes, uint32_t size, bool named, Detection &d)
{
    ensureTables();
    // Starts with all bits set and loses those that some high byte lacks, so text without high
    // bytes keeps 0x80. A zero byte clears the whole value afterwards, since the loop merely stops
    // at it.
    uint8_t value = 0xFF;
    for (uint32_t i = 0; i < size && bytes[i] != 0; ++i)
        if (bytes[i] >= 128)
            value &= gTextMappingsFlags[bytes[i]];
    if (memchr(bytes, 0, size))
        value = 0;
    // Comes before the test for a declared tag, so text declared as ISO-8859-1 but without a high
    // byte is reported as US-ASCII.
    if (value & 0x80) {
        d.name = "US-ASCII";
        d.tag = 0;
        d.kind = kKindAscii;
        return;
    }
    d.kind = (value & 0x40) ? 1u : uint32_t(kKindSingleByte);
    // A tag taken from the declaration stands; the scan has then added just the kind.
    if (d.tag != kEncodingTagUnknown)
        return;
    const uint8_t v = value & uint8_t(~0x40);
    if (v == 6) {
        d.name = "ISO-8859-1";
        d.tag = kEncodingTagIso;
    } else if (v == 2) {
        d.name = "Windows-1252";
        d.tag = kEncodingTagWin;
    } else if (v == 1) {
        d.name = "MacRoman";
        d.tag = kEncodingTagMac;
    } else if (!named) {
        d.name = "Unknown";
    }
}

// Empty text counts as ASCII. Marks come first because a declaration in UTF-16 or UTF-32 can't be
// found by a bytewise search. Without the scan, text with neither mark nor declaration stays
// kEncodingTagUnknown, even if it is plain ASCII.
Detection detect(const uint8_t *bytes, uint32_t size, bool scan)
{
    Detection d;
    if (size == 0) {
        d.name = "US-ASCII";
        d.tag = 0;
        d.kind = kKindAscii;
        return d;
    }
    const char *markName;
    const int32_t tag = unicodeByMarks(bytes, size, &markName, &d.byteOrder);
    if (tag != kEncodingTagUnknown) {
        d.name = markName;
        d.tag = tag;
        d.kind = kKindUnicode;
        return d;
    }
    bool named = false;
    if (size >= 4) {
        std::string declared;
        if (declaredEncoding(bytes, size, &declared)) {
            named = true;
            takeDeclared(declared, d);
        }
    }
    if (d.kind == kKindNone && scan)
        scanBytes(bytes, size, named, d);
    if (d.name.empty())
        d.name = "Unknown";
    return d;
}

// Tag and kind from a name, or from detection (with the byte scan when asked) when it is empty.
bool resolve(IndirectHandle h, const char *encoding, bool scan, Detection &d)
{
    // A given name is taken at its word, without checking the text against it. For Unicode the
    // bytes are still looked at, since the name doesn't tell their order. False means an unknown
    // name; h may be null.
    if (encoding && *encoding) {
        const EncodingRecord *r = lookupRecord(encoding);
        if (!r)
            return false;
        d.name = r->name;
        d.tag = r->tag;
        d.kind = r->kind;
        if (d.kind == kKindUnicode) {
            const char *unused;
            unicodeByMarks(h ? h->bytes : nullptr, h ? h->size : 0, &unused, &d.byteOrder);
        }
        return true;
    }
    d = detect(h ? h->bytes : nullptr, h ? h->size : 0, scan);
    return true;
}

uint32_t tableForTag(int32_t tag)
{
    return tag == kEncodingTagIso ? kTableIso : tag == kEncodingTagWin ? kTableWin : tag == kEncodingTagMac ? kTableMac : kTableNone;
}

// UTF-16 from terminated UTF-32 units, into the handle.
int32_t fromUtf32(IndirectHandle h, std::vector<uint32_t> &units)
{
    // The terminator ends the text for the converters, whose count limit is 0xFFFFFFFF. It is
    // added before out is allocated, so a push_back that throws leaves no handle behind.
    units.push_back(0);
    const uint32_t bytes = count_UTF32_to_UTF16(units.data(), 0xFFFFFFFF);
    IndirectHandle out = IndirectAllocate(bytes + 2);
    if (!out)
        return kToolsMemoryErr;
    convert_UTF32_to_UTF16(reinterpret_cast<uint16_t *>(out->bytes), units.data(), bytes + 2, 0xFFFFFFFF, true);
    IndirectSetSize(out, bytes);
    const int32_t status = IndirectReplace(h, out);
    IndirectDeallocate(out);
    return status;
}

// The handle takes out's bytes; out goes, with the handle's old bytes.
void adopt(IndirectHandle handle, IndirectHandle out)
{
    // Exchanging the fields leaves the handle itself in place, so the caller's reference stays
    // valid.
    std::swap(handle->bytes, out->bytes);
    std::swap(handle->size, out->size);
    std::swap(handle->capacity, out->capacity);
    IndirectDeallocate(out);
}

// Code points below 128 pass unchanged and the others are searched for in the reverse list. A miss
// gives the current substitute, read directly and not from the derived tables.
uint8_t macOfCodePoint(uint32_t c)
{
    if (c < 128)
        return uint8_t(c);
    for (uint32_t i = 0; i < gUnicodeMappingCount; ++i)
        if (gUnicodeMappings[i].codePoint == c)
            return gUnicodeMappings[i].mac;
    return gTextMappingSubstitute;
}

// Row number for an entity spelled with '&' and ';', or 0xFFFFFFFF. The exact spelling goes first
// because case can matter: &Auml; and &auml; are different letters. Then come all capitals, if the
// first letter is one, and last all lower case, so &COPY; can still find &copy;.
uint32_t entityRow(const char *entity)
{
    if (!entity || !gTextMappingsHashRef)
        return 0xFFFFFFFF;
    const size_t n = strlen(entity);
    if (n > 255)
        return 0xFFFFFFFF;
    auto find = [](const char *key) -> uint32_t {
        uint32_t length = 0;
        const void *v = HashLookupBinary(gTextMappingsHashRef, key, uint32_t(strlen(key)), &length, nullptr);
        return v && length == 1 ? *static_cast<const uint8_t *>(v) : 0xFFFFFFFF;
    };
    uint32_t row = find(entity);
    if (row != 0xFFFFFFFF)
        return row;
    char copy[256];
    StringCopySafe(copy, entity, sizeof copy);
    if (n >= 2 && entity[1] >= 'A' && entity[1] <= 'Z') {
        row = find(String2Upper(copy));
        if (row != 0xFFFFFFFF)
            return row;
        // String2Upper has changed copy, so the lower-case try starts again from the caller's
        // spelling.
        StringCopySafe(copy, entity, sizeof copy);
    }
    return find(String2Lower(copy));
}

// Calls f with each code point up to the zero unit or until f answers false. A surrogate pair
// counts as one: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate is
// passed on as it is. Reading s[i + 1] stays within the text, because s[i] is not the terminator.
template <typename F> void eachUnit(const uint16_t *s, F f)
{
    for (uint32_t i = 0; s[i];) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
            i += 2;
        } else {
            ++i;
        }
        if (!f(c))
            return;
    }
}

void swapHalves(uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i + 1 < n; i += 2)
        std::swap(b[i], b[i + 1]);
}

void reverseWords(uint8_t *b, uint32_t n)
{
    for (uint32_t i = 0; i + 3 < n; i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
}

// Every byte gives at most one unit (four give two), so one pass fills a block of twice the
// size. A zero byte would end a terminated text early: here it becomes 0x13, as an illegal byte
// does.
int32_t utf8ToHostUtf16(IndirectHandle handle)
{
    const uint8_t *b = handle->bytes;
    const uint32_t n = handle->size;
    // The doubled size must fit 32 bits, so inputs of more than 0x7FFFFFFF bytes are refused.
    if (uint64_t(n) * 2 > 0xFFFFFFFFu)
        return kToolsMemoryErr;
    IndirectHandle out = IndirectAllocate(n * 2);
    if (!out)
        return kToolsMemoryErr;
    size_t read = 0;
    const size_t units = ToolsConvertUTF8ToUTF16(reinterpret_cast<uint16_t *>(out->bytes), n, b, n,
                                                 0xFFFFFFFF, &read);
    out->size = uint32_t(units * 2);
    if (out->size < out->capacity) { // shrinking gives back the unused end without a copy
        // Asks for at least one byte, since realloc with 0 may free the block and answer null. If
        // realloc fails, the larger block remains valid and is kept.
        if (auto *fitted = static_cast<uint8_t *>(realloc(out->bytes, std::max(out->size, 1u)))) {
            out->bytes = fitted;
            out->capacity = std::max(out->size, 1u);
        }
    }
    adopt(handle, out);
    return kToolsNoErr;
}

int32_t utf32ToHostUtf16(IndirectHandle handle, uint32_t byteOrder)
{
    uint8_t *b = handle->bytes;
    const uint32_t n = handle->size;
    if (n % 4 != 0)
        return kToolsEncodingErr; // not whole units: converting would lose bytes
    // To host (little-endian) order: 1234 reverses each unit; 3412 swaps the bytes of
    // each half and then reverses; 2143 needs only the halves' bytes swapped (swapping
    // and then reversing, as for 3412, would leave it big-endian).
    if (byteOrder == 0xFEFF0000 || byteOrder == 0x0000FFFE)
        swapHalves(b, n);
    if (byteOrder == 0x0000FEFF || byteOrder == 0x0000FFFE)
        reverseWords(b, n);
    std::vector<uint32_t> units(n / 4);
    if (!units.empty())
        memcpy(units.data(), b, units.size() * 4);
    for (uint32_t &u : units)
        if (u == 0)
            u = kUnicodeReplacement; // a zero unit would end the text early
    return fromUtf32(handle, units);
}

// Unicode in any byte order and form into host-order UTF-16. May throw std::bad_alloc.
int32_t unicodeToHostUtf16(IndirectHandle handle, uint32_t byteOrder)
{
    // The cases are the codes that unicodeByMarks sets. 0xFFFEFFFF is UTF-16 in host order
    // already, so the handle is left alone.
    switch (byteOrder) {
    case 0xFFFEFFFF:
        return kToolsNoErr;
    case 0xFEFFFFFF:
        if (handle->size % 2 != 0)
            return kToolsEncodingErr; // not whole units: converting would lose a byte
        swapHalves(handle->bytes, handle->size);
        return kToolsNoErr;
    case 0xEFBBBFFF:
        return utf8ToHostUtf16(handle);
    case 0x0000FEFF:
    case 0xFEFF0000:
    case 0x0000FFFE:
    case 0xFFFE0000:
        return utf32ToHostUtf16(handle, byteOrder);
    // Order 0 arrives here: the bytes showed neither a mark nor a leading '<', so there is no byte
    // order to convert from.
    default:
        return kToolsEncodingErr;
    }
}

// A single-byte encoding through its table into host-order UTF-16 with a byte-order mark.
int32_t singleByteToHostUtf16(IndirectHandle handle, const TextMapping *table)
{
    const uint32_t n = handle->size;
    // Two bytes per character plus the mark must fit 32 bits, which allows up to 0x7FFFFFFE input
    // bytes.
    if (uint64_t(n) * 2 + 2 > 0xFFFFFFFFu)
        return kToolsMemoryErr;
    // Into a new block rather than widening in place: growing the block would move it and
    // touch every page of it again.
    IndirectHandle out = IndirectAllocate(n * 2 + 2);
    if (!out)
        return kToolsMemoryErr;
    // A flat copy with 2-byte entries in place of 12-byte rows. asciiAsIs records whether bytes 0
    // to 127 all map to themselves, which the vector path below needs because it widens them
    // without asking the table.
    uint16_t codePoints[256];
    bool asciiAsIs = true;
    for (uint32_t byte = 0; byte < 256; ++byte) {
        codePoints[byte] = table[byte].codePoint;
        asciiAsIs = asciiAsIs && (byte >= 128 || codePoints[byte] == byte);
    }
    const uint8_t *bytes = handle->bytes;
    // Begins behind the mark, so units[i] belongs to bytes[i].
    auto *units = reinterpret_cast<uint16_t *>(out->bytes) + 1;
    reinterpret_cast<uint16_t *>(out->bytes)[0] = 0xFEFF;
    uint32_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        // A zero mask means that all 16 bytes are below 128; interleaving them with zero bytes
        // then gives 16 little-endian units, eight per store. A single high byte sends the whole
        // group through the table.
        if (asciiAsIs && _mm_movemask_epi8(v) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(units + i + 8), _mm_unpackhi_epi8(v, zero));
        } else {
            for (uint32_t k = 0; k < 16; ++k)
                units[i + k] = codePoints[bytes[i + k]];
        }
    }
#endif
    // Takes the last bytes short of a group of 16, or the whole text when built without SSE2.
    for (; i < n; ++i)
        units[i] = codePoints[bytes[i]];
    adopt(handle, out);
    return kToolsNoErr;
}

} // namespace

extern "C" {

int32_t _EncodingPreflight(void)
{
    // Starting from the empty state lets this function run again without leaking the earlier
    // tables.
    encodingShutDown();
    struct Entry {
        const char *key;
        EncodingRecord record;
    };
    // Keys are written with '_' because lookupRecord turns '-' into '_'. Their case is free, since
    // the table ignores it. Several keys may share one record name, which is the name reported to
    // callers.
    static const Entry entries[] = {
        {"US_ASCII", {"Unknown", 0, kKindAscii, kTableIso}},
        {"ASCII", {"Unknown", 0, kKindAscii, kTableIso}},
        {"MacRoman", {"MacRoman", kEncodingTagMac, kKindSingleByte, kTableMac}},
        {"Windows_1252", {"Windows-1252", kEncodingTagWin, kKindSingleByte, kTableWin}},
        {"MS_ANSI", {"Windows-1252", kEncodingTagWin, kKindSingleByte, kTableWin}},
        {"CP1252", {"Windows-1252", kEncodingTagWin, kKindSingleByte, kTableWin}},
        {"ISO_8859_1", {"ISO-8859-1", kEncodingTagIso, kKindSingleByte, kTableIso}},
        {"Latin_1", {"ISO-8859-1", kEncodingTagIso, kKindSingleByte, kTableIso}},
        {"Latin1", {"ISO-8859-1", kEncodingTagIso, kKindSingleByte, kTableIso}},
        {"CP819", {"ISO-8859-1", kEncodingTagIso, kKindSingleByte, kTableIso}},
        {"UTF_8", {"UTF-8", kEncodingTagUTF8, kKindUnicode, kTableNone}},
    };
    gTextEncodingsHashRef = HashCreate(kHashCaseInsensitive | kHashUnique);
    gTextMappingsHashRef = HashCreate(kHashBinary | kHashUnique | kHashLarge);
    int32_t status = gTextEncodingsHashRef && gTextMappingsHashRef ? kToolsNoErr : kToolsMemoryErr;
    // The first failure skips the remaining steps, and the clean-up at the end then disposes of
    // both tables, so no half-filled set stays in use.
    for (const Entry &e : entries) {
        if (status != kToolsNoErr)
            break;
        status = HashAppendData(gTextEncodingsHashRef, e.key, &e.record, sizeof e.record);
    }
    // This call fills the entity table as well as the derived ones. Later rebuilds by ensureTables
    // leave the entity table alone, which is fine because row numbers don't depend on the
    // substitute.
    if (status == kToolsNoErr)
        status = mappingPreflight(gTextMappingsHashRef);
    if (status == kToolsNoErr)
        status = SystemSetQuitProc(encodingShutDown);
    if (status != kToolsNoErr)
        encodingShutDown();
    return status;
}

uint8_t EncodingGetSubstitute(void)
{
    return __atomic_load_n(&gTextMappingSubstitute, __ATOMIC_ACQUIRE);
}

uint8_t EncodingSetSubstitute(uint8_t substitute)
{
    Region region;
    const uint8_t previous = gTextMappingSubstitute;
    gTextMappingSubstitute = substitute;
    // The derived tables still contain the old substitute; clearing the flag makes the next
    // ensureTables rebuild them.
    __atomic_store_n(&gTextMappingsValid, false, __ATOMIC_RELEASE);
    return previous;
}

bool EncodingIs7BitChars(const char *string)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(string); *p; ++p)
        if (*p > 127)
            return false;
    return true;
}

bool EncodingIs8BitChars(const char *string)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(string); *p; ++p)
        if (!(gTextMappingsFlags[*p] & 0x40))
            return false;
    return true;
}

uint8_t EncodingLookupTag(const char *entity)
{
    const uint32_t row = entityRow(entity);
    // Catches entityRow's 0xFFFFFFFF as well. An answer of 0 thus means an unknown entity, while a
    // known one without a mac byte gives the substitute.
    if (row >= kRows)
        return 0;
    return gTextMappings[row].mac ? gTextMappings[row].mac : gTextMappingSubstitute;
}

uint32_t UnicodeLookupTag(const char *entity)
{
    const uint32_t row = entityRow(entity);
    if (row >= kRows)
        return 0;
    return row == 0 ? gTextMappingSubstitute : gTextMappings[row].codePoint;
}

uint32_t Char8_2UnicodePoint(uint8_t macByte)
{
    return gTextMappingsMac[macByte].codePoint;
}

uint8_t UnicodePoint2Char8(uint32_t codePoint)
{
    return macOfCodePoint(codePoint);
}

bool UnicodeIs7BitChars(const uint16_t *string)
{
    bool all = true;
    // The assigned value is also the answer to eachUnit, so the walk ends at the first character
    // of 128 or more. An empty string gives true.
    eachUnit(string, [&](uint32_t c) { return all = c < 128; });
    return all;
}

bool UnicodeIs8BitChars(const uint16_t *string)
{
    bool all = true;
    eachUnit(string, [&](uint32_t c) {
        bool found = c < 128;
        // Searches the fixed rows and not the derived tables, so the result doesn't depend on the
        // substitute. Row 0 is left out here as it is from the byte tables.
        for (size_t i = 1; !found && i < kRows; ++i)
            found = gTextMappings[i].codePoint == c;
        return all = found;
    });
    return all;
}

bool IndirectIsUnicode(IndirectHandle handle, char *name)
{
    const char *found;
    uint32_t order;
    const int32_t tag = handle ? unicodeByMarks(handle->bytes, handle->size, &found, &order) : kEncodingTagUnknown;
    // found is set just when unicodeByMarks has run, so it must not be read for a null handle.
    setName(name, handle ? found : "");
    return tag != kEncodingTagUnknown;
}

bool IndirectIsNormalizedUnicode(IndirectHandle handle)
{
    const char *found;
    uint32_t order = 0;
    if (handle)
        unicodeByMarks(handle->bytes, handle->size, &found, &order);
    // True for little-endian UTF-16, known by its mark FF FE or, without one, by a leading '<' (3C
    // 00). A null handle leaves order at 0 and gives false.
    return order == 0xFFFEFFFF;
}

int32_t IndirectGetEncoding(IndirectHandle handle, char *name)
{
    const Detection d = detect(handle ? handle->bytes : nullptr, handle ? handle->size : 0, false);
    setName(name, d.name.c_str());
    return d.tag;
}

bool IndirectIsNormalizedEncoding(IndirectHandle handle)
{
    const Detection d = detect(handle ? handle->bytes : nullptr, handle ? handle->size : 0, true);
    // ASCII, MacRoman and host-order UTF-16 count as normalized. A null or empty handle is
    // detected as ASCII and so gives true.
    return d.kind == kKindAscii || (d.kind == kKindSingleByte && d.tag == kEncodingTagMac) ||
           d.byteOrder == 0xFFFEFFFF;
}

int32_t IndirectNormalizeUnicode(IndirectHandle handle, const char *encoding)
{
    if (!handle)
        return kToolsParamErr;
    // The conversions change or exchange the handle's bytes, which must not happen while it is
    // locked.
    if (handle->locked)
        return kToolsParamErr;
    Detection d;
    try {
        if (!resolve(handle, encoding, true, d) || d.tag == kEncodingTagUnknown)
            return kToolsEncodingErr;
    } catch (const std::bad_alloc &) {
        return kToolsMemoryErr;
    }
    // resolve builds the tables just on its scanning route, so a named encoding can arrive here
    // with stale ones.
    ensureTables();
    try {
        if (d.kind == kKindUnicode)
            return unicodeToHostUtf16(handle, d.byteOrder);
    } catch (const std::bad_alloc &) {
        return kToolsMemoryErr;
    }
    // ASCII and MacRoman text falls through unchanged with kToolsNoErr.
    if (d.kind == kKindSingleByte && (d.tag == kEncodingTagIso || d.tag == kEncodingTagWin))
        return singleByteToHostUtf16(handle, tableOf(tableForTag(d.tag)));
    return kToolsNoErr;
}

int32_t IndirectNormalizeEncoding(IndirectHandle handle, const char *encoding)
{
    if (!handle)
        return kToolsParamErr;
    // Works within the existing block, because each byte is replaced by exactly one byte.
    // EncodingNormalize stops at the first zero byte, so anything behind it stays as it is.
    return EncodingNormalize(reinterpret_cast<char *>(handle->bytes), handle->size, encoding);
}

int32_t EncodingNormalize(char *string, uint32_t maximum, const char *encoding)
{
    if (!string && maximum)
        return kToolsParamErr;
    const uint32_t n = string ? uint32_t(strnlen(string, maximum)) : 0;
    Detection d;
    const bool detecting = !encoding || !*encoding;
    try {
        if (detecting) {
            // With the scan off, single-byte text is recognised by its declaration alone.
            d = detect(reinterpret_cast<const uint8_t *>(string), n, false);
        } else {
            const EncodingRecord *r = lookupRecord(encoding);
            if (!r)
                return kToolsEncodingErr;
            d.tag = r->tag;
        }
    } catch (const std::bad_alloc &) {
        return kToolsMemoryErr;
    }
    if (d.tag == kEncodingTagUTF8 || d.tag == kEncodingTagUTF16 || d.tag == kEncodingTagUTF32)
        return kToolsEncodingErr;
    // Text that detection can't identify is left unchanged and counts as success.
    if (d.tag == kEncodingTagUnknown)
        return detecting ? kToolsNoErr : kToolsEncodingErr;
    if (d.tag == 0)
        return kToolsNoErr;
    // Detected MacRoman is the target form already. If the caller names it, the loop below still
    // runs and turns bytes that no row covers into the substitute.
    if (detecting && d.tag != kEncodingTagIso && d.tag != kEncodingTagWin)
        return kToolsNoErr;
    ensureTables();
    const TextMapping *table = tableOf(tableForTag(d.tag));
    // Characters without a mac byte come out as the substitute, so this step can't be undone from
    // its result.
    for (uint32_t i = 0; i < n; ++i)
        string[i] = char(table[uint8_t(string[i])].mac);
    return kToolsNoErr;
}

int32_t IndirectInsertUnicodeTag(IndirectHandle handle)
{
    if (!handle)
        return kToolsParamErr;
    // Refuses a second host-order mark. The size is tested first because reading the unit takes
    // two bytes.
    if (handle->size >= 2 && reinterpret_cast<const uint16_t *>(handle->bytes)[0] == 0xFEFF)
        return kToolsParamErr;
    const uint16_t mark = 0xFEFF;
    return IndirectInsertData(handle, &mark, 2);
}

int32_t IndirectRemoveUnicodeTag(IndirectHandle handle)
{
    if (!handle)
        return kToolsParamErr;
    // Accepts the UTF-16 mark of either byte order; a UTF-8 mark gives kToolsEncodingErr.
    if (handle->size < 2 || !((handle->bytes[0] == 0xFF && handle->bytes[1] == 0xFE) ||
                              (handle->bytes[0] == 0xFE && handle->bytes[1] == 0xFF)))
        return kToolsEncodingErr;
    return IndirectSpliceData(handle, 0, 2, nullptr, 0);
}

uint16_t *C2UStringCopySafe(uint16_t *destination, const char *source, uint32_t size, uint32_t maxChars)
{
    // Empties the destination, so that the append below starts at its first unit.
    if (destination && size >= 2)
        destination[0] = 0;
    return C2UStringAppendSafe(destination, source, size, maxChars);
}

uint16_t *C2UStringAppendSafe(uint16_t *destination, const char *source, uint32_t size, uint32_t maxChars)
{
    if (!destination || size < 2)
        return destination;
    // size counts bytes: 10 gives room for four units and the terminator. n includes the text
    // already present, so maxChars bounds the whole result: with three units there and maxChars 5,
    // at most two are added.
    const uint32_t room = size / 2 - 1;
    uint32_t n = 0;
    while (n < room && destination[n])
        ++n;
    const auto *s = reinterpret_cast<const unsigned char *>(source ? source : "");
    for (; *s && n < room && n < maxChars; ++s)
        destination[n++] = uint16_t(gTextMappingsMac[*s].codePoint);
    destination[n] = 0;
    return destination;
}

uint32_t C2UStringByteCount(const char *source)
{
    // One unit per source byte; the terminator isn't counted.
    return source ? uint32_t(strlen(source)) * 2 : 0;
}

char *U2CStringCopySafe(char *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    if (destination && size >= 1)
        destination[0] = 0;
    return U2CStringAppendSafe(destination, source, size, maxChars);
}

char *U2CStringAppendSafe(char *destination, const uint16_t *source, uint32_t size, uint32_t maxChars)
{
    if (!destination || size < 1)
        return destination;
    // Looks at no more than size - 1 bytes, so the terminator written at the end fits even if the
    // destination had none.
    uint32_t n = uint32_t(strnlen(destination, size - 1));
    if (source)
        eachUnit(source, [&](uint32_t c) {
            // Returning false ends the walk. As in C2UStringAppendSafe, maxChars covers the
            // existing text too, and a surrogate pair takes a single byte.
            if (n >= size - 1 || n >= maxChars)
                return false;
            destination[n++] = char(macOfCodePoint(c));
            return true;
        });
    destination[n] = 0;
    return destination;
}

uint32_t U2CStringByteCount(const uint16_t *source)
{
    return source ? unicode_charcount(source) : 0;
}

int32_t IndirectConvertC2U(IndirectHandle destination, IndirectHandle source, bool mark)
{
    if (!destination || !source)
        return kToolsParamErr;
    if (destination->locked)
        return kToolsParamErr;
    uint32_t n = 0;
    while (n < source->size && source->bytes[n] != 0)
        ++n;
    // The result is collected in full before the destination changes, so both arguments may be the
    // same handle, and running out of memory here leaves the destination as it was.
    std::vector<uint16_t> units;
    try {
        units.reserve(n + 1);
        if (mark)
            units.push_back(0xFEFF);
        for (uint32_t i = 0; i < n; ++i)
            units.push_back(uint16_t(gTextMappingsMac[source->bytes[i]].codePoint));
    } catch (const std::bad_alloc &) {
        return kToolsMemoryErr;
    }
    if (units.size() * 2 > 0xFFFFFFFFu)
        return kToolsMemoryErr;
    return IndirectReplaceData(destination, units.data(), uint32_t(units.size() * 2));
}

IndirectHandle IndirectAllocateC2U(IndirectHandle source, bool mark)
{
    IndirectHandle out = IndirectAllocate(0);
    // A null source fails inside IndirectConvertC2U; the new handle is then freed and null
    // returned. On success the handle is the caller's to deallocate.
    if (out && IndirectConvertC2U(out, source, mark) != kToolsNoErr) {
        IndirectDeallocate(out);
        return nullptr;
    }
    return out;
}

int32_t IndirectConvertU2C(IndirectHandle destination, IndirectHandle source)
{
    if (!destination || !source)
        return kToolsParamErr;
    if (destination->locked)
        return kToolsParamErr;
    std::string bytes;
    try {
        // The extra zero unit stops eachUnit when the text has no terminator of its own. A size of
        // 7 gives three units plus that one, and the odd last byte is dropped.
        std::vector<uint16_t> units(source->size / 2 + 1, 0);
        if (source->size >= 2)
            memcpy(units.data(), source->bytes, source->size / 2 * 2);
        eachUnit(units.data(), [&](uint32_t c) {
            bytes += char(macOfCodePoint(c));
            return true;
        });
    } catch (const std::bad_alloc &) {
        return kToolsMemoryErr;
    }
    return IndirectReplaceData(destination, bytes.data(), uint32_t(bytes.size()));
}

IndirectHandle IndirectAllocateU2C(IndirectHandle source)
{
    IndirectHandle out = IndirectAllocate(0);
    // A null source or a failed conversion frees the new handle, so the caller gets either a
    // complete result or null.
    if (out && IndirectConvertU2C(out, source) != kToolsNoErr) {
        IndirectDeallocate(out);
        return nullptr;
    }
    return out;
}

} // extern "C"
