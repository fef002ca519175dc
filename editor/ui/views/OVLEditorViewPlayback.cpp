/*
 * Follows the model's playback on screen. observeKey turns the playing and paused state into
 * startPlaybackUpdates or stopPlaybackUpdates, and while the timer runs, timerFired goes out
 * through mTick, the view's hook, instead of calling playbackUpdate itself. mRealTimeDisplay picks
 * between two ways of showing progress: scrolling to the playback location on every update, or
 * moving the needle and scrolling only when it leaves the visible span.
 */
#include "OVLEditorViewPlayback.h"

#include "OVLAudioEditor.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewPainter.h"

#include <cmath>

OVLEditorViewPlayback::OVLEditorViewPlayback(OVLAudioEditorView &view, const OVLEditorViewPainter &painter,
                                             std::function<void()> tick)
    : v(view), mPainter(painter), mTick(std::move(tick))
{
    mPlaybackUpdateTimer.setInterval(62); // 1/16 s, to the millisecond
    QObject::connect(&mPlaybackUpdateTimer, &QTimer::timeout, &v, [this] { timerFired(); });
}

void OVLEditorViewPlayback::observeKey(const QString &key)
{
    if (key == QLatin1String("playing") || key == QLatin1String("paused")) {
        const auto &editor = v.audioEditor();
        // Not playing is tested before paused, so a stopped model takes this branch whatever its
        // paused flag says. A model must be bound when either key arrives.
        if (!editor->isPlaying()) {
            // A fade preview ends with playback: later presses and handles act as usual again.
            v.setPlayingFadeRegion(false);
            setSyncsViewToPlaybackLocation(true);
            stopPlaybackUpdates();
        } else if (editor->isPaused()) {
            stopPlaybackUpdates();
        } else {
            startPlaybackUpdates();
        }
        v.setNormalizationNeedsUpdate(true);
    }
    v.setNeedsDisplay(true);
}

void OVLEditorViewPlayback::startPlaybackUpdates()
{
    const auto &editor = v.audioEditor();
    // Only a zoom of exactly 1 with sound running gets the real-time display; the timer starts in
    // either case.
    if (v.zoomLevel() == 1.0f && editor && editor->isPlaying() && !editor->isPaused())
        startRealTimeDisplay();
    mPlaybackUpdateTimer.start();
    v.setNeedsTrackingRectsUpdate(true);
    v.setNeedsDisplay(true);
}

void OVLEditorViewPlayback::stopPlaybackUpdates()
{
    stopRealTimeDisplay();
    mPlaybackUpdateTimer.stop();
    if (v.delegate())
        v.delegate()->durationChanged(&v);
    v.setNeedsTrackingRectsUpdate(true);
    v.setNeedsDisplay(true);
    // Following comes back on after each stop or pause, so switching it off lasts no longer than
    // the current stretch of playback.
    setSyncsViewToPlaybackLocation(true);
}

void OVLEditorViewPlayback::startRealTimeDisplay()
{
    mRealTimeDisplay = true;
    if (v.audioEditor())
        v.audioEditor()->setBuffersRealtimeAudio(true);
    v.horizontalScroller()->setEnabled(false);
    v.updateCaching();
}

void OVLEditorViewPlayback::stopRealTimeDisplay()
{
    mRealTimeDisplay = false;
    if (v.audioEditor())
        v.audioEditor()->setBuffersRealtimeAudio(false);
    // At zoom 0 the scroller stays disabled.
    v.horizontalScroller()->setEnabled(v.zoomLevel() > 0);
    v.updateCaching();
}

void OVLEditorViewPlayback::timerFired()
{
    // Tested before mTick, because playbackUpdate may end the real-time display.
    if (mRealTimeDisplay)
        v.updateRealtimeDisplay();
    mTick();
}

void OVLEditorViewPlayback::playbackUpdate()
{
    const auto &editor = v.audioEditor();
    if (!editor)
        return;
    const int64_t r = v.relativeIndexWithAbsoluteIndex(editor->playbackLocation());
    // Playback can be found ended here before any key change is seen; the final location still
    // goes to the delegate.
    if (!editor->isPlaying()) {
        mPlaybackUpdateTimer.stop();
        v.setPlayingFadeRegion(false);
        stopRealTimeDisplay();
        v.updateDelegatePlaybackLocation();
        return;
    }
    if (mRealTimeDisplay) {
        v.scrollToLocation(r);
    } else {
        const auto visibleSpan = v.visibleRegion();
        if (mSyncViewToPlayback && visibleSpan && !visibleSpan->containsLocation(r))
            v.scrollToLocation(r);
        const QRectF w = v.waveformRect();
        const float x = v.viewLocationFromRelativeLocation(r);
        const bool visible = w.x() <= x && x <= w.x() + w.width();
        const float prev = mPainter.prevPlaybackMarkerLocation();
        const bool wasVisible = w.x() <= prev && prev <= w.x() + w.width();
        // Repaints only when the needle reaches another whole point: from 100.2 to 100.9 both
        // round up to 101 and nothing is drawn, while 101.1 gives 102. The old position counts
        // too, so a needle that has just left the waveform is erased.
        if (std::fabs(std::ceil(x) - std::ceil(prev)) >= 1 && (visible || wasVisible)) {
            const QSizeF size = v.playbackIndicatorRect().size();
            // The waveform rectangle counts y from the bottom, the widget from the top: height
            // 200, y 20 and rectangle height 150 give a top of 30.
            v.update(QRectF(std::ceil(x - size.width() / 2), v.height() - w.y() - w.height(), size.width(), w.height())
                         .toAlignedRect());
            v.update();
        }
    }
    v.updateDelegatePlaybackLocation();
}
