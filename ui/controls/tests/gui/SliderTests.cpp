/*
 * Checks three kinds of slider with real mouse events: a plain one that reports drags to a
 * delegate, one drawn with a custom knob image, and a gain control that joins a slider to a number
 * field. Positions are chosen so that the expected value follows from the knob's geometry. In the
 * gain control, the slider, the field and the settings map are different views of one gain, so a
 * change made through one is checked in the others. Bad numbers are either clamped to the range or
 * ignored.
 */
#include "ControlTestSupport.h"
#include "QVSlider.h"

#include <QDoubleSpinBox>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qvtest;

namespace {

// Records the drag messages in order; begin is expected on the press itself, before the pointer
// has moved.
struct SlideLog : QVSliderDelegate {
    QStringList calls;
    void sliderDidBegin(QVSlider *) override { calls << "begin"; }
    void sliderDidEnd(QVSlider *) override { calls << "end"; }
};

TEST(Slider, TellsItsDelegateWhereADragBeginsAndEnds)
{
    QWidget host;
    auto *slider = new QVSlider(&host);
    slider->setGeometry(0, 0, 200, 24);
    slider->setRange(0, 100);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    SlideLog log;
    slider->setDelegate(&log);
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(150, 12));
    EXPECT_EQ(log.calls, QStringList({"begin"}));
    QTest::mouseMove(slider, QPoint(170, 12));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(170, 12));
    EXPECT_EQ(log.calls, QStringList({"begin", "end"}));

    // Without a delegate, or with one that answers neither, it is a plain slider.
    QVSliderDelegate silent;
    // Covers both a null delegate and the base class used as it is; the clicks only have to pass
    // without trouble.
    for (QVSliderDelegate *d : {static_cast<QVSliderDelegate *>(nullptr), &silent}) {
        slider->setDelegate(d);
        QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(20, 12));
    }
    // The slider belongs to the host, which outlives the delegates declared after it, so the
    // pointer is dropped before they go.
    slider->setDelegate(nullptr);
}

TEST(CustomSlider, KnobTravelsFromTheLeftEdgeToTheRightEdge)
{
    QWidget host;
    auto *slider = new QVCustomSlider(&host);
    slider->setGeometry(0, 0, 100, 20);
    slider->setRange(0, 1000);
    slider->setKnobImage(solidImage(10, 10, Qt::red));
    slider->setBackgroundImage(solidImage(100, 20, Qt::green));
    slider->setValue(0);
    // The knob is centred vertically: (20 - 10) / 2 = 5.
    EXPECT_EQ(slider->knobRect(), QRectF(0, 5, 10, 10));
    QImage shot = grabImage(slider);
    EXPECT_EQ(shot.pixelColor(0, 10), QColor(Qt::red));
    EXPECT_NE(shot.pixelColor(50, 10), QColor(Qt::green)) << "the background image is not drawn";
    slider->setValue(1000);
    // At the maximum the knob covers x from 90 up to 100, so pixel 99 is its last column and pixel
    // 89 the first one left of it.
    EXPECT_EQ(slider->knobRect().right(), 100);
    shot = grabImage(slider);
    EXPECT_EQ(shot.pixelColor(99, 10), QColor(Qt::red));
    EXPECT_NE(shot.pixelColor(89, 10), QColor(Qt::red));
    saveShot(slider, "custom_slider_max");

    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    SlideLog log;
    slider->setDelegate(&log);
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(50, 10));
    // A press on the bar centres the knob under the pointer. The left edge goes to 50 - 5 = 45,
    // half of the 90 points of travel, which gives 500.
    EXPECT_EQ(slider->value(), 500);
    // Far past the right end; the value stops at the maximum while the drag goes on.
    QTest::mouseMove(slider, QPoint(500, 10));
    EXPECT_EQ(slider->value(), 1000);
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(500, 10));
    EXPECT_EQ(log.calls, QStringList({"begin", "end"}));
    slider->setDelegate(nullptr);

    slider->setRange(5, 5); // no span: the knob rests at the left
    EXPECT_EQ(slider->knobRect().x(), 0);
}

TEST(GainControl, TicksAtTheRangeEndsAndZeroAndSettingsAlwaysHoldGain)
{
    QVGainControl control;
    control.resize(300, 30);
    control.setMinValue(-30);
    control.setMaxValue(12);
    // Zero gets its own tick between the two ends, which makes it index 1.
    EXPECT_EQ(control.slider()->tickMarkValues(), QList<double>({-30, 0, 12}));
    EXPECT_EQ(control.slider()->numberOfTickMarks(), 3);
    EXPECT_EQ(control.slider()->tickMarkValueAtIndex(2), 12);
    EXPECT_EQ(control.field()->minimum(), -30);
    EXPECT_EQ(control.field()->maximum(), 12);

    QSignalSpy changes(&control, &QVGainControl::changed);
    control.setSettings({{"Gain", 6.5}});
    EXPECT_EQ(control.gain(), 6.5f);
    EXPECT_TRUE(changes.contains(QVariantList({"settings"})));
    // A map without the Gain key leaves the gain as it was, and the foreign key does not show up
    // in settings().
    control.setSettings({{"Other", 1}});
    EXPECT_EQ(control.gain(), 6.5f);
    EXPECT_EQ(control.settings(), QVariantMap({{"Gain", QVariant::fromValue(6.5f)}}));
    // The value went in as a double but is handed out as a float.
    EXPECT_EQ(control.settings().value("Gain").typeId(), QMetaType::Float);

    // NaN has no place in the range and is ignored, for the gain and for the minimum alike,
    // whereas an infinite gain is clamped to the nearer end.
    control.setSettings({{"Gain", std::numeric_limits<double>::quiet_NaN()}});
    EXPECT_EQ(control.gain(), 6.5f);
    control.setGain(std::numeric_limits<float>::infinity());
    EXPECT_EQ(control.gain(), 12.0f);
    control.setGain(-std::numeric_limits<float>::infinity());
    EXPECT_EQ(control.gain(), -30.0f);
    control.setMinValue(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(control.minValue(), -30.0f);

    // Cleared so that the settings change found below can only come from the edit in the field.
    changes.clear();
    control.field()->setValue(-3);
    EXPECT_EQ(control.gain(), -3.0f);
    EXPECT_TRUE(changes.contains(QVariantList({"settings"})));
    EXPECT_EQ(control.slider()->floatValue(), -3.0);
    saveShot(&control, "gain_control");
}

TEST(GainControl, DraggingTheKnobCentreIntoTheMiddleTickSnapsToZero)
{
    QVGainControl control;
    control.resize(320, 30);
    control.setMinValue(-30);
    control.setMaxValue(12);
    control.setGain(-30);
    control.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&control));
    QVGainSlider *slider = control.slider();
    const QRectF tick = slider->rectOfTickMarkAtIndex(1);
    // Grabbed at its centre, so the pointer's x and the knob's centre agree to within rounding
    // during the drag.
    const QPoint grab = slider->knobRect().center().toPoint();
    QTest::mousePress(slider, Qt::LeftButton, {}, grab);
    ASSERT_TRUE(slider->isSliderDown());

    // Near the tick but outside it: the value follows the pointer.
    QTest::mouseMove(slider, QPoint(int(tick.center().x()) + 15, grab.y()));
    EXPECT_NE(slider->floatValue(), 0.0);
    bool snapped = false;
    // Whole-pixel pointer positions may leave the knob's centre just outside a narrow tick, so
    // three neighbouring positions are tried until one lands inside. The tick's right edge counts
    // as outside.
    for (int dx = -1; dx <= 1 && !snapped; ++dx) {
        QTest::mouseMove(slider, QPoint(int(tick.center().x()) + dx, grab.y()));
        const double knobX = slider->knobRect().center().x();
        if (knobX >= tick.left() && knobX < tick.right()) {
            EXPECT_EQ(slider->floatValue(), 0.0);
            EXPECT_EQ(control.gain(), 0.0f) << "exactly 0 dB";
            snapped = true;
        }
    }
    // Without this check the test would pass even if none of the positions had reached the tick.
    EXPECT_TRUE(snapped) << "the knob centre never entered the tick";
    QTest::mouseRelease(slider, Qt::LeftButton, {}, grab);
}

} // namespace
