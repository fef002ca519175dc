#pragma once
// The editor view during playback: the model's "playing" and "paused" start and stop a 1/16 s
// update timer, each tick keeps the needle in view (or shows the signal being played at the
// highest zoom) and tells the delegate where playback is. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

#include <QTimer>

class OVLEditorViewPlayback {
public:
    // tick: the view's playback update, which a subclass may extend.
    OVLEditorViewPlayback(OVLAudioEditorView &view, const OVLEditorViewPainter &painter, std::function<void()> tick);

    // A key of the bound model changed.
    void observeKey(const QString &key);
    void startPlaybackUpdates();
    void stopPlaybackUpdates();
    void stopTimer() { mPlaybackUpdateTimer.stop(); }
    const QTimer *playbackUpdateTimer() const { return mPlaybackUpdateTimer.isActive() ? &mPlaybackUpdateTimer : nullptr; }
    void setSyncsViewToPlaybackLocation(bool syncs) { mSyncViewToPlayback = syncs; }
    bool syncsViewToPlaybackLocation() const { return mSyncViewToPlayback; }
    void startRealTimeDisplay();
    void stopRealTimeDisplay();
    bool isRealTimeDisplay() const { return mRealTimeDisplay; }
    // Moves the needle, or the view after it, to where playback is.
    void playbackUpdate();

private:
    void timerFired();

    OVLAudioEditorView &v;
    const OVLEditorViewPainter &mPainter;
    std::function<void()> mTick;
    QTimer mPlaybackUpdateTimer;
    bool mSyncViewToPlayback = true;
    bool mRealTimeDisplay = false;
};
