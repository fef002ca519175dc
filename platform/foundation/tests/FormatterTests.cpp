/*
 * Checks the text two formatters make of numbers held in a QVariant: durations in seconds and byte
 * counts. Each table row pairs a value with its expected text, and a value that cannot be shown
 * gives an empty string.
 */
#include "OVLFormatters.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(DurationFormatter, CompactTimes)
{
    OVLDurationFormatter plain;
    OVLDurationFormatter ms;
    ms.setIncludeMilliseconds(true);
    OVLDurationFormatter hours;
    hours.setIncludeHours(true);
    OVLDurationFormatter labelled;
    labelled.setSingleZero(true);
    labelled.setLabel("sec");
    labelled.setIncludeMinutes(false);
    // Without milliseconds the fraction is cut: 65.7 gives 1:05. With them it is rounded and
    // carried: 59.9996 gives 1:00.000. Hours appear by themselves once reached: 3723 is 3600 + 2 *
    // 60 + 3.
    struct Case {
        const OVLDurationFormatter *f;
        QVariant value;
        const char *text;
    } cases[] = {
        {&plain, 0, "0:00"},          {&plain, 65.7, "1:05"},        {&plain, 3723, "1:02:03"},
        {&plain, -5, "-0:05"},        {&ms, 65.25, "1:05.250"},       {&ms, 59.9996, "1:00.000"},
        {&hours, 42, "0:00:42"},      {&labelled, 0, "0 sec"},       {&labelled, 90, "90 sec"},
        {&plain, std::numeric_limits<double>::quiet_NaN(), ""},
        {&plain, std::numeric_limits<double>::infinity(), ""},
        {&plain, QString("12"), ""},  {&plain, QVariant(), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.f->stringForObjectValue(c.value), QString(c.text)) << c.value.toString().toStdString();
    OVLDurationFormatter zero;
    zero.setZeroDisplay("--");
    // 0.2 shows no whole second, so it counts as zero here.
    EXPECT_EQ(zero.stringForObjectValue(0.2), "--");
    zero.setSeparator(".");
    EXPECT_EQ(zero.stringForObjectValue(61), "1.01");
}

TEST(ByteCountFormatter, BinaryUnits)
{
    OVLByteCountFormatter f;
    // Units step by 1024. 12 * 1024 + 300 is about 12.3 KB and shows as 12 KB, while MB and GB
    // keep decimals.
    struct Case {
        QVariant value;
        const char *text;
    } cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},
        {1024, "1 KB"},          {12 * 1024 + 300, "12 KB"}, {qint64(1536) * 1024, "1.5 MB"},
        {qint64(2) << 30, "2 GB"}, {(qint64(9) << 30) / 4, "2.25 GB"},
        {-1, ""},                {std::numeric_limits<double>::quiet_NaN(), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(f.stringForObjectValue(c.value), QString(c.text)) << c.value.toString().toStdString();
}

} // namespace
