// The recorder when a recorded device goes away or a captured application ends.
#include "OVLAudioRecorder.h"

#include "OVLAudioInput.h"

// ---- device loss and captured applications

void OVLAudioRecorder::removeDeviceListeners(OSStatus *lastFailure)
{
    for (AudioDeviceID device : std::as_const(mListenedDevices)) {
        OSStatus s = plat::removeDevicePropertyListener(device, 0, true,
                                                        kAudioDevicePropertyDeviceIsAlive,
                                                        &OVLAudioRecorder::deviceAliveListener, this);
        if (s && lastFailure)
            *lastFailure = s;
    }
    mListenedDevices.clear();
}

// Runs on the device layer's notification thread.
OSStatus OVLAudioRecorder::deviceAliveListener(AudioDeviceID, uint32_t, bool, uint32_t, void *clientData)
{
    static_cast<OVLAudioRecorder *>(clientData)->deviceRemoved();
    return 0;
}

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
    } else if (mAudioInput && !mAudioInput->isRunning() && !mStartingTake) {
        // Sources made ahead of the press for a device that is gone.
        removeDeviceListeners(nullptr);
        mAudioInput.reset();
        requestPreparedInput();
    }
}

void OVLAudioRecorder::applicationTerminated(const plat::Notification &notification)
{
    if (!mRunning.load())
        return;
    const QString bundleID = notification.userInfo.value(QStringLiteral("NSApplicationBundleIdentifier")).toString();
    if (!mApplications.contains(bundleID))
        return;
    if (mRecording.load())
        stop();
    else if (mPreviewMode.load() != OVLPreviewMode::None)
        setPreviewMode(OVLPreviewMode::None);
}
