#pragma once
// Level meters fed by their owner's timer with plain linear levels (0 silence, 1.0 full scale,
// above 1.0 clipping). They never read audio. Main thread only.
//
// NaN counts as silence, +infinity as clipping and negative levels as 0: a meter never divides by
// a bad value or indexes outside its lines.
#include "OVLView.h"

#include <QColor>
#include <QImage>
#include <QTimer>

// Horizontal bar from three images ("meter_bg", "meter_lit", "meter_disabled") with a peak mark
// that fades out 2 s after the last peak given, and a greyed zone below the low level.
class QVPrefsGraphMeter : public QWidget {
    Q_OBJECT
public:
    explicit QVPrefsGraphMeter(QWidget *parent = nullptr);

    // 1.0 and above store the maximum.
    void setFloatValue(float value);
    float floatValue() const { return mValue; }
    void setMinValue(float value);
    void setMaxValue(float value);
    float minValue() const { return mMinValue; }
    float maxValue() const { return mMaxValue; }
    void setLowLevel(float value);
    float lowLevel() const { return mLowValue; }
    // Stores the peak and the time it was given; the next drawing shows it.
    void setPeakValue(float value);
    float peakValue() const { return mPeakValue; }
    // Stored only: drawing ignores them (QWidget's own enabled and visible states stay apart).
    void setMeterEnabled(bool enabled);
    void setMeterVisible(bool visible);
    bool meterEnabled() const { return mEnabled; }
    bool meterVisible() const { return mVisible; }
    void startAnimation() {}
    void stopAnimation() {}
    QColor peakColor() const { return mPeakColor; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage mBackgroundImage;
    QImage mLitImage;
    QImage mDisabledImage;
    float mMinValue = 0;
    float mMaxValue = 257.0f / 239.0f;
    float mLowValue = 0;
    float mPeakValue = 0;
    float mValue = 0;
    bool mEnabled = false;
    bool mVisible = false;
    double mPeakSetTime = 0; // seconds since 1 January 2001
    QColor mPeakColor;
};

// Vertical stack of one-point lines with one-point gaps, red above the maximum. Only the band of
// lines whose colour changes is redrawn between drawings.
class QVLineMeter : public QWidget {
    Q_OBJECT
public:
    // One line per two points of the frame's height.
    explicit QVLineMeter(const QRect &frame, QWidget *parent = nullptr);

    // What loading from a window would do: grey, black and light grey lines, value 0.
    void awakeFromNib();

    void setFloatValue(float value);
    float floatValue() const { return mValue; }
    void setMinValue(float value) { mMinValue = value; }
    void setMaxValue(float value) { mMaxValue = value; }
    void setMeterEnabled(bool enabled);
    void setMeterVisible(bool visible);
    void setColor(const QColor &color) { mLineColor = color; }
    void setOffColor(const QColor &color) { mOffLineColor = color; }
    void setDisabledColor(const QColor &color) { mDisabledLineColor = color; }
    void setBackgroundColor(const QColor &color);
    QColor backgroundColor() const { return mBackgroundColor; }
    uint32_t numTicks() const { return mNumTicks; }

    uint32_t enabledTicksForValue(float value) const;
    // In bottom-left coordinates: (0, 0, width, 2n - 1).
    QRectF enabledRectForValue(float value) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    float mMinValue = 0;
    float mMaxValue = 1.0f;
    float mValue = 0;
    uint32_t mNumTicks;
    bool mEnabled = true;
    bool mVisible = true;
    QColor mBackgroundColor;
    QColor mDisabledLineColor;
    QColor mLineColor;
    QColor mOffLineColor;
    float mLastDrawnValue = 0;
};

// Row of LED images with a peak-hold LED that fades out over twelve 0.15 s steps. The value shown
// is the highest given since the last drawing; each drawing consumes it.
class QVPrefsMeter : public QWidget {
    Q_OBJECT
public:
    explicit QVPrefsMeter(const QRect &frame, QWidget *parent = nullptr);
    ~QVPrefsMeter() override;

    // Loads the LED images ("led_lit", "led_dim", "led_below_dim", "red_lit", "red_dim") at the
    // size of one LED: 0.75 x width / LEDs by the height.
    void awakeFromNib();

    void setFloatValue(float value);
    float floatValue() const { return mValue; }
    void setMinValue(float value) { mMinValue = value; }
    void setMaxValue(float value) { mMaxValue = value; }
    void setLowLevel(float value);
    void setMeterEnabled(bool enabled);
    void setMeterVisible(bool visible);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return mDropTickTimer != nullptr; }
    void resetMaxTick() { mMaxTick = 0; }
    // One peak decay step.
    void dropTick();

    uint32_t maxTick() const { return mMaxTick; }
    float maxAlpha() const { return mMaxAlpha; }
    uint32_t numTicks() const { return mNumTicks; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    float mMinValue = 0;
    float mMaxValue = 1.0f;
    float mLowValue = 0;
    float mValue = 0;
    uint32_t mMaxTick = 0;
    uint32_t mNumTicks = 15;
    float mMaxAlpha = 0;
    QImage mIndicatorLit;
    QImage mIndicatorDim;
    QImage mIndicatorBelowDim;
    QImage mOverDrivenIndicatorLit;
    QImage mOverDrivenIndicatorDim;
    QSizeF mTickSize;
    bool mEnabled = true;
    bool mVisible = true;
    QTimer *mDropTickTimer = nullptr;
};

// Needle meter from a dial image and a needle image; the needle eases half the way to the target
// every 0.06 s while animating.
class QVMeter : public OVLView {
    Q_OBJECT
public:
    explicit QVMeter(QWidget *parent = nullptr);
    ~QVMeter() override;

    // Sets the target; without a running timer the needle jumps to it. Draws at once.
    void setFloatValue(float value);
    float floatValue() const { return mValue; }
    float shownValue() const { return mCurValue; }
    void setBackgroundColor(const QColor &color) { mBGColor = color; }
    QColor backgroundColor() const { return mBGColor; }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return mAnimationTimer != nullptr; }
    // One easing step.
    void animate();
    void drawImmediate();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage mBackgroundImage;
    QImage mNeedleImage;
    float mValue = 0;
    float mCurValue = 0;
    QTimer *mAnimationTimer = nullptr;
    QColor mBGColor;
};
