/*
 * Tests the two scrolling controls, the overview strip with its waveform and the plain scroller,
 * by sending them mouse events directly. The fixtures connect counters to the action and tracking
 * messages, so a test can check how many went out and where the knob ended up. Held presses repeat
 * on timers, which tick only while the event loop runs, so those tests press, run the loop until
 * enough ticks are counted and then release. Drawing is checked by comparing a few pixels of a
 * grabbed image.
 */
#include "OVLAudioEditorOverview.h"
#include "OVLAudioEditorScroller.h"
#include "OVLSharedEditorImages.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Sends a mouse event the way the window system's would arrive (ignored presses go on to the
// parent).
void mouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons = Qt::LeftButton)
{
    // A move changes no button, so its own button is none while the held ones stay in the buttons
    // argument. Callers pass no buttons for a release, as none is down afterwards.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// 400 x 40: the waveform spans x 20 ... 380; the knob caps are 6 wide.
class OverviewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        strip.resize(400, 40);
        connect();
    }
    void connect()
    {
        QObject::connect(&strip, &OVLAudioEditorOverview::action, [this](OVLAudioEditorOverview *o) {
            // Checks that the sender hands over itself, since receivers get the strip as an
            // argument.
            ASSERT_EQ(o, &strip);
            ++actions;
        });
        QObject::connect(&strip, &OVLAudioEditorOverview::trackingChanged, [this](OVLAudioEditorOverview *) {
            ++trackingChanges;
        });
    }
    // Bottom-left x of the knob's centre.
    double knobCentre() const { return strip.knobRect().center().x(); }

    OVLAudioEditorOverview strip;
    int actions = 0;
    int trackingChanges = 0;
};

TEST_F(OverviewTest, PressOutsideTheKnobCentresItAndSendsTheActionOnce)
{
    // The default proportion is 0.25: a quarter of the 360-wide waveform is 90.
    EXPECT_EQ(strip.knobRect(), QRectF(20, 0, 90, 40));
    mouse(&strip, QEvent::MouseButtonPress, QPointF(300, 20));
    EXPECT_TRUE(strip.isTracking());
    EXPECT_EQ(trackingChanges, 1);
    EXPECT_EQ(actions, 1) << "one step before any drag event";
    // Half a pixel of tolerance, because the position is kept as a float value and turned back
    // into pixels.
    EXPECT_NEAR(knobCentre(), 300, 0.5);
    // Values from outside are ignored while the knob is held.
    strip.setFloatValue(0.0f, 0.5f);
    strip.setFloatValue(0.0f);
    EXPECT_NEAR(knobCentre(), 300, 0.5);
    // The two-argument call above must be dropped as a whole: its proportion of 0.5 is not taken
    // over either.
    EXPECT_EQ(strip.knobProportion(), 0.25f);
    mouse(&strip, QEvent::MouseMove, QPointF(200, 20));
    EXPECT_EQ(actions, 2);
    EXPECT_NEAR(knobCentre(), 200, 0.5);
    // Released outside the strip: the drag ends all the same.
    mouse(&strip, QEvent::MouseButtonRelease, QPointF(1000, 300), Qt::NoButton);
    EXPECT_FALSE(strip.isTracking());
    EXPECT_EQ(trackingChanges, 2);
    EXPECT_TRUE(strip.cachesDrawing());
    // With the knob let go, values from outside count again.
    strip.setFloatValue(0.0f);
    EXPECT_EQ(strip.floatValue(), 0.0f);
}

TEST_F(OverviewTest, ClickOnTheKnobSendsTrackingTwiceAndNoAction)
{
    strip.setFloatValue(0.5f, 0.25f);
    const double before = strip.floatValue();
    // Ten pixels off the centre is still inside the 90-wide knob. Grabbing it there must not
    // centre it on the pointer, so the value has to stay exactly the same.
    mouse(&strip, QEvent::MouseButtonPress, QPointF(knobCentre() + 10, 20));
    mouse(&strip, QEvent::MouseButtonRelease, QPointF(knobCentre() + 10, 20), Qt::NoButton);
    EXPECT_EQ(trackingChanges, 2);
    EXPECT_EQ(actions, 0);
    EXPECT_EQ(strip.floatValue(), before);
}

TEST_F(OverviewTest, ProportionAndValueLimits)
{
    // A knob as wide as the waveform leaves no travel. A value worked out as position over travel
    // would divide by zero here, so 0 is expected for every step.
    strip.setFloatValue(0.7f, 1.0f);
    EXPECT_EQ(strip.knobRect(), QRectF(20, 0, 360, 40));
    mouse(&strip, QEvent::MouseButtonPress, QPointF(100, 20));
    mouse(&strip, QEvent::MouseMove, QPointF(350, 20));
    EXPECT_EQ(strip.floatValue(), 0.0f) << "nothing to scroll: every step gives 0";
    mouse(&strip, QEvent::MouseButtonRelease, QPointF(350, 20), Qt::NoButton);

    // Both numbers are clamped to 0 ... 1, each on its own.
    struct Case {
        float value, proportion, wantValue, wantProportion;
    } cases[] = {{-0.5f, -1, 0, 0}, {2, 3, 1, 1}, {0.25f, 0.5f, 0.25f, 0.5f}};
    for (const auto &c : cases) {
        strip.setFloatValue(c.value, c.proportion);
        EXPECT_EQ(strip.floatValue(), c.wantValue);
        EXPECT_EQ(strip.knobProportion(), c.wantProportion);
    }
    // A tiny proportion keeps the knob two caps wide.
    strip.setFloatValue(1.0f, 0.0001f);
    EXPECT_EQ(strip.knobRect(), QRectF(368, 0, 12, 40));
}

TEST_F(OverviewTest, DrawsDimmedOutsideTheKnob)
{
    // One peak for each pixel of the waveform's width.
    std::vector<float> peaks(360, 0.8f);
    strip.setSamples({QByteArray(reinterpret_cast<const char *>(peaks.data()), int(peaks.size() * 4))});
    EXPECT_EQ(strip.cells()[0]->waveformColor(), QColor(Qt::blue));
    strip.setFloatValue(0.5f, 0.25f);
    const QImage shot = strip.grab().toImage();
    QDir().mkpath(QV_SCREENSHOT_DIR);
    shot.save(QStringLiteral(QV_SCREENSHOT_DIR) + "/overview.png");
    // Inside the knob the blue-to-black waveform is clear, outside it is washed with light grey.
    const QColor inside = shot.pixelColor(int(knobCentre()), 20), outside = shot.pixelColor(40, 20);
    // Differences between channels are compared instead of exact colours, because the waveform is
    // a gradient and the wash shifts it.
    EXPECT_GT(inside.blue() - inside.red(), 80);
    EXPECT_GT(outside.red() - inside.red(), 40);
}

TEST_F(OverviewTest, CachingIsOffWhileResizedLive)
{
    strip.show();
    EXPECT_FALSE(strip.inLiveResize()) << "sizing before showing is no live resize";
    strip.resize(420, 40);
    EXPECT_TRUE(strip.inLiveResize());
    EXPECT_FALSE(strip.cachesDrawing());
    strip.resize(440, 40);
    // Nothing tells the strip that the resizing is over; the state has to end by itself while the
    // event loop runs.
    ASSERT_TRUE(plat::test::runUntil([&] { return !strip.inLiveResize(); }));
    EXPECT_TRUE(strip.cachesDrawing());
}

TEST(OverviewImages, MissingArtworkDrawsWithout)
{
    setEditorImageLookup([](const QString &) { return QImage(); });
    OVLAudioEditorOverview strip;
    // The strip was built while the lookup gave null images. The lookup is put back at once so
    // that later tests find their artwork.
    setEditorImageLookup({});
    strip.resize(200, 30);
    strip.setFloatValue(0.5f, 0.0f);
    // Without caps there is no minimum width, so a proportion of 0 gives a knob of width 0 where
    // it would otherwise be 12.
    EXPECT_EQ(strip.knobRect().width(), 0);
    std::vector<float> peaks(160, 0.5f);
    strip.setSamples({QByteArray(reinterpret_cast<const char *>(peaks.data()), int(peaks.size() * 4))});
    const QImage shot = strip.grab().toImage();
    EXPECT_EQ(shot.size(), QSize(200, 30));
}

class ScrollerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scroller.resize(300, 15);
        scroller.setFloatValue(0.0f, 0.2f);
        scroller.setScrollPageLeftSelector([this](OVLAudioEditorScroller *) { ++pageLeft; });
        scroller.setScrollPageRightSelector([this](OVLAudioEditorScroller *) { ++pageRight; });
        scroller.setScrollLineLeftSelector([this](OVLAudioEditorScroller *) { ++lineLeft; });
        scroller.setScrollLineRightSelector([this](OVLAudioEditorScroller *) { ++lineRight; });
        scroller.setTrackingChangedSelector([this](OVLAudioEditorScroller *s) {
            ++trackingChanges;
            // Records the state as seen inside the message, so a test can tell the start of
            // tracking from its end.
            trackingStates.push_back(s->isTracking());
        });
        QObject::connect(&scroller, &OVLAudioEditorScroller::action, [this] { ++actions; });
    }
    // Counts the ticks of a repeat timer after the scroller's own handling of each.
    int countTicks(const QTimer *timer)
    {
        ticks = 0;
        // Call this right after the press, before the event loop runs, or ticks would be missed
        // and the sums of one plus the ticks would not hold.
        QObject::connect(timer, &QTimer::timeout, &scroller, [this] { ++ticks; });
        return 0;
    }

    OVLAudioEditorScroller scroller;
    int pageLeft = 0, pageRight = 0, lineLeft = 0, lineRight = 0, actions = 0, trackingChanges = 0, ticks = 0;
    std::vector<bool> trackingStates;
};

TEST_F(ScrollerTest, HeldPagePressRepeatsOnEveryTick)
{
    ASSERT_EQ(scroller.testPart(QPointF(200, 7)), OVLAudioEditorScroller::IncrementPage);
    mouse(&scroller, QEvent::MouseButtonPress, QPointF(200, 7));
    EXPECT_EQ(pageRight, 1);
    EXPECT_EQ(actions, 1);
    const QTimer *timer = scroller.pageScrollTrackingTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 200);
    countTicks(timer);
    ASSERT_TRUE(plat::test::runUntil([&] { return ticks >= 2; }));
    // One step comes from the press itself, the rest from the timer.
    EXPECT_EQ(pageRight, 1 + ticks);
    EXPECT_EQ(actions, 1 + ticks);
    EXPECT_EQ(pageLeft, 0);
    EXPECT_EQ(trackingChanges, 0) << "page presses are not tracking";
    mouse(&scroller, QEvent::MouseButtonRelease, QPointF(200, 7), Qt::NoButton);
    EXPECT_EQ(scroller.pageScrollTrackingTimer(), nullptr);

    // Without page messages only the action goes out; a drag over the knob keeps the action.
    scroller.setScrollPageLeftSelector({});
    scroller.setScrollPageRightSelector({});
    mouse(&scroller, QEvent::MouseButtonPress, QPointF(250, 7));
    // With the messages cleared, the earlier count must not grow.
    EXPECT_EQ(pageRight, 1 + ticks);
    const int before = actions;
    mouse(&scroller, QEvent::MouseMove, QPointF(30, 7));
    ASSERT_EQ(scroller.testPart(QPointF(30, 7)), OVLAudioEditorScroller::Knob);
    // Called directly in place of a timer tick. The event loop does not run between the two
    // counts, so exactly one action can be added, and the pointer over the knob must not suppress
    // it.
    scroller.scrollPage();
    EXPECT_EQ(actions, before + 1);
    mouse(&scroller, QEvent::MouseButtonRelease, QPointF(30, 7), Qt::NoButton);
}

TEST_F(ScrollerTest, HeldArrowStepsOnEveryTickBetweenTwoTrackingMessages)
{
    mouse(&scroller, QEvent::MouseButtonPress, QPointF(5, 7));
    EXPECT_EQ(lineLeft, 1);
    const QTimer *timer = scroller.buttonTrackingTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 70);
    countTicks(timer);
    // At 70 ms an arrow repeats faster than a page press at 200 ms.
    ASSERT_TRUE(plat::test::runUntil([&] { return ticks >= 3; }));
    EXPECT_EQ(lineLeft, 1 + ticks);
    EXPECT_EQ(lineRight, 0);
    mouse(&scroller, QEvent::MouseButtonRelease, QPointF(5, 7), Qt::NoButton);
    EXPECT_EQ(scroller.buttonTrackingTimer(), nullptr);
    EXPECT_EQ(trackingStates, std::vector<bool>({true, false}));

    mouse(&scroller, QEvent::MouseButtonPress, QPointF(295, 7));
    mouse(&scroller, QEvent::MouseButtonRelease, QPointF(295, 7), Qt::NoButton);
    EXPECT_EQ(lineRight, 1);
    EXPECT_EQ(actions, 0) << "arrows send line steps only";

    // The knob: tracking around the drag, the action while it moves.
    mouse(&scroller, QEvent::MouseButtonPress, QPointF(30, 7));
    mouse(&scroller, QEvent::MouseMove, QPointF(130, 7));
    mouse(&scroller, QEvent::MouseButtonRelease, QPointF(130, 7), Qt::NoButton);
    // Three presses so far, two on arrows and one on the knob, each with a start and an end
    // message.
    EXPECT_EQ(trackingChanges, 6);
    EXPECT_EQ(actions, 1);
    // The track is 270 wide and the knob 0.2 of that, 54, which leaves 216 to travel. Dragging by
    // 100 from value 0 gives 100 / 216, about 0.463.
    EXPECT_NEAR(scroller.floatValue(), 100.0 / (270 - 54), 1e-4);
}

TEST_F(ScrollerTest, EnabledOnlyWithSomethingToScroll)
{
    struct Case {
        // The limit is a proportion of 1, where everything is in view. The value of 0.5 plays no
        // part.
        float proportion;
        bool enabled;
    } cases[] = {{1.0f, false}, {1.5f, false}, {0.999f, true}, {0.0f, true}};
    for (const auto &c : cases) {
        scroller.setFloatValue(0.5f, c.proportion);
        EXPECT_EQ(scroller.isEnabled(), c.enabled) << c.proportion;
    }
}

TEST_F(ScrollerTest, InputDisabledDrawsTheKnobButNoArrows)
{
    scroller.setFloatValue(0.5f, 0.2f);
    const QColor window = scroller.palette().color(QPalette::Window);
    const QImage normal = scroller.grab().toImage();
    scroller.setInputDisabled(true);
    const QImage disabled = scroller.grab().toImage();
    QDir().mkpath(QV_SCREENSHOT_DIR);
    disabled.save(QStringLiteral(QV_SCREENSHOT_DIR) + "/scroller_input_disabled.png");
    const QPointF knob = scroller.rectForPart(OVLAudioEditorScroller::Knob).center();
    // These points lie in the end areas where the arrows are drawn. Comparing with the normal
    // image first shows that there was something to leave out.
    for (const QPointF arrow : {QPointF(7, 7), QPointF(292, 7)}) {
        EXPECT_NE(normal.pixelColor(arrow.toPoint()), window);
        EXPECT_EQ(disabled.pixelColor(arrow.toPoint()), window);
    }
    EXPECT_EQ(disabled.pixelColor(knob.toPoint()), normal.pixelColor(knob.toPoint()));
    EXPECT_NE(disabled.pixelColor(knob.toPoint()), window);
    // The track itself is never drawn.
    EXPECT_EQ(disabled.pixelColor(30, 7), window);
}

} // namespace
