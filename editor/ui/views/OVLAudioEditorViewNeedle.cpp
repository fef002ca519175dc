// The playback needle: dragging it moves playback and scrubs; the playback timer moves it.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioRegion.h"

#include <QPainter>

#include <cmath>

void OVLAudioEditorView::drawPlaybackIndicator(QPainter &painter, const QRectF &, bool pressed)
{
    if (!mEditor)
        return;
    const int64_t r = relativeIndexWithAbsoluteIndex(mEditor->playbackLocation());
    const auto v = visibleRegion();
    if (!v || !v->containsLocation(r))
        return;
    const QRectF w = waveformRect();
    const float x = viewLocationFromRelativeLocation(r);
    painter.save();
    fillRectBL(painter, QRectF(x - 2.5, w.y(), 5, w.height()), colorForKey(QStringLiteral("playbackMarkerBG")));
    fillRectBL(painter, QRectF(x, w.y(), 1, w.height()), colorForKey(QStringLiteral("playbackMarker")));
    const auto &table = pressed ? mSharedImages->pressedImages() : mSharedImages->enabledImages();
    const QPixmap needle = table.value(QStringLiteral("editor_needle_graphite"));
    if (!needle.isNull()) {
        const QSizeF size = needle.deviceIndependentSize();
        drawImageBL(painter, QRectF(std::ceil(x - size.width() / 2), w.y() + w.height() + 1, size.width(), size.height()),
                    needle.toImage());
    }
    painter.restore();
    mPrevPlaybackMarkerLocation = x;
}

void OVLAudioEditorView::playbackUpdate()
{
    if (!mEditor)
        return;
    const int64_t r = relativeIndexWithAbsoluteIndex(mEditor->playbackLocation());
    if (!mEditor->isPlaying()) {
        mPlaybackUpdateTimer.stop();
        mPlayingFadeRegion = false;
        stopRealTimeDisplay();
        updateDelegatePlaybackLocation();
        return;
    }
    if (mRealTimeDisplay) {
        scrollToLocation(r);
    } else {
        const auto v = visibleRegion();
        if (mSyncViewToPlayback && v && !v->containsLocation(r))
            scrollToLocation(r);
        const QRectF w = waveformRect();
        const float x = viewLocationFromRelativeLocation(r);
        const bool visible = w.x() <= x && x <= w.x() + w.width();
        const float prev = mPrevPlaybackMarkerLocation;
        const bool wasVisible = w.x() <= prev && prev <= w.x() + w.width();
        if (std::fabs(std::ceil(x) - std::ceil(prev)) >= 1 && (visible || wasVisible)) {
            const QSizeF size = playbackIndicatorRect().size();
            update(QRectF(std::ceil(x - size.width() / 2), height() - w.y() - w.height(), size.width(), w.height()).toAlignedRect());
            update();
        }
    }
    updateDelegatePlaybackLocation();
}
