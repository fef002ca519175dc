/*
 * Shortens text, picks text colours and reduces paths to names, each as a conversion that changes
 * no stored state.
 */
#include "OVLValueFormatters.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>

QString OVLMaxLengthFormatter::stringForObjectValue(const QVariant &value) const
{
    const QString text = value.toString();
    if (mMaxLength <= 0 || text.size() <= mMaxLength)
        return text;
    int cut = mMaxLength;
    // With a limit of 3, "ab" followed by an emoji would be cut between its two UTF-16 units, so
    // only "ab" is kept.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

OVLDisabledColorTransformer::OVLDisabledColorTransformer()
{
    const QPalette palette = QGuiApplication::palette();
    mDisabled = palette.color(QPalette::Disabled, QPalette::WindowText);
    mEnabled = palette.color(QPalette::Active, QPalette::WindowText);
}

const OVLDisabledColorTransformer &OVLDisabledColorTransformer::disabledColorTransformer()
{
    // Built on first use, it keeps the palette colours of that moment; later palette changes do
    // not reach it.
    static const OVLDisabledColorTransformer shared;
    return shared;
}

QString OVLDisplayNameTransformer::transformedValue(const QVariant &path) const
{
    const QString p = path.toString();
    if (p.isEmpty())
        return {};
    QString trimmed = p;
    // QFileInfo gives an empty name for a path ending in a slash, so "/a/b//" is first cut to
    // "/a/b" and yields "b". A lone "/" is kept as its own name.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed == QLatin1String("/") ? trimmed : QFileInfo(trimmed).fileName();
}
