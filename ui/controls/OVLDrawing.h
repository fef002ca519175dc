#pragma once
// Drawing helpers of the editor views and the effects windows: a non-blocking animation that
// tells a delegate, a two-colour axial shading, colour, image and event additions. Main thread.
#include <QColor>
#include <QEasingCurve>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <QVariantAnimation>

class QInputEvent;
class OVLAnimation;

// Not owned by the animation.
class OVLAnimationDelegate {
public:
    virtual ~OVLAnimationDelegate() = default;
    // Every frame, with the value along the curve (0...1).
    virtual void animationTimerFired(OVLAnimation *animation, double value) { (void)animation, (void)value; }
    virtual void animationDidEnd(OVLAnimation *animation) { (void)animation; }
};

// Runs on the main loop; never blocks the caller.
class OVLAnimation : public QVariantAnimation {
    Q_OBJECT
public:
    OVLAnimation(double durationSeconds, const QEasingCurve &curve, QObject *parent = nullptr);
    void setDelegate(OVLAnimationDelegate *delegate) { mDelegate = delegate; }
    OVLAnimationDelegate *delegate() const { return mDelegate; }
    void setUserInfo(const QVariant &info) { mUserInfo = info; }
    QVariant userInfo() const { return mUserInfo; }
    void startAnimation();
    void stopAnimation();
    // 0 before the start, 1 at the end.
    double currentValue() const;

private:
    OVLAnimationDelegate *mDelegate = nullptr;
    QVariant mUserInfo;
};

// Two colours along an axis.
class OVLShading : public QLinearGradient {
public:
    OVLShading(const QColor &startColor, const QColor &endColor);
    QColor startColor() const { return mStart; }
    void setStartColor(const QColor &color);
    QColor endColor() const { return mEnd; }
    void setEndColor(const QColor &color);
    // Fills the path along the axis from `from` to `to`; without extend, what lies beyond the
    // two points is left unpainted.
    void fillShadingPath(QPainter &painter, const QPainterPath &path, const QPointF &from, const QPointF &to,
                         bool extend) const;

private:
    QColor mStart, mEnd;
};

// The colour with its alpha multiplied by the factor (clamped to 0...1).
QColor colorWithMultipliedAlphaComponent(const QColor &color, double factor);
// Tiles the image over the rectangle from the aligned corner, with the composition and opacity.
void tileImageInRect(QPainter &painter, const QImage &image, const QRectF &rect, Qt::Alignment alignment,
                     QPainter::CompositionMode operation, double fraction);
// Whether Option (Alt) was held in the event.
bool isOptionKeyDown(const QInputEvent *event);
