// Outside numbers and missing artwork never crash a control and leave it in range.
#include "ControlTestSupport.h"
#include "QVLCDReadoutView.h"
#include "QVLabeledProgressView.h"
#include "QVMeters.h"
#include "QVOverlayCell.h"
#include "QVScrollingTextView.h"
#include "QVSlider.h"
#include "ZKShapedButton.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <limits>

using namespace qvtest;

namespace {

// NaN fails both "below the minimum" and "above the maximum", so a clamp made of plain comparisons
// can let it through. The huge finite values lie far outside an int, where a direct conversion is
// undefined.
constexpr float kBad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), -1.0f, -1e30f, 1e30f};

TEST(BadInput, ZeroSizedControlsTakeBadValues)
{
    QVPrefsGraphMeter graph;
    graph.resize(0, 0);
    QVLineMeter line(QRect(0, 0, 0, 0));
    line.awakeFromNib();
    QVPrefsMeter leds(QRect(0, 0, 0, 0));
    leds.awakeFromNib();
    QVMeter needle;
    needle.resize(0, 0);
    QVLCDReadoutView readout;
    readout.resize(0, 0);
    QVLabeledProgressView labelled;
    labelled.resize(0, 0);
    QVGainSlider slider;
    slider.resize(0, 0);
    // The range is set before any bad value arrives; the slider is held to these two ends at the
    // bottom of the loop.
    slider.setFloatRange(-30, 12);
    for (float v : kBad) {
        graph.setFloatValue(v);
        graph.setPeakValue(v);
        graph.setLowLevel(v);
        line.setFloatValue(v);
        leds.setFloatValue(v);
        needle.setFloatValue(v);
        readout.setDuration(v);
        readout.setCurrentTime(v);
        readout.setProgress(v);
        labelled.setFloatValue(v);
        slider.setFloatValue(v);
        for (QWidget *w : std::initializer_list<QWidget *>{&graph, &line, &leds, &needle, &readout, &labelled, &slider})
            EXPECT_NO_FATAL_FAILURE(w->grab());
        // NaN fails >= and <= alike, so these bounds also show that a NaN was replaced and not
        // just stored.
        EXPECT_GE(needle.shownValue(), 0.0f);
        EXPECT_LE(needle.shownValue(), 1.0f);
        EXPECT_GE(readout.progress(), 0.0f);
        EXPECT_LE(labelled.floatValue(), 1.0f);
        EXPECT_GE(labelled.floatValue(), 0.0f);
        EXPECT_GE(slider.floatValue(), -30.0);
        EXPECT_LE(slider.floatValue(), 12.0);
    }
}

TEST(BadInput, MetersWithBadRanges)
{
    QVPrefsGraphMeter graph;
    graph.resize(100, 8);
    graph.setMaxValue(0); // no range: nothing lit, no division by zero
    graph.setFloatValue(0.5f);
    EXPECT_NO_FATAL_FAILURE(graph.grab());
    QVLineMeter line(QRect(0, 0, 4, 40));
    line.setMaxValue(0);
    // A 40-point meter has 20 lines, one every two points; 21, one more than there are, stands for
    // a value above the maximum.
    EXPECT_EQ(line.enabledTicksForValue(0.5f), 21u) << "no range reads as overloaded";
    line.setMaxValue(-1);
    // With a negative maximum only the upper limit is fixed: the count may not pass the overload
    // value.
    EXPECT_LE(line.enabledTicksForValue(0.5f), 21u);
    EXPECT_NO_FATAL_FAILURE(line.grab());
}

TEST(BadInput, MissingArtwork)
{
    QWidget host;
    auto *button = new ZKShapedButton(&host);
    button->resize(30, 30);
    button->setImageName("no_such_artwork");
    button->awakeFromNib();
    EXPECT_TRUE(button->image().isNull());
    EXPECT_NO_FATAL_FAILURE(button->grab());

    QVLCDReadoutView readout;
    readout.resize(100, 15);
    // Half way through the duration there is a knob position to draw at, but no picture to draw
    // there.
    readout.setKnobImage(QImage());
    readout.setDuration(10);
    readout.setCurrentTime(5);
    EXPECT_NO_FATAL_FAILURE(readout.grab());

    QVDurationOverlayCell cell;
    cell.setTitle(QString());
    // The canvas is left unfilled because its pixels are never read; the test only asks that
    // drawing returns.
    QImage canvas(10, 10, QImage::Format_ARGB32);
    QPainter p(&canvas);
    QWidget view;
    view.resize(0, 0);
    EXPECT_NO_FATAL_FAILURE(cell.drawWithFrame(p, QRectF(), &view));
    cell.setDrawTail(true);
    // Unlike the null rectangle above, this frame has a position but no area for the bubble and
    // its tail to share.
    EXPECT_NO_FATAL_FAILURE(cell.drawWithFrame(p, QRectF(5, 5, 0, 0), &view));
}

} // namespace
