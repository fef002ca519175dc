#pragma once
// Value transformers: conversions that window bindings look up by a fixed name. Main thread
// only (the registry is not locked).
#include <QString>
#include <QVariant>

#include <functional>

namespace QVValueTransformers {

using Transformer = std::function<QVariant(const QVariant &)>;

// Replaces any transformer of that name.
void setTransformer(const QString &name, Transformer transformer);
// Empty when none has that name.
Transformer transformer(const QString &name);

// Enabled flag -> colour (OVLDisabledColorTransformer): the enabled colour for true, the
// disabled colour for false.
Transformer disabledColorTransformer(const QColor &disabledColor, const QColor &enabledColor);
// Path -> its file name as shown to people.
QVariant displayName(const QVariant &path);
// Linear gain -> decibels; 0 and below give -infinity.
QVariant decibels(const QVariant &gain);

// "OVLDisabledColorTransformer", "OVLInverseDisabledColorTransformer",
// "OVLDisplayNameTransformer" and "OVLDecibelTransformer". Again: replaces them.
void registerStandardTransformers();

} // namespace QVValueTransformers
