#pragma once
// Sliders of the editor and the session editor. Main thread only.
#include <QImage>
#include <QSlider>
#include <QVariantMap>

class QVSlider;

// Told when the user begins and ends a slide (the editor switches its drawing cache off between).
class QVSliderDelegate {
public:
    virtual ~QVSliderDelegate() = default;
    virtual void sliderDidBegin(QVSlider *) {}
    virtual void sliderDidEnd(QVSlider *) {}
};

class QVSlider : public QSlider {
    Q_OBJECT
public:
    explicit QVSlider(QWidget *parent = nullptr);

    // Not owned; the owner clears it before it goes.
    void setDelegate(QVSliderDelegate *delegate) { mDelegate = delegate; }
    QVSliderDelegate *delegate() const { return mDelegate; }
    void beginSlide();
    void endSlide();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    // The tracking itself; the standard slider's by default.
    virtual void trackPress(QMouseEvent *event) { QSlider::mousePressEvent(event); }
    virtual void trackRelease(QMouseEvent *event) { QSlider::mouseReleaseEvent(event); }

private:
    QVSliderDelegate *mDelegate = nullptr;
    bool mSliding = false;
};

// A slider that draws nothing but its knob image (the editor's zoom slider). The background image
// is kept for the owner and not drawn.
class QVCustomSlider : public QVSlider {
    Q_OBJECT
public:
    using QVSlider::QVSlider;

    void setBackgroundImage(const QImage &image) { mBackgroundImage = image; }
    QImage backgroundImage() const { return mBackgroundImage; }
    void setKnobImage(const QImage &image);
    QImage knobImage() const { return mKnobImage; }

    // Top-left coordinates; the knob travels from the left edge until its right edge meets the
    // right edge of the bounds.
    QRectF knobRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void trackPress(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void trackRelease(QMouseEvent *) override {}

private:
    void setValueFromX(double x);

    QImage mBackgroundImage;
    QImage mKnobImage;
};

// Horizontal gain slider in decibels with tick marks at given values; dragging the knob's centre
// into the middle tick's rectangle snaps to exactly that value (0 dB).
class QVGainSlider : public QSlider {
    Q_OBJECT
public:
    explicit QVGainSlider(QWidget *parent = nullptr);

    void setFloatRange(double minimum, double maximum);
    double floatMinimum() const;
    double floatMaximum() const;
    void setFloatValue(double value);
    double floatValue() const;

    void setTickMarkValues(const QList<double> &values);
    QList<double> tickMarkValues() const { return mTickValues; }
    int numberOfTickMarks() const { return int(mTickValues.size()); }
    double tickMarkValueAtIndex(int index) const { return mTickValues.value(index); }
    QRectF rectOfTickMarkAtIndex(int index) const;
    QRectF knobRect() const;

signals:
    void floatValueChanged(double value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    double xForValue(double value) const;

    QList<double> mTickValues;
};

class QDoubleSpinBox;

// Input-gain panel under a device source: a gain slider with ticks at the minimum, 0 and the
// maximum, and a number field limited to the same range. Presents the source's options as
// {"Gain": decibels}.
class QVGainControl : public QWidget {
    Q_OBJECT
public:
    explicit QVGainControl(QWidget *parent = nullptr);

    void setMinValue(float decibels);
    float minValue() const { return mMinValue; }
    void setMaxValue(float decibels);
    float maxValue() const { return mMaxValue; }
    // NaN is ignored; infinities stand for the range's ends.
    void setGain(float decibels);
    float gain() const { return mGain; }
    // Takes "Gain" when the dictionary has it; otherwise keeps the gain.
    void setSettings(const QVariantMap &settings);
    // Always {"Gain": gain as a float}.
    QVariantMap settings() const;
    // The action of the slider and the field.
    void updateGain(double value);

    QVGainSlider *slider() const { return mSlider; }
    QDoubleSpinBox *field() const { return mField; }

signals:
    // Key-value change of "gain" and of "settings", which depends on it.
    void changed(const QString &key);

private:
    void showRange();

    QWidget *mView;
    QVGainSlider *mSlider;
    float mGain = 0;
    float mMaxValue = 0;
    float mMinValue = 0;
    QDoubleSpinBox *mField;
};
