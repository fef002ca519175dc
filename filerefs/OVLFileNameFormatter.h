#pragma once
// Turns a wanted file path (or a bare name) into one the file system accepts. Only the last path
// component changes: control characters and NUL become "-", leading dots become "_" (a hidden
// file would vanish from listings), an empty name becomes "Untitled", and a name longer than 255
// bytes is shortened at a character boundary, keeping its extension. A usable name passes
// unchanged. Any thread.
#include <QString>
#include <QVariant>

class OVLFileNameFormatter {
public:
    // Null in, null out.
    QString stringObjectForValue(const QString &candidate) const;
    QString stringObjectForValue(const QVariant &candidate) const
    {
        return candidate.isNull() ? QString() : stringObjectForValue(candidate.toString());
    }
    QString stringForObjectValue(const QString &candidate) const { return stringObjectForValue(candidate); }
    QString stringForObjectValue(const QVariant &candidate) const { return stringObjectForValue(candidate); }

    static constexpr int kMaxNameBytes = 255;
};
