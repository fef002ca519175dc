#pragma once
// Styled one-line messages ("attributed strings"): Qt rich text (or plain text), measured and
// drawn at their own size with no margin. Main thread only.
#include <QPointF>
#include <QSizeF>
#include <QString>

class QPainter;

class QVRichText {
public:
    QVRichText() = delete;
    static QSizeF size(const QString &text);
    // Draws with the text's top-left corner at `topLeft` (top-left coordinates).
    static void draw(QPainter &painter, const QString &text, const QPointF &topLeft);
};
