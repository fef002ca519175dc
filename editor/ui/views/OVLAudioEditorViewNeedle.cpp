// The playback needle as drawn.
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
    // A needle outside the visible part is not drawn, and mPrevPlaybackMarkerLocation then keeps
    // its older value.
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
        // The head sits one point above the waveform, centred and rounded up to a whole point: at
        // x = 100 with a width of 15, 92.5 becomes 93.
        v.drawImageBL(painter, QRectF(std::ceil(x - size.width() / 2), w.y() + w.height() + 1, size.width(), size.height()),
                    needle.toImage());
    }
    painter.restore();
    mPrevPlaybackMarkerLocation = x;
}
