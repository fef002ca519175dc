/*
 * Checks how level meters turn values into lit widths, lines, LEDs and needle positions, partly
 * through their getters and partly by drawing them into an image and reading pixels. The graph
 * meter's fixture supplies flat-coloured artwork and a stopped clock, so widths can be counted and
 * a fade stepped through without waiting. For the line meter, paint events are recorded as well,
 * to show which part of it asks to be redrawn. Animation steps are called directly instead of
 * being left to a timer.
 */
#include "Clock.h"
#include "ControlTestSupport.h"
#include "QVImages.h"
#include "QVMeters.h"

#include <QPaintEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <limits>

using namespace qvtest;

namespace {

// The three colours differ by more than 100 in at least one channel, well beyond the tolerance of
// 40 in countInRow, so no pixel is counted as two of them.
const QColor kBg(0, 0, 0), kLit(0, 255, 0), kLow(128, 128, 128);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class GraphMeterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The artwork is 100 wide and the meter 200, so lit widths follow the meter's size and not
        // the picture's.
        QVImages::setImage("meter_bg", solidImage(100, 8, kBg));
        QVImages::setImage("meter_lit", solidImage(100, 8, kLit));
        QVImages::setImage("meter_disabled", solidImage(100, 8, kLow));
        plat::Clock::setFixedNow(QDateTime::fromSecsSinceEpoch(1700000000));
        // Made here and not as a plain member, which would be constructed before SetUp had stored
        // the artwork and stopped the clock.
        holder = std::make_unique<QVPrefsGraphMeter>();
        holder->resize(200, 10);
    }
    void TearDown() override
    {
        // The clock and the image store are shared by the whole process, so both are put back for
        // the tests that follow.
        plat::Clock::clearFixedNow();
        for (auto name : {"meter_bg", "meter_lit", "meter_disabled"})
            QVImages::setImage(name, QImage());
    }
    void advance(double seconds)
    {
        plat::Clock::setFixedNow(
            QDateTime::fromMSecsSinceEpoch(plat::Clock::nowMSecs() + qint64(seconds * 1000)));
    }
    std::unique_ptr<QVPrefsGraphMeter> holder;
    QVPrefsGraphMeter &meter() { return *holder; }
};

TEST_F(GraphMeterTest, LitWidthFollowsValueOverTheMaximum)
{
    struct Case {
        float value;
        int litPixels;
    } cases[] = {
        {1.0f, 200}, {1.5f, 200}, {kInf, 200},
        {0.5f, int(std::lround(0.5 / (257.0 / 239.0) * 200))},
        {0.002f, 0}, // lit width below half a point draws no lit image
        {0.0f, 0}, {-0.7f, 0}, {kNaN, 0}, {-kInf, 0},
    };
    for (const auto &c : cases) {
        meter().setFloatValue(c.value);
        const QImage shot = grabImage(&meter());
        EXPECT_NEAR(countInRow(shot, 5, kLit), c.litPixels, 1) << "value " << c.value;
    }
    meter().setFloatValue(0.6f);
    saveShot(&meter(), "graph_meter_0.6");
}

TEST_F(GraphMeterTest, PeakMarkFadesOutTwoSecondsAfterTheLastPeak)
{
    meter().setFloatValue(0.3f);
    meter().setPeakValue(0.8f);
    // The mark is 2 points wide and centred on the peak: 0.8 falls at 148.8, so the mark runs from
    // 147.8 to 149.8. Pixel 148 is inside it; 146 and 150 are clear of it.
    const double markLeft = 0.8 / (257.0 / 239.0) * 200 - 1; // about 74% of the width
    QImage shot = grabImage(&meter());
    const QColor peak = meter().peakColor();
    EXPECT_EQ(countInRow(shot, 5, peak), 2) << "a 2-point mark";
    const int markX = int(std::lround(markLeft + 0.5));
    EXPECT_EQ(shot.pixelColor(markX, 5).rgb(), peak.rgb());
    EXPECT_EQ(shot.pixelColor(markX - 2, 5).rgb(), kBg.rgb());
    EXPECT_EQ(shot.pixelColor(markX + 2, 5).rgb(), kBg.rgb());

    advance(1.0); // half faded over the black background
    shot = grabImage(&meter());
    // The opacity falls evenly over the two seconds, so after one second half of the peak colour
    // is left over black.
    EXPECT_NEAR(shot.pixelColor(markX, 5).green(), peak.green() / 2, 3);
    EXPECT_FLOAT_EQ(meter().peakValue(), 0.8f);

    advance(1.0);
    shot = grabImage(&meter());
    EXPECT_EQ(shot.pixelColor(markX, 5).rgb(), kBg.rgb());
    EXPECT_EQ(meter().peakValue(), 0.0f) << "a faded peak is consumed";
}

TEST_F(GraphMeterTest, ClippingPeakLightsTheWholeBarWithoutAMark)
{
    meter().setFloatValue(0.2f);
    // A peak above 1.0 outweighs the value: 0.2 alone would light about 37 pixels. All 200 being
    // lit also proves that no mark covers any of them.
    meter().setPeakValue(1.2f);
    const QImage shot = grabImage(&meter());
    EXPECT_EQ(countInRow(shot, 5, kLit), 200);
}

TEST_F(GraphMeterTest, LowZoneGreysTheBarBelowTheLowLevel)
{
    meter().setFloatValue(0.9f);
    meter().setLowLevel(0.25f);
    const QImage shot = grabImage(&meter());
    // The low zone is measured on the same scale as the value: 0.25 / 1.075 x 200 is about 46
    // pixels from the left.
    EXPECT_NEAR(countInRow(shot, 5, kLow), int(0.25 / (257.0 / 239.0) * 200), 1);
    meter().setLowLevel(kNaN);
    EXPECT_EQ(meter().lowLevel(), 0.0f);
}

TEST(LineMeter, LinesForValues)
{
    QVLineMeter meter(QRect(0, 0, 6, 100));
    // Each line takes two points, itself and a gap, so 100 points hold 50 lines and a height of 1
    // holds none.
    ASSERT_EQ(meter.numTicks(), 50u);
    struct Case {
        float value;
        uint32_t ticks;
    } cases[] = {{0.04f, 0}, {0.05f, 3}, {0.5f, 25}, {1.0f, 50}, {1.01f, 51}, {kInf, 51},
                 {kNaN, 0}, {-3.0f, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(meter.enabledTicksForValue(c.value), c.ticks) << "value " << c.value;
    // 25 lines reach 2 x 25 - 1 = 49 points, because the gap above the top line is left out.
    // Heights here count from the bottom of the meter.
    EXPECT_EQ(meter.enabledRectForValue(0.5f), QRectF(0, 0, 6, 49));
    EXPECT_EQ(meter.enabledRectForValue(0.0f).height(), 0);
    QVLineMeter empty(QRect(0, 0, 6, 1));
    EXPECT_EQ(empty.numTicks(), 0u);
    empty.setFloatValue(1.0f);
    EXPECT_NO_FATAL_FAILURE(grabImage(&empty));
}

TEST(LineMeter, DrawsLinesUpwardsAndRedAboveTheMaximum)
{
    QVLineMeter meter(QRect(0, 0, 6, 100));
    meter.awakeFromNib();
    meter.setFloatValue(0.5f);
    QImage shot = grabImage(&meter);
    EXPECT_EQ(shot.pixelColor(2, 99), QColor(Qt::black)) << "line 0 is at the bottom";
    EXPECT_NE(shot.pixelColor(2, 98), QColor(Qt::black)) << "one-point gap";
    EXPECT_EQ(shot.pixelColor(2, 100 - 2 * 24 - 1), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(2, 100 - 2 * 25 - 1), QColor(Qt::lightGray));
    saveShot(&meter, "line_meter_0.5");

    meter.setFloatValue(1.01f);
    shot = grabImage(&meter);
    EXPECT_EQ(shot.pixelColor(2, 99), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(2, 1), QColor(Qt::red));
    saveShot(&meter, "line_meter_over");

    meter.setMeterEnabled(false);
    meter.setFloatValue(0.3f);
    shot = grabImage(&meter);
    EXPECT_EQ(shot.pixelColor(2, 99), QColor(Qt::gray));
}

// Lists the rectangles of a region, so that a failed comparison shows what was painted.
std::string describe(const QRegion &r)
{
    std::string out;
    for (const QRect &x : r)
        out += QStringLiteral("(%1,%2 %3x%4) ").arg(x.x()).arg(x.y()).arg(x.width()).arg(x.height()).toStdString();
    return out;
}

// Lets every repaint the window has pending happen: a probe beside the tested widget is
// repainted in the same pass as every other widget of the window that asked for one, so once
// it has painted, a repaint asked for earlier has been delivered too.
bool flushRepaints(QWidget &window)
{
    struct Seen : QObject {
        bool painted = false;
        bool eventFilter(QObject *, QEvent *e) override
        {
            painted |= e->type() == QEvent::Paint;
            // Returning false lets the event go on to the widget; the filter only watches.
            return false;
        }
    } seen;
    QWidget probe(&window);
    // One pixel in the far corner, clear of the meter, so painting the probe adds nothing to the
    // meter's recorded region.
    probe.setGeometry(window.width() - 1, window.height() - 1, 1, 1);
    probe.show();
    probe.installEventFilter(&seen);
    probe.update();
    const bool ok = QTest::qWaitFor([&] { return seen.painted; }, 30000);
    probe.removeEventFilter(&seen);
    return ok;
}

// Adds up the regions of all paint events, since Qt may deliver the requested repaints in one
// event or several.
class PaintRecorder : public QObject {
public:
    QRegion region;
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            region += static_cast<QPaintEvent *>(e)->region();
            ++paints;
        }
        return false;
    }
};

TEST(LineMeter, RedrawsOnlyTheBandThatChangesColour)
{
    QWidget window;
    window.resize(20, 120);
    auto *meter = new QVLineMeter(QRect(0, 0, 6, 100), &window);
    meter->awakeFromNib();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Values exact in binary, so the rounding up of line counts is plain: 0.25 lights 13 lines.
    meter->setFloatValue(0.25f);
    // Draws at once, so the 13-line state is what the later changes are measured against.
    meter->repaint();
    ASSERT_EQ(meter->geometry(), QRect(0, 0, 6, 100));

    // Whatever showing the window left to paint is painted before recording starts.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    PaintRecorder recorder;
    meter->installEventFilter(&recorder);
    meter->setFloatValue(0.625f); // 13 lines (top 25) -> 32 lines (top 63)
    meter->setFloatValue(0.125f); // 7 lines (top 13): the band between 0.125's and 0.25's tops
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.paints > 0; }, 30000));
    ASSERT_TRUE(flushRepaints(window));
    // Together these are rows 37 to 86: from the top of 32 lines, 63 points up, down to the top of
    // 7 lines, 13 points up. The rows below keep their colour through both changes and must not be
    // repainted.
    const QRegion expected = QRegion(0, 100 - 63, 6, 38) + QRegion(0, 100 - 25, 6, 12);
    EXPECT_EQ(recorder.region, expected) << describe(recorder.region);

    // Leaving the red state recolours every lit line, not only the band.
    meter->setFloatValue(1.2f);
    // The red state is painted before the record is cleared, so only the change back is recorded.
    meter->repaint();
    recorder.region = QRegion();
    recorder.paints = 0;
    meter->setFloatValue(0.9f);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.paints > 0; }, 30000));
    EXPECT_EQ(recorder.region, QRegion(meter->rect()));

    // The same value twice asks for nothing.
    meter->repaint();
    recorder.paints = 0;
    meter->setFloatValue(0.9f);
    // A repaint that should not come cannot be waited for; the flush proves that one asked for
    // would have arrived by now.
    ASSERT_TRUE(flushRepaints(window));
    EXPECT_EQ(recorder.paints, 0);
}

TEST(PrefsMeter, ShowsTheHighestValueSinceTheLastDrawingAndConsumesIt)
{
    QVPrefsMeter meter(QRect(0, 0, 150, 10));
    meter.awakeFromNib();
    meter.setFloatValue(0.9f);
    meter.setFloatValue(0.4f);
    // The lower second value does not replace the first: the highest one is kept until it has been
    // drawn.
    EXPECT_FLOAT_EQ(meter.floatValue(), 0.9f);
    saveShot(&meter, "led_meter_0.9");
    EXPECT_EQ(meter.floatValue(), 0.0f);
    meter.setFloatValue(kNaN);
    meter.setFloatValue(kInf);
    EXPECT_NO_FATAL_FAILURE(grabImage(&meter));
    QVPrefsMeter zero(QRect(0, 0, 0, 0));
    zero.awakeFromNib();
    zero.setFloatValue(0.5f);
    EXPECT_NO_FATAL_FAILURE(grabImage(&zero));
}

TEST(PrefsMeter, PeakHoldLedFadesOverTwelveSteps)
{
    QVPrefsMeter meter(QRect(0, 0, 150, 10));
    meter.awakeFromNib();
    meter.setFloatValue(0.7f);
    grabImage(&meter);
    // Read after the drawing above, which turns the value into the held LED. The fade must then
    // leave its place alone until the LED is gone.
    const uint32_t held = meter.maxTick();
    EXPECT_GT(held, 5u);
    EXPECT_EQ(meter.maxAlpha(), 1.0f);
    // What is lost from full opacity grows by half at each step: 0.015, 0.0225, 0.03375 and so on.
    // After eleven steps it is 0.865, which leaves 0.135; the twelfth brings it to 1.297 and the
    // opacity below zero.
    const float expected[] = {0.985f, 0.9775f, 0.96625f, 0.949375f, 0.9240625f, 0.886094f,
                              0.829141f, 0.743711f, 0.615567f, 0.423351f, 0.135026f};
    for (float a : expected) {
        meter.dropTick();
        EXPECT_NEAR(meter.maxAlpha(), a, 1e-5);
        EXPECT_EQ(meter.maxTick(), held);
    }
    meter.dropTick(); // the twelfth step, 1.8 s after the peak: the LED no longer shows
    EXPECT_LE(meter.maxAlpha(), 0.0f);
    meter.dropTick(); // and the next one gives its place back
    EXPECT_EQ(meter.maxTick(), 0u);
    EXPECT_EQ(meter.maxAlpha(), 0.0f);

    meter.startAnimation();
    EXPECT_TRUE(meter.isAnimating());
    meter.stopAnimation();
    EXPECT_FALSE(meter.isAnimating());
}

TEST(NeedleMeter, EasesHalfWayEachStepAndStaysOnTheDial)
{
    QVMeter meter;
    meter.resize(120, 70);
    meter.setFloatValue(0.3f);
    EXPECT_FLOAT_EQ(meter.shownValue(), 0.3f) << "no timer: the needle jumps";
    meter.setFloatValue(0.0f);
    // Once animating, setting a value only moves the target, and the needle waits for animate().
    meter.startAnimation();
    meter.setFloatValue(1.0f);
    EXPECT_EQ(meter.shownValue(), 0.0f);
    // Each step covers half of the remaining way: from 0 to 0.5, then 0.75, then 0.875.
    for (float shown : {0.5f, 0.75f, 0.875f}) {
        meter.animate();
        EXPECT_FLOAT_EQ(meter.shownValue(), shown);
    }
    saveShot(&meter, "needle_meter");
    meter.setFloatValue(1.5f);
    // Thirty halvings leave a distance of about 1e-10, too small for a float near 1, so the needle
    // lands on exactly 1.0. The target of 1.5 has been cut to the end of the dial.
    for (int i = 0; i < 30; ++i)
        meter.animate();
    EXPECT_EQ(meter.shownValue(), 1.0f);
    for (float bad : {kNaN, -kInf, -2.0f}) {
        meter.setFloatValue(bad);
        meter.animate();
        // Only the range is fixed, not the place. NaN would fail both comparisons, so it cannot
        // have reached the needle.
        EXPECT_TRUE(meter.shownValue() >= 0.0f && meter.shownValue() <= 1.0f);
    }
    meter.stopAnimation();
    meter.setFloatValue(kInf);
    EXPECT_EQ(meter.shownValue(), 1.0f);
}

} // namespace
