/*
 * Keeps the colour and repaints on change; each paint fills just the exposed rectangle, not the
 * whole widget.
 */
#include "OVLColorView.h"

#include <QPaintEvent>
#include <QPainter>

void OVLColorView::setBackgroundColor(const QColor &color)
{
    mBackgroundColor = color;
    update();
}

void OVLColorView::paintEvent(QPaintEvent *event)
{
    if (!mBackgroundColor.isValid())
        return QWidget::paintEvent(event);
    QPainter p(this);
    p.fillRect(event->rect(), mBackgroundColor);
}
