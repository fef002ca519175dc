// Reads any bytes as a calendar file: the tokenizer over its lines, the reader's tree, and every
// query the calendar commands make of it. Must end, whatever the input.
#include "OVLVCalParser.h"
#include "OVLVCalParserTokenizer.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool zone = [] {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        return true;
    }();
    (void)zone;
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    OVLVCalParserTokenizer tokenizer(QString::fromUtf8(bytes).split(u'\n'));
    for (QStringList g = tokenizer.nextGroup(); !g.isEmpty(); g = tokenizer.nextGroup()) {
    }

    const OVLVCalParser parser = OVLVCalParser::withText(bytes);
    for (const QVariant &e : parser.events().toList()) {
        const QVariantMap event = e.toMap();
        (void)OVLVCalParser::getStartDate(event);
        (void)OVLVCalParser::getEndDate(event);
        (void)OVLVCalParser::getRecurrence(event);
        (void)OVLVCalParser::getExcludedDates(event);
        (void)OVLVCalParser::getDescription(event);
        (void)parser.eventsWithUID(OVLVCalParser::getUID(event));
    }
    (void)parser.eventsWithAlarmPath(QStringLiteral("/s/Talk.qvxs"));
    (void)parser.eventsWithAlarmPath(QStringLiteral("~/Talk.qvxs"));
    return 0;
}
