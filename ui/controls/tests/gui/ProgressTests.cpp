/*
 * Checks a progress cell, an LCD-style readout, a labelled progress view and a progress panel
 * through their numbers, their messages and the pixels they draw. The readout tests share a
 * fixture that shows one view in a small window with a duration of 100 and a logging delegate, so
 * a time there reads directly as a percentage. Mouse events are sent to the view itself, and the
 * resulting time, action count and delegate log are compared. Paint counts are trusted only after
 * pending repaints have been flushed. The panel tests end the panel once from inside its modal
 * loop and once as a sheet.
 */
#include "ControlTestSupport.h"
#include "QVLCDReadoutView.h"
#include "QVLabeledProgressView.h"
#include "QVProgressPanel.h"
#include "QVImages.h"
#include "QVRichText.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qvtest;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the tracking messages as words in arrival order, so a single list comparison catches a
// missing, repeated or swapped message.
struct DelegateLog : QVLCDReadViewDelegate {
    QStringList calls;
    void readoutViewDidBeginTracking(QVLCDReadoutView *) override { calls << "begin"; }
    void readoutViewDidEndTracking(QVLCDReadoutView *) override { calls << "end"; }
};

// Lets every repaint the window has pending happen: a probe beside the tested widget is
// repainted in the same pass as every other widget of the window that asked for one, so once
// it has painted, a repaint asked for earlier has been delivered too.
bool flushRepaints(QWidget &window)
{
    struct Seen : QObject {
        bool painted = false;
        bool eventFilter(QObject *, QEvent *e) override
        {
            // The flag is sticky: events that follow the paint must not clear it before the wait
            // below looks at it. Returning false lets the probe handle its events as usual.
            painted |= e->type() == QEvent::Paint;
            return false;
        }
    } seen;
    QWidget probe(&window);
    // One pixel in the bottom-right corner is enough to be painted while covering next to nothing
    // of the window. The window is already on screen, so a child added now stays hidden until it
    // is shown explicitly.
    probe.setGeometry(window.width() - 1, window.height() - 1, 1, 1);
    probe.show();
    probe.installEventFilter(&seen);
    probe.update();
    // False means that the probe was not painted within 30 seconds; callers assert on the result,
    // because a paint count read then would prove nothing.
    const bool ok = QTest::qWaitFor([&] { return seen.painted; }, 30000);
    probe.removeEventFilter(&seen);
    return ok;
}

// Counts paint events as they reach the watched widget and passes them on, so the widget still
// draws.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST(LCDProgressCell, StoresAtMostOneAndRoundsTheFill)
{
    QVLCDProgressCell cell;
    // Infinity is stored as 1 like other values above the range, while NaN and negative values are
    // stored as 0.
    struct Case {
        float value, stored;
    } cases[] = {{0.5f, 0.5f}, {1.5f, 1.0f}, {float(kInf), 1.0f}, {float(kNaN), 0.0f}, {-0.3f, 0.0f}};
    for (const auto &c : cases) {
        cell.setFloatValue(c.value);
        EXPECT_EQ(cell.floatValue(), c.stored) << c.value;
    }
    cell.setFloatValue(0.333f);
    // The width is rounded to the nearest whole point: 100 * 0.333 = 33.3 gives 33, and 100 *
    // 0.337 = 33.7 gives 34. The left edge, top and height are those of the frame passed in.
    EXPECT_EQ(cell.progressRectInFrame(QRectF(4, 2, 100, 10)), QRectF(4, 2, 33, 10));
    cell.setFloatValue(0.337f);
    EXPECT_EQ(cell.progressRectInFrame(QRectF(4, 2, 100, 10)).width(), 34);

    // Side of the drawn diamond: ceil(sqrt((h - 2)^2 / 2)).
    struct Side {
        // For height 15, sqrt(13 * 13 / 2) is about 9.19 and gives 10; for height 16, about 9.90
        // also gives 10; for height 4, about 1.41 gives 2.
        double height, side;
    } sides[] = {{15, 10}, {16, 10}, {12, 8}, {4, 2}};
    for (const auto &s : sides)
        EXPECT_EQ(QVLCDProgressCell::diamondSide(s.height), s.side) << s.height;
}

// Shows one readout in a real window for each test. The view is a child of the window, which
// deletes it; the delegate log is a member so that it lasts through the test body.
class ReadoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(240, 60);
        view = new QVLCDReadoutView(&window);
        view->setGeometry(20, 20, 200, 15); // progress frame (7, 0, 186, 14)
        view->setDelegate(&log);
        view->setDuration(100);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Top-left widget coordinates of a bottom-left point.
    static QPoint at(double x, double yFromBottom = 7) { return QPoint(int(x), int(15 - yFromBottom)); }

    QWidget window;
    QVLCDReadoutView *view = nullptr;
    DelegateLog log;
};

TEST_F(ReadoutTest, ProgressIsTimeOverDurationOrNothing)
{
    EXPECT_EQ(view->progressFrame(), QRectF(7, 0, 186, 14));
    // A time past the duration gives 0 rather than a full bar. So does a negative pair, although
    // -1 / -5 would be a valid-looking 0.2. Each case is also drawn, so that odd values pass
    // through the painting code too.
    struct Case {
        double duration, time;
        float progress;
    } cases[] = {{100, 50, 0.5f}, {0, 5, 0}, {10, 11, 0}, {10, kNaN, 0}, {10, kInf, 0},
                 {kNaN, 3, 0}, {-5, -1, 0}};
    for (const auto &c : cases) {
        view->setDuration(c.duration);
        view->setCurrentTime(c.time);
        EXPECT_FLOAT_EQ(view->progress(), c.progress) << c.duration << " " << c.time;
        EXPECT_NO_FATAL_FAILURE(grabImage(view));
    }

    // Set before the spy exists, so the first recorded change comes from setProgress, which turns
    // the fraction into a time: 0.5 * 10 = 5.
    view->setDuration(10);
    QSignalSpy changes(view, &QVLCDReadoutView::changed);
    view->setProgress(0.5f);
    EXPECT_EQ(view->currentTime(), 5.0);
    // Fatal on purpose: first() on an empty list must not be reached.
    ASSERT_FALSE(changes.isEmpty());
    EXPECT_EQ(changes.first().first().toString(), "currentTime");
}

TEST_F(ReadoutTest, RedrawsOnlyWhenTheKnobMoves)
{
    view->setCurrentTime(50);
    // Paints left over from showing the window and from the first time change are used up here,
    // before the counter is installed.
    view->repaint();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    PaintCounter counter;
    view->installEventFilter(&counter);
    view->setCurrentTime(50);
    // 50.1 puts the fill's end at 186 * 0.501 = 93.19, which rounds to the same 93 as time 50.
    view->setCurrentTime(50.1); // the fill's end is rounded to whole points: the knob stays
    ASSERT_TRUE(flushRepaints(window));
    EXPECT_EQ(counter.paints, 0);
    // At 60 the end moves to 186 * 0.6 = 111.6, rounded to 112, so a repaint is due; repeating the
    // same time must not add another.
    view->setCurrentTime(60);
    view->setCurrentTime(60);
    ASSERT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 30000));
    // The wait above stops at the first paint; this flush gives a surplus second one the chance to
    // arrive before the count is compared.
    ASSERT_TRUE(flushRepaints(window));
    EXPECT_EQ(counter.paints, 1);
}

TEST_F(ReadoutTest, ClickOnTheBarJumpsThereAndSendsTheActionOnce)
{
    QSignalSpy actions(view, &QVLCDReadoutView::action);
    QTest::mouseClick(view, Qt::LeftButton, {}, at(100));
    EXPECT_EQ(actions.count(), 1);
    // The bar starts at x = 7 and is 186 wide, so x = 100 is exactly half way and gives a time of
    // 50.
    EXPECT_NEAR(view->currentTime(), 100.0 * (100 - 7) / 186, 1e-3);
    EXPECT_EQ(log.calls, QStringList({"begin", "end"}));
    EXPECT_FALSE(view->isTracking());

    // Outside the progress frame: the two delegate messages and nothing else.
    log.calls.clear();
    const double before = view->currentTime();
    // x = 2 lies left of the frame's edge at 7.
    QTest::mouseClick(view, Qt::LeftButton, {}, at(2));
    EXPECT_EQ(actions.count(), 1);
    EXPECT_EQ(view->currentTime(), before);
    EXPECT_EQ(log.calls, QStringList({"begin", "end"}));
}

TEST_F(ReadoutTest, DraggingTheKnobKeepsTheGrabOffsetAndSwallowsKeys)
{
    view->setCurrentTime(50); // knob centre at x = 7 + 93 = 100
    QSignalSpy actions(view, &QVLCDReadoutView::action);
    QLineEdit other(&window);
    other.setGeometry(20, 40, 100, 18);
    other.show();
    // Three points right of the knob's centre; this offset is kept for the whole drag.
    QTest::mousePress(view, Qt::LeftButton, {}, at(103));
    EXPECT_TRUE(view->isTracking());
    EXPECT_EQ(actions.count(), 0) << "grabbing the knob does not move it";
    EXPECT_EQ(view->currentTime(), 50);
    QTest::mouseMove(view, at(123));
    EXPECT_EQ(actions.count(), 1);
    // The centre goes to 123 - 3 = 120, so the time is 100 * 113 / 186, about 60.75. The tolerance
    // covers rounding to a whole point, as one point is worth about 0.54.
    EXPECT_NEAR(view->currentTime(), 100.0 * (123 - 3 - 7) / 186, 0.6);
    QTest::keyClicks(&other, "abc");
    QTest::mouseMove(view, at(123)); // same x: nothing
    EXPECT_EQ(actions.count(), 1);
    // x = 400 is well outside the view, which is 200 wide, yet the drag still follows the pointer.
    QTest::mouseMove(view, at(400)); // clamped to the end
    EXPECT_EQ(view->currentTime(), 100);
    QTest::mouseRelease(view, Qt::LeftButton, {}, at(400));
    EXPECT_EQ(log.calls, QStringList({"begin", "end"}));
    EXPECT_EQ(other.text(), "") << "keys pressed during the drag are dropped";
    // Typing works again once the button is up, which shows that the keys were held back by the
    // drag and not by the field.
    QTest::keyClicks(&other, "x");
    EXPECT_EQ(other.text(), "x");
}

TEST_F(ReadoutTest, DrawsTheDiamondInTheBorderColourWithoutAKnobImage)
{
    // A null image selects the drawn diamond instead of the picture.
    view->setKnobImage(QImage());
    view->setCurrentTime(50);
    const QImage shot = grabImage(view);
    saveShot(view, "lcd_readout_diamond");
    // Centre of the diamond: (progress end, ceil(s / 2) + 1) from the bottom, s = 14 - 2.
    const QPoint centre = at(100, std::ceil(12 / 2.0) + 1);
    EXPECT_EQ(shot.pixelColor(centre), view->borderColor());
    const double a = QVLCDProgressCell::diamondSide(14);
    // With a height of 14 the side is ceil(sqrt(72)) = 9, and 9 / sqrt(2) = 6.36 gives a reach of
    // 6. The samples therefore lie 5 points from the centre, inside the diamond, and 8 points from
    // it, outside; the gap leaves room for softened edges.
    const int reach = int(a / std::sqrt(2.0)); // half the diagonal
    EXPECT_EQ(shot.pixelColor(centre + QPoint(reach - 1, 0)), view->borderColor());
    EXPECT_NE(shot.pixelColor(centre + QPoint(reach + 2, 0)), view->borderColor());
    view->setKnobImage(QVImages::imageNamed("lcd_progress_knob"));
    saveShot(view, "lcd_readout_knob");
}

TEST(LabeledProgressView, FrameFollowsTheMessageAndValuesAboveOneShowFull)
{
    QVLabeledProgressView view;
    view.resize(200, 16);
    EXPECT_EQ(view.progressFrame(), QRectF(1, 1, 198, 13));
    view.setMessage("<b>Encoding</b>");
    const double m = QVRichText::size(view.message()).width();
    // Guards the next check: with a text width near zero, the frame would look the same as without
    // a message.
    ASSERT_GT(m, 10);
    // The left edge moves by the message's width while the right edge stays at 199: (m + 1) + 200
    // - (m + 2).
    EXPECT_EQ(view.progressFrame(), QRectF(m + 1, 1, 200 - (m + 2), 13));

    view.setMessage(QString());
    view.setFloatValue(1.5f);
    EXPECT_EQ(view.floatValue(), 1.0f);
    QImage shot = grabImage(&view);
    // Just inside the frame's right end the fill shows, not the background.
    EXPECT_NE(shot.pixelColor(196, 8).rgb(), view.backgroundColor().rgb());
    // NaN has to draw as an empty bar, so the middle pixel shows the background.
    view.setFloatValue(std::numeric_limits<float>::quiet_NaN());
    shot = grabImage(&view);
    EXPECT_EQ(shot.pixelColor(100, 8).rgb(), view.backgroundColor().rgb());
    view.setMessage("Saving");
    view.setFloatValue(0.4f);
    saveShot(&view, "labeled_progress");
    QVLabeledProgressView zero;
    // With no width at all, the message alone is wider than the view and leaves no room for the
    // bar; drawing must still get through.
    zero.resize(0, 0);
    zero.setMessage("x");
    EXPECT_NO_FATAL_FAILURE(grabImage(&zero));
}

TEST(ProgressPanel, EndStopsAModalRunAndClosesTheWindow)
{
    QVProgressPanel panel;
    panel.setTitle("Upgrading the library");
    panel.setInformativeText("This may take a while.");
    panel.setProgress(0.3f);
    bool wasVisible = false;
    // The timer can fire only when runModal spins its event loop, so the panel is seen while it is
    // running, and end() is what lets runModal return.
    QTimer::singleShot(0, &panel, [&] {
        wasVisible = panel.isVisible();
        saveShot(&panel, "progress_panel");
        panel.end();
    });
    EXPECT_EQ(panel.runModal(), QVProgressPanel::kStopped);
    EXPECT_TRUE(wasVisible);
    EXPECT_FALSE(panel.isVisible());
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 9.0f})
        EXPECT_NO_FATAL_FAILURE(panel.setProgress(bad));
}

TEST(ProgressPanel, EndFinishesASheetAndClosesIt)
{
    QWidget window;
    window.resize(400, 300);
    window.show();
    auto *panel = new QVProgressPanel;
    // A value unlike the expected result, so an unset code cannot pass for kStopped.
    int code = 12345;
    QVProgressPanel *ended = nullptr;
    panel->beginSheetModalForWindow(&window, [&](QVProgressPanel *p, int c) {
        ended = p;
        code = c;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->isVisible(); }, 30000));
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    panel->end();
    // No events are processed between end() and this check, so the callback must have run before
    // end() returned.
    EXPECT_EQ(ended, panel);
    EXPECT_EQ(code, QVProgressPanel::kStopped);
    EXPECT_FALSE(panel->isVisible());
}

} // namespace
