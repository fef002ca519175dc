/*
 * Builds a slider row for each usable global parameter of an audio unit and keeps slider, label
 * and unit in step. The constructor reads the parameter list once and then calls refresh to load
 * the values. From there, data flows from unit to slider in refresh, and from slider to unit in
 * sliderMoved. Both map the parameter's range linearly onto 0 to kSliderSteps.
 */
#include "OVLGenericAUView.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

#include <cmath>

OVLGenericAUView::OVLGenericAUView(AudioUnit unit, QWidget *parent) : QWidget(parent), mUnit(unit)
{
    auto *form = new QFormLayout(this);
    uint32_t size = 0;
    bool writable = false;
    if (!unit || plat::AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList,
                                                kAudioUnitScope_Global, 0, &size, &writable) != 0)
        return;
    std::vector<AudioUnitParameterID> ids(size / sizeof(AudioUnitParameterID));
    if (!ids.empty() && plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList,
                                                   kAudioUnitScope_Global, 0, ids.data(), &size) != 0)
        return;
    // The second call may report fewer bytes than the first, and this drops the entries it did not
    // fill.
    ids.resize(size / sizeof(AudioUnitParameterID));
    for (AudioUnitParameterID id : ids) {
        Row row;
        row.id = id;
        uint32_t infoSize = sizeof(row.info);
        if (plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global,
                                       id, &row.info, &infoSize) != 0)
            continue;
        // The name is read as a C string below, so it is terminated here in case it fills the
        // whole array.
        row.info.name[sizeof(row.info.name) - 1] = 0;
        // A range that is empty or not finite cannot be mapped onto a slider.
        if (!std::isfinite(row.info.minValue) || !std::isfinite(row.info.maxValue)
            || !(row.info.maxValue > row.info.minValue))
            continue;
        auto *line = new QWidget(this);
        auto *h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        row.slider = new QSlider(Qt::Horizontal, line);
        row.slider->setRange(0, kSliderSteps);
        row.slider->setObjectName(QString::fromUtf8(row.info.name));
        row.value = new QLabel(line);
        row.value->setMinimumWidth(60);
        h->addWidget(row.slider, 1);
        h->addWidget(row.value);
        form->addRow(QString::fromUtf8(row.info.name), line);
        // The handler keeps an index, since a pointer to the row would dangle once push_back moves
        // the vector's storage.
        const size_t index = mRows.size();
        connect(row.slider, &QSlider::valueChanged, this,
                [this, index](int position) { sliderMoved(index, position); });
        mRows.push_back(row);
    }
    refresh();
}

void OVLGenericAUView::refresh()
{
    for (const Row &row : mRows) {
        // The default stays in place if the unit does not deliver a value.
        AudioUnitParameterValue v = row.info.defaultValue;
        plat::AudioUnitGetParameter(mUnit, row.id, kAudioUnitScope_Global, 0, &v);
        const double span = double(row.info.maxValue) - row.info.minValue;
        // For a range of -70 to 70, a value of 0 gives 70 / 140 * 1000 = 500. The span is taken in
        // double and is above zero, because the constructor skipped empty ranges.
        const int position = int(std::lround((double(v) - row.info.minValue) / span * kSliderSteps));
        // Without the block, setValue would call sliderMoved and write the value back to the unit
        // rounded to a slider step.
        QSignalBlocker block(row.slider);
        row.slider->setValue(std::clamp(position, 0, kSliderSteps));
        showValue(row, v);
    }
}

void OVLGenericAUView::sliderMoved(size_t index, int position)
{
    const Row &row = mRows[index];
    const double span = double(row.info.maxValue) - row.info.minValue;
    // Position 0 gives the minimum and 1000 the maximum; 250 in a range of -70 to 70 gives -35.
    const float v = float(row.info.minValue + span * position / kSliderSteps);
    plat::AudioUnitSetParameter(mUnit, row.id, kAudioUnitScope_Global, 0, v, 0);
    showValue(row, v);
}

void OVLGenericAUView::showValue(const Row &row, float value)
{
    QString text = QString::number(value, 'g', 4);
    if (row.info.unit == kAudioUnitParameterUnit_Decibels)
        text += QStringLiteral(" dB");
    row.value->setText(text);
}
