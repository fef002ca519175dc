/*
 * Keeps areas of 16-bit coordinates as regions and combines them by set operations. A region owns
 * one block: a 12-byte header alone is a plain rectangle, and a longer block adds inversion lines,
 * each holding a y, the x values where inside and outside swap from that row on, and an end mark.
 * Readers walk the lines downwards and feed each to a PFScanlineBuffer, whose current list then
 * holds the row's span edges. PFRegionCombine walks two regions at once and writes the changes
 * between combined rows as new lines.
 */
#include "PFRegion.h"

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <vector>

namespace {

// Ends an x list and, standing where a y would be, the whole region. It is the largest int16, so
// ordinary values sort below it.
constexpr int16_t kEnd = 0x7FFF;
constexpr uint32_t kRectSize = 12;

// size counts the whole block in bytes, this field included. The layout must stay 12 bytes,
// because the line data begins right after it.
struct Header {
    uint32_t size;
    PFRect bounds;
};
static_assert(sizeof(Header) == 12);

pthread_once_t gRegisterOnce = PTHREAD_ONCE_INIT;
std::atomic<uintptr_t> gTypeID{0};

// Identifier of the runtime class; any non-zero value unique to the class serves.
void PFRegionRegisterClass() { gTypeID.store(reinterpret_cast<uintptr_t>(&gRegisterOnce)); }

Header *hdr(uint8_t *b) { return reinterpret_cast<Header *>(b); }
const Header *hdr(const uint8_t *b) { return reinterpret_cast<const Header *>(b); }
int16_t *lines(uint8_t *b) { return reinterpret_cast<int16_t *>(b + kRectSize); }
const int16_t *lines(const uint8_t *b) { return reinterpret_cast<const int16_t *>(b + kRectSize); }

} // namespace

// refs starts at 1 for the creator. The block belongs to this object alone and must come from the
// malloc family, since it is resized with realloc and released with free.
struct PFRegion {
    std::atomic<int> refs{1};
    uintptr_t typeID = 0;
    uint8_t *block = nullptr;
};

// ---- rectangles -------------------------------------------------------------------------------

PFRect PFRectStandardize(PFRect r)
{
    // A negative width reaches to the left of x: x 10 with width -4 becomes x 6 with width 4.
    if (r.width < 0) {
        r.x = int16_t(r.x + r.width);
        r.width = int16_t(-r.width);
    }
    if (r.height < 0) {
        r.y = int16_t(r.y + r.height);
        r.height = int16_t(-r.height);
    }
    return r;
}

bool PFRectIsEmpty(PFRect r) { return r.width == 0 || r.height == 0; }

PFRect PFRectOffset(PFRect r, int dx, int dy)
{
    r.x = int16_t(r.x + dx);
    r.y = int16_t(r.y + dy);
    return r;
}

bool PFRectContainsPoint(PFRect r, PFPoint p)
{
    r = PFRectStandardize(r);
    // Left and top edges are inside, right and bottom edges outside, so of two rectangles that
    // share an edge only one holds a point on it. The sums are int and do not wrap at 32767.
    return r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height;
}

PFRect PFRectIntersection(PFRect a, PFRect b)
{
    a = PFRectStandardize(a);
    b = PFRectStandardize(b);
    int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    int right = std::min(a.x + a.width, b.x + b.width);
    int bottom = std::min(a.y + a.height, b.y + b.height);
    // Rectangles that merely touch give the zero rectangle too: x ranges 0 to 10 and 10 to 20 have
    // left 10 and right 10.
    if (left >= right || top >= bottom)
        return {0, 0, 0, 0};
    return {int16_t(left), int16_t(top), int16_t(right - left), int16_t(bottom - top)};
}

// Gives the smallest rectangle around both. An empty one still counts by its position, so a zero
// rectangle stretches the result to the origin.
PFRect PFRectUnion(PFRect a, PFRect b)
{
    a = PFRectStandardize(a);
    b = PFRectStandardize(b);
    int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    int right = std::max(a.x + a.width, b.x + b.width);
    int bottom = std::max(a.y + a.height, b.y + b.height);
    return {int16_t(left), int16_t(top), int16_t(right - left), int16_t(bottom - top)};
}

// ---- scanline buffer --------------------------------------------------------------------------

PFScanlineBuffer::~PFScanlineBuffer() { free(mHeap); }

// One heap block holds both lists, cur in the first half and prev in the second. The old block is
// freed after both copies because cur and prev may point into it. A pointer taken from the buffer
// before an append may be stale afterwards, so loops that append go through cur and prev by index.
void PFScanlineBuffer::Grow()
{
    size_t cap = capacity + kInline;
    auto *heap = static_cast<int16_t *>(malloc(cap * 2 * sizeof(int16_t)));
    if (!heap)
        abort(); // no operation of the algebra can report a failure
    memcpy(heap, cur, curCount * sizeof(int16_t));
    memcpy(heap + cap, prev, prevCount * sizeof(int16_t));
    free(mHeap);
    mHeap = heap;
    cur = heap;
    prev = heap + cap;
    capacity = cap;
}

// Exchanges the pointers without copying values: the current list becomes the previous one, and an
// empty list starts in the other storage.
void PFScanlineBuffer::Swap()
{
    std::swap(cur, prev);
    prevCount = curCount;
    curCount = 0;
}

void PFScanlineBuffer::Append(int16_t v)
{
    if (curCount >= capacity)
        Grow();
    cur[curCount++] = v;
}

void PFScanlineBuffer::AppendPair(int16_t v, int16_t top)
{
    Append(v);
    Append(top);
}

// Turns the row above into the row at this line: a value found in just one of prev and the line is
// kept, one found in both cancels out. With {10, 40} before and a line of 10, 20, end mark, the
// 10s cancel and the new list is {20, 40}. Both inputs must ascend for this merge to work.
size_t PFScanlineBuffer::ApplyLine(const int16_t *values, size_t limit)
{
    Swap();
    size_t n = 0, i = 0;
    while (n < limit && values[n] != kEnd) {
        int16_t v = values[n];
        if (i < prevCount && prev[i] < v) {
            Append(prev[i++]);
        } else if (i < prevCount && prev[i] == v) {
            ++i;
            ++n;
        } else {
            Append(v);
            ++n;
        }
    }
    while (i < prevCount)
        Append(prev[i++]);
    return n < limit ? n + 1 : n;
}

// The same merge on lists of {x, top} pairs, hence the steps of 2 in prev. An edge that carries on
// keeps its stored top, and an edge that first appears here gets y.
size_t PFScanlineBuffer::ApplyLineWithTop(const int16_t *values, int16_t y, size_t limit)
{
    Swap();
    size_t n = 0, i = 0;
    while (n < limit && values[n] != kEnd) {
        int16_t v = values[n];
        if (i < prevCount && prev[i] < v) {
            AppendPair(prev[i], prev[i + 1]);
            i += 2;
        } else if (i < prevCount && prev[i] == v) {
            i += 2;
            ++n;
        } else {
            AppendPair(v, y);
            ++n;
        }
    }
    while (i < prevCount) {
        AppendPair(prev[i], prev[i + 1]);
        i += 2;
    }
    return n < limit ? n + 1 : n;
}

// Edges must strictly ascend in both lists, since an equal pair would open and close a span of no
// width. This suits the lists ApplyLine makes, not the pair lists of ApplyLineWithTop.
bool PFScanlineBuffer::IsValid() const
{
    for (size_t i = 1; i < curCount; ++i)
        if (cur[i - 1] >= cur[i])
            return false;
    for (size_t i = 1; i < prevCount; ++i)
        if (prev[i - 1] >= prev[i])
            return false;
    return true;
}

void PFScanlineBuffer::ShowLine(int16_t y) const
{
    // The cast to uint16_t keeps a negative value at four digits: -1 prints as FFFF.
    fprintf(stderr, "%04X ", unsigned(uint16_t(y)));
    for (size_t i = 0; i < curCount; ++i)
        fprintf(stderr, " %04X", unsigned(uint16_t(cur[i])));
    fprintf(stderr, " 7FFF\n");
}

// ---- span rules -------------------------------------------------------------------------------

namespace {

// Sweeps the edges of both rows from left to right, flipping inA or inB at each, and writes an
// edge only where the rule's answer changes. For {0, 10} and {5, 20}, union gives {0, 20},
// intersection {5, 10}, difference {0, 5} and exclusive or {0, 5, 10, 20}. Results are appended,
// so dst must start out empty.
template <typename Pred>
void spanRule(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &dst, Pred pred)
{
    // A used-up list keeps its inside flag cleared, which gives each rule's stated tail
    // behaviour (copy the rest, or nothing more).
    size_t i = 0, j = 0;
    bool inA = false, inB = false;
    while (i < a.curCount || j < b.curCount) {
        bool before = pred(inA, inB);
        int16_t v;
        if (j >= b.curCount || (i < a.curCount && a.cur[i] < b.cur[j])) {
            v = a.cur[i++];
            inA = !inA;
        } else if (i >= a.curCount || b.cur[j] < a.cur[i]) {
            v = b.cur[j++];
            inB = !inB;
        } else {
            // An edge at the same x in both rows must flip both flags in one step. With {0, 10}
            // and {10, 20} the union is then inside before and after 10, writes nothing there and
            // gives {0, 20}; two steps would leave a seam.
            v = a.cur[i++];
            ++j;
            inA = !inA;
            inB = !inB;
        }
        if (pred(inA, inB) != before)
            dst.Append(v);
    }
}

} // namespace

void PFSpanUnion(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &d)
{
    spanRule(a, b, d, [](bool x, bool y) { return x || y; });
}
void PFSpanIntersect(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &d)
{
    spanRule(a, b, d, [](bool x, bool y) { return x && y; });
}
void PFSpanDiff(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &d)
{
    spanRule(a, b, d, [](bool x, bool y) { return x && !y; });
}
void PFSpanXor(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &d)
{
    spanRule(a, b, d, [](bool x, bool y) { return x != y; });
}

// ---- region objects ---------------------------------------------------------------------------

namespace {

// The block is zeroed, so a fresh one of 12 bytes is already an empty region. At least a header is
// allocated even for a smaller size, because the size field is written at once.
uint8_t *allocBlock(uint32_t size)
{
    auto *b = static_cast<uint8_t *>(calloc(1, std::max<uint32_t>(size, kRectSize)));
    if (!b)
        abort();
    hdr(b)->size = size;
    return b;
}

// realloc may move the block, so header and line pointers taken before this call are no longer
// usable. The old contents stay up to the smaller of the two sizes.
void resizeBlock(PFRegion *r, uint32_t size)
{
    auto *b = static_cast<uint8_t *>(realloc(r->block, std::max<uint32_t>(size, kRectSize)));
    if (!b)
        abort();
    r->block = b;
    hdr(b)->size = size;
}

// Takes over the block, which the caller must not free afterwards. Registration happens here,
// before the type identifier is read.
PFRegionRef newRegion(uint8_t *block)
{
    pthread_once(&gRegisterOnce, PFRegionRegisterClass);
    auto *r = new PFRegion;
    r->typeID = gTypeID.load();
    r->block = block;
    return r;
}

// Rectangle form read as the equivalent inversion form (30 bytes).
struct InversionForm {
    uint8_t bytes[32];
};

// Lets the walkers handle both forms alike. The rectangle at 10,20 of 30x40 becomes 20, 10, 40,
// end, 60, 10, 40, end, end: nine values, 18 bytes, 30 with the header. The result may point into
// tmp, so tmp must live as long as it is used.
const uint8_t *asLines(const uint8_t *block, InversionForm &tmp)
{
    if (hdr(block)->size > kRectSize)
        return block;
    PFRect b = hdr(block)->bounds;
    auto *h = reinterpret_cast<Header *>(tmp.bytes);
    h->size = 30;
    h->bounds = b;
    int16_t *l = reinterpret_cast<int16_t *>(tmp.bytes + kRectSize);
    int16_t x0 = b.x, x1 = int16_t(b.x + b.width);
    int16_t v[9] = {b.y, x0, x1, kEnd, int16_t(b.y + b.height), x0, x1, kEnd, kEnd};
    memcpy(l, v, sizeof v);
    return tmp.bytes;
}

// Number of int16 values of line data in a block.
size_t lineValues(const uint8_t *block) { return (hdr(block)->size - kRectSize) / 2; }

void setEmptyBlock(PFRegion *r)
{
    if (hdr(r->block)->size > kRectSize)
        resizeBlock(r, kRectSize);
    hdr(r->block)->bounds = {0, 0, 0, 0};
}

using SpanRule = void (*)(const PFScanlineBuffer &, const PFScanlineBuffer &, PFScanlineBuffer &);

// The line data of a combined region as it is built (after the 12-byte header), grown in
// 2048-byte steps, and the bounds of what it covers.
struct CombinedLines {
    int16_t *out = nullptr;
    size_t cap = 0;
    size_t count = 0;
    size_t placeholder = 0; // where the y of the next line goes
    int left, right, top, bottom;

    CombinedLines(size_t capacity, int left0, int right0, int top0, int bottom0)
        : cap(capacity), left(left0), right(right0), top(top0), bottom(bottom0)
    {
        out = static_cast<int16_t *>(malloc(cap * sizeof(int16_t)));
        if (!out)
            abort();
        // Holds the place of the first y, so that placeholder 0 is a valid index from the start.
        append(kEnd);
    }
    ~CombinedLines() { free(out); }
    CombinedLines(const CombinedLines &) = delete;
    CombinedLines &operator=(const CombinedLines &) = delete;

    void append(int16_t v)
    {
        if (count >= cap) {
            cap += 2048 / sizeof(int16_t);
            out = static_cast<int16_t *>(realloc(out, cap * sizeof(int16_t)));
            if (!out)
                abort();
        }
        out[count++] = v;
    }

    // The line at y: the values in exactly one of the previous and current combined lists,
    // ascending. A line that changes nothing is dropped.
    void addLine(int y, const PFScanlineBuffer &comb)
    {
        // The y goes in before it is known whether the line is kept. If it is dropped, the next
        // line writes over it or storeInto puts the end mark back.
        out[placeholder] = int16_t(y);
        size_t first = count;
        size_t i = 0, j = 0;
        while (i < comb.prevCount || j < comb.curCount) {
            if (j >= comb.curCount || (i < comb.prevCount && comb.prev[i] < comb.cur[j]))
                append(comb.prev[i++]);
            else if (i >= comb.prevCount || comb.cur[j] < comb.prev[i])
                append(comb.cur[j++]);
            else {
                ++i;
                ++j;
            }
        }
        if (count - first >= 2) {
            left = std::min<int>(left, out[first]);
            right = std::max<int>(right, out[count - 1]);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            // The first mark ends this x list; the second holds the place of the next y and
            // becomes the region's final mark if no line follows.
            append(kEnd);
            append(kEnd);
            placeholder = count - 1;
        } else {
            // Nothing changed between the two rows, as when a 10x10 square sits right on top of
            // another: at their common edge one ends and the other starts with the same {0, 10}.
            // Dropping the line merges the two bands.
            count = first;
        }
    }

    // The region these lines make (a plain rectangle when one band makes it).
    void storeInto(PFRegion *dst)
    {
        // Bounds that are still inverted mean that no line was kept, as for the intersection of
        // regions that do not meet.
        if (bottom < top || right < left) {
            setEmptyBlock(dst);
            return;
        }
        out[placeholder] = kEnd;
        count = placeholder + 1;
        uint32_t size = uint32_t(kRectSize + count * sizeof(int16_t));
        // 30 bytes are nine values: two lines of two edges each and the final mark, which is one
        // rectangle. The bounds alone then describe it, so the lines are not stored and equal
        // rectangles have the same form.
        if (size == 30)
            size = kRectSize;
        resizeBlock(dst, size);
        hdr(dst->block)->bounds = {int16_t(left), int16_t(top), int16_t(right - left),
                                   int16_t(bottom - top)};
        if (size > kRectSize)
            memcpy(lines(dst->block), out, count * sizeof(int16_t));
    }
};

void PFRegionCombine(SpanRule rule, const uint8_t *blockA, const uint8_t *blockB, PFRegion *dst)
{
    InversionForm ta, tb;
    const uint8_t *a = asLines(blockA, ta);
    const uint8_t *b = asLines(blockB, tb);

    PFScanlineBuffer bufA, bufB, comb;
    const int16_t *la = lines(a), *lb = lines(b);
    const int16_t *endA = la + lineValues(a), *endB = lb + lineValues(b);
    PFRect ra = hdr(a)->bounds, rb = hdr(b)->bounds;
    int topA = ra.y, botA = ra.y + ra.height, topB = rb.y, botB = rb.y + rb.height;
    int maxBottom = std::max(botA, botB);

    // Bounds start inverted, so that the first line sets them.
    CombinedLines result((size_t(hdr(a)->size) + hdr(b)->size) * 2 / 2,
                         std::max(ra.x + ra.width, rb.x + rb.width), std::min<int>(ra.x, rb.x), maxBottom,
                         std::min(topA, topB));

    auto nextY = [&](const int16_t *p, const int16_t *end) -> int {
        return (p < end && *p != kEnd) ? *p : maxBottom;
    };

    for (int y = std::min(topA, topB); y <= maxBottom; ++y) {
        // Jumps over rows where neither region has a line. A region that is used up answers
        // maxBottom, so it does not hold the other one back.
        y = std::max(y, std::min(nextY(la, endA), nextY(lb, endB)));
        bool hadLine = false;
        if (la < endA && *la != kEnd && *la == y) {
            // Steps over the y and what ApplyLine read. A region without a line at this y keeps
            // its list, as its spans run on unchanged.
            la += 1 + bufA.ApplyLine(la + 1, size_t(endA - la - 1));
            hadLine = true;
        }
        if (lb < endB && *lb != kEnd && *lb == y) {
            lb += 1 + bufB.ApplyLine(lb + 1, size_t(endB - lb - 1));
            hadLine = true;
        }
        if (!hadLine)
            continue;
        // The last combined row must become prev before the rule fills cur, since addLine writes
        // the difference of the two.
        comb.Swap();
        rule(bufA, bufB, comb);
        result.addLine(y, comb);
    }
    result.storeInto(dst);
}

} // namespace

PFRegionRef PFRegionRetain(PFRegionRef r)
{
    // Null is passed through, here and in PFRegionRelease.
    if (r)
        r->refs.fetch_add(1, std::memory_order_relaxed);
    return r;
}

void PFRegionRelease(PFRegionRef r)
{
    // fetch_sub returns the count before the subtraction, so 1 marks the last owner. The acquire
    // and release order makes the other owners' writes visible before the block is freed.
    if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        free(r->block); // finalize
        delete r;
    }
}

// Reads 0 until the first region is created, because newRegion does the registration.
uintptr_t PFRegionGetTypeID() { return gTypeID.load(); }

bool PFRegionEqual(PFRegionRef a, PFRegionRef b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    // Compares the stored bytes, header included, not the area covered: two empty regions with
    // different bounds are unequal. The size is compared first, so memcmp stays within both
    // blocks.
    uint32_t size = hdr(a->block)->size;
    return size == hdr(b->block)->size && memcmp(a->block, b->block, size) == 0;
}

uintptr_t PFRegionHash(PFRegionRef r) { return reinterpret_cast<uintptr_t>(r); }

QString PFRegionCopyFormattingDesc(PFRegionRef) { return QString(); }

QString PFRegionCopyDebugDesc(PFRegionRef r)
{
    return QString::asprintf("<PFRegion %p>{}", static_cast<const void *>(r));
}

PFRegionRef PFRegionCreate()
{
    uint8_t *b = allocBlock(kRectSize);
    return newRegion(b);
}

PFRegionRef PFRegionCreateWithRect(PFRect rect)
{
    uint8_t *b = allocBlock(kRectSize);
    // Stored bounds have no negative sides; PFRegionBlockIsValid rejects such a header, and the
    // line form needs its first x below the second.
    hdr(b)->bounds = PFRectStandardize(rect);
    return newRegion(b);
}

PFRegionRef PFRegionCreateCopy(PFRegionRef r)
{
    uint32_t size = hdr(r->block)->size;
    uint8_t *b = allocBlock(size);
    memcpy(b, r->block, size);
    return newRegion(b);
}

bool PFRegionBlockIsValid(const uint8_t *block, size_t length)
{
    if (length < kRectSize || length > 0x7FFFFFF0 || (length & 1))
        return false;
    // Copied out rather than read in place, so block needs no particular alignment; the line data
    // below goes into a vector likewise.
    Header h;
    memcpy(&h, block, sizeof h);
    if (h.size != length || h.bounds.width < 0 || h.bounds.height < 0)
        return false;
    if (length == kRectSize)
        return true;
    // Inversion lines: ascending y within the bounds, ascending x below the end mark, a final
    // end mark exactly at the end, and every span closed by the last line.
    size_t n = (length - kRectSize) / 2;
    std::vector<int16_t> v(n);
    memcpy(v.data(), block + kRectSize, n * 2);
    PFScanlineBuffer buf;
    size_t i = 0;
    int lastY = INT32_MIN;
    int top = h.bounds.y, bottom = h.bounds.y + h.bounds.height;
    while (i < n && v[i] != kEnd) {
        int y = v[i];
        if (y <= lastY || y < top || y > bottom)
            return false;
        lastY = y;
        size_t j = i + 1;
        int lastX = INT32_MIN;
        while (j < n && v[j] != kEnd) {
            if (v[j] <= lastX)
                return false;
            lastX = v[j++];
        }
        // A line must have an end mark and at least one x; j is i + 1 when the mark follows the y
        // directly.
        if (j >= n || j == i + 1)
            return false;
        buf.ApplyLine(&v[i + 1], j - i);
        i = j + 1;
    }
    return i == n - 1 && buf.curCount == 0;
}

PFRegionRef PFRegionCreateWithBytes(const void *bytes, size_t length)
{
    // Checked before the cast, so that length + 4 fits in 32 bits.
    if (length > 0x7FFFFFF0)
        return nullptr;
    uint32_t size = uint32_t(length + 4);
    uint8_t *b = allocBlock(size);
    if (length)
        memcpy(b + 4, bytes, length);
    hdr(b)->size = size;
    // The input carries no size field; it is rebuilt from length, so 8 bytes make a plain
    // rectangle. Shorter input gives a size below 12, which fails here, and the caller gets null.
    if (!PFRegionBlockIsValid(b, size)) {
        free(b);
        return nullptr;
    }
    return newRegion(b);
}

PFRegionRef PFRegionCreateWithData(const QByteArray &data)
{
    return PFRegionCreateWithBytes(data.constData(), size_t(data.size()));
}

QByteArray PFRegionCreateData(PFRegionRef r)
{
    // Leaves out the size field, the form PFRegionCreateWithBytes takes back. The array holds its
    // own copy and outlives changes to the region.
    return QByteArray(reinterpret_cast<const char *>(r->block + 4), int(hdr(r->block)->size - 4));
}

// Points into the region's own block, past the size field, so it is valid only until the region is
// resized or released.
const uint8_t *PFRegionGetBytePtr(PFRegionRef r) { return r->block + 4; }
// Counts the size field as well, so the bytes at PFRegionGetBytePtr are 4 fewer than this.
uint32_t PFRegionGetSize(PFRegionRef r) { return hdr(r->block)->size; }
PFRect PFRegionGetBounds(PFRegionRef r) { return hdr(r->block)->bounds; }

void PFRegionCopy(PFRegionRef src, PFRegionRef dst)
{
    // memcpy must not be given overlapping ranges, and a region copied onto itself would do that.
    if (src == dst)
        return;
    uint32_t size = hdr(src->block)->size;
    resizeBlock(dst, size);
    memcpy(dst->block, src->block, size);
}

bool PFRegionIsEmpty(PFRegionRef r)
{
    const Header *h = hdr(r->block);
    // Looks at the header form alone: combining stores an empty result as a bare header, so a
    // block with lines counts as filled.
    return h->size == kRectSize && (h->bounds.width == 0 || h->bounds.height == 0);
}

void PFRegionSetRect(PFRegionRef r, PFRect rect)
{
    if (hdr(r->block)->size > kRectSize)
        resizeBlock(r, kRectSize);
    hdr(r->block)->bounds = PFRectStandardize(rect);
}

void PFRegionSetEmpty(PFRegionRef r) { setEmptyBlock(r); }

void PFRegionOffset(PFRegionRef r, int dx, int dy)
{
    Header *h = hdr(r->block);
    h->bounds = PFRectOffset(h->bounds, dx, dy);
    if (h->size <= kRectSize)
        return;
    int16_t *v = lines(r->block);
    size_t n = lineValues(r->block), i = 0;
    // The first value of a line is its y and moves by dy; the rest up to the mark are x values and
    // move by dx. The marks stay as they are, or the walkers would lose the line ends.
    while (i < n && v[i] != kEnd) {
        v[i] = int16_t(v[i] + dy);
        ++i;
        while (i < n && v[i] != kEnd) {
            v[i] = int16_t(v[i] + dx);
            ++i;
        }
        ++i;
    }
}

void PFRegionUnion(PFRegionRef a, PFRegionRef b, PFRegionRef dst)
{
    // An empty region adds nothing, so the other is copied whole. It must not reach
    // PFRegionCombine, where a rectangle of no width would give a line with the same x twice.
    if (PFRegionIsEmpty(a)) {
        if (PFRegionIsEmpty(b))
            setEmptyBlock(dst);
        else
            PFRegionCopy(b, dst);
    } else if (PFRegionIsEmpty(b)) {
        PFRegionCopy(a, dst);
    } else {
        PFRegionCombine(PFSpanUnion, a->block, b->block, dst);
    }
}

// Empty inputs are treated as in PFRegionUnion, since a region combined with nothing is itself
// under both rules.
void PFRegionXor(PFRegionRef a, PFRegionRef b, PFRegionRef dst)
{
    if (PFRegionIsEmpty(a)) {
        if (PFRegionIsEmpty(b))
            setEmptyBlock(dst);
        else
            PFRegionCopy(b, dst);
    } else if (PFRegionIsEmpty(b)) {
        PFRegionCopy(a, dst);
    } else {
        PFRegionCombine(PFSpanXor, a->block, b->block, dst);
    }
}

void PFRegionIntersect(PFRegionRef a, PFRegionRef b, PFRegionRef dst)
{
    if (PFRegionIsEmpty(a) || PFRegionIsEmpty(b))
        setEmptyBlock(dst);
    else
        PFRegionCombine(PFSpanIntersect, a->block, b->block, dst);
}

// The order matters: an empty a leaves nothing whatever b is, while an empty b takes nothing away.
void PFRegionDiff(PFRegionRef a, PFRegionRef b, PFRegionRef dst)
{
    if (PFRegionIsEmpty(a))
        setEmptyBlock(dst);
    else if (PFRegionIsEmpty(b))
        PFRegionCopy(a, dst);
    else
        PFRegionCombine(PFSpanDiff, a->block, b->block, dst);
}

// Writes every row's edges in full instead of the changes: after the header come records of y,
// edge count and the x values in force from that y on. The rectangle at 10,20 of 30x40 gives 20,
// 2, 10, 40 and 60, 0, 24 bytes with the header. The caller owns the result and releases it with
// free.
uint8_t *PFRegionCreateArea(PFRegionRef r)
{
    if (PFRegionIsEmpty(r)) {
        uint8_t *b = allocBlock(kRectSize);
        return b;
    }
    InversionForm tmp;
    const uint8_t *src = asLines(r->block, tmp);
    size_t cap = size_t(hdr(src)->size) * 2, size = kRectSize;
    auto *out = static_cast<uint8_t *>(malloc(cap));
    if (!out)
        abort();
    PFScanlineBuffer buf;
    const int16_t *v = lines(src);
    size_t n = lineValues(src), i = 0;
    while (i < n && v[i] != kEnd) {
        int16_t y = v[i];
        i += 1 + buf.ApplyLine(v + i + 1, n - i - 1);
        // 4 bytes for y and count, then 2 for each edge; the last line of a closed region has no
        // edges left and needs just the 4.
        size_t need = 4 + buf.curCount * 2;
        while (size + need > cap)
            cap += 2048;
        out = static_cast<uint8_t *>(realloc(out, cap));
        if (!out)
            abort();
        uint16_t c = uint16_t(buf.curCount);
        memcpy(out + size, &y, 2);
        memcpy(out + size + 2, &c, 2);
        memcpy(out + size + 4, buf.cur, buf.curCount * 2);
        size += need;
    }
    out = static_cast<uint8_t *>(realloc(out, size));
    // The header is filled in last, as the size is known only now; size started at 12 to leave
    // room for it.
    hdr(out)->size = uint32_t(size);
    hdr(out)->bounds = hdr(src)->bounds;
    return out;
}

// Splits the region into rectangles that do not overlap: a span is written out when it changes or
// ends, from its top down to the current line. The squares at 0,0 and 5,5 of 10x10 give 0,0 10x5,
// then 0,5 15x5, then 5,10 10x5. The caller frees the array, also when the count is 0.
PFRect *PFRegionCopyRects(PFRegionRef r, uint32_t *outCount)
{
    const Header *h = hdr(r->block);
    if (PFRegionIsEmpty(r)) {
        *outCount = 0;
        return static_cast<PFRect *>(malloc(sizeof(PFRect)));
    }
    if (h->size == kRectSize) {
        auto *rects = static_cast<PFRect *>(malloc(sizeof(PFRect)));
        rects[0] = h->bounds;
        *outCount = 1;
        return rects;
    }
    // Just a first guess, as emitRect grows the array. At least 2 is needed, because growing 1 by
    // its half would add nothing.
    size_t cap = std::max<size_t>(2 * ((h->size - 6) / 8), 2), count = 0;
    auto *rects = static_cast<PFRect *>(malloc(cap * sizeof(PFRect)));
    if (!rects)
        abort();
    auto emitRect = [&](int x0, int x1, int top, int y) {
        if (count >= cap) {
            cap += cap / 2;
            rects = static_cast<PFRect *>(realloc(rects, cap * sizeof(PFRect)));
            if (!rects)
                abort();
        }
        rects[count++] = {int16_t(x0), int16_t(top), int16_t(x1 - x0), int16_t(y - top)};
    };

    PFScanlineBuffer buf;
    const int16_t *v = lines(r->block);
    size_t n = lineValues(r->block), i = 0;
    while (i < n && v[i] != kEnd) {
        int16_t y = v[i];
        i += 1 + buf.ApplyLineWithTop(v + i + 1, y, n - i - 1);
        // Spans are consecutive pairs of {x, first line} pairs: 4 values each.
        const int16_t *o = buf.prev, *c = buf.cur;
        size_t no = buf.prevCount / 4, nc = buf.curCount / 4, a = 0, b = 0;
        auto oldTop = [&](size_t k) { return std::max(o[k * 4 + 1], o[k * 4 + 3]); };
        while (a < no && b < nc) {
            int ox0 = o[a * 4], ox1 = o[a * 4 + 2], nx0 = c[b * 4], nx1 = c[b * 4 + 2];
            // This new span lies wholly left of the old one and cannot match it or a later one. An
            // old span with no exact match has ended here and is written out; one with the same
            // two edges simply runs on.
            if (ox0 > nx1) {
                ++b;
            } else if (nx0 == ox0 && nx1 == ox1) {
                ++a;
                ++b;
            } else {
                emitRect(ox0, ox1, oldTop(a), y);
                ++a;
            }
        }
        if (b >= nc)
            for (; a < no; ++a)
                emitRect(o[a * 4], o[a * 4 + 2], oldTop(a), y);
        // A span that continues unchanged keeps its top; any other span starts at this line.
        // (Taking the first lines of its edges instead would cover rows where the span did not
        // exist yet, pixels outside the region.)
        int16_t *cm = buf.cur;
        for (size_t k = 0, m = 0; k < nc; ++k) {
            while (m < no && o[m * 4] < cm[k * 4])
                ++m;
            // Both edges must agree. When {0, 10} widens to {0, 15}, the left edge carries on, but
            // the span is new and takes y as its top, the old one having just been written out.
            bool same = m < no && o[m * 4] == cm[k * 4] && o[m * 4 + 2] == cm[k * 4 + 2];
            cm[k * 4 + 1] = cm[k * 4 + 3] = same ? oldTop(m) : y;
        }
    }
    // At least one element is kept, since realloc to size 0 may return null.
    rects = static_cast<PFRect *>(realloc(rects, std::max<size_t>(count, 1) * sizeof(PFRect)));
    *outCount = uint32_t(count);
    return rects;
}

// ---- debug dumps ------------------------------------------------------------------------------

namespace {
// With an empty string, %*s prints just indent spaces. Bounds come out as x, y and then the signed
// width and height, as in 10x20+30+40.
void showHeader(int indent, const Header &h)
{
    fprintf(stderr, "%*s  size   = %d\n", indent, "", int(h.size));
    fprintf(stderr, "%*s  bounds = %dx%d%+d%+d%s\n", indent, "", h.bounds.x, h.bounds.y,
            h.bounds.width, h.bounds.height, PFRectIsEmpty(h.bounds) ? " (empty)" : "");
}
} // namespace

void PFRegionShow(int indent, PFRegionRef r, bool verbose)
{
    if (indent == 0)
        fprintf(stderr, "Displaying PFRegionRef at %08lX\n", reinterpret_cast<unsigned long>(r));
    const Header *h = hdr(r->block);
    showHeader(indent, *h);
    // A plain rectangle has no lines, so the header is all there is to show.
    if (!verbose || h->size <= kRectSize)
        return;
    const int16_t *v = lines(r->block);
    size_t n = lineValues(r->block), i = 0;
    while (i < n && v[i] != kEnd) {
        fprintf(stderr, "%*s    %04X:", indent, "", unsigned(uint16_t(v[i])));
        ++i;
        while (i < n && v[i] != kEnd)
            fprintf(stderr, " %04X", unsigned(uint16_t(v[i++])));
        if (i < n)
            fprintf(stderr, " %04X", 0x7FFF);
        ++i;
        // A second mark right after a line's own is the region's final one; it is shown on the
        // same row, and the loop then ends on it.
        if (i < n && v[i] == kEnd)
            fprintf(stderr, " %04X", 0x7FFF);
        fprintf(stderr, "\n");
    }
}

// Reads the records PFRegionCreateArea writes, where each y is followed by an edge count instead
// of a closing mark.
void PFAreaShow(int indent, const uint8_t *area, bool verbose)
{
    if (indent == 0)
        fprintf(stderr, "Displaying PFArea at %08lX\n", reinterpret_cast<unsigned long>(area));
    Header h;
    memcpy(&h, area, sizeof h);
    showHeader(indent, h);
    if (!verbose)
        return;
    size_t off = kRectSize;
    // A record is begun only if its y and count fit within size, and the inner loop likewise stops
    // at the end whatever the count says.
    while (off + 4 <= h.size) {
        int16_t y;
        uint16_t c;
        memcpy(&y, area + off, 2);
        memcpy(&c, area + off + 2, 2);
        fprintf(stderr, "%*s    %04X:", indent, "", unsigned(uint16_t(y)));
        off += 4;
        for (unsigned k = 0; k < c && off + 2 <= h.size; ++k, off += 2) {
            int16_t x;
            memcpy(&x, area + off, 2);
            fprintf(stderr, " %04X", unsigned(uint16_t(x)));
        }
        fprintf(stderr, "\n");
    }
}

void PFRectListShow(int indent, const PFRect *rects, uint32_t count)
{
    if (indent == 0)
        fprintf(stderr, "Displaying PFRectList at %08lX\n", reinterpret_cast<unsigned long>(rects));
    fprintf(stderr, "%*s  count  = %u\n", indent, "", count);
    for (uint32_t i = 0; i < count; ++i)
        fprintf(stderr, "%*s    %dx%d%+d%+d\n", indent, "", rects[i].x, rects[i].y, rects[i].width,
                rects[i].height);
}
