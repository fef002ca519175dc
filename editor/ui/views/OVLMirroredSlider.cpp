/*
 * Draws and drags two knobs whose distance from the middle line stands for one value. The cell
 * holds the value, the geometry and the drag state in bottom-left coordinates; the widget flips
 * mouse points with plat::fromBottomLeft before passing them on, and flips rectangles back for
 * painting. A press has to pass hitTest, then startTrackingAt picks the knob, continueTracking
 * sets the value through the control and emits action, and stopTracking ends the drag. Knob
 * positions are computed from the current value each time; only the tooltip rectangles are stored
 * and need resetTooltipRects.
 */
#include "OVLMirroredSlider.h"

#include "ViewGeometry.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

// ---- cell

void OVLMirroredSliderCell::setDoubleValue(double v)
{
    // NaN would pass through both comparisons below unchanged and end up in the knob geometry.
    if (std::isnan(v))
        v = mMinValue;
    mCurValue = std::max(std::min(v, mMaxValue), mMinValue);
}

QRectF OVLMirroredSliderCell::sliderRectInBounds(const QRectF &b) const
{
    // Leaves room for a knob beyond each end of the travel. With bounds 200 high and knobs of 10
    // the slider spans 10 to 190, and at the maximum the knobs fill 190 to 200 and 0 to 10.
    const double inset = mTopSliderImage.height();
    return b.adjusted(0, inset, 0, -inset);
}

double OVLMirroredSliderCell::knobLeft(const QRectF &s, double w) const
{
    if (mKnobAlignment == kAlignCenter)
        return s.x() + s.width() / 2 - w / 2;
    if (mKnobAlignment == kAlignRight)
        return s.x() + s.width() - w;
    // Any other alignment puts the knob at x 0, which is the left edge for boundsBL.
    return 0;
}

namespace {
// Half the travel height, the y of the middle line, and the knobs' distance from that line.
struct Geometry {
    double half, middle, offset;
};
Geometry geometry(const QRectF &s, double min, double value, double max)
{
    const double half = s.height() / 2;
    // An empty range would divide by zero, so it puts the knobs at full distance. Otherwise, with
    // half 90 and a range of 0 to 1, the value 0.25 gives an offset of 22.5.
    return {half, s.y() + half, max > min ? half * (value - min) / (max - min) : half};
}
} // namespace

QRectF OVLMirroredSliderCell::topSliderRectInBounds(const QRectF &b) const
{
    const QRectF s = sliderRectInBounds(b);
    const Geometry g = geometry(s, mMinValue, mCurValue, mMaxValue);
    // The knob's lower edge marks the value: middle 100 and offset 22.5 put it at 122.5.
    return QRectF(knobLeft(s, mTopSliderImage.width()), g.middle + g.offset, mTopSliderImage.width(),
                  mTopSliderImage.height());
}

QRectF OVLMirroredSliderCell::bottomSliderRectInBounds(const QRectF &b) const
{
    const QRectF s = sliderRectInBounds(b);
    const Geometry g = geometry(s, mMinValue, mCurValue, mMaxValue);
    // Here the upper edge marks the value, so the knob's own height is subtracted as well: 100 -
    // 22.5 - 10 = 67.5, with the upper edge at 77.5.
    return QRectF(knobLeft(s, mBottomSliderImage.width()), g.middle - g.offset - mBottomSliderImage.height(),
                  mBottomSliderImage.width(), mBottomSliderImage.height());
}

double OVLMirroredSliderCell::valueForPoint(const QPointF &p, const QRectF &b) const
{
    const QRectF s = sliderRectInBounds(b);
    const double half = s.height() / 2;
    // The inverse of geometry(). The absolute distance makes both halves read alike: with the
    // middle at 100 and half 90, y 145 and y 55 both give 0.5.
    double d = std::fabs(p.y() - (s.y() + half));
    if (s.height() > 0)
        d /= half;
    const double v = d * (mMaxValue - mMinValue) + mMinValue;
    // std::clamp needs its bounds in order, so they are sorted in case the minimum is above the
    // maximum.
    return std::clamp(v, std::min(mMinValue, mMaxValue), std::max(mMinValue, mMaxValue));
}

bool OVLMirroredSliderCell::startTrackingAt(const QPointF &p, OVLMirroredSlider *control)
{
    const QRectF b = control->boundsBL();
    const QRectF top = topSliderRectInBounds(b), bottom = bottomSliderRectInBounds(b);
    mIsTrackingTop = top.contains(p);
    // At the minimum the knobs share an edge and a point on it lies in both; the top one wins, so
    // both flags are never set together.
    mIsTrackingBottom = !mIsTrackingTop && bottom.contains(p);
    // From the pointer to the middle of the knob's inner edge.
    if (mIsTrackingTop)
        mInitialClickOffset = QPointF(top.x() + top.width() / 2 - p.x(), top.y() - p.y());
    else
        mInitialClickOffset = QPointF(bottom.x() + bottom.width() / 2 - p.x(), bottom.y() + bottom.height() - p.y());
    control->update();
    if (!mIsTrackingTop && !mIsTrackingBottom)
        return false;
    emit control->mirroredSliderDidBeginTracking(control);
    return true;
}

void OVLMirroredSliderCell::continueTracking(const QPointF &c, OVLMirroredSlider *control)
{
    const QRectF b = control->boundsBL();
    const QRectF s = sliderRectInBounds(b);
    const double m = s.y() + s.height() / 2;
    // Adding the offset keeps the knob from jumping to the pointer: grabbed at y 126 with its edge
    // at 122.5, the offset is -3.5 and the value starts out unchanged.
    const QPointF q = c + mInitialClickOffset;
    // Past the middle line the value is 0.
    double v = 0;
    if ((mIsTrackingTop && q.y() >= m) || (mIsTrackingBottom && q.y() < m))
        v = valueForPoint(q, b);
    // The control's setter clamps, so a 0 from past the middle becomes the minimum if that is
    // higher. The value is stored before action goes out, so slots read the new one.
    control->setDoubleValue(v);
    emit control->action(control);
}

void OVLMirroredSliderCell::stopTracking(const QPointF &p, OVLMirroredSlider *control)
{
    // Must run before the flags are cleared: with neither set, continueTracking would take the
    // value as 0. Listeners therefore get one last action before the end signal.
    continueTracking(p, control);
    mIsTrackingTop = mIsTrackingBottom = false;
    control->resetTooltipRects();
    control->update();
    emit control->mirroredSliderDidEndTracking(control);
}

void OVLMirroredSliderCell::drawWithFrame(QPainter &p, const QRectF &b, const QWidget *control) const
{
    const bool key = control->window() && control->window()->isActiveWindow();
    auto pick = [&](const QImage &normal, const QImage &pressed, const QImage &disabled, bool tracked) {
        // In an inactive window the disabled image is used if there is one; otherwise a dragged
        // knob shows its pressed image, falling back to the normal one.
        if (key || disabled.isNull())
            return tracked && !pressed.isNull() ? pressed : normal;
        return disabled;
    };
    const qreal h = control->height();
    const QImage top = pick(mTopSliderImage, mTopSliderPressedImage, mTopSliderDisabledImage, mIsTrackingTop);
    const QImage bottom =
        pick(mBottomSliderImage, mBottomSliderPressedImage, mBottomSliderDisabledImage, mIsTrackingBottom);
    const QRectF tr = topSliderRectInBounds(b), br = bottomSliderRectInBounds(b);
    if (!top.isNull())
        p.drawImage(plat::fromBottomLeft(QRectF(tr.topLeft(), top.size()), h).topLeft(), top);
    if (!bottom.isNull())
        p.drawImage(plat::fromBottomLeft(QRectF(br.topLeft(), bottom.size()), h).topLeft(), bottom);
}

// ---- control

OVLMirroredSlider::OVLMirroredSlider(QWidget *parent) : QWidget(parent)
{
    mCell.setMinValue(0.0);
    mCell.setMaxValue(1.0);
}

OVLMirroredSlider::~OVLMirroredSlider() = default;

void OVLMirroredSlider::setTopSliderImage(const QImage &image)
{
    mCell.setTopSliderImage(image);
    // The format guarantees an alpha channel for hitTest; artwork without transparency becomes
    // opaque all over.
    mTopHitImage = image.convertToFormat(QImage::Format_ARGB32);
}

void OVLMirroredSlider::setBottomSliderImage(const QImage &image)
{
    mCell.setBottomSliderImage(image);
    mBottomHitImage = image.convertToFormat(QImage::Format_ARGB32);
}

void OVLMirroredSlider::setDoubleValue(double value)
{
    mCell.setDoubleValue(value);
    update();
}

void OVLMirroredSlider::resetTooltipRects()
{
    mTooltipRects.clear();
    // With no text the list stays empty, and the tooltip event finds no knob to show it for.
    if (mSliderTooltip.isEmpty())
        return;
    mTooltipRects << mCell.topSliderRectInBounds(boundsBL()) << mCell.bottomSliderRectInBounds(boundsBL());
}

bool OVLMirroredSlider::hitTest(const QPointF &point) const
{
    if (!isVisible())
        return false;
    const QPointF p = plat::fromBottomLeft(point, height());
    const QRectF top = mCell.topSliderRectInBounds(boundsBL()), bottom = mCell.bottomSliderRectInBounds(boundsBL());
    const QImage *pixels = nullptr;
    QRectF knob;
    if (top.contains(p)) {
        pixels = &mTopHitImage;
        knob = top;
    } else if (bottom.contains(p)) {
        pixels = &mBottomHitImage;
        knob = bottom;
    } else {
        return false;
    }
    // The pixel under the pointer, rows counted from the image's top as it is drawn.
    const QRectF drawn = plat::fromBottomLeft(knob, height());
    // Rounding down turns a point just outside the left or top edge into -1, which valid()
    // rejects; plain truncation would make it 0. With the knob drawn at 12, 67.5, the point 20, 70
    // reads pixel 8, 2.
    const int lx = int(std::floor(point.x() - drawn.x())), ly = int(std::floor(point.y() - drawn.y()));
    // Also turns down every press while no image is set, as a null image has no alpha channel.
    if (!pixels->hasAlphaChannel() || !pixels->valid(lx, ly))
        return false;
    return qAlpha(pixels->pixel(lx, ly)) > 128;
}

bool OVLMirroredSlider::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        // setDoubleValue moves the knobs without touching the stored rectangles, so they are
        // rebuilt before the lookup.
        resetTooltipRects();
        const QPointF p = plat::fromBottomLeft(QPointF(help->pos()), height());
        for (const QRectF &r : std::as_const(mTooltipRects)) {
            if (r.contains(p)) {
                // Passing the knob's rectangle lets Qt hide the tip once the pointer leaves that
                // knob.
                QToolTip::showText(help->globalPos(), mSliderTooltip, this,
                                   plat::fromBottomLeft(r, height()).toAlignedRect());
                return true;
            }
        }
        QToolTip::hideText();
        // Ignored so that Qt offers the event to the parent widget, which may have a tip of its
        // own.
        event->ignore();
        return true;
    }
    if (event->type() == QEvent::Resize)
        resetTooltipRects();
    return QWidget::event(event);
}

void OVLMirroredSlider::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const double inset = mCell.topSliderRectInBounds(boundsBL()).height();
    // Fills only the travel between the insets; the strips at both ends are not painted, so there
    // only the knobs cover what lies beneath.
    p.fillRect(plat::fromBottomLeft(boundsBL().adjusted(0, inset, 0, -inset), height()),
               palette().color(QPalette::Window));
    mCell.drawWithFrame(p, boundsBL(), this);
}

void OVLMirroredSlider::mousePressEvent(QMouseEvent *event)
{
    // Presses off the knobs' opaque pixels belong to the view beneath.
    if (event->button() != Qt::LeftButton || mDragging || !hitTest(event->position())) {
        event->ignore();
        return;
    }
    mDragging = mCell.startTrackingAt(plat::fromBottomLeft(event->position(), height()), this);
    if (!mDragging)
        event->ignore();
}

void OVLMirroredSlider::mouseMoveEvent(QMouseEvent *event)
{
    // While the button is held Qt keeps sending moves from outside the widget too; valueForPoint
    // clamps those.
    if (mDragging)
        mCell.continueTracking(plat::fromBottomLeft(event->position(), height()), this);
}

void OVLMirroredSlider::mouseReleaseEvent(QMouseEvent *event)
{
    if (!mDragging || event->button() != Qt::LeftButton)
        return;
    // Cleared before stopTracking emits its signals, so moves handled by a slot's own event loop
    // cannot carry the drag on.
    mDragging = false;
    mCell.stopTracking(plat::fromBottomLeft(event->position(), height()), this);
}
