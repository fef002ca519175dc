/*
 * Builds the tuner view and keeps its station, band, slider and display in step. Every change ends
 * in setStation(), which updates them together and emits settingsChanged(). Actions of the user
 * arrive through updateStation() or updateBand(), which also emit activated() afterwards;
 * setSettings() does not. The slider counts whole steps: tenths of a MHz from 87.5 on FM, tens of
 * kHz from 530 on AM.
 */
#include "QVRadioControl.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>

#include <cmath>

QVRadioControl::QVRadioControl(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QGridLayout(this);
    auto *fm = new QRadioButton(tr("FM"), this);
    auto *am = new QRadioButton(tr("AM"), this);
    fm->setObjectName(QStringLiteral("fmButton"));
    am->setObjectName(QStringLiteral("amButton"));
    mBandRadioButtons = new QButtonGroup(this);
    // The button ids are the band numbers themselves, so idClicked can be passed straight to
    // updateBand().
    mBandRadioButtons->addButton(fm, 1);
    mBandRadioButtons->addButton(am, 2);
    mStationField = new QLabel(this);
    mStationField->setObjectName(QStringLiteral("stationField"));
    mStationField->setAlignment(Qt::AlignCenter);
    mStationSlider = new QSlider(Qt::Horizontal, this);
    mStationSlider->setObjectName(QStringLiteral("stationSlider"));
    mLowFrequencyField = new QLabel(this);
    mLowFrequencyField->setObjectName(QStringLiteral("lowFrequencyField"));
    mHighFrequencyField = new QLabel(this);
    mHighFrequencyField->setObjectName(QStringLiteral("highFrequencyField"));
    mHighFrequencyField->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(fm, 0, 0);
    layout->addWidget(am, 0, 1);
    layout->addWidget(mStationField, 0, 2);
    layout->addWidget(mStationSlider, 1, 0, 1, 3);
    layout->addWidget(mLowFrequencyField, 2, 0);
    layout->addWidget(mHighFrequencyField, 2, 2);

    // valueChanged also fires when code sets the value. Only a drag or a slider with keyboard
    // focus counts as the user's action.
    connect(mStationSlider, &QSlider::valueChanged, this, [this] {
        if (mStationSlider->isSliderDown() || mStationSlider->hasFocus())
            updateStation();
    });
    // Letting go reports the station once more, even if the slider did not move.
    connect(mStationSlider, &QSlider::sliderReleased, this, [this] { updateStation(); });
    connect(mBandRadioButtons, &QButtonGroup::idClicked, this, [this](int id) { updateBand(id); });
    // Comes last because setStation() needs the widgets made above.
    setStation(94.1f, 1);
}

void QVRadioControl::setStation(float station, uint32_t band)
{
    mStation = station;
    mBand = band;
    if (QAbstractButton *b = mBandRadioButtons->button(band == 1 ? 1 : 2))
        b->setChecked(true);
    // A new range or value would emit valueChanged, and with focus on the slider updateStation()
    // would run inside this call, replacing the station by the slider's rounded one.
    const QSignalBlocker block(mStationSlider);
    if (band == 1) {
        mLowFrequencyField->setText(QStringLiteral("87.5"));
        mHighFrequencyField->setText(QStringLiteral("108"));
        mStationSlider->setRange(0, 206);
        // Rounded because 94.1 as a float lies slightly below 94.1: the product is about 65.99998,
        // which truncation would turn into 65 and not 66. The slider clamps a station outside its
        // range, while mStation keeps it as given.
        mStationSlider->setValue(int(std::lround((station - 87.5) * 10)));
        mFMStation = station;
        mStationField->setText(QString::number(station, 'f', 1));
    } else {
        mLowFrequencyField->setText(QStringLiteral("530"));
        mHighFrequencyField->setText(QStringLiteral("1710"));
        mStationSlider->setRange(0, 118);
        mStationSlider->setValue(int(std::lround((station - 530) / 10)));
        mAMStation = station;
        mStationField->setText(QString::number(station, 'f', 0));
    }
    emit settingsChanged();
}

QVariantMap QVRadioControl::settings() const
{
    return {{QStringLiteral("Frequency"), mStation}, {QStringLiteral("Band"), mBand}};
}

void QVRadioControl::setSettings(const QVariantMap &settings)
{
    const QVariant f = settings.value(QStringLiteral("Frequency"));
    const QVariant b = settings.value(QStringLiteral("Band"));
    bool okF = false, okB = false;
    const float station = f.toFloat(&okF);
    const uint32_t band = b.toUInt(&okB);
    // A missing key gives an invalid variant and text such as "loud" fails the conversion, but NaN
    // converts without complaint, hence the separate test.
    if (!f.isValid() || !b.isValid() || !okF || !okB || !std::isfinite(station))
        return;
    setStation(station, band);
}

void QVRadioControl::updateStation()
{
    const int v = mStationSlider->value();
    float station;
    if (mBand == 2) {
        station = float(v * 10 + 530);
    } else {
        // At 206 this is 20.6 + 87.5 = 108.1, so 1081 tenths. Dividing whole tenths gives the
        // float nearest to 108.1, the same as the literal 108.1f.
        const int tenths = std::max(0, int((double(v) / 10 + 87.5) * 10));
        station = float(tenths) / 10.0f;
    }
    setStation(station, mBand);
    update();
}

void QVRadioControl::updateBand(int tag)
{
    // Clicking the button of the current band emits nothing.
    if (uint32_t(tag) == mBand)
        return;
    setStation(tag == 1 ? mFMStation : mAMStation, uint32_t(tag));
    update();
}

// Hides QWidget::update(): inside this class update() reports the user's action and does not
// request a repaint.
void QVRadioControl::update()
{
    emit activated(this);
}
