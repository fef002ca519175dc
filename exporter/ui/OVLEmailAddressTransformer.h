#pragma once
// Between a list of e-mail addresses and the one line of text that shows them.
#include <QString>
#include <QStringList>

class OVLEmailAddressTransformer {
public:
    // The addresses joined by ", ".
    static QString transformedValue(const QStringList &addresses);
    // The text split at any run of commas, spaces and line breaks, without empty pieces.
    static QStringList reverseTransformedValue(const QString &text);
};
