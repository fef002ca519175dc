#pragma once
// Views here put their origin at the top left; drawing rules given with the origin at the bottom
// left (y growing upwards) keep their numbers and are converted once, at the view's edge, by these.
// Images and text are placed with the converted rectangle, never mirrored. Any thread.
#include <QPointF>
#include <QRectF>

namespace plat {

// A rectangle given from the bottom edge of a view `height` high, in top-left coordinates (and
// back: the conversion is its own inverse).
constexpr QRectF fromBottomLeft(const QRectF &r, qreal height)
{
    return QRectF(r.x(), height - r.y() - r.height(), r.width(), r.height());
}

constexpr QPointF fromBottomLeft(const QPointF &p, qreal height)
{
    return QPointF(p.x(), height - p.y());
}

} // namespace plat
