// Where the editor view's controls can be hit: time to x and back, and the rectangles of the
// handles, toggles, triangles, healers, tags and the needle that the drawing shares.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

namespace {
// Sizes drawn in place of a missing image.
QSizeF fallbackSize(const QString &name)
{
    if (name.startsWith(QLatin1String("editor_big_crop")) || name.startsWith(QLatin1String("editor_fade")) ||
        name.startsWith(QLatin1String("editor_end_fade")))
        return {10, 10};
    if (name.startsWith(QLatin1String("editor_envelope")))
        return {10, 20};
    return {5, 5};
}
} // namespace

OVLAudioFileEditor *OVLAudioEditorView::fileEditor() const
{
    return dynamic_cast<OVLAudioFileEditor *>(mEditor.get());
}

bool OVLAudioEditorView::playingUnpaused() const
{
    return mEditor && mEditor->isPlaying() && !mEditor->isPaused();
}

QSizeF OVLAudioEditorView::imageSize(const QString &name) const
{
    const QPixmap image = mSharedImages ? mSharedImages->enabledImages().value(name) : QPixmap();
    return image.isNull() ? fallbackSize(name) : image.deviceIndependentSize();
}

float OVLAudioEditorView::viewLocationFromRelativeLocation(int64_t frame) const
{
    const QRectF w = waveformRect();
    const auto v = visibleRegion();
    if (!v || v->length() <= 0)
        return float(w.x());
    const double n = std::round(double(frame - v->index()) / double(v->length()) * w.width());
    return float(w.x() + n);
}

int64_t OVLAudioEditorView::relativeLocationFromX(double px, float offset) const
{
    const QRectF w = waveformRect();
    const auto v = visibleRegion();
    if (!v || w.width() <= 0)
        return 0;
    const double x = std::clamp(px + offset, w.x(), w.x() + w.width());
    const float fraction = float((x - w.x()) / w.width());
    const int64_t frame = v->index() + int64_t(double(fraction) * double(v->end() - v->index()));
    return std::clamp<int64_t>(frame, 0, std::max<int64_t>(0, v->end()));
}

int64_t OVLAudioEditorView::relativeLocationFromEvent(const MouseEvent &event, float offset) const
{
    return relativeLocationFromX(event.point.x(), offset);
}

QRectF OVLAudioEditorView::fadeToggleRectAtLocation(int64_t relativeFrame) const
{
    const QSizeF size = imageSize(QStringLiteral("editor_envelope_none"));
    const float x = viewLocationFromRelativeLocation(relativeFrame);
    return QRectF(std::ceil(x - size.width() / 2), waveformRect().y(), size.width(), size.height());
}

OVLAudioEditorView::HandleRects OVLAudioEditorView::edgeHandleRects(const OVLAudioRegion &r) const
{
    HandleRects out;
    const QRectF w = waveformRect();
    const auto &list = mEditor ? mEditor->skippedRegions() : OVLAudioEditor::Regions();
    const int64_t s = relativeIndexWithAbsoluteIndex(r.index());
    const float xs = viewLocationFromRelativeLocation(s);
    const float xe = viewLocationFromRelativeLocation(s + r.length());
    const QSizeF size = imageSize(r.endRegion() ? QStringLiteral("editor_big_crop_left") : QStringLiteral("editor_crop_left"));
    const double hw = size.width(), hh = size.height();
    const bool head = r.endRegion() && !list.empty() && list.front().get() == &r;
    const bool tail = r.endRegion() && !list.empty() && list.back().get() == &r;
    if (!head) {
        out.leftHandle = QRectF(r.endRegion() ? xs : xs - hw, w.y() - hh, hw, hh);
        out.leftLine = QRectF(xs - 5, w.y(), 10, w.height());
    }
    if (!tail) {
        out.rightHandle = QRectF(r.endRegion() ? xe - hw : xe, w.y() - hh, hw, hh);
        out.rightLine = QRectF(xe - 5, w.y(), 10, w.height());
    }
    return out;
}

OVLAudioEditorView::HandleRects OVLAudioEditorView::fadeHandleRects(const OVLAudioRegion &r) const
{
    HandleRects out;
    const QRectF w = waveformRect();
    const QSizeF size = imageSize(QStringLiteral("editor_fade_left"));
    const int64_t s = relativeIndexWithAbsoluteIndex(r.index());
    const float xl = viewLocationFromRelativeLocation(s - r.fadeLength());
    const float xr = viewLocationFromRelativeLocation(s + (r.showBoth() ? r.length() : 0) + r.fadeLength() - 1);
    out.leftHandle = QRectF(xl - size.width(), w.y() - size.height(), size.width(), size.height());
    out.rightHandle = QRectF(xr, w.y() - size.height(), size.width(), size.height());
    out.leftLine = QRectF(xl - 5, w.y(), 10, w.height());
    out.rightLine = QRectF(xr - 5, w.y(), 10, w.height());
    return out;
}

QRectF OVLAudioEditorView::disclosureRect(const OVLAudioRegion &r) const
{
    if (r.type() != OVLAudioRegion::kTypeRemoved || r.endRegion())
        return {};
    const QSizeF size = imageSize(QStringLiteral("disclosure_1"));
    const double s = std::max(size.width(), size.height());
    const QRectF w = waveformRect();
    const float x = viewLocationFromRelativeLocation(relativeIndexWithAbsoluteIndex(r.index()));
    return QRectF(x - s / 2, w.y() + w.height(), s, s);
}

QRectF OVLAudioEditorView::healerRect(const OVLAudioRegion &r) const
{
    if (r.endRegion() || !r.visible())
        return {};
    const QSizeF size = imageSize(QStringLiteral("editor_heal"));
    const QRectF w = waveformRect();
    const float x = viewLocationFromRelativeLocation(relativeIndexWithAbsoluteIndex(r.index()) + r.length() / 2);
    return QRectF(x - size.width() / 2 + 1, w.y() + w.height() - size.height() - 20, size.width(), size.height());
}

QRectF OVLAudioEditorView::markerTagRect(const OVLAudioMarker &marker) const
{
    const QRectF w = waveformRect();
    const float x = viewLocationFromRelativeLocation(relativeIndexWithAbsoluteIndex(marker.location()));
    const double n = QFontMetricsF(font()).horizontalAdvance(marker.name());
    return QRectF(x - 8, w.y() + w.height() - 20, std::max(n + 17, 25.0), 19);
}

QRectF OVLAudioEditorView::markerNameFieldFrame(float x) const
{
    const QRectF w = waveformRect();
    QRectF frame(x - 7, w.y() + w.height() - 21, 300, 19);
    if (frame.right() > w.right())
        frame = frame.intersected(w);
    return frame;
}

QRectF OVLAudioEditorView::playbackIndicatorRect() const
{
    const QPixmap needle = mSharedImages ? mSharedImages->enabledImages().value(QStringLiteral("editor_needle_graphite")) : QPixmap();
    if (needle.isNull() || !mEditor)
        return {};
    const QSizeF size = needle.deviceIndependentSize();
    const QRectF w = waveformRect();
    const float x = viewLocationFromRelativeLocation(relativeIndexWithAbsoluteIndex(mEditor->playbackLocation()));
    return QRectF(std::ceil(x - size.width() / 2), w.y() + w.height() + 1, size.width(), size.height());
}
