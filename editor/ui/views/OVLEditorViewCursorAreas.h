#pragma once
// The editor view's cursor and tooltip areas, rebuilt from the current state as the pointer
// moves: the I-beam over the waveform, the edge, fade, toggle, healer and triangle areas of
// skipped regions, and the needle's tooltip. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewCursorAreas {
public:
    using CursorArea = OVLAudioEditorView::CursorArea;
    using TooltipArea = OVLAudioEditorView::TooltipArea;
    explicit OVLEditorViewCursorAreas(const OVLAudioEditorView &view) : v(view) {}

    // None while loading or playing unpaused.
    void resetCursorRects();
    const QList<CursorArea> &cursorAreas() const { return mCursorAreas; }
    const QList<TooltipArea> &tooltipAreas() const { return mTooltipAreas; }
    // The last matching area wins.
    Qt::CursorShape cursorAtPoint(const QPointF &point) const;
    QString tooltipKeyAtPoint(const QPointF &point) const;
    // An arrow over a healer where the drawing put it, kept until the tracking areas are rebuilt.
    void addHealerArea(const QRectF &area) { mHealerCursorAreas.append({area, Qt::ArrowCursor}); }
    void clearHealerAreas() { mHealerCursorAreas.clear(); }

private:
    // One skipped region's areas, step by step: its fade toggles and healer, its edges, its fade
    // handles and its disclosure triangle.
    struct RegionAreas;
    void addCursorRect(const QRectF &rect, Qt::CursorShape shape);
    void addCursorRectForRegion(const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &inner);
    void addArrowWithTooltip(const QRectF &rect, const QString &key);
    void addToggleAndHealerAreas(RegionAreas &k);
    void addEdgeAreas(const RegionAreas &k);
    void addFadeAreas(const RegionAreas &k);

    const OVLAudioEditorView &v;
    QList<CursorArea> mCursorAreas;
    QList<TooltipArea> mTooltipAreas;
    QList<CursorArea> mHealerCursorAreas;
};
