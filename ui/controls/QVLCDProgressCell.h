#pragma once
// Draws the LCD progress bar (fill, frame and knob) and tracks drags on it for its control view.
// Geometry is in the control view's bottom-left coordinates. Main thread only.
#include <QBrush>
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>

class QPainter;
class QWidget;

// What a view that lets the cell track in it answers.
class QVLCDProgressCellView {
public:
    virtual ~QVLCDProgressCellView() = default;
    virtual QRectF progressFrame() const = 0;
    virtual void setProgress(float progress) = 0;
    // The cell's action, sent with the control view.
    virtual void cellAction() {}
};

class QVLCDProgressCell {
public:
    void setKnobImage(const QImage &image) { mKnobImage = image; }
    QImage knobImage() const { return mKnobImage; }
    void setBackgroundColor(const QColor &color) { mBackgroundColor = color; }
    QColor backgroundColor() const { return mBackgroundColor; }
    // Invalid means black.
    void setBorderColor(const QColor &color) { mBorderColor = color; }
    QColor borderColor() const { return mBorderColor; }
    // A colour or a pattern.
    void setProgressFillColor(const QBrush &fill) { mProgressFillColor = fill; }
    QBrush progressFillColor() const { return mProgressFillColor; }

    // Keeps at most 1.0; NaN and negative fractions read as 0.
    void setFloatValue(float value);
    float floatValue() const { return mFloatValue; }

    QRectF progressRectInFrame(const QRectF &frame) const;
    QRectF diamondHitRectInFrame(const QRectF &frame) const;
    QRectF diamondRectInFrame(const QRectF &frame) const;
    void setDrawsKnob(bool draws) { mDrawsKnob = draws; }
    bool drawsKnob() const { return mDrawsKnob; }
    // Side of the drawn diamond for a frame `height` high.
    static double diamondSide(double height);

    // `frame` in the view's bottom-left coordinates.
    void drawWithFrame(QPainter &painter, const QRectF &frame, const QWidget *view) const;

    bool startTrackingAt(const QPointF &point, QVLCDProgressCellView *view);
    bool continueTracking(const QPointF &last, const QPointF &current, QVLCDProgressCellView *view);
    void stopTracking() { mTracking = false; }
    bool isTracking() const { return mTracking; }

private:
    QImage mKnobImage;
    QColor mBackgroundColor;
    QColor mBorderColor;
    QBrush mProgressFillColor;
    float mFloatValue = 0;
    QPointF mInitialTrackingOffset;
    bool mTracking = false;
    bool mDrawsKnob = false;
};
