#include "QVRichText.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

namespace {
void fill(QTextDocument &doc, const QString &text)
{
    doc.setDocumentMargin(0);
    if (Qt::mightBeRichText(text))
        doc.setHtml(text);
    else
        doc.setPlainText(text);
}
} // namespace

QSizeF QVRichText::size(const QString &text)
{
    if (text.isEmpty())
        return QSizeF(0, 0);
    QTextDocument doc;
    fill(doc, text);
    return QSizeF(doc.idealWidth(), doc.size().height());
}

void QVRichText::draw(QPainter &painter, const QString &text, const QPointF &topLeft)
{
    if (text.isEmpty())
        return;
    QTextDocument doc;
    fill(doc, text);
    painter.save();
    painter.translate(topLeft);
    doc.drawContents(&painter);
    painter.restore();
}
