/*
 * Turns mouse presses on a horizontal bar into line steps, page steps and knob drags, and paints
 * the bar. Painting, hit testing and dragging all take their geometry from rectForPart(), so a
 * change there moves all three together. A press picks one mode in mTracking, moves and timer
 * ticks act by that mode, and a release resets it. Page and line steps do not move the knob here;
 * it moves when setFloatValue() is called with the new position.
 */
#include "OVLAudioEditorScroller.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {
float unit(float v)
{
    // NaN is caught first because std::clamp would hand it back: its comparisons with both bounds
    // are false.
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}
constexpr double kMinKnobWidth = 16;
} // namespace

OVLAudioEditorScroller::OVLAudioEditorScroller(QWidget *parent) : QWidget(parent)
{
    setMinimumHeight(15);
    setEnabled(false);
    mPageScrollTrackingTimer.setInterval(200);
    connect(&mPageScrollTrackingTimer, &QTimer::timeout, this, &OVLAudioEditorScroller::scrollPage);
    mButtonTrackingTimer.setInterval(70);
    connect(&mButtonTrackingTimer, &QTimer::timeout, this, &OVLAudioEditorScroller::scrollLine);
}

OVLAudioEditorScroller::~OVLAudioEditorScroller() = default;

void OVLAudioEditorScroller::setInputDisabled(bool disabled)
{
    mInputDisabled = disabled;
    update();
}

// Emits no action(), so a position can be set from an action handler without a loop. The enabled
// test uses the raw proportion; NaN fails it and disables the scroller.
void OVLAudioEditorScroller::setFloatValue(float value, float proportion)
{
    mValue = unit(value);
    mProportion = unit(proportion);
    setEnabled(proportion < 1.0f);
    update();
}

void OVLAudioEditorScroller::setTracking(bool tracking)
{
    mIsTracking = tracking;
    send(mTrackingChanged);
}

// At most a quarter of the width each, so the track keeps at least half: at 40 by 15 the arrows
// are 10 wide and the track 20.
double OVLAudioEditorScroller::arrowWidth() const
{
    return std::min<double>(height(), width() / 4.0);
}

QRectF OVLAudioEditorScroller::rectForPart(Part part) const
{
    const double a = arrowWidth(), h = height();
    const QRectF track(a, 0, std::max(0.0, width() - 2 * a), h);
    // At 200 by 15 with proportion 0.25 and value 0.5, the track is 170 wide from x = 15, the knob
    // is 42.5 wide and its left edge is at 15 + 127.5 * 0.5 = 78.75. A proportion of 0.05 would
    // give 8.5, so the minimum of 16 applies, unless the track itself is narrower.
    const double kw = std::min(track.width(), std::max(kMinKnobWidth, double(mProportion) * track.width()));
    const QRectF knob(track.x() + (track.width() - kw) * mValue, 0, kw, h);
    switch (part) {
    case DecrementLine:
        return QRectF(0, 0, a, h);
    case IncrementLine:
        return QRectF(width() - a, 0, a, h);
    case Knob:
        return isEnabled() ? knob : QRectF();
    case DecrementPage:
        return isEnabled() ? QRectF(track.x(), 0, knob.x() - track.x(), h) : QRectF();
    case IncrementPage:
        return isEnabled() ? QRectF(knob.right(), 0, track.right() - knob.right(), h) : QRectF();
    case NoPart:
        break;
    }
    return {};
}

OVLAudioEditorScroller::Part OVLAudioEditorScroller::testPart(const QPointF &p) const
{
    // QRectF::contains() accepts edge points, so neighbours share a border and the earlier entry
    // wins: the border between knob and page counts as knob. Empty rectangles contain nothing.
    for (Part part : {DecrementLine, IncrementLine, Knob, DecrementPage, IncrementPage})
        if (rectForPart(part).contains(p))
            return part;
    return NoPart;
}

void OVLAudioEditorScroller::scrollPage()
{
    // Tested again on each tick, since the knob may have moved: once it lies under the pointer, no
    // further page message is sent.
    const Part part = testPart(mLastMousePoint);
    if (part == DecrementPage)
        send(mScrollPageLeft);
    else if (part == IncrementPage)
        send(mScrollPageRight);
    emit action(this);
}

// Goes by the part pressed, not by the pointer, so a held arrow keeps stepping after the pointer
// leaves it.
void OVLAudioEditorScroller::scrollLine()
{
    if (mScrollLineLeft && mHitPart == DecrementLine)
        mScrollLineLeft(this);
    else if (mScrollLineRight && mHitPart == IncrementLine)
        mScrollLineRight(this);
}

void OVLAudioEditorScroller::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || mTracking != Tracking::None) {
        event->ignore();
        return;
    }
    const QPointF p = event->position();
    const Part part = testPart(p);
    if (part == DecrementPage || part == IncrementPage) {
        mTracking = Tracking::Page;
        mLastMousePoint = p;
        scrollPage();
        mPageScrollTrackingTimer.start();
    } else if (part == Knob) {
        mTracking = Tracking::Knob;
        mHitPart = Knob;
        // Keeps the grabbed spot of the knob under the pointer; without it the first move would
        // make the knob jump.
        mKnobGrabOffset = p.x() - rectForPart(Knob).x();
        setTracking(true);
    } else if (part == DecrementLine || part == IncrementLine) {
        mTracking = Tracking::Arrow;
        mHitPart = part;
        setTracking(true);
        scrollLine();
        mButtonTrackingTimer.start();
        update();
    }
}

void OVLAudioEditorScroller::mouseMoveEvent(QMouseEvent *event)
{
    if (mTracking == Tracking::Page) {
        mLastMousePoint = event->position();
    } else if (mTracking == Tracking::Knob) {
        const QRectF knob = rectForPart(Knob);
        const double a = arrowWidth();
        const double range = width() - 2 * a - knob.width();
        // With the 200 by 15 example and a grab offset of 10, x = 88.75 gives 63.75 / 127.5 = 0.5.
        // A knob that fills the track leaves no range, and the value is 0.
        const float v = range > 0 ? unit(float((event->position().x() - mKnobGrabOffset - a) / range)) : 0.0f;
        // Dragging on past an end clamps to the same 0 or 1, so nothing more is emitted.
        if (v != mValue) {
            mValue = v;
            update();
            emit action(this);
        }
    }
}

void OVLAudioEditorScroller::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // State is reset before the message goes out, so the callback already sees hitPart() as NoPart
    // and both timers stopped. A page press does not announce tracking, so its release does not
    // either.
    const Tracking was = mTracking;
    mTracking = Tracking::None;
    mPageScrollTrackingTimer.stop();
    mButtonTrackingTimer.stop();
    mHitPart = NoPart;
    if (was == Tracking::Knob || was == Tracking::Arrow)
        setTracking(false);
    update();
}

void OVLAudioEditorScroller::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    drawArrow(p, DecrementLine, mHitPart == DecrementLine);
    drawArrow(p, IncrementLine, mHitPart == IncrementLine);
    drawKnob(p);
}

void OVLAudioEditorScroller::drawArrow(QPainter &p, Part part, bool highlight)
{
    if (mInputDisabled)
        return;
    const QRectF r = rectForPart(part).adjusted(1, 1, -1, -1);
    if (r.isEmpty())
        return;
    p.fillRect(r, highlight ? palette().color(QPalette::Mid) : palette().color(QPalette::Button));
    const double cx = r.center().x(), cy = r.center().y(), s = std::min(r.width(), r.height()) / 4;
    const double dir = part == DecrementLine ? -1 : 1;
    QPainterPath tri;
    tri.moveTo(cx + dir * s, cy);
    tri.lineTo(cx - dir * s, cy - s);
    tri.lineTo(cx - dir * s, cy + s);
    tri.closeSubpath();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(tri, isEnabled() ? palette().color(QPalette::ButtonText)
                                : palette().color(QPalette::Disabled, QPalette::ButtonText));
    p.restore();
}

void OVLAudioEditorScroller::drawPlatformKnob(QPainter &p)
{
    const QRectF k = rectForPart(Knob).adjusted(1, 2, -1, -2);
    if (k.isEmpty())
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(k, k.height() / 2, k.height() / 2);
    p.fillPath(path, palette().color(QPalette::Dark));
    p.restore();
}

void OVLAudioEditorScroller::drawKnob(QPainter &p)
{
    if (!mInputDisabled) {
        drawPlatformKnob(p);
        return;
    }
    // Drawn through an off-screen image the size of the bounds, cleared first.
    if (mKnobImage.width() != width() || mKnobImage.height() != height())
        mKnobImage = QImage(size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    mKnobImage.fill(Qt::transparent);
    {
        QPainter ip(&mKnobImage);
        drawPlatformKnob(ip);
    }
    p.drawImage(0, 0, mKnobImage);
}
