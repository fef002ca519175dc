#pragma once
// A small reader of iCalendar text: turns a calendar file into nested dictionaries and finds its
// events by identifier and by the file an alarm opens. It never writes calendars.
// Main thread only; one caller at a time.
//
// Tree: one QVariantMap per group level. "VEVENT" and "VALARM" hold lists of their groups' maps
// in file order, other groups their map under their type; "EXDATE" a list of excluded dates;
// every other property its converted value (QDateTime, QUrl) or raw text under its whole name,
// parameters included.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>

class OVLVCalParser {
public:
    // Reads the file as UTF-8; an unreadable file gives an empty tree (readFailed() says so).
    explicit OVLVCalParser(const QString &calendarPath);
    OVLVCalParser() = default;
    // The same from the file's bytes.
    static OVLVCalParser withText(const QByteArray &bytes);

    // The dictionary of one level; nested groups deeper than a few dozen levels are skipped.
    QVariantMap parse(const QStringList &lines) const;
    static QString stripLeadingAndTrailingWhiteSpace(const QString &line);

    // The events of the calendar group; null when there are none.
    QVariant events() const;
    QVariantList eventsWithUID(const QString &uid) const;
    // Events with an alarm whose "ATTACH;VALUE=URI" is the file URL of the (tilde-expanded) path,
    // once per matching alarm; null for a null path.
    QVariant eventsWithAlarmPath(const QString &path) const;

    // The largest calendar file read; a larger one, or one that is no regular file, fails.
    static constexpr qint64 kMaxCalendarBytes = 16LL * 1024 * 1024;
    bool readFailed() const { return mReadFailed; }
    const QVariantMap &calendar() const { return mCalendar; }

    // Readers of one event dictionary; null values when absent. Start and end are found with or
    // without parameters on their line.
    static QDateTime getStartDate(const QVariantMap &event);
    static QDateTime getEndDate(const QVariantMap &event);
    static QString getRecurrence(const QVariantMap &event);
    static QList<QDateTime> getExcludedDates(const QVariantMap &event);
    static QString getDescription(const QVariantMap &event);
    static QString getUID(const QVariantMap &event);
    static QStringList keysWithPrefix(const QString &prefix, const QVariantMap &dictionary);

    // The date of a value by "YYYYMMDDTHHMMSS", with a trailing "Z" universal time, else in the
    // zone a "TZID=" parameter of the name gives (local time when that zone is unknown); answered
    // in local time. Invalid for anything else.
    static QDateTime dateFromValue(const QString &name, const QString &value);
    // The file URL of a path as calendars store it.
    static QString fileURLString(const QString &path);

private:
    QVariantMap parseLevel(const QStringList &lines, int depth) const;

    QVariantMap mCalendar;
    bool mReadFailed = false;
};
