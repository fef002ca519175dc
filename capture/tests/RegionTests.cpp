/*
 * Checks region algebra against a plain pixel model. Rectangles are painted into a bit grid,
 * regions are turned back into such grids through both their rectangle list and their row list,
 * and expectRegion demands that the two equal the model, along with bounds, emptiness and a round
 * trip through bytes. Fixed cases pin down the byte layout and the half-open edges, while the
 * random test compares each operation with the matching bit operation on two grids. The model
 * covers coordinates -8 to 39, so rectangles painted into it have to stay inside that range.
 */
#include "PFRegion.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int N = 48; // model grid N x N, origin at -8 so negative coordinates are covered
constexpr int O = -8;
using Grid = std::bitset<N * N>;

// Paints a rectangle after standardizing it, so a negative width or height covers the pixels left
// of or above its origin. Pixel (x, y) is bit (y + 8) * 48 + (x + 8): (-8, -8) is bit 0 and (39,
// 39) is bit 2303. An x outside the range would land in a neighbouring row, and an index past the
// last bit makes set() throw.
Grid rectGrid(PFRect r)
{
    Grid g;
    r = PFRectStandardize(r);
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            g.set((y - O) * N + (x - O));
    return g;
}

// Rasterises the region through its rectangle list.
Grid rectsGrid(PFRegionRef r)
{
    uint32_t n = 0;
    PFRect *rects = PFRegionCopyRects(r, &n);
    Grid g;
    // Or-ing hides rectangles that overlap; the exact list in KnownBlocks covers that case.
    for (uint32_t i = 0; i < n; ++i)
        g |= rectGrid(rects[i]);
    free(rects);
    return g;
}

// Rasterises the region through its row-list form.
Grid areaGrid(PFRegionRef r)
{
    uint8_t *area = PFRegionCreateArea(r);
    uint32_t size;
    memcpy(&size, area, 4);
    Grid g;
    std::vector<int16_t> spans;
    // Lies outside the int16_t range, so no real row can be taken for "no entry yet".
    int lastY = INT32_MIN;
    auto fill = [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (size_t k = 0; k + 1 < spans.size(); k += 2)
                for (int x = spans[k]; x < spans[k + 1]; ++x)
                    g.set((y - O) * N + (x - O));
    };
    for (uint32_t off = 12; off + 4 <= size;) {
        int16_t y;
        uint16_t c;
        memcpy(&y, area + off, 2);
        memcpy(&c, area + off + 2, 2);
        if (lastY != INT32_MIN)
            fill(lastY, y);
        spans.resize(c);
        memcpy(spans.data(), area + off + 4, c * 2u);
        lastY = y;
        off += 4 + c * 2u;
    }
    free(area);
    return g;
}

// Finds the smallest rectangle around the set pixels. An empty grid leaves r at -1 and gives the
// zero rectangle, which is what an empty region has to report.
PFRect boundsOf(const Grid &g)
{
    int l = N, t = N, r = -1, b = -1;
    for (int i = 0; i < N * N; ++i)
        if (g[i]) {
            l = std::min(l, i % N), r = std::max(r, i % N);
            t = std::min(t, i / N), b = std::max(b, i / N);
        }
    if (r < 0)
        return {0, 0, 0, 0};
    return {int16_t(l + O), int16_t(t + O), int16_t(r - l + 1), int16_t(b - t + 1)};
}

// The ASSERT macros leave only this helper, so after a failure the calling test goes on with its
// next step.
void expectRegion(PFRegionRef r, const Grid &model, const char *what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(rectsGrid(r), model);
    ASSERT_EQ(areaGrid(r), model);
    ASSERT_EQ(PFRegionGetBounds(r), boundsOf(model));
    // A plain rectangle has to collapse to the 12-byte form. Written out as rows it takes 9 words:
    // y, left, right and end mark twice, plus the final mark. With 8 bytes of bounds and 4 more
    // that the size counts, that makes 30.
    ASSERT_NE(PFRegionGetSize(r), 30u);
    ASSERT_EQ(PFRegionIsEmpty(r), model.none());
    // The exchange form survives a round trip through outside bytes.
    PFRegionRef back = PFRegionCreateWithData(PFRegionCreateData(r));
    ASSERT_NE(back, nullptr);
    ASSERT_TRUE(PFRegionEqual(back, r));
    PFRegionRelease(back);
}

TEST(Region, TypeIdZeroBeforeFirstRegion)
{
    // A fresh process: other tests of this executable create regions first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool before = PFRegionGetTypeID() == 0;
            PFRegionRef r = PFRegionCreate();
            bool after = PFRegionGetTypeID() != 0;
            PFRegionRelease(r);
            exit(before && after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Region, RectangleOperations)
{
    EXPECT_FALSE(PFRectIsEmpty({5, 5, -3, 4}));
    EXPECT_EQ(PFRectStandardize({5, 5, -3, 4}), (PFRect{2, 5, 3, 4}));
    // The two only touch at x = 10. Right and bottom edges are exclusive, so no pixel is shared
    // and the result is all zero, not a rectangle of zero width at 10.
    EXPECT_EQ(PFRectIntersection({0, 0, 10, 10}, {10, 0, 5, 5}), (PFRect{0, 0, 0, 0}));
    EXPECT_EQ(PFRectIntersection({0, 0, 10, 10}, {5, -5, 10, 10}), (PFRect{5, 0, 5, 5}));
    // Union does not skip an empty operand: the zero rectangle still pulls the result to the
    // origin.
    EXPECT_EQ(PFRectUnion({0, 0, 0, 0}, {5, 5, 2, 2}), (PFRect{0, 0, 7, 7}));
    EXPECT_TRUE(PFRectContainsPoint({0, 0, 10, 10}, {0, 0}));
    EXPECT_FALSE(PFRectContainsPoint({0, 0, 10, 10}, {10, 5}));
    EXPECT_FALSE(PFRectContainsPoint({0, 0, 10, 10}, {5, 10}));
}

TEST(Region, KnownBlocks)
{
    PFRegionRef a = PFRegionCreateWithRect({0, 0, 10, 10});
    PFRegionRef b = PFRegionCreateWithRect({10, 0, 10, 10});
    PFRegionRef d = PFRegionCreate();
    PFRegionUnion(a, b, d);
    EXPECT_EQ(PFRegionGetSize(d), 12u);
    EXPECT_EQ(PFRegionGetBounds(d), (PFRect{0, 0, 20, 10}));

    PFRegionSetRect(b, {20, 0, 10, 10});
    PFRegionUnion(a, b, d);
    ASSERT_EQ(PFRegionGetSize(d), 38u);
    // Each row is a y, the x positions where coverage toggles against the row above, and 0x7FFF.
    // Row 10 repeats the edges of row 0, which switches both spans off again, and the last 0x7FFF
    // ends the list. The 8 bytes skipped in the comparison are the bounds.
    const int16_t want[] = {0, 0, 10, 20, 30, 0x7FFF, 10, 0, 10, 20, 30, 0x7FFF, 0x7FFF};
    EXPECT_EQ(memcmp(PFRegionGetBytePtr(d) + 8, want, sizeof want), 0);
    EXPECT_EQ(PFRegionGetBounds(d), (PFRect{0, 0, 30, 10}));

    // Rows 0-4: [0,10) [20,30); rows 5-9: [0,30).
    PFRegionRef bridge = PFRegionCreateWithRect({0, 5, 30, 5});
    PFRegionUnion(d, bridge, d);
    uint32_t n = 0;
    PFRect *rects = PFRegionCopyRects(d, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(rects[0], (PFRect{0, 0, 10, 5}));
    EXPECT_EQ(rects[1], (PFRect{20, 0, 10, 5}));
    EXPECT_EQ(rects[2], (PFRect{0, 5, 30, 5})); // exact cover, no overlap
    free(rects);

    PFRegionRef big = PFRegionCreateWithRect({-5, -5, 50, 50});
    PFRegionDiff(a, big, d);
    EXPECT_TRUE(PFRegionIsEmpty(d));
    EXPECT_EQ(PFRegionGetBounds(d), (PFRect{0, 0, 0, 0}));
    PFRegionSetRect(b, {40, 40, 2, 2});
    PFRegionIntersect(a, b, d);
    EXPECT_EQ(PFRegionGetSize(d), 12u);
    EXPECT_EQ(PFRegionGetBounds(d), (PFRect{0, 0, 0, 0}));

    PFRegionRef r = PFRegionCreateWithRect({2, 3, 4, 5});
    uint8_t *area = PFRegionCreateArea(r);
    uint32_t size;
    memcpy(&size, area, 4);
    ASSERT_EQ(size, 24u);
    // Row 3 has two edges, 2 and 6; row 8 has none and closes the area. That is 12 + 8 + 4 = 24
    // bytes.
    const int16_t entries[] = {3, 2, 2, 6, 8, 0};
    EXPECT_EQ(memcmp(area + 12, entries, sizeof entries), 0);
    free(area);

    for (PFRegionRef x : {a, b, d, bridge, big, r})
        PFRegionRelease(x);
}

// Random rectangles and operations, every result checked against a pixel model; destinations
// alias operands half of the time.
TEST(Region, AlgebraMatchesPixelModel)
{
    // The fixed seed repeats the same sequence, so a failing round can be run again.
    std::mt19937 rng(1234);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomRect = [&]() -> PFRect {
        int x = rnd(O, O + N - 2), y = rnd(O, O + N - 2);
        // The size is limited by the start, so right and bottom never pass 40 and the model can
        // hold the rectangle. Zero is allowed, which mixes in empty rectangles.
        return {int16_t(x), int16_t(y), int16_t(rnd(0, O + N - x)), int16_t(rnd(0, O + N - y))};
    };
    for (int round = 0; round < 300; ++round) {
        PFRegionRef a = PFRegionCreate(), b = PFRegionCreate();
        Grid ga, gb;
        for (int k = 0; k < rnd(1, 6); ++k) {
            PFRect r = randomRect();
            PFRegionRef t = PFRegionCreateWithRect(r);
            PFRegionUnion(a, t, a);
            ga |= rectGrid(r);
            PFRegionRelease(t);
            r = randomRect();
            t = PFRegionCreateWithRect(r);
            // Exclusive-or punches holes into b, giving shapes that unions build less readily.
            if (k % 2) {
                PFRegionXor(b, t, b);
                gb ^= rectGrid(r);
            } else {
                PFRegionUnion(b, t, b);
                gb |= rectGrid(r);
            }
            PFRegionRelease(t);
        }
        expectRegion(a, ga, "a");
        expectRegion(b, gb, "b");
        struct Op {
            void (*fn)(PFRegionRef, PFRegionRef, PFRegionRef);
            Grid model;
            const char *name;
        } ops[] = {{PFRegionUnion, ga | gb, "union"},
                   {PFRegionIntersect, ga & gb, "intersect"},
                   {PFRegionDiff, ga & ~gb, "diff"},
                   {PFRegionXor, ga ^ gb, "xor"}};
        // The operations run one after another on the same a and b, so each has to leave its
        // operands unchanged or the later models no longer fit.
        for (auto &op : ops) {
            PFRegionRef fresh = PFRegionCreate();
            op.fn(a, b, fresh);
            expectRegion(fresh, op.model, op.name);
            PFRegionRef aliased = PFRegionCreateCopy(a);
            op.fn(aliased, b, aliased);
            EXPECT_TRUE(PFRegionEqual(aliased, fresh)) << op.name;
            PFRegionRelease(aliased);
            PFRegionRelease(fresh);
        }
        // Offsetting moves every pixel.
        PFRegionRef moved = PFRegionCreateCopy(b);
        PFRegionOffset(moved, 3, -2);
        PFRegionOffset(moved, -3, 2);
        EXPECT_TRUE(PFRegionEqual(moved, b));
        PFRegionRelease(moved);
        PFRegionRelease(a);
        PFRegionRelease(b);
    }
}

TEST(Region, OutsideBytesAreChecked)
{
    // The first four words are the bounds as x, y, width and height, followed by the rows as in
    // KnownBlocks.
    const int16_t good[] = {0, 0, 30, 10, 0, 0, 10, 20, 30, 0x7FFF, 10, 0, 10, 20, 30, 0x7FFF, 0x7FFF};
    PFRegionRef r = PFRegionCreateWithBytes(good, sizeof good);
    ASSERT_NE(r, nullptr);
    PFRegionRelease(r);
    const int16_t unsorted[] = {0, 0, 30, 10, 0, 10, 0, 0x7FFF, 10, 0, 10, 0x7FFF, 0x7FFF};
    // Edges 0 and 10 are never toggled off by a later row, so the shape has no bottom.
    const int16_t unclosed[] = {0, 0, 30, 10, 0, 0, 10, 0x7FFF, 0x7FFF};
    const int16_t noEnd[] = {0, 0, 30, 10, 0, 0, 10, 0x7FFF, 10, 0, 10};
    const int16_t negative[] = {0, 0, -1, 10};
    EXPECT_EQ(PFRegionCreateWithBytes(unsorted, sizeof unsorted), nullptr);
    EXPECT_EQ(PFRegionCreateWithBytes(unclosed, sizeof unclosed), nullptr);
    EXPECT_EQ(PFRegionCreateWithBytes(noEnd, sizeof noEnd), nullptr);
    EXPECT_EQ(PFRegionCreateWithBytes(negative, sizeof negative), nullptr);
    // Three bytes cannot even hold the bounds.
    EXPECT_EQ(PFRegionCreateWithBytes(good, 3), nullptr);
}

} // namespace
