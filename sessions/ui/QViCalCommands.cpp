/*
 * Keeps scheduled sessions as events in one iCalendar file under the user's data folder and
 * carries dates, rules and texts between that file and QVSession. Adding an event reads all lines,
 * inserts a block before the calendar's end and writes the file back; removing rewrites it without
 * the matching blocks. A session is tied to its events by the file URL in their alarm, which is
 * what lookups and removal by path compare. Events travel as lists indexed by Position, and
 * updates reduce the events found to candidates, from which selectCandidate picks the next run.
 */
#include "QViCalCommands.h"

#include "Clock.h"
#include "QVSchedule.h"
#include "QVSession.h"
#include "RegularFile.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimeZone>
#include <QUuid>

namespace {

// Used both as the file's base name and as the calendar's display name. Changing it makes the code
// look for another file and leaves the existing events behind.
constexpr auto kCalendarName = "Quavix Studio Sessions";

// Slots of the list that describes one event. makeNewEventWithTitle and descriptionOf fill it and
// the getters further down read it, so all of them depend on this order. kPositions is the list's
// length and must stay last.
enum Position { kUID, kStart, kEnd, kRule, kAlarmPath, kDescription, kExcluded, kPositions };

// Text values are escaped so that a description can never end its line or start another.
QString escapeText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case ';': out += QStringLiteral("\\;"); break;
        case ',': out += QStringLiteral("\\,"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        default:
            // Remaining control characters are dropped, tab and carriage return among them, so a
            // Windows line break turns into a single escaped newline.
            if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
                out += c;
        }
    }
    return out;
}

// Reverses escapeText in one pass from left to right, so an escaped backslash followed by n stays
// a backslash and an n and does not become a newline. An unknown escape yields the character
// itself, and a lone backslash at the end is kept.
QString unescapeText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size()) {
            const QChar n = text[++i];
            out += (n == u'n' || n == u'N') ? QChar(u'\n') : n;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A rule or zone name goes into a line as it stands: keep only printable, unbreakable text.
QString lineSafe(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        // Semicolons and commas stay, unlike in escapeText, because a rule such as
        // FREQ=DAILY;INTERVAL=2 needs them as separators.
        if (c.unicode() >= 0x20 && c.unicode() != 0x7f)
            out += c;
    }
    return out;
}

// Writes local time with the zone's name where there is a usable zone, so that a repeating event
// keeps its wall-clock hour when daylight saving changes; otherwise it writes UTC. For DTSTART at
// 14:00 in Berlin the line begins DTSTART;TZID=Europe/Berlin: and ends in T140000, while on a
// machine set to UTC it ends in T140000Z.
QString dateLine(const QString &name, const QDateTime &date)
{
    const QByteArray zone = QTimeZone::systemTimeZoneId();
    const QDateTime local = date.toLocalTime();
    if (!zone.isEmpty() && zone != "UTC" && QTimeZone(zone).isValid())
        return name + QStringLiteral(";TZID=") + lineSafe(QString::fromUtf8(zone)) + u':'
            + local.toString(QStringLiteral("yyyyMMdd'T'HHmmss"));
    return name + u':' + date.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

QDateTime nextFullHour()
{
    const QDateTime now = plat::Clock::now();
    const QDateTime hour(now.date(), QTime(now.time().hour(), 0), Qt::LocalTime);
    // Always moves ahead: 14:20 gives 15:00, and exactly 14:00 gives 15:00 too. Adding seconds to
    // the full date and time carries 23:10 over to midnight of the next day.
    return hour.addSecs(3600);
}

} // namespace

// Opening the calendar goes through this function object, which by default hands the URL to the
// desktop's program for it.
QViCalCommands::QViCalCommands()
    : mOpener([](const QUrl &url) { return QDesktopServices::openUrl(url); })
{
}

QString QViCalCommands::pathForQuavixScheduleCalendar()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG base directory rules say that a relative path here is to be ignored, so it is
    // treated like an unset variable.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/Quavix Studio/") + QLatin1String(kCalendarName) + QStringLiteral(".ics");
}

bool QViCalCommands::sessionsCalendarExists()
{
    return QFileInfo::exists(pathForQuavixScheduleCalendar());
}

// An unreadable file and an empty one both give an empty list; only ok tells them apart. Callers
// must test it before writing anything back, or a failed read would wipe the calendar.
QStringList QViCalCommands::readLines(bool *ok) const
{
    *ok = false;
    const std::optional<QByteArray> bytes = plat::readRegularFile(pathForQuavixScheduleCalendar(), OVLVCalParser::kMaxCalendarBytes);
    if (!bytes)
        return {};
    *ok = true;
    // Accepts both kinds of line ending by splitting at the newline and cutting a trailing
    // carriage return. writeLines puts CRLF back on every line, as iCalendar requires.
    QStringList lines = QString::fromUtf8(*bytes).split(u'\n');
    for (QString &l : lines) {
        if (l.endsWith(u'\r'))
            l.chop(1);
    }
    // The final line break leaves an empty last element after the split. Without this trim, each
    // rewrite would add another blank line, since writeLines ends the file with a break of its
    // own.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Replaces the whole content, so lines must hold the complete calendar. mLastError is cleared
// first and describes the failure whenever false is returned.
bool QViCalCommands::writeLines(const QStringList &lines)
{
    mLastError.clear();
    const QString path = pathForQuavixScheduleCalendar();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        mLastError = QStringLiteral("cannot make the folder of %1").arg(path);
        return false;
    }
    plat::Error error;
    if (!plat::writeRegularFile(path, (lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n")).toUtf8(), &error)) {
        mLastError = error.localizedDescription();
        return false;
    }
    return true;
}

// Leaves an existing file alone whatever it contains. The closing END:VCALENDAR matters beyond the
// format: makeNewEventWithTitle inserts events in front of it. A failed write is not returned
// here, but it shows there when the file cannot be read.
void QViCalCommands::createQuavixCalendar()
{
    if (sessionsCalendarExists())
        return;
    writeLines({QStringLiteral("BEGIN:VCALENDAR"), QStringLiteral("VERSION:2.0"),
                QStringLiteral("PRODID:-//Vevozeder//Quavix Studio//EN"), QStringLiteral("CALSCALE:GREGORIAN"),
                QStringLiteral("X-WR-CALNAME:") + QLatin1String(kCalendarName), QStringLiteral("END:VCALENDAR")});
}

void QViCalCommands::removeQuavixCalendar()
{
    const QString path = pathForQuavixScheduleCalendar();
    // Only a file is removed; a folder with this name stays.
    if (QFileInfo(path).isFile())
        QFile::remove(path);
}

void QViCalCommands::bringiCalToFront()
{
    if (mOpener && sessionsCalendarExists())
        mOpener(QUrl::fromLocalFile(pathForQuavixScheduleCalendar()));
}

// Copies the file line by line and leaves out each event block that match accepts. Returns false
// when reading or writing fails; finding nothing to remove counts as success and does not touch
// the file.
bool QViCalCommands::removeEvents(const std::function<bool(const QVariantMap &)> &match)
{
    bool ok = false;
    const QStringList lines = readLines(&ok);
    if (!ok)
        return false;
    QStringList kept;
    bool removed = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].trimmed() != u"BEGIN:VEVENT") {
            kept.append(lines[i]);
            continue;
        }
        qsizetype end = i + 1;
        while (end < lines.size() && lines[end].trimmed() != u"END:VEVENT")
            ++end;
        if (end >= lines.size()) { // unclosed: keep the rest as it is
            kept.append(lines.mid(i));
            break;
        }
        // The parser gets trimmed lines without the BEGIN and END pair, while the lines that are
        // kept are the untrimmed originals, so events that stay are not altered.
        QStringList inner;
        for (qsizetype k = i + 1; k < end; ++k)
            inner.append(lines[k].trimmed());
        if (match(OVLVCalParser().parse(inner))) {
            removed = true;
        } else {
            // Both marker lines belong to the block: with BEGIN at index 5 and END at 12, eight
            // lines are kept.
            kept.append(lines.mid(i, end - i + 1));
        }
        // Continues at the END line, and the loop's own increment then steps past it.
        i = end;
    }
    return !removed || writeLines(kept);
}

void QViCalCommands::removeEventWithUID(const QString &uid)
{
    // An empty uid would match events whose own UID comes out empty, so it removes nothing.
    if (uid.isEmpty())
        return;
    removeEvents([&](const QVariantMap &e) { return unescapeText(OVLVCalParser::getUID(e)) == uid; });
}

// Removes every event that has at least one alarm attached to this file, so several events for one
// session go together.
void QViCalCommands::removeEventsWithPath(const QString &path)
{
    if (path.isNull())
        return;
    const QString url = OVLVCalParser::fileURLString(path);
    removeEvents([&](const QVariantMap &e) {
        for (const QVariant &alarm : e.value(QStringLiteral("VALARM")).toList()) {
            const QVariant attach = alarm.toMap().value(QStringLiteral("ATTACH;VALUE=URI"));
            // Compares the encoded form of the URL with the string that fileURLString gives, the
            // same function that writes the ATTACH line. Values of a type other than QUrl are
            // passed over.
            if (attach.typeId() == QMetaType::QUrl && attach.toUrl().toString(QUrl::FullyEncoded) == url)
                return true;
        }
        return false;
    });
}

// Without dates, the event takes one hour from the next full hour: called at 14:20, it runs from
// 15:00 to 16:00 and does not repeat.
QVariant QViCalCommands::makeNewEventWithTitle(const QString &title, const QString &summary,
                                               const QString &alarmPath)
{
    const QDateTime start = nextFullHour();
    return makeNewEventWithTitle(title, summary, alarmPath, start, start.addSecs(3600), {}, QString());
}

// Appends one event and returns its description as a Position list, or a null QVariant when the
// start is invalid, the file has no end marker or cannot be read, or the write fails. A new UID is
// made on each call, so calling it twice for the same session leaves two events.
QVariant QViCalCommands::makeNewEventWithTitle(const QString &title, const QString &summary,
                                               const QString &alarmPath, const QDateTime &startDate,
                                               const QDateTime &endDate,
                                               const QList<QDateTime> &excludedDates,
                                               const QString &recurrence)
{
    if (!startDate.isValid())
        return {};
    createQuavixCalendar();
    bool ok = false;
    QStringList lines = readLines(&ok);
    qsizetype close = -1;
    // Searches from the bottom for the last end marker. After a failed read the loop does not run,
    // so close stays -1 and the file is not written.
    for (qsizetype i = lines.size() - 1; ok && i >= 0; --i) {
        if (lines[i].trimmed() == u"END:VCALENDAR") {
            close = i;
            break;
        }
    }
    if (close < 0) { // not a calendar we can add to: leave it alone
        mLastError = QStringLiteral("not a calendar file");
        return {};
    }
    const QString uid = QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral("@quavix-studio");
    // The title falls back to the summary, while the DESCRIPTION line below is written only from
    // the summary.
    const QString shown = title.isEmpty() ? summary : title;
    const QString rule = lineSafe(recurrence);
    QStringList event{QStringLiteral("BEGIN:VEVENT"), QStringLiteral("UID:") + uid,
                      QStringLiteral("DTSTAMP:")
                          + plat::Clock::now().toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")),
                      QStringLiteral("SUMMARY:") + escapeText(shown)};
    if (!summary.isEmpty())
        event.append(QStringLiteral("DESCRIPTION:") + escapeText(summary));
    event.append(dateLine(QStringLiteral("DTSTART"), startDate));
    if (endDate.isValid())
        event.append(dateLine(QStringLiteral("DTEND"), endDate));
    if (!rule.isEmpty())
        event.append(QStringLiteral("RRULE:") + rule);
    for (const QDateTime &d : excludedDates) {
        if (d.isValid())
            event.append(dateLine(QStringLiteral("EXDATE"), d));
    }
    // A null path means an event without an alarm, which the lookups by path cannot find later.
    // Otherwise the trigger PT0S fires at the event's start, and the attached URL names the
    // session file and links the event to it.
    if (!alarmPath.isNull()) {
        event += {QStringLiteral("BEGIN:VALARM"), QStringLiteral("ACTION:PROCEDURE"),
                  QStringLiteral("TRIGGER:PT0S"),
                  QStringLiteral("ATTACH;VALUE=URI:") + OVLVCalParser::fileURLString(alarmPath),
                  QStringLiteral("END:VALARM")};
    }
    event.append(QStringLiteral("END:VEVENT"));
    // Inserting at a growing index keeps the event's lines in order and pushes END:VCALENDAR down.
    // In a fresh calendar that marker is at index 5, so an event of eight lines fills 5 to 12 and
    // the marker moves to 13.
    for (qsizetype i = 0; i < event.size(); ++i)
        lines.insert(close + i, event[i]);
    if (!writeLines(lines))
        return {};

    QVariantList excluded;
    // The QVariant wrapper keeps each date as one nested list; appending the bare list would
    // spread its four numbers into the outer one. An invalid date becomes an empty list, which
    // getExcludedDates drops again.
    for (const QDateTime &d : excludedDates)
        excluded.append(QVariant(dateListFromDate(d)));
    QVariantList answer(kPositions);
    answer[kUID] = uid;
    answer[kStart] = dateListFromDate(startDate);
    answer[kEnd] = dateListFromDate(endDate);
    answer[kRule] = rule;
    answer[kAlarmPath] = alarmPath;
    answer[kDescription] = shown;
    answer[kExcluded] = excluded;
    return answer;
}

// Turns an event as parsed from the file into the same layout that makeNewEventWithTitle returns,
// with texts unescaped. The first alarm that points to a local file supplies the path, which stays
// null if there is none.
QVariantList QViCalCommands::descriptionOf(const QVariantMap &event) const
{
    QVariantList excluded;
    for (const QDateTime &d : OVLVCalParser::getExcludedDates(event))
        excluded.append(QVariant(dateListFromDate(d)));
    QString alarmPath;
    for (const QVariant &alarm : event.value(QStringLiteral("VALARM")).toList()) {
        const QUrl url = alarm.toMap().value(QStringLiteral("ATTACH;VALUE=URI")).toUrl();
        if (url.isLocalFile()) {
            alarmPath = url.toLocalFile();
            break;
        }
    }
    QVariantList d(kPositions);
    d[kUID] = unescapeText(OVLVCalParser::getUID(event));
    d[kStart] = dateListFromDate(OVLVCalParser::getStartDate(event));
    d[kEnd] = dateListFromDate(OVLVCalParser::getEndDate(event));
    d[kRule] = OVLVCalParser::getRecurrence(event);
    d[kAlarmPath] = alarmPath;
    d[kDescription] = unescapeText(OVLVCalParser::getDescription(event));
    d[kExcluded] = excluded;
    return d;
}

// A null answer means that the path was null or the calendar could not be read; an empty list
// means that it was read and holds no event for this path. updateSessionViaApplescript treats the
// two differently.
QVariant QViCalCommands::getEventsWithPath(const QString &path)
{
    if (path.isNull())
        return {};
    const OVLVCalParser parser(pathForQuavixScheduleCalendar());
    if (parser.readFailed())
        return {};
    QVariantList found;
    for (const QVariant &e : parser.eventsWithAlarmPath(path).toList())
        found.append(QVariant(descriptionOf(e.toMap())));
    return found;
}

// Gives year, month, day and seconds since local midnight, so 9:30 is stored as 34200. An invalid
// date gives an empty list.
QVariantList QViCalCommands::dateListFromDate(const QDateTime &date)
{
    if (!date.isValid())
        return {};
    const QDateTime local = date.toLocalTime();
    return {local.date().year(), local.date().month(), local.date().day(),
            local.time().msecsSinceStartOfDay() / 1000};
}

// Reverses dateListFromDate to the whole minute: both 34200 and 34245 give 9:30. A value that is
// not a list of four, has seconds outside 0 to 86399 or names an impossible day gives an invalid
// date, so an empty list comes back as no date.
QDateTime QViCalCommands::dateFromOurASDateList(const QVariant &value)
{
    if (value.typeId() != QMetaType::QVariantList)
        return {};
    const QVariantList list = value.toList();
    if (list.size() != 4)
        return {};
    const int seconds = list[3].toInt();
    if (seconds < 0 || seconds >= 86400)
        return {};
    const QDate date(list[0].toInt(), list[1].toInt(), list[2].toInt());
    if (!date.isValid())
        return {};
    return QDateTime(date, QTime(seconds / 3600, (seconds / 60) % 60), Qt::LocalTime);
}

// value() returns a null QVariant for an index past the end, so these getters accept the empty
// list left by a failed creation and answer with an empty string or an invalid date.
QString QViCalCommands::getUID(const QVariantList &event) { return event.value(kUID).toString(); }
QDateTime QViCalCommands::getStartDate(const QVariantList &event) { return dateFromOurASDateList(event.value(kStart)); }
QDateTime QViCalCommands::getEndDate(const QVariantList &event) { return dateFromOurASDateList(event.value(kEnd)); }
QString QViCalCommands::getRecurrence(const QVariantList &event) { return event.value(kRule).toString(); }
QString QViCalCommands::getDescription(const QVariantList &event) { return event.value(kDescription).toString(); }

QList<QDateTime> QViCalCommands::getExcludedDates(const QVariantList &event)
{
    QList<QDateTime> dates;
    for (const QVariant &l : event.value(kExcluded).toList()) {
        const QDateTime d = dateFromOurASDateList(l);
        if (d.isValid())
            dates.append(d);
    }
    return dates;
}

// Passes a null path, so the event has no alarm. Only the event ID is stored in the session, and
// it becomes empty if no event could be made.
void QViCalCommands::addEventWithSession(QVSession &session)
{
    createQuavixCalendar();
    const QVariant event = makeNewEventWithTitle(session.sessionDescription(), session.sessionDescription(),
                                                 QString(), session.scheduledDate(),
                                                 session.scheduledEndDate(), {}, session.recurrence());
    session.setEventID(getUID(event.toList()));
}

// Creates the event from the session's scheduled dates, then copies the result back, so the
// session holds the values as the description list carries them, with times in whole minutes. If
// creation fails, the ID, the dates and the rule end up empty.
void QViCalCommands::schedulePackagedSession(QVSession &session)
{
    // The RRULE line brings its own colon, so one at the front of the stored rule has to go or the
    // line would hold two.
    QString rule = session.recurrence();
    if (rule.startsWith(u':'))
        rule.remove(0, 1);
    createQuavixCalendar();
    const QVariantList event = makeNewEventWithTitle(session.sessionDescription(), session.sessionDescription(),
                                                     session.sessionFilePath(), session.scheduledDate(),
                                                     session.scheduledEndDate(), {}, rule)
                                   .toList();
    session.setEventID(getUID(event));
    session.setStartDate(getStartDate(event));
    session.setEndDate(getEndDate(event));
    session.setRecurrence(getRecurrence(event));
}

// A session with a valid scheduled date is placed at that date. One without gets the default hour,
// and only then is the calendar opened.
void QViCalCommands::scheduleSession(QVSession &session)
{
    if (session.scheduledDate().isValid()) {
        schedulePackagedSession(session);
        return;
    }
    const QVariantList event =
        makeNewEventWithTitle(QString(), session.sessionDescription(), session.sessionFilePath()).toList();
    session.setEventID(getUID(event));
    session.setStartDate(getStartDate(event));
    session.setEndDate(getEndDate(event));
    session.setRecurrence(getRecurrence(event));
    bringiCalToFront();
}

// Goes by the session's file and not by its event ID, so all events attached to that file are
// removed. The session's own fields are left as they are.
void QViCalCommands::unscheduleSession(QVSession &session)
{
    removeEventsWithPath(session.sessionFilePath());
}

void QViCalCommands::updateSessionFromiCal(QVSession *session)
{
    if (!session || session->eventID().isEmpty())
        return;
    if (!iCalIsRunning() && !pathForQuavixScheduleCalendar().isNull()) {
        updateSessionViaVCalparser(session);
    } else {
        updateSessionViaApplescript(session);
        mVCalParser.reset();
    }
}

void QViCalCommands::updateSessionViaApplescript(QVSession *session)
{
    if (!session || session->eventID().isEmpty())
        return;
    const QVariant answer = getEventsWithPath(session->sessionFilePath());
    // selectCandidate compares each event with the session's start date. Clearing it first lets
    // the calendar alone decide, so the first event with a coming run is always accepted.
    session->setStartDate({});
    if (answer.isNull())
        return;
    QList<Candidate> candidates;
    for (const QVariant &v : answer.toList()) {
        const QVariantList e = v.toList();
        candidates.append({getUID(e), getStartDate(e), getEndDate(e), getRecurrence(e), getDescription(e),
                           getExcludedDates(e)});
    }
    selectCandidate(*session, candidates);
}

void QViCalCommands::updateSessionViaVCalparser(QVSession *session)
{
    // Read afresh every time: the file changes under us (our own handlers, a calendar program).
    mVCalParser = std::make_unique<OVLVCalParser>(pathForQuavixScheduleCalendar());
    // A calendar that cannot be read says nothing about the session's events.
    if (mVCalParser->readFailed())
        return;
    const QVariant events = mVCalParser->eventsWithAlarmPath(session ? session->sessionFilePath() : QString());
    if (events.isNull() || !session || session->eventID().isEmpty())
        return;
    session->setStartDate({});
    QList<Candidate> candidates;
    for (const QVariant &v : events.toList()) {
        const QVariantMap e = v.toMap();
        // These values come straight from the parser, so UID and description are unescaped here;
        // on the other route descriptionOf has already done it.
        candidates.append({unescapeText(OVLVCalParser::getUID(e)), OVLVCalParser::getStartDate(e),
                           OVLVCalParser::getEndDate(e), OVLVCalParser::getRecurrence(e),
                           unescapeText(OVLVCalParser::getDescription(e)), OVLVCalParser::getExcludedDates(e)});
    }
    selectCandidate(*session, candidates);
}

// Goes through the session's events and leaves it with the earliest run that is not yet past. Each
// event with a valid start first overwrites the scheduled dates and the rule, and then its next
// run competes for the start and end dates.
void QViCalCommands::selectCandidate(QVSession &session, const QList<Candidate> &candidates)
{
    const QDateTime now = plat::Clock::now();
    for (const Candidate &c : candidates) {
        if (!c.start.isValid()) {
            session.setStartDate({});
            session.setEndDate({});
            session.setEventID(QString());
            continue;
        }
        session.setScheduledDate(c.start);
        session.setScheduledEndDate(c.end);
        session.setRecurrence(c.rule);
        const QDateTime next = QVSchedule::determineNextStartDate(c.start, c.rule, c.excluded);
        if (!next.isValid())
            continue;
        const QDateTime current = session.startDate();
        // Keeps the run already chosen if it is still to come and no later than this one. At 10:00
        // with 12:00 chosen, a run at 15:00 is skipped and one at 11:00 replaces it; a chosen run
        // that is already past gives way to whatever comes next.
        if (current.isValid() && next >= current && current >= now)
            continue;
        const QDateTime first = session.scheduledDate(), firstEnd = session.scheduledEndDate();
        // Each repeat lasts as long as the first: an event from 9:00 to 10:30 gives 5400 seconds,
        // added to the next start. Without a valid end the length is 0. The scheduled dates read
        // here were set from this same candidate above.
        const qint64 length = first.isValid() && firstEnd.isValid() ? first.secsTo(firstEnd) : 0;
        session.setEndDate(next.addSecs(length));
        session.setStartDate(next);
        if (!c.rule.isEmpty())
            session.setRecurrence(c.rule);
        if (!c.description.isEmpty())
            session.setSessionDescription(c.description);
        if (!c.uid.isEmpty())
            session.setEventID(c.uid);
    }
    // No event is left for this file, so the session loses its run and its event ID. Its scheduled
    // dates and rule are not touched here.
    if (candidates.isEmpty()) {
        session.setStartDate({});
        session.setEndDate({});
        session.setEventID(QString());
    }
    const QDateTime start = session.startDate();
    // A start more than 24 hours ago drops the whole schedule but leaves the event ID. Exactly
    // 86400 seconds is still kept, so a run from earlier today remains visible in the session.
    if (start.isValid() && start.secsTo(now) > 86400) {
        session.setScheduledDate({});
        session.setScheduledEndDate({});
        session.setStartDate({});
        session.setEndDate({});
        session.setRecurrence(QString());
    }
}
