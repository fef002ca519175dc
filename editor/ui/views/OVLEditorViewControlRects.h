#pragma once
// Where the editor view's controls lie: one rectangle per control glyph (region edges, fades,
// fade toggles, healers, disclosure triangles, marker tags and the needle), shared by the
// drawing, the hit tests and the cursor areas, in the view's bottom-left coordinates, with the
// names of the images that vary. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewControlRects {
public:
    using HandleRects = OVLAudioEditorView::HandleRects;
    // Glyph sizes come from the image set the painter uses.
    OVLEditorViewControlRects(const OVLAudioEditorView &view, const OVLEditorViewPainter &painter)
        : v(view), mPainter(painter) {}

    // A glyph's size in the table, else the fallback.
    static QSizeF glyphSize(const OVLSharedEditorImages::Table &table, const QString &name, QSizeF fallback);
    static QString imageNameForFadeType(int32_t fadeType, int location);
    // Both rectangles have area and they overlap.
    static bool meets(const QRectF &a, const QRectF &b)
    {
        return a.width() > 0 && a.height() > 0 && b.width() > 0 && b.height() > 0 && a.intersects(b);
    }
    // The top edge of a bottom-left rectangle.
    static double top(const QRectF &r) { return r.y() + r.height(); }
    static QString disclosureImageName(float openness);

    QRectF fadeToggleRectAtLocation(int64_t relativeFrame) const;
    HandleRects edgeHandleRects(const OVLAudioRegion &region) const;
    HandleRects fadeHandleRects(const OVLAudioRegion &region) const;
    QRectF disclosureRect(const OVLAudioRegion &region) const;
    QRectF healerRect(const OVLAudioRegion &region) const;
    QRectF markerTagRect(const OVLAudioMarker &marker) const;
    QRectF markerNameFieldFrame(float x) const;
    QRectF playbackIndicatorRect() const;

    QRectF leftRegionControlRectAtLocation(float x) const;
    QRectF rightRegionControlRectAtLocation(float x) const;
    QRectF bigLeftRegionControlRectAtLocation(float x) const;
    QRectF bigRightRegionControlRectAtLocation(float x) const;
    QRectF leftFadeControlRectAtLocation(float x, bool end) const;
    QRectF rightFadeControlRectAtLocation(float x, bool end) const;
    QRectF faderToggleControlRectAtLocation(float x, int32_t fadeType, int location) const;
    QRectF healerRectAtLocation(int64_t f) const;
    QRectF disclosureRectAtLocation(float x) const;

private:
    // The enabled image's size, else the size drawn in its place.
    QSizeF imageSize(const QString &name) const;

    const OVLAudioEditorView &v;
    const OVLEditorViewPainter &mPainter;
};
