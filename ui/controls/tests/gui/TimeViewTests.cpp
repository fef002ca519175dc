// Time-of-day and duration entry on the pinned clock, driven with QTest.
#include "Clock.h"
#include "QVTimeField.h"
#include "QVTimeView.h"

#include <QLineEdit>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>

namespace {

QDateTime at(int h, int m, int s, QDate day = QDate(2009, 3, 20))
{
    return QDateTime(day, QTime(h, m, s), Qt::LocalTime);
}

class TimeViewTest : public ::testing::Test {
protected:
    void SetUp() override { plat::Clock::setFixedNow(at(12, 0, 0)); }
    void TearDown() override { plat::Clock::clearFixedNow(); }

    QLineEdit *field(QVTimeView &v) { return v.durationStepper()->findChild<QLineEdit *>(); }
    // Types over the field's selected text (clearing it first would already give the minimum).
    void type(QVTimeView &v, const QString &text)
    {
        v.show();
        QLineEdit *f = field(v);
        f->setFocus();
        f->selectAll();
        QTest::keyClicks(f, text);
    }
};

TEST_F(TimeViewTest, StartsWithTheNextMinuteAndOneMinute)
{
    plat::Clock::setFixedNow(at(10, 0, 20));
    QVTimeView v;
    EXPECT_FALSE(v.isShowingTimeView());
    EXPECT_EQ(v.datePicker()->time(), QTime(10, 1));
    EXPECT_EQ(v.duration(), 60.0);
    EXPECT_EQ(v.durationStepper()->objectName(), "mDurationStepper");
}

TEST_F(TimeViewTest, DurationsAreWholeMinutesAndTypedValuesAreClampedAtOnce)
{
    QVTimeView v;
    v.setMinStepperValue(1);
    v.setDuration(150);
    EXPECT_EQ(field(v)->text(), "2");
    EXPECT_EQ(v.duration(), 120.0);

    struct Case {
        const char *typed;
        const char *shown;
        double seconds;
    };
    const Case cases[] = {
        {"45", "45", 45 * 60.0},
        {"99999", "9999", 9999 * 60.0}, // above the maximum
        {"abc", "1", 60.0},              // not a number: the minimum
        {"0", "1", 60.0},                // below the minimum
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        type(v, c.typed);
        EXPECT_EQ(field(v)->text(), c.shown);
        EXPECT_EQ(v.duration(), c.seconds);
    }
}

TEST_F(TimeViewTest, OnlyTheUsersEditsSendTheAction)
{
    QVTimeView v;
    v.show();
    int actions = 0;
    // Without a receiver nothing is sent (and nothing breaks).
    type(v, "7");
    QObject::connect(&v, &QVTimeView::changed, [&](QVTimeView *sender) {
        EXPECT_EQ(sender, &v);
        ++actions;
    });
    v.setDuration(600);
    v.setDate(at(9, 0, 0));
    v.setMinStepperValue(3);
    EXPECT_EQ(actions, 0);
    type(v, "42");
    EXPECT_GE(actions, 1);
    const int typed = actions;
    v.durationStepper()->stepUp(); // the stepper's arrow
    EXPECT_EQ(actions, typed + 1);
    EXPECT_EQ(v.duration(), 43 * 60.0);
}

TEST_F(TimeViewTest, TimesOfDayMoveToTheNextMinuteAndReadAsToday)
{
    QVTimeView v;
    v.showTimeView();
    EXPECT_TRUE(v.isShowingTimeView());
    EXPECT_TRUE(v.timeView()->isVisibleTo(&v));
    EXPECT_FALSE(v.durationView()->isVisibleTo(&v));
    v.setDate(at(10, 15, 0));
    EXPECT_EQ(v.datePicker()->time(), QTime(10, 16));
    v.setDate(at(10, 15, 1));
    EXPECT_EQ(v.datePicker()->time(), QTime(10, 16));
    // A time shown for another day reads as today, even when that moment has passed.
    v.setDate(at(23, 29, 0, QDate(2001, 1, 1)));
    EXPECT_EQ(v.date(), at(23, 30, 0));
    v.datePicker()->setTime(QTime(8, 0));
    EXPECT_EQ(v.date(), at(8, 0, 0));
    v.showDurationView();
    EXPECT_FALSE(v.isShowingTimeView());
    EXPECT_TRUE(v.durationView()->isVisibleTo(&v));
}

} // namespace

// People click into a time field (or select it all) and type the time: digits overwrite the
// section under the cursor, move on when it is full, and a separator after that move skips
// nothing.
TEST(TimeField, TakesTypedDigitsWhereverTheCursorIs)
{
    enum Start { ClickInHours, ClickInMinutes, SelectAll };
    const struct {
        const char *what;
        Start start;
        QString typed;
        QTime expected;
    } cases[] = {
        {"hours, minutes and seconds with separators", SelectAll, "09:59:33", QTime(9, 59, 33)},
        {"digits only", SelectAll, "095933", QTime(9, 59, 33)},
        {"an hour past twelve", SelectAll, "13", QTime(13, 0, 0)},
        {"a click into the hours", ClickInHours, "0745", QTime(7, 45, 0)},
        {"a click into the minutes", ClickInMinutes, "30", QTime(11, 30, 0)},
        {"one digit, then the separator", SelectAll, "7:05", QTime(7, 5, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QVTimeField field;
        field.setDisplayFormat("HH:mm:ss");
        field.setTime(QTime(11, 0, 0));
        field.show();
        QLineEdit *edit = field.findChild<QLineEdit *>();
        ASSERT_TRUE(edit);
        field.setFocus();
        const QFontMetrics metrics(edit->font());
        // The text starts after the field's own margin; a click lands inside the section's digits.
        const int left = edit->contentsRect().left() + edit->textMargins().left() + 2; // QLineEdit's own margin
        switch (c.start) {
        case ClickInHours:
            QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(left + metrics.horizontalAdvance("1"), edit->height() / 2));
            break;
        case ClickInMinutes:
            QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(left + metrics.horizontalAdvance("11:0"), edit->height() / 2));
            break;
        case SelectAll:
            edit->selectAll();
            break;
        }
        QTest::keyClicks(&field, c.typed);
        EXPECT_EQ(field.time(), c.expected) << field.time().toString().toStdString();
    }
}
