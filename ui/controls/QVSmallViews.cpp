/*
 * Gives several small widgets their one special behaviour: passing clicks on, painting a backdrop,
 * dragging a divider, reporting animation steps and showing a warning icon. The drag handle is the
 * one that carries state from event to event. Its press stores the grab offset and uses up the
 * first proposal, its moves turn the pointer into a divider position and resize the first two
 * panes, and its release ends the drag.
 */
#include "QVSmallViews.h"

#include "QVImages.h"
#include "QVRoundedRect.h"

#include <QMouseEvent>
#include <QPainter>
#include <QSplitter>

// ---- QVImageView

QVImageView::QVImageView(QWidget *parent) : QLabel(parent) {}

void QVImageView::mousePressEvent(QMouseEvent *event)
{
    event->ignore(); // the view it sits in takes the click
}

// ---- QVRoundedCornerView

QVRoundedCornerView::QVRoundedCornerView(QWidget *parent)
    : QWidget(parent), mBGColor(217, 217, 217, 230), mBorderColor(Qt::gray)
{
}

void QVRoundedCornerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(qvRoundedRectPath(QRectF(rect()), mRadius), mBGColor);
}

// ---- OVLSplitViewDragHandle

OVLSplitViewDragHandle::OVLSplitViewDragHandle(QWidget *parent) : OVLLightweightImageView(parent)
{
    setCursor(Qt::SplitHCursor);
}

void OVLSplitViewDragHandle::setSplitView(QSplitter *splitView)
{
    mSplitView = splitView;
    if (splitView)
        splitView->setHandleWidth(1); // a thin divider
}

// Halfway between the first pane's right edge and the second's left: panes ending at 200 and
// starting at 201 give 200.5. Without two panes the point is (0, 0).
QPointF OVLSplitViewDragHandle::splitViewDividerPoint() const
{
    if (!mSplitView || mSplitView->count() < 2)
        return {};
    const QRect f0 = mSplitView->widget(0)->geometry(), f1 = mSplitView->widget(1)->geometry();
    return QPointF((f0.x() + f0.width() + f1.x()) / 2.0, QRectF(mSplitView->rect()).center().y());
}

// The first call after a press uses up mFirstCall and returns its argument unchanged. Later calls
// add the distance from the grab point to the grip's right edge: a grip 16 wide grabbed at 4 adds
// 12, so a pointer at 300 puts the divider at 312.
int OVLSplitViewDragHandle::constrainSplitPosition(int proposed)
{
    const bool first = std::exchange(mFirstCall, false);
    if (first)
        return proposed;
    return proposed + int(width() - mMouseDownOffset.x());
}

void OVLSplitViewDragHandle::mousePressEvent(QMouseEvent *event)
{
    if (!mSplitView || event->button() != Qt::LeftButton)
        return event->ignore();
    mMouseDownOffset = event->position();
    mFirstCall = true;
    mDragging = true;
    // The drag starts where the divider is.
    constrainSplitPosition(int(splitViewDividerPoint().x()));
}

void OVLSplitViewDragHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (!mDragging || !mSplitView || mSplitView->count() < 2)
        return;
    // mapTo() needs the split view to be an ancestor of this grip.
    const int proposed = int(mapTo(mSplitView, event->position().toPoint()).x());
    const int position = constrainSplitPosition(proposed);
    QList<int> sizes = mSplitView->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    // The position is made relative to the first pane and kept within the two panes' joint size:
    // with 500 in total, 620 gives 500 and 0. Further panes keep their entries.
    const int first = std::clamp(position - mSplitView->widget(0)->x(), 0, total);
    sizes[0] = first;
    sizes[1] = total - first;
    mSplitView->setSizes(sizes);
}

void OVLSplitViewDragHandle::mouseReleaseEvent(QMouseEvent *)
{
    mDragging = false;
}

// ---- QVAnimation

void QVAnimation::updateCurrentTime(int msecs)
{
    // The base class goes first, so the delegate already finds the new current value.
    QVariantAnimation::updateCurrentTime(msecs);
    if (mDelegate)
        mDelegate->animationDidTick(this);
}

// ---- QVFormatDescriptionTextField

QVFormatDescriptionTextField::QVFormatDescriptionTextField(QWidget *parent) : QLabel(parent) {}

void QVFormatDescriptionTextField::setShowWarning(bool show)
{
    mShowWarning = show;
    if (show) {
        // The icon is loaded at the first warning and kept for later ones.
        if (mImage.isNull())
            mImage = QVImages::imageNamed("reencode_alert").copy();
        QWidget::setToolTip(mToolTip);
    } else {
        // Calls the base setter, as this class's own would overwrite the remembered tip with the
        // empty one.
        QWidget::setToolTip(QString());
    }
}

void QVFormatDescriptionTextField::setToolTip(const QString &toolTip)
{
    mToolTip = toolTip;
    if (mShowWarning)
        QWidget::setToolTip(toolTip);
}

QString QVFormatDescriptionTextField::toolTip() const
{
    return mShowWarning ? QWidget::toolTip() : QString();
}

QPointF QVFormatDescriptionTextField::warningIconPosition() const
{
    // With a left margin of 2 and a text 80 wide, the icon starts at 2 + 80 + 5 = 87.
    const int left = contentsMargins().left() + QLabel::margin();
    return QPointF(left + fontMetrics().horizontalAdvance(text()) + 5.0, 0);
}

void QVFormatDescriptionTextField::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    if (!mShowWarning || mImage.isNull())
        return;
    QPainter p(this);
    p.drawImage(warningIconPosition(), mImage);
}
