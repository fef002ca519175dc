#pragma once
// Formatters and value transformers of the editor views and the effects windows, beside the
// duration and byte-count formatters; file names are OVLFileNameFormatter's (filerefs).
#include <QColor>
#include <QString>
#include <QVariant>

#include <algorithm>

// Keeps a text within a number of characters (a character is never split in two).
class OVLMaxLengthFormatter {
public:
    void setMaxLength(int length) { mMaxLength = std::max(0, length); }
    int maxLength() const { return mMaxLength; }
    QString stringForObjectValue(const QVariant &value) const;

private:
    int mMaxLength = 0; // 0: no limit
};

// An enabled flag to a text colour.
class OVLDisabledColorTransformer {
public:
    // The palette's text colours.
    OVLDisabledColorTransformer();
    OVLDisabledColorTransformer(const QColor &disabled, const QColor &enabled) : mDisabled(disabled), mEnabled(enabled) {}
    static const OVLDisabledColorTransformer &disabledColorTransformer();
    QColor transformedValue(const QVariant &enabled) const { return enabled.toBool() ? mEnabled : mDisabled; }

private:
    QColor mDisabled, mEnabled;
};

// A file path to the name shown for it; empty for none.
class OVLDisplayNameTransformer {
public:
    QString transformedValue(const QVariant &path) const;
};
