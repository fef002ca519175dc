#pragma once
// Common frame of the converters' settings views: the seven pop-ups with their labels and the
// version label, named as the converter's outlets. Main thread only.
#include <QComboBox>
#include <QLabel>
#include <QWidget>

class OVLAudioConverterView : public QWidget {
    Q_OBJECT
public:
    explicit OVLAudioConverterView(QWidget *parent = nullptr) : QWidget(parent) {}

    // Enables or disables every control inside the view.
    virtual void viewSetEnabled(bool enabled)
    {
        for (QWidget *w : findChildren<QWidget *>())
            w->setEnabled(enabled);
    }

    QComboBox *audioFormatPopUp = nullptr;
    QComboBox *audioFormatSubtypesPopUp = nullptr;
    QComboBox *bitsPerChannelPopUp = nullptr;
    QComboBox *sampleRatePopUp = nullptr;
    QComboBox *bitRatePopUp = nullptr;
    QComboBox *qualityPopUp = nullptr;
    QComboBox *channelsPopUp = nullptr;
    QLabel *audioFormatLabel = nullptr;
    QLabel *audioFormatSubtypesLabel = nullptr;
    QLabel *bitsPerChannelLabel = nullptr;
    QLabel *sampleRateLabel = nullptr;
    QLabel *bitRateLabel = nullptr;
    QLabel *qualityLabel = nullptr;
    QLabel *channelsLabel = nullptr;
    QLabel *versionLabel = nullptr;

protected:
    // A pop-up with its label in the next row of the grid; the label is named "<name>Label"
    // and the pop-up "<name>PopUp", as the outlets are.
    QComboBox *addRow(class QGridLayout *grid, const QString &name, const QString &title,
                      QLabel **outLabel);
};
