// The editor view's time overlays, its LCD frame, its tooltips and the arrows over healers.
// Main thread only.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewCursorAreas.h"
#include "OVLEditorViewMouseOverFades.h"
#include "OVLEditorViewPainter.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewControlRects.h"
#include "OVLFormatters.h"
#include "LocalizedString.h"
#include "ViewGeometry.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {
using Rects = OVLEditorViewControlRects;
} // namespace

// ---- overlays ------------------------------------------------------------------------------------

void OVLEditorViewPainter::drawOverlayWithRect(QPainter &p, const QRectF &w)
{
    if (!v.audioEditor() || !mOverlayCell)
        return;
    const double sr = v.audioEditor()->samplesPerSecond();
    // Written as a negation so that NaN is refused along with zero and negative rates, before
    // anything is divided by it.
    if (!(sr > 0))
        return;
    const double topEdge = w.y() + w.height() + 2;
    // A strip 20 points high through the middle of the waveform: for a height of 200 it spans 90
    // to 110.
    const QRectF band(w.x(), w.y() + (w.height() - 20) / 2, w.width(), 20);
    const auto regions = v.effectiveRegions();
    // The outermost regions are recognised by comparing pointers with these two, which stay null
    // for an empty list.
    const auto first = regions.empty() ? nullptr : regions.front();
    const auto last = regions.empty() ? nullptr : regions.back();
    const QString mode = v.editMode();
    const auto text = [&](double seconds) { return mDurationFormatter->stringForObjectValue(seconds); };

    if (mode == QLatin1String("EditPlaybackLocation")) {
        const int64_t r = v.relativeIndexWithAbsoluteIndex(v.audioEditor()->playbackLocation());
        mOverlayCell->setDrawTail(true);
        mOverlayCell->setTitle(text(double(r) / sr));
        // The label starts at the needle and hangs inside the waveform, its lower edge 23 points
        // below the top.
        mOverlayCell->drawWithFrame(p, QRectF(v.viewLocationFromRelativeLocation(r), topEdge - 25, w.width(), 20), &v);
    } else if (mode == QLatin1String("EditSelection")) {
        if (const auto selected = v.selectedRegion()) {
            // The selection is relative, but drawOverlaysForRegion expects absolute frames and
            // converts them back itself.
            const auto absolute = v.absoluteRegionWithRelativeRegion(*selected);
            drawOverlaysForRegion(p, absolute.get(), true, true, true);
        }
    } else if (mode == QLatin1String("EditMarkerPosition")) {
        if (v.editMarker()) {
            const int64_t r = v.relativeIndexWithAbsoluteIndex(v.editMarker()->location());
            mOverlayCell->setTitle(text(double(r) / sr));
            mOverlayCell->drawWithFrame(p, QRectF(v.viewLocationFromRelativeLocation(r), topEdge, w.width(), 20), &v);
        }
    } else if (mode == QLatin1String("EditRegionLeft") || mode == QLatin1String("EditRegionRight")) {
        // The last region gets no start label and the first no end label. A region that is both
        // shows only its duration.
        if (v.editRegion())
            drawOverlaysForRegion(p, v.editRegion().get(), v.editRegion() != last, v.editRegion() != first, true);
    } else if (mode == QLatin1String("EditLeftFader") || mode == QLatin1String("EditRightFader")) {
        if (const auto &o = v.editRegion()) {
            // The labels measure the fades rather than the skipped part alone. With a fade of 100,
            // a first region ending at 1200 gives a span of 100 frames from 1200, a last one
            // starting at 1000 gives 100 frames from 900, and an inner one from 1000 to 1200 gives
            // 900 to 1300.
            const int64_t f = o->fadeLength();
            OVLAudioRegion::Ptr span;
            if (o == first)
                span = OVLAudioRegion::regionAtIndexWithLength(o->end(), f);
            else if (o == last)
                span = OVLAudioRegion::regionAtIndexWithLength(o->index() - f, f);
            else if (f == 0)
                span = OVLAudioRegion::regionAtIndexWithLength(o->index() - 1, 0);
            else
                span = OVLAudioRegion::regionAtIndex(o->index() - f, o->end() + f);
            drawOverlaysForRegion(p, span.get(), o != last, o != first, true);
        }
    } else if (v.drawsNormalizationLines()) {
        for (int i = 0; i < v.audioEditor()->trackCount(); ++i) {
            // The scale factor is shown as a percentage: 1.25 becomes "125.0 %".
            const double percent = double(v.audioEditor()->normalizeScaleFactorForTrack(uint32_t(i))) * 100;
            mOverlayCell->setTitle(QString::asprintf("%.1f", percent) + QStringLiteral(" %"));
            mOverlayCell->setDrawTail(false);
            // Read only after the title is set, because the width depends on the text; the second
            // track needs it to align its label to the right edge.
            const double cellWidth = mOverlayCell->cellSize().width();
            const double x = i == 0 ? band.x() + 3 : i == 1 ? w.x() + w.width() - cellWidth - 3 : band.x();
            mOverlayCell->drawWithFrame(p, QRectF(x, band.y(), band.width(), 20), &v);
        }
    }
}

// Takes an absolute region, converts it to the visible timeline and labels its start, its end and
// its length as asked. The start and end labels share a strip above the waveform, while the length
// goes into a band at two thirds of its height.
void OVLEditorViewPainter::drawOverlaysForRegion(QPainter &p, const OVLAudioRegion *a, bool left, bool right,
                                               bool duration)
{
    if (!a || !v.audioEditor() || !mOverlayCell)
        return;
    const auto g = v.relativeRegionWithAbsoluteRegion(*a);
    const double sr = v.audioEditor()->samplesPerSecond();
    if (!g || !(sr > 0))
        return;
    const QRectF w = v.waveformRect();
    const double s = double(g->index()) / sr, e = double(g->end()) / sr, d = e - s;
    const QRectF strip(w.x(), w.y() + w.height() + 10, w.width(), 5);
    const QRectF band(w.x(), w.y() + w.height() * 2 / 3, w.width(), 20);
    const float xs = v.viewLocationFromRelativeLocation(g->index());
    const float xe = v.viewLocationFromRelativeLocation(g->end());
    QRectF startFrame;
    if (left) {
        mOverlayCell->setTitle(mDurationFormatter->stringForObjectValue(s));
        mOverlayCell->setDrawTail(true);
        // The cell computes the label's size for the title just set, so the title has to come
        // first; only the x is then replaced by the region's edge.
        const QRectF b = mOverlayCell->drawingRectForBounds(strip);
        startFrame = QRectF(xs, b.y(), b.width(), b.height());
        // A label whose edge is scrolled out of the strip is left out rather than moved back in.
        // The duration label below is treated differently.
        if (Rects::meets(startFrame, strip))
            mOverlayCell->drawWithFrame(p, startFrame, &v);
    }
    if (right) {
        mOverlayCell->setTitle(mDurationFormatter->stringForObjectValue(e));
        mOverlayCell->setDrawTail(true);
        const QRectF b = mOverlayCell->drawingRectForBounds(strip);
        const QRectF endFrame(xe, b.y(), b.width(), b.height());
        // A short span keeps only its start label.
        const bool collides = left && startFrame.intersects(endFrame);
        if (!collides && Rects::meets(endFrame, strip))
            mOverlayCell->drawWithFrame(p, endFrame, &v);
    }
    if (duration) {
        mOverlayCell->setTitle(mDurationFormatter->stringForObjectValue(d));
        mOverlayCell->setDrawTail(false);
        const QRectF b = mOverlayCell->drawingRectForBounds(band);
        const int64_t middle = (g->index() + g->end()) / 2;
        double x = v.viewLocationFromRelativeLocation(middle) - b.width() / 2;
        // The duration is centred on the part of the span that can be seen. A span from -100 to
        // 300 in a waveform from 0 to 400 is visible from 0 to 300, so the centre is 150 and not
        // 100. Without any visible width the middle frame decides.
        const QRectF visiblePart = QRectF(xs, w.y(), xe - xs, w.height()).intersected(w);
        if (visiblePart.width() > 0)
            x = visiblePart.center().x() - b.width() / 2;
        QRectF label(x, b.y(), b.width(), b.height());
        if (!Rects::meets(label, band))
            return;
        // A label that sticks out at one side is shifted until it lines up with that edge of the
        // band.
        if (!band.contains(label)) {
            if (x < band.x())
                label.moveLeft(band.x());
            else if (x + b.width() > band.x() + band.width())
                label.moveLeft(band.x() + band.width() - b.width());
        }
        // The cap images are for the duration label only. The cell is shared by all overlays, so
        // the flag is reset at once or the next label would have caps too.
        mOverlayCell->setDrawsCapImages(true);
        mOverlayCell->drawWithFrame(p, label, &v);
        mOverlayCell->setDrawsCapImages(false);
    }
}

void OVLEditorViewPainter::drawTimeRangeInRect(QPainter &p, const QRectF &w)
{
    const auto visible = v.visibleRegion();
    const double sr = v.audioEditor() ? v.audioEditor()->samplesPerSecond() : 0;
    if (!visible || !(sr > 0) || !mOverlayCell)
        return;
    mOverlayCell->setDrawTail(true);
    // Each title is set before cellSize() is read, because the frame is sized for the text it
    // holds.
    mOverlayCell->setTitle(mDurationFormatter->stringForObjectValue(double(visible->index()) / sr));
    mOverlayCell->drawWithFrame(p, QRectF(QPointF(w.x(), w.y() + w.height() + 8), mOverlayCell->cellSize()), &v);
    mOverlayCell->setTitle(mDurationFormatter->stringForObjectValue(double(visible->end()) / sr));
    // The end label hangs from a point one unit inside the right edge and extends to the right
    // from there.
    mOverlayCell->drawWithFrame(
        p, QRectF(QPointF(w.x() + w.width() - 1, w.y() + w.height() + 8), mOverlayCell->cellSize()), &v);
}

void OVLEditorViewPainter::drawLCDFrame(QPainter &p)
{
    // The indices below rely on exactly twelve images: four corners, their four masks in the same
    // order, then the left, right, top and bottom edges. With any other number no frame is drawn.
    if (mLCDFrameImages.size() != 12)
        return;
    const QRectF w = v.waveformRect();
    const QImage &topLeft = mLCDFrameImages[0], &topRight = mLCDFrameImages[1];
    const QImage &bottomLeft = mLCDFrameImages[2], &bottomRight = mLCDFrameImages[3];
    const QImage &leftEdge = mLCDFrameImages[8], &rightEdge = mLCDFrameImages[9];
    const QImage &topEdge = mLCDFrameImages[10], &bottomEdge = mLCDFrameImages[11];
    const QSizeF c = topLeft.size();
    const double b = bottomLeft.width();
    p.save();
    // The painter may arrive with another mode or opacity from earlier drawing, so both are fixed
    // here; the surrounding save and restore keep the change local.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setOpacity(1);
    // The edges are stretched over what the corners leave free: a height of 200 with corners 8
    // high leaves 184. The bottom edge is measured by the bottom-left corner's width instead of
    // the top one's.
    v.drawImageBL(p, QRectF(w.x(), w.y() + c.height(), leftEdge.width(), w.height() - 2 * c.height()), leftEdge);
    v.drawImageBL(p, QRectF(w.x() + w.width() - rightEdge.width(), w.y() + c.height(), rightEdge.width(),
                          w.height() - 2 * c.height()),
                rightEdge);
    v.drawImageBL(p, QRectF(w.x() + c.width(), Rects::top(w) - topEdge.height(), w.width() - 2 * c.width(), topEdge.height()),
                topEdge);
    v.drawImageBL(p, QRectF(w.x() + b, w.y(), w.width() - 2 * b, bottomEdge.height()), bottomEdge);
    // The mask goes below its corner piece, so the order of the two draws matters; it sits four
    // places further on in the list.
    const auto corner = [&](int image, double x, double y) {
        const QImage &mask = mLCDFrameImages[image + 4], &piece = mLCDFrameImages[image];
        v.drawImageBL(p, QRectF(QPointF(x, y), QSizeF(mask.size())), mask);
        v.drawImageBL(p, QRectF(QPointF(x, y), QSizeF(piece.size())), piece);
    };
    // Coordinates count upwards from the bottom, so the top corners are lowered by their own
    // height while the bottom ones start at the waveform's edge.
    corner(0, w.x(), Rects::top(w) - c.height());
    corner(1, w.x() + w.width() - topRight.width(), Rects::top(w) - topRight.height());
    corner(2, w.x(), w.y());
    corner(3, w.x() + w.width() - bottomRight.width(), w.y());
    p.restore();
}

// ---- cursor and tooltip areas --------------------------------------------------------------------

QString OVLAudioEditorView::stringForToolTip(const QString &key)
{
    return plat::localizedString(key, QStringLiteral("OVLAudioEditorView"));
}

void OVLEditorViewPainter::addHealerTrackingRectAtLocation(float x)
{
    // Without a usable image there is no healer area, and so no cursor change for it.
    const auto it = currentImages().constFind(QStringLiteral("editor_heal"));
    if (it == currentImages().constEnd() || it->isNull())
        return;
    const QRectF w = v.waveformRect();
    // Pixels are turned into points: an image 32 pixels wide at a ratio of 2 takes up 16.
    const QSizeF s = QSizeF(it->size()) / it->devicePixelRatio();
    // Clipped to the waveform, so a healer at the very edge keeps only its visible part and one
    // fully outside registers nothing.
    const QRectF area = QRectF(x - s.width() / 2 + 1, Rects::top(w) - s.height() - 2, s.width(), s.height()).intersected(w);
    if (area.width() > 0 && area.height() > 0)
        mCursorAreas.addHealerArea(area);
}

bool OVLAudioEditorView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        const QPointF at = plat::fromBottomLeft(static_cast<QMouseEvent *>(event)->position(), height());
        // The areas are brought up to date first, because both the hover update and the cursor
        // choice below look the pointer up in them.
        resetCursorRects();
        mMouseOverFades->updateHover(at);
        if (cursorAreas().isEmpty())
            unsetCursor();
        else
            setCursor(cursorAtPoint(at));
        // Leaves the switch instead of returning: the base class still has to dispatch the event,
        // which is how it gets to mouseMoveEvent.
        break;
    }
    case QEvent::Leave:
        // The pointer is in none of the areas any more: their controls fade out.
        mMouseOverFades->updateHover(std::nullopt);
        break;
    case QEvent::ToolTip: {
        auto *help = static_cast<QHelpEvent *>(event);
        // A tooltip request looks its point up in the areas as well, so they are refreshed here
        // too and don't depend on an earlier move.
        resetCursorRects();
        const QString key = tooltipKeyAtPoint(plat::fromBottomLeft(QPointF(help->pos()), height()));
        if (key.isEmpty()) {
            QToolTip::hideText();
            // An ignored help event is passed on by Qt to the parent widget, which may have a
            // tooltip of its own for this spot.
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), stringForToolTip(key), this);
        }
        return true;
    }
    // The window's change of state is handled first; the base class then sees the event as well.
    case QEvent::ActivationChange: windowUpdated(); break;
    default: break;
    }
    return OVLAudioWaveformView::event(event);
}
