/*
 * Draws a message at the left and an LCD progress bar in the width that remains. Both the text and
 * the bar's frame are measured from the current message, so a longer text shortens the bar at the
 * next paint.
 */
#include "QVLabeledProgressView.h"

#include "QVImages.h"
#include "QVRichText.h"
#include "ViewGeometry.h"

#include <QPainter>

QVLabeledProgressView::QVLabeledProgressView(QWidget *parent) : QWidget(parent)
{
    mProgressCell.setBackgroundColor(QColor::fromRgbF(0.914f, 0.929f, 0.827f));
    mProgressCell.setBorderColor(QColor::fromRgbF(0.22f, 0.22f, 0.19f));
    const QImage swatch = QVImages::imageNamed("lcd_progress_bg_swatch");
    if (!swatch.isNull())
        mProgressCell.setProgressFillColor(QBrush(swatch));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // The view is for display only: clicks go on to the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void QVLabeledProgressView::setMessage(const QString &message)
{
    mMessage = message;
    update();
}

void QVLabeledProgressView::setFloatValue(float value)
{
    mProgressCell.setFloatValue(value);
    update();
}

void QVLabeledProgressView::setProgressCell(const QVLCDProgressCell &cell)
{
    mProgressCell = cell;
    update();
}

QRectF QVLabeledProgressView::progressFrame() const
{
    const double m = QVRichText::size(mMessage).width();
    // A message 60 wide in a view 200 by 20 gives a bar from x = 61 to 199 and y = 1 to 18,
    // counted from the bottom.
    return QRectF(m + 1, 1, width() - (m + 2), height() - 3);
}

void QVLabeledProgressView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), mProgressCell.backgroundColor());
    const QSizeF size = QVRichText::size(mMessage);
    // The text sits half a point above the bottom edge; the flip turns that into the top-left
    // corner the drawing call takes.
    QVRichText::draw(p, mMessage, plat::fromBottomLeft(QRectF(QPointF(0, 0.5), size), height()).topLeft());
    mProgressCell.drawWithFrame(p, progressFrame(), this);
}
