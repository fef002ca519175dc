/*
 * Builds a form of controls from a unit's list of global parameters and keeps the two in step. The
 * constructor makes one row per parameter it can query, and a row's index in mRows is what its
 * control's signal handler carries. A user's change goes through setValue to the unit and then to
 * other listeners; a change from elsewhere arrives in parameterChanged, which has the row re-read
 * from the unit. Refreshing blocks the control's signals, so that reading a value never writes one
 * back.
 */
#include "OVLGenericAUView.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

#include <cmath>

OVLGenericAUView::OVLGenericAUView(AudioUnit unit, QWidget *parent) : QWidget(parent), mUnit(unit)
{
    auto *form = new QFormLayout(this);
    // Sizes are in bytes: the first call gives the room needed and the second what was written,
    // hence the resize afterwards. With 4-byte identifiers, 12 bytes make three. A null unit or a
    // failed call leaves an empty form.
    uint32_t size = 0;
    bool writable = false;
    if (!unit || plat::AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList,
                                                kAudioUnitScope_Global, 0, &size, &writable) != 0)
        return;
    std::vector<AudioUnitParameterID> ids(size / sizeof(AudioUnitParameterID));
    if (!ids.empty() && plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList,
                                                   kAudioUnitScope_Global, 0, ids.data(), &size) != 0)
        return;
    ids.resize(size / sizeof(AudioUnitParameterID));
    // Without a listener the rows still work and refresh() still reads the unit, but changes made
    // elsewhere no longer show by themselves.
    if (plat::AUListenerCreate(&OVLGenericAUView::parameterChanged, this, 0.05, &mListener) != 0)
        mListener = nullptr;
    for (AudioUnitParameterID id : ids) {
        Row row;
        row.id = id;
        uint32_t infoSize = sizeof(row.info);
        // A parameter that gives no information gets no row, so a row's index can differ from the
        // parameter's place in ids.
        if (plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global,
                                       id, &row.info, &infoSize) != 0)
            continue;
        // A name that fills the whole array would otherwise have no terminator for fromUtf8 to
        // stop at.
        row.info.name[sizeof(row.info.name) - 1] = 0;
        const QString name = QString::fromUtf8(row.info.name);
        auto *line = new QWidget(this);
        auto *h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        // The handlers below capture this index, not a pointer to the row, because push_back may
        // move the rows. It is the row's final place, since nothing between here and push_back
        // skips the row.
        const size_t index = mRows.size();
        // A range that is empty or not finite cannot be mapped onto a slider: shown, not editable.
        const bool mappable = std::isfinite(row.info.minValue) && std::isfinite(row.info.maxValue)
                           && row.info.maxValue > row.info.minValue;
        if (row.info.unit == kAudioUnitParameterUnit_Boolean) {
            row.toggle = new QCheckBox(line);
            row.toggle->setObjectName(name);
            h->addWidget(row.toggle, 1);
            connect(row.toggle, &QAbstractButton::toggled, this, [this, index](bool on) {
                const Row &r = mRows[index];
                setValue(index, on ? r.info.maxValue : r.info.minValue);
            });
        } else {
            row.slider = new QSlider(Qt::Horizontal, line);
            // Whole-number parameters step by one; others over a fixed number of steps.
            row.integer = mappable && row.info.unit == kAudioUnitParameterUnit_Indexed
                       && std::fabs(row.info.minValue) < 1e6f && std::fabs(row.info.maxValue) < 1e6f;
            // The range is rounded inwards so that each position is a whole value within it: 0.5
            // to 3.7 gives positions 1 to 3. The bound on both ends keeps the conversion to int in
            // range.
            if (row.integer)
                row.slider->setRange(int(std::ceil(row.info.minValue)), int(std::floor(row.info.maxValue)));
            else
                row.slider->setRange(0, kSliderSteps);
            row.slider->setObjectName(name);
            row.slider->setEnabled(mappable);
            h->addWidget(row.slider, 1);
            // Connected after setRange, which can itself move the slider, for example from 0 to a
            // minimum of 1. Connected earlier, that move would reach sliderMoved before the row is
            // in mRows.
            connect(row.slider, &QSlider::valueChanged, this,
                    [this, index](int position) { sliderMoved(index, position); });
        }
        row.value = new QLabel(line);
        row.value->setMinimumWidth(60);
        h->addWidget(row.value);
        form->addRow(name, line);
        mRows.push_back(row);
        if (mListener) {
            const AudioUnitParameter p{unit, id, kAudioUnitScope_Global, 0};
            plat::AUListenerAddParameter(mListener, nullptr, &p);
        }
    }
    refresh();
}

OVLGenericAUView::~OVLGenericAUView()
{
    // The listener holds a raw pointer to this view as its refCon, so it has to go before the view
    // does.
    if (mListener)
        plat::AUListenerDispose(mListener);
}

// The value passed in is ignored and the matching row is read again from the unit. A null
// parameter matches no row.
void OVLGenericAUView::parameterChanged(void *refCon, void *, const AudioUnitParameter *parameter,
                                        AudioUnitParameterValue)
{
    auto *self = static_cast<OVLGenericAUView *>(refCon);
    for (const Row &row : self->mRows)
        if (parameter && row.id == parameter->mParameterID)
            self->refreshRow(row);
}

void OVLGenericAUView::refresh()
{
    for (const Row &row : mRows)
        refreshRow(row);
}

void OVLGenericAUView::refreshRow(const Row &row)
{
    // The default stands in when the read fails and leaves v untouched.
    AudioUnitParameterValue v = row.info.defaultValue;
    plat::AudioUnitGetParameter(mUnit, row.id, kAudioUnitScope_Global, 0, &v);
    if (row.toggle) {
        // Unblocked, setChecked would emit toggled and setValue would write the minimum or maximum
        // over the value just read.
        QSignalBlocker block(row.toggle);
        // On means above the midpoint: with a range of 0 to 1, 0.5 is off and 0.6 is on.
        row.toggle->setChecked(v > (row.info.minValue + row.info.maxValue) / 2);
    } else if (row.integer) {
        QSignalBlocker block(row.slider);
        row.slider->setValue(int(std::lround(v)));
    } else if (row.slider->isEnabled()) {
        const double span = double(row.info.maxValue) - row.info.minValue;
        // The inverse of sliderMoved: for a range of -20 to 20, a value of 0 is 20 / 40 of the way
        // and lands on position 500. A value outside the range is clamped to the nearer end below.
        const int position = int(std::lround((double(v) - row.info.minValue) / span * kSliderSteps));
        QSignalBlocker block(row.slider);
        row.slider->setValue(std::clamp(position, 0, kSliderSteps));
    }
    showValue(row, v);
}

void OVLGenericAUView::sliderMoved(size_t index, int position)
{
    const Row &row = mRows[index];
    if (row.integer) {
        setValue(index, float(position));
        return;
    }
    const double span = double(row.info.maxValue) - row.info.minValue;
    // For a range of -20 to 20, position 750 gives -20 + 40 * 750 / 1000 = 10.
    setValue(index, float(row.info.minValue + span * position / kSliderSteps));
}

void OVLGenericAUView::setValue(size_t index, float v)
{
    const Row &row = mRows[index];
    // The unit is set before the others are told, because a listener may answer by reading the
    // unit, as this class does.
    plat::AudioUnitSetParameter(mUnit, row.id, kAudioUnitScope_Global, 0, v, 0);
    // Others showing the unit (its own UI) follow; this view already shows the value.
    const AudioUnitParameter p{mUnit, row.id, kAudioUnitScope_Global, 0};
    plat::AUParameterListenerNotify(mListener, nullptr, &p);
    showValue(row, v);
}

void OVLGenericAUView::showValue(const Row &row, float value)
{
    // Four significant digits: 1234.56 shows as 1235, and 123456 as 1.235e+05.
    QString text = QString::number(value, 'g', 4);
    if (row.info.unit == kAudioUnitParameterUnit_Decibels)
        text += QStringLiteral(" dB");
    row.value->setText(text);
}
