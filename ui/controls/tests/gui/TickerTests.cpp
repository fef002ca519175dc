/*
 * Drives the scrolling text view through its motions on a pinned clock: each step moves the clock
 * forward and calls animate() once, so positions can be predicted without waiting for real timers.
 * A message rises from the bottom at 10 points per second, is held in the middle, slides left
 * first if it does not fit, and leaves at the top while the next one follows. The tests check this
 * path, the timer's interval, how often the view draws, skipping by click, and resting while
 * hidden. y is measured upward from the view's bottom.
 */
#include "Clock.h"
#include "ControlTestSupport.h"
#include "QVDragReportingWindow.h"
#include "QVScrollingTextView.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace qvtest;

namespace {

class TickerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pinned before a test sets messages, so that the motion starts from this moment and the
        // first step measures exactly the time given to it.
        plat::Clock::setFixedNow(QDateTime::fromSecsSinceEpoch(1800000000));
        ticker.resize(100, 20);
    }
    // The pinned time belongs to the whole process and would otherwise carry over into later
    // tests.
    void TearDown() override { plat::Clock::clearFixedNow(); }
    // However long the time, this is a single animate() call: step(100) is one big jump and not
    // many frames, which shows that the view stops a message at its resting places.
    void step(double seconds)
    {
        plat::Clock::setFixedNow(
            QDateTime::fromMSecsSinceEpoch(plat::Clock::nowMSecs() + qint64(seconds * 1000)));
        ticker.animate();
    }
    QVScrollingTextView ticker;
};

TEST_F(TickerTest, ShortMessageRisesHoldsAndRisesOutFollowedByItself)
{
    ticker.resize(100, 60);
    ticker.setMessages({"Recording"});
    EXPECT_TRUE(ticker.isRunning());
    EXPECT_EQ(*ticker.nextMessage(), "Recording") << "one message follows itself";
    const QSizeF size = ticker.currentMessageSize();
    ASSERT_LT(size.width(), 100);
    ASSERT_LT(size.height(), 40);
    // The middle for a view 60 high: half of it less half the text's height, since textRect's y is
    // the text's lower edge.
    const double centredX = (100 - size.width()) / 2, middleY = 30 - size.height() / 2;

    step(0.5); // rising in at 10 points per second
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::RisingIn);
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), 5);
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), centredX);
    // The next message follows one view height behind the current one, here at -55.
    EXPECT_DOUBLE_EQ(ticker.nextTextRect().y(), 5 - 60);
    saveShot(&ticker, "ticker_rising_in");

    // Three seconds would give y = 30, which is past middleY, so the text is put back on it and
    // the mode already names the motion that comes after the hold.
    step(2.5); // past the middle: placed there and held for the pause duration
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), middleY);
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::LeavingUp);
    step(1.0);
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), middleY) << "holding";
    // The hold lasts 1.5 s and 1.6 s have passed. The extra 0.1 s would be 1 point of movement,
    // but it is dropped.
    step(0.6); // the hold is over; its time is not counted as movement
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), middleY);
    step(0.5);
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), middleY + 5);
    saveShot(&ticker, "ticker_rising_out");

    step(4.0); // gone out of the top: the next step brings the next message
    EXPECT_GT(ticker.textRect().y(), 60);
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::RisingIn);
    step(0.2);
    EXPECT_EQ(*ticker.currentMessage(), "Recording");
    // The new message starts from 0 and not from where the following text stood, so 0.2 s gives
    // exactly 2 points.
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), 2);
}

// A hold moves nothing: the timer sleeps through it and steps at frame rate again after it.
TEST_F(TickerTest, TheTimerSleepsThroughAHold)
{
    ticker.resize(100, 60);
    ticker.setMessages({"Recording"});
    const int frame = ticker.stepInterval();
    ASSERT_GT(frame, 0);
    ASSERT_LT(frame, 100);
    step(0.5);
    EXPECT_EQ(ticker.stepInterval(), frame) << "rising in";
    step(2.5); // centred: a hold of 1.5 s begins
    EXPECT_EQ(ticker.stepInterval(), 1500);
    step(1.0);
    // The interval is what remains of the hold, 1500 - 1000 = 500 ms, and not a fresh 1500.
    EXPECT_EQ(ticker.stepInterval(), 500) << "woken early, it sleeps out the rest";
    step(0.6);
    EXPECT_EQ(ticker.stepInterval(), frame) << "moving again";
}

// A step that moves the text by less than a pixel leaves the screen as it is.
TEST_F(TickerTest, StepsThatMoveNoWholePixelDrawNothing)
{
    ticker.resize(100, 60);
    ticker.setBackgroundColor(Qt::white); // opaque: each step draws at once
    ticker.setMessages({"Recording"});
    ticker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ticker));
    step(0.5);
    // Counts paints so far. grab() paints too, so the count has to be taken again after each grab.
    const int drawn = ticker.framesDrawn();
    ASSERT_GT(drawn, 0);
    const QImage before = ticker.grab().toImage();
    step(0.001); // a hundredth of a point
    // The step of 0.01 point asks for no paint, so the only new one comes from the grab.
    EXPECT_EQ(ticker.framesDrawn(), drawn + 1) << "the grab above drew once more";
    EXPECT_EQ(ticker.grab().toImage(), before) << "the moved text would look the same";
    const int afterGrab = ticker.framesDrawn();
    step(0.001);
    EXPECT_EQ(ticker.framesDrawn(), afterGrab) << "nothing new to show";
    step(0.2); // two points up
    EXPECT_EQ(ticker.framesDrawn(), afterGrab + 1);
    EXPECT_NE(ticker.grab().toImage(), before);
}

TEST_F(TickerTest, WideMessageSlidesLeftUntilItsEndIsTwoPointsInside)
{
    ticker.setMessages({"A message much wider than the little ticker view", "next"});
    const double cw = ticker.currentMessageSize().width();
    ASSERT_GT(cw, 100);
    // Rises past the middle of the 20-point view and is held there; the mode names the slide
    // because the text is wider than the view.
    step(3.0);
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::SlidingLeft);
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 0) << "wider than the view: x = 0";
    step(0.5); // holding 1.0 s
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::SlidingLeft);
    step(0.5);
    // The hold of 1.0 s has just ended and the slide begins with the text centred: for a text 300
    // wide, x = 50 - 150 = -100.
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 50 - cw / 2);
    step(1.0);
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 50 - cw / 2 - 10);
    // Would move 1000 points, but the slide stops with the text's end at 98. A text 300 wide rests
    // at x = -202.
    step(100);
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::LeavingUp);
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 98 - cw);
    step(2.0);
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 98 - cw) << "leaves upward where the slide ended";
}

TEST_F(TickerTest, MessageExactlyAsWideAsTheView)
{
    // An image of a set size gives a message exactly 50 points wide.
    ticker.setMessages({"<img src=\"none\" width=\"50\" height=\"10\">"});
    const QSizeF size = ticker.currentMessageSize();
    ticker.resize(int(size.width()), 20);
    ASSERT_EQ(ticker.width(), size.width()) << "needs a whole-point text width";
    step(3.0);
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::SlidingLeft) << "counts as not fitting";
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 0);
    step(1.0);
    // One point of sliding puts the text's end 1 point inside, which is not yet enough to end the
    // slide.
    step(0.1);
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::SlidingLeft);
    step(0.2); // 3 points left: its end is now more than 2 points inside
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::LeavingUp);
    // Three points in all would give -3; the text is set back to exactly 2 points inside.
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), -2);
    step(2.0);
    // An equal width is too wide on the way in but fits on the way out, so the text is centred
    // again: x = 0.
    EXPECT_DOUBLE_EQ(ticker.textRect().x(), 0) << "counts as fitting while leaving";
}

// Stands in for a window that can be dragged; the view reads the flag through the interface of its
// window and clears it.
struct DragWindow : QWidget, QVDragReportingWindow {
    bool dragged = false;
    bool mouseWasDragged() const override { return dragged; }
    void setMouseWasDragged(bool d) override { dragged = d; }
};

TEST_F(TickerTest, ClickSkipsButNotAfterAWindowDrag)
{
    DragWindow window;
    window.resize(120, 40);
    auto *view = new QVScrollingTextView(&window);
    view->setGeometry(0, 0, 100, 20);
    view->setMessages({"one", "two", "three"});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(50, 10));
    EXPECT_EQ(*view->currentMessage(), "two");
    EXPECT_EQ(view->animationMode(), QVScrollingTextView::LeavingUp) << "fits: held in the middle";
    EXPECT_DOUBLE_EQ(view->textRect().y(), 10 - view->currentMessageSize().height() / 2);

    window.dragged = true;
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(50, 10));
    EXPECT_EQ(*view->currentMessage(), "two") << "the click ended a drag";
    // The click that ends a drag uses up the flag, so the next click skips a message again.
    EXPECT_FALSE(window.dragged);
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(50, 10));
    EXPECT_EQ(*view->currentMessage(), "three");
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(50, 10));
    EXPECT_EQ(*view->currentMessage(), "one") << "after the last comes the first";

    view->addMessage("four");
    EXPECT_EQ(*view->currentMessage(), "one") << "adding restarts from the first";
    view->setMessages({"x", "y"});
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(50, 10));
    EXPECT_EQ(*view->currentMessage(), "y");
    view->setMessages({"z"});
    view->fastForward();
    EXPECT_EQ(*view->currentMessage(), "z");
}

TEST_F(TickerTest, EmptyListStartsNoTimerAndDrawsNothing)
{
    ticker.setBackgroundColor(Qt::red);
    ticker.setMessages({});
    EXPECT_FALSE(ticker.isRunning());
    EXPECT_FALSE(ticker.currentMessage().has_value());
    // Without messages a step must still be harmless, as there is no current text to move.
    step(1.0);
    const QImage shot = grabImage(&ticker);
    EXPECT_NE(shot.pixelColor(50, 10), QColor(Qt::red)) << "not even the background";

    ticker.setAnimates(false);
    ticker.setMessages({"still"});
    EXPECT_FALSE(ticker.isRunning());
    // Without animation the message is put straight into its held place, and no timer runs.
    EXPECT_EQ(ticker.animationMode(), QVScrollingTextView::LeavingUp);
    ticker.setAnimates(true);
    EXPECT_TRUE(ticker.isRunning());
    // A view without any area must survive a step as well.
    ticker.resize(0, 0);
    EXPECT_NO_FATAL_FAILURE(step(1.0));
}

// Hidden, the ticker's timer rests; shown again, the motion resumes where it stood, the time
// unseen counting for nothing.
TEST_F(TickerTest, RestsWhileItCannotBeSeenAndResumesWhereItStood)
{
    ticker.resize(100, 60);
    ticker.setMessages({"Recording"});
    EXPECT_TRUE(ticker.isRunning());
    EXPECT_TRUE(ticker.isResting()) << "never shown";
    ticker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ticker));
    // Rest ends through the event loop after the window appears, so it is waited for and not
    // checked at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ticker.isResting(); }));
    const int frame = ticker.stepInterval();
    step(0.5);
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), 5);

    ticker.hide();
    EXPECT_TRUE(ticker.isResting());
    EXPECT_TRUE(ticker.isRunning()) << "resting is not stopping";
    // Moves the clock without calling animate(), as no timer fires while hidden. Ten seconds
    // counted as motion would be 100 points.
    plat::Clock::setFixedNow(QDateTime::fromMSecsSinceEpoch(plat::Clock::nowMSecs() + 10000));
    ticker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ticker));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ticker.isResting(); }));
    EXPECT_EQ(ticker.stepInterval(), frame);
    // A step of no length shows any jump caused by the return alone.
    step(0.0);
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), 5) << "the ten seconds unseen moved nothing";
    step(0.5);
    EXPECT_DOUBLE_EQ(ticker.textRect().y(), 10);

    // Hidden in a hold, the hold is still to be sat out when it shows again.
    step(2.5); // centred: a hold of 1.5 s begins
    ASSERT_EQ(ticker.stepInterval(), 1500);
    ticker.hide();
    plat::Clock::setFixedNow(QDateTime::fromMSecsSinceEpoch(plat::Clock::nowMSecs() + 10000));
    ticker.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ticker.isResting(); }));
    EXPECT_EQ(ticker.stepInterval(), 1500);
    ticker.stop();
    // Resting is a state of a running ticker only, so stopping ends it too.
    EXPECT_FALSE(ticker.isResting());
}

} // namespace
