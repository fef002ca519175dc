#pragma once
// Rounded rectangles of the backdrops and labels: quarter-ellipse corners whose radii are the
// given radius, clamped to half the width and half the height.
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

inline QSizeF qvCornerRadii(const QSizeF &size, double radius)
{
    return QSizeF(std::min(radius, size.width() / 2), std::min(radius, size.height() / 2));
}

// A plain rectangle when the radius is not positive.
inline QPainterPath qvRoundedRectPath(const QRectF &rect, double radius)
{
    QPainterPath path;
    if (radius > 0) {
        const QSizeF r = qvCornerRadii(rect.size(), radius);
        path.addRoundedRect(rect, r.width(), r.height(), Qt::AbsoluteSize);
    } else {
        path.addRect(rect);
    }
    return path;
}
