// The playback needle: dragging it moves playback and scrubs; the playback timer moves it.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewPainter.h"
#include "OVLAudioRegion.h"

#include <QPainter>

#include <cmath>

void OVLEditorViewPainter::drawPlaybackIndicator(QPainter &painter, bool pressed)
{
    if (!v.audioEditor())
        return;
    const int64_t r = v.relativeIndexWithAbsoluteIndex(v.audioEditor()->playbackLocation());
    const auto visible = v.visibleRegion();
    if (!visible || !visible->containsLocation(r))
        return;
    const QRectF w = v.waveformRect();
    const float x = v.viewLocationFromRelativeLocation(r);
    painter.save();
    v.fillRectBL(painter, QRectF(x - 2.5, w.y(), 5, w.height()), v.colorForKey(QStringLiteral("playbackMarkerBG")));
    v.fillRectBL(painter, QRectF(x, w.y(), 1, w.height()), v.colorForKey(QStringLiteral("playbackMarker")));
    const auto &table = pressed ? v.sharedImages()->pressedImages() : v.sharedImages()->enabledImages();
    const QPixmap needle = table.value(QStringLiteral("editor_needle_graphite"));
    if (!needle.isNull()) {
        const QSizeF size = needle.deviceIndependentSize();
        v.drawImageBL(painter, QRectF(std::ceil(x - size.width() / 2), w.y() + w.height() + 1, size.width(), size.height()),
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
        setPlayingFadeRegion(false);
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
        const float prev = mPainter->prevPlaybackMarkerLocation();
        const bool wasVisible = w.x() <= prev && prev <= w.x() + w.width();
        if (std::fabs(std::ceil(x) - std::ceil(prev)) >= 1 && (visible || wasVisible)) {
            const QSizeF size = playbackIndicatorRect().size();
            update(QRectF(std::ceil(x - size.width() / 2), height() - w.y() - w.height(), size.width(), w.height()).toAlignedRect());
            update();
        }
    }
    updateDelegatePlaybackLocation();
}
