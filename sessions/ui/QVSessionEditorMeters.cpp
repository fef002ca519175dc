/*
 * Drives the level meters from one 50 ms timer. start() first goes through stop(), so a second
 * start begins from emptied meters, and then brings up the recorder's input if it is not running
 * yet. Each tick calls the editor's updateMeters(), and update() takes one reading of the input
 * and spreads it over the editor's meters and the silence panel, if one is set.
 */
#include "QVSessionEditorMeters.h"

#include "QVSessionEditorController.h"

#include "OVLAudioInput.h"
#include "QVMeters.h"
#include "QVSessionRecorder.h"
#include "QVSessionSilencePanel.h"

namespace {

// The recorder's input runs for the meters alone: no recording, preview or play-through uses it.
bool inputIsIdle(QVSessionRecorder &recorder)
{
    return !recorder.isRecording() && !recorder.isLivePreviewing() && !recorder.isPlayingThru();
}

void show(QVPrefsGraphMeter *meter, float value, float peak)
{
    if (!meter)
        return;
    meter->setFloatValue(value);
    meter->setPeakValue(peak);
}

} // namespace

QVSessionEditorMeters::QVSessionEditorMeters(QVSessionEditorController *editor) : mEditor(editor)
{
    // Qt timers also fire while a menu or a control is tracked.
    mTimer.setInterval(50);
    QObject::connect(&mTimer, &QTimer::timeout, editor, &QVSessionEditorController::updateMeters);
}

void QVSessionEditorMeters::start()
{
    stop();
    for (QVPrefsGraphMeter *m : mEditor->meters())
        if (m)
            m->startAnimation();
    const std::shared_ptr<QVSessionRecorder> recorder = mEditor->sessionRecorder();
    // A recorder that is already running is left alone; the meters then just read along.
    if (recorder && !recorder->isRunning() && inputIsIdle(*recorder))
        recorder->startAudioInput();
    mTimer.start();
}

void QVSessionEditorMeters::stop()
{
    mTimer.stop();
    const std::shared_ptr<QVSessionRecorder> recorder = mEditor->sessionRecorder();
    // The idle check keeps a recording, live preview or play-through going when only the meters
    // stop.
    if (recorder && recorder->isRunning() && inputIsIdle(*recorder))
        recorder->stop();
    for (QVPrefsGraphMeter *m : mEditor->meters()) {
        if (!m)
            continue;
        m->stopAnimation();
        m->setFloatValue(0);
    }
}

void QVSessionEditorMeters::update()
{
    const std::shared_ptr<QVSessionRecorder> recorder = mEditor->sessionRecorder();
    OVLAudioInput *input = recorder ? recorder->audioInput() : nullptr;
    const float l = input ? input->leftOutputLevel() : 0, r = input ? input->rightOutputLevel() : 0;
    const float lp = input ? input->leftPeakOutputLevel() : 0, rp = input ? input->rightPeakOutputLevel() : 0;
    const std::vector<QVPrefsGraphMeter *> meters = mEditor->meters();
    // The indexes below need all six meters: output left and right, then left and right of input 0
    // and of input 1. Without an input the first four drop to 0. The last two are written only
    // while there are two inputs.
    if (meters.size() == 6) {
        show(meters[0], l, lp);
        show(meters[1], r, rp);
        show(meters[2], input ? input->leftLevelForInput(0) : 0, input ? input->leftPeakLevelForInput(0) : 0);
        show(meters[3], input ? input->rightLevelForInput(0) : 0, input ? input->rightPeakLevelForInput(0) : 0);
        if (input && input->numInputs() == 2) {
            show(meters[4], input->leftLevelForInput(1), input->leftPeakLevelForInput(1));
            show(meters[5], input->rightLevelForInput(1), input->rightPeakLevelForInput(1));
        }
    }
    if (mSilencePanel) {
        mSilencePanel->setLeftVolume(l, r);
        mSilencePanel->setLeftPeak(lp, rp);
    }
}
