// The recorder when a recorded device goes away or a captured application ends.
#include "OVLAudioRecorder.h"

#include "OVLAudioInput.h"

// ---- device loss and captured applications

void OVLAudioRecorder::deviceRemoved()
{
    mDeviceRemovedRequested = true;
    postMainThreadRequest();
}

void OVLAudioRecorder::deviceRemovedOnMainThread()
{
    if (mRecording.load()) {
        stop();
    } else if (mPreviewMode.load() != OVLPreviewMode::None) {
        setPreviewMode(OVLPreviewMode::None);
    } else if (audioInput() && !audioInput()->isRunning() && !mStartingTake) {
        // Sources made ahead of the press for a device that is gone.
        mInput.drop();
        mInput.requestPrepared();
    }
}

void OVLAudioRecorder::applicationTerminated(const plat::Notification &notification)
{
    if (!mRunning.load())
        return;
    if (!mInput.capturedApplicationQuit(notification.userInfo))
        return;
    if (mRecording.load())
        stop();
    else if (mPreviewMode.load() != OVLPreviewMode::None)
        setPreviewMode(OVLPreviewMode::None);
}
