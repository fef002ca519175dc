#pragma once
// Guides the typing of a device address into six two-digit hexadecimal groups joined by "-":
// dashes are put in as the digits come, anything else is refused. An address is complete at
// 17 characters. Main thread.
#include <QValidator>

class OVLBluetoothAddressFormatter : public QValidator {
    Q_OBJECT
public:
    using QValidator::QValidator;

    // The typing rule: true accepts partial as it stands; false refuses it, and offers
    // *replacement (when not null) as what the field shows instead.
    static bool isPartialStringValid(const QString &partial, QString *replacement);
    // Every third character "-", every other a hexadecimal digit (the empty string too).
    static bool _isDashedHexDigits(const QString &string);
    static bool _isHexDigits(const QString &string);
    // "-" after every second character except at the end: A1B2C3 becomes A1-B2-C3.
    static QString _addDashes(const QString &string);

    State validate(QString &input, int &pos) const override;
};
