/*
 * Shows a unit's editor in part of a window, as a view embedded in the scroll area or as a
 * reparented editor window clipped to the area. Taking in either kind lets go of the other. For a
 * hosted window, setChildWindow leads through attachWindow to adjustFramesManual, which fits the
 * top-level window, glues the editor in place and passes on the scroller fractions. An event
 * filter on the top-level window and on the editor's pane feeds later changes back in: a pane
 * resize fits the parent again, while a resize of the area itself only queues a re-glue.
 */
#include "OVLChildWindowView.h"

#include "OVLAudioUnitEditorWindow.h"
#include "OVLSheets.h"

#include <QEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {
// Scroller positions are fractions of this many steps.
constexpr int kScrollerSteps = 10000;

int scrollerExtent(const QWidget *w)
{
    return w->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, w);
}
} // namespace

OVLChildWindowView::OVLChildWindowView(QWidget *parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::StyledPanel);
    mCachedMinSize = size();
    mHorizontalScroller = new QScrollBar(Qt::Horizontal, this);
    mHorizontalScroller->setObjectName(QStringLiteral("mHorizontalScroller"));
    mVerticalScroller = new QScrollBar(Qt::Vertical, this);
    mVerticalScroller->setObjectName(QStringLiteral("mVerticalScroller"));
    for (QScrollBar *s : {mHorizontalScroller, mVerticalScroller}) {
        s->setRange(0, kScrollerSteps);
        setScrollerValue(s, 0);
        s->setEnabled(false);
        s->hide();
        connect(s, &QScrollBar::valueChanged, this, [this] { scrollerMoved(); });
        // The arrows and the track step by the rules below rather than the scroll bar's own.
        connect(s, &QScrollBar::actionTriggered, this, [s](int action) {
            // Reads the knob's share back from the page step that updateScrollBars sets: a page of
            // 3333 over a range of 10000 gives 3333 / 13333, about 0.25, so a track click at 0.5
            // goes to 0.75.
            const double v = scrollerValue(s);
            const double knob = double(s->pageStep()) / (s->maximum() + s->pageStep());
            double to = v;
            switch (action) {
            case QAbstractSlider::SliderSingleStepAdd: to = lineStep(v, true); break;
            case QAbstractSlider::SliderSingleStepSub: to = lineStep(v, false); break;
            case QAbstractSlider::SliderPageStepAdd: to = pageStep(v, knob, true); break;
            case QAbstractSlider::SliderPageStepSub: to = pageStep(v, knob, false); break;
            default: return;
            }
            // Qt emits actionTriggered before it turns the slider position into the value, so the
            // position set here replaces the bar's own step and then arrives through valueChanged.
            s->setSliderPosition(int(std::lround(to * kScrollerSteps)));
        });
    }
    layoutScrollers();
}

OVLChildWindowView::~OVLChildWindowView() = default;

void OVLChildWindowView::setMinSize(const QSize &size)
{
    mMinSize = size;
}

QSize OVLChildWindowView::minParentSize() const
{
    return mCachedMinParentSize;
}

double OVLChildWindowView::scrollerValue(const QScrollBar *scroller)
{
    return double(scroller->value()) / kScrollerSteps;
}

void OVLChildWindowView::setScrollerValue(QScrollBar *scroller, double value)
{
    // Out-of-range fractions are clamped before rounding to a step: 0.25 becomes 2500, and 1.2
    // becomes 10000.
    scroller->setValue(int(std::lround(std::clamp(value, 0.0, 1.0) * kScrollerSteps)));
}

// The result stops at the ends: 0.95 forward gives 1, and 0.05 back gives 0.
double OVLChildWindowView::lineStep(double value, bool forward)
{
    const double to = forward ? value + kLineStep : value - kLineStep;
    return forward ? (to < 1 ? to : 1) : (to > 0 ? to : 0);
}

double OVLChildWindowView::pageStep(double value, double knobProportion, bool forward)
{
    const double to = forward ? value + knobProportion : value - knobProportion;
    return forward ? (to < 1 ? to : 1) : (to > 0 ? to : 0);
}

void OVLChildWindowView::layoutScrollers()
{
    // Each bar stops one extent short of the shared corner so the two don't overlap: in a 400 by
    // 300 area with an extent of 15, the horizontal bar is 385 wide at y 285 and the vertical one
    // 285 high at x 385. Raising them keeps them above a hosted window, which is a sibling.
    const int e = scrollerExtent(this);
    mHorizontalScroller->setGeometry(0, height() - e, std::max(0, width() - e), e);
    mVerticalScroller->setGeometry(width() - e, 0, e, std::max(0, height() - e));
    mHorizontalScroller->raise();
    mVerticalScroller->raise();
}

void OVLChildWindowView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    layoutScrollers();
    // The queued pass is a manual one, which leaves the parent's size alone; fitting here would
    // undo a resize the user is making.
    if (mWindow)
        delayedAdjustFrames();
}

void OVLChildWindowView::changeEvent(QEvent *event)
{
    QScrollArea::changeEvent(event);
    // Reparenting can move the area under another top-level window, and the event filter has to
    // move with it.
    if (event->type() == QEvent::ParentChange)
        watchParent();
}

void OVLChildWindowView::watchParent()
{
    QWidget *top = window();
    // An area that is its own top-level window has no parent to watch or fit.
    if (top == mParentWindow || top == this)
        return;
    if (mParentWindow)
        mParentWindow->removeEventFilter(this);
    mParentWindow = top;
    mParentWindow->installEventFilter(this);
    // An unset QSize is invalid, so the first window watched supplies this value and later ones
    // don't replace it.
    if (!mCachedMinParentSize.isValid())
        mCachedMinParentSize = top->minimumSize();
}

bool OVLChildWindowView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mParentWindow && event->type() == QEvent::Close) {
        // The parent closes: its editor goes with it.
        setChildWindow(nullptr);
        setWindowVisible(false);
    } else if (watched == mParentWindow && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        // The window manager has applied the asked frame (where it placed it is its choice), or
        // someone else has resized the window.
        const QSize now = mParentWindow->size();
        // With 900 by 700 asked from 800 by 600, a report of 800 by 600 is stale and the wait goes
        // on, while 900 by 700, or an unlisted size such as 850 by 650, ends it.
        if (mAskedParentFrame.isValid() &&
            (now == mAskedParentFrame.size() ||
             std::find(mEarlierParentSizes.begin(), mEarlierParentSizes.end(), now) == mEarlierParentSizes.end())) {
            mAskedParentFrame = QRect();
            mEarlierParentSizes.clear();
        }
    } else if (mWindow && event->type() == QEvent::Resize) {
        auto *editor = qobject_cast<OVLAudioUnitEditorWindow *>(mWindow);
        if (editor && watched == editor->pane()) {
            // The new pane size must be read first, because the fit and the scrollers work from
            // the stored size.
            readChildSize();
            mForceChildWindowUpdate = true;
            adjustFramesManual(false);
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

void OVLChildWindowView::readChildSize()
{
    // A plain widget has no pane and keeps the size setChildWindow stored for it.
    if (auto *editor = qobject_cast<OVLAudioUnitEditorWindow *>(mWindow))
        mChildCarbonAUViewSize = editor->paneSize();
}

void OVLChildWindowView::disposeWindow()
{
    if (!mWindow)
        return;
    // The member is cleared before the old window is hidden, so events raised by hiding it find
    // nothing hosted.
    QWidget *old = mWindow;
    mWindow = nullptr;
    mWindowIsAttached = false;
    old->hide();
    if (auto *editor = qobject_cast<OVLAudioUnitEditorWindow *>(old))
        editor->pane()->removeEventFilter(this);
    // Later: this may run inside the editor's own close notice.
    old->deleteLater();
}

void OVLChildWindowView::setChildWindow(QWidget *w)
{
    mForceChildWindowUpdate = true;
    if (w != mWindow && widget())
        takeWidget()->deleteLater();
    // Passing the window already hosted only forces its geometry to be set again at the next
    // adjustment. Null with nothing hosted also ends here, leaving an embedded view in place.
    if (w == mWindow)
        return;
    disposeWindow();
    if (w) {
        watchParent();
        // The starting size is cut to the area: a 600 by 400 window in a 500 by 450 area starts at
        // 500 by 400. For an editor window, readChildSize then replaces the stored size with the
        // pane's full size, which the fit needs.
        const QSize sized = w->size().boundedTo(size());
        mWindow = w;
        w->hide();
        w->setParent(this, Qt::Widget);
        w->resize(sized);
        mChildCarbonAUViewSize = sized;
        readChildSize();
        if (auto *editor = qobject_cast<OVLAudioUnitEditorWindow *>(w))
            editor->pane()->installEventFilter(this);
        attachWindow(w);
        mHorizontalScroller->show();
        mVerticalScroller->show();
        mHorizontalScroller->setEnabled(mChildCarbonAUViewSize.width() > sized.width());
        mVerticalScroller->setEnabled(mChildCarbonAUViewSize.height() > sized.height());
    } else {
        for (QScrollBar *s : {mHorizontalScroller, mVerticalScroller}) {
            s->hide();
            s->setEnabled(false);
        }
    }
    mChildWindowOrigin = QPoint(0, 0);
    updateScrollBars();
    update();
}

void OVLChildWindowView::attachWindow(QWidget *w)
{
    // While the top-level window is hidden nothing is attached; setWindowVisible(true) has to be
    // called once it is on screen.
    if (!w || w != mWindow || mWindowIsAttached || !window()->isVisible())
        return;
    mWindowIsAttached = true;
    // Fitting before showing lets the editor appear at its glued place. layoutScrollers comes last
    // because raising the editor would cover the scrollers.
    adjustFramesManual(false);
    w->show();
    w->raise();
    layoutScrollers();
}

void OVLChildWindowView::setWindowVisible(bool visible)
{
    if (!mWindow)
        return;
    mWindowShouldBeVisible = visible;
    if (visible) {
        attachWindow(mWindow);
    } else {
        // The window stays hosted and owned; clearing the flag is what lets attachWindow show it
        // again.
        mWindow->hide();
        mWindowIsAttached = false;
    }
}

void OVLChildWindowView::setEffectView(QWidget *view)
{
    disposeWindow();
    for (QScrollBar *s : {mHorizontalScroller, mVerticalScroller}) {
        s->hide();
        s->setEnabled(false);
    }
    // Taken out first, the old view is deleted from the event loop; setWidget would delete it on
    // the spot.
    if (QWidget *old = takeWidget())
        old->deleteLater();
    if (!view)
        return;
    // The parent fits the view: up to the screen's room, down to the minimum size.
    QWidget *top = window();
    if (top != this) {
        // A view that was explicitly resized keeps that size; otherwise its size hint counts.
        const QSize d = view->testAttribute(Qt::WA_Resized) ? view->size() : view->sizeHint();
        const QRect p = top->geometry();
        const QSize room = roomToGrow(top);
        // The change is capped by the screen's room, then raised to respect the minimum: a view
        // 200 wider than the area with room for 120 gives 120, and one 200 narrower in a 640 wide
        // parent with a minimum of 600 gives -40.
        const int dw = std::max(std::min(d.width() - width(), room.width()), mMinSize.width() - p.width());
        const int dh = std::max(std::min(d.height() - height(), room.height()), mMinSize.height() - p.height());
        resizeParentBy(dw, dh);
    }
    setWidget(view);
}

void OVLChildWindowView::resizeParentBy(int dw, int dh)
{
    QWidget *top = window();
    if (top == this || (dw == 0 && dh == 0))
        return;
    // The size grows from the geometry the area's own size was measured in; the top edge and a
    // sheet's centre are those of the frame last asked for while the window has not taken it.
    const QRect p = top->geometry();
    const QRect anchor = mAskedParentFrame.isValid() ? mAskedParentFrame : p;
    const int newW = std::max(mMinSize.width(), p.width() + dw);
    const int newH = std::max(mMinSize.height(), p.height() + dh);
    QRect frame(anchor.x(), anchor.y(), newW, newH);
    if (OVLIsSheet(top))
        frame.moveLeft(anchor.x() - (newW - anchor.width()) / 2);
    // Asking again for the current or the pending frame does nothing, so repeated fits settle.
    if (frame == p || frame == mAskedParentFrame)
        return;
    // What the window may still report until it takes the new frame; noted after the frame is
    // set, since the window reports the new frame at once, before the window manager has it.
    std::vector<QSize> earlier = std::move(mEarlierParentSizes);
    earlier.push_back(p.size());
    if (mAskedParentFrame.isValid())
        earlier.push_back(mAskedParentFrame.size());
    if (mResizeDelegate)
        mResizeDelegate->setWindowFrame(frame);
    else
        top->setGeometry(frame);
    mAskedParentFrame = frame;
    mEarlierParentSizes = std::move(earlier);
}

QSize OVLChildWindowView::roomToGrow(const QWidget *window)
{
    const QScreen *s = window ? window->screen() : nullptr;
    if (!s)
        return {};
    const QRect v = s->availableGeometry();
    const QRect f = window->frameGeometry();
    int w = v.right() - f.right();
    // A centred sheet needs equal space on both sides: with 300 free on the right and 100 on the
    // left it may grow by 200.
    if (OVLIsSheet(window))
        w = 2 * std::min(w, f.left() - v.left());
    return QSize(std::max(0, w), std::max(0, v.bottom() - f.bottom()));
}

void OVLChildWindowView::removeEffectView()
{
    // A null view returns before the fitting step, so the parent keeps its size.
    setEffectView(nullptr);
}

QRect OVLChildWindowView::innerRect() const
{
    return rect().adjusted(2, 2, -2, -2);
}

QRect OVLChildWindowView::screenRect() const
{
    const QScreen *s = window()->screen();
    return s ? s->availableGeometry() : QRect();
}

void OVLChildWindowView::delayedAdjustFrames()
{
    // Several resizes in one pass of the event loop share a single adjustment; adjustFramesManual
    // clears the flag on both of its exits.
    if (mAdjustFramesPending)
        return;
    mAdjustFramesPending = true;
    QTimer::singleShot(0, this, [this] { adjustFramesManual(true); });
}

void OVLChildWindowView::adjustFramesManual(bool manual)
{
    QWidget *top = window();
    const int e = scrollerExtent(this);
    const QSize cs = mChildCarbonAUViewSize;
    if (!manual && mWindow && top != this) {
        const QRect ir = innerRect();
        const QSize room = roomToGrow(top);
        // The scroller's extent is kept free: an area 500 wide has an inner width of 496 and, with
        // an extent of 15, 481 for the editor, so a 600 wide pane asks for 119 more. A smaller
        // pane gives a negative need and shrinks the parent.
        const int needW = std::min(cs.width() - (ir.width() - e), room.width());
        const int needH = std::min(cs.height() - (ir.height() - e), room.height());
        resizeParentBy(needW, needH);
    }
    // Measured afresh, since the parent may already have taken its new size and changed the
    // area's.
    const QRect ir = innerRect();
    const int availW = std::max(0, ir.width() - e), availH = std::max(0, ir.height() - e);
    const int visW = std::min(cs.width(), availW), visH = std::min(cs.height(), availH);
    if (!mWindow) {
        mAdjustFramesPending = false;
        return;
    }
    mHorizontalScroller->setEnabled(cs.width() > visW);
    mVerticalScroller->setEnabled(cs.height() > visH);
    const QRect glued(ir.topLeft(), QSize(visW, visH));
    if (mForceChildWindowUpdate || mWindow->size() != glued.size()) {
        mForceChildWindowUpdate = false;
        mWindow->setGeometry(glued);
    } else if (mWindow->pos() != glued.topLeft()) {
        mWindow->move(glued.topLeft());
    }
    updateScrollBars();
    mAdjustFramesPending = false;
}

void OVLChildWindowView::scrollerMoved()
{
    updateScrollBars();
}

void OVLChildWindowView::updateScrollBars()
{
    auto *editor = qobject_cast<OVLAudioUnitEditorWindow *>(mWindow);
    if (!editor)
        return;
    const auto knob = [](QScrollBar *s, double proportion) {
        // The knob covers the visible part: page / (range + page) = proportion.
        const double k = std::clamp(proportion, 0.01, 1.0);
        // Solves for the page: a proportion of 0.25 gives 0.25 * 10000 / 0.75, or 3333. A fully
        // visible editor would divide by zero, so it gets a page of 100 times the range, and the
        // knob all but fills the track.
        const int page = k >= 1.0 ? kScrollerSteps * 100 : int(std::lround(k * kScrollerSteps / (1 - k)));
        // Blocked so that changing the steps can't come back here through scrollerMoved.
        QSignalBlocker block(s);
        s->setPageStep(std::max(1, page));
        s->setSingleStep(int(kLineStep * kScrollerSteps));
    };
    knob(mHorizontalScroller, editor->widthProportion());
    knob(mVerticalScroller, editor->heightProportion());
    editor->setScrollAmount(scrollerValue(mHorizontalScroller), scrollerValue(mVerticalScroller));
}
