#pragma once
// A per-track level control drawn as two knobs at the same distance above and below the middle
// line, like the envelope of the waveform beside it. Either knob drags the value. Only opaque
// knob pixels take presses; every other press goes on to the widget beneath (the parent).
// Geometry is in bottom-left coordinates. Main thread only.
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

class OVLMirroredSlider;

// Values, images, geometry and the drag.
class OVLMirroredSliderCell {
public:
    enum : uint32_t { kAlignCenter = 0, kAlignRight = 8 };

    void setKnobAlignment(uint32_t alignment) { mKnobAlignment = alignment; }
    uint32_t knobAlignment() const { return mKnobAlignment; }
    void setTopSliderImage(const QImage &i) { mTopSliderImage = i; }
    QImage topSliderImage() const { return mTopSliderImage; }
    void setBottomSliderImage(const QImage &i) { mBottomSliderImage = i; }
    QImage bottomSliderImage() const { return mBottomSliderImage; }
    void setTopSliderPressedImage(const QImage &i) { mTopSliderPressedImage = i; }
    QImage topSliderPressedImage() const { return mTopSliderPressedImage; }
    void setBottomSliderPressedImage(const QImage &i) { mBottomSliderPressedImage = i; }
    QImage bottomSliderPressedImage() const { return mBottomSliderPressedImage; }
    void setTopSliderDisabledImage(const QImage &i) { mTopSliderDisabledImage = i; }
    QImage topSliderDisabledImage() const { return mTopSliderDisabledImage; }
    void setBottomSliderDisabledImage(const QImage &i) { mBottomSliderDisabledImage = i; }
    QImage bottomSliderDisabledImage() const { return mBottomSliderDisabledImage; }

    void setMinValue(double v) { mMinValue = v; }
    double minValue() const { return mMinValue; }
    void setMaxValue(double v) { mMaxValue = v; }
    double maxValue() const { return mMaxValue; }
    // Clamped down to the maximum, then up to the minimum.
    void setDoubleValue(double v);
    double doubleValue() const { return mCurValue; }

    QRectF sliderRectInBounds(const QRectF &bounds) const;
    QRectF topSliderRectInBounds(const QRectF &bounds) const;
    QRectF bottomSliderRectInBounds(const QRectF &bounds) const;
    double valueForPoint(const QPointF &point, const QRectF &bounds) const;

    bool isTrackingTop() const { return mIsTrackingTop; }
    bool isTrackingBottom() const { return mIsTrackingBottom; }
    // The drag, points in the control's bottom-left coordinates; start answers whether a knob
    // was hit (else the drag stops at once).
    bool startTrackingAt(const QPointF &point, OVLMirroredSlider *control);
    void continueTracking(const QPointF &point, OVLMirroredSlider *control);
    void stopTracking(const QPointF &point, OVLMirroredSlider *control);

    void drawWithFrame(QPainter &painter, const QRectF &bounds, const QWidget *control) const;

private:
    double knobLeft(const QRectF &slider, double width) const;

    QImage mTopSliderImage, mBottomSliderImage;
    QImage mTopSliderDisabledImage, mBottomSliderDisabledImage;
    QImage mTopSliderPressedImage, mBottomSliderPressedImage;
    double mMinValue = 0, mCurValue = 0, mMaxValue = 0;
    uint32_t mKnobAlignment = 0;
    bool mIsTrackingTop = false, mIsTrackingBottom = false;
    QPointF mInitialClickOffset;
};

class OVLMirroredSlider : public QWidget {
    Q_OBJECT
public:
    explicit OVLMirroredSlider(QWidget *parent = nullptr);
    ~OVLMirroredSlider() override;

    OVLMirroredSliderCell &cell() { return mCell; }
    const OVLMirroredSliderCell &cell() const { return mCell; }

    void setSliderTooltip(const QString &tooltip) { mSliderTooltip = tooltip; }
    QString sliderTooltip() const { return mSliderTooltip; }

    // Knob artwork; the normal images also give the hit-test pixels.
    void setTopSliderImage(const QImage &image);
    void setBottomSliderImage(const QImage &image);
    QImage topSliderImage() const { return mCell.topSliderImage(); }
    QImage bottomSliderImage() const { return mCell.bottomSliderImage(); }
    void setTopSliderPressedImage(const QImage &i) { mCell.setTopSliderPressedImage(i); }
    void setBottomSliderPressedImage(const QImage &i) { mCell.setBottomSliderPressedImage(i); }
    void setTopSliderDisabledImage(const QImage &i) { mCell.setTopSliderDisabledImage(i); }
    void setBottomSliderDisabledImage(const QImage &i) { mCell.setBottomSliderDisabledImage(i); }
    void setMinValue(double v) { mCell.setMinValue(v); }
    double minValue() const { return mCell.minValue(); }
    void setMaxValue(double v) { mCell.setMaxValue(v); }
    double maxValue() const { return mCell.maxValue(); }
    void setKnobAlignment(uint32_t a) { mCell.setKnobAlignment(a); }
    uint32_t knobAlignment() const { return mCell.knobAlignment(); }

    void setDoubleValue(double value);
    double doubleValue() const { return mCell.doubleValue(); }

    QRectF boundsBL() const { return QRectF(0, 0, width(), height()); }
    QRectF sliderRect() const { return mCell.sliderRectInBounds(boundsBL()); }
    // The two knob areas that show the tooltip (rebuilt after every drag).
    void resetTooltipRects();
    const QList<QRectF> &tooltipRects() const { return mTooltipRects; }
    // Whether a point in the control's widget coordinates is on an opaque knob pixel (alpha
    // above 128 of 255).
    bool hitTest(const QPointF &point) const;

signals:
    void mirroredSliderDidBeginTracking(OVLMirroredSlider *slider);
    // After every drag step.
    void action(OVLMirroredSlider *slider);
    void mirroredSliderDidEndTracking(OVLMirroredSlider *slider);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    OVLMirroredSliderCell mCell;
    QString mSliderTooltip;
    QImage mTopHitImage, mBottomHitImage;
    QList<QRectF> mTooltipRects;
    bool mDragging = false;
};
