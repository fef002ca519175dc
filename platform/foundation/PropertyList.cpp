/*
 * Converts between property lists, binary or XML, and QVariant trees, with libplist as parser and
 * encoder. Reading takes the bytes through a structural check (checkBinary or checkXml), then the
 * libplist parser, then toVariant; the check must come first because its limits are there for the
 * parser. Writing builds a libplist tree with fromVariant and hands it to the encoder of the
 * chosen format. Both conversions recurse with a depth that is held to kPropertyListMaxDepth. A
 * failure travels up as false or null with its reason in why, and the public functions wrap that
 * reason into an Error.
 */
#include "PropertyList.h"

#include "RegularFile.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>
#include <QTimeZone>

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace plat {

namespace {

// plist_t is a plain void pointer, hence the unique_ptr<void>. Freeing a root frees its whole
// tree, so only roots belong in a PlistPtr, not nodes that are still attached to a parent.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Dates in a property list count from this moment. Reading and writing both use it, so a date
// keeps its value on the way out and back.
const QDateTime &referenceDate()
{
    static const QDateTime d(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return d;
}

Error plistError(int code, const QString &what)
{
    Error e{kCocoaErrorDomain, code, {}};
    e.userInfo.insert(kLocalizedDescriptionKey, what);
    return e;
}

Error corrupt(const QString &why)
{
    return plistError(kPropertyListReadCorruptError,
                      QStringLiteral("The data is not a valid property list: %1.").arg(why));
}

// ---- Structural checks before libplist parses -------------------------------------------------
//
// libplist expands every reference of a binary property list into its own copy and recurses
// once per nesting level, so a small hostile file could exhaust the stack (deep nesting),
// loop (cycles) or expand exponentially (shared containers). These checks walk the object
// graph without recursion and refuse such input before libplist sees it.

constexpr uint64_t kMaxExpandedObjects = 1u << 22;
// Applied twice: children() tests it on binary input before libplist parses, and dictToVariant
// tests it on the parsed tree, which covers XML as well.
constexpr uint32_t kMaxDictionaryEntries = 1u << 15;

// Big-endian: the bytes 01 02 with n = 2 give 258. There is no bounds check here, so the caller
// must have shown that n bytes lie at p, and n must not exceed 8 or the leading bytes are shifted
// out.
uint64_t readBE(const uint8_t *p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The object area of a binary property list, as its trailer describes it.
struct BinaryPlist {
    // Borrowed from the QByteArray given to readTrailer, which must outlive this object unchanged.
    const uint8_t *d = nullptr;
    uint64_t tableOffset = 0; // the offset table; objects lie between the header and it
    unsigned offsetSize = 0;
    unsigned refSize = 0;
    uint64_t numObjects = 0;
    uint64_t topObject = 0;

    bool readTrailer(const QByteArray &bytes, QString *why)
    {
        d = reinterpret_cast<const uint8_t *>(bytes.constData());
        const uint64_t size = uint64_t(bytes.size());
        // 8 bytes of header and 32 of trailer are the least that can be there; the trailer pointer
        // below relies on it.
        if (size < 8 + 32) {
            *why = QStringLiteral("binary property list too short");
            return false;
        }
        const uint8_t *trailer = d + size - 32;
        offsetSize = trailer[6];
        refSize = trailer[7];
        numObjects = readBE(trailer + 8, 8);
        topObject = readBE(trailer + 16, 8);
        tableOffset = readBE(trailer + 24, 8);
        const uint64_t dataEnd = size - 32;
        // The order matters: offsetSize is known to be non-zero before the division, and
        // tableOffset to be below dataEnd before the subtraction. Dividing avoids a product that
        // could wrap. In a file of 100 bytes with the table at 60 and one-byte offsets, dataEnd is
        // 68 and at most 8 objects are accepted.
        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || numObjects == 0 ||
            topObject >= numObjects || tableOffset < 8 || tableOffset >= dataEnd ||
            numObjects > (dataEnd - tableOffset) / offsetSize) {
            *why = QStringLiteral("binary property list trailer out of range");
            return false;
        }
        return true;
    }

    // i must be below numObjects, for which readTrailer has shown that the table has room. The
    // offset returned comes straight from the data, so callers compare it with 8 and tableOffset
    // before they read there.
    uint64_t offsetOf(uint64_t i) const { return readBE(d + tableOffset + i * offsetSize, offsetSize); }

    // The element count of the object whose marker is at off (in the marker, or an integer
    // object after it), and where its contents start. False when that runs outside the object area.
    bool countOf(uint64_t off, uint64_t *count, uint64_t *pos) const
    {
        *count = d[off] & 0x0F;
        *pos = off + 1;
        // 15 in the low four bits means that the count follows as an integer object. For 5F 10 14
        // the byte 10 announces a one-byte integer, 14 makes the count 20, and the contents start
        // at off + 3.
        if (*count == 0x0F) {
            if (*pos >= tableOffset || (d[*pos] >> 4) != 0x1)
                return false;
            // The exponent can be as high as 15, so n is tested against 8 before readBE uses it.
            const unsigned n = 1u << (d[*pos] & 0x0F);
            if (n > 8 || *pos + 1 + n > tableOffset)
                return false;
            *count = readBE(d + *pos + 1, n);
            *pos += 1 + n;
        }
        return true;
    }

    // Dictionary keys must be strings without NUL characters: libplist asserts on others.
    bool usableKey(uint64_t off) const
    {
        if (off < 8 || off >= tableOffset)
            return false;
        const unsigned type = d[off] >> 4;
        if (type != 0x5 && type != 0x6)
            return false;
        uint64_t count, pos;
        if (!countOf(off, &count, &pos))
            return false;
        // Type 6 strings consist of two-byte units and count is in units. Comparing whole units
        // keeps the zero byte in 00 41, the letter A, from being taken for a NUL.
        const uint64_t unit = type == 0x6 ? 2 : 1;
        if (count > (tableOffset - pos) / unit)
            return false;
        for (uint64_t i = 0; i < count; ++i)
            if (readBE(d + pos + i * unit, unsigned(unit)) == 0)
                return false;
        return true;
    }

    // Children of container i (their object indices), or none for a scalar. False when the
    // object's header or reference list runs outside the object area.
    bool children(uint64_t i, std::vector<uint64_t> &out) const
    {
        // The vector is reused between calls, so it is emptied first; a scalar then leaves it
        // empty and the walk treats it as a leaf.
        out.clear();
        const uint64_t off = offsetOf(i);
        if (off < 8 || off >= tableOffset)
            return false;
        const unsigned type = d[off] >> 4;
        if (type != 0xA && type != 0xD && type != 0xC) // array, dictionary, set
            return true;
        uint64_t count, pos;
        if (!countOf(off, &count, &pos))
            return false;
        if (type == 0xD && count > kMaxDictionaryEntries)
            return false;
        // A dictionary stores its key references first and its value references after them. Three
        // entries give six references, and k = 0 to 2 are the keys that must pass usableKey.
        const uint64_t refs = type == 0xD ? count * 2 : count;
        if (count > tableOffset || refs > (tableOffset - pos) / refSize)
            return false;
        // The test above has shown that the references fit into the object area, so a forged count
        // cannot cause a reservation out of proportion to the input.
        out.reserve(size_t(refs));
        for (uint64_t k = 0; k < refs; ++k) {
            const uint64_t r = readBE(d + pos + k * refSize, refSize);
            // Must come before offsetOf(r), and it also lets checkObjectGraph index its vectors
            // with the result.
            if (r >= numObjects)
                return false;
            if (type == 0xD && k < count && !usableKey(offsetOf(r)))
                return false;
            out.push_back(r);
        }
        return true;
    }
};

// Iterative depth-first walk from the top object: depth and cycles along the current path, and
// the number of nodes the expanded tree would hold (memoised per object).
bool checkObjectGraph(const BinaryPlist &plist, QString *why)
{
    // OnPath marks an object that is on the stack now, so meeting it again means a cycle. A Done
    // object may be met again, as sharing is allowed; its stored size is then added without
    // another walk.
    enum : uint8_t { Unseen, OnPath, Done };
    std::vector<uint8_t> state(size_t(plist.numObjects), Unseen);
    std::vector<uint64_t> expanded(size_t(plist.numObjects), 0);
    // One level of the walk: kids are the object's children, next is the one to visit next, and
    // total counts the object itself plus what has been expanded below it.
    struct Frame {
        uint64_t obj;
        std::vector<uint64_t> kids;
        size_t next = 0;
        uint64_t total = 1;
    };
    std::vector<Frame> stack;
    std::vector<uint64_t> kids;
    if (!plist.children(plist.topObject, kids)) {
        *why = QStringLiteral("binary property list object out of range");
        return false;
    }
    stack.push_back({plist.topObject, kids});
    state[size_t(plist.topObject)] = OnPath;
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next == f.kids.size()) {
            state[size_t(f.obj)] = Done;
            // An array that refers twice to an array of three numbers gives 1 + 3 = 4 for the
            // inner one and 1 + 4 + 4 = 9 for the outer one, though the file stores the inner
            // array once.
            expanded[size_t(f.obj)] = f.total;
            // Copied because pop_back destroys the frame that f refers to.
            const uint64_t total = f.total;
            stack.pop_back();
            if (!stack.empty()) {
                // Tested after each addition, so totals stay far below the range of uint64_t and
                // cannot wrap around the limit.
                stack.back().total += total;
                if (stack.back().total > kMaxExpandedObjects) {
                    *why = QStringLiteral("binary property list expands too far");
                    return false;
                }
            }
            continue;
        }
        const uint64_t c = f.kids[f.next++];
        if (state[size_t(c)] == Done) {
            f.total += expanded[size_t(c)];
            if (f.total > kMaxExpandedObjects) {
                *why = QStringLiteral("binary property list expands too far");
                return false;
            }
            continue;
        }
        if (state[size_t(c)] == OnPath) {
            *why = QStringLiteral("binary property list contains a cycle");
            return false;
        }
        if (!plist.children(c, kids)) {
            *why = QStringLiteral("binary property list object out of range");
            return false;
        }
        // The stack has one frame per nesting level, and scalars get a frame too, so its size is
        // the depth reached so far.
        if (stack.size() >= size_t(kPropertyListMaxDepth)) {
            *why = QStringLiteral("nesting too deep");
            return false;
        }
        state[size_t(c)] = OnPath;
        // kids is copied into the new frame and stays free as scratch space. The push may move the
        // frames, so f must not be used after it.
        stack.push_back({c, kids});
    }
    return true;
}

bool checkBinary(const QByteArray &bytes, QString *why)
{
    BinaryPlist plist;
    // The graph walk reads through offsets and sizes that readTrailer has checked, so it runs only
    // when that succeeded.
    return plist.readTrailer(bytes, why) && checkObjectGraph(plist, why);
}

// Counts the nesting of <array> and <dict> elements (comments, CDATA and processing
// instructions skipped) so that a deep document is refused before libplist recurses into it.
bool checkXml(const QByteArray &bytes, QString *why)
{
    const char *p = bytes.constData();
    const char *end = p + bytes.size();
    int depth = 0;
    // NUL characters are not XML, and libplist asserts on keys that hold one.
    if (std::memchr(p, '\0', size_t(end - p))) {
        *why = QStringLiteral("NUL character in XML");
        return false;
    }
    // A NUL can also be spelled as a character reference, which the search above does not see:
    // &#0; and &#x00; both come to 0 and are refused, while &#48; comes to 48. The scan covers the
    // whole text, comments and CDATA included.
    for (const char *q = p; (q = static_cast<const char *>(std::memchr(q, '&', size_t(end - q))));) {
        ++q;
        if (q >= end || *q != '#')
            continue;
        ++q;
        const bool hex = q < end && (*q == 'x' || *q == 'X');
        q += hex;
        uint64_t value = 0;
        bool digits = false;
        for (; q < end && std::isxdigit(uint8_t(*q)) && (hex || std::isdigit(uint8_t(*q))); ++q) {
            digits = true;
            // Held at 0x110000, one past the last Unicode code point, so that a long run of digits
            // cannot overflow and wrap round to 0.
            value = std::min<uint64_t>(value * (hex ? 16 : 10) + uint64_t(std::isdigit(uint8_t(*q)) ? *q - '0' : (std::tolower(uint8_t(*q)) - 'a' + 10)), 0x110000);
        }
        // digits tells a written zero from a reference without any digits, such as "&#;", whose
        // value is 0 as well.
        if (digits && value == 0) {
            *why = QStringLiteral("NUL character in XML");
            return false;
        }
    }
    auto startsWith = [&](const char *at, const char *s) {
        const size_t n = std::strlen(s);
        return size_t(end - at) >= n && std::memcmp(at, s, n) == 0;
    };
    // Returns the place just after s, or end when s does not occur; an unclosed comment or CDATA
    // section thus finishes the loop below.
    auto skipTo = [&](const char *from, const char *s) -> const char * {
        const size_t n = std::strlen(s);
        for (const char *q = from; size_t(end - q) >= n; ++q)
            if (std::memcmp(q, s, n) == 0)
                return q + n;
        return end;
    };
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)));
        if (!p)
            break;
        if (startsWith(p, "<!--")) {
            p = skipTo(p + 4, "-->");
            continue;
        }
        if (startsWith(p, "<![CDATA[")) {
            p = skipTo(p + 9, "]]>");
            continue;
        }
        const char *q = p + 1;
        const bool closing = q < end && *q == '/';
        if (closing)
            ++q;
        const char *nameStart = q;
        // Stops at the first character that is not a letter, so attributes, spaces and the slash
        // of <dict/> stay out of the name.
        while (q < end && ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z')))
            ++q;
        const QByteArray name(nameStart, int(q - nameStart));
        const char *close = static_cast<const char *>(std::memchr(q, '>', size_t(end - q)));
        if (!close)
            break;
        if (name == "array" || name == "dict") {
            // <array/> opens and closes at once and adds no level, whereas <dict><array> makes
            // two. close > q ensures that the character before '>' still belongs to this tag.
            const bool selfClosing = close > q && close[-1] == '/';
            // Extra closing tags stop at zero; a negative depth would let as many later opening
            // tags go uncounted.
            if (closing)
                depth = depth > 0 ? depth - 1 : 0;
            else if (!selfClosing && ++depth > kPropertyListMaxDepth) {
                *why = QStringLiteral("nesting too deep");
                return false;
            }
        }
        p = close + 1;
    }
    return true;
}

// ---- libplist tree -> QVariant -------------------------------------------------------------------

bool toVariant(plist_t node, int depth, QVariant *out, QString *why);

bool stringToVariant(plist_t node, QVariant *out, QString *why)
{
    uint64_t len = 0;
    const char *s = plist_get_string_ptr(node, &len);
    // Key nodes take a second route: plist_get_key_val hands out a copy that has to be freed here,
    // while the pointer from plist_get_string_ptr still belongs to the node and must not be.
    if (!s && plist_get_node_type(node) == PLIST_KEY) {
        char *k = nullptr;
        plist_get_key_val(node, &k);
        *out = QString::fromUtf8(k ? k : "");
        std::free(k);
        return true;
    }
    if (len > uint64_t(std::numeric_limits<int>::max())) {
        *why = QStringLiteral("string too long");
        return false;
    }
    *out = QString::fromUtf8(s ? s : "", qsizetype(len));
    return true;
}

bool arrayToVariant(plist_t node, int depth, QVariant *out, QString *why)
{
    // The iterator walks the children once; indexed access would walk from the start.
    QVariantList list;
    list.reserve(qsizetype(plist_array_get_size(node)));
    plist_array_iter it = nullptr;
    plist_array_new_iter(node, &it);
    bool ok = true;
    for (;;) {
        plist_t item = nullptr;
        if (it)
            plist_array_next_item(node, it, &item);
        if (!item)
            break;
        QVariant v;
        if (!(ok = toVariant(item, depth + 1, &v, why)))
            break;
        list.push_back(std::move(v));
    }
    // Success and failure both leave the loop by break, so the iterator is freed here in either
    // case before ok is looked at.
    std::free(it);
    if (!ok)
        return false;
    *out = std::move(list);
    return true;
}

bool dictToVariant(plist_t node, int depth, QVariant *out, QString *why)
{
    // XML has no UID element: a reference is written as a dictionary holding one integer
    // under "CF$UID", and read back as a reference.
    if (plist_dict_get_size(node) == 1) {
        // {"CF$UID": 5} becomes PlistUID{5}. With a second key, or a value that is not an integer,
        // it stays an ordinary dictionary.
        plist_t uid = plist_dict_get_item(node, "CF$UID");
        if (uid && plist_get_node_type(uid) == PLIST_UINT) {
            uint64_t v = 0;
            plist_get_uint_val(uid, &v);
            *out = QVariant::fromValue(PlistUID{v});
            return true;
        }
    }
    // libplist finds each dictionary entry by walking from the first one: bound the size so
    // that a hostile dictionary cannot take quadratic time.
    if (plist_dict_get_size(node) > kMaxDictionaryEntries) {
        *why = QStringLiteral("dictionary too large");
        return false;
    }
    QVariantMap map;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    if (!it) {
        *out = map;
        return true;
    }
    bool ok = true;
    for (;;) {
        char *key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // A null item marks the end of the dictionary. The key is a copy owned by this loop, so
        // each way out of an iteration frees it.
        if (!item) {
            std::free(key);
            break;
        }
        QVariant v;
        ok = toVariant(item, depth + 1, &v, why);
        // A QVariantMap sorts by key and keeps one value for each, so the order of the entries is
        // not preserved and a repeated key ends up with the value read last.
        if (ok)
            map.insert(QString::fromUtf8(key ? key : ""), std::move(v));
        std::free(key);
        if (!ok)
            break;
    }
    std::free(it);
    if (!ok)
        return false;
    *out = std::move(map);
    return true;
}

bool toVariant(plist_t node, int depth, QVariant *out, QString *why)
{
    // Limits the recursion through arrayToVariant and dictToVariant, which pass depth + 1 for
    // their items; the root has depth 0.
    if (depth > kPropertyListMaxDepth) {
        *why = QStringLiteral("nesting too deep");
        return false;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        *out = bool(v);
        return true;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Small numbers come out as int and wider ones as qint64, so the type depends on the
        // value: 5 is an int and 3000000000 a qint64. Callers should convert with toLongLong
        // rather than test for one type.
        const auto s = int64_t(v);
        if (s >= std::numeric_limits<int>::min() && s <= std::numeric_limits<int>::max())
            *out = int(s);
        else
            *out = qint64(s);
        return true;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        *out = v;
        return true;
    }
    case PLIST_STRING:
    case PLIST_KEY:
        return stringToVariant(node, out, why);
    case PLIST_DATA: {
        uint64_t len = 0;
        const char *p = plist_get_data_ptr(node, &len);
        if (len > uint64_t(std::numeric_limits<int>::max())) {
            *why = QStringLiteral("data too long");
            return false;
        }
        *out = QByteArray(p ? p : "", qsizetype(p ? len : 0));
        return true;
    }
    case PLIST_DATE: {
        // Seconds and microseconds are added together, so -2 s with 500000 microseconds is 1.5 s
        // before the reference date. What is finer than a millisecond is dropped.
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        *out = referenceDate().addMSecs(qint64(sec) * 1000 + usec / 1000);
        return true;
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        *out = QVariant::fromValue(PlistUID{v});
        return true;
    }
    case PLIST_ARRAY:
        return arrayToVariant(node, depth, out, why);
    case PLIST_DICT:
        return dictToVariant(node, depth, out, why);
    default:
        *why = QStringLiteral("unknown value type");
        return false;
    }
}

// ---- QVariant -> libplist tree -------------------------------------------------------------------

plist_t fromVariant(const QVariant &v, int depth, QString *why);

// Serves both map types through lookup. The caller owns the returned tree; on failure the result
// is null, why is set, and freeing dict also frees the items already attached to it.
plist_t dictFrom(const QList<QString> &keys, const auto &lookup, int depth, QString *why)
{
    plist_t dict = plist_new_dict();
    for (const QString &k : keys) {
        // libplist takes keys and strings as C strings: a NUL would cut the text short unseen.
        if (k.contains(QChar(0))) {
            *why = QStringLiteral("key holds a NUL character");
            plist_free(dict);
            return nullptr;
        }
        plist_t item = fromVariant(lookup(k), depth + 1, why);
        if (!item) {
            plist_free(dict);
            return nullptr;
        }
        // From here dict owns item, so item must not be freed separately.
        plist_dict_set_item(dict, k.toUtf8().constData(), item);
    }
    return dict;
}

// Seconds since the reference date, whole microseconds after them.
plist_t dateFrom(const QDateTime &dt, QString *why)
{
    if (!dt.isValid()) {
        *why = QStringLiteral("invalid date");
        return nullptr;
    }
    const qint64 ms = referenceDate().msecsTo(dt);
    // Rounds towards the past so that the microseconds never turn negative: -1500 ms gives -2 s
    // and 500000 microseconds, where plain division would give -1 s and -500000.
    const qint64 sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    // The seconds must fit into 32 bits, which reaches about 68 years to either side of 2001.
    if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) {
        *why = QStringLiteral("date out of range");
        return nullptr;
    }
    return plist_new_date(int32_t(sec), int32_t((ms - sec * 1000) * 1000));
}

plist_t arrayFrom(const QVariantList &list, int depth, QString *why)
{
    plist_t array = plist_new_array();
    for (const QVariant &item : list) {
        plist_t node = fromVariant(item, depth + 1, why);
        if (!node) {
            plist_free(array);
            return nullptr;
        }
        // The array takes ownership of node; the plist_free above then covers the items appended
        // so far when a later one fails.
        plist_array_append_item(array, node);
    }
    return array;
}

plist_t fromVariant(const QVariant &v, int depth, QString *why)
{
    if (depth > kPropertyListMaxDepth) {
        *why = QStringLiteral("nesting too deep");
        return nullptr;
    }
    const int type = v.metaType().id();
    // The id of a custom type is assigned at run time and cannot be a case label, so it is tested
    // ahead of the switch.
    if (type == qMetaTypeId<PlistUID>())
        return plist_new_uid(v.value<PlistUID>().value);
    switch (type) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::SChar:
        return plist_new_uint(uint64_t(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        return plist_new_uint(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString: {
        const QString text = v.toString();
        if (text.contains(QChar(0))) {
            *why = QStringLiteral("string holds a NUL character");
            return nullptr;
        }
        return plist_new_string(text.toUtf8().constData());
    }
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), uint64_t(b.size()));
    }
    case QMetaType::QDateTime:
        return dateFrom(v.toDateTime(), why);
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        // toList turns a QStringList into a list of string variants, so both types share arrayFrom
        // and its NUL check on each string.
        return arrayFrom(v.toList(), depth, why);
    case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        return dictFrom(map.keys(), [&](const QString &k) { return map.value(k); }, depth, why);
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = v.toHash();
        // A hash has no fixed order of its keys, whereas those of the map above already come
        // sorted.
        QStringList keys = hash.keys();
        keys.sort(); // deterministic output
        return dictFrom(keys, [&](const QString &k) { return hash.value(k); }, depth, why);
    }
    // One unsupported or null value anywhere in the tree ends up here and makes the whole
    // conversion fail; nothing is skipped silently.
    default:
        *why = v.isValid() ? QStringLiteral("a value of type %1 has no property-list form")
                                 .arg(QString::fromLatin1(v.metaType().name()))
                           : QStringLiteral("a null value has no property-list form");
        return nullptr;
    }
}

} // namespace

// An invalid QVariant means failure, and error then holds the reason. format is written on success
// only, so a caller must not read it after a failure.
QVariant propertyListFromData(const QByteArray &data, Error *error, PlistFormat *format)
{
    if (data.isEmpty()) {
        setError(error, corrupt(QStringLiteral("no data")));
        return {};
    }
    // libplist takes 32-bit lengths; without this test the cast below would cut the size and only
    // part of the data would be parsed.
    if (uint64_t(data.size()) > std::numeric_limits<uint32_t>::max()) {
        setError(error, corrupt(QStringLiteral("too large")));
        return {};
    }
    const auto len = uint32_t(data.size());
    const bool binary = plist_is_binary(data.constData(), len);
    QString why;
    if (!(binary ? checkBinary(data, &why) : checkXml(data, &why))) {
        setError(error, corrupt(why));
        return {};
    }
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(data.constData(), len, &root);
    else
        plist_from_xml(data.constData(), len, &root);
    // Owns the tree from here on, so the returns below free it; a null root is left alone by
    // unique_ptr.
    PlistPtr guard(root);
    if (!root) {
        setError(error, corrupt(binary ? QStringLiteral("unreadable binary property list")
                                       : QStringLiteral("unreadable XML property list")));
        return {};
    }
    QVariant out;
    if (!toVariant(root, 0, &out, &why)) {
        setError(error, corrupt(why));
        return {};
    }
    if (format)
        *format = binary ? PlistFormat::Binary : PlistFormat::XML;
    return out;
}

QByteArray dataFromPropertyList(const QVariant &plist, PlistFormat format, Error *error)
{
    QString why;
    // When a nested value fails, the builders have freed their partial trees and root is null, so
    // only why is left to report.
    PlistPtr root(fromVariant(plist, 0, &why));
    if (!root) {
        setError(error, plistError(kPropertyListWriteInvalidError,
                                   QStringLiteral("The property list cannot be written: %1.").arg(why)));
        return {};
    }
    char *buf = nullptr;
    uint32_t len = 0;
    if (format == PlistFormat::Binary)
        plist_to_bin(root.get(), &buf, &len);
    else
        plist_to_xml(root.get(), &buf, &len);
    if (!buf) {
        setError(error, plistError(kPropertyListWriteInvalidError,
                                   QStringLiteral("The property list could not be encoded.")));
        return {};
    }
    // Copies the bytes, because the buffer belongs to libplist and goes back through the free
    // function that matches its encoder.
    QByteArray out(buf, qsizetype(len));
    if (format == PlistFormat::Binary)
        plist_to_bin_free(buf);
    else
        plist_to_xml_free(buf);
    return out;
}

QVariant readPropertyListFile(const QString &path, Error *error, PlistFormat *format)
{
    const std::optional<QByteArray> bytes = readRegularFile(path, kMaxPropertyListFileBytes, error);
    if (!bytes)
        return {};
    // The parse error is collected locally so that the path can be added before it is passed on. A
    // failure to read the file is reported by readRegularFile straight into error.
    Error e;
    QVariant v = propertyListFromData(*bytes, &e, format);
    if (!v.isValid()) {
        e.userInfo.insert(kFilePathErrorKey, path);
        setError(error, e);
    }
    return v;
}

bool writePropertyListFile(const QString &path, const QVariant &plist, PlistFormat format,
                           Error *error)
{
    Error e;
    const QByteArray bytes = dataFromPropertyList(plist, format, &e);
    // Emptiness is the failure signal, as dataFromPropertyList returns no bytes when it fails. The
    // return below keeps writeRegularFile from being called, so a value that cannot be encoded
    // does not touch an existing file.
    if (bytes.isEmpty()) {
        e.userInfo.insert(kFilePathErrorKey, path);
        setError(error, e);
        return false;
    }
    return writeRegularFile(path, bytes, error);
}

} // namespace plat
