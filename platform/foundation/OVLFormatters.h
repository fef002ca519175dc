#pragma once
// Compact texts for durations and byte counts, for labels, overlays and readouts. Any thread (no
// shared state).
#include <QString>
#include <QVariant>

// Seconds as "m:ss", "h:mm:ss", optionally with ".mmm". Minutes lead unpadded; hours show when
// the duration reaches an hour or when asked for.
class OVLDurationFormatter {
public:
    void setIncludeHours(bool include) { mIncludeHours = include; }
    void setIncludeMinutes(bool include) { mIncludeMinutes = include; }
    void setIncludeMilliseconds(bool include) { mIncludeMilliseconds = include; }
    void setSeparator(const QString &separator) { mSeparator = separator; }
    // A zero duration reads "0".
    void setSingleZero(bool single) { mSingleZero = single; }
    // A zero duration reads this text when it is not empty.
    void setZeroDisplay(const QString &text) { mZeroDisplay = text; }
    // Put after the last unit, with a space.
    void setLabel(const QString &label) { mLabel = label; }

    // Empty for what is not a finite number.
    QString stringForObjectValue(const QVariant &seconds) const;

private:
    bool mIncludeHours = false;
    bool mIncludeMinutes = true;
    bool mIncludeMilliseconds = false;
    QString mSeparator = QStringLiteral(":");
    bool mSingleZero = false;
    QString mZeroDisplay;
    QString mLabel;
};

// Byte counts in binary units: "512 bytes", "12 KB", "1.5 MB", "2.25 GB". Empty for what is not
// a number of bytes.
class OVLByteCountFormatter {
public:
    QString stringForObjectValue(const QVariant &bytes) const;
};
