#pragma once
// The session sheet's EFFECTS tab: the effects graph of the preview recorder, the add and remove
// controls, the graph's presets, and the area that hosts a unit's own editor. The sheet's graph
// controller drives them all.
#include <QWidget>

class OVLAUEffectsPopUpButton;
class OVLAudioGraphView;
class OVLChildWindowView;
class QVGraphController;

class QVSessionEffectsTab : public QWidget {
    Q_OBJECT
public:
    // graph: the sheet's graph controller, given the tab's views and controls.
    QVSessionEffectsTab(QVGraphController *graph, QWidget *parent);

    OVLAudioGraphView *graphView() const { return mGraphView; }
    OVLChildWindowView *auView() const { return mAUView; }
    OVLAUEffectsPopUpButton *effectsPopUpButton() const { return mEffectsPopUpButton; }
    // The preset pop-up and its add and remove buttons; the graph controller turns them back on.
    void disablePresetControls();

private:
    OVLAudioGraphView *mGraphView = nullptr;
    OVLChildWindowView *mAUView = nullptr;
    OVLAUEffectsPopUpButton *mEffectsPopUpButton = nullptr;
    QWidget *mEffectsPresetPopUp = nullptr;
    QWidget *mEffectsAddPresetButton = nullptr;
    QWidget *mEffectsRemovePresetButton = nullptr;
};
