#pragma once
// The session sheet's FORMAT tab: the format presets with their description and buttons, the
// estimated size of a minute, and the disclosed details that hold the settings view. The sheet
// is the settings view's delegate and sizes itself when the details are disclosed.
#include <QWidget>

class OVLAudioSettingsView;
class QVFormatPresetsController;
class QVSessionEditorController;
class QGroupBox;
class QToolButton;

class QVSessionFormatTab : public QWidget {
    Q_OBJECT
public:
    // presets: the sheet's presets controller, given the tab's preset controls.
    QVSessionFormatTab(QVSessionEditorController *editor, QVFormatPresetsController *presets, QWidget *parent);

    OVLAudioSettingsView *settingsView() const { return mAudioSettingsView; }
    QToolButton *detailsButton() const { return mFormatDetailsDisclosureButton; }
    QGroupBox *detailsBox() const { return mFormatDetailsBox; }

private:
    QToolButton *mFormatDetailsDisclosureButton = nullptr;
    QGroupBox *mFormatDetailsBox = nullptr;
    OVLAudioSettingsView *mAudioSettingsView = nullptr;
};
