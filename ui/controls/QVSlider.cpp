/*
 * Tracks the mouse for the sliders and keeps the gain panel's slider and number field in step. In
 * QVSlider a left press calls the delegate before the tracking starts and the release calls it
 * after the tracking ends, so value changes made by the press fall inside the slide;
 * QVCustomSlider replaces the tracking and the painting but keeps that order. QVGainSlider holds
 * decibels as whole hundredths in the ordinary integer value. QVGainControl owns the gain: edits
 * in either control reach setGain(), which writes both controls back with their signals blocked
 * and then announces the change.
 */
#include "QVSlider.h"

#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>

// ---- QVSlider

QVSlider::QVSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent) {}

void QVSlider::beginSlide()
{
    if (mDelegate)
        mDelegate->sliderDidBegin(this);
}

void QVSlider::endSlide()
{
    if (mDelegate)
        mDelegate->sliderDidEnd(this);
}

void QVSlider::mousePressEvent(QMouseEvent *event)
{
    // Another button, or a left press while a slide is on, goes straight to the tracking, so one
    // slide gets one begin and one end.
    if (event->button() != Qt::LeftButton || mSliding)
        return trackPress(event);
    mSliding = true;
    // This comes before the tracking because the press itself can change the value: QVCustomSlider
    // jumps to the click.
    beginSlide();
    trackPress(event);
}

void QVSlider::mouseReleaseEvent(QMouseEvent *event)
{
    // The tracking finishes first, so the delegate hears of the end once the release has been
    // dealt with.
    trackRelease(event);
    if (event->button() == Qt::LeftButton && mSliding) {
        mSliding = false;
        endSlide();
    }
}

// ---- QVCustomSlider

void QVCustomSlider::setKnobImage(const QImage &image)
{
    mKnobImage = image;
    update();
}

// The value's share of the range is applied to the width less the knob's. Width 200, knob 20,
// range 0 to 100 and value 25 give x = 180 * 0.25 = 45. An empty range puts the knob at the left
// edge.
QRectF QVCustomSlider::knobRect() const
{
    const QSizeF k = mKnobImage.size();
    // Doubles, since the difference of two ints at far ends of their range would overflow.
    const double span = double(maximum()) - double(minimum());
    const double fraction = span > 0 ? (double(value()) - minimum()) / span : 0;
    return QRectF((width() - k.width()) * fraction, height() / 2.0 - k.height() / 2, k.width(), k.height());
}

void QVCustomSlider::paintEvent(QPaintEvent *)
{
    if (mKnobImage.isNull())
        return;
    QPainter p(this);
    const QRectF r = knobRect();
    p.drawImage(QPointF(r.x() + r.width() / 2 - mKnobImage.width() / 2.0, r.y()), mKnobImage);
}

// Inverse of knobRect(), with x taken as the knob's centre: in a width of 200 with a knob of 20, x
// = 55 gives (55 - 10) / 180 = 0.25, or 25 in a range of 0 to 100. Points past the ends are
// clamped, and a knob that leaves no travel yields the minimum.
void QVCustomSlider::setValueFromX(double x)
{
    const double travel = width() - mKnobImage.width();
    const double fraction = travel > 0 ? std::clamp((x - mKnobImage.width() / 2.0) / travel, 0.0, 1.0) : 0;
    setValue(int(std::lround(minimum() + fraction * (double(maximum()) - minimum()))));
}

void QVCustomSlider::trackPress(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        setSliderDown(true);
        setValueFromX(event->position().x());
    }
}

void QVCustomSlider::mouseMoveEvent(QMouseEvent *event)
{
    // A move event names no single button, so the held ones are tested.
    if (event->buttons() & Qt::LeftButton)
        setValueFromX(event->position().x());
}

// ---- QVGainSlider

namespace {
constexpr double kStepsPerDecibel = 100;

// Rounds to the nearest hundredth: -12.34 dB becomes -1234. NaN has no usable rounding and becomes
// 0; the clamp keeps the result within 100,000,000 either way, which fits an int, even for
// infinities.
int toSteps(double decibels)
{
    if (std::isnan(decibels))
        return 0;
    return int(std::lround(std::clamp(decibels, -1e6, 1e6) * kStepsPerDecibel));
}
} // namespace

QVGainSlider::QVGainSlider(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    setTickPosition(QSlider::NoTicks); // drawn here, at their values
    connect(this, &QSlider::valueChanged, this, [this](int v) { emit floatValueChanged(v / kStepsPerDecibel); });
}

void QVGainSlider::setFloatRange(double minimum, double maximum)
{
    setRange(toSteps(minimum), toSteps(maximum));
}

double QVGainSlider::floatMinimum() const { return minimum() / kStepsPerDecibel; }
double QVGainSlider::floatMaximum() const { return maximum() / kStepsPerDecibel; }
void QVGainSlider::setFloatValue(double value) { setValue(toSteps(value)); }
double QVGainSlider::floatValue() const { return value() / kStepsPerDecibel; }

void QVGainSlider::setTickMarkValues(const QList<double> &values)
{
    mTickValues = values;
    update();
}

QRectF QVGainSlider::knobRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

// Returns the x of the knob's centre at the value, not of its left edge. With a groove of 220 from
// x = 0, a handle of 20 and a range of -20 to 20 dB, 0 dB lies at 100 of the 200 travel, so the
// result is 110.
double QVGainSlider::xForValue(double value) const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle = knobRect().toRect();
    const int span = groove.width() - handle.width();
    const int position = QStyle::sliderPositionFromValue(minimum(), maximum(), toSteps(value), std::max(span, 0));
    return groove.x() + position + handle.width() / 2.0;
}

QRectF QVGainSlider::rectOfTickMarkAtIndex(int index) const
{
    if (index < 0 || index >= mTickValues.size())
        return {};
    return QRectF(xForValue(mTickValues[index]) - 2, height() - 5, 4, 5);
}

void QVGainSlider::paintEvent(QPaintEvent *event)
{
    QSlider::paintEvent(event);
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    for (int i = 0; i < mTickValues.size(); ++i) {
        const QRectF r = rectOfTickMarkAtIndex(i);
        p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
    }
}

void QVGainSlider::mouseMoveEvent(QMouseEvent *event)
{
    if (mTickValues.size() < 2)
        return QSlider::mouseMoveEvent(event);
    // Value and rectangle are read before the base class moves the knob, because that move can
    // emit valueChanged and a connected slot may replace the tick list.
    const double zero = mTickValues[1];
    const QRectF tick = rectOfTickMarkAtIndex(1);
    QSlider::mouseMoveEvent(event);
    const QPointF probe(knobRect().center().x(), tick.center().y());
    // The left edge belongs to the tick and the right edge does not: a tick centred on 110 catches
    // knob centres from 108 up to, but not including, 112.
    if (probe.x() >= tick.left() && probe.x() < tick.right())
        setFloatValue(zero);
}

// ---- QVGainControl

QVGainControl::QVGainControl(QWidget *parent)
    : QWidget(parent), mView(new QWidget(this)), mSlider(new QVGainSlider(mView)), mField(new QDoubleSpinBox(mView))
{
    mView->setObjectName("GainView");
    mSlider->setObjectName("mSlider");
    mField->setObjectName("mFormatter");
    mField->setDecimals(1);
    mField->setSuffix(" dB");
    auto *row = new QHBoxLayout(mView);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(mSlider, 1);
    row->addWidget(mField);
    auto *fill = new QHBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(mView);
    // Done before the connections below, so setting the first range announces no gain.
    showRange();
    connect(mSlider, &QVGainSlider::floatValueChanged, this, &QVGainControl::updateGain);
    connect(mField, &QDoubleSpinBox::valueChanged, this, &QVGainControl::updateGain);
}

void QVGainControl::showRange()
{
    mSlider->setTickMarkValues({double(mMinValue), 0.0, double(mMaxValue)});
    // While the minimum lies above the maximum, both ends become the minimum. Signals stay on
    // here: if the new range pushes the slider's value, the gain follows through updateGain().
    mSlider->setFloatRange(mMinValue, std::max(mMinValue, mMaxValue));
    mField->setRange(mMinValue, std::max(mMinValue, mMaxValue));
}

void QVGainControl::setMinValue(float decibels)
{
    if (std::isnan(decibels))
        return;
    // The same limit as in toSteps(); an infinite bound becomes a finite one.
    mMinValue = std::clamp(decibels, -1e6f, 1e6f);
    showRange();
}

void QVGainControl::setMaxValue(float decibels)
{
    if (std::isnan(decibels))
        return;
    mMaxValue = std::clamp(decibels, -1e6f, 1e6f);
    showRange();
}

void QVGainControl::setGain(float decibels)
{
    if (std::isnan(decibels))
        return;
    if (std::isinf(decibels))
        decibels = decibels > 0 ? mMaxValue : mMinValue;
    // An unchanged gain ends here, with no signal.
    if (decibels == mGain)
        return;
    mGain = decibels;
    {
        // Without the blockers the field's rounding would come back as an edit: a drag to 3.27 dB
        // shows as 3.3 in the field, and the gain would then turn into 3.3.
        const QSignalBlocker a(mSlider), b(mField);
        mSlider->setFloatValue(mGain);
        mField->setValue(mGain);
    }
    emit changed(QStringLiteral("gain"));
    emit changed(QStringLiteral("settings"));
}

void QVGainControl::updateGain(double value)
{
    setGain(float(value));
}

void QVGainControl::setSettings(const QVariantMap &settings)
{
    const auto it = settings.constFind(QStringLiteral("Gain"));
    if (it == settings.constEnd())
        return;
    // A "Gain" that does not convert to a number leaves the gain as it is.
    bool ok = false;
    const float gain = it->toFloat(&ok);
    if (ok)
        setGain(gain);
}

QVariantMap QVGainControl::settings() const
{
    return {{QStringLiteral("Gain"), QVariant::fromValue(mGain)}};
}
