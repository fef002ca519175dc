// The sessions calendar: events written to our calendar file, read back by our reader and by
// libical, and schedules copied back into sessions. The clock is pinned (Friday 20 March 2009,
// 12:00 in Berlin).
#include "Clock.h"
#include "OVLVCalParser.h"
#include "QVSession.h"
#include "QViCalCommands.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <cstdlib>
#include <ctime>

namespace {

// The time is taken in the process's zone, so TZ must be set before a call. In Berlin 23 March
// 2009, 09:00 is still winter time, one hour ahead of UTC: 08:00 UTC.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

// Comparing text makes a failure readable and lets an expected missing date be written as "none";
// an invalid date on both sides counts as a match.
std::string show(const QDateTime &d)
{
    return d.isValid() ? d.toString(Qt::ISODate).toStdString() : std::string("none");
}

// A file that cannot be opened reads as empty, so a missing calendar shows up as a failed content
// check in the caller.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test runs on with the file unwritten.
void writeAll(const QString &path, const QByteArray &bytes)
{
    // Opening a file for writing does not create its folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Each test gets a calendar path with nothing at it, a pinned clock, and commands whose opener
// only records URLs. Tests either let the commands write the file or put their own bytes at the
// path, then look at the file and at the session's fields.
class CalendarEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zone comes first: the pinned time on the line after next is itself a local time and
        // would otherwise mean another instant.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        plat::Clock::setFixedNow(local(2009, 3, 20, 12, 0));
        path = QViCalCommands::pathForQuavixScheduleCalendar();
        QFile::remove(path);
        // QFile::remove does not delete a folder, and one test puts a folder at this very path; if
        // that test stops early, the next one still starts clean.
        QDir(path).removeRecursively();
        // Answers true as if a calendar application had opened, without starting one on the test
        // machine.
        commands.setOpener([this](const QUrl &url) {
            opened.append(url);
            return true;
        });
    }
    void TearDown() override { plat::Clock::clearFixedNow(); }

    // An enabled session with a file and, when given, a weekly schedule.
    QVSession::Ptr session(const QString &file, const QDateTime &first = {}, const QString &rule = {})
    {
        auto s = QVSession::create();
        s->setSessionFilePath(file);
        // The comma and the semicolon are special in iCalendar text, so this description comes
        // back whole only if writing escapes them and reading undoes it.
        s->setSessionDescription("Morning talk, live; part 1");
        if (first.isValid()) {
            s->setScheduledDate(first);
            // 1800 seconds make a half-hour event: a start at 09:00 ends at 09:30.
            s->setScheduledEndDate(first.addSecs(1800));
            s->setRecurrence(rule);
        }
        s->setEnabled(true);
        return s;
    }

    QString path;
    QViCalCommands commands;
    QList<QUrl> opened;
};

// Reading the result with libical as well as with our own parser matters: a mistake shared by our
// writer and our reader would cancel out in a round trip between the two.
TEST_F(CalendarEventsTest, ScheduledEventsReadBackByOurReaderAndByLibical)
{
    EXPECT_TRUE(path.endsWith("/Quavix Studio/Quavix Studio Sessions.ics"));
    auto s = session("/s/Talk 1.qvxs", local(2009, 3, 23, 9, 0), ":FREQ=WEEKLY;INTERVAL=1");
    commands.createQuavixCalendar();
    commands.scheduleSession(*s);
    // The identifier is the key for the lookups below, so the test stops here without one.
    ASSERT_FALSE(s->eventID().isEmpty());
    // A packaged session's rule loses its leading ":".
    EXPECT_EQ(s->recurrence(), "FREQ=WEEKLY;INTERVAL=1");
    EXPECT_EQ(show(s->startDate()), show(local(2009, 3, 23, 9, 0)));
    EXPECT_EQ(show(s->endDate()), show(local(2009, 3, 23, 9, 30)));

    const QByteArray text = readAll(path);
    // Pins the written form: wall-clock time with a zone name, not converted to UTC, and the line
    // ending in CR LF.
    EXPECT_TRUE(text.contains("DTSTART;TZID=Europe/Berlin:20090323T090000\r\n")) << text.constData();

    // Our reader finds it by alarm file and by identifier.
    const OVLVCalParser parser(path);
    const QVariantList found = parser.eventsWithAlarmPath("/s/Talk 1.qvxs").toList();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(OVLVCalParser::getStartDate(found[0].toMap()), local(2009, 3, 23, 9, 0));
    EXPECT_EQ(parser.eventsWithUID(s->eventID()).size(), 1);
    const QVariantList descriptions = commands.getEventsWithPath("/s/Talk 1.qvxs").toList();
    ASSERT_EQ(descriptions.size(), 1);
    EXPECT_EQ(QViCalCommands::getDescription(descriptions[0].toList()), "Morning talk, live; part 1");
    EXPECT_EQ(QViCalCommands::getRecurrence(descriptions[0].toList()), "FREQ=WEEKLY;INTERVAL=1");

    // libical reads the same event: identifier, zone, rule, text and the alarm's file.
    icalcomponent *cal = icalparser_parse_string(text.constData());
    ASSERT_NE(cal, nullptr);
    EXPECT_EQ(icalcomponent_isa(cal), ICAL_VCALENDAR_COMPONENT);
    icalcomponent *event = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(QString(icalcomponent_get_uid(event)), s->eventID());
    EXPECT_EQ(QString::fromUtf8(icalcomponent_get_summary(event)), "Morning talk, live; part 1");
    icalproperty *start = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
    ASSERT_NE(start, nullptr);
    EXPECT_STREQ(icalproperty_get_parameter_as_string(start, "TZID"), "Europe/Berlin");
    const icaltimetype dtstart = icalproperty_get_dtstart(start);
    // The zone is handed over explicitly, so 09:00 is read as Berlin time and becomes 08:00 UTC,
    // the same instant the local date gives on the next line.
    const time_t t = icaltime_as_timet_with_zone(dtstart, icaltimezone_get_builtin_timezone("Europe/Berlin"));
    EXPECT_EQ(qint64(t), local(2009, 3, 23, 9, 0).toSecsSinceEpoch());
    icalproperty *rrule = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
    ASSERT_NE(rrule, nullptr);
    const icalrecurrencetype rec = icalproperty_get_rrule(rrule);
    EXPECT_EQ(rec.freq, ICAL_WEEKLY_RECURRENCE);
    EXPECT_EQ(rec.interval, 1);
    icalcomponent *alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
    ASSERT_NE(alarm, nullptr);
    icalproperty *attach = icalcomponent_get_first_property(alarm, ICAL_ATTACH_PROPERTY);
    ASSERT_NE(attach, nullptr);
    // Compared as a local path after URL decoding, so the check does not depend on how the space
    // in "Talk 1" is encoded.
    EXPECT_EQ(QUrl(QString::fromUtf8(icalattach_get_url(icalproperty_get_attach(attach)))).toLocalFile(),
              "/s/Talk 1.qvxs");
    // The event, alarm and property pointers above belong to this tree and must not be used after
    // it is freed.
    icalcomponent_free(cal);

    // Unscheduling removes the session's events only.
    auto other = session("/s/Other.qvxs", local(2009, 3, 24, 9, 0));
    commands.scheduleSession(*other);
    commands.unscheduleSession(*s);
    const OVLVCalParser after(path);
    EXPECT_TRUE(after.eventsWithAlarmPath("/s/Talk 1.qvxs").toList().isEmpty());
    EXPECT_EQ(after.eventsWithAlarmPath("/s/Other.qvxs").toList().size(), 1);
}

TEST_F(CalendarEventsTest, EditsKeepWhatOthersWroteAndTextCannotAddLines)
{
    // Holds three things the commands did not write: an unknown property, an event with another
    // identifier, and a folded line. Of the two spaces after the fold, the first marks the
    // continuation and the second belongs to the text.
    writeAll(path, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-OTHER:kept\r\n"
                   "BEGIN:VEVENT\r\nUID:foreign\r\nDTSTART:20090401T100000Z\r\n"
                   "DESCRIPTION:folded\r\n  over two lines\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    auto s = session("/s/Talk.qvxs", local(2009, 3, 23, 9, 0));
    // Written raw, these line breaks would close the event early and open a second one with the
    // identifier "injected".
    s->setSessionDescription("Evil\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:injected");
    commands.addEventWithSession(*s);
    ASSERT_FALSE(s->eventID().isEmpty());
    const OVLVCalParser parser(path);
    // The foreign event and ours make two; a description that broke out of its line would give a
    // third.
    EXPECT_EQ(parser.events().toList().size(), 2);
    EXPECT_TRUE(parser.eventsWithUID("injected").isEmpty());
    const QVariantList mine = parser.eventsWithUID(s->eventID());
    ASSERT_EQ(mine.size(), 1);
    // A display event has no alarm.
    EXPECT_FALSE(mine[0].toMap().contains("VALARM"));

    commands.removeEventWithUID(s->eventID());
    const QByteArray text = readAll(path);
    EXPECT_TRUE(text.contains("X-OTHER:kept\r\n"));
    // The fold is still at the same place, so removing our event did not reformat its neighbour.
    EXPECT_TRUE(text.contains("DESCRIPTION:folded\r\n  over two lines\r\n"));
    EXPECT_EQ(OVLVCalParser(path).events().toList().size(), 1);

    // A file that is not a calendar is left alone.
    writeAll(path, "not a calendar\n");
    EXPECT_TRUE(commands.makeNewEventWithTitle("t", "s", "/s/x.qvxs").isNull());
    EXPECT_EQ(readAll(path), "not a calendar\n");

    // Runs while the file still holds "not a calendar": removal has to work whatever the content
    // is.
    commands.removeQuavixCalendar();
    EXPECT_FALSE(QViCalCommands::sessionsCalendarExists());
}

TEST_F(CalendarEventsTest, SchedulingWithoutDatesMakesAnHourAndShowsTheCalendar)
{
    auto s = QVSession::create();
    s->setSessionFilePath("/s/New.qvxs");
    s->setEnabled(true);
    // An invalid date stands for a session without a start, which sends scheduling down the path
    // that picks its own hour.
    s->setScheduledDate({});
    commands.scheduleSession(*s);
    EXPECT_FALSE(s->eventID().isEmpty());
    // The clock stands at exactly 12:00, and the next full hour is then 13:00, not the current
    // one; one hour later gives the end at 14:00.
    EXPECT_EQ(show(s->startDate()), show(local(2009, 3, 20, 13, 0)));
    EXPECT_EQ(show(s->endDate()), show(local(2009, 3, 20, 14, 0)));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toLocalFile(), path);
}

// Runs without the fixture, so it sets the zone itself, before the table below builds its local
// dates.
TEST(CalendarDateLists, FourIntegersMakeALocalDateWithoutSeconds)
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Case {
        QVariant list;
        QDateTime expected;
    };
    // 50430 seconds are 14 hours (50400) and 30 seconds, and the 30 are dropped to give 14:00. The
    // refused lists have three or five entries, a day that does not exist, or 86400, one past the
    // last second of a day (86399). A plain string is no list at all.
    const Case cases[] = {
        {QVariantList{2008, 3, 1, 50430}, local(2008, 3, 1, 14, 0)},
        {QVariantList{2008, 3, 1, 0}, local(2008, 3, 1, 0, 0)},
        {QVariantList{2008, 3, 1}, QDateTime()},
        {QVariantList{2008, 3, 1, 50430, 1}, QDateTime()},
        {QVariantList{2008, 2, 30, 0}, QDateTime()},
        {QVariantList{2008, 3, 1, 86400}, QDateTime()},
        {QVariant("2008-03-01"), QDateTime()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show(QViCalCommands::dateFromOurASDateList(c.list)), show(c.expected));
}

TEST_F(CalendarEventsTest, UpdatesCopyTheEventsScheduleBack)
{
    auto s = session("/s/Talk.qvxs", local(2009, 3, 23, 9, 0), "FREQ=WEEKLY;INTERVAL=1");
    commands.scheduleSession(*s);
    const QString id = s->eventID();

    // The calendar moved the event (a later edit by another program) and renamed it.
    QByteArray text = readAll(path);
    // The edit also changes the notation from zoned to UTC: 07:00Z is 08:00 in Berlin and the end
    // at 08:00Z is 09:00. If the writer's format changes, these replacements match nothing and the
    // expectations below fail.
    text.replace("DTSTART;TZID=Europe/Berlin:20090323T090000", "DTSTART:20090324T070000Z");
    text.replace("DTEND;TZID=Europe/Berlin:20090323T093000", "DTEND:20090324T080000Z");
    text.replace("SUMMARY:Morning talk\\, live\\; part 1", "SUMMARY:Evening\\, moved");
    writeAll(path, text);
    commands.updateSessionFromiCal(s.get());
    EXPECT_EQ(show(s->startDate()), show(local(2009, 3, 24, 8, 0)));
    EXPECT_EQ(show(s->endDate()), show(local(2009, 3, 24, 9, 0)));
    EXPECT_EQ(show(s->scheduledDate()), show(local(2009, 3, 24, 8, 0)));
    EXPECT_EQ(s->eventID(), id);
    // The event's text is taken when the session had no start of its own (here: disabled).
    s->setEnabled(false);
    commands.updateSessionFromiCal(s.get());
    EXPECT_EQ(s->sessionDescription(), "Evening, moved");
    s->setEnabled(true);

    // A session without an event identifier is never changed.
    auto plain = session("/s/Talk.qvxs", local(2009, 3, 25, 9, 0));
    // The session names the same file as the moved event, so a match by path alone would overwrite
    // its 25 March start.
    commands.updateSessionFromiCal(plain.get());
    EXPECT_EQ(show(plain->startDate()), show(local(2009, 3, 25, 9, 0)));

    // A calendar that cannot be read (missing, or a folder in its place) changes nothing.
    QFile::remove(path);
    commands.updateSessionFromiCal(s.get());
    EXPECT_EQ(show(s->startDate()), show(local(2009, 3, 24, 8, 0)));
    // Makes a folder where the file should be, so the path exists but cannot be read, a different
    // failure from the missing file above.
    ASSERT_TRUE(QDir().mkpath(path));
    commands.updateSessionFromiCal(s.get());
    EXPECT_EQ(show(s->startDate()), show(local(2009, 3, 24, 8, 0)));
    EXPECT_EQ(s->eventID(), id);
    // The folder has to go before a calendar file can be created at the same path.
    QDir(path).removeRecursively();

    // With no event left, the start, end and identifier go; the scheduled dates stay.
    commands.createQuavixCalendar();
    // This calendar is readable and empty, which means the event was deleted. The two unreadable
    // cases above must not be taken for that, or a passing read failure would wipe the schedule.
    commands.updateSessionFromiCal(s.get());
    EXPECT_EQ(show(s->startDate()), "none");
    EXPECT_EQ(show(s->endDate()), "none");
    EXPECT_TRUE(s->eventID().isEmpty());
    EXPECT_EQ(show(s->scheduledDate()), show(local(2009, 3, 24, 8, 0)));
}

// Contrast with the deleted event in the test above: there the scheduled dates stay, here they go
// as well.
TEST_F(CalendarEventsTest, AnEventLongOverClearsTheWholeSchedule)
{
    auto s = session("/s/Old.qvxs");
    // Set by hand because nothing was scheduled through the commands; without an identifier the
    // update would leave the session alone.
    s->setEventID("old-event");
    // The event ended on 10 March at 10:00 UTC, ten days before the pinned clock, and has no
    // recurrence rule that could give a later date. Its identifier and its alarm file both match
    // the session.
    writeAll(path, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:old-event\r\n"
                   "DTSTART:20090310T090000Z\r\nDTEND:20090310T100000Z\r\n"
                   "BEGIN:VALARM\r\nATTACH;VALUE=URI:file:///s/Old.qvxs\r\nEND:VALARM\r\n"
                   "END:VEVENT\r\nEND:VCALENDAR\r\n");
    commands.updateSessionFromiCal(s.get());
    EXPECT_EQ(show(s->scheduledDate()), "none");
    EXPECT_EQ(show(s->scheduledEndDate()), "none");
    EXPECT_EQ(show(s->startDate()), "none");
    EXPECT_TRUE(s->recurrence().isEmpty());
}

} // namespace
