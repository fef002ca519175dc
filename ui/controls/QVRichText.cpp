#include "QVRichText.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QPainter>
#include <QTextDocument>

#include <memory>

namespace {
// Tickers draw the same few messages fifteen times a second: each is parsed and laid out once.
// The cache is dropped whole when it grows past a handful, which only a caller cycling through
// many texts reaches. Never destroyed: a document destroyed at the process's exit would go after
// the application object and its fonts.
QTextDocument &document(const QString &text)
{
    static auto &cache = *new QHash<QString, std::shared_ptr<QTextDocument>>;
    if (auto it = cache.constFind(text); it != cache.constEnd())
        return **it;
    if (cache.size() >= 32)
        cache.clear();
    auto doc = std::make_shared<QTextDocument>();
    doc->setDocumentMargin(0);
    if (Qt::mightBeRichText(text))
        doc->setHtml(text);
    else
        doc->setPlainText(text);
    cache.insert(text, doc);
    return *doc;
}
} // namespace

QSizeF QVRichText::size(const QString &text)
{
    if (text.isEmpty())
        return QSizeF(0, 0);
    QTextDocument &doc = document(text);
    return QSizeF(doc.idealWidth(), doc.size().height());
}

void QVRichText::draw(QPainter &painter, const QString &text, const QPointF &topLeft)
{
    if (text.isEmpty())
        return;
    QTextDocument &doc = document(text);
    painter.save();
    painter.translate(topLeft);
    doc.drawContents(&painter);
    painter.restore();
}
