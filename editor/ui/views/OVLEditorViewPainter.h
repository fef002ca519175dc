#pragma once
// The editor view's drawing: the redraw into a backing image (the colour blend modes read the
// pixels beneath), the ruler, selection, highlights, skipped regions with their handles and
// controls, markers, the needle, the duration overlays and the LCD frame; and the cursor, tooltip
// and mouse-over areas the drawing lays down as it goes. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewPainter {
public:
    using HighlightLayer = OVLAudioEditorView::HighlightLayer;
    explicit OVLEditorViewPainter(OVLAudioEditorView &view) : v(view) {}

    void paintEvent(QPaintEvent *event);
    void drawRect(QPainter &p, const QRectF &dirty);
    void drawBaseLine(QPainter &p);
    void updateCells();
    void updateWaveformColors();
    void drawPlaybackIndicator(QPainter &painter, bool pressed);

    void drawOverlayWithRect(QPainter &p, const QRectF &w);
    void drawOverlaysForRegion(QPainter &p, const OVLAudioRegion *a, bool left, bool right, bool duration);
    void drawTimeRangeInRect(QPainter &p, const QRectF &w);
    void drawLCDFrame(QPainter &p);
    void addCursorRect(const QRectF &rect, Qt::CursorShape shape);
    void addCursorRectForRegion(const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &inner);
    void addHealerTrackingRectAtLocation(float x);
    // The enabled or disabled image set, as the current redraw chose.
    const OVLSharedEditorImages::Table &currentImages() const;
    // A glyph's image (pressed variant when asked and present), else the fallback fill.
    void drawGlyph(QPainter &p, const QString &name, const QRectF &rect, float alpha, bool pressed, const QColor &fallback, bool shadow);
    void drawDeletedRegionsInRect(QPainter &p, const QRectF &r);
    void addTrackingRect(const QRectF &rect, const std::shared_ptr<OVLAudioRegion> &region);
    void drawDeletedRegion(QPainter &p, const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &r);
    void drawDisclosure(QPainter &p, float d, float x, float alpha, bool pressed);
    void drawNormalizeLinesForTrack(QPainter &p, uint32_t t, const QRectF &a);
    void drawRulerInRect(QPainter &p, const QRectF &s);
    void drawSelectedRegionInRect(QPainter &p, const QRectF &r);
    void highlightRegion(QPainter &p, const OVLAudioRegion &g, const QRectF &r, const QColor &color, int blendMode);
    void highlightRect(QPainter &p, const QRectF &a, const QRectF &c, const QColor &color, int blendMode);
    void highlightRect(QPainter &p, const QRectF &a, const QRectF &c, const QList<HighlightLayer> &layers, double alpha);
    // A fill in a Core Graphics blend mode; the non-separable ones (12 to 15) go pixel by pixel.
    void fillBlended(QPainter &p, const QRectF &rectBL, const QColor &color, int blendMode);
    void drawLineInRect(QPainter &p, const QRectF &r, float x, const QColor &color, bool dashed);
    // Answers the x, or -1 for a frame before the visible span.
    float drawLineInRect(QPainter &p, const QRectF &r, int64_t f, const QColor &color, bool dashed);
    void drawReadLineInRect(QPainter &p, const QRectF &r);
    void drawMarkersInRect(QPainter &p, const QRectF &r);

private:
    // One skipped region's drawing, step by step: its span, its fade bands and curves, the fade
    // toggles under the pointer, its edge and fade handles, the healer and the disclosure triangle.
    struct SkippedRegion;
    void drawSkippedSpan(QPainter &p, SkippedRegion &k);
    void drawSkippedFades(QPainter &p, SkippedRegion &k);
    void addFadeTrackingRect(const SkippedRegion &k, const QRectF &leftBand, const QRectF &rightBand);
    // The curve of the fade over absolute frames index to end, in rect, when it shows.
    void drawFadeCurve(QPainter &p, int64_t index, int64_t end, int32_t fadeType, const QColor &color, const QRectF &rect);
    void drawFadeToggleGlyphs(QPainter &p, const SkippedRegion &k);
    void drawSkippedHandles(QPainter &p, const SkippedRegion &k);
    void drawHealerAndDisclosure(QPainter &p, const SkippedRegion &k);
    // The region's mouse-over fade as an alpha, never quite 0.
    float mouseOverAlpha(const SkippedRegion &k, bool timesRegion) const;

    OVLAudioEditorView &v;
};
