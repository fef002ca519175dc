/*
 * Judges the text of an address field after each edit and repairs near misses. validate() hands
 * the text to isPartialStringValid(), which accepts the dashed form or offers a corrected one; the
 * offer then replaces the input with the cursor at its end. No state is kept between calls.
 */
#include "OVLBluetoothAddressFormatter.h"

#include <algorithm>

namespace {

// Twelve digits and five dashes.
constexpr int kAddressLength = 17;

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

bool OVLBluetoothAddressFormatter::_isDashedHexDigits(const QString &string)
{
    for (qsizetype i = 0; i < string.size(); ++i) {
        // Dashes belong at indexes 2, 5, 8, 11 and 14: "A1-" passes, "A1B" fails at index 2.
        const bool dashPlace = (i + 1) % 3 == 0;
        if (dashPlace ? string[i] != QLatin1Char('-') : !isHexDigit(string[i]))
            return false;
    }
    return true;
}

bool OVLBluetoothAddressFormatter::_isHexDigits(const QString &string)
{
    return std::all_of(string.cbegin(), string.cend(), isHexDigit);
}

QString OVLBluetoothAddressFormatter::_addDashes(const QString &string)
{
    QString out;
    for (qsizetype i = 0; i < string.size(); ++i) {
        out += string[i];
        if (i % 2 == 1 && i + 1 < string.size())
            out += QLatin1Char('-');
    }
    return out;
}

bool OVLBluetoothAddressFormatter::isPartialStringValid(const QString &partial, QString *replacement)
{
    // Cleared first, so a null replacement after a refusal means nothing could be offered.
    if (replacement)
        *replacement = QString();
    const qsizetype n = partial.size();
    if (n > kAddressLength)
        return false;
    if (_isDashedHexDigits(partial))
        return true;
    // Two repairs are tried. Bare digits are dashed throughout, "A1B" becoming "A1-B"; a digit
    // typed where a dash belongs gets one before it, "A1-B2C" becoming "A1-B2-C". Thirteen bare
    // digits would give 19 characters and are not offered.
    QString offered;
    if (_isHexDigits(partial))
        offered = _addDashes(partial);
    else if (n >= 2 && _isDashedHexDigits(partial.left(n - 2)) && isHexDigit(partial[n - 1]))
        offered = partial.left(n - 1) + QLatin1Char('-') + partial.right(1);
    // A pasted run of digits may be too long once dashed, or a stray character sit before the
    // last digit: only a well-formed address is offered.
    if (replacement && !offered.isNull() && offered.size() <= kAddressLength && _isDashedHexDigits(offered))
        *replacement = offered;
    return false;
}

QValidator::State OVLBluetoothAddressFormatter::validate(QString &input, int &pos) const
{
    QString replacement;
    if (!isPartialStringValid(input, &replacement)) {
        if (replacement.isNull())
            return Invalid;
        input = replacement;
        pos = int(input.size());
    }
    // The length alone decides here, since the text is well formed by now; an empty field is
    // Intermediate.
    return input.size() == kAddressLength ? Acceptable : Intermediate;
}
