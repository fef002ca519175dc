/*
 * Supplies a delegate-driven animation, a reusable two-colour gradient and a few painting
 * functions. The animation runs a plain 0 to 1 range through its easing curve and forwards Qt's
 * own signals to the delegate, so it needs a running event loop. The shading keeps its colours
 * both as members and as gradient stops, and lends only the stops to each fill. The painting
 * functions save and restore the painter, so the caller's clip, opacity and composition mode
 * survive.
 */
#include "OVLDrawing.h"

#include <QInputEvent>

#include <algorithm>
#include <cmath>

OVLAnimation::OVLAnimation(double durationSeconds, const QEasingCurve &curve, QObject *parent)
    : QVariantAnimation(parent)
{
    setStartValue(0.0);
    setEndValue(1.0);
    // Clamped before the conversion so that the milliseconds fit an int: 0.25 s gives 250, a
    // negative time 0, and anything above an hour 3600000.
    setDuration(int(std::clamp(durationSeconds, 0.0, 3600.0) * 1000.0));
    setEasingCurve(curve);
    connect(this, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Seeking a stopped or paused animation changes the value too; the state check keeps such
        // changes from the delegate.
        if (mDelegate && state() == QAbstractAnimation::Running)
            mDelegate->animationTimerFired(this, value.toDouble());
    });
    // Qt emits finished() when the animation reaches its end, not on stop(), so stopAnimation()
    // does not lead to animationDidEnd().
    connect(this, &QAbstractAnimation::finished, this, [this] {
        if (mDelegate)
            mDelegate->animationDidEnd(this);
    });
}

void OVLAnimation::startAnimation() { start(); }

void OVLAnimation::stopAnimation() { stop(); }

double OVLAnimation::currentValue() const
{
    if (duration() <= 0)
        return currentTime() > 0 || state() == QAbstractAnimation::Stopped ? easingCurve().valueForProgress(1.0) : 0.0;
    // Worked out from the time rather than the last frame: 500 ms of 2000 gives progress 0.25,
    // which the curve then maps. A curve that overshoots can answer outside 0...1.
    return easingCurve().valueForProgress(std::clamp(double(currentTime()) / duration(), 0.0, 1.0));
}

OVLShading::OVLShading(const QColor &startColor, const QColor &endColor) : mStart(startColor), mEnd(endColor)
{
    // setColorAt() replaces a stop at the same position, so the setters can repeat these calls
    // without piling up stops. Members and stops must change together.
    setColorAt(0.0, mStart);
    setColorAt(1.0, mEnd);
}

void OVLShading::setStartColor(const QColor &color)
{
    mStart = color;
    setColorAt(0.0, mStart);
}

void OVLShading::setEndColor(const QColor &color)
{
    mEnd = color;
    setColorAt(1.0, mEnd);
}

void OVLShading::fillShadingPath(QPainter &painter, const QPainterPath &path, const QPointF &from,
                                 const QPointF &to, bool extend) const
{
    // A new gradient on the given points takes over the stops alone; the shading's own axis plays
    // no part, and one shading can serve many fills.
    QLinearGradient g(from, to);
    g.setStops(stops());
    g.setSpread(QGradient::PadSpread);
    painter.save();
    // Equal points give no direction to build a band from, so the path is then filled without the
    // extra clip.
    if (!extend && from != to) {
        // Only the band between the two points, across the axis.
        const QLineF axis(from, to);
        const QLineF normal = axis.normalVector().unitVector();
        // The normal has length 1, so the band reaches 100000 units to either side. For an axis
        // from (0,0) to (10,0) it covers x 0 to 10 and y -100000 to 100000; a path reaching
        // further would be cut.
        const QPointF n = (normal.p2() - normal.p1()) * 1e5;
        QPainterPath band;
        band.moveTo(from + n);
        band.lineTo(to + n);
        band.lineTo(to - n);
        band.lineTo(from - n);
        band.closeSubpath();
        painter.setClipPath(band, Qt::IntersectClip);
    }
    painter.fillPath(path, g);
    painter.restore();
}

QColor colorWithMultipliedAlphaComponent(const QColor &color, double factor)
{
    QColor c = color;
    // An alpha of 0.5 with factor 0.5 gives 0.25. A NaN or infinite factor counts as 0, so the
    // result is fully transparent.
    c.setAlphaF(float(std::clamp(color.alphaF() * (std::isfinite(factor) ? factor : 0.0), 0.0, 1.0)));
    return c;
}

void tileImageInRect(QPainter &painter, const QImage &image, const QRectF &rect, Qt::Alignment alignment,
                     QPainter::CompositionMode operation, double fraction)
{
    // Also guards the divisions and loops below: a null image would give tiles of size 0, and the
    // loops would not advance.
    if (image.isNull() || rect.isEmpty())
        return;
    // Tile size in painter units: 64 pixels at a device pixel ratio of 2 cover 32 units.
    const double w = image.width() / image.devicePixelRatio(), h = image.height() / image.devicePixelRatio();
    // The tile grid starts at the aligned corner so that the aligned edge shows whole tiles.
    const double x0 = alignment & Qt::AlignRight ? rect.right() - std::ceil(rect.width() / w) * w : rect.left();
    // With a height of 100 and tiles of 30, four rows are needed, so the grid starts 120 above the
    // bottom and the top row shows only its lower 10 units.
    const double y0 = alignment & Qt::AlignBottom ? rect.bottom() - std::ceil(rect.height() / h) * h : rect.top();
    painter.save();
    painter.setClipRect(rect, Qt::IntersectClip);
    painter.setCompositionMode(operation);
    painter.setOpacity(std::clamp(fraction, 0.0, 1.0));
    for (double y = y0; y < rect.bottom(); y += h)
        for (double x = x0; x < rect.right(); x += w)
            painter.drawImage(QRectF(x, y, w, h), image);
    painter.restore();
}

bool isOptionKeyDown(const QInputEvent *event) { return event && (event->modifiers() & Qt::AltModifier); }
