#pragma once
// List helpers of the uninstaller's file list.
#include <QVariant>
#include <QVariantList>

#include <optional>

class UNUtils {
public:
    // The elements after the first; nothing for a missing list, an empty list for an empty one.
    static std::optional<QVariantList> cdr(const std::optional<QVariantList> &array);
    // The first element; a null QVariant for an empty or missing list.
    static QVariant car(const std::optional<QVariantList> &array);
};
