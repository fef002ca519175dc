/*
 * Moves messages through the view with a timer whose steps compute positions from the time elapsed
 * since a base time, not from the previous position. Each step places the current and next message
 * in bottom-left coordinates, changes mode when a message reaches its goal, and repaints only if
 * the pixel-snapped frame differs from the one last painted. Holds and unseen periods are kept out
 * of the motion by shifting the base time forward. A mode change clears any hold, so a hold is
 * always set after the mode.
 */
#include "QVScrollingTextView.h"

#include "Clock.h"
#include "QVDragReportingWindow.h"
#include "QVRichText.h"
#include "ViewGeometry.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <utility>

QVScrollingTextView::QVScrollingTextView(QWidget *parent) : QWidget(parent)
{
    reset();
}

QVScrollingTextView::~QVScrollingTextView()
{
    stop();
}

namespace {
constexpr int kFrameMs = 1000 / 15;
// A wall clock set back mid-hold must not put the ticker to sleep for long.
constexpr int64_t kLongestSleepMs = 5000;
} // namespace

double QVScrollingTextView::secondsBetween(int64_t fromMSecs, int64_t toMSecs)
{
    return double(toMSecs - fromMSecs) / 1000.0;
}

void QVScrollingTextView::setMessages(const QStringList &messages)
{
    mMessages = messages;
    reset();
    start();
}

void QVScrollingTextView::addMessage(const QString &message)
{
    // start() resets the ticker, so adding a message begins again with the first one.
    mMessages.append(message);
    start();
}

void QVScrollingTextView::setAnimationMode(int32_t mode)
{
    // Every mode measures its motion from zero, so the base time restarts here. This also drops a
    // pending hold.
    mCurAnimationMode = mode;
    resetBaseTime();
}

void QVScrollingTextView::setAnimates(bool animates)
{
    mAnimates = animates;
    if (animates)
        start();
    else
        stop();
}

void QVScrollingTextView::setBackgroundColor(const QColor &color)
{
    mBGColor = color;
    // The attribute promises Qt that painting covers the whole view, which a translucent or absent
    // colour cannot do. animate() also uses it to choose between an immediate repaint and a posted
    // update.
    setAttribute(Qt::WA_OpaquePaintEvent, color.isValid() && color.alpha() == 255);
}

void QVScrollingTextView::start()
{
    reset();
    if (!mAnimates) {
        setAnimationMode(LeavingUp);
        return;
    }
    if (!mAnimationTimer && !mMessages.isEmpty()) {
        // A QTimer fires under modal dialogs and during drags too, so the ticker keeps moving.
        mAnimationTimer = new QTimer(this);
        mAnimationTimer->setInterval(kFrameMs);
        connect(mAnimationTimer, &QTimer::timeout, this, &QVScrollingTextView::animate);
        mAnimationTimer->start();
    }
    setAnimationMode(RisingIn);
    // The base time is new, so an earlier rest must not be added to it later: that would put the
    // start in the future. followVisibility() begins a fresh rest if the view is still unseen.
    mRestingSince.reset();
    followVisibility();
}

void QVScrollingTextView::stop()
{
    delete mAnimationTimer;
    mAnimationTimer = nullptr;
    mRestingSince.reset();
}

bool QVScrollingTextView::canBeSeen() const
{
    // isVisible() stays true for a view in a minimised or covered window, so the top-level window
    // is asked as well. Without a platform window the view counts as unseen.
    if (!isVisible())
        return false;
    const QWidget *top = window();
    const QWindow *handle = top->windowHandle();
    return !top->isMinimized() && handle && handle->isExposed();
}

void QVScrollingTextView::followVisibility()
{
    if (!mAnimationTimer)
        return;
    const int64_t now = plat::Clock::nowMSecs();
    if (!canBeSeen()) {
        // Every wake-up would draw nothing anyone sees.
        if (!mRestingSince) {
            // Set on the first unseen call only, so that repeated calls do not shorten the
            // measured rest.
            mRestingSince = now;
            mAnimationTimer->stop();
        }
        return;
    }
    if (!mRestingSince)
        return;
    // The time unseen counts neither as motion nor as hold.
    const int64_t rested = now - *std::exchange(mRestingSince, std::nullopt);
    // Base time and hold move together, which keeps the remaining time. If a rest begins at 10500
    // in a hold ending at 11500 and lasts until 14500, the hold now ends at 15500: 1000 ms remain,
    // as before.
    mStartTime += rested;
    if (mPauseStartDate)
        *mPauseStartDate += rested;
    if (mPauseEndDate)
        *mPauseEndDate += rested;
    mAnimationTimer->start(kFrameMs);
    sleepUntilHoldEnds(now);
}

void QVScrollingTextView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The top-level's platform window exists once it is shown; its exposure says whether it is
    // minimised or covered where the window system tells.
    QWindow *handle = window()->windowHandle();
    // The view may have been moved to another top-level window, so the filter follows it. The old
    // window may be gone already; the QPointer is then null.
    if (handle != mWatchedWindow) {
        if (mWatchedWindow)
            mWatchedWindow->removeEventFilter(this);
        mWatchedWindow = handle;
        if (handle)
            handle->installEventFilter(this);
    }
    followVisibility();
}

void QVScrollingTextView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    followVisibility();
}

bool QVScrollingTextView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mWatchedWindow && (event->type() == QEvent::Expose || event->type() == QEvent::WindowStateChange))
        // After the window has taken the change in.
        QMetaObject::invokeMethod(this, &QVScrollingTextView::followVisibility, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void QVScrollingTextView::resetBaseTime()
{
    mStartTime = plat::Clock::nowMSecs();
    mPauseEndDate.reset();
    mPauseStartDate.reset();
}

void QVScrollingTextView::setCurrentMessage(const std::optional<QString> &message)
{
    mCurMessage = message;
    mCurMessageSize.reset();
}

void QVScrollingTextView::setNextMessage(const std::optional<QString> &message)
{
    mNextMessage = message;
    mNextMessageSize.reset();
}

QSizeF QVScrollingTextView::currentMessageSize() const
{
    if (!mCurMessageSize)
        mCurMessageSize = mCurMessage ? QVRichText::size(*mCurMessage) : QSizeF(0, 0);
    return *mCurMessageSize;
}

QSizeF QVScrollingTextView::nextMessageSize() const
{
    // With a single message the next one equals the current one, and its measured size is reused.
    if (!mNextMessageSize)
        mNextMessageSize = mNextMessage == mCurMessage ? currentMessageSize()
                           : mNextMessage             ? QVRichText::size(*mNextMessage)
                                                      : QSizeF(0, 0);
    return *mNextMessageSize;
}

void QVScrollingTextView::reset()
{
    setCurrentMessage(mMessages.isEmpty() ? std::nullopt : std::optional<QString>(mMessages.first()));
    // A lone message is followed by itself.
    setNextMessage(mMessages.size() >= 2 ? std::optional<QString>(mMessages.at(1)) : mCurMessage);
    setAnimationMode(RisingIn);
    update();
    // Zero width marks the message as not yet placed: frame() answers nothing until animate() sets
    // the rectangle, so the new message is not painted at the old one's position.
    mTextRect.setWidth(0);
}

void QVScrollingTextView::pause(double seconds)
{
    const int64_t now = plat::Clock::nowMSecs();
    mPauseStartDate = now;
    mPauseEndDate = now + int64_t(seconds * 1000.0);
    sleepUntilHoldEnds(now);
}

void QVScrollingTextView::sleepUntilHoldEnds(int64_t now)
{
    // Nothing moves during a hold: one wake-up at its end rather than fifteen a second.
    if (mAnimationTimer && mPauseEndDate && *mPauseEndDate > now)
        schedule(int(std::clamp<int64_t>(*mPauseEndDate - now, 1, kLongestSleepMs)));
}

// Callers make sure that the timer exists. Starting a running timer restarts it with the new
// interval.
void QVScrollingTextView::schedule(int ms)
{
    // Resting, the step is set for when the view can be seen again.
    if (mRestingSince)
        mAnimationTimer->setInterval(ms);
    else
        mAnimationTimer->start(ms);
}

void QVScrollingTextView::fastForward()
{
    // A current message that is no longer in the list starts the ticker over. Past this check the
    // list is not empty, which the modulo and at() below rely on.
    const qsizetype index = mCurMessage ? mMessages.indexOf(*mCurMessage) : -1;
    if (index < 0) {
        reset();
        return;
    }
    setCurrentMessage(mNextMessage);
    const qsizetype current = mCurMessage ? mMessages.indexOf(*mCurMessage) : -1;
    // With three messages, moving on to the last (index 2) gives (2 + 1) % 3 = 0, so the first
    // follows. A message not found in the list is also followed by the first.
    const qsizetype following = current < 0 ? 0 : (current + 1) % mMessages.size();
    setNextMessage(mMessages.at(following));
}

void QVScrollingTextView::animate()
{
    const int64_t now = plat::Clock::nowMSecs();
    if (mPauseEndDate) {
        if (now < *mPauseEndDate) {
            // The sleep is capped, and a coarse timer may fire a little early, so a hold can take
            // several wake-ups: one of 8000 ms sleeps 5000 and then 3000.
            sleepUntilHoldEnds(now);
            return;
        }
        // A hold does not count as movement.
        mStartTime += now - *mPauseStartDate;
        mPauseEndDate.reset();
        mPauseStartDate.reset();
    }
    // Back to the frame rate after the long interval of a hold.
    if (mAnimationTimer && mAnimationTimer->interval() != kFrameMs)
        schedule(kFrameMs);
    // Done one step late, so that the step which saw the message leave still placed both texts
    // with their own sizes.
    if (mShouldFastForward) {
        mShouldFastForward = false;
        fastForward();
    }

    const QRectF b(0, 0, width(), height());
    const double e = secondsBetween(mStartTime, now);
    const double v = mVerticalScrollRate * e, h = mHorizontalScrollRate * e;
    const QSizeF current = currentMessageSize(), next = nextMessageSize();
    const double cw = current.width(), ch = current.height();
    const double nw = next.width(), nh = next.height();
    const double middle = b.y() + b.height() / 2;

    double x = b.width() > cw ? (b.width() - cw) / 2 : 0;
    const double nextX = b.width() > nw ? (b.width() - nw) / 2 : 0;
    double y = -ch;

    switch (mCurAnimationMode) {
    case RisingIn:
        y = v;
        // In a view 20 high, a text 14 high arrives when v + 7 reaches 10, after 0.3 s at 10
        // points per second. It is then set to y = 3 exactly, as a late step may have overshot.
        if (v + ch / 2 >= middle) {
            y = middle - ch / 2;
            if (b.width() > cw) {
                setAnimationMode(LeavingUp);
                pause(mPauseDuration);
            } else {
                setAnimationMode(SlidingLeft);
                pause(1.0);
            }
        }
        break;
    case SlidingLeft:
        y = middle - ch / 2;
        x = b.x() + b.width() / 2 - cw / 2 - h;
        // The slide ends once the right end of the text is 2 points inside the view. For a 300
        // wide text in a 200 wide view that is x = -102, which LeavingUp keeps.
        if (b.x() + b.width() - 2 > x + cw) {
            x = b.x() + b.width() - 2 - cw;
            setAnimationMode(LeavingUp);
            pause(mPauseDuration);
        }
        break;
    case LeavingUp:
        y = middle - ch / 2 + v;
        if (cw > b.width())
            x = b.x() + b.width() - 2 - cw;
        // The next message has now reached the bottom edge, where RisingIn starts at y = 0, so it
        // carries on without a jump.
        if (y > b.y() + b.height()) {
            setAnimationMode(RisingIn);
            mShouldFastForward = true;
        }
        break;
    default:
        break;
    }

    mTextRect = QRectF(x, y, cw, ch);
    // One view height below: as the current message leaves the top, the next stands at the bottom.
    mNextTextRect = QRectF(nextX, y - b.height(), nw, nh);
    // Most steps move less than a pixel: what the screen shows already is not drawn again.
    if (mDrawnFrame && frame() == mDrawnFrame)
        return;
    if (testAttribute(Qt::WA_OpaquePaintEvent) && drawImmediate())
        return;
    update();
}

void QVScrollingTextView::skipMessage()
{
    fastForward();
    trickyUpdate();
}

void QVScrollingTextView::trickyUpdate()
{
    resetBaseTime();
    if (currentMessageSize().width() <= width()) {
        setAnimationMode(LeavingUp);
        // Must come before pause(): during a hold animate() returns without placing the text.
        animate();
        pause(2.0);
    } else {
        setAnimationMode(SlidingLeft);
        animate();
        pause(1.0);
    }
}

bool QVScrollingTextView::drawImmediate()
{
    if (!isVisible())
        return false;
    repaint();
    return true;
}

std::optional<QVScrollingTextView::Frame> QVScrollingTextView::frame() const
{
    if (!mCurMessage || mTextRect.width() <= 0)
        return std::nullopt;
    const qreal ratio = devicePixelRatioF();
    // Rounds to whole device pixels: at ratio 2, 10.3 becomes 21 / 2 = 10.5. Steps that round to
    // the same place therefore give equal frames.
    const auto snapped = [&](const QRectF &bottomLeft) {
        const QPointF at = plat::fromBottomLeft(bottomLeft, height()).topLeft();
        return QPointF(std::round(at.x() * ratio) / ratio, std::round(at.y() * ratio) / ratio);
    };
    return Frame{mCurMessage, mNextMessage, snapped(mTextRect), mNextMessage ? snapped(mNextTextRect) : QPointF()};
}

const QImage &QVScrollingTextView::rendered(const QString &message) const
{
    const qreal ratio = devicePixelRatioF();
    // An image made for another pixel ratio, as after a move to a different screen, is drawn again
    // and replaced. The returned reference holds only until the cache next changes, so use it
    // before asking for another message.
    if (auto it = mRendered.constFind(message); it != mRendered.constEnd() && it->devicePixelRatio() == ratio)
        return *it;
    // The list holds a few messages; a caller cycling through many starts afresh now and then.
    if (mRendered.size() >= 16)
        mRendered.clear();
    const QSizeF size = QVRichText::size(message);
    // Rounded up so that no partial pixel is cut off (50.3 points at ratio 2 need 101), and at
    // least 1 because an empty image cannot be painted on.
    QImage image(std::max(1, int(std::ceil(size.width() * ratio))), std::max(1, int(std::ceil(size.height() * ratio))),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        QVRichText::draw(p, message, QPointF(0, 0));
    }
    return *mRendered.insert(message, std::move(image));
}

void QVScrollingTextView::paintEvent(QPaintEvent *)
{
    if (!mCurMessage)
        return;
    QPainter p(this);
    if (mBGColor.isValid())
        p.fillRect(rect(), mBGColor);
    // Remembered for animate(), which compares its new frame with this one.
    mDrawnFrame = frame();
    if (!mDrawnFrame)
        return; // placed by the next animation step
    ++mFramesDrawn;
    p.drawImage(mDrawnFrame->currentAt, rendered(*mDrawnFrame->current));
    if (mDrawnFrame->next)
        p.drawImage(mDrawnFrame->nextAt, rendered(*mDrawnFrame->next));
}

void QVScrollingTextView::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (auto *w = dynamic_cast<QVDragReportingWindow *>(window())) {
        // The release that ends a window drag is not a click. The flag is cleared afterwards so
        // that the next click counts.
        if (!w->mouseWasDragged())
            skipMessage();
        w->setMouseWasDragged(false);
    }
}
