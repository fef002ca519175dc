/*
 * Turns levels pushed in by an owner into an image bar, a stack of lines, a row of LEDs and a
 * needle. Setters normalise and store a level, and paintEvent later maps it to pixels; the first
 * three scale it by maximum minus minimum. Drawing also writes state back: the bar forgets a faded
 * peak, the lines remember the value last drawn, and the LEDs move their peak and use up the
 * level. Positions are worked out with y growing upwards and flipped with the view's height just
 * before drawing. Timers serve only the LED peak's decay and the needle's easing.
 */
#include "QVMeters.h"

#include "Clock.h"
#include "QVControlValues.h"
#include "QVImages.h"
#include "ViewGeometry.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
// The peak fade uses just the difference between two readings, so both must come from here.
double referenceSeconds()
{
    return double(plat::Clock::nowMSecs()) / 1000.0 - kQVReferenceDateOffset;
}
} // namespace

// ---- QVPrefsGraphMeter

QVPrefsGraphMeter::QVPrefsGraphMeter(QWidget *parent)
    : QWidget(parent),
      mBackgroundImage(QVImages::imageNamed("meter_bg")),
      mLitImage(QVImages::imageNamed("meter_lit")),
      mDisabledImage(QVImages::imageNamed("meter_disabled")),
      mPeakColor(QColor::fromRgbF(0.73f, 0.87f, 0.64f, 1.0f))
{
}

void QVPrefsGraphMeter::setFloatValue(float value)
{
    // Full scale is stored as the maximum so that it fills the bar: with the default range of
    // 257/239, about 1.075, a plain 1.0 would stop at 93 % of the width. A level of 0.5 covers
    // about 46.5 %.
    value = qvLevel(value);
    mValue = value >= 1.0f ? mMaxValue : value;
    update();
}

void QVPrefsGraphMeter::setMinValue(float value)
{
    if (value != mMinValue) {
        mMinValue = value;
        update();
    }
}

void QVPrefsGraphMeter::setMaxValue(float value)
{
    if (value != mMaxValue) {
        mMaxValue = value;
        update();
    }
}

void QVPrefsGraphMeter::setLowLevel(float value)
{
    value = qvLevel(value);
    if (value != mLowValue) {
        mLowValue = value;
        update();
    }
}

void QVPrefsGraphMeter::setPeakValue(float value)
{
    // No redraw is queued here. Giving the same peak again restarts its fade.
    mPeakValue = qvLevel(value);
    mPeakSetTime = referenceSeconds();
}

void QVPrefsGraphMeter::setMeterEnabled(bool enabled)
{
    if (enabled != mEnabled) {
        mEnabled = enabled;
        update();
    }
}

void QVPrefsGraphMeter::setMeterVisible(bool visible)
{
    if (visible != mVisible) {
        mVisible = visible;
        update();
    }
}

void QVPrefsGraphMeter::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const qreal w = width(), h = height();
    // Levels are measured from 0, not from the minimum.
    const double range = double(mMaxValue) - double(mMinValue);
    float v = mValue;
    if (mPeakValue > 1.0f)
        v = mMaxValue; // the whole bar lights while the signal clips

    if (!mBackgroundImage.isNull())
        p.drawImage(QRectF(0, 0, w, h), mBackgroundImage);
    // A zero, reversed or non-finite range cannot scale anything, so the background stands alone.
    if (!(range > 0) || !std::isfinite(range))
        return;

    const double litFraction = std::min(double(v) / range, 1.0);
    const double litWidth = litFraction * w;
    if (litWidth >= 0.5 && !mLitImage.isNull()) {
        // The source is cropped to the same fraction as the target, so the image is uncovered from
        // the left instead of being squeezed into the lit width.
        const QRectF source(0, 0, litFraction * mLitImage.width(), mLitImage.height());
        p.drawImage(plat::fromBottomLeft(QRectF(0, 0, litWidth, h), h), mLitImage, source);
    }

    if (mPeakValue > v && mPeakValue > 0 && mPeakValue < 1.0f) {
        // Opacity is 1 when the peak is set, 0.5 after one second and 0 after two. The upper limit
        // below matters if the clock steps back, which would give more than 1.
        const double opacity = 1.0 - 0.5 * (referenceSeconds() - mPeakSetTime);
        if (opacity > 0) {
            QColor c = mPeakColor;
            c.setAlphaF(float(std::min(opacity, 1.0)));
            p.fillRect(plat::fromBottomLeft(QRectF(mPeakValue / range * w - 1, 0, 2, h), h), c);
        } else {
            mPeakValue = 0;
        }
    }

    // Drawn last, so the low zone covers the left end of the lit bar.
    const double lowFraction = std::min(double(mLowValue) / range, 1.0);
    const double lowWidth = lowFraction * w;
    if (lowWidth >= 0.5 && !mDisabledImage.isNull()) {
        const QRectF source(0, 0, lowFraction * mDisabledImage.width(), mDisabledImage.height());
        p.drawImage(plat::fromBottomLeft(QRectF(0, 0, lowWidth, h), h), mDisabledImage, source);
    }
}

// ---- QVLineMeter

QVLineMeter::QVLineMeter(const QRect &frame, QWidget *parent)
    : QWidget(parent), mNumTicks(uint32_t(std::max(0, frame.height()) / 2))
{
    setGeometry(frame);
}

void QVLineMeter::awakeFromNib()
{
    mDisabledLineColor = Qt::gray;
    mLineColor = Qt::black;
    mOffLineColor = Qt::lightGray;
    setFloatValue(0);
}

uint32_t QVLineMeter::enabledTicksForValue(float value) const
{
    value = qvLevel(value);
    if (value < 0.05f)
        return 0;
    const double range = double(mMaxValue) - double(mMinValue);
    const double ticks = std::ceil(double(value) / range * mNumTicks);
    // One past the last line is enough to mean "overloaded"; a zero or reversed range reads so too.
    if (!(ticks >= 0))
        return range > 0 ? 0 : mNumTicks + 1;
    // Limited before the cast, because converting an infinite or huge double to uint32_t is
    // undefined.
    return uint32_t(std::min(ticks, double(mNumTicks) + 1));
}

QRectF QVLineMeter::enabledRectForValue(float value) const
{
    const uint32_t n = enabledTicksForValue(value);
    // n lines plus the n - 1 gaps between them: 10 lines reach up to 19.
    return QRectF(0, 0, width(), n == 0 ? 0 : 2.0 * n - 1);
}

void QVLineMeter::setFloatValue(float value)
{
    value = qvLevel(value);
    if (value == mValue)
        return;
    // The band starts from the value on screen, not from mValue: several levels may arrive before
    // one paint, and the lines to repaint are those that differ from the last drawing.
    const QRectF a = enabledRectForValue(mLastDrawnValue);
    const QRectF b = enabledRectForValue(value);
    mValue = value;
    const bool wasOver = enabledTicksForValue(mLastDrawnValue) > mNumTicks;
    const bool isOver = enabledTicksForValue(value) > mNumTicks;
    if (wasOver != isOver) {
        // Every lit line turns red or back: the band alone would leave stale colours.
        update();
        return;
    }
    const qreal low = std::min(a.bottom(), b.bottom()), high = std::max(a.bottom(), b.bottom());
    if (high > low)
        update(plat::fromBottomLeft(QRectF(0, low, width(), high - low), height()).toAlignedRect());
}

void QVLineMeter::setMeterEnabled(bool enabled)
{
    // update() only queues the paint, so the new state is stored before it is drawn.
    if (enabled != mEnabled)
        update();
    mEnabled = enabled;
}

void QVLineMeter::setMeterVisible(bool visible)
{
    if (visible != mVisible)
        update();
    mVisible = visible;
}

void QVLineMeter::setBackgroundColor(const QColor &color)
{
    mBackgroundColor = color;
    // Tells Qt not to erase behind the widget, which is right only while paintEvent fills the
    // dirty area with an opaque colour.
    setAttribute(Qt::WA_OpaquePaintEvent, color.isValid() && color.alpha() == 255);
}

void QVLineMeter::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QRectF dirty = event->rect();
    if (mBackgroundColor.isValid())
        p.fillRect(dirty, mBackgroundColor);
    if (!mVisible)
        return;
    uint32_t n = enabledTicksForValue(mValue);
    bool overloaded = false;
    if (n > mNumTicks) {
        n = mNumTicks;
        overloaded = true;
    }
    const QColor color = overloaded ? QColor(Qt::red) : (!mEnabled ? mDisabledLineColor : mLineColor);
    const qreal w = width(), h = height();
    for (uint32_t i = 0; i < mNumTicks; ++i) {
        const QRectF line = plat::fromBottomLeft(QRectF(0, 2.0 * i, w, 1), h);
        if (!line.intersects(dirty))
            continue;
        const QColor &c = i < n ? color : mOffLineColor;
        // Line colours are invalid until awakeFromNib or a setter gives them; such lines are left
        // out.
        if (c.isValid())
            p.fillRect(line, c);
    }
    mLastDrawnValue = mValue;
}

// ---- QVPrefsMeter

QVPrefsMeter::QVPrefsMeter(const QRect &frame, QWidget *parent) : QWidget(parent)
{
    setGeometry(frame);
}

QVPrefsMeter::~QVPrefsMeter() = default;

void QVPrefsMeter::awakeFromNib()
{
    // Uses the width at the time of the call, so the geometry must be set first. At 300 points and
    // 15 LEDs, the pitch is 20, each LED is 15 wide and the gap is 5.
    mTickSize = QSizeF(mNumTicks ? 0.75 * width() / mNumTicks : 0, height());
    const QSize size = mTickSize.toSize();
    auto load = [&](const char *name) {
        QImage image = QVImages::imageNamed(name);
        if (!image.isNull() && !size.isEmpty())
            image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return image;
    };
    mIndicatorLit = load("led_lit");
    mIndicatorDim = load("led_dim");
    mIndicatorBelowDim = load("led_below_dim");
    mOverDrivenIndicatorLit = load("red_lit");
    mOverDrivenIndicatorDim = load("red_dim");
}

void QVPrefsMeter::setFloatValue(float value)
{
    value = qvLevel(value);
    if (value != mValue)
        update();
    // Keeps the highest level until paintEvent resets it: 0.3, 0.8 and 0.5 between two drawings
    // show 0.8.
    if (value > mValue)
        mValue = value;
}

void QVPrefsMeter::setLowLevel(float value)
{
    mLowValue = qvLevel(value);
}

void QVPrefsMeter::setMeterEnabled(bool enabled)
{
    if (enabled != mEnabled)
        update();
    mEnabled = enabled;
}

void QVPrefsMeter::setMeterVisible(bool visible)
{
    if (visible != mVisible)
        update();
    mVisible = visible;
}

void QVPrefsMeter::startAnimation()
{
    // Removes a running timer first, so repeated starts never double the decay speed.
    stopAnimation();
    mDropTickTimer = new QTimer(this);
    mDropTickTimer->setInterval(150);
    connect(mDropTickTimer, &QTimer::timeout, this, &QVPrefsMeter::dropTick);
    mDropTickTimer->start();
}

void QVPrefsMeter::stopAnimation()
{
    delete mDropTickTimer;
    mDropTickTimer = nullptr;
    update();
}

void QVPrefsMeter::dropTick()
{
    float a = mMaxAlpha;
    // 1.0 is a fixed point of the formula below, so the fade needs a nudge. From 0.99 the distance
    // to 1 grows by half at each step: 0.985, 0.9775, 0.966 and so on, passing 0 at the twelfth.
    if (a == 1.0f)
        a = 0.99f;
    if (a > 0) {
        mMaxAlpha = a - (1.0f - a) * 0.5f;
    } else {
        mMaxTick = 0;
        mMaxAlpha = 0;
    }
}

void QVPrefsMeter::paintEvent(QPaintEvent *)
{
    if (!mVisible || mNumTicks == 0) {
        // The level is used up even when nothing is drawn, so an old maximum does not appear once
        // the meter is shown again.
        mValue = 0;
        return;
    }
    QPainter p(this);
    const qreal w = width(), h = height();
    // The scale ends one LED width before the right edge. At 300 points with LEDs 15 wide it is
    // 285 long: 0.5 reaches 142.5 and lights the eight LEDs at 0 to 140, and the last one, at 280,
    // needs about 0.983.
    const double avail = w - mTickSize.width();
    const double range = double(mMaxValue) - double(mMinValue);
    double lit = range > 0 ? std::min(double(mValue), 1e6) / range * avail : 0;
    if (!(lit >= 0.5))
        lit = 0;
    // Measured from the view's left edge; a partial redraw must not shift the low zone.
    const double lowEnd = range > 0 ? double(mLowValue) / range * avail : 0;
    const double step = w / mNumTicks;
    auto draw = [&](const QImage &image, qreal at, qreal opacity) {
        if (image.isNull())
            return;
        p.setOpacity(opacity);
        p.drawImage(plat::fromBottomLeft(QRectF(QPointF(at, 0), mTickSize), h).topLeft(), image);
    };
    double pos = 0;
    for (uint32_t i = 0; i < mNumTicks; ++i, pos += step) {
        const bool last = i == mNumTicks - 1;
        if (pos < lowEnd) {
            draw(mIndicatorBelowDim, pos, 1.0);
        } else if (lit > 0 && pos < lit) {
            // LEDs are visited from left to right, so the peak ends on the highest lit one, and
            // reaching the old peak again restores full opacity.
            if (i >= mMaxTick) {
                mMaxTick = i;
                mMaxAlpha = 1.0f;
            }
            if (last)
                draw(mOverDrivenIndicatorLit, pos, mMaxAlpha);
            else
                draw(mIndicatorLit, pos, 1.0);
        } else {
            draw(last ? mOverDrivenIndicatorDim : mIndicatorDim, pos, 1.0);
            // The held peak lies over its dim LED, which shows through as the alpha falls. Index 0
            // stands for no peak.
            if (i == mMaxTick && i > 0)
                draw(last ? mOverDrivenIndicatorLit : mIndicatorLit, pos, mMaxAlpha);
        }
    }
    mValue = 0;
}

// ---- QVMeter

QVMeter::QVMeter(QWidget *parent)
    : OVLView(parent),
      mBackgroundImage(QVImages::imageNamed("QVMeter_BackgroundImage")),
      mNeedleImage(QVImages::imageNamed("QVMeter_NeedleImage"))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QVMeter::~QVMeter() = default;

void QVMeter::setFloatValue(float value)
{
    mValue = std::isnan(value) ? 0.0f : value;
    // While the timer runs, animate() moves the needle instead. mValue keeps the unlimited target;
    // just the shown value is held to 0..1.
    if (!mAnimationTimer)
        mCurValue = std::clamp(mValue, 0.0f, 1.0f);
    drawImmediate();
}

void QVMeter::startAnimation()
{
    stopAnimation();
    mAnimationTimer = new QTimer(this);
    mAnimationTimer->setInterval(60);
    connect(mAnimationTimer, &QTimer::timeout, this, &QVMeter::animate);
    mAnimationTimer->start();
}

void QVMeter::stopAnimation()
{
    delete mAnimationTimer;
    mAnimationTimer = nullptr;
}

void QVMeter::animate()
{
    // From 0 towards 0.8 the needle shows 0.4, 0.6, 0.7. A target above 1 pulls it faster, and the
    // limit below stops it at the end of the dial.
    if (mCurValue != mValue)
        mCurValue += (mValue - mCurValue) * 0.5f;
    mCurValue = std::clamp(mCurValue, 0.0f, 1.0f);
    drawImmediate();
}

void QVMeter::drawImmediate()
{
    // repaint() runs paintEvent before returning, so this must not be called from within
    // paintEvent.
    if (isVisible())
        repaint();
}

void QVMeter::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal w = width(), h = height();
    if (mBGColor.isValid())
        p.fillRect(rect(), mBGColor);
    if (!mBackgroundImage.isNull())
        p.drawImage(QRectF(0, 0, w, h), mBackgroundImage);
    if (mNeedleImage.isNull())
        return;
    // Pivot at the middle of the bottom edge; counter-clockwise is positive in the design's
    // y-up space, so it is negative here.
    p.translate(plat::fromBottomLeft(QPointF(w / 2, 0), h));
    // 0 leans 30 degrees left, 0.5 stands upright and 1 leans 30 degrees right. The translation
    // comes first so that the turn is about the pivot.
    p.rotate(-(30.0 - 60.0 * mCurValue));
    p.drawImage(QPointF(-mNeedleImage.width() / 2.0, -mNeedleImage.height()), mNeedleImage);
}
