/*
 * Turns bound values into what a window shows, through callables kept in one table for the whole
 * process. registerStandardTransformers() fills that table through setTransformer(), so it has to
 * run before transformer() can find the standard names.
 */
#include "QVValueTransformers.h"

#include "OVLValueFormatters.h"

#include <QApplication>
#include <QColor>
#include <QFileInfo>
#include <QHash>
#include <QPalette>

#include <cmath>
#include <limits>

namespace QVValueTransformers {

namespace {
QHash<QString, Transformer> &registry()
{
    // Built on first use, so registering from another file's static initialiser also finds a ready
    // table.
    static QHash<QString, Transformer> transformers;
    return transformers;
}

QColor disabledTextColor()
{
    return QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
}
} // namespace

void setTransformer(const QString &name, Transformer transformer)
{
    registry().insert(name, std::move(transformer));
}

Transformer transformer(const QString &name)
{
    return registry().value(name);
}

Transformer disabledColorTransformer(const QColor &disabledColor, const QColor &enabledColor)
{
    return [t = OVLDisabledColorTransformer(disabledColor, enabledColor)](const QVariant &enabled) {
        return QVariant(t.transformedValue(enabled));
    };
}

QVariant displayName(const QVariant &path)
{
    return OVLDisplayNameTransformer().transformedValue(path);
}

QVariant decibels(const QVariant &gain)
{
    const double g = gain.toDouble();
    // Written as a negated test so that NaN lands here too; a value that doesn't convert reads as
    // 0 and gives -infinity as well. Gain 0.5 gives about -6.02, gain 1 gives 0.
    if (!(g > 0.0))
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(g);
}

void registerStandardTransformers()
{
    setTransformer(QStringLiteral("OVLDisabledColorTransformer"), [](const QVariant &enabled) {
        return QVariant(OVLDisabledColorTransformer::disabledColorTransformer().transformedValue(enabled));
    });
    // The roles are swapped: true gives the greyed text colour, false gives black. The palette is
    // read once, here, so a later palette change shows only after registering again.
    setTransformer(QStringLiteral("OVLInverseDisabledColorTransformer"),
                   disabledColorTransformer(QColor(Qt::black), disabledTextColor()));
    setTransformer(QStringLiteral("OVLDisplayNameTransformer"), displayName);
    setTransformer(QStringLiteral("OVLDecibelTransformer"), decibels);
}

} // namespace QVValueTransformers
