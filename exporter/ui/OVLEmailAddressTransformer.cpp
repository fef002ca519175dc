/*
 * Turns an address list into one editable line and back; text such as "a, ,b" splits into just "a"
 * and "b".
 */
#include "OVLEmailAddressTransformer.h"

#include <QRegularExpression>

QString OVLEmailAddressTransformer::transformedValue(const QStringList &addresses)
{
    return addresses.join(QStringLiteral(", "));
}

QStringList OVLEmailAddressTransformer::reverseTransformedValue(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[, \\r\\n]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}
