/*
 * Draws a fraction from 0 to 1 as a bar and turns pointer positions back into fractions. Fill,
 * knob and grab area all take their position from progressRectInFrame(), so they share one edge.
 * Tracking does not change the cell's own value: it hands the new fraction to the view with
 * setProgress() and then calls cellAction(), and the view is expected to feed the value back.
 * Painting flips the bottom-left geometry into Qt's top-left coordinates.
 */
#include "QVLCDProgressCell.h"

#include "QVControlValues.h"
#include "ViewGeometry.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>

void QVLCDProgressCell::setFloatValue(float value)
{
    // NaN fails every comparison, so it needs its own test.
    mFloatValue = (std::isnan(value) || value < 0) ? 0.0f : std::min(value, 1.0f);
}

QRectF QVLCDProgressCell::progressRectInFrame(const QRectF &frame) const
{
    // Rounded to a whole point: 0.333 of a width of 200 is 66.6, so the fill is 67 wide.
    return QRectF(frame.x(), frame.y(), std::round(double(mFloatValue) * frame.width()), frame.height());
}

QRectF QVLCDProgressCell::diamondRectInFrame(const QRectF &frame) const
{
    const QRectF progress = progressRectInFrame(frame);
    // Without a picture the rectangle is empty but still follows the fill's end, so callers can
    // compare positions.
    const QSizeF k = mKnobImage.isNull() ? QSizeF(0, 0) : QSizeF(mKnobImage.size());
    return QRectF(progress.x() + progress.width() - k.width() / 2,
                  frame.y() + frame.height() / 2 - k.height() / 2, k.width(), k.height());
}

QRectF QVLCDProgressCell::diamondHitRectInFrame(const QRectF &frame) const
{
    const QRectF progress = progressRectInFrame(frame);
    // The grab area is a square as high as the frame, whatever the picture's size. At fraction 0
    // half of it lies left of the frame.
    const double side = frame.height();
    return QRectF(progress.x() + progress.width() - side / 2, frame.y(), side, side);
}

double QVLCDProgressCell::diamondSide(double height)
{
    // A square standing on its corner is as high as its diagonal, so its side is s / √2. Height 20
    // gives s = 18, then 12.73, rounded up to 13.
    const double s = height - 2;
    return std::ceil(std::sqrt(s * s / 2));
}

void QVLCDProgressCell::drawWithFrame(QPainter &p, const QRectF &frame, const QWidget *view) const
{
    const qreal h = view->height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRectF progress = progressRectInFrame(frame);
    if (progress.width() > 0)
        p.fillRect(plat::fromBottomLeft(progress, h), mProgressFillColor);

    // A one-point frame inside each rectangle.
    auto frameRect = [&](const QRectF &r, const QColor &c) {
        const QRectF top = plat::fromBottomLeft(r, h);
        if (top.width() < 1 || top.height() < 1)
            return;
        p.setPen(QPen(c, 0));
        p.setBrush(Qt::NoBrush);
        // An outline drawn with a one-pixel pen covers one pixel more than the rectangle's size,
        // hence the shrinking.
        p.drawRect(top.adjusted(0, 0, -1, -1));
    };
    // Drawn before the border, which covers its left and right sides; what remains is a background
    // line at top and bottom between fill and border.
    frameRect(frame.adjusted(0, 1, 0, -1), mBackgroundColor);
    const QColor border = mBorderColor.isValid() ? mBorderColor : QColor(Qt::black);
    frameRect(frame, border);

    if (mDrawsKnob) {
        if (!mKnobImage.isNull()) {
            p.drawImage(plat::fromBottomLeft(diamondRectInFrame(frame), h).topLeft(), mKnobImage);
        } else if (frame.height() > 2) {
            const double s = frame.height() - 2, a = diamondSide(frame.height());
            const QPointF centre(progress.x() + progress.width(), std::ceil(progress.y() + s / 2) + 1);
            // Moving the origin to the centre makes the square turn about its own middle.
            p.translate(plat::fromBottomLeft(centre, h));
            p.rotate(-45); // counter-clockwise in the design's y-up space
            p.fillRect(QRectF(-a / 2, -a / 2, a, a), border);
        }
    }
    p.restore();
}

bool QVLCDProgressCell::startTrackingAt(const QPointF &point, QVLCDProgressCellView *view)
{
    mTracking = true;
    mInitialTrackingOffset = QPointF();
    const QRectF frame = view->progressFrame();
    const QRectF hit = diamondHitRectInFrame(frame);
    if (qvPointInRect(point, hit)) {
        // The knob stays under the pointer where it was grabbed.
        mInitialTrackingOffset = hit.center() - point;
        return true;
    }
    // Off the knob, the bar jumps to the pointer. The offset stays zero, so a drag that follows
    // keeps the knob's centre there.
    if (frame.width() > 0) {
        view->setProgress(float(std::clamp((point.x() - frame.x()) / frame.width(), 0.0, 1.0)));
        view->cellAction();
    }
    return true;
}

bool QVLCDProgressCell::continueTracking(const QPointF &last, const QPointF &current,
                                         QVLCDProgressCellView *view)
{
    // A purely vertical move sends no action.
    if (current.x() == last.x())
        return true;
    const QRectF frame = view->progressFrame();
    if (frame.width() > 0) {
        // The place is worked out afresh from the pointer, not summed from steps, so a drag past
        // the end and back stays in step. Grabbed 4 left of the centre, a pointer at 120 puts the
        // knob at 124.
        const double x = current.x() + mInitialTrackingOffset.x();
        view->setProgress(float(std::clamp((x - frame.x()) / frame.width(), 0.0, 1.0)));
        view->cellAction();
    }
    return true;
}
