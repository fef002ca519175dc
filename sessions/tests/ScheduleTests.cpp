/*
 * Checks the search for a recurring session's next start, and the calendar and parsing helpers
 * beside it, against dates worked out by hand. Most search cases are table rows: a shared helper
 * sets the clock, runs the search and compares both the date and its UTC offset. The rows depend
 * on the current time as much as on the rule, so a changed now can change the right answer. The
 * helpers are called directly, without a table row's clock setting.
 */
#include "QVSchedule.h"

#include "SessionTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

using namespace sessiontest;

namespace {

class ScheduleTest : public PinnedClock {};

// The last two members have defaults, so a row names a now or excluded dates only when it needs
// them; a row with exclusions must spell out now as well.
struct Case {
    const char *name;
    QString rule;
    QDateTime start;
    QDateTime expected; // invalid: none
    QDateTime now = examplesNow();
    QList<QDateTime> excluded = {};
};

void expectCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // Set again for each row, so a row with its own now does not affect the rows after it.
        plat::Clock::setFixedNow(c.now);
        const QDateTime got = QVSchedule::determineNextStartDate(c.start, c.rule, c.excluded);
        EXPECT_EQ(show(got), show(c.expected)) << c.name << ": " << c.rule.toStdString();
        // The offset is checked apart from the shown text, so the right clock time with the wrong
        // daylight-saving offset still fails.
        if (got.isValid() && c.expected.isValid()) {
            EXPECT_EQ(got.offsetFromUtc(), c.expected.offsetFromUtc()) << c.name;
        }
    }
}

TEST_F(ScheduleTest, WorkedExamples)
{
    // These answers fit a now of 20 March 2009, past 09:00. Every third day from the 1st runs 1,
    // 4, 7, 10, 13, 16, 19, 22. Every other week with Sunday as week start uses the weeks of 1, 15
    // and 29 March, hence Monday the 30th. The time in UNTIL does not extend the bound: 09:00 on
    // the 21st precedes 22:59:59Z that day, yet the row expects none. A month without the start's
    // day is skipped, so 31 January leads to 31 March.
    expectCases({
        {"daily every third day", "FREQ=DAILY;INTERVAL=3", local(2009, 3, 1, 9), local(2009, 3, 22, 9)},
        {"daily count reached", "FREQ=DAILY;INTERVAL=1;COUNT=5", local(2009, 3, 1, 9), {}},
        {"daily until the 22nd", "FREQ=DAILY;INTERVAL=1;UNTIL=20090322T225959Z", local(2009, 3, 1, 9),
         local(2009, 3, 21, 9)},
        {"daily until the 21st", "FREQ=DAILY;INTERVAL=1;UNTIL=20090321T225959Z", local(2009, 3, 1, 9), {}},
        {"weekly every other week", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU", local(2009, 3, 2, 20),
         local(2009, 3, 30, 20)},
        {"weekly count reached", "FREQ=WEEKLY;INTERVAL=1;COUNT=2;BYDAY=MO,WE;WKST=SU", local(2009, 3, 2, 20), {}},
        {"weekly future start", "FREQ=WEEKLY;INTERVAL=1;BYDAY=TU", local(2009, 3, 23, 9), local(2009, 3, 23, 9)},
        {"monthly 1st and 15th", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1,15", local(2009, 1, 15, 8),
         local(2009, 4, 1, 8)},
        {"monthly 30th every other month", "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=30", local(2009, 3, 15, 10),
         local(2009, 3, 30, 10)},
        {"monthly second Tuesday", "FREQ=MONTHLY;INTERVAL=1;BYDAY=2TU", local(2009, 1, 13, 18),
         local(2009, 4, 14, 18)},
        {"monthly last Friday", "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR", local(2009, 1, 30, 18),
         local(2009, 3, 27, 18)},
        {"monthly on the start's day", "FREQ=MONTHLY;INTERVAL=1", local(2009, 1, 31, 7), local(2009, 3, 31, 7)},
        {"yearly first Sunday of March", "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=1SU", local(2008, 3, 2, 7),
         local(2010, 3, 7, 7)},
    });
}

// Rules whose answers differ from a search that reads daily parts by position and bounds yearly
// series by the first start's year.
TEST_F(ScheduleTest, PartsAreReadByKeyAndYearlySeriesOutliveTheirThirdYear)
{
    // A plain yearly search looks two years past now, here to 20 March 2011. Every other year from
    // 2004 reaches June 2010 and is found; every third year from 2005 gives 2008 and then June
    // 2011, which is too late, so none. With UNTIL=20090330 and INTERVAL=2 the odd days of March
    // are hit, and the 21st is the first one still ahead.
    expectCases({
        {"COUNT is a count, not the interval", "FREQ=DAILY;COUNT=5", local(2009, 3, 1, 9), {}},
        {"UNTIL before INTERVAL", "FREQ=DAILY;UNTIL=20090330;INTERVAL=2", local(2009, 3, 1, 9),
         local(2009, 3, 21, 9)},
        {"UNTIL before INTERVAL, bound passed", "FREQ=DAILY;UNTIL=20090320;INTERVAL=2", local(2009, 3, 1, 9), {}},
        {"daily without INTERVAL", "FREQ=DAILY", local(2009, 3, 1, 9), local(2009, 3, 21, 9)},
        {"plain yearly in its fifth year", "FREQ=YEARLY;INTERVAL=1", local(2005, 6, 1, 7), local(2009, 6, 1, 7)},
        {"plain yearly every other year", "FREQ=YEARLY;INTERVAL=2", local(2004, 6, 1, 7), local(2010, 6, 1, 7)},
        {"plain yearly every fourth year", "FREQ=YEARLY;INTERVAL=4", local(2005, 6, 1, 7), local(2009, 6, 1, 7)},
        {"plain yearly beyond now + 2 years", "FREQ=YEARLY;INTERVAL=3", local(2005, 6, 1, 7), {}},
        {"yearly with a month, twenty years on", "FREQ=YEARLY;BYMONTH=6;BYDAY=1MO", local(1989, 6, 5, 7),
         local(2009, 6, 1, 7)},
    });
}

// A yearly series from 29 February comes back on the next 29 February, with or without its month.
TEST_F(ScheduleTest, TheTwentyNinthOfFebruaryComesBackInLeapYears)
{
    // From this now, 29 February 2012 still lies within the two-year horizon. Every other year
    // from 2008 meets 2010 first, which has no such day, and must go on to 2012 rather than settle
    // for the 28th.
    const QDateTime now = local(2010, 3, 20, 12);
    expectCases({
        {"plain yearly", "FREQ=YEARLY;INTERVAL=1", local(2008, 2, 29, 8), local(2012, 2, 29, 8), now},
        {"yearly in February", "FREQ=YEARLY;INTERVAL=1;BYMONTH=2", local(2008, 2, 29, 8), local(2012, 2, 29, 8), now},
        {"plain yearly, no interval", "FREQ=YEARLY", local(2008, 2, 29, 8), local(2012, 2, 29, 8), now},
        {"every fourth year", "FREQ=YEARLY;INTERVAL=4", local(2004, 2, 29, 8), local(2012, 2, 29, 8), now},
        {"every other year", "FREQ=YEARLY;INTERVAL=2", local(2008, 2, 29, 8), local(2012, 2, 29, 8), now},
        {"the 28th stays the 28th", "FREQ=YEARLY;INTERVAL=1", local(2008, 2, 28, 8), local(2011, 2, 28, 8), now},
    });
}

TEST_F(ScheduleTest, RulesThatCannotAdvanceAnswerNone)
{
    // A valid daily rule from this start gives 21 March, so a none here comes from the bad part. A
    // missing INTERVAL counts as 1, but zero, a negative or a non-number ends the series. An
    // unreadable UNTIL also ends it instead of leaving it unbounded, even with no "=" after the
    // key.
    const QDateTime start = local(2009, 3, 1, 9);
    for (const char *rule :
         {"FREQ=DAILY;INTERVAL=0", "FREQ=DAILY;INTERVAL=-2", "FREQ=DAILY;INTERVAL=x", "FREQ=WEEKLY;INTERVAL=0",
          "FREQ=WEEKLY;INTERVAL=-1;BYDAY=MO", "FREQ=MONTHLY;INTERVAL=0", "FREQ=MONTHLY;INTERVAL=-3;BYDAY=2TU",
          "FREQ=YEARLY;INTERVAL=0", "FREQ=YEARLY;INTERVAL=-1;BYMONTH=3", "FREQ=DAILY;UNTIL=2009",
          "FREQ=WEEKLY;UNTIL=tomorrow", "FREQ=MONTHLY;UNTIL=20091399", "FREQ=YEARLY;UNTIL=", "FREQ=DAILY;UNTIL"})
        EXPECT_FALSE(QVSchedule::determineNextStartDate(start, rule).isValid()) << rule;
}

TEST_F(ScheduleTest, EverySearchEndsOnHostileRules)
{
    QString manyParts = QStringLiteral("FREQ=WEEKLY");
    for (int i = 0; i < 5000; ++i)
        manyParts += QStringLiteral(";BYDAY=MO,TU;X=%1").arg(i);
    // Coming back at all is the main check. The rows combine the largest int as count or interval,
    // days and months that never match, and starts some 22,000 years back, about eight million
    // daily steps away.
    const std::vector<std::pair<QString, QDateTime>> cases{
        {"FREQ=DAILY;INTERVAL=1;COUNT=2147483647", local(1900, 1, 1, 9)},
        {"FREQ=DAILY;INTERVAL=2147483647", local(2009, 3, 1, 9)},
        {"FREQ=MONTHLY;INTERVAL=2147483647;BYMONTHDAY=40", local(2009, 3, 1, 9)},
        {"FREQ=YEARLY;INTERVAL=2147483647;BYMONTH=13", local(2009, 3, 1, 9)},
        {"FREQ=YEARLY;BYMONTHDAY=15", local(2008, 3, 2, 7)},
        {"FREQ=WEEKLY;BYDAY=XX", QDateTime(QDate(-20000, 1, 1), QTime(9, 0), Qt::LocalTime)},
        {"FREQ=MONTHLY;BYMONTHDAY=31", QDateTime(QDate(-20000, 1, 1), QTime(9, 0), Qt::LocalTime)},
        {"FREQ=DAILY;UNTIL=99991231", QDateTime(QDate(-20000, 1, 1), QTime(9, 0), Qt::LocalTime)},
        {manyParts, local(2009, 3, 2, 9)},
    };
    // Either outcome is accepted, but a date that is found may lie at most 60 seconds before now.
    // The rule is cut to 60 characters because manyParts would flood the message.
    for (const auto &[rule, start] : cases) {
        const QDateTime got = QVSchedule::determineNextStartDate(start, rule);
        if (got.isValid()) {
            EXPECT_GE(got, examplesNow().addSecs(-60)) << rule.left(60).toStdString();
        }
    }
    // A month number 15 never matches.
    EXPECT_FALSE(QVSchedule::determineNextStartDate(local(2008, 3, 2, 7), "FREQ=YEARLY;BYMONTHDAY=15").isValid());
    // Repeating BYDAY changes nothing: Mondays and Tuesdays from 2 March next fall on Monday the
    // 23rd.
    EXPECT_EQ(show(QVSchedule::determineNextStartDate(local(2009, 3, 2, 9), manyParts)),
              show(local(2009, 3, 23, 9)));
}

TEST_F(ScheduleTest, EdgeCases)
{
    const QDateTime past = local(2001, 5, 5, 5);
    // No rule: the first start unchanged, even in the past.
    EXPECT_EQ(QVSchedule::determineNextStartDate(past, QString()), past);
    EXPECT_EQ(QVSchedule::determineNextStartDate(past, QStringLiteral("")), past);
    // The frequency must come first.
    EXPECT_FALSE(QVSchedule::determineNextStartDate(past, "INTERVAL=1;FREQ=DAILY").isValid());
    EXPECT_FALSE(QVSchedule::determineNextStartDate(past, "FREQ=HOURLY").isValid());

    // Inside the 60-second grace, so a start just missed is still returned; the plain yearly row
    // is the exception and moves on a year.
    const QDateTime halfMinuteAgo = examplesNow().addSecs(-30);
    // Monthly and yearly counts include the start: 15 January, 1 and 15 February, 1 and 15 March
    // make five, so 1 April needs COUNT=6. An excluded date uses up a count too: with 23 March
    // excluded as the seventh, COUNT=7 has nothing left and COUNT=8 gives the 25th. From Sunday
    // midnight, 1, 8, 15 and 22 March make four; counting a boundary day in two windows would end
    // that series early.
    expectCases({
        {"daily, 30 s ago", "FREQ=DAILY;INTERVAL=1", halfMinuteAgo, halfMinuteAgo},
        {"weekly, 30 s ago", "FREQ=WEEKLY;INTERVAL=1;BYDAY=FR", halfMinuteAgo, halfMinuteAgo},
        {"monthly, 30 s ago", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=20", halfMinuteAgo, halfMinuteAgo},
        {"plain yearly, 30 s ago", "FREQ=YEARLY;INTERVAL=1", halfMinuteAgo, halfMinuteAgo.addYears(1)},
        {"future start off BYDAY", "FREQ=WEEKLY;BYDAY=TU", local(2009, 3, 23, 9), local(2009, 3, 23, 9)},
        {"future start off BYMONTHDAY", "FREQ=MONTHLY;BYMONTHDAY=1", local(2009, 3, 23, 9),
         local(2009, 3, 23, 9)},
        {"future start excluded", "FREQ=WEEKLY;BYDAY=TU", local(2009, 3, 23, 9), local(2009, 3, 24, 9),
         examplesNow(), {local(2009, 3, 23, 9)}},
        {"daily excluded today", "FREQ=DAILY", local(2009, 3, 1, 13), local(2009, 3, 21, 13), examplesNow(),
         {local(2009, 3, 20, 13)}},
        // The UNTIL date itself: no occurrence daily and weekly; monthly and yearly only at 00:00.
        {"daily on the UNTIL date", "FREQ=DAILY;UNTIL=20090321", local(2009, 3, 1, 0), {}},
        {"weekly on the UNTIL date", "FREQ=WEEKLY;BYDAY=SA;UNTIL=20090321", local(2009, 3, 7, 0), {}},
        {"monthly on the UNTIL date at midnight", "FREQ=MONTHLY;UNTIL=20090321", local(2009, 1, 21, 0),
         local(2009, 3, 21, 0)},
        {"monthly on the UNTIL date later", "FREQ=MONTHLY;UNTIL=20090321", local(2009, 1, 21, 7), {}},
        {"yearly on the UNTIL date at midnight", "FREQ=YEARLY;UNTIL=20090321", local(2008, 3, 21, 0),
         local(2009, 3, 21, 0)},
        // Weekly COUNT counts every selected day passed (2, 4, 9, 11, 16, 18 March), not the Sunday start.
        {"weekly count, start not counted", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=7", local(2009, 3, 1, 9),
         local(2009, 3, 23, 9)},
        {"weekly count reached", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=6", local(2009, 3, 1, 9), {}},
        {"weekly count counts exclusions", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=7", local(2009, 3, 1, 9), {},
         examplesNow(), {local(2009, 3, 23, 9)}},
        {"weekly count, one more", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=8", local(2009, 3, 1, 9), local(2009, 3, 25, 9),
         examplesNow(), {local(2009, 3, 23, 9)}},
        // COUNT bounds monthly and yearly series too, counting occurrences passed over.
        {"monthly count reached", "FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=5", local(2009, 1, 15, 8), {}},
        {"monthly count, one more", "FREQ=MONTHLY;BYMONTHDAY=1,15;COUNT=6", local(2009, 1, 15, 8),
         local(2009, 4, 1, 8)},
        {"monthly weekday count reached", "FREQ=MONTHLY;BYDAY=2TU;COUNT=3", local(2009, 1, 13, 18), {}},
        {"monthly weekday count, one more", "FREQ=MONTHLY;BYDAY=2TU;COUNT=4", local(2009, 1, 13, 18),
         local(2009, 4, 14, 18)},
        {"yearly count reached", "FREQ=YEARLY;COUNT=4", local(2005, 6, 1, 7), {}},
        {"yearly count, one more", "FREQ=YEARLY;COUNT=5", local(2005, 6, 1, 7), local(2009, 6, 1, 7)},
        {"monthly 31st skips April", "FREQ=MONTHLY;BYMONTHDAY=31", local(2008, 12, 31, 7), local(2009, 5, 31, 7),
         local(2009, 4, 2, 12)},
        {"last Friday of a month with five", "FREQ=MONTHLY;BYDAY=-1FR", local(2009, 1, 30, 18),
         local(2009, 5, 29, 18), local(2009, 5, 2, 12)},
        // A start at midnight: the next window's first day belongs to the next window only.
        {"every other week from a Sunday midnight", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU", local(2009, 3, 1, 0),
         local(2009, 3, 29, 0)},
        {"every other month from the first at midnight", "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=1",
         local(2009, 1, 1, 0), local(2009, 5, 1, 0)},
        {"weekly count from a Sunday midnight", "FREQ=WEEKLY;BYDAY=SU;COUNT=4", local(2009, 3, 1, 0),
         local(2009, 3, 22, 0)},
    });
}

// The 02:30 row has its now at noon on 29 March, past the night when 02:30 does not exist, so the
// next Sunday is 5 April.
TEST_F(ScheduleTest, OccurrencesKeepTheirClockTimeAcrossDaylightSaving)
{
    // Berlin moves from +01:00 to +02:00 on 29 March 2009 and back on 25 October.
    expectCases({
        {"daily into summer time", "FREQ=DAILY", local(2009, 3, 20, 9), local(2009, 3, 29, 9), local(2009, 3, 28, 12)},
        {"weekly into summer time", "FREQ=WEEKLY;BYDAY=SU", local(2009, 3, 1, 2, 30), local(2009, 4, 5, 2, 30),
         local(2009, 3, 29, 12)},
        {"monthly into winter time", "FREQ=MONTHLY;BYMONTHDAY=26", local(2009, 6, 26, 23, 15),
         local(2009, 10, 26, 23, 15), local(2009, 10, 1, 12)},
    });
    EXPECT_EQ(local(2009, 3, 29, 9).offsetFromUtc(), 7200);
    EXPECT_EQ(local(2009, 3, 20, 9).offsetFromUtc(), 3600);
    const QDateTime later = QVSchedule::dateByAdding(local(2009, 3, 28, 20), 0, 0, 1);
    EXPECT_EQ(later, local(2009, 3, 29, 20));
    // The clock time is kept, not the elapsed time: that night is an hour short, so one day later
    // is 23 hours away.
    EXPECT_EQ(local(2009, 3, 28, 20).secsTo(later), 23 * 3600);
}

TEST_F(ScheduleTest, CalendarHelpers)
{
    const QDateTime friday = local(2009, 3, 20, 12, 34, 56);
    EXPECT_EQ(QVSchedule::startOfWeek(friday), local(2009, 3, 15));
    // Ends are exclusive: the end of a week or month is the first midnight of the next one. Weeks
    // start on Sunday.
    EXPECT_EQ(QVSchedule::endOfWeek(friday), local(2009, 3, 22));
    EXPECT_EQ(QVSchedule::startOfWeek(local(2009, 3, 15, 8)), local(2009, 3, 15));
    EXPECT_EQ(QVSchedule::startOfMonth(friday), local(2009, 3, 1));
    EXPECT_EQ(QVSchedule::endOfMonth(friday), local(2009, 4, 1));
    EXPECT_EQ(QVSchedule::endOfMonth(local(2009, 12, 31, 23)), local(2010, 1, 1));
    // Counts which occurrence of its weekday a day is, so only the day number matters: 1 to 7 give
    // 1, 8 gives 2, 29 gives 5.
    for (auto [day, n] : {std::pair{1, 1}, {7, 1}, {8, 2}, {14, 2}, {15, 3}, {22, 4}, {28, 4}, {29, 5}, {31, 5}})
        EXPECT_EQ(QVSchedule::numberOfDayOfWeek(local(2009, 3, day, 10)), n) << day;

    // Months first with the day clamped, then days and clock fields.
    EXPECT_EQ(QVSchedule::dateByAdding(local(2009, 1, 31, 7), 0, 1, 0), local(2009, 2, 28, 7));
    EXPECT_EQ(QVSchedule::dateByAdding(local(2008, 1, 31, 7), 0, 1, 0), local(2008, 2, 29, 7));
    // Years and months are added together before the day is clamped. Clamping after the year alone
    // would pass through 28 February 2009 and end on 28 March.
    EXPECT_EQ(QVSchedule::dateByAdding(local(2008, 2, 29, 7), 1, 1, 0), local(2009, 3, 29, 7));
    // Months go first: 1 February, then a day back to 31 January. The other order would give 28
    // January.
    EXPECT_EQ(QVSchedule::dateByAdding(local(2009, 3, 1, 7), 0, -1, -1), local(2009, 1, 31, 7));
    EXPECT_EQ(QVSchedule::dateByAdding(local(2009, 3, 1, 23, 30), 0, 0, 0, 1, 45, 5), local(2009, 3, 2, 1, 15, 5));
    EXPECT_EQ(QVSchedule::dateByAdding(local(2009, 3, 1, 0, 10), 0, 0, 0, 0, -20), local(2009, 2, 28, 23, 50));

    // Month arithmetic agrees with Qt's own, also across the missing year 0.
    for (int year : {-2, -1, 1, 2, 2008, 2009}) {
        // QDate has no year 0, so two months back from January of year 1 is November of year -1.
        // Days 29 and 31 also exercise the clamping.
        for (int day : {1, 29, 31}) {
            const QDate base(year, 1, day);
            for (int months = -30; months <= 30; months += 7) {
                const QDateTime got = QVSchedule::dateByAdding(QDateTime(base, QTime(12, 0), Qt::LocalTime), 0, months, 0);
                EXPECT_EQ(got.date(), base.addMonths(months)) << year << "-01-" << day << " + " << months;
            }
        }
    }
}

TEST_F(ScheduleTest, RuleParsing)
{
    const QVariantMap d = QVSchedule::dictionaryFromiCalString("FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE");
    EXPECT_EQ(d.value("FREQ"), QVariant(QStringLiteral("WEEKLY")));
    EXPECT_EQ(d.value("INTERVAL"), QVariant(QStringLiteral("1")));
    // A value with a comma becomes a string list, while a single value stays a plain string, so
    // readers of BYDAY must handle both.
    EXPECT_EQ(d.value("BYDAY").toStringList(), (QStringList{"MO", "WE"}));
    EXPECT_EQ(QVSchedule::dictionaryFromiCalString("BYDAY=MO").value("BYDAY"), QVariant(QStringLiteral("MO")));
    // A part needs exactly one "=": "B" and "C=2=3" are dropped. A repeated key keeps its last
    // value, and an empty key is kept.
    const QVariantMap odd = QVSchedule::dictionaryFromiCalString("A=1;B;C=2=3;A=4;=5");
    EXPECT_EQ(odd.value("A"), QVariant(QStringLiteral("4")));
    EXPECT_FALSE(odd.contains("B"));
    EXPECT_FALSE(odd.contains("C"));
    EXPECT_EQ(odd.value(""), QVariant(QStringLiteral("5")));

    // FREQ is found in any position here, whereas determineNextStartDate answers none unless it
    // comes first.
    const std::vector<std::pair<const char *, int>> types{
        {"FREQ=DAILY;INTERVAL=1", 1}, {"INTERVAL=1;FREQ=DAILY", 1}, {"FREQ=WEEKLY", 2}, {"FREQ=MONTHLY", 3},
        {"FREQ=YEARLY", 4}, {"FREQ=HOURLY", 0}, {"INTERVAL=2", 0}, {"", 0}};
    for (const auto &[rule, type] : types)
        EXPECT_EQ(QVSchedule::recurrenceTypeFromString(rule), type) << rule;
    EXPECT_EQ(QVSchedule::recurrenceTypeFromString(QString()), 0);
    EXPECT_EQ(QVSchedule::intervalFromString("FREQ=DAILY;INTERVAL=7"), 7);
    // A missing interval reads as 0, the same as an explicit 0, although the search treats the two
    // differently.
    EXPECT_EQ(QVSchedule::intervalFromString("FREQ=DAILY"), 0);

    // Leading spaces and one sign are accepted, and reading stops at the first non-digit, so "- 3"
    // gives 0. Values too large for an int stop at its limits instead of wrapping.
    const std::vector<std::pair<const char *, int>> numbers{
        {"12", 12},   {"  12abc", 12}, {"-3", -3}, {"+7", 7}, {"abc", 0}, {"", 0}, {"- 3", 0},
        {"99999999999", std::numeric_limits<int>::max()}, {"-99999999999", std::numeric_limits<int>::min()}};
    for (const auto &[text, value] : numbers)
        EXPECT_EQ(QVSchedule::intValue(text), value) << text;
}

} // namespace
