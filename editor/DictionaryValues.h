#pragma once
// Numbers and flags of stored dictionaries, read defensively: the dictionaries come from files
// that other programs may have written. A value of the wrong kind, or a real that is not finite
// or does not fit, counts as missing.
#include <QVariant>

#include <cmath>
#include <cstdint>
#include <optional>

namespace editordict {

// The value's 64 bits: signed integers as they are, unsigned ones reinterpreted, reals
// truncated when they fit in signed 64 bits.
inline std::optional<int64_t> bits64(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return int64_t(v.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return int64_t(v.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return std::nullopt;
        return int64_t(d);
    }
    default:
        return std::nullopt;
    }
}

inline std::optional<bool> flag(const QVariant &v)
{
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    if (const auto n = bits64(v))
        return *n != 0;
    return std::nullopt;
}

inline std::optional<float> real32(const QVariant &v)
{
    double d;
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float)
        d = v.toDouble();
    else if (const auto n = bits64(v))
        d = double(*n);
    else
        return std::nullopt;
    if (!std::isfinite(d) || std::fabs(d) > 3.4028234663852886e38)
        return std::nullopt;
    return float(d);
}

} // namespace editordict
