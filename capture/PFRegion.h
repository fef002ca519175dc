#pragma once
// 16-bit rectangles and pixel regions of the screen recorder: sets of pixels made of horizontal
// spans, with union, intersection, difference and exclusive-or.
//
// A region owns one heap block that is also its exchange format (host byte order):
//   uint32 size (whole block, this word included), int16 bounds x, y, width, height,
//   then, when size > 12, inversion lines: int16 y, ascending x values, 0x7FFF; a final 0x7FFF.
// Size 12 is the rectangle form (the region is its bounds; empty with a zero extent).
// Regions are not locked: users serialise their use of each region. Coordinates stay between
// -32768 and 32766; nothing is range-tested.
#include <QString>

#include <cstddef>
#include <cstdint>

struct PFRect {
    int16_t x, y, width, height;
};
struct PFPoint {
    int16_t x, y;
};

inline bool operator==(const PFRect &a, const PFRect &b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

PFRect PFRectStandardize(PFRect r);
bool PFRectIsEmpty(PFRect r);
PFRect PFRectOffset(PFRect r, int dx, int dy);
bool PFRectContainsPoint(PFRect r, PFPoint p);
PFRect PFRectIntersection(PFRect a, PFRect b);
PFRect PFRectUnion(PFRect a, PFRect b);

struct PFRegion;
typedef PFRegion *PFRegionRef;

// Reference counting (a region lives until its last release).
PFRegionRef PFRegionRetain(PFRegionRef r);
void PFRegionRelease(PFRegionRef r);

// 0 before the first region was created in this process.
uintptr_t PFRegionGetTypeID();
bool PFRegionEqual(PFRegionRef a, PFRegionRef b);
uintptr_t PFRegionHash(PFRegionRef r);
QString PFRegionCopyFormattingDesc(PFRegionRef r);
QString PFRegionCopyDebugDesc(PFRegionRef r);

PFRegionRef PFRegionCreate();
PFRegionRef PFRegionCreateWithRect(PFRect r);
PFRegionRef PFRegionCreateCopy(PFRegionRef r);
// The bytes behind the size word (inverse of PFRegionCreateData). Outside input: the bytes are
// checked and an invalid block gives null.
PFRegionRef PFRegionCreateWithBytes(const void *bytes, size_t length);
PFRegionRef PFRegionCreateWithData(const QByteArray &data);
QByteArray PFRegionCreateData(PFRegionRef r);
// Structural check of a block (size word included), as PFRegionCreateWithBytes applies it.
bool PFRegionBlockIsValid(const uint8_t *block, size_t length);

const uint8_t *PFRegionGetBytePtr(PFRegionRef r);
uint32_t PFRegionGetSize(PFRegionRef r);
PFRect PFRegionGetBounds(PFRegionRef r);
void PFRegionCopy(PFRegionRef src, PFRegionRef dst);
bool PFRegionIsEmpty(PFRegionRef r);
void PFRegionSetRect(PFRegionRef r, PFRect rect);
void PFRegionSetEmpty(PFRegionRef r);
void PFRegionOffset(PFRegionRef r, int dx, int dy);

// dst may be a or b.
void PFRegionUnion(PFRegionRef a, PFRegionRef b, PFRegionRef dst);
void PFRegionIntersect(PFRegionRef a, PFRegionRef b, PFRegionRef dst);
void PFRegionDiff(PFRegionRef a, PFRegionRef b, PFRegionRef dst);
void PFRegionXor(PFRegionRef a, PFRegionRef b, PFRegionRef dst);

// Row-list form: size, bounds, then per line {int16 y, uint16 count, count x values} holding the
// complete span list of the row. The caller frees it with free().
uint8_t *PFRegionCreateArea(PFRegionRef r);
// Rectangles covering the region exactly (they may overlap), in the order of the row at which
// they end. The caller frees the array with free().
PFRect *PFRegionCopyRects(PFRegionRef r, uint32_t *outCount);

// Debug dumps to standard error.
void PFRegionShow(int indent, PFRegionRef r, bool verbose);
void PFAreaShow(int indent, const uint8_t *area, bool verbose);
void PFRectListShow(int indent, const PFRect *rects, uint32_t count);

// Work object of the algebra: the span list of the current row and of the row before.
class PFScanlineBuffer {
public:
    PFScanlineBuffer() = default;
    ~PFScanlineBuffer();
    PFScanlineBuffer(const PFScanlineBuffer &) = delete;
    PFScanlineBuffer &operator=(const PFScanlineBuffer &) = delete;

    void Grow();
    // values: the x values of one line, ended by 0x7FFF; limit: values readable (guards
    // unchecked blocks). Returns the values read, end mark included.
    size_t ApplyLine(const int16_t *values, size_t limit = SIZE_MAX);
    // The same on {x, first line} pairs.
    size_t ApplyLineWithTop(const int16_t *values, int16_t y, size_t limit = SIZE_MAX);
    bool IsValid() const;
    void ShowLine(int16_t y) const;

    // The lists: current and previous, each `count` values.
    int16_t *cur = mInline[0];
    int16_t *prev = mInline[1];
    size_t curCount = 0;
    size_t prevCount = 0;
    size_t capacity = kInline;

    void Swap();
    void Append(int16_t v);
    void AppendPair(int16_t v, int16_t top);

private:
    static constexpr size_t kInline = 64;
    int16_t mInline[2][kInline];
    int16_t *mHeap = nullptr;
};

// Span rules: fill dst.cur from the current lists of a and b.
void PFSpanUnion(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &dst);
void PFSpanIntersect(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &dst);
void PFSpanDiff(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &dst);
void PFSpanXor(const PFScanlineBuffer &a, const PFScanlineBuffer &b, PFScanlineBuffer &dst);
