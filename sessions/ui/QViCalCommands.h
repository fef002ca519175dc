#pragma once
// Mirrors sessions into the "Quavix Studio Sessions" calendar: our own iCalendar file in the
// application's data folder. Display events show a session's schedule; scheduling events carry an
// alarm whose attachment is the session file, so a calendar that runs alarms starts the session,
// and the session copies the event's schedule back. The file is written atomically and keeps
// what it does not understand.
// Main thread only.
//
// Event description (what the handlers answer), positions from 0: identifier, start (date
// list), end (date list), recurrence rule, alarm file path, description, excluded dates (a list of
// date lists). A date list is year, month, day and seconds since midnight, in local time.
#include "OVLVCalParser.h"

#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

class QVSession;

class QViCalCommands {
public:
    // Opens a URL with its default application; tests replace it.
    using Opener = std::function<bool(const QUrl &)>;

    QViCalCommands();

    void removeQuavixCalendar();
    void createQuavixCalendar();

    static QList<QDateTime> getExcludedDates(const QVariantList &event);
    static QString getDescription(const QVariantList &event);
    static QString getRecurrence(const QVariantList &event);
    static QDateTime getEndDate(const QVariantList &event);
    static QDateTime getStartDate(const QVariantList &event);
    // Exactly four integers give a local date with the seconds dropped; anything else none.
    static QDateTime dateFromOurASDateList(const QVariant &list);
    static QVariantList dateListFromDate(const QDateTime &date);
    static QString getUID(const QVariantList &event);

    void removeEventWithUID(const QString &uid);
    void removeEventsWithPath(const QString &path);
    // A new event starting at the next full hour, one hour long. Null on failure.
    QVariant makeNewEventWithTitle(const QString &title, const QString &summary, const QString &alarmPath);
    // A null alarm path makes an event without an alarm. Null on failure.
    QVariant makeNewEventWithTitle(const QString &title, const QString &summary, const QString &alarmPath,
                                   const QDateTime &startDate, const QDateTime &endDate,
                                   const QList<QDateTime> &excludedDates, const QString &recurrence);
    void addEventWithSession(QVSession &session);
    void schedulePackagedSession(QVSession &session);
    // Null for a null path, else the descriptions of the events whose alarm opens that file.
    QVariant getEventsWithPath(const QString &path);
    void bringiCalToFront();
    void unscheduleSession(QVSession &session);
    void scheduleSession(QVSession &session);
    void updateSessionViaApplescript(QVSession *session);
    void updateSessionViaVCalparser(QVSession *session);
    void updateSessionFromiCal(QVSession *session);

    // No calendar application runs here: updates always read the file.
    static bool iCalIsRunning() { return false; }
    static bool sessionsCalendarExists();
    // "<Application Support>/Quavix Studio/Quavix Studio Sessions.ics".
    static QString pathForQuavixScheduleCalendar();

    void setOpener(Opener opener) { mOpener = std::move(opener); }
    // Why the last write failed (empty after a success).
    QString lastError() const { return mLastError; }

private:
    struct Candidate {
        QString uid;
        QDateTime start, end;
        QString rule, description;
        QList<QDateTime> excluded;
    };
    void selectCandidate(QVSession &session, const QList<Candidate> &candidates);
    QStringList readLines(bool *ok) const;
    bool writeLines(const QStringList &lines);
    // Drops the event blocks for which `match` answers true (given the block's parsed map).
    bool removeEvents(const std::function<bool(const QVariantMap &)> &match);
    QVariantList descriptionOf(const QVariantMap &event) const;

    std::unique_ptr<OVLVCalParser> mVCalParser;
    Opener mOpener;
    QString mLastError;
};
