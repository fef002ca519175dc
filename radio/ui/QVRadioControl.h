#pragma once
// The tuner view of a radio source: FM / AM buttons, a station slider, the station display and
// the band's range. Its settings {"Frequency", "Band"} become the source's options: FM stations
// in MHz, AM in kHz; band 1 FM, 2 AM. Each band remembers its last station. Main thread only.
#include <QVariantMap>
#include <QWidget>

class QButtonGroup;
class QLabel;
class QSlider;

class QVRadioControl : public QWidget {
    Q_OBJECT
public:
    explicit QVRadioControl(QWidget *parent = nullptr);

    // Stores and shows them; any band but 1 is AM.
    void setStation(float station, uint32_t band);
    float station() const { return mStation; }
    uint32_t band() const { return mBand; }

    QVariantMap settings() const;
    // Applies "Frequency" and "Band" when both are there and are numbers; else nothing.
    void setSettings(const QVariantMap &settings);

    // The slider's and the band buttons' actions.
    void updateStation();
    void updateBand(int tag);

    QSlider *stationSlider() const { return mStationSlider; }
    QLabel *stationField() const { return mStationField; }

signals:
    // The user changed the station or band (the control's action).
    void activated(QVRadioControl *control);
    void settingsChanged();

private:
    void update();

    QLabel *mStationField = nullptr;
    QSlider *mStationSlider = nullptr;
    QButtonGroup *mBandRadioButtons = nullptr;
    QLabel *mLowFrequencyField = nullptr;
    QLabel *mHighFrequencyField = nullptr;
    float mStation = 0;
    uint32_t mBand = 0;
    float mFMStation = 94.1f;
    float mAMStation = 1180.0f;
};
