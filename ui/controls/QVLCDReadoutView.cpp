/*
 * Keeps a duration and a current time, and derives the bar's fraction from them. A left press goes
 * to the cell, which calls back setProgress(); that becomes a new time, announced by changed(),
 * and cellAction() then emits action(). While mInClick is set, an application-wide filter swallows
 * keys, and endTracking() undoes both. Painting records where the knob was drawn, so that
 * setCurrentTime() can skip needless redraws.
 */
#include "QVLCDReadoutView.h"

#include "QVControlValues.h"
#include "QVImages.h"
#include "ViewGeometry.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

QVLCDReadoutView::QVLCDReadoutView(QWidget *parent) : OVLColorView(parent)
{
    mProgressCell.setBackgroundColor(QColor(233, 237, 211));
    mProgressCell.setBorderColor(QColor(56, 56, 48));
    const QImage swatch = QVImages::imageNamed("lcd_progress_bg_swatch");
    if (!swatch.isNull())
        mProgressCell.setProgressFillColor(QBrush(swatch));
    const QImage knob = QVImages::imageNamed("lcd_progress_knob");
    if (!knob.isNull())
        mProgressCell.setKnobImage(knob);
    mProgressCell.setDrawsKnob(true);
    // Qt need not clear the background, because paintEvent() fills the whole widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QVLCDReadoutView::~QVLCDReadoutView()
{
    if (mInClick)
        qApp->removeEventFilter(this);
}

void QVLCDReadoutView::setProgressCell(const QVLCDProgressCell &cell)
{
    mProgressCell = cell;
    update();
}

void QVLCDReadoutView::setDuration(double seconds)
{
    seconds = qvFinite(seconds);
    if (seconds != mDuration) {
        mDuration = seconds;
        update();
    }
}

void QVLCDReadoutView::setCurrentTime(double seconds)
{
    // NaN never equals the stored time, so without this each such call would count as a change.
    if (std::isnan(seconds))
        seconds = 0;
    if (seconds == mCurrentTime)
        return;
    mCurrentTime = seconds;
    emit changed(QStringLiteral("currentTime"));
    // The cell needs the new fraction before its knob can be compared with the painted one. On a
    // bar 200 wide lasting 100 seconds, the knob moves one point every half second.
    mProgressCell.setFloatValue(progress());
    // A time that leaves the knob where it was costs no drawing.
    if (mProgressCell.diamondRectInFrame(progressFrame()) != mLastDrawnDiamondRect)
        update();
}

float QVLCDReadoutView::progress() const
{
    // 30 of 120 seconds gives 0.25, but 130 of 120 gives 0, not 1.
    if (mDuration > 0 && mDuration >= mCurrentTime)
        return float(mCurrentTime / mDuration);
    return 0;
}

void QVLCDReadoutView::setProgress(float progress)
{
    // Without a duration any fraction becomes time 0. "progress" is announced even if the time did
    // not change.
    setCurrentTime(double(progress) * mDuration);
    emit changed(QStringLiteral("progress"));
}

QRectF QVLCDReadoutView::progressFrame() const
{
    const double h = height() - 1;
    // Half the height is left free at each end, room for the knob at 0 and 1. A view 220 by 21
    // gets a bar from x = 10, 200 wide and 20 high.
    const double inset = std::ceil(h / 2);
    return QRectF(inset, 0, width() - 2 * inset, h);
}

bool QVLCDReadoutView::drawImmediate()
{
    if (isVisible())
        repaint();
    return false;
}

void QVLCDReadoutView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), mProgressCell.backgroundColor());
    // Set again here because setDuration() and setProgressCell() ask for a redraw without updating
    // the cell's fraction.
    mProgressCell.setFloatValue(progress());
    const QRectF frame = progressFrame();
    mProgressCell.drawWithFrame(p, frame, this);
    mLastDrawnDiamondRect = mProgressCell.diamondRectInFrame(frame);
}

QPointF QVLCDReadoutView::bottomLeft(const QPointF &topLeft) const
{
    return plat::fromBottomLeft(topLeft, height());
}

void QVLCDReadoutView::mousePressEvent(QMouseEvent *event)
{
    // A second press during a drag is ignored, so the filter and the delegate's begin are not
    // doubled.
    if (event->button() != Qt::LeftButton || mInClick)
        return;
    if (mDelegate)
        mDelegate->readoutViewDidBeginTracking(this);
    const QPointF point = bottomLeft(event->position());
    // A press beside the bar moves nothing, but the delegate still gets its begin and end.
    if (!qvPointInRect(point, progressFrame())) {
        if (mDelegate)
            mDelegate->readoutViewDidEndTracking(this);
        return;
    }
    mInClick = true;
    // Keys pressed during the drag must have no effect afterwards.
    qApp->installEventFilter(this);
    mLastTrackingPoint = point;
    // Off the knob this already sets the time and emits action(), between the delegate's begin and
    // end.
    mProgressCell.startTrackingAt(point, this);
}

void QVLCDReadoutView::mouseMoveEvent(QMouseEvent *event)
{
    if (!mInClick)
        return;
    const QPointF point = bottomLeft(event->position());
    mProgressCell.continueTracking(mLastTrackingPoint, point, this);
    mLastTrackingPoint = point;
}

void QVLCDReadoutView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!mInClick || event->button() != Qt::LeftButton)
        return;
    endTracking();
}

void QVLCDReadoutView::endTracking()
{
    // Everything is reset before the delegate is told, so it finds isTracking() false.
    mProgressCell.stopTracking();
    mInClick = false;
    qApp->removeEventFilter(this);
    if (mDelegate)
        mDelegate->readoutViewDidEndTracking(this);
}

bool QVLCDReadoutView::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true stops the key for whichever object of the application it was meant for.
    if (mInClick && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
        return true;
    return OVLColorView::eventFilter(watched, event);
}
