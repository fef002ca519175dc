/*
 * Shows a band selector beside a frequency field and reports user edits as changes of "settings".
 * The band decides the field's range, decimals and unit, so showBand has to run before a frequency
 * of that band is set.
 */
#include "QVRadioControl.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHBoxLayout>

QVRadioControl::QVRadioControl(QWidget *parent) : QWidget(parent)
{
    auto *h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    mBand = new QComboBox(this);
    mBand->setObjectName(QStringLiteral("band"));
    mBand->addItem(tr("FM"), 1);
    mBand->addItem(tr("AM"), 2);
    mFrequency = new QDoubleSpinBox(this);
    mFrequency->setObjectName(QStringLiteral("frequency"));
    // Typing reports the finished number, not each digit on the way.
    mFrequency->setKeyboardTracking(false);
    h->addWidget(mBand);
    h->addWidget(mFrequency, 1);
    showBand();
    mFrequency->setValue(87.5);
    // activated fires for the user's choice only, so setSettings can change the band without
    // reporting it.
    connect(mBand, &QComboBox::activated, this, [this] {
        showBand();
        emit changed(QStringLiteral("settings"));
    });
    connect(mFrequency, &QDoubleSpinBox::valueChanged, this, [this] { emit changed(QStringLiteral("settings")); });
}

void QVRadioControl::showBand()
{
    // A new range can clamp the value, as 100.1 becomes 520 on changing to AM. Blocking leaves one
    // change report for the band instead of two.
    QSignalBlocker block(mFrequency);
    if (mBand->currentData().toInt() == 2) {
        mFrequency->setRange(520, 1710);
        mFrequency->setDecimals(0);
        mFrequency->setSuffix(tr(" kHz"));
    } else {
        mFrequency->setRange(87.5, 108);
        mFrequency->setDecimals(1);
        mFrequency->setSingleStep(0.1);
        mFrequency->setSuffix(tr(" MHz"));
    }
}

void QVRadioControl::setSettings(const QVariantMap &settings)
{
    if (settings.contains(QStringLiteral("Band"))) {
        mBand->setCurrentIndex(settings.value(QStringLiteral("Band")).toInt() == 2 ? 1 : 0);
        showBand();
    }
    // Follows the band: 1010 would be clamped to 108 while the FM range is still set.
    if (settings.contains(QStringLiteral("Frequency"))) {
        QSignalBlocker block(mFrequency);
        mFrequency->setValue(settings.value(QStringLiteral("Frequency")).toDouble());
    }
}

QVariantMap QVRadioControl::settings() const
{
    return {{QStringLiteral("Band"), mBand->currentData().toInt()},
            {QStringLiteral("Frequency"), float(mFrequency->value())}};
}
