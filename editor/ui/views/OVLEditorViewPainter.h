#pragma once
// The editor view's drawing: the redraw into a backing image (the colour blend modes read the
// pixels beneath), the ruler, selection, highlights, skipped regions with their handles and
// controls, markers, the needle, the duration overlays and the LCD frame; and the cursor, tooltip
// and mouse-over areas the drawing lays down as it goes. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

#include <QTimer>

class OVLEditorViewCursorAreas;
class OVLEditorViewRegionAnimation;

class OVLEditorViewPainter {
public:
    using HighlightLayer = OVLAudioEditorView::HighlightLayer;
    // What the painter asks of its view beyond the view's public interface.
    struct Owner {
        // The view's redraw (a subclass may extend it).
        std::function<void(QPainter &, const QRectF &)> drawRect;
        // The base view's drawing of backgrounds and waveforms.
        std::function<void(QPainter &, const QRectF &)> drawWaveforms;
    };
    OVLEditorViewPainter(OVLAudioEditorView &view, Owner owner, OVLEditorViewMouseOverFades &fades,
                         OVLEditorViewCursorAreas &cursorAreas, const OVLEditorViewRegionAnimation &animation,
                         const OVLEditorViewSamples &samples);
    ~OVLEditorViewPainter();

    // The marker tag cells and the overlay cell, made by the view's factories.
    void setupCells(std::unique_ptr<OVLMarkerFieldCell> text, std::unique_ptr<OVLMarkerFieldCell> selected,
                    std::unique_ptr<QVOverlayCell> overlay);
    const QVOverlayCell *overlayCell() const { return mOverlayCell.get(); }
    const QList<QImage> &frameImages() const { return mLCDFrameImages; }
    bool usesDisabledImages() const { return mUsesDisabledImages; }
    // The display samples changed by an edit: the delegate hears of it at the next redraw.
    void noteWaveformEdited() { mWaveformChanged = true; }
    // Where the needle was drawn last.
    float prevPlaybackMarkerLocation() const { return mPrevPlaybackMarkerLocation; }

    // The redraw cap: at most maxFramesPerSecond redraws a second.
    void setNeedsDisplay(bool needs);
    void markNeedsDisplay();
    void setMaxFramesPerSecond(float fps) { mMaxFramesPerSecond = fps; }
    float maxFramesPerSecond() const { return mMaxFramesPerSecond; }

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
    // The steps of a redraw.
    void beginFrame();
    void refreshSamples();
    void drawTimelineLayers(QPainter &p, const QRectF &w, bool live);
    void drawFrameLayers(QPainter &p, const QRectF &w, bool loading, bool markers);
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

    void delayedSetNeedsDisplay();

    OVLAudioEditorView &v;
    Owner mOwner;
    OVLEditorViewMouseOverFades &mFades;
    OVLEditorViewCursorAreas &mCursorAreas;
    const OVLEditorViewRegionAnimation &mAnimation;
    const OVLEditorViewSamples &mSamples;
    // The image being painted, for the blend modes that read what lies beneath.
    QImage *mBacking = nullptr;
    bool mUsesDisabledImages = false;
    bool mWaveformChanged = false;
    qint64 mStatsStartMs = -1;
    uint32_t mFramesDrawn = 0;
    float mPrevPlaybackMarkerLocation = -1;
    QList<QImage> mLCDFrameImages;
    std::unique_ptr<OVLMarkerFieldCell> mTextFieldCell, mSelectedFieldCell;
    std::unique_ptr<QVOverlayCell> mOverlayCell;
    std::unique_ptr<OVLDurationFormatter> mDurationFormatter;
    // The redraw cap.
    float mMaxFramesPerSecond = 30;
    double mLastFrameTime = -1e9;
    bool mPendingDrawRect = false;
    bool mPendingDelayedSetNeedsDisplay = false;
    bool mNeedsDisplay = false;
    QTimer mDelayedDisplayTimer;
};
