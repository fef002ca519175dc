/*
 * Checks the two-knob mirrored slider and the shared set of images that editor views draw with.
 * The knobs carry one value, which grows as either of them moves away from the middle line. Slider
 * tests send mouse events straight to the widget and read back knob rectangles, signal counts and
 * rendered pixels; rectangles count y from the bottom, events from the top, so a y converts as 100
 * - y. The image tests work on a global name lookup and a global shared instance, and both are
 * reset after each test.
 */
#include "OVLAudioEditorView.h"
#include "OVLMirroredSlider.h"
#include "OVLSharedEditorImages.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSet>
#include <QToolTip>

#include <gtest/gtest.h>

namespace {

void mouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons = Qt::LeftButton)
{
    // A move event has no button of its own; the held ones are in buttons. For a release callers
    // pass NoButton there, since the released button is no longer held.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Records the presses that reach it.
class Beneath : public QWidget {
public:
    int presses = 0;

protected:
    // Qt offers a mouse press that a child ignores to its parent, so a count here means that the
    // slider refused the press.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
};

// A 10 x 8 knob, opaque but for two pixels in its third row: alpha 128 at x 2, 129 at x 3.
QImage knob()
{
    QImage image(10, 8, QImage::Format_ARGB32);
    image.fill(QColor(40, 80, 200));
    // The two pixels straddle the limit of the hit test: 128 lets a press through and 129 catches
    // it.
    image.setPixel(2, 2, qRgba(40, 80, 200, 128));
    image.setPixel(3, 2, qRgba(40, 80, 200, 129));
    return image;
}

// 30 x 100, knobs 8 high: slider rectangle y 8 ... 92, middle line at 50, half height 42.
class SliderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        parent.resize(100, 120);
        // The parent owns the slider and deletes it, so no teardown is needed.
        slider = new OVLMirroredSlider(&parent);
        slider->setGeometry(0, 0, 30, 100);
        slider->setTopSliderImage(knob());
        slider->setBottomSliderImage(knob());
        slider->setKnobAlignment(OVLMirroredSliderCell::kAlignRight);
        QObject::connect(slider, &OVLMirroredSlider::mirroredSliderDidBeginTracking, [this] { ++begins; });
        QObject::connect(slider, &OVLMirroredSlider::mirroredSliderDidEndTracking, [this] { ++ends; });
        QObject::connect(slider, &OVLMirroredSlider::action, [this] { ++actions; });
        parent.show(); // a hidden control is never hit
    }
    Beneath parent;
    OVLMirroredSlider *slider = nullptr;
    int begins = 0, ends = 0, actions = 0;
};

TEST_F(SliderTest, KnobGeometry)
{
    const QRectF b = slider->boundsBL();
    // A knob's inner edge lies value * 42 from the middle. At 0.5 that is 21, so the top knob
    // starts at 50 + 21 = 71, and the bottom one, 8 high, at 50 - 21 - 8 = 21. In a width of 30
    // the alignments 3, 0 and 8 put the 10-wide knob at x 0, 10 and 20.
    struct Case {
        uint32_t alignment;
        double value;
        QRectF top, bottom;
    } cases[] = {
        {0, 0.0, {10, 50, 10, 8}, {10, 42, 10, 8}}, // inner edges on the middle line
        {8, 1.0, {20, 92, 10, 8}, {20, 0, 10, 8}},  // half the slider rectangle away
        {3, 0.5, {0, 71, 10, 8}, {0, 21, 10, 8}},
        {8, 7.0, {20, 92, 10, 8}, {20, 0, 10, 8}}, // clamped
    };
    for (const auto &c : cases) {
        slider->setKnobAlignment(c.alignment);
        slider->setDoubleValue(c.value);
        EXPECT_EQ(slider->cell().topSliderRectInBounds(b), c.top) << c.alignment << " " << c.value;
        EXPECT_EQ(slider->cell().bottomSliderRectInBounds(b), c.bottom) << c.alignment << " " << c.value;
    }
    // min = max: both knobs half the slider rectangle from the middle.
    slider->setMinValue(0.3);
    slider->setMaxValue(0.3);
    // With an empty range a value has no share of the range to turn into a distance, so this case
    // needs its own answer. The value itself is still clamped, from 0.9 to 0.3.
    slider->setDoubleValue(0.9);
    EXPECT_EQ(slider->doubleValue(), 0.3);
    EXPECT_EQ(slider->cell().topSliderRectInBounds(b).y(), 92);
}

TEST_F(SliderTest, ValueFromThePointer)
{
    const QRectF b = slider->boundsBL();
    // The value is the distance from the middle line over 42, at most 1, and the same on both
    // sides: 71 and 29 are both 21 away and give 0.5, while 200 is far outside and gives 1.
    for (auto [y, v] : {std::pair{50.0, 0.0}, {92.0, 1.0}, {8.0, 1.0}, {71.0, 0.5}, {29.0, 0.5}, {200.0, 1.0}})
        EXPECT_DOUBLE_EQ(slider->cell().valueForPoint(QPointF(5, y), b), v) << y;
}

TEST_F(SliderTest, OnlyOpaqueKnobPixelsTakeThePress)
{
    slider->setDoubleValue(0.5);
    // The top knob lies at (20, 71) bottom-left, so at (20, 21) on screen.
    mouse(slider, QEvent::MouseButtonPress, QPointF(22, 23));
    EXPECT_EQ(parent.presses, 1) << "alpha 128 is not a hit";
    EXPECT_EQ(begins, 0);
    mouse(slider, QEvent::MouseButtonPress, QPointF(5, 50));
    EXPECT_EQ(parent.presses, 2) << "between the knobs";

    mouse(slider, QEvent::MouseButtonPress, QPointF(23, 23));
    EXPECT_EQ(parent.presses, 2) << "alpha 129 is a hit";
    EXPECT_EQ(begins, 1);
    EXPECT_TRUE(slider->cell().isTrackingTop());
    // The knob's inner edge follows the pointer: the press was 6 points above it.
    mouse(slider, QEvent::MouseMove, QPointF(23, 10));
    EXPECT_NEAR(slider->doubleValue(), 34.0 / 42, 1e-9);
    // 100 - 80 - 6 = 14 lies below the middle line. A drag stops at 0 there; it does not pick up
    // the mirrored value that valueForPoint would give.
    mouse(slider, QEvent::MouseMove, QPointF(23, 80));
    EXPECT_EQ(slider->doubleValue(), 0.0) << "past the middle line";
    // 100 - 31 - 6 = 63, so the value is 13 / 42. The drag still uses the grip from the press,
    // although it was stopped at the middle in between.
    mouse(slider, QEvent::MouseMove, QPointF(23, 31));
    EXPECT_NEAR(slider->doubleValue(), 13.0 / 42, 1e-9);
    // A release sends the action once more even though the pointer has not moved since the last
    // step.
    mouse(slider, QEvent::MouseButtonRelease, QPointF(23, 31), Qt::NoButton);
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(actions, 4) << "three steps and the one at the release";
    EXPECT_FALSE(slider->cell().isTrackingTop());

    // The bottom knob drags the same value from below.
    const QRectF bottom = slider->cell().bottomSliderRectInBounds(slider->boundsBL());
    // A point 4 above the knob's lower edge, converted to event coordinates: the inner edge is at
    // 50 - 13 = 37, the knob starts at 29, and y becomes 67.
    const QPointF onBottom(bottom.x() + 5, 100 - bottom.y() - 4);
    mouse(slider, QEvent::MouseButtonPress, onBottom);
    EXPECT_TRUE(slider->cell().isTrackingBottom());
    // There is no move event in between, so the release itself has to apply the new position.
    mouse(slider, QEvent::MouseButtonRelease, onBottom + QPointF(0, 42 * 0.25), Qt::NoButton);
    EXPECT_NEAR(slider->doubleValue(), 0.25 + 13.0 / 42, 1e-9) << "the inner edge moved 10.5 down";
    EXPECT_EQ(begins, 2);
    EXPECT_EQ(ends, 2);

    slider->hide();
    // The point still lies on a knob at the present value, so being hidden is what makes the hit
    // fail.
    EXPECT_FALSE(slider->hitTest(QPointF(23, 23)));
}

TEST_F(SliderTest, TooltipAreasFollowTheKnobs)
{
    slider->setSliderTooltip("Normalize");
    slider->setDoubleValue(0.5);
    slider->resetTooltipRects();
    ASSERT_EQ(slider->tooltipRects().size(), 2);
    EXPECT_EQ(slider->tooltipRects()[0], QRectF(20, 71, 10, 8));
    mouse(slider, QEvent::MouseButtonPress, QPointF(25, 25));
    // The release at the middle line brings the value to 0. The areas must have moved with the
    // knob without another call to resetTooltipRects().
    mouse(slider, QEvent::MouseButtonRelease, QPointF(25, 50), Qt::NoButton);
    EXPECT_EQ(slider->tooltipRects()[0], slider->cell().topSliderRectInBounds(slider->boundsBL()));
    EXPECT_NE(slider->tooltipRects()[0], QRectF(20, 71, 10, 8));

    // Both knob areas show the text; elsewhere nothing shows.
    auto help = [&](QPoint pos) {
        QHelpEvent event(QEvent::ToolTip, pos, slider->mapToGlobal(pos));
        QApplication::sendEvent(slider, &event);
        // QToolTip::text() may still hold the text of an earlier tooltip, so it counts only if the
        // slider accepted this event.
        return event.isAccepted() ? QToolTip::text() : QString();
    };
    // Puts the knobs back at 21 ... 29 and 71 ... 79 from the top, where the two points below hit
    // them.
    slider->setDoubleValue(0.5);
    EXPECT_EQ(help(QPoint(25, 25)), "Normalize");
    EXPECT_EQ(help(QPoint(5, 50)), QString());
    EXPECT_EQ(help(QPoint(25, 75)), "Normalize");
    QToolTip::hideText();
}

TEST(SliderImages, DisabledImagesShowInABackgroundWindowEvenWhileDragging)
{
    auto solid = [](QColor c) {
        QImage i(10, 8, QImage::Format_ARGB32);
        i.fill(c);
        return i;
    };
    OVLMirroredSlider slider; // never shown: its window is not the active one
    slider.resize(30, 100);
    slider.setTopSliderImage(solid(Qt::red));
    slider.setBottomSliderImage(solid(Qt::red));
    slider.setTopSliderPressedImage(solid(Qt::blue));
    slider.setTopSliderDisabledImage(solid(Qt::green));
    slider.setBottomSliderDisabledImage(solid(Qt::green));
    slider.setKnobAlignment(OVLMirroredSliderCell::kAlignCenter);
    slider.setDoubleValue(0.5);
    const QPoint top(15, 25), bottom(15, 75); // inside the knobs, top-left coordinates
    QImage shot = slider.grab().toImage();
    EXPECT_EQ(shot.pixelColor(top), QColor(Qt::green));
    EXPECT_EQ(shot.pixelColor(bottom), QColor(Qt::green));
    // The cell takes bottom-left coordinates, so y 75 is on the top knob, the one at y 25 in the
    // picture.
    ASSERT_TRUE(slider.cell().startTrackingAt(QPointF(15, 75), &slider));
    // The disabled image wins over the pressed one, so a drag changes nothing while one is set.
    EXPECT_EQ(slider.grab().toImage().pixelColor(top), QColor(Qt::green));
    slider.setTopSliderDisabledImage(QImage());
    shot = slider.grab().toImage();
    EXPECT_EQ(shot.pixelColor(top), QColor(Qt::blue)) << "no disabled image: the pressed one while dragged";
    EXPECT_EQ(shot.pixelColor(bottom), QColor(Qt::green));
    slider.cell().stopTracking(QPointF(15, 75), &slider);
    // With neither a disabled image nor a drag, the top knob falls back to its normal image.
    EXPECT_EQ(slider.grab().toImage().pixelColor(top), QColor(Qt::red));
}

// ---- shared images

class SharedImagesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The lookup is global and may refer to locals of the test that installed it. Left in
        // place, it or the images built from it would reach the next test.
        setEditorImageLookup({});
        OVLSharedEditorImages::deallocateSharedImages();
    }
};

TEST_F(SharedImagesTest, EveryImagePresent)
{
    OVLSharedEditorImages images;
    EXPECT_EQ(images.enabledImages().size(), 40);
    EXPECT_EQ(images.disabledImages().size(), 40);
    const QStringList pressed = images.pressedImages().keys();
    // Compared as sets because the order of the keys does not matter.
    EXPECT_EQ(QSet<QString>(pressed.begin(), pressed.end()),
              QSet<QString>({"editor_heal", "editor_fade_left", "editor_end_fade_left", "editor_fade_right",
                             "editor_end_fade_right", "editor_crop_left", "editor_crop_right", "editor_big_crop_left",
                             "editor_big_crop_right", "editor_needle_graphite", "disclosure_1", "disclosure_11"}));
    auto named = [](const char *name) { return editorImageNamed(name); };
    auto same = [](const QPixmap &pixmap, const QImage &image) {
        // Both sides are brought to one format first, since images with equal colours but
        // different formats do not compare equal.
        return pixmap.toImage().convertToFormat(QImage::Format_ARGB32) == image.convertToFormat(QImage::Format_ARGB32);
    };
    // The big crop images end up under the opposite small crop names; the fades keep the small ones.
    EXPECT_TRUE(same(images.enabledImages()["editor_crop_right"], named("editor_big_crop_left")));
    EXPECT_TRUE(same(images.enabledImages()["editor_crop_left"], named("editor_big_crop_right")));
    EXPECT_TRUE(same(images.enabledImages()["editor_fade_left"], named("editor_crop_left")));
    EXPECT_TRUE(same(images.disabledImages()["editor_end_fade_right"], named("editor_crop_right_disabled")));
    // This name shows its plain image when disabled as well.
    EXPECT_TRUE(same(images.disabledImages()["disclosure_11"], named("disclosure_11")));
    // Pressed images are the enabled ones at 0.9.
    const QImage heal = named("editor_heal").convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage tinted = images.pressedImages()["editor_heal"].toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRgb a = heal.pixel(8, 1), b = tinted.pixel(8, 1);
    EXPECT_EQ(qAlpha(a), qAlpha(b));
    // The tolerance allows for rounding: a red of 200 may become 179, 180 or 181. Alpha must stay
    // exact, as the tint only darkens.
    EXPECT_NEAR(qRed(b), qRed(a) * 0.9, 1.0);
    EXPECT_NEAR(qGreen(b), qGreen(a) * 0.9, 1.0);
}

TEST_F(SharedImagesTest, MissingAndUnusedVariants)
{
    // A small stand-in set: every name a 1-pixel image whose colour says which name it is.
    QHash<QString, QImage> set;
    auto add = [&](const QString &name, QRgb colour) {
        QImage i(1, 1, QImage::Format_ARGB32);
        i.fill(colour);
        set.insert(name, i);
    };
    add("editor_crop_right", 0xff010101);
    add("editor_crop_right_disabled", 0xff020202);
    add("editor_big_crop_right", 0xff030303);
    add("editor_envelope_log", 0xff040404);
    add("editor_envelope_log_disabled", 0xff050505);
    // The lookup holds the set by reference, so clearing the set further down changes what later
    // lookups find without installing a new one.
    setEditorImageLookup([&](const QString &name) { return set.value(name); });
    OVLSharedEditorImages images;
    // A missing image reads as 0, which cannot be confused with the colours above because they are
    // fully opaque.
    auto colour = [](const QPixmap &p) { return p.isNull() ? 0u : p.toImage().pixel(0, 0); };
    EXPECT_EQ(colour(images.enabledImages()["editor_crop_right"]), 0xff010101) << "no big left crop to take its place";
    EXPECT_EQ(colour(images.enabledImages()["editor_crop_left"]), 0xff030303);
    EXPECT_EQ(colour(images.disabledImages()["editor_crop_right"]), 0xff020202);
    EXPECT_FALSE(images.disabledImages().contains("editor_crop_left")) << "no disabled big right crop";
    EXPECT_EQ(colour(images.disabledImages()["editor_envelope_log"]), 0xff040404) << "its disabled variant is unused";
    EXPECT_FALSE(images.enabledImages().contains("editor_heal"));
    EXPECT_FALSE(images.pressedImages().contains("editor_envelope_log"));

    // Views draw without artwork.
    set.clear();
    // This view builds the shared instance anew from the emptied set; the local images object
    // above is separate and plays no part.
    OVLAudioEditorView view;
    view.resize(100, 50);
    EXPECT_TRUE(view.sharedImages()->enabledImages().isEmpty());
    EXPECT_FALSE(view.grab().isNull());
}

TEST_F(SharedImagesTest, ReleasedWithTheLastViewAndRebuiltOnTheNext)
{
    // Starts without an instance, so that the first view has to create it.
    OVLSharedEditorImages::deallocateSharedImages();
    auto one = std::make_unique<OVLAudioEditorView>();
    auto two = std::make_unique<OVLAudioEditorView>();
    EXPECT_EQ(one->sharedImages(), two->sharedImages());
    EXPECT_EQ(one->sharedImages(), OVLSharedEditorImages::sharedImages());
    // A weak pointer, because a strong one held by the test would itself keep the images alive.
    std::weak_ptr<OVLSharedEditorImages> first = one->sharedImages();
    one.reset();
    // The second view still holds them, so losing the first one must not release anything.
    EXPECT_TRUE(OVLSharedEditorImages::hasSharedImages());
    two.reset();
    EXPECT_FALSE(OVLSharedEditorImages::hasSharedImages());
    EXPECT_TRUE(first.expired());
    OVLAudioEditorView three;
    EXPECT_TRUE(OVLSharedEditorImages::hasSharedImages());
    EXPECT_EQ(three.sharedImages()->enabledImages().size(), 40);
}

} // namespace
