/*
 * Paints a button from its window's activation, its checked state and its title. Each paint asks
 * currentImage() for the picture, centres it and draws the title on top. Activation feeds into
 * that choice, so changeEvent() has to trigger a repaint.
 */
#include "QVCustomButtonCell.h"

#include "QVImages.h"

#include <QEvent>
#include <QPainter>

QVCustomButtonCell::QVCustomButtonCell(QWidget *parent) : QAbstractButton(parent) {}

void QVCustomButtonCell::setImageName(const QString &name)
{
    mImageName = name;
    mImage = QVImages::imageNamed(name);
    update();
}

QImage QVCustomButtonCell::currentImage() const
{
    const QWidget *w = window();
    // The inactive window is tested first and so wins over the checked state. If the variant is
    // null no image is drawn; there is no fallback to the normal one.
    if (!w || !w->isActiveWindow())
        return QVImages::optionalImageNamed(mImageName + "_disabled");
    if (isCheckable() && isChecked())
        return mAlternateImage;
    return mImage;
}

QRectF QVCustomButtonCell::drawTitle(QPainter &p, const QString &title, const QRectF &frame) const
{
    const QFont font = mTitleAttributes ? mTitleAttributes->font : this->font();
    QRectF r = frame;
    // A title rectangle of height 0 counts as not set, and the frame is used.
    if (mTitleRect.height() != 0) {
        const double w = QFontMetricsF(font).horizontalAdvance(title);
        // Narrows the rectangle to the text: 100 wide with a text of 60 gives 20 off each side. A
        // text of 140 gives -20, widening it so that nothing is squeezed.
        const double inset = (mTitleRect.width() - w) / 2;
        r = mTitleRect.adjusted(inset, 0, -inset, 0);
    }
    const QColor color = mTitleAttributes && mTitleAttributes->foregroundColor.isValid()
                             ? mTitleAttributes->foregroundColor
                             : palette().color(QPalette::ButtonText);
    p.setFont(font);
    p.setPen(color);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, title);
    return r;
}

void QVCustomButtonCell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QImage image = currentImage();
    // An image of 40 by 20 in a button of 100 by 50 lands at (30,15).
    if (!image.isNull())
        p.drawImage(QRectF(rect()).center() - QPointF(image.width(), image.height()) / 2, image);
    if (!text().isEmpty())
        drawTitle(p, text(), rect());
}

void QVCustomButtonCell::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ActivationChange)
        update();
    QAbstractButton::changeEvent(event);
}
