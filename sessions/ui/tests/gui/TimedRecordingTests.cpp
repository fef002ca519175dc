// The timed-recording panel on the pinned clock, driven with QTest: defaults, the start and end
// rules, the checks of OK, and the custom name.
#include "Clock.h"
#include "QVTimeView.h"
#include "QVTimedRecordingController.h"
#include "TestSupport.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The date part is fixed, so expected values depend only on the clock time given. Local time is
// what the pickers show.
QDateTime today(int h, int m, int s = 0)
{
    return QDateTime(QDate(2009, 3, 20), QTime(h, m, s), Qt::LocalTime);
}

// Each test starts with the clock pinned at 10:00:20 and releases it at the end, so the dates
// computed by the controller can be compared exactly.
class TimedRecordingTest : public ::testing::Test {
protected:
    // The 20 odd seconds tell the two kinds of date apart: the pickers show whole minutes (10:01
    // and 10:11), while a delay or length counts from the exact second.
    void SetUp() override { plat::Clock::setFixedNow(today(10, 0, 20)); }
    void TearDown() override { plat::Clock::clearFixedNow(); }

    static void click(QVTimedRecordingController &c, const char *name)
    {
        QTest::mouseClick(c.findChild<QPushButton *>(name), Qt::LeftButton);
    }
};

TEST_F(TimedRecordingTest, ModalDefaultsAndCancel)
{
    QVTimedRecordingController c;
    bool checked = false;
    // runModal() blocks in its own event loop, so the checks are queued beforehand and run inside
    // that loop. The click on cancel is what lets runModal() return.
    QTimer::singleShot(0, [&] {
        EXPECT_TRUE(c.isVisible());
        EXPECT_EQ(c.startTimeView()->datePicker()->time(), QTime(10, 1));
        EXPECT_EQ(c.endTimeView()->datePicker()->time(), QTime(10, 11));
        EXPECT_EQ(c.startTimeView()->duration(), 0.0);
        EXPECT_EQ(c.endTimeView()->duration(), 300.0);
        checked = true;
        click(c, "cancelButton");
    });
    EXPECT_EQ(c.runModal(), 0);
    // Without this flag the test could pass although the queued checks had not run.
    EXPECT_TRUE(checked);
    EXPECT_FALSE(c.isVisible());
}

TEST_F(TimedRecordingTest, ADelayAndALengthAreAccepted)
{
    QVTimedRecordingController c;
    QTimer::singleShot(0, [&] { click(c, "mOkayButton"); });
    ASSERT_EQ(c.runModal(), 1);
    EXPECT_EQ(c.startDate(), today(10, 0, 20));
    // The default delay of 0 s and length of 300 s give 10:00:20 + 5 min = 10:05:20.
    EXPECT_EQ(c.endDate(), today(10, 5, 20));
}

TEST_F(TimedRecordingTest, StartAndEndRules)
{
    QVTimedRecordingController c;
    c.changeStartType(1);
    c.changeEndType(1);
    // An end before the start lies on the next day.
    c.startTimeView()->datePicker()->setTime(QTime(23, 30));
    c.endTimeView()->datePicker()->setTime(QTime(0, 15));
    c.updateStartDate();
    EXPECT_EQ(c.startDate(), today(23, 30));
    // 0:15 is earlier than 23:30, so the end moves to the 21st, 45 minutes after the start.
    EXPECT_EQ(c.endDate(), today(0, 15).addDays(1));
    EXPECT_EQ(c.startDate().secsTo(c.endDate()), 45 * 60);

    // Other tags change nothing.
    c.changeEndType(7);
    EXPECT_TRUE(c.endTimeView()->isShowingTimeView());

    // The end length cannot go below a minute; the start delay can be 0.
    c.changeStartType(0);
    c.changeEndType(0);
    c.show();
    for (QVTimeView *v : {c.startTimeView(), c.endTimeView()}) {
        QLineEdit *field = v->durationStepper()->findChild<QLineEdit *>();
        field->setFocus();
        // With the old text selected, the typed "0" replaces the whole value and is not added to
        // it.
        field->selectAll();
        QTest::keyClicks(field, "0");
    }
    EXPECT_EQ(c.startTimeView()->duration(), 0.0);
    EXPECT_EQ(c.endTimeView()->duration(), 60.0);
}

TEST_F(TimedRecordingTest, OkWaitsForAValidRecording)
{
    // At 10:00:40 the minute 10:01 is only 20 s away, which the second and third cases rely on.
    plat::Clock::setFixedNow(today(10, 0, 40));
    QWidget window; // the sheet's parent outlives it
    window.show();
    QVTimedRecordingController c;
    // -1 means the callback has not run; the sheet reports 1 when it is accepted.
    int ended = -1;
    c.beginSheetForWindow(&window, [&](int code) { ended = code; });
    ASSERT_TRUE(c.isVisible());
    EXPECT_EQ(c.windowModality(), Qt::WindowModal);

    struct Case {
        const char *what;
        int startTag, endTag;
        QTime startTime, endTime;
        double delay, length;
        bool accepted;
    };
    // The third case is 61 minutes long but refused, as its end is only 20 s off. The accepted
    // case has to come last, because it closes the sheet that the refused ones leave open for the
    // next row.
    const Case cases[] = {
        {"both earlier today", 1, 1, QTime(8, 0), QTime(9, 0), 0, 0, false},
        {"20 s long", 0, 1, {}, QTime(10, 1), 0, 0, false},
        {"ends 20 s from now", 1, 1, QTime(9, 0), QTime(10, 1), 0, 0, false},
        {"a minute from now", 0, 0, {}, {}, 0, 60, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.changeStartType(k.startTag);
        c.changeEndType(k.endTag);
        c.startTimeView()->datePicker()->setTime(k.startTime);
        c.endTimeView()->datePicker()->setTime(k.endTime);
        c.startTimeView()->setDuration(k.delay);
        c.endTimeView()->setDuration(k.length);
        click(c, "mOkayButton");
        EXPECT_EQ(ended, k.accepted ? 1 : -1);
        EXPECT_EQ(c.isVisible(), !k.accepted);
    }
}

TEST_F(TimedRecordingTest, TheCustomNameCountsOnlyWhileSwitchedOn)
{
    QVTimedRecordingController c;
    c.show();
    auto *field = c.findChild<QLineEdit *>("mCustomNameTextField");
    auto *toggle = c.findChild<QCheckBox *>("useCustomName");
    EXPECT_FALSE(field->isEnabled());
    // A check box reacts only on its indicator and label, so the click goes near the left edge,
    // not to the centre of a possibly wider widget.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(5, toggle->height() / 2));
    EXPECT_TRUE(c.useCustomName());
    EXPECT_TRUE(field->isEnabled());
    QTest::keyClicks(field, "Morning");
    EXPECT_EQ(c.customName(), "Morning");
    c.setUseCustomName(false);
    // Switched off, the name reads as null although the field still holds "Morning".
    EXPECT_TRUE(c.customName().isNull());
    EXPECT_FALSE(field->isEnabled());
    c.setUseCustomName(true);
    EXPECT_EQ(c.customName(), "Morning"); // kept for the next time
    c.setCustomName(QString());
    EXPECT_EQ(field->text(), "");
}

} // namespace
