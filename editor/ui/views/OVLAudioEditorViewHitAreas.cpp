// Where the editor view's controls can be hit: time to x and back, and the rectangles of the
// handles, toggles, triangles, healers, tags and the needle that the drawing shares.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewControlRects.h"

#include <QFontMetricsF>

#include <algorithm>
#include <cmath>

// Null when there is no editor or it is of another type, so callers check the result before use.
OVLAudioFileEditor *OVLAudioEditorView::fileEditor() const
{
    return dynamic_cast<OVLAudioFileEditor *>(mEditor.get());
}

bool OVLAudioEditorView::playingUnpaused() const
{
    return mEditor && mEditor->isPlaying() && !mEditor->isPaused();
}

// Maps a timeline frame to a whole-pixel offset from the waveform's left edge. With 2000 visible
// frames from 0 across 1000 pixels at x 10, frame 500 gives 260. Frames outside the visible span
// give x values outside the waveform, so callers can still place partly scrolled controls.
float OVLAudioEditorView::viewLocationFromRelativeLocation(int64_t frame) const
{
    const QRectF w = waveformRect();
    const auto v = visibleRegion();
    // Nothing visible would mean dividing by zero, so everything falls on the left edge.
    if (!v || v->length() <= 0)
        return float(w.x());
    const double n = std::round(double(frame - v->index()) / double(v->length()) * w.width());
    return float(w.x() + n);
}

// Goes the other way, from a pointer position to a timeline frame. The offset is the distance
// between the pressed point and the dragged edge, kept in mDragOffset.
int64_t OVLAudioEditorView::relativeLocationFromX(double px, float offset) const
{
    const QRectF w = waveformRect();
    const auto v = visibleRegion();
    // A waveform without width would divide by zero and could give clamp reversed bounds.
    if (!v || w.width() <= 0)
        return 0;
    // A pointer dragged beyond the waveform counts as being on its nearest edge.
    const double x = std::clamp(px + offset, w.x(), w.x() + w.width());
    const float fraction = float((x - w.x()) / w.width());
    // Scaled by end minus index, not by length, so the right edge gives the last visible frame:
    // 1999 for 0..1999, not 2000.
    const int64_t frame = v->index() + int64_t(double(fraction) * double(v->end() - v->index()));
    return std::clamp<int64_t>(frame, 0, std::max<int64_t>(0, v->end()));
}

int64_t OVLAudioEditorView::relativeLocationFromEvent(const MouseEvent &event, float offset) const
{
    return relativeLocationFromX(event.point.x(), offset);
}

// ---- control rectangles, by the view's control geometry -------------------------------------------

QRectF OVLAudioEditorView::fadeToggleRectAtLocation(int64_t f) const { return mControlRects->fadeToggleRectAtLocation(f); }
// Like its neighbours, this passes straight on to mControlRects, which must exist before any hit
// test or drawing asks for a rectangle.
OVLAudioEditorView::HandleRects OVLAudioEditorView::edgeHandleRects(const OVLAudioRegion &r) const
{
    return mControlRects->edgeHandleRects(r);
}
OVLAudioEditorView::HandleRects OVLAudioEditorView::fadeHandleRects(const OVLAudioRegion &r) const
{
    return mControlRects->fadeHandleRects(r);
}
QRectF OVLAudioEditorView::disclosureRect(const OVLAudioRegion &r) const { return mControlRects->disclosureRect(r); }
QRectF OVLAudioEditorView::healerRect(const OVLAudioRegion &r) const { return mControlRects->healerRect(r); }
QRectF OVLAudioEditorView::markerTagRect(const OVLAudioMarker &m) const { return mControlRects->markerTagRect(m); }
QRectF OVLAudioEditorView::markerNameFieldFrame(float x) const { return mControlRects->markerNameFieldFrame(x); }
QRectF OVLAudioEditorView::playbackIndicatorRect() const { return mControlRects->playbackIndicatorRect(); }
// Takes a view x already converted from frames, as do the other functions here with a float x.
QRectF OVLAudioEditorView::leftRegionControlRectAtLocation(float x) const
{
    return mControlRects->leftRegionControlRectAtLocation(x);
}
QRectF OVLAudioEditorView::rightRegionControlRectAtLocation(float x) const
{
    return mControlRects->rightRegionControlRectAtLocation(x);
}
QRectF OVLAudioEditorView::bigLeftRegionControlRectAtLocation(float x) const
{
    return mControlRects->bigLeftRegionControlRectAtLocation(x);
}
QRectF OVLAudioEditorView::bigRightRegionControlRectAtLocation(float x) const
{
    return mControlRects->bigRightRegionControlRectAtLocation(x);
}
QRectF OVLAudioEditorView::leftFadeControlRectAtLocation(float x, bool end) const
{
    return mControlRects->leftFadeControlRectAtLocation(x, end);
}
QRectF OVLAudioEditorView::rightFadeControlRectAtLocation(float x, bool end) const
{
    return mControlRects->rightFadeControlRectAtLocation(x, end);
}
QRectF OVLAudioEditorView::faderToggleControlRectAtLocation(float x, int32_t fadeType, int location) const
{
    return mControlRects->faderToggleControlRectAtLocation(x, fadeType, location);
}
// Takes a frame, unlike disclosureRectAtLocation, which takes an x. Mixing the two compiles
// without an error, since the numbers convert silently.
QRectF OVLAudioEditorView::healerRectAtLocation(int64_t f) const { return mControlRects->healerRectAtLocation(f); }
QRectF OVLAudioEditorView::disclosureRectAtLocation(float x) const { return mControlRects->disclosureRectAtLocation(x); }
// Static, so it works without a view or its mControlRects.
QString OVLAudioEditorView::imageNameForFadeType(int32_t fadeType, int location)
{
    return OVLEditorViewControlRects::imageNameForFadeType(fadeType, location);
}
QString OVLAudioEditorView::disclosureImageName(float d) { return OVLEditorViewControlRects::disclosureImageName(d); }
