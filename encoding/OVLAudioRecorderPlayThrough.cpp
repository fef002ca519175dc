// The recorder's play-through and live preview of the encoded sound.
#include "OVLAudioRecorder.h"

#include "OVLAudioInput.h"
#include "OVLConverterThread.h"
#include "OVLPushAudioPlayer.h"

#include <algorithm>

// ---- play-through and live preview

void OVLAudioRecorder::setPreviewMode(OVLPreviewMode mode)
{
    const OVLPreviewMode before = mPreviewMode.load();
    // A value past LivePreview is turned away, and so is a negative one, which the unsigned cast
    // makes large.
    if (mode == before || uint32_t(mode) > uint32_t(OVLPreviewMode::LivePreview))
        return;
    // Observers hear the outcome once, not the off state passed on the way between two modes.
    mSwitchingPreviewMode = true;
    // The old mode is stopped first because both modes share the player and the current converter.
    // stopLivePreview returns at once in another mode, so it can be called without a check here.
    if (mode == OVLPreviewMode::PlayThrough) {
        stopLivePreview();
        startPlayThru();
    } else if (mode == OVLPreviewMode::LivePreview) {
        stopPlayThru();
        startLivePreview();
    } else {
        stopLivePreview();
        stopPlayThru();
    }
    mSwitchingPreviewMode = false;
    // A failed start leaves the mode at None, so going from live preview to a failed play-through
    // announces None, while a failed start from None announces nothing.
    if (mPreviewMode.load() != before)
        announcePreviewMode();
}

OSStatus OVLAudioRecorder::startPlayThrough()
{
    // Dropping comes before the check below, so that an engine made for earlier default devices is
    // replaced and not started.
    mInput.dropStale();
    if (!audioInput()) {
        if (OSStatus s = createAudioInput())
            return s;
    }
    if (!mCurConverter) {
        auto thread = createConverterWithSettings(mCachedSettings, QString(), false, false);
        if (!thread)
            return kOVLAudioGenericErr;
        thread->setDelegate(this);
        mCurConverter = thread;
        mSets.setCurrent(mSets.ofThread(thread.get()));
    }
    // The capture rate comes from the engine, so the player is made after it.
    if (!mPlayThru.make(captureSampleRate()))
        return kOVLAudioGenericErr;
    // During a take the converter's bypass setting, the player's graph and its resume frames are
    // left as they are.
    if (!mRecording.load()) {
        mCurConverter->setBypassGraph(true);
        if (mGraph)
            player()->setAudioGraph(mGraph);
        player()->setResumeFrames(0);
    }
    setRunning(true);
    mPlayThru.followDeviceChoice();
    // A take may already have the input running; it is started only when the engine or its feeder
    // is not.
    if (!audioInput()->isRunning() || !audioInput()->feederThreadRunning()) {
        if (OSStatus s = startAudioInput())
            return s;
    }
    return player()->play();
}

OSStatus OVLAudioRecorder::startPlayThru()
{
    if (OSStatus s = startPlayThrough())
        return s;
    audioInput()->setSystemAudioMuted(true);
    // Undoes the bypass startPlayThrough set for the set-up; live preview keeps it on.
    if (!mRecording.load() && mCurConverter)
        mCurConverter->setBypassGraph(false);
    storePreviewMode(OVLPreviewMode::PlayThrough);
    return 0;
}

OSStatus OVLAudioRecorder::stopPlayThru()
{
    storePreviewMode(OVLPreviewMode::None);
    mPlayThru.stop();
    if (audioInput())
        audioInput()->setSystemAudioMuted(mMuted);
    return 0;
}

OSStatus OVLAudioRecorder::startLivePreview()
{
    // Looked at before startPlayThrough, which sets the running state itself.
    if (!mRunning.load())
        mRecordedFiles.clear();
    uint64_t resume = OVLAudioRecorderPlayer::storedResumeFrames();
    if (OSStatus s = startPlayThrough())
        return s;
    // The capture rate is known once the set-up has made the capture engine.
    const double r = captureSampleRate();
    // With no stored count the preview starts from a quarter of a second: 12000 frames at 48000
    // Hz. Both limits keep the count within the 32 bits setResumeFrames is given.
    if (resume == 0)
        resume = uint64_t(std::min(0.25 * r, 4294967295.0));
    if (!mInput.realtimeKext())
        player()->setResumeFrames(uint32_t(std::min<uint64_t>(resume, 4294967295u)));
    mCurConverter->setLivePreviewDelegate(this);
    if (!mCurConverter->isRunning() && !mSets.isRunning(mCurConverter))
        mSets.startRunning(mCurConverter);
    if (!mRecording.load())
        mCurConverter->setBypassGraph(true);
    storePreviewMode(OVLPreviewMode::LivePreview);
    player()->play();
    audioInput()->setSystemAudioMuted(true);
    return 0;
}

OSStatus OVLAudioRecorder::stopLivePreview()
{
    if (mPreviewMode.load() != OVLPreviewMode::LivePreview)
        return 0;
    storePreviewMode(OVLPreviewMode::None);
    if (mCurConverter)
        mCurConverter->setLivePreviewDelegate(nullptr);
    // A take goes on using the engine and converter, so only the mute returns to the user's
    // setting. Otherwise both are taken down: the input is stopped and unmuted while the engine
    // still exists, then the engine is released, and only then is the next one requested.
    if (mRecording.load()) {
        if (audioInput())
            audioInput()->setSystemAudioMuted(mMuted);
    } else {
        mSets.setCurrent(nullptr);
        if (mCurConverter) {
            mCurConverter->stopConversion();
            mCurConverter.reset();
        }
        if (audioInput()) {
            audioInput()->stop();
            audioInput()->setSystemAudioMuted(false);
        }
        mRunning = false;
        mInput.release();
        mInput.requestPrepared();
    }
    mPlayThru.stop();
    saveResumeFrames();
    return 0;
}

void OVLAudioRecorder::setMuted(bool muted)
{
    mMuted = muted;
    // A preview outside a take keeps its own mute, so the setting is only remembered then. During
    // a take, or with no preview, it is applied at once.
    if (audioInput() && !(mPreviewMode.load() != OVLPreviewMode::None && !mRecording.load()))
        audioInput()->setSystemAudioMuted(muted);
}
