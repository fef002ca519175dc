#pragma once
// The session sheet's level meters, those of its tabs and of the silence sheet, read from the
// preview recorder's input every 50 ms while they run. Starting them starts the recorder's input
// when nothing else runs it; stopping them stops it then and empties the meters. Owned by the
// sheet; main thread only.
#include <QTimer>

class QVSessionEditorController;
class QVSessionSilencePanel;

class QVSessionEditorMeters {
public:
    explicit QVSessionEditorMeters(QVSessionEditorController *editor);

    void start();
    void stop();
    // One reading of the input into every meter.
    void update();
    bool isRunning() const { return mTimer.isActive(); }
    // The silence sheet, once the sheet has made it.
    void setSilencePanel(QVSessionSilencePanel *panel) { mSilencePanel = panel; }

private:
    QVSessionEditorController *mEditor;
    QVSessionSilencePanel *mSilencePanel = nullptr;
    QTimer mTimer;
};
