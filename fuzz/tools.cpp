// Tools library handles: expansion of untrusted packed data, and edits with untrusted ranges.
#include "ToolsErrors.h"
#include "ToolsEncoding.h"
#include "ToolsHashTable.h"
#include "ToolsSystem.h"
#include "ToolsUnicode.h"
#include "ToolsMemory.h"
#include "ToolsStrings.h"
#include "ToolsUTFStrings.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#if defined(FUZZ_TOOLS_UTF) || defined(FUZZ_TOOLS_ENCODING)
namespace {

// UTF-8 to UTF-16 one byte sequence at a time, the plain way: the conversion's fast paths must
// give exactly this. A zero byte is illegal (the caller ends the text before it when it must).
std::vector<uint16_t> plainUtf16(const uint8_t *s, size_t n)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < n;) {
        const uint8_t b = s[i];
        size_t need = 0;
        uint32_t cp = 0, lo = 0x80, hi = 0xBF;
        if (b >= 1 && b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF)
            need = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF)
            need = 2, cp = b & 0x0F, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4)
            need = 3, cp = b & 0x07, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        bool legal = need > 0;
        for (size_t k = 1; legal && k <= need; ++k) {
            if (i + k >= n || s[i + k] < (k == 1 ? lo : 0x80) || s[i + k] > (k == 1 ? hi : 0xBF))
                legal = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (!legal) {
            out.push_back(0x13);
            ++i;
        } else if (cp > 0xFFFF) {
            out.push_back(uint16_t(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            i += need + 1;
        } else {
            out.push_back(uint16_t(cp));
            i += need + 1;
        }
    }
    return out;
}

} // namespace
#endif

#ifdef FUZZ_TOOLS_SPLICE
namespace {

uint32_t word(const uint8_t *&p, size_t &n)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && n > 0; ++i, --n)
        v = (v << 8) | *p++;
    return v;
}

// Ranges drawn near 0, near the size and near 2^32, where 32-bit sums wrap.
uint32_t nearEdge(uint32_t raw, uint32_t size)
{
    switch (raw & 3) {
    case 0:
        return raw >> 2 & 0xFF;
    case 1:
        return size + (raw >> 2 & 0xF) - 8;
    case 2:
        return 0xFFFFFFFFu - (raw >> 2 & 0xFF);
    default:
        return raw;
    }
}

} // namespace
#endif

#ifdef FUZZ_TOOLS_UTF
namespace {

// Converts a terminated source into a destination of exactly the counted size plus the
// terminator (so ASan sees any byte past it), then into every smaller size.
template <typename S, typename D>
void check(const std::vector<S> &source, uint32_t (*count)(const S *, uint32_t),
           D *(*convert)(D *, const S *, uint32_t, uint32_t, bool))
{
    const uint32_t bytes = count(source.data(), 0xFFFFFFFF);
    if (bytes % sizeof(D) != 0)
        __builtin_trap();
    const size_t units = bytes / sizeof(D);
    std::vector<D> exact(units + 1);
    convert(exact.data(), source.data(), uint32_t(exact.size() * sizeof(D)), 0xFFFFFFFF, true);
    for (size_t i = 0; i < units; ++i)
        if (exact[i] == 0)
            __builtin_trap(); // counts equal what is written
    if (exact[units] != 0)
        __builtin_trap();
    // Every illegal unit came out as 0x13, never as a raw surrogate or an overlong form.
    if (sizeof(D) == 4)
        for (size_t i = 0; i < units; ++i)
            if ((exact[i] >= 0xD800 && exact[i] <= 0xDFFF) || exact[i] > 0x10FFFF)
                __builtin_trap();
    for (uint32_t size = 0; size < exact.size() * sizeof(D) && size < 64; ++size) {
        std::vector<D> small(size / sizeof(D) + (size % sizeof(D) ? 1 : 0));
        convert(small.data(), source.data(), size, 0xFFFFFFFF, true);
        convert(small.data(), source.data(), size, 3, false);
    }
    if (count(source.data(), uint32_t(source.size() * sizeof(S))) < bytes)
        __builtin_trap(); // the source's own size includes its terminator: no less text
}


} // namespace
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#ifdef FUZZ_TOOLS_DECOMPRESS
    if (size < 1)
        return 0;
    static const uint32_t formats[] = {kCompressNone, kCompressPack, kCompressPack16, kCompressZlib,
                                       kCompressBest, kCompressFast, 0x61626364};
    const uint32_t format = formats[data[0] % 7];
    IndirectHandle h = IndirectInitialize(data + 1, uint32_t(size - 1));
    CompressRecord record;
    const int32_t status = IndirectDecompress(h, format, &record);
    if (status == 0) {
        if (record.expandedSize != h->size || record.expandedChecksum != MemoryChecksum(h->bytes, h->size))
            __builtin_trap();
        // What expanded packs and expands back to itself.
        const std::string expanded(reinterpret_cast<const char *>(h->bytes), h->size);
        if (IndirectCompress(h, format, nullptr) == 0 && IndirectDecompress(h, format, nullptr) == 0 &&
            std::string(reinterpret_cast<const char *>(h->bytes), h->size) != expanded)
            __builtin_trap();
    } else if (h->size != size - 1 || (size > 1 && memcmp(h->bytes, data + 1, size - 1) != 0)) {
        __builtin_trap(); // a failure must leave the input as it was
    }
    IndirectDeallocate(h);
#endif
#ifdef FUZZ_TOOLS_SPLICE
    if (size < 8)
        return 0;
    const uint32_t initial = data[0] | uint32_t(data[1]) << 8;
    data += 2;
    size -= 2;
    IndirectHandle h = IndirectAllocateClear(initial % 4096);
    while (size >= 4) {
        const uint8_t op = *data++;
        --size;
        const uint32_t n = h->size;
        const uint32_t a = nearEdge(word(data, size), n);
        const uint32_t b = nearEdge(word(data, size), n);
        const uint32_t c = nearEdge(word(data, size), n);
        int32_t status;
        if (op & 1) {
            status = IndirectShuffle(h, a, b, c);
            const bool fits = uint64_t(a) + b + c <= n;
            if ((status == 0) != fits || h->size != n)
                __builtin_trap();
        } else {
            const uint32_t count = c % 512;
            static uint8_t source[512];
            status = IndirectSpliceData(h, a, b, (op & 2) ? h->bytes : source, (op & 2) ? std::min(count, n) : count);
            const bool fits = uint64_t(a) + b <= n;
            if (!fits && (status != kToolsParamErr || h->size != n))
                __builtin_trap();
        }
        if (h->size > (1u << 20))
            IndirectSetSize(h, 0);
    }
    IndirectDeallocate(h);
#endif
#ifdef FUZZ_TOOLS_FORMAT
    if (size < 2)
        return 0;
    // Every argument slot is a pointer to text that is a C string and a Pascal string at once;
    // integer conversions print its bits. At most seven directives: three slots each at most.
    static char text[] = "\x05hello world";
    std::string format(reinterpret_cast<const char *>(data) + 2, size - 2);
    format = format.substr(0, strnlen(format.c_str(), format.size()));
    int directives = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == 'n')
            format[i] = 'd'; // callers never take %n from outside
        if (format[i] == '%' && ++directives > 7) {
            format.resize(i);
            break;
        }
    }
    const uint32_t outSize = uint32_t(data[0]) | (uint32_t(data[1] & 1) << 8);
    std::vector<char> out(outSize ? outSize : 1);
    char *t = text;
    const int32_t n = StringFormatSafe(outSize ? out.data() : nullptr, outSize, format.c_str(), t, t, t, t, t, t, t, t,
                                       t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t);
    if (outSize && (n < 0 || uint32_t(n) >= outSize || out[size_t(n)] != 0))
        __builtin_trap();
#endif
#ifdef FUZZ_TOOLS_MUNGE
    if (size < 3)
        return 0;
    // options and size, then pattern, replacement and text separated by zero bytes.
    const uint32_t options = data[0] & 15;
    const uint32_t stringSize = data[1] + 1u;
    const char *rest = reinterpret_cast<const char *>(data) + 2;
    const std::string all(rest, size - 2);
    const size_t a = all.find('\0'), b = a == std::string::npos ? a : all.find('\0', a + 1);
    if (b == std::string::npos || a > 64)
        return 0;
    const std::string pattern = all.substr(0, a), replacement = all.substr(a + 1, b - a - 1);
    // A back-reference in the pattern makes the engine's time grow steeply with the text (a nine-group
    // pattern takes seconds on 32 bytes): such texts stay short enough for every search to end.
    bool backReference = false;
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            backReference = backReference || (pattern[i + 1] >= '1' && pattern[i + 1] <= '9');
            ++i;
        }
    }
    const std::string text = all.substr(b + 1, backReference ? 12 : 512);
    std::vector<char> buffer(stringSize);
    memcpy(buffer.data(), text.data(), std::min<size_t>(text.size(), stringSize - 1));
    StringRegExpMungeSafe(buffer.data(), stringSize, pattern.c_str(), replacement.c_str(), options, 0);
    if (memchr(buffer.data(), 0, stringSize) == nullptr)
        __builtin_trap(); // the string stays terminated within its size
    IndirectHandle h = IndirectInitialize(text.data(), uint32_t(text.size()));
    const int32_t status = IndirectRegExpMunge(h, pattern.c_str(), replacement.c_str(), options, 0);
    if (status != 0 && status != kToolsRegExpErr && status != kToolsMemoryErr)
        __builtin_trap();
    RegExpMatch matches[10];
    IndirectRegExpParam(h, pattern.c_str(), options, 0, matches);
    IndirectDeallocate(h);
#endif
#ifdef FUZZ_TOOLS_HASHLOAD
    if (size < 1)
        return 0;
    static const uint32_t flagSets[] = {0, kHashCaseInsensitive, kHashUnique, kHashExtended, kHashBinary,
                                        kHashUnicode, kHashUnicode | kHashExtended, kHashUnicode | kHashUnique};
    const uint32_t flags = flagSets[data[0] % 8];
    IndirectHandle text = IndirectInitialize(data + 1, uint32_t(size - 1));
    HashTable *t = HashLoad(flags, text);
    if (t) {
        // Saving and loading settles after one round (a zero byte saved as %00 loads as a space):
        // from then on the text stays the same.
        IndirectHandle saved = HashSave(t);
        HashTable *back = saved ? HashLoad(flags, saved) : nullptr;
        IndirectHandle again = back ? HashSave(back) : nullptr;
        HashTable *third = again ? HashLoad(flags, again) : nullptr;
        IndirectHandle last = third ? HashSave(third) : nullptr;
        if (again && last &&
            (again->size != last->size || (again->size && memcmp(again->bytes, last->bytes, again->size) != 0)))
            __builtin_trap();
        IndirectDeallocate(last);
        IndirectDeallocate(again);
        IndirectDeallocate(saved);
        HashDispose(third);
        HashDispose(back);
        HashDispose(t);
    }
    IndirectDeallocate(text);
#endif
#ifdef FUZZ_TOOLS_ENCODING
    static const bool opened = PlatformOpen() == 0;
    if (!opened || size < 1)
        return 0;
    static const char *names[] = {"", "latin1", "CP1252", "MacRoman", "UTF-8", "US-ASCII", "nonsense"};
    const char *name = names[data[0] % 7];
    IndirectHandle h = IndirectInitialize(data + 1, uint32_t(size - 1));
    char found[256];
    IndirectGetEncoding(h, found);
    if (memchr(found, 0, sizeof found) == nullptr)
        __builtin_trap();
    IndirectIsNormalizedEncoding(h);
    IndirectHandle copy = IndirectDuplicate(h);
    const bool markedUtf8 = size >= 4 && memcmp(data + 1, "\xEF\xBB\xBF", 3) == 0;
    const int32_t normalised = IndirectNormalizeUnicode(h, name);
    if (normalised == 0 && h->size != size - 1 && h->size % 2 != 0)
        __builtin_trap(); // a converted text is whole UTF-16 units
    if (markedUtf8 && (*name == 0 || strcmp(name, "UTF-8") == 0)) {
        const std::vector<uint16_t> expected = plainUtf16(data + 1, size - 1);
        if (h->size != expected.size() * 2 || memcmp(h->bytes, expected.data(), h->size) != 0)
            __builtin_trap(); // every byte converted, a zero byte as an illegal one
    }
    const bool singleByte = strcmp(name, "latin1") == 0 || strcmp(name, "CP1252") == 0;
    if (singleByte && normalised == 0) {
        // Every unit is the one its byte gives on its own, whatever surrounds it.
        static std::vector<uint16_t> units[2];
        std::vector<uint16_t> &table = units[*name == 'C'];
        if (table.empty()) {
            table.resize(256);
            for (int b = 0; b < 256; ++b) {
                const uint8_t byte = uint8_t(b);
                IndirectHandle one = IndirectInitialize(&byte, 1);
                if (IndirectNormalizeUnicode(one, name) != 0 || one->size != 4)
                    __builtin_trap();
                memcpy(&table[size_t(b)], one->bytes + 2, 2);
                IndirectDeallocate(one);
            }
        }
        const auto *widened = reinterpret_cast<const uint16_t *>(h->bytes);
        if (h->size != 2 * (size - 1) + 2 || widened[0] != 0xFEFF)
            __builtin_trap();
        for (size_t i = 0; i + 1 < size; ++i)
            if (widened[i + 1] != table[data[1 + i]])
                __builtin_trap();
    }
    IndirectNormalizeEncoding(copy, name);
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    EncodingNormalize(text.data(), uint32_t(size - 1), name);
    IndirectDeallocate(copy);
    IndirectDeallocate(h);
#endif
#ifdef FUZZ_TOOLS_UFORMAT
    static const bool opened = PlatformOpen() == 0;
    if (!opened || size < 3)
        return 0;
    // Every argument slot points at text that is a C, Pascal and UTF-16 string at once (two
    // units of 0x0505, then zero); integer conversions print its bits. At most seven directives.
    static uint16_t text[] = {0x0505, 0x0505, 0};
    std::vector<uint16_t> format((size - 2) / 2 + 1, 0);
    memcpy(format.data(), data + 2, (size - 2) / 2 * 2);
    int directives = 0;
    for (size_t i = 0; i < format.size() && format[i]; ++i) {
        if (format[i] == 'n')
            format[i] = 'd'; // callers never take %n from outside
        if (format[i] == '%' && ++directives > 7) {
            format[i] = 0;
            break;
        }
    }
    const uint32_t outSize = uint32_t(data[0]) | (uint32_t(data[1] & 3) << 8);
    std::vector<uint16_t> out(outSize / 2 + 1);
    void *t = text;
    UnicodeFormatSafe(outSize ? out.data() : nullptr, outSize, data[1] & 4 ? 5 : 0xFFFFFFFF, format.data(), t, t, t, t,
                      t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t);
    if (outSize >= 2 && std::find(out.begin(), out.begin() + long(outSize / 2), 0) == out.begin() + long(outSize / 2))
        __builtin_trap(); // terminated within the size
#endif
#ifdef FUZZ_TOOLS_UTF
    std::vector<uint8_t> u8(data, data + size);
    u8.push_back(0);
    std::vector<uint16_t> u16(size / 2 + 1, 0);
    memcpy(u16.data(), data, size / 2 * 2);
    std::vector<uint32_t> u32(size / 4 + 1, 0);
    memcpy(u32.data(), data, size / 4 * 4);
    check<uint8_t, uint16_t>(u8, count_UTF8_to_UTF16, convert_UTF8_to_UTF16);
    {
        std::vector<uint16_t> expected = plainUtf16(u8.data(), strlen(reinterpret_cast<const char *>(u8.data())));
        std::vector<uint16_t> got(expected.size() + 1, 0xEEEE);
        convert_UTF8_to_UTF16(got.data(), u8.data(), uint32_t(got.size() * 2), 0xFFFFFFFF, true);
        expected.push_back(0);
        if (got != expected)
            __builtin_trap();
    }
    check<uint16_t, uint8_t>(u16, count_UTF16_to_UTF8, convert_UTF16_to_UTF8);
    check<uint32_t, uint16_t>(u32, count_UTF32_to_UTF16, convert_UTF32_to_UTF16);
    check<uint16_t, uint32_t>(u16, count_UTF16_to_UTF32, convert_UTF16_to_UTF32);
    unicode_charcount(u16.data());
    unicode_strncmp(u16.data(), 0xFFFFFFFF, u16.data() + u16.size() / 2, 0xFFFFFFFF);
#endif
    return 0;
}
