/*
 * Splits an optional list into head and tail; the tail tells a missing list from an empty one.
 */
#include "UNUtils.h"

std::optional<QVariantList> UNUtils::cdr(const std::optional<QVariantList> &array)
{
    if (!array)
        return std::nullopt;
    if (array->isEmpty())
        return QVariantList();
    return array->mid(1);
}

QVariant UNUtils::car(const std::optional<QVariantList> &array)
{
    if (!array || array->isEmpty())
        return {};
    return array->first();
}
