#pragma once
// The tuner under a radio receiver's source row: band and frequency, presented as the source's
// options {"Band": 1 FM or 2 AM, "Frequency": MHz for FM, kHz for AM}. Main thread only.
#include <QVariantMap>
#include <QWidget>

class QComboBox;
class QDoubleSpinBox;

class QVRadioControl : public QWidget {
    Q_OBJECT
public:
    explicit QVRadioControl(QWidget *parent = nullptr);

    // Takes "Band" and "Frequency" when the dictionary has them.
    void setSettings(const QVariantMap &settings);
    QVariantMap settings() const;
    QComboBox *bandPopUp() const { return mBand; }
    QDoubleSpinBox *frequencyField() const { return mFrequency; }

signals:
    // Key-value change of "settings".
    void changed(const QString &key);

private:
    void showBand();
    QComboBox *mBand;
    QDoubleSpinBox *mFrequency;
};
