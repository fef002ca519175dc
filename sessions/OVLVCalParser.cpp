/*
 * Turns iCalendar text into a tree of maps and answers questions about its events. The path
 * constructor reads the file's bytes, withText cuts them into trimmed lines, and parseLevel has a
 * tokenizer group those lines and calls itself for the inside of a block. Apart from excluded
 * dates, properties are stored under their whole name, so the readers depend on the spelling
 * parseLevel stored. A value that does not convert stays text, which is why the readers of dates
 * and URLs check the type first. The tree is filled while the object is built; the queries only
 * read it.
 */
#include "OVLVCalParser.h"

#include "OVLVCalParserTokenizer.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QTimeZone>
#include <QUrl>

namespace {

// Deep enough for any real calendar; keeps a crafted file from exhausting the stack.
constexpr int kMaxDepth = 32;

// Prefixes let "DTSTART;TZID=Europe/Paris" count as a date name, while DTSTAMP has to match
// exactly.
bool isDateName(const QString &name)
{
    return name.startsWith(u"DTSTART") || name.startsWith(u"DTEND") || name.startsWith(u"EXDATE")
        || name == u"DTSTAMP";
}

// The caller must make sure the range lies inside the text. The flag is only ever cleared, so
// several calls can share one and test it once at the end.
int digits(const QString &text, qsizetype from, qsizetype count, bool *ok)
{
    int v = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9') {
            *ok = false;
            return 0;
        }
        v = v * 10 + (c.unicode() - u'0');
    }
    return v;
}

// Part 0 is the property name, so the search starts at 1. With the key TZID, the name
// DTSTART;TZID="Europe/Paris" gives Europe/Paris without its quotes.
QString parameter(const QString &name, const QString &key)
{
    const QStringList parts = name.split(u';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (parts[i].startsWith(key + u'=', Qt::CaseInsensitive)) {
            QString v = parts[i].mid(key.size() + 1);
            if (v.size() >= 2 && v.startsWith(u'"') && v.endsWith(u'"'))
                v = v.mid(1, v.size() - 2);
            return v;
        }
    }
    return {};
}

// The first matching key decides: if its value stayed text, the answer is an invalid date and
// later keys are not tried. The ";" keeps a longer property name from matching.
QDateTime firstDateWithPrefix(const QVariantMap &event, const QString &name)
{
    // The plain name first (a map keeps its keys sorted, so it also comes first in key order).
    for (auto it = event.constBegin(); it != event.constEnd(); ++it) {
        if (it.key() == name || it.key().startsWith(name + u';'))
            return it.value().typeId() == QMetaType::QDateTime ? it.value().toDateTime() : QDateTime();
    }
    return {};
}

} // namespace

OVLVCalParser::OVLVCalParser(const QString &calendarPath)
{
    const std::optional<QByteArray> bytes = plat::readRegularFile(calendarPath, kMaxCalendarBytes);
    if (!bytes) {
        mReadFailed = true;
        return;
    }
    // Only the tree is taken over, so a file that was read but holds no calendar leaves
    // mReadFailed false.
    mCalendar = withText(*bytes).mCalendar;
}

OVLVCalParser OVLVCalParser::withText(const QByteArray &bytes)
{
    // Splitting at the line feed leaves a carriage return on lines that end in both; the trimming
    // below removes it. It also strips the leading blank of a folded line, so the tokenizer can
    // append an attachment's continuation directly.
    const QStringList raw = QString::fromUtf8(bytes).split(u'\n');
    QStringList lines;
    lines.reserve(raw.size());
    for (const QString &line : raw)
        lines.append(stripLeadingAndTrailingWhiteSpace(line));
    OVLVCalParser parser;
    parser.mCalendar = parser.parse(lines);
    return parser;
}

QString OVLVCalParser::stripLeadingAndTrailingWhiteSpace(const QString &line)
{
    return line.trimmed();
}

QDateTime OVLVCalParser::dateFromValue(const QString &name, const QString &value)
{
    // 16 characters with the "Z", as in 20240131T093000Z, or 15 without. The length has to be
    // settled before the fixed positions below are read.
    const bool utc = value.size() == 16 && value.endsWith(u'Z');
    if (value.size() != 15 && !utc)
        return {};
    if (value[8] != u'T')
        return {};
    bool ok = true;
    const QDate date(digits(value, 0, 4, &ok), digits(value, 4, 2, &ok), digits(value, 6, 2, &ok));
    const int h = digits(value, 9, 2, &ok), m = digits(value, 11, 2, &ok), s = digits(value, 13, 2, &ok);
    if (!ok || !date.isValid() || !QTime::isValid(h, m, s))
        return {};
    const QTime time(h, m, s);
    // A trailing "Z" wins over a TZID parameter in the name.
    if (utc)
        return QDateTime(date, time, Qt::UTC).toLocalTime();
    const QString zoneId = parameter(name, QStringLiteral("TZID"));
    if (!zoneId.isEmpty()) {
        const QTimeZone zone(zoneId.toUtf8());
        if (zone.isValid())
            return QDateTime(date, time, zone).toLocalTime();
    }
    return QDateTime(date, time, Qt::LocalTime);
}

QString OVLVCalParser::fileURLString(const QString &path)
{
    // Full encoding gives one spelling for comparing as text: a space, for example, becomes %20.
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

QVariantMap OVLVCalParser::parse(const QStringList &lines) const
{
    return parseLevel(lines, 0);
}

QVariantMap OVLVCalParser::parseLevel(const QStringList &lines, int depth) const
{
    QVariantMap level;
    OVLVCalParserTokenizer tokenizer(lines);
    // An empty group ends the level. That is the end of the lines or a block without its closing
    // line; what was read before it is kept.
    for (QStringList group = tokenizer.nextGroup(); !group.isEmpty(); group = tokenizer.nextGroup()) {
        const QString &first = group.first();
        if (first.startsWith(u"BEGIN:")) {
            // The tokenizer has already moved past the whole block, so skipping it loses only that
            // block.
            if (depth >= kMaxDepth)
                continue;
            const QString type = OVLVCalParserTokenizer::typeOfLine(first);
            // Leaves out the BEGIN and END lines: a block of 5 lines passes on the 3 between them.
            const QVariantMap inner = parseLevel(group.mid(1, group.size() - 2), depth + 1);
            const QString listKey = type.startsWith(u"VEVENT")   ? QStringLiteral("VEVENT")
                                  : type.startsWith(u"VALARM") ? QStringLiteral("VALARM")
                                                               : QString();
            if (listKey.isEmpty()) {
                // A later block of the same type replaces the earlier one; only events and alarms
                // are collected in lists.
                level.insert(type, inner);
            } else {
                const QVariant old = level.value(listKey);
                QVariantList list = old.typeId() == QMetaType::QVariantList ? old.toList() : QVariantList();
                list.append(inner);
                level.insert(listKey, list);
            }
            continue;
        }
        // A blank line arrives as a group of one empty string, not as an empty group, so it does
        // not end the loop.
        if (first.isEmpty())
            continue;
        const qsizetype colon = first.indexOf(u':');
        const QString name = colon < 0 ? first : first.left(colon);
        const QString value = colon < 0 ? QString() : first.mid(colon + 1);
        if (name.startsWith(u"EXDATE")) {
            // Several dates on one line are as valid as one per line; a line that does not
            // convert never replaces the dates read so far.
            QVariantList dates;
            // A line counts as a whole: one part that does not convert drops the other dates of
            // that line too.
            for (const QString &part : value.split(u',')) {
                const QDateTime d = dateFromValue(name, part);
                if (!d.isValid()) {
                    dates.clear();
                    break;
                }
                dates.append(d);
            }
            const QVariant old = level.value(QStringLiteral("EXDATE"));
            // Lines with different parameters are merged under the plain key, each converted with
            // the zone of its own name. Two dates followed by an unreadable line stay two dates;
            // an unreadable line with no list before it is kept as text.
            if (old.typeId() == QMetaType::QVariantList)
                level.insert(QStringLiteral("EXDATE"), old.toList() + dates);
            else if (!dates.isEmpty())
                level.insert(QStringLiteral("EXDATE"), dates);
            else
                level.insert(name, value);
            continue;
        }
        QVariant converted;
        if (isDateName(name)) {
            const QDateTime d = dateFromValue(name, value);
            if (d.isValid())
                converted = d;
        } else if (name.endsWith(u"VALUE=URI")) {
            const QUrl url(value, QUrl::StrictMode);
            if (url.isValid())
                converted = url;
        }
        // A repeated property name keeps the last value.
        level.insert(name, converted.isValid() ? converted : QVariant(value));
    }
    return level;
}

QVariant OVLVCalParser::events() const
{
    const QVariantMap calendar = mCalendar.value(QStringLiteral("VCALENDAR")).toMap();
    const auto it = calendar.constFind(QStringLiteral("VEVENT"));
    if (it == calendar.constEnd())
        return {};
    return it.value();
}

QVariantList OVLVCalParser::eventsWithUID(const QString &uid) const
{
    QVariantList found;
    for (const QVariant &e : events().toList()) {
        // An event without a UID reads as empty text, so an empty uid finds those events.
        if (getUID(e.toMap()) == uid)
            found.append(e);
    }
    return found;
}

QVariant OVLVCalParser::eventsWithAlarmPath(const QString &path) const
{
    if (path.isNull())
        return {};
    QString expanded = path;
    // Only the user's own home is expanded: "~/a.mp3" becomes the home path plus "/a.mp3", while
    // "~name/a.mp3" stays as it is.
    if (expanded == u"~" || expanded.startsWith(u"~/"))
        expanded = QDir::homePath() + expanded.mid(1);
    const QString wanted = fileURLString(expanded);
    QVariantList found;
    for (const QVariant &e : events().toList()) {
        for (const QVariant &alarm : e.toMap().value(QStringLiteral("VALARM")).toList()) {
            const QVariant attach = alarm.toMap().value(QStringLiteral("ATTACH;VALUE=URI"));
            if (attach.typeId() == QMetaType::QUrl
                && attach.toUrl().toString(QUrl::FullyEncoded) == wanted)
                found.append(e);
        }
    }
    return found;
}

QDateTime OVLVCalParser::getStartDate(const QVariantMap &event)
{
    return firstDateWithPrefix(event, QStringLiteral("DTSTART"));
}

QDateTime OVLVCalParser::getEndDate(const QVariantMap &event)
{
    return firstDateWithPrefix(event, QStringLiteral("DTEND"));
}

QString OVLVCalParser::getRecurrence(const QVariantMap &event)
{
    return event.value(QStringLiteral("RRULE")).toString();
}

QList<QDateTime> OVLVCalParser::getExcludedDates(const QVariantMap &event)
{
    QList<QDateTime> dates;
    const QVariant list = event.value(QStringLiteral("EXDATE"));
    // Text here means that no EXDATE line converted, so there is nothing to exclude.
    if (list.typeId() != QMetaType::QVariantList)
        return dates;
    for (const QVariant &d : list.toList()) {
        if (d.typeId() == QMetaType::QDateTime)
            dates.append(d.toDateTime());
    }
    return dates;
}

QString OVLVCalParser::getDescription(const QVariantMap &event)
{
    // The description is the SUMMARY property, not DESCRIPTION.
    return event.value(QStringLiteral("SUMMARY")).toString();
}

QString OVLVCalParser::getUID(const QVariantMap &event)
{
    return event.value(QStringLiteral("UID")).toString();
}

QStringList OVLVCalParser::keysWithPrefix(const QString &prefix, const QVariantMap &dictionary)
{
    QStringList keys;
    // A null prefix finds nothing, whereas an empty one that is not null matches every key. Keys
    // come out in the map's sorted order.
    if (prefix.isNull())
        return keys;
    for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it) {
        if (it.key().startsWith(prefix))
            keys.append(it.key());
    }
    return keys;
}
