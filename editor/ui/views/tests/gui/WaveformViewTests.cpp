/*
 * Checks how the waveform view turns raw float tracks into pixels, one stage at a time. Samples go
 * in through setSamples, are reduced to signed peaks that fit the waveform rectangle, are stored
 * in the cells, become an outline path, and are painted or composited from a cached snapshot. The
 * outline tests call the static path builder directly, the reduction tests trigger the hand-over
 * without painting, and the pixel tests grab the widget and probe single pixels. Cells persist
 * between setSamples calls, so the order of steps within a test matters.
 */
#include "OVLAudioWaveformView.h"

#include "TestSupport.h"

#include <QDir>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Packs the values as native float bytes, the layout the view expects for one track. QByteArray
// copies the data here, so a temporary vector may be passed.
QByteArray track(const std::vector<float> &values)
{
    return QByteArray(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * sizeof(float)));
}

// Exposes the hand-over and lets a test pick the waveform rectangle.
class TestWaveformView : public OVLAudioWaveformView {
public:
    // A QRectF is null only when both width and height are 0. The "width 0" case sets 0 x 50,
    // which is not null, so it still overrides the base rectangle instead of falling back to it.
    QRectF waveformRect() const override { return mRect.isNull() ? OVLAudioWaveformView::waveformRect() : mRect; }
    void setWaveformRect(const QRectF &r) { mRect = r; }
    // Passes an empty rectangle to run the reduction into the cells without a paint event, so the
    // cell values can be read right after setSamples.
    void handOver() { updateCellsInRect({}); }

private:
    QRectF mRect;
};

// Counts the outlines it is asked to draw.
class CountingCell : public OVLAudioWaveformCell {
public:
    // Static because the view creates its own cells from the class given to setCellClass, leaving
    // the test no instance to inject. The count is therefore shared by all CountingCell objects
    // and must be reset before measuring.
    static inline int draws = 0;
    void drawWaveformInRect(QPainter &p, const QRectF &f, const QWidget *v) override
    {
        ++draws;
        OVLAudioWaveformCell::drawWaveformInRect(p, f, v);
    }
};

// Flattens a path into its elements in order, with closing segments showing up as ordinary line
// elements. Types are appended to the caller's vector, so pass an empty one to keep the indices
// aligned with the returned points.
std::vector<QPointF> points(const QPainterPath &path, std::vector<int> *types = nullptr)
{
    std::vector<QPointF> out;
    for (int i = 0; i < path.elementCount(); ++i) {
        const auto e = path.elementAt(i);
        out.emplace_back(e.x, e.y);
        if (types)
            types->push_back(e.type);
    }
    return out;
}

// An empty path passes too, so callers that need an actual outline must also check isEmpty().
bool finitePath(const QPainterPath &path)
{
    for (const QPointF &p : points(path))
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()))
            return false;
    return true;
}

void saveShot(const QImage &image, const QString &name)
{
    // The results of mkpath and save are ignored: a screenshot that cannot be written does not
    // fail the test.
    QDir().mkpath(QV_SCREENSHOT_DIR);
    image.save(QStringLiteral(QV_SCREENSHOT_DIR) + "/" + name + ".png");
}

TEST(WaveformOutline, StylesDirectionsAndCounts)
{
    // With three values the middle one is expected at x = 2/3, not 1/2, and the last at x = 1.
    const float t = 2.0f / 3;
    struct Case {
        const char *what;
        // As the table shows, styles 0 and 2 go out along the values, return along their negatives
        // and close at the start; style 3 does the same without closing; style 1 and unlisted
        // styles such as 7 give the one open line. With highToLow the walk starts at x = 1, and
        // the value at x = 0 appears negated as the turning point.
        std::vector<float> s;
        uint32_t style;
        bool highToLow;
        std::vector<QPointF> expected; // every element, a closing segment included
    } cases[] = {
        {"one value, style 2", {0.5f}, 2, false, {{0, 0.5}}},
        {"one value, style 1", {0.5f}, 1, false, {{0, 0.5}}},
        {"one value, style 3", {0.5f}, 3, false, {{0, 0.5}}},
        {"one value, high to low, style 0", {0.5f}, 0, true, {{1, 0.5}, {0, -0.5}, {1, 0.5}}},
        {"two values, style 2", {0.2f, 0.4f}, 2, false, {{0, 0.2}, {1, 0.4}, {1, -0.4}, {0, 0.2}}},
        {"two values, style 1", {0.2f, 0.4f}, 1, false, {{0, 0.2}, {1, 0.4}}},
        {"two values, style 3", {0.2f, 0.4f}, 3, false, {{0, 0.2}, {1, 0.4}, {1, -0.4}}},
        {"two values, high to low, style 2", {0.2f, 0.4f}, 2, true, {{1, 0.4}, {0, -0.2}, {1, -0.4}, {1, 0.4}}},
        {"two values, high to low, style 1", {0.2f, 0.4f}, 1, true, {{1, 0.4}}},
        {"three values, style 0", {0.1f, 0.2f, 0.3f}, 0, false,
         {{0, 0.1}, {t, 0.2}, {1, 0.3}, {1, -0.3}, {t, -0.2}, {0, 0.1}}},
        {"three values, style 3", {0.1f, 0.2f, 0.3f}, 3, false, {{0, 0.1}, {t, 0.2}, {1, 0.3}, {1, -0.3}, {t, -0.2}}},
        {"three values, other style", {0.1f, 0.2f, 0.3f}, 7, false, {{0, 0.1}, {t, 0.2}, {1, 0.3}}},
        {"three values, high to low, style 3", {0.1f, 0.2f, 0.3f}, 3, true,
         {{1, 0.3}, {t, 0.2}, {0, -0.1}, {t, -0.2}, {1, -0.3}}},
        {"three values, high to low, style 2", {0.1f, 0.2f, 0.3f}, 2, true,
         {{1, 0.3}, {t, 0.2}, {0, -0.1}, {t, -0.2}, {1, -0.3}, {1, 0.3}}},
        {"three values, high to low, style 1", {0.1f, 0.2f, 0.3f}, 1, true, {{1, 0.3}, {t, 0.2}}},
        {"non-finite values lie on zero", {kNaN, 0.5f, 0.25f}, 3, false, {{0, 0}, {t, 0.5}, {1, 0.25}, {1, -0.25}, {t, -0.5}}},
        {"infinite values lie on zero", {0.3f, kInf, -kInf}, 1, false, {{0, 0.3}, {t, 0}, {1, 0}}},
    };
    for (const auto &c : cases) {
        const QPainterPath path =
            OVLAudioWaveformView::copyPathForSamples(c.s.data(), uint32_t(c.s.size()), c.style, nullptr, c.highToLow);
        std::vector<int> types;
        const auto got = points(path, &types);
        // Must be an ASSERT: the loop below indexes both vectors with the same i, so a shorter
        // expected list would be read past its end.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // The samples are floats while the expected coordinates are doubles, so 0.2f and 0.2
            // differ slightly and an exact comparison would fail.
            EXPECT_NEAR(got[i].x(), c.expected[i].x(), 1e-6) << c.what << " element " << i;
            EXPECT_NEAR(got[i].y(), c.expected[i].y(), 1e-6) << c.what << " element " << i;
            EXPECT_EQ(types[i], i == 0 ? QPainterPath::MoveToElement : QPainterPath::LineToElement) << c.what;
        }
    }
    // Every point goes through the transform.
    const float s[] = {0.5f, -1.0f};
    // Qt applies the left factor first, so points are scaled and then moved: (0, 0.5) becomes (0,
    // 10) and then (10, 60). Swapping the factors would scale the offset as well.
    const QTransform tr = QTransform::fromScale(100, 20) * QTransform::fromTranslate(10, 50);
    const auto got = points(OVLAudioWaveformView::copyPathForSamples(s, 2, 3, &tr, false));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], QPointF(10, 60));
    EXPECT_EQ(got[1], QPointF(110, 30));
    EXPECT_EQ(got[2], QPointF(110, 70));
}

TEST(WaveformReduction, PeaksPerBucket)
{
    struct Case {
        const char *what;
        std::vector<float> in;
        double width;
        float resolution;
        // Four inputs over width 2 make buckets of two, and each yields its value of largest
        // magnitude with the sign kept: 0.2 and -0.9 give -0.9. Five inputs make 2.5 per output,
        // and the final 0.9 reaches neither result. Fewer inputs than outputs are not stretched:
        // three values at width 10 stay three.
        std::vector<float> out;
    } cases[] = {
        {"signs kept, first of equal magnitudes", {0.2f, -0.9f, 0.5f, -0.5f}, 2, 1, {-0.9f, 0.5f}},
        {"a tie keeps the first", {-0.5f, 0.5f, 0.0f, 0.0f}, 2, 1, {-0.5f, 0}},
        {"zoomed in: copied unchanged", {0.1f, -0.2f, 0.3f}, 10, 1, {0.1f, -0.2f, 0.3f}},
        {"between buckets an input is skipped", {0.1f, 0.2f, 0.3f, 0.4f, 0.9f}, 2, 1, {0.2f, 0.4f}},
        {"resolution 2 doubles the values", {1, 2, 3, 4, 5, 6, 7, 8}, 2, 2, {2, 4, 6, 8}},
        {"non-finite peaks count as 0", {kNaN, 0.3f, kInf, -0.2f}, 2, 1, {0.3f, -0.2f}},
        {"all non-finite", {kNaN, -kInf}, 1, 1, {0}},
        {"width 0", {0.5f, 0.5f}, 0, 1, {}},
    };
    for (const auto &c : cases) {
        TestWaveformView view;
        view.resize(400, 50);
        view.setWaveformRect(QRectF(0, 0, c.width, 50));
        view.setResolution(c.resolution);
        // The current resolution follows only at the end of a live resize.
        view.setLiveResizeResolution(c.resolution);
        view.show();
        // The size has to differ from the current 400, since resizing a widget to its present size
        // does nothing. The reduction is unaffected by the extra pixel because the rectangle set
        // above overrides the widget's own.
        view.resize(401, 50);
        ASSERT_TRUE(plat::test::runUntil([&] { return !view.inLiveResize(); })) << c.what;
        // The output count is width times current resolution, so the expected values hold only
        // once the resolution has settled: width 2 at resolution 2 gives four peaks from eight
        // inputs.
        ASSERT_EQ(view.currentResolution(), c.resolution);
        view.setSamples({track(c.in)});
        view.handOver();
        const auto &cell = *view.cells().at(0);
        ASSERT_EQ(cell.samplesCount(), c.out.size()) << c.what;
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_EQ(cell.samples()[i], c.out[i]) << c.what << " value " << i;
    }
}

TEST(WaveformReduction, BadTrackDataLeavesTheCellAlone)
{
    TestWaveformView view;
    view.resize(100, 50);
    // Both tracks have fewer values than the 100 pixels, so they are copied unreduced and the
    // counts below equal the input lengths.
    view.setSamples({track({0.25f, 0.5f}), track({0.75f})});
    view.handOver();
    ASSERT_EQ(view.cells().at(0)->samplesCount(), 2u);

    // Shorter than one value: the cell keeps its values; trailing bytes are ignored.
    QByteArray nine = track({0.1f, 0.2f});
    // Two floats take 8 bytes; this ninth byte cannot form another value.
    nine.append('\x7f');
    view.setSamples({QByteArray("abc"), nine});
    view.handOver();
    // Tracks are handled independently: the three-byte first track leaves 0.25 and 0.5 in its
    // cell, while the second cell still grows from one value to two.
    EXPECT_EQ(view.cells().at(0)->samplesCount(), 2u);
    EXPECT_EQ(view.cells().at(0)->samples()[1], 0.5f);
    EXPECT_EQ(view.cells().at(1)->samplesCount(), 2u);
    EXPECT_EQ(view.cells().at(1)->samples()[1], 0.2f);
    EXPECT_FALSE(view.needsUpdate());

    // A zero-size frame reduces to nothing and draws nothing.
    view.resize(0, 0);
    view.setSamples({track({0.5f, 0.5f})});
    view.handOver();
    // Unlike data that is too short, a valid track over zero width does replace the old contents,
    // with an empty result.
    EXPECT_EQ(view.cells().at(0)->samplesCount(), 0u);
    EXPECT_TRUE(view.grab().isNull() || view.grab().width() == 0);

    // Normalisations of the wrong length are ignored.
    view.setNormalizations({0.5f});
    // Two cells remain although the last setSamples passed one track, so a single factor does not
    // match and the transform stays the identity. Two factors are accepted next, and they scale
    // only the y axis.
    EXPECT_EQ(view.cells().at(0)->waveformTransform(), QTransform());
    view.setNormalizations({0.5f, 2.0f});
    EXPECT_EQ(view.cells().at(1)->waveformTransform(), QTransform::fromScale(1, 2));
}

TEST(WaveformCells, CellClassesAndCounts)
{
    OVLAudioWaveformView view;
    view.setSamples({track({0.5f}), track({0.5f})});
    ASSERT_EQ(view.cells().size(), 2u);
    // Red serves as a marker: a recreated cell would be back at the default black, which is how
    // the later checks tell kept cells from replaced ones.
    view.cells()[0]->setWaveformColor(Qt::red);
    view.setCellClass<OVLAudioWaveformCell>();
    EXPECT_EQ(view.cells()[0]->waveformColor(), QColor(Qt::red)) << "the same class keeps its cells";
    view.setCellClass<OVLAudioWaveformGraphCell>();
    ASSERT_EQ(view.cells().size(), 2u);
    EXPECT_NE(dynamic_cast<OVLAudioWaveformGraphCell *>(view.cells()[0].get()), nullptr);
    EXPECT_EQ(view.cells()[0]->waveformColor(), QColor(Qt::black));
    view.setSamples({track({0.5f})});
    EXPECT_EQ(view.cells().size(), 2u) << "cells are never removed";
    view.setNumCells(4);
    EXPECT_EQ(view.cells().size(), 4u);
}

struct Shot {
    QImage image;
    QColor at(int x, int y) const { return image.pixelColor(x, y); }
};

Shot paint(OVLAudioWaveformView &view)
{
    // grab() renders the widget without it being shown. Pixel coordinates equal widget coordinates
    // only at a device pixel ratio of 1.
    return {view.grab().toImage()};
}

TEST(WaveformPixels, FilledGradientAndStrokedCells)
{
    // 100 x 60: the middle line is row 30, a value of 0.5 reaches 15 rows above and below it.
    const QByteArray half = track(std::vector<float>(100, 0.5f));
    const QByteArray full = track(std::vector<float>(100, 1.0f));

    OVLAudioWaveformView filled;
    filled.resize(100, 60);
    filled.setSamples({half});
    filled.cells()[0]->setWaveformColor(Qt::black);
    const Shot f = paint(filled);
    saveShot(f.image, "waveform_filled");
    // The fill spans rows 15 to 45. The probes at 17 and 43 lie just inside and those at 10 and 50
    // well outside, which keeps them clear of edge antialiasing.
    EXPECT_EQ(f.at(50, 30), QColor(Qt::black));
    EXPECT_EQ(f.at(50, 17), QColor(Qt::black));
    EXPECT_EQ(f.at(50, 43), QColor(Qt::black));
    EXPECT_EQ(f.at(50, 10), QColor(Qt::gray)) << "the waveform background";
    EXPECT_EQ(f.at(50, 50), QColor(Qt::gray));

    OVLAudioWaveformView shaded;
    shaded.resize(100, 60);
    shaded.setCellClass<OVLAudioWaveformShaderCell>();
    shaded.setSamples({full});
    // The cast relies on setCellClass above having chosen this type. The view keeps ownership, so
    // the pointer must not outlive the cell.
    auto *shader = static_cast<OVLAudioWaveformShaderCell *>(shaded.cells()[0].get());
    shader->setWaveformColor(Qt::red);
    shader->setSecondaryWaveformColor(Qt::blue);
    const Shot s = paint(shaded);
    saveShot(s.image, "waveform_shaded");
    // The start colour at the minimum-y edge, which is the bottom on screen.
    EXPECT_GT(s.at(50, 58).red(), 240);
    EXPECT_LT(s.at(50, 58).blue(), 15);
    EXPECT_GT(s.at(50, 1).blue(), 240);
    EXPECT_LT(s.at(50, 1).red(), 15);

    OVLAudioWaveformView stroked;
    stroked.resize(100, 60);
    stroked.setCellClass<OVLAudioWaveformGraphCell>();
    stroked.setSamples({half});
    stroked.cells()[0]->setWaveformColor(Qt::black);
    const Shot g = paint(stroked);
    saveShot(g.image, "waveform_graph");
    // The line at 0.5 lies on the boundary of rows 14 and 15; below it stays clear, and it is
    // not mirrored.
    EXPECT_LT(std::min(g.at(50, 14).lightness(), g.at(50, 15).lightness()), 100);
    EXPECT_EQ(g.at(50, 30), QColor(Qt::gray));
    EXPECT_EQ(g.at(50, 45), QColor(Qt::gray));
    static_cast<OVLAudioWaveformGraphCell *>(stroked.cells()[0].get())->setMirrored(true);
    // The previous grab left a snapshot; marking the view makes the next grab draw the cell again
    // with its mirrored line, now around row 45.
    stroked.setNeedsUpdate(true);
    const Shot gm = paint(stroked);
    EXPECT_LT(std::min(gm.at(50, 44).lightness(), gm.at(50, 45).lightness()), 100);
}

TEST(WaveformPixels, NormalisationHalvesAboutTheMiddle)
{
    OVLAudioWaveformView view;
    view.resize(100, 60);
    view.setSamples({track(std::vector<float>(100, 1.0f))});
    const Shot before = paint(view);
    EXPECT_EQ(before.at(50, 5), QColor(Qt::black));
    // Full-scale values reach 30 rows each side of row 30; a factor of 0.5 leaves rows 15 to 45.
    // No setNeedsUpdate call follows, so this also checks that new normalisations replace the
    // snapshot.
    view.setNormalizations({0.5f});
    const Shot after = paint(view);
    for (int y : {5, 10, 50, 55})
        EXPECT_EQ(after.at(50, y), QColor(Qt::gray)) << y;
    for (int y : {17, 30, 43})
        EXPECT_EQ(after.at(50, y), QColor(Qt::black)) << y;
}

TEST(WaveformPixels, SecondPaintCompositesTheSnapshot)
{
    OVLAudioWaveformView view;
    view.resize(120, 40);
    view.setCellClass<CountingCell>();
    // A ramp makes the columns differ, so comparing the two images also catches a snapshot
    // composited at a wrong offset or flipped.
    std::vector<float> ramp(120);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = float(i) / 120;
    view.setSamples({track(ramp)});
    CountingCell::draws = 0;
    const QImage first = view.grab().toImage();
    EXPECT_EQ(CountingCell::draws, 1);
    EXPECT_FALSE(view.cachedImage().isNull());
    const QImage second = view.grab().toImage();
    EXPECT_EQ(CountingCell::draws, 1) << "no cell draws while the snapshot is good";
    EXPECT_EQ(first, second);

    // With one cell, each real redraw adds exactly one to the count: this forced one brings it to
    // 2, and the two grabs without caching bring it to 4.
    view.setNeedsUpdate(true);
    view.grab();
    EXPECT_EQ(CountingCell::draws, 2);
    view.setCachesDrawing(false);
    view.grab();
    view.grab();
    EXPECT_EQ(CountingCell::draws, 4);
}

TEST(WaveformPixels, NonFinitePeaksDrawFinitePaths)
{
    OVLAudioWaveformView view;
    view.resize(50, 40);
    view.setSamples({track({kNaN, 0.5f, kInf, -kInf, kNaN})});
    // Painting hands the samples to the cell and builds the path that cachedPath() returns, so it
    // has to come before the checks.
    view.grab();
    const auto &cell = *view.cells()[0];
    // Five values on 50 pixels are not reduced, so no peak search filters out the non-finite ones
    // and the outline itself has to cope with them.
    ASSERT_EQ(cell.samplesCount(), 5u);
    EXPECT_TRUE(finitePath(cell.cachedPath()));
    EXPECT_FALSE(cell.cachedPath().isEmpty());
}

} // namespace
