/*
 * Holds one image and paints it unstretched at the widget's top left corner; setting an image
 * schedules the repaint, and with a null one nothing is drawn over the widget's background.
 */
#include "ZKBackgroundImageView.h"

#include <QPainter>

ZKBackgroundImageView::ZKBackgroundImageView(QWidget *parent) : QWidget(parent) {}

ZKBackgroundImageView::ZKBackgroundImageView(const QRect &frame, const QImage &image, QWidget *parent)
    : QWidget(parent)
{
    setGeometry(frame);
    setImage(image);
}

void ZKBackgroundImageView::setImage(const QImage &image)
{
    mBackground = image;
    update();
}

void ZKBackgroundImageView::paintEvent(QPaintEvent *)
{
    if (mBackground.isNull())
        return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(QPoint(0, 0), mBackground);
}
