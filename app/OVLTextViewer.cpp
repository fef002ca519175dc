/*
 * Builds the window in its constructor, where the file is read once and in full; plainText() later
 * gives back what is shown, without markup.
 */
#include "OVLTextViewer.h"

#include <QFile>
#include <QFileInfo>
#include <QTextBrowser>
#include <QVBoxLayout>

OVLTextViewer::OVLTextViewer(const QString &path, QWidget *parent) : QWidget(parent, Qt::Window), mPath(path)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    mText = new QTextBrowser(this);
    mText->setObjectName(QStringLiteral("text"));
    mText->setOpenExternalLinks(true);
    layout->addWidget(mText);
    resize(560, 480);
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    const QString text = QString::fromUtf8(file.readAll());
    // Only the last suffix counts, in lower case: "notes.HTM" is shown as HTML, "page.html.txt" as
    // plain text.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("html") || ext == QLatin1String("htm"))
        mText->setHtml(text);
    else
        mText->setPlainText(text);
}

QString OVLTextViewer::plainText() const { return mText->toPlainText(); }
