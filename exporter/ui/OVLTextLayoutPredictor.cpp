/*
 * Lays text out with QTextLayout without painting it and adds up the lines it gets. The
 * measurements all rest on one pass at a given width; optimalWidthToFitText repeats that pass with
 * growing widths until the text is low enough.
 */
#include "OVLTextLayoutPredictor.h"

#include <QTextLayout>

#include <cmath>
#include <limits>

namespace {

struct Measured {
    qreal width = 0;
    qreal height = 0;
    int firstLineLength = 0;
    int length = 0;
};

Measured layOut(const QString &text, const QFont &font, qreal width)
{
    Measured m;
    QString t = text;
    // QTextLayout breaks at a line separator, not at "\n". One character replaces one, so the
    // lengths still match the caller's text.
    t.replace(QLatin1Char('\n'), QChar::LineSeparator);
    m.length = int(t.size());
    QTextLayout layout(t, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    // Written as !(width > 0) so that NaN counts as unlimited too, like 0 and negative widths.
    const bool unlimited = !(width > 0) || std::isinf(width);
    layout.beginLayout();
    bool first = true;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        if (unlimited)
            line.setNumColumns(std::numeric_limits<int>::max() / 2);
        else
            line.setLineWidth(width);
        // m.height is still the sum of the lines above, which makes it this line's top.
        line.setPosition(QPointF(0, m.height));
        m.height += line.height();
        m.width = std::max(m.width, line.naturalTextWidth());
        if (first) {
            m.firstLineLength = line.textLength();
            first = false;
        }
    }
    layout.endLayout();
    return m;
}

} // namespace

OVLTextLayoutPredictor::OVLTextLayoutPredictor(float width) : mWidth(width) {}

QSizeF OVLTextLayoutPredictor::sizeForText(const QString &text, const QFont &font) const
{
    if (text.isEmpty())
        return {0, 0};
    const Measured m = layOut(text, font, mWidth);
    return {m.width, m.height};
}

bool OVLTextLayoutPredictor::willWrapLine(const QString &text, const QFont &font) const
{
    if (text.isEmpty())
        return false;
    const Measured m = layOut(text, font, mWidth);
    return m.firstLineLength < m.length;
}

float OVLTextLayoutPredictor::optimalWidthToFitText(const QString &text, const QFont &font, int lines)
{
    if (text.isEmpty() || lines < 1)
        return 0;
    // The height one line takes in this layout, whatever it holds.
    const qreal allowed = layOut(QStringLiteral("X"), font, 0).height * lines;
    const float saved = mWidth;
    float width = float(sizeForText(text, font).width() / lines);
    // The whole text on one line always fits, so the search ends there at the latest.
    const float single = float(layOut(text, font, 0).width);
    // Text with more hard breaks than lines never gets low enough; the second test ends the loop
    // then. With single at 95 and a start of 50, the last step goes from 100 to 110.
    while (layOut(text, font, width).height > allowed && width < single + 10)
        width += 10;
    mWidth = saved;
    return width;
}
