/*
 * Finds the next occurrence of a repeating event from its first start, its rule text and its
 * excluded dates. determineNextStartDate picks a search by frequency; the search reads the shared
 * rule parts with readRuleParts and then moves a Walk, which is a local day at the first start's
 * clock time. It ends at an occurrence that is still due, or with an invalid date once the count,
 * the bound or the step limit is reached. Days are Julian day numbers and instants are
 * milliseconds since the epoch. The other methods read rule text or do calendar arithmetic in
 * local time.
 */
#include "QVSchedule.h"

#include "Clock.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace {

// The order has to match weekday(), where Sunday is 0, because the searches compare these
// positions with it.
const std::array<QString, 7> kDayCodes{QStringLiteral("SU"), QStringLiteral("MO"), QStringLiteral("TU"),
                                       QStringLiteral("WE"), QStringLiteral("TH"), QStringLiteral("FR"),
                                       QStringLiteral("SA")};

// Needs the exact two-letter code; -1 means that it is none of the seven.
int dayCodeIndex(const QString &code)
{
    for (int i = 0; i < 7; ++i)
        if (code == kDayCodes[size_t(i)])
            return i;
    return -1;
}

// Sunday = 0.
int weekday(const QDate &d) { return d.dayOfWeek() % 7; }

// Months added with the day clamped to the new month's length, in constant time (QDate's own
// walks month by month). Years count without a year 0, as QDate's do.
QDate addMonths(const QDate &d, qint64 months)
{
    if (!d.isValid())
        return {};
    const qint64 year = d.year() < 0 ? d.year() + 1 : d.year(); // astronomical: 0 is 1 BC
    // Months are counted from year 0. 31 January 2024 plus 1 month gives 2024 * 12 + 0 + 1 =
    // 24289, which is year 2024 and month 2; the day is then cut to 29.
    const qint64 index = year * 12 + (d.month() - 1) + months;
    // Rounds down below zero too, since plain division would round towards zero. Index -1 gives
    // year -1 and month 12.
    const qint64 y = index >= 0 ? index / 12 : -((-index + 11) / 12);
    const int m = int(index - y * 12) + 1;
    const qint64 qy = y <= 0 ? y - 1 : y;
    // Keeps the year well inside int before the casts below; beyond that the answer is an invalid
    // date.
    if (qy < std::numeric_limits<int>::min() / 2 || qy > std::numeric_limits<int>::max() / 2)
        return {};
    const QDate first(int(qy), m, 1);
    return QDate(int(qy), m, std::min(d.day(), first.daysInMonth()));
}

// The instant of a local date and clock time. A clock time that the day lacks (skipped by a
// daylight-saving change) is taken as the same time of day counted past the change.
QDateTime localDateTime(const QDate &d, const QTime &t)
{
    QDateTime dt(d, t, Qt::LocalTime);
    if (!dt.isValid())
        dt = QDateTime::fromMSecsSinceEpoch(dt.toMSecsSinceEpoch(), Qt::LocalTime);
    return dt;
}

qint64 localJulianDay(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime).date().toJulianDay();
}

QString valueOf(const QString &part)
{
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : part.mid(eq + 1);
}

// The eight digits of an UNTIL value before its first "T", as a local date; invalid otherwise.
QDate untilDate(const QString &value)
{
    const QString digits = value.section(QLatin1Char('T'), 0, 0);
    if (digits.size() != 8)
        return {};
    // isDigit also accepts digits of other scripts, hence the limit to ASCII.
    for (QChar c : digits)
        if (!c.isDigit() || c.unicode() > 127)
            return {};
    // Eight digits may still name no day, such as 20240231; the date is then invalid and
    // readRuleParts rejects the rule.
    return QDate(digits.left(4).toInt(), digits.mid(4, 2).toInt(), digits.mid(6, 2).toInt());
}

// An instant with its local day, so that most comparisons with a candidate need only day numbers:
// local offsets differ by less than a day, so days two apart decide without converting.
struct Mark {
    qint64 msecs = 0;
    qint64 day = 0;
    static Mark of(qint64 ms) { return {ms, localJulianDay(ms)}; }
};

// The candidate of a search: a local day at the first start's clock time.
struct Walk {
    QTime time;
    qint64 day = 0;
    std::vector<qint64> excluded;     // sorted instants
    std::vector<qint64> excludedDays; // sorted local days of them
    qint64 nowDay = 0;                // local day of now when the search began
    int steps = 0;

    // The start must be valid, which each search checks first. It is converted to local time
    // because the walk repeats the local clock time.
    Walk(const QDateTime &start, const QList<QDateTime> &exclude)
    {
        const QDateTime local = start.toLocalTime();
        time = local.time();
        day = local.date().toJulianDay();
        for (const QDateTime &d : exclude) {
            // An invalid date has no instant that could be compared.
            if (!d.isValid())
                continue;
            excluded.push_back(d.toMSecsSinceEpoch());
            excludedDays.push_back(localJulianDay(d.toMSecsSinceEpoch()));
        }
        // Both lists must be sorted for the binary searches in isExcluded.
        std::sort(excluded.begin(), excluded.end());
        std::sort(excludedDays.begin(), excludedDays.end());
        nowDay = localJulianDay(plat::Clock::nowMSecs());
    }

    QDate date() const { return QDate::fromJulianDay(day); }
    // Built anew from day and clock time, not by adding 24 hours, so the clock time stays the same
    // when daylight saving changes.
    qint64 msecs() const { return localDateTime(date(), time).toMSecsSinceEpoch(); }
    QDateTime dateTime() const { return localDateTime(date(), time); }
    void setDate(const QDate &d) { day = d.toJulianDay(); }

    // -1, 0 or 1 as the candidate lies before, at or after the instant.
    int compare(const Mark &m) const
    {
        // For a mark on day 100, days up to 98 and from 102 on are decided here; 99 to 101 need
        // the exact instant.
        if (day < m.day - 1)
            return -1;
        if (day > m.day + 1)
            return 1;
        const qint64 c = msecs();
        return c < m.msecs ? -1 : (c > m.msecs ? 1 : 0);
    }
    // Now is read afresh at every test; it only moves forward, so a candidate days behind the
    // day the search began is behind it still.
    int compareNow(qint64 offsetMSecs) const
    {
        // The margin of two days also covers the offsets of a minute that the callers pass.
        if (day < nowDay - 2)
            return -1;
        return compare(Mark::of(plat::Clock::nowMSecs() + offsetMSecs));
    }
    // The negative offset moves now back: a start 30 seconds ago still counts, one 90 seconds ago
    // does not.
    bool isCurrent() const { return compareNow(-60000) >= 0; }      // at most a minute ago
    bool isStrictlyFuture() const { return compareNow(0) > 0; }
    bool isNotPast() const { return compareNow(0) >= 0; }
    bool isExcluded() const
    {
        // Looks for an excluded day next to or on the candidate's day first, which spares the
        // conversion to an instant for the rest. The final match is exact, so an excluded date at
        // another clock time has no effect.
        auto it = std::lower_bound(excludedDays.begin(), excludedDays.end(), day - 1);
        if (it == excludedDays.end() || *it > day + 1)
            return false;
        return std::binary_search(excluded.begin(), excluded.end(), msecs());
    }
    // True when the walk must give up: too many steps, or a date beyond the calendar's range.
    bool tooManySteps() { return ++steps > QVSchedule::kMaxSteps || !date().isValid(); }
};

// Used when the rule has no UNTIL, so that an endless series still ends its search.
Mark defaultBound() { return Mark::of(plat::Clock::now().addYears(2).toMSecsSinceEpoch()); }

Mark midnightOf(const QDate &d) { return Mark::of(localDateTime(d, QTime(0, 0)).toMSecsSinceEpoch()); }

// The parts every search shares, read by key, so their order does not matter and a missing
// INTERVAL means 1. Other parts go to `other`. False when UNTIL names no date or INTERVAL is below 1.
struct RuleParts {
    qint64 interval = 1;
    std::optional<qint64> count;
    std::optional<QDate> until;
};

// Expects the parts without the frequency. Names are matched by their beginning, and where a part
// is repeated the last one counts.
template <typename Other>
bool readRuleParts(const QStringList &parts, RuleParts &out, Other other)
{
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("INTERVAL"))) {
            out.interval = QVSchedule::intValue(valueOf(part));
        } else if (part.startsWith(QLatin1String("COUNT"))) {
            out.count = QVSchedule::intValue(valueOf(part));
        } else if (part.startsWith(QLatin1String("UNTIL"))) {
            out.until = untilDate(valueOf(part));
            if (!out.until->isValid())
                return false;
        } else {
            other(part);
        }
    }
    // The searches divide by the interval and step by it, so 0 would fail or stand still. An
    // INTERVAL without digits reads as 0 and is refused here as well.
    return out.interval >= 1;
}

} // namespace

// Reads the number at the beginning and ignores what follows: " -5SU" gives -5, and text without a
// leading number gives 0.
int QVSchedule::intValue(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text.at(i) == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+'))) {
        negative = text.at(i) == QLatin1Char('-');
        ++i;
    }
    qint64 v = 0;
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            break;
        // Capped at every digit, so a long run of digits cannot overflow. The cap is one above the
        // largest int, which lets "-2147483648" come out exactly.
        v = std::min<qint64>(v * 10 + (c - u'0'), qint64(std::numeric_limits<int>::max()) + 1);
    }
    if (negative)
        v = -v;
    return int(std::clamp<qint64>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

QVariantMap QVSchedule::dictionaryFromiCalString(const QString &rule)
{
    QVariantMap dict;
    for (const QString &part : rule.split(QLatin1Char(';'))) {
        const QStringList kv = part.split(QLatin1Char('='));
        // Parts without exactly one "=" are dropped.
        if (kv.size() != 2)
            continue;
        const QStringList items = kv.at(1).split(QLatin1Char(','));
        // "FREQ=WEEKLY;BYDAY=MO,WE" gives FREQ as text and BYDAY as a list of two; callers have to
        // expect either form.
        dict.insert(kv.at(0), items.size() > 1 ? QVariant(items) : QVariant(kv.at(1)));
    }
    return dict;
}

int QVSchedule::recurrenceTypeFromString(const QString &rule)
{
    const QString freq = dictionaryFromiCalString(rule).value(QStringLiteral("FREQ")).toString();
    if (freq.endsWith(QLatin1String("DAILY")))
        return Daily;
    if (freq.endsWith(QLatin1String("WEEKLY")))
        return Weekly;
    if (freq.endsWith(QLatin1String("MONTHLY")))
        return Monthly;
    if (freq.endsWith(QLatin1String("YEARLY")))
        return Yearly;
    return None;
}

int QVSchedule::intervalFromString(const QString &rule)
{
    // A rule without INTERVAL gives 0 here, whereas the searches take it as 1.
    return intValue(dictionaryFromiCalString(rule).value(QStringLiteral("INTERVAL")).toString());
}

QDateTime QVSchedule::determineNextStartDate(const QDateTime &firstStart, const QString &rule,
                                             const QList<QDateTime> &excludeDates)
{
    // Without a rule the first start is the answer, even when it is past or invalid, so this test
    // comes before the validity test.
    if (rule.isEmpty())
        return firstStart;
    if (!firstStart.isValid())
        return {};
    // The frequency is looked for in the first part only; the parts after it may come in any
    // order. Matching its end lets "FREQ=DAILY" pass without cutting off the key.
    QStringList parts = rule.split(QLatin1Char(';'));
    const QString freq = parts.takeFirst();
    if (freq.endsWith(QLatin1String("DAILY")))
        return nextStartDateDaily(firstStart, parts, excludeDates);
    if (freq.endsWith(QLatin1String("WEEKLY")))
        return nextStartDateWeekly(firstStart, parts, excludeDates);
    if (freq.endsWith(QLatin1String("MONTHLY")))
        return nextStartDateMonthly(firstStart, parts, excludeDates);
    if (freq.endsWith(QLatin1String("YEARLY")))
        return nextStartDateYearly(firstStart, parts, excludeDates);
    return {};
}

QDateTime QVSchedule::nextStartDateDaily(const QDateTime &firstStart, const QStringList &parts,
                                         const QList<QDateTime> &excludeDates)
{
    if (!firstStart.isValid())
        return {};
    Walk w(firstStart, excludeDates);
    RuleParts rule;
    if (!readRuleParts(parts, rule, [](const QString &) {}))
        return {};
    const auto interval = rule.interval;
    const std::optional<qint64> count = rule.count;
    const Mark bound = rule.until ? Mark::of(localDateTime(*rule.until, w.time).toMSecsSinceEpoch()) : defaultBound();
    const Mark farFuture = Mark::of(QDateTime(QDate(4001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());

    // The number of the occurrence the walk stands on; the first start is 1.
    qint64 n = 1;
    for (;;) {
        // Occurrences days behind now are neither current nor at the bound: pass them in one go.
        const qint64 skip = std::min((w.nowDay - 3 - w.day) / interval, (bound.day - 2 - w.day) / interval);
        // With interval 3 and a start 100 days before now, (100 - 3) / 3 = 32 occurrences are
        // passed, which leaves the walk 4 days behind. A start still to come gives no positive
        // skip.
        if (skip > 0) {
            // The jump passes occurrences n to n + skip - 1. With n = 1, skip = 32 and COUNT=10
            // the last one lies among them, so the series is over.
            if (count && *count >= n && *count <= n + skip - 1)
                return {};
            w.day += skip * interval;
            n += skip;
        }
        if (w.isCurrent() && !w.isExcluded())
            return w.compare(bound) >= 0 ? QDateTime() : w.dateTime();
        // The occurrence just rejected was the last one allowed. Excluded occurrences use up the
        // count too.
        if (count && n == *count)
            return {};
        w.day += interval;
        ++n;
        // tooManySteps comes first because it also counts the step, and it stops at an invalid
        // date before that date is compared.
        if (w.tooManySteps() || w.compare(farFuture) >= 0 || w.compare(bound) >= 0)
            return {};
    }
}

QDateTime QVSchedule::nextStartDateWeekly(const QDateTime &firstStart, const QStringList &parts,
                                          const QList<QDateTime> &excludeDates)
{
    if (!firstStart.isValid())
        return {};
    Walk w(firstStart, excludeDates);
    std::array<bool, 7> selected{};
    bool anySelected = false;
    RuleParts rule;
    if (!readRuleParts(parts, rule, [&](const QString &part) {
            if (part.startsWith(QLatin1String("BYDAY"))) {
                for (const QString &item : valueOf(part).split(QLatin1Char(','))) {
                    // "MO,WE,FR" selects positions 1, 3 and 5; an item that begins with no known
                    // code is ignored.
                    for (int i = 0; i < 7; ++i) {
                        if (item.startsWith(kDayCodes[size_t(i)])) {
                            selected[size_t(i)] = anySelected = true;
                            break;
                        }
                    }
                }
            }
        }))
        return {};
    const auto interval = rule.interval;
    const std::optional<qint64> count = rule.count;
    const Mark bound = rule.until ? midnightOf(*rule.until) : defaultBound();
    // Without a usable BYDAY the series repeats on the weekday of the first start.
    if (!anySelected)
        selected[size_t(weekday(w.date()))] = true;
    // A first start still to come is the answer by itself, before weekdays, count or bound are
    // looked at.
    if (w.isStrictlyFuture() && !w.isExcluded())
        return w.dateTime();

    // The window is one week from Sunday; its end is the next window's start and belongs to it.
    qint64 windowStart = w.day - weekday(w.date());
    qint64 n = 0;
    for (;;) {
        const bool onSelectedDay = selected[size_t(weekday(w.date()))];
        const bool inWindow = w.day >= windowStart && w.day < windowStart + 7;
        if (onSelectedDay && inWindow && w.isCurrent() && !w.isExcluded())
            return w.compare(bound) >= 0 ? QDateTime() : w.dateTime();
        // The count advances only on selected days, and only after the day was rejected above, so
        // the last allowed occurrence can still be returned.
        if (onSelectedDay && count && ++n == *count)
            return {};
        if (w.compare(bound) >= 0)
            return {};
        ++w.day;
        // With interval 2, a window from Sunday 7 January 2024 ends when the walk reaches the
        // 14th; it then jumps to the 21st and leaves out the week between.
        if (w.day >= windowStart + 7) {
            windowStart += 7 * interval;
            w.day = windowStart;
        }
        if (w.tooManySteps() || w.compare(bound) >= 0)
            return {};
    }
}

QDateTime QVSchedule::nextStartDateMonthly(const QDateTime &firstStart, const QStringList &parts,
                                           const QList<QDateTime> &excludeDates)
{
    if (!firstStart.isValid())
        return {};
    Walk w(firstStart, excludeDates);
    int wantedWeekday = -1;
    int ordinal = 0;
    QList<int> days;
    RuleParts rule;
    if (!readRuleParts(parts, rule, [&](const QString &part) {
            if (part.startsWith(QLatin1String("BYMONTHDAY"))) {
                for (const QString &item : valueOf(part).split(QLatin1Char(',')))
                    days.append(intValue(item));
            } else if (part.startsWith(QLatin1String("BYDAY"))) {
                // "2TU" is cut into ordinal 2 and TU, "-1SU" into -1 and SU; the sign makes the
                // number two characters long.
                const QString v = valueOf(part);
                const int prefix = v.startsWith(QLatin1Char('-')) ? 2 : 1;
                if (int code = dayCodeIndex(v.mid(prefix, 2)); code >= 0)
                    wantedWeekday = code;
                ordinal = intValue(v.left(prefix));
            }
        }))
        return {};
    const auto interval = rule.interval;
    const std::optional<qint64> count = rule.count;
    const Mark bound = rule.until ? midnightOf(*rule.until) : defaultBound();
    // Falls back to the first start's day of the month. The day is not clamped, so a series on the
    // 31st has no occurrence in shorter months.
    if (days.isEmpty() && wantedWeekday < 0)
        days.append(w.date().day());
    if (w.isStrictlyFuture() && !w.isExcluded())
        return w.dateTime();

    const int maxYear = plat::Clock::now().date().year() + 2;
    QDate windowStart(w.date().year(), w.date().month(), 1);
    qint64 n = 0;
    qint64 windowEnd = addMonths(windowStart, 1).toJulianDay(); // the next window's first day
    for (;;) {
        const QDate d = w.date();
        const bool inWindow = w.day >= windowStart.toJulianDay() && w.day < windowEnd;
        const bool onListedDay = inWindow && days.contains(d.day());
        if (onListedDay && w.isCurrent() && !w.isExcluded())
            return w.compare(bound) > 0 ? QDateTime() : w.dateTime();
        bool onWeekday = false;
        if (wantedWeekday >= 0 && weekday(d) == wantedWeekday) {
            // The last such weekday is the one where 7 days more leave the month: Friday 26
            // January 2024 plus 7 is 2 February. Otherwise days 1 to 7 are the first, 8 to 14 the
            // second, and so on.
            onWeekday = ordinal == -1 ? d.addDays(7).month() != d.month() : (d.day() - 1) / 7 + 1 == ordinal;
            if (onWeekday && w.isStrictlyFuture() && !w.isExcluded())
                return w.dateTime();
        }
        // As in the weekly search, every occurrence passed over counts, excluded ones included.
        if ((onListedDay || onWeekday) && count && ++n == *count)
            return {};
        ++w.day;
        if (w.day >= windowEnd) {
            // The window always starts on the 1st, so adding months never clamps it. Interval 2
            // goes from January to March.
            windowStart = addMonths(windowStart, interval);
            windowEnd = addMonths(windowStart, 1).toJulianDay();
            w.setDate(windowStart);
        }
        if (w.tooManySteps() || w.compare(bound) > 0 || w.date().year() > maxYear)
            return {};
    }
}

QDateTime QVSchedule::nextStartDateYearly(const QDateTime &firstStart, const QStringList &parts,
                                          const QList<QDateTime> &excludeDates)
{
    if (!firstStart.isValid())
        return {};
    Walk w(firstStart, excludeDates);
    int wantedWeekday = -1;
    int ordinal = 0;
    QList<int> months;
    RuleParts rule;
    if (!readRuleParts(parts, rule, [&](const QString &part) {
            if (part.startsWith(QLatin1String("BYMONTH"))) {
                for (const QString &item : valueOf(part).split(QLatin1Char(',')))
                    months.append(intValue(item));
            } else if (part.startsWith(QLatin1String("BYDAY"))) {
                const QString v = valueOf(part);
                // "4TH" gives ordinal 4 and Thursday; the code must be exactly what follows the
                // first character.
                if (int code = dayCodeIndex(v.mid(1)); code >= 0)
                    wantedWeekday = code;
                ordinal = intValue(v.left(1));
            }
        }))
        return {};
    const auto interval = rule.interval;
    const std::optional<qint64> count = rule.count;
    const Mark bound = rule.until ? midnightOf(*rule.until) : defaultBound();
    // The start has to be more than a minute ahead to be taken directly; a nearer one goes through
    // the loop and its tests.
    if (w.compareNow(60000) > 0 && !w.isExcluded())
        return w.dateTime();

    const bool sameDay = wantedWeekday < 0 && ordinal != 1;
    const bool plain = wantedWeekday < 0 && ordinal == 0;
    const int startYear = w.date().year();
    const int startDay = w.date().day();
    const int maxYear = plat::Clock::now().date().year() + 2;
    const QDate startDate = w.date();
    qint64 plainYears = 0; // the plain rule counts from the start, so 29 February comes back
    qint64 n = 0;
    for (;;) {
        const QDate d = w.date();
        // All of the rule's conditions have to hold together. Days 22 to 28 give ordinal 4, since
        // (22 - 1) / 7 + 1 = 4.
        const bool occurs = (months.isEmpty() || months.contains(d.month())) &&
                            (wantedWeekday < 0 || weekday(d) == wantedWeekday) &&
                            (ordinal == 0 || (d.day() - 1) / 7 + 1 == ordinal) && (!sameDay || d.day() == startDay);
        if (occurs && w.isNotPast() && !w.isExcluded())
            return w.dateTime();
        if (occurs && count && ++n == *count)
            return {};
        // Bounded from now, like the other searches, so a series goes on past its third year.
        if (d.year() > maxYear)
            return {};
        const int yd = d.year() - startYear;
        // The plain rule adds whole years to the start date: from 29 February 2024, 2025 gives the
        // 28th, which is no occurrence as the day differs, and 2028 gives the 29th again. Other
        // rules go by months up to a listed month and otherwise by days. With interval 3, a walk
        // from 2024 that reaches 2025 jumps 2 years to 2027.
        if (plain && months.isEmpty())
            w.setDate(addMonths(startDate, (plainYears += interval) * 12));
        else if (!months.isEmpty() && !months.contains(d.month()))
            w.setDate(addMonths(d, 1));
        else if (yd % interval == 1)
            w.setDate(addMonths(d, qint64(interval - 1) * 12));
        else
            ++w.day;
        if (w.tooManySteps() || w.compare(bound) > 0)
            return {};
    }
}

QDateTime QVSchedule::dateByAdding(const QDateTime &date, int years, int months, int days, int hours,
                                   int minutes, int seconds)
{
    if (!date.isValid())
        return {};
    const QDateTime local = date.toLocalTime();
    // Years and months go first, with the day clamped, and days are added to that result; another
    // order could give another date.
    QDate d = addMonths(local.date(), qint64(years) * 12 + months).addDays(days);
    qint64 ms = local.time().msecsSinceStartOfDay() +
                (qint64(hours) * 3600 + qint64(minutes) * 60 + seconds) * 1000;
    constexpr qint64 kDay = 86400000;
    // Whole days are carried over, rounding down: 23:00 plus 2 hours is 90000000 ms, so 1 day and
    // 01:00. 01:00 minus 2 hours is -3600000 ms, so -1 day and 23:00.
    qint64 carry = ms >= 0 ? ms / kDay : -((-ms + kDay - 1) / kDay);
    ms -= carry * kDay;
    d = d.addDays(carry);
    // The hours are added on the clock, so across a daylight-saving change the time that really
    // passes can differ.
    return localDateTime(d, QTime::fromMSecsSinceStartOfDay(int(ms)));
}

QDateTime QVSchedule::startOfWeek(const QDateTime &date)
{
    // The local day counts, which can differ from the day in the date's own zone. A Wednesday is
    // weekday 3, so the week began 3 days earlier.
    const QDate d = date.toLocalTime().date();
    return localDateTime(d.addDays(-weekday(d)), QTime(0, 0));
}

QDateTime QVSchedule::endOfWeek(const QDateTime &date)
{
    // Midnight of the following Sunday, so the end itself is already outside the week.
    return dateByAdding(startOfWeek(date), 0, 0, 7);
}

QDateTime QVSchedule::startOfMonth(const QDateTime &date)
{
    const QDate d = date.toLocalTime().date();
    return localDateTime(QDate(d.year(), d.month(), 1), QTime(0, 0));
}

QDateTime QVSchedule::endOfMonth(const QDateTime &date)
{
    // Midnight on the 1st of the next month, again just outside the range; starting from the 1st
    // avoids clamping.
    return dateByAdding(startOfMonth(date), 0, 1, 0);
}

int QVSchedule::numberOfDayOfWeek(const QDateTime &date)
{
    // Tells which occurrence of its weekday the date is within its month: the 15th gives 14 / 7 +
    // 1 = 3.
    return (date.toLocalTime().date().day() - 1) / 7 + 1;
}
