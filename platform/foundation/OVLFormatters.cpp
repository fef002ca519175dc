/*
 * Turns a number held in a QVariant into a short text, either a duration or a byte count. Both
 * formatters pass the value through finiteNumber first and return an empty string when it is
 * refused. The duration path rounds to whole milliseconds once and takes its fields from that
 * integer, so they cannot disagree. The byte path divides by 1024 until a unit fits, then trims
 * zeros from the decimals.
 */
#include "OVLFormatters.h"

#include <cmath>

namespace {
// QVariant would convert the text "12" to 12 and true to 1; both are refused here so that only
// real numbers get formatted. out is written on success only.
bool finiteNumber(const QVariant &v, double *out)
{
    if (!v.isValid() || v.typeId() == QMetaType::QString || v.typeId() == QMetaType::Bool)
        return false;
    bool ok = false;
    const double d = v.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return false;
    *out = d;
    return true;
}
} // namespace

QString OVLDurationFormatter::stringForObjectValue(const QVariant &value) const
{
    double seconds = 0;
    if (!finiteNumber(value, &seconds))
        return {};
    const bool negative = seconds < 0;
    const double magnitude = std::abs(seconds);
    // Whole milliseconds, so that 59.9996 s reads 1:00.000 rather than 0:60.000.
    const qint64 totalMs = qint64(std::llround(magnitude * 1000));
    // Without milliseconds the rest is cut, not rounded: 59.9 s gives 59900, then 59000, and reads
    // 0:59.
    const qint64 shownMs = mIncludeMilliseconds ? totalMs : (totalMs / 1000) * 1000;
    QString text;
    if (shownMs == 0 && !mZeroDisplay.isEmpty())
        text = mZeroDisplay;
    else if (shownMs == 0 && mSingleZero)
        text = QStringLiteral("0");
    else {
        const qint64 ms = shownMs % 1000, totalSeconds = shownMs / 1000;
        const qint64 s = totalSeconds % 60, m = (totalSeconds / 60) % 60, h = totalSeconds / 3600;
        const bool hours = mIncludeHours || h > 0;
        if (hours)
            text = QString::number(h) + mSeparator + QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')) + mSeparator +
                   QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        else if (mIncludeMinutes)
            text = QString::number(m) + mSeparator + QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        else
            text = QString::number(totalSeconds);
        if (mIncludeMilliseconds)
            text += QStringLiteral(".%1").arg(ms, 3, 10, QLatin1Char('0'));
        if (negative)
            text.prepend(QLatin1Char('-'));
    }
    if (!mLabel.isEmpty())
        text += QLatin1Char(' ') + mLabel;
    return text;
}

QString OVLByteCountFormatter::stringForObjectValue(const QVariant &value) const
{
    double bytes = 0;
    if (!finiteNumber(value, &bytes) || bytes < 0)
        return {};
    if (bytes < 1024) {
        const qint64 n = qint64(bytes);
        return QString::number(n) + (n == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }
    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB"};
    int unit = 0;
    double amount = bytes / 1024;
    // The bound 4 is the last index of units, so larger amounts stay in PB. 1572864 bytes become
    // 1536, then 1.5 with unit 1, and read "1.5 MB".
    while (amount >= 1024 && unit < 4) {
        amount /= 1024;
        ++unit;
    }
    // Fewer decimals for smaller units: a kilobyte more or less does not matter to a reader.
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    QString number = QString::number(amount, 'f', decimals);
    // Without decimals there is no point to stop at, and trimming would turn "10" into "1".
    if (decimals > 0) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}
