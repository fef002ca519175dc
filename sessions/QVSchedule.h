#pragma once
// The recurrence engine: the next start of a recurring session from its first start, a rule
// string (a subset of the iCalendar RRULE value, "FREQ=..." first, parts joined by ";") and
// optional excluded dates. No state: every operation works on its arguments and plat::Clock.
//
// Dates are QDateTime instants read in the local time zone; occurrences move by whole calendar
// days, months or years and keep the first start's local clock time across daylight saving.
// "None" is an invalid QDateTime. "COUNT" ends a series of any frequency once that many
// occurrences have passed (excluded ones included). Every search ends: rules it cannot advance (an INTERVAL of 0
// or less, an unreadable UNTIL) answer none, and each walk is capped at kMaxSteps steps.
// Any thread.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QVSchedule {
public:
    // Recurrence types as the schedule editor numbers them.
    enum RecurrenceType { None = 0, Daily = 1, Weekly = 2, Monthly = 3, Yearly = 4 };

    // Steps one search takes at most before it answers none.
    static constexpr int kMaxSteps = 1'000'000;

    // The type named by the rule's "FREQ" entry (looked up by key, wherever it stands).
    static int recurrenceTypeFromString(const QString &rule);
    // Key -> value; a value with "," is a QStringList, else a QString. Parts that do not split
    // into exactly one key and one value are skipped; a later key replaces an earlier one.
    static QVariantMap dictionaryFromiCalString(const QString &rule);
    // The "INTERVAL" entry's integer value; 0 when absent.
    static int intervalFromString(const QString &rule);

    // The next start on or after now (a start that began under a minute ago still counts), the
    // first start itself when there is no rule (a null or empty string), or none.
    static QDateTime determineNextStartDate(const QDateTime &firstStart, const QString &rule,
                                            const QList<QDateTime> &excludeDates = {});

    // The searches, given the rule's parts after the frequency part.
    static QDateTime nextStartDateYearly(const QDateTime &firstStart, const QStringList &parts,
                                         const QList<QDateTime> &excludeDates);
    static QDateTime nextStartDateMonthly(const QDateTime &firstStart, const QStringList &parts,
                                          const QList<QDateTime> &excludeDates);
    static QDateTime nextStartDateWeekly(const QDateTime &firstStart, const QStringList &parts,
                                         const QList<QDateTime> &excludeDates);
    static QDateTime nextStartDateDaily(const QDateTime &firstStart, const QStringList &parts,
                                        const QList<QDateTime> &excludeDates);

    // Calendar helpers, computed in the local time zone.
    // The Sunday of the date's week at 00:00:00, and the Sunday after it.
    static QDateTime startOfWeek(const QDateTime &date);
    static QDateTime endOfWeek(const QDateTime &date);
    // The first of the date's month at 00:00:00, and the first of the next month.
    static QDateTime startOfMonth(const QDateTime &date);
    static QDateTime endOfMonth(const QDateTime &date);
    // Which of its weekday the date is within its month: 1 for days 1-7 ... 5 for days 29-31.
    static int numberOfDayOfWeek(const QDateTime &date);

    // Calendar arithmetic: years and months first (the day clamped to the month's length),
    // then days, hours, minutes and seconds as local wall-clock fields.
    static QDateTime dateByAdding(const QDateTime &date, int years, int months, int days,
                                  int hours = 0, int minutes = 0, int seconds = 0);

    // Integer value of text: leading spaces, an optional sign, then digits up to the first
    // other character; 0 without digits. Saturates instead of overflowing.
    static int intValue(const QString &text);
};
