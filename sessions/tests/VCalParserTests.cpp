// The calendar file reader: line groups, conversions and the queries, on small calendars.
#include "OVLVCalParser.h"
#include "OVLVCalParserTokenizer.h"
#include "QVSessionFile.h"

#include "SessionTestSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <gtest/gtest.h>

using namespace sessiontest;

namespace {

QVariantMap parseText(const QString &text)
{
    QStringList lines;
    for (const QString &l : text.split(u'\n'))
        lines.append(OVLVCalParser::stripLeadingAndTrailingWhiteSpace(l));
    return OVLVCalParser().parse(lines);
}

QVariantMap firstEvent(const QVariantMap &tree)
{
    return tree.value("VCALENDAR").toMap().value("VEVENT").toList().value(0).toMap();
}

QString calendarFile(const QByteArray &text)
{
    const QString path = plat::test::scratchDir() + "/cal.ics";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
}

class VCalParserTest : public PinnedClock {};

TEST_F(VCalParserTest, StartAndEndDatesInEveryForm)
{
    struct Case {
        const char *line;
        QDateTime expected; // local time; invalid: no date found
    };
    const Case cases[] = {
        // Universal time: 11:00 Z is 12:00 in Berlin in March (winter time).
        {"DTSTART:20090320T110000Z", local(2009, 3, 20, 12, 0)},
        {"DTSTART:20090320T110000", local(2009, 3, 20, 11, 0)},
        {"DTSTART;TZID=Europe/Berlin:20090320T110000", local(2009, 3, 20, 11, 0)},
        {"DTSTART;TZID=America/New_York:20090320T070000", local(2009, 3, 20, 12, 0)},
        {"DTSTART;TZID=\"America/New_York\":20090320T070000", local(2009, 3, 20, 12, 0)},
        {"DTSTART;TZID=Nowhere/Unknown:20090320T110000", local(2009, 3, 20, 11, 0)},
        {"DTSTART;VALUE=DATE:20090320", QDateTime()},
        {"DTSTART:20091320T110000", QDateTime()},
        {"DTSTART:20090320T250000", QDateTime()},
        {"DTSTART:2009032OT110000", QDateTime()},
        {"DTSTART:20090320T110000ZZ", QDateTime()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const QVariantMap e = firstEvent(
            parseText(QString("BEGIN:VCALENDAR\nBEGIN:VEVENT\n%1\nEND:VEVENT\nEND:VCALENDAR").arg(c.line)));
        EXPECT_EQ(show(OVLVCalParser::getStartDate(e)), show(c.expected));
        // The end is found the same way.
        const QString endLine = QString(c.line).replace("DTSTART", "DTEND");
        const QVariantMap e2 = firstEvent(
            parseText(QString("BEGIN:VCALENDAR\nBEGIN:VEVENT\n%1\nEND:VEVENT\nEND:VCALENDAR").arg(endLine)));
        EXPECT_EQ(show(OVLVCalParser::getEndDate(e2)), show(c.expected));
    }
    // A date that does not convert stays raw text under its whole name.
    const QVariantMap raw = firstEvent(parseText("BEGIN:VCALENDAR\nBEGIN:VEVENT\nDTSTART;VALUE=DATE:20090320\n"
                                                 "END:VEVENT\nEND:VCALENDAR"));
    EXPECT_EQ(raw.value("DTSTART;VALUE=DATE").toString(), "20090320");
}

TEST_F(VCalParserTest, ExcludedDatesFoldingAndProperties)
{
    const QVariantMap tree = parseText(
        "BEGIN:VCALENDAR\r\n"
        "VERSION:2.0\r\n"
        "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\n"
        "UID:one\r\n"
        "SUMMARY:Talk: late\r\n"
        "EXDATE:20090327T120000\r\n"
        "EXDATE;TZID=Europe/Berlin:20090403T120000\r\n"
        "EXDATE:20090410T120000,20090417T120000\r\n"
        "EXDATE;VALUE=DATE:20090424\r\n"
        "DESCRIPTION:first part\r\n"
        " continued: here\r\n"
        "NOCOLON\r\n"
        "BEGIN:VALARM\r\n"
        "ATTACH;VALUE=URI:file:///home/u/Quavix%20Studio/Ses\r\n"
        " sions/Talk.qvxs\r\n"
        "END:VALARM\r\n"
        "END:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:two\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n");
    const QVariantMap cal = tree.value("VCALENDAR").toMap();
    EXPECT_EQ(cal.value("VERSION").toString(), "2.0");
    EXPECT_EQ(cal.value("VTIMEZONE").toMap().value("TZID").toString(), "Europe/Berlin");
    const QVariantList events = cal.value("VEVENT").toList();
    ASSERT_EQ(events.size(), 2);
    const QVariantMap e = events[0].toMap();
    EXPECT_EQ(OVLVCalParser::getUID(e), "one");
    EXPECT_EQ(OVLVCalParser::getDescription(e), "Talk: late"); // later colons belong to the value
    // Every excluded date counts, listed one per line or several on a line; a line that does
    // not convert loses none of them.
    const QList<QDateTime> ex = OVLVCalParser::getExcludedDates(e);
    EXPECT_EQ(ex, QList<QDateTime>({local(2009, 3, 27, 12, 0), local(2009, 4, 3, 12, 0),
                                    local(2009, 4, 10, 12, 0), local(2009, 4, 17, 12, 0)}));
    // Other folded lines are not joined: the continuation is a property of its own.
    EXPECT_EQ(e.value("DESCRIPTION").toString(), "first part");
    EXPECT_EQ(e.value("continued").toString(), " here");
    EXPECT_TRUE(e.contains("NOCOLON"));
    EXPECT_EQ(e.value("NOCOLON").toString(), "");
    // The folded attachment is whole again.
    const QVariant attach = e.value("VALARM").toList().value(0).toMap().value("ATTACH;VALUE=URI");
    ASSERT_EQ(attach.typeId(), QMetaType::QUrl);
    EXPECT_EQ(attach.toUrl().toLocalFile(), "/home/u/Quavix Studio/Sessions/Talk.qvxs");
    EXPECT_EQ(OVLVCalParser::keysWithPrefix("EX", e), QStringList({"EXDATE"}));
    EXPECT_TRUE(OVLVCalParser::keysWithPrefix(QString(), e).isEmpty());
}

TEST_F(VCalParserTest, AMissingClosingLineEndsTheReading)
{
    const QVariantMap tree = parseText("BEGIN:VCALENDAR\nX-A:1\nBEGIN:VEVENT\nUID:a\nEND:VEVENT\n"
                                       "BEGIN:VEVENT\nUID:b\nEND:VCALENDAR");
    // The calendar closes at its own closing line; inside it, the unclosed event stops the
    // reading and what came before stays.
    const QVariantMap cal = tree.value("VCALENDAR").toMap();
    EXPECT_EQ(cal.value("X-A").toString(), "1");
    ASSERT_EQ(cal.value("VEVENT").toList().size(), 1);
    EXPECT_EQ(OVLVCalParser::getUID(cal.value("VEVENT").toList()[0].toMap()), "a");
    // Without the calendar's own closing line nothing is read at all.
    EXPECT_TRUE(parseText("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nEND:VEVENT").isEmpty());

    OVLVCalParserTokenizer t({"A:1", "BEGIN:X", "B:2"});
    EXPECT_EQ(t.nextGroup(), QStringList({"A:1"}));
    EXPECT_TRUE(t.nextGroup().isEmpty());
    EXPECT_TRUE(t.nextGroup().isEmpty()); // the lines stay; reading stays stopped
    EXPECT_EQ(OVLVCalParserTokenizer::getGroupFromLines({"BEGIN:X", "END:Y", "END:X:z", "C"}, "X"),
              QStringList({"BEGIN:X", "END:Y", "END:X:z"}));
}

TEST_F(VCalParserTest, DeepNestingIsCutOff)
{
    QStringList lines;
    for (int i = 0; i < 5000; ++i)
        lines.append("BEGIN:G");
    lines.append("X:1");
    for (int i = 0; i < 5000; ++i)
        lines.append("END:G");
    const QVariantMap tree = OVLVCalParser().parse(lines);
    EXPECT_TRUE(tree.contains("G")); // read without exhausting the stack
}

TEST_F(VCalParserTest, FilesAndAlarmQueries)
{
    const QString path = calendarFile(
        "BEGIN:VCALENDAR\n"
        "BEGIN:VEVENT\nUID:a\nDTSTART:20090321T080000Z\n"
        "BEGIN:VALARM\nATTACH;VALUE=URI:file:///s/T%20a.qvxs\nEND:VALARM\n"
        "BEGIN:VALARM\nATTACH;VALUE=URI:file:///s/T%20a.qvxs\nEND:VALARM\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:b\nBEGIN:VALARM\nATTACH;VALUE=URI:file:///s/other.qvxs\nEND:VALARM\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:a\nEND:VEVENT\n"
        "END:VCALENDAR\n");
    const OVLVCalParser parser(path);
    EXPECT_FALSE(parser.readFailed());
    EXPECT_EQ(parser.events().toList().size(), 3);
    EXPECT_EQ(parser.eventsWithUID("a").size(), 2);
    const QVariantList found = parser.eventsWithAlarmPath("/s/T a.qvxs").toList();
    ASSERT_EQ(found.size(), 2); // once per matching alarm
    EXPECT_EQ(OVLVCalParser::getStartDate(found[0].toMap()), local(2009, 3, 21, 9, 0));
    EXPECT_TRUE(parser.eventsWithAlarmPath(QString()).isNull());
    EXPECT_TRUE(parser.eventsWithAlarmPath("/s/none.qvxs").toList().isEmpty());

    // A folder or a missing file reads as an empty tree, and says so.
    for (const QString &bad : {plat::test::scratchDir(), plat::test::scratchDir() + "/missing.ics"}) {
        const OVLVCalParser p(bad);
        EXPECT_TRUE(p.readFailed());
        EXPECT_TRUE(p.events().isNull());
    }
}

} // namespace

// A calendar path holding a FIFO, a link to an endless device or a folder: the parser answers at
// once that the reading failed, as the session file reader does.
TEST_F(VCalParserTest, OnlyRegularFilesAreRead)
{
    const QString dir = plat::test::scratchDir() + "/odd-calendars";
    ASSERT_TRUE(QDir().mkpath(dir + "/folder.ics"));
    ASSERT_TRUE(plat::test::makeFifo(dir + "/fifo.ics"));
    ASSERT_TRUE(QFile::link("/dev/zero", dir + "/zero.ics"));
    for (const char *name : {"fifo.ics", "zero.ics", "folder.ics", "missing.ics"}) {
        const QString path = dir + "/" + name;
        bool failed = false, noSession = false;
        ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(path, [&] {
            failed = OVLVCalParser(path).readFailed();
            plat::Error error;
            noSession = !QVSessionFile::readSession(path, &error) && !error.isNull();
        })) << name;
        EXPECT_TRUE(failed) << name;
        EXPECT_TRUE(noSession) << name;
    }
}
