// The editor view's skipped regions as drawn: spans, fades and their curves, the control glyphs
// with the one rectangle each that drawing, hit tests and cursor areas share, and the per-track
// normalisation. Main thread only.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewControlRects.h"
#include "OVLEditorViewCursorAreas.h"
#include "OVLEditorViewMouseOverFades.h"
#include "OVLEditorViewPainter.h"
#include "OVLEditorViewRegionAnimation.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioRegion.h"
#include "OVLDrawing.h"
#include "OVLEditorCells.h"
#include "OVLMirroredSlider.h"
#include "ViewGeometry.h"

#include <QCursor>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
// Display alpha and animation role of a region; plain regions draw opaque and are never
// consumers.
float regionAlpha(const OVLAudioRegion &r)
{
    // The cast is made on a pointer because a plain region then gives null; a cast to a reference
    // would throw.
    const auto *v = dynamic_cast<const OVLAudioEditorViewRegion *>(&r);
    return v ? v->alpha() : 1.0f;
}

bool isConsumer(const OVLAudioRegion &r)
{
    const auto *v = dynamic_cast<const OVLAudioEditorViewRegion *>(&r);
    return v && v->isConsumer();
}

// These plain fills stand in for a control whose image is missing, so that it can still be seen.
const QColor kHandleFill = Qt::green;
const QColor kHealerFill = Qt::red;
const QColor kDisclosureFill = Qt::blue;
} // namespace

// ---- glyph images ----------------------------------------------------------------------------

const OVLSharedEditorImages::Table &OVLEditorViewPainter::currentImages() const
{
    return mUsesDisabledImages ? v.sharedImages()->disabledImages() : v.sharedImages()->enabledImages();
}

// Draws one control image at its natural size from the lower left corner of rect; the size of rect
// counts only for the fallback fill. A pressed control uses its pressed image if there is one and
// the ordinary image otherwise.
void OVLEditorViewPainter::drawGlyph(QPainter &p, const QString &name, const QRectF &rect, float alpha, bool pressed,
                                   const QColor &fallback, bool shadow)
{
    // Fully transparent glyphs are skipped, as are NaN alphas and positions that are not finite.
    if (!(alpha > 0) || !std::isfinite(rect.x()))
        return;
    const auto &images =
        pressed && v.sharedImages()->pressedImages().contains(name) ? v.sharedImages()->pressedImages() : currentImages();
    const QPixmap image = images.value(name);
    if (image.isNull()) {
        // Callers that pass an invalid colour, as the fade toggles do, get nothing at all when the
        // image is missing.
        if (fallback.isValid() && !rect.isEmpty())
            v.fillRectBL(p, rect, fallback);
        return;
    }
    const QSizeF size = QSizeF(image.size()) / image.devicePixelRatio();
    const QRectF at = plat::fromBottomLeft(QRectF(rect.topLeft(), size), v.height());
    p.save();
    if (shadow) {
        // The platform shadow: offset (1, -2) upwards, so 2 points down here.
        QImage silhouette = image.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        {
            // SourceIn keeps the image's transparency but replaces its colour, which leaves a
            // black shape at 85/255, about a third. The inner block ends this painter before the
            // silhouette is drawn with the other one.
            QPainter sp(&silhouette);
            sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            sp.fillRect(silhouette.rect(), QColor(0, 0, 0, 85));
        }
        p.setOpacity(std::min(1.0f, alpha));
        p.drawImage(at.translated(1, 2), silhouette);
    }
    p.setOpacity(std::min(1.0f, alpha));
    // The target is in points and the source in pixels, so the whole image is used at any device
    // pixel ratio.
    p.drawPixmap(at, image, QRectF(QPointF(0, 0), image.size()));
    p.restore();
}

// ---- skipped regions -----------------------------------------------------------------------------

void OVLEditorViewPainter::drawDeletedRegionsInRect(QPainter &p, const QRectF &r)
{
    const auto regions = v.effectiveRegions();
    for (auto it = regions.rbegin(); it != regions.rend(); ++it)
        if (*it && *it != v.editRegion() && !isConsumer(**it))
            drawDeletedRegion(p, *it, r);
    // While a selection is being edited, the edited region is not drawn at all.
    if (v.editRegion() && v.editMode() != QLatin1String("EditSelection"))
        drawDeletedRegion(p, v.editRegion(), r);
}

void OVLEditorViewPainter::addTrackingRect(const QRectF &rect, const std::shared_ptr<OVLAudioRegion> &region)
{
    mFades.addTrackingArea(rect, region);
}

void OVLAudioEditorView::removeTrackingRects()
{
    // Hover areas and healer areas are rebuilt together during drawing, so they are dropped
    // together too; otherwise one set would pile up.
    mMouseOverFades->removeTrackingAreas();
    mCursorAreas->clearHealerAreas();
}

void OVLAudioEditorView::setTrackingRectsEnabled(bool enabled)
{
    if (enabled != mTrackingRectsEnabled) {
        mTrackingRectsEnabled = enabled;
        if (enabled) {
            // Nothing is rebuilt here: the flag makes the next drawing pass register the areas as
            // it works out each region's position.
            setNeedsTrackingRectsUpdate(true);
        } else {
            // No fade-out: what covers the view must not show a control lit beneath it.
            mMouseOverFades->dropAll();
            // Forgotten too, so that the areas rebuilt later light a control under a still pointer.
            mMouseOverFades->forgetHovered();
            removeTrackingRects();
        }
    }
    setNeedsDisplay(true);
}

// What the steps of one skipped region's drawing share: its roles, and the span, fade bands and
// lines the earlier steps found on screen.
struct OVLEditorViewPainter::SkippedRegion {
    // The second rectangle is one point wider, so that a line right at the waveform's right edge
    // still counts as visible: for a width of 400 from 0, x = 401 is accepted.
    SkippedRegion(const std::shared_ptr<OVLAudioRegion> &region, const QRectF &rect)
        : gp(region), g(*region), r(rect), plus(rect.x(), rect.y(), rect.width() + 1, rect.height())
    {
    }

    std::shared_ptr<OVLAudioRegion> gp;
    // Refers to the object held by gp, so it stays valid for as long as this struct does.
    const OVLAudioRegion &g;
    QRectF r, plus;
    bool head = false, tail = false, end = false, expanded = false, silenced = false, removed = false;
    bool rebuild = false;
    // The region's first relative frame, its display alpha, its place in the model's list.
    int64_t s = 0;
    float a = 1;
    // Stays -1 for a region that is not in the model's list.
    qsizetype indexInModel = -1;
    // Its controls' hover key, and whether a mouse-over fade runs for it.
    QVariant userData;
    bool over = false;
    // The span and where the disclosure triangle goes.
    double x0 = 0, w = 0, disclosureX = 0;
    bool leftShown = false, rightShown = false;
    // The fade bands.
    double xa = 0, wl = 0, xb = 0, wr = 0;
    bool leftFadeShown = false, rightFadeShown = false;

    // Only x matters; the height is fixed at the middle of the rectangle, so the vertical test
    // passes.
    bool onScreen(double x) const { return plus.contains(QPointF(x, r.y() + r.height() / 2)); }
};

void OVLEditorViewPainter::drawDeletedRegion(QPainter &p, const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &r)
{
    if (!gp || !v.audioEditor())
        return;
    // The steps below fill this in as they go, so their order matters: the span sets x0 and w for
    // the fades, the fades set the bands for the toggles and handles, and the last of the two
    // decides where the triangle goes.
    SkippedRegion k(gp, r);
    const auto regions = v.effectiveRegions();
    k.head = !regions.empty() && regions.front() == gp;
    k.tail = !regions.empty() && regions.back() == gp;
    k.end = k.g.endRegion();
    k.expanded = k.g.visible();
    k.silenced = k.g.type() == OVLAudioRegion::kTypeSilenced;
    k.removed = k.g.type() == OVLAudioRegion::kTypeRemoved;
    k.rebuild = v.needsTrackingRectsUpdate();
    k.s = v.relativeIndexWithAbsoluteIndex(k.g.index());
    k.a = regionAlpha(k.g);
    const auto &list = v.audioEditor()->skippedRegions();
    const auto it = std::find(list.begin(), list.end(), gp);
    k.indexInModel = it == list.end() ? qsizetype(-1) : qsizetype(it - list.begin());
    k.userData = v.trackingUserData(gp);
    k.over = mFades.isFading(k.userData);
    // A collapsed region draws no span, so its start stays at the left edge of the rectangle.
    k.x0 = r.x();

    p.save();
    // An expanded region shows its span and a collapsed one its fades; showBoth() brings out both
    // at once.
    if (k.expanded || k.g.showBoth())
        drawSkippedSpan(p, k);
    if (k.g.fadeEnabled() && (!k.expanded || k.g.showBoth()))
        drawSkippedFades(p, k);
    // The toggles appear only while no edit is under way and the region's mouse-over fade is
    // running.
    if (v.editMode().isEmpty() && k.over)
        drawFadeToggleGlyphs(p, k);
    drawSkippedHandles(p, k);
    drawHealerAndDisclosure(p, k);
    p.restore();
}

// Turns the hover value into an opacity between 0.01 and 1, optionally scaled by the region's own:
// 0.5 times 0.4 gives 0.2. The lower bound is above zero, so drawGlyph does not skip the control.
float OVLEditorViewPainter::mouseOverAlpha(const SkippedRegion &k, bool timesRegion) const
{
    const double visible = v.mouseOverValue(k.userData) * (timesRegion ? k.a : 1.0f);
    return visible > 0.01 ? float(std::min(visible, 1.0)) : 0.01f;
}

void OVLEditorViewPainter::drawSkippedSpan(QPainter &p, SkippedRegion &k)
{
    const QRectF &r = k.r;
    const QColor edge = colorWithMultipliedAlphaComponent(Qt::black, k.a);
    k.x0 = v.viewLocationFromRelativeLocation(k.s);
    // Measured to the last frame inside the region: a start of 1000 and a length of 200 give 1199.
    const double x1 = v.viewLocationFromRelativeLocation(k.s + k.g.length() - 1);
    k.w = x1 - k.x0;
    highlightRect(p, QRectF(k.x0, r.y(), k.w, r.height()), r, v.highlightForKey("deleteHighlight"), k.a);
    // With showBoth() the area is left to the fades, which register it from their own bands.
    if (k.rebuild && !k.g.showBoth())
        addTrackingRect(QRectF(k.x0, r.y(), k.w, r.height()), k.gp);
    // The outer edge of a cropped head or tail gets no line. The flags set here also decide
    // whether a handle is drawn at that edge.
    if (!(k.end && k.head) && k.onScreen(k.x0)) {
        drawLineInRect(p, r, float(k.x0), edge, false);
        k.leftShown = true;
    }
    if (!(k.end && k.tail) && k.onScreen(k.x0 + k.w)) {
        drawLineInRect(p, r, float(k.x0 + k.w), edge, false);
        k.rightShown = true;
    }
    k.disclosureX = k.x0;
}

void OVLEditorViewPainter::drawSkippedFades(QPainter &p, SkippedRegion &k)
{
    const OVLAudioRegion &g = k.g;
    const QRectF &r = k.r;
    const QColor fade = colorWithMultipliedAlphaComponent(v.colorForKey(k.end ? "endFadeHighlight" : "fadeHighlight"), k.a);
    const auto fadeLayers = v.highlightForKey(k.end ? "endFadeHighlight" : "fadeHighlight");
    const int64_t f = g.fadeLength();
    // The fade-in cannot begin before the timeline does: a start of 300 with a fade of 500 is cut
    // to 0.
    k.xa = v.viewLocationFromRelativeLocation(std::max<int64_t>(0, k.s - f));
    // A collapsed inner region has no span to lean on, as x0 is then just the rectangle's edge, so
    // its fade ends at the region's own position.
    k.wl = (k.expanded || k.end) ? k.x0 - k.xa : v.viewLocationFromRelativeLocation(k.s) - k.xa;
    // The last frame of the fade-out. For a start of 1000 and a fade of 100 it is 1099; if a span
    // of 50 frames is shown in between, it moves to 1149, and xb moves by the same 50 frames.
    const int64_t e = k.s + f - 1 + (g.showBoth() ? g.length() : 0);
    k.xb = v.viewLocationFromRelativeLocation(e - f);
    k.wr = v.viewLocationFromRelativeLocation(e) - k.xb;
    // Clips a band to the rectangle, allowing one point at the right, and gives an empty one if
    // nothing is left. The empty result is what the tests below look for.
    const auto band = [&](double x, double width) {
        const double left = std::max(x, r.x()), right = std::min(x + width, r.x() + r.width() + 1);
        return right > left ? QRectF(left, r.y(), right - left, r.height()) : QRectF();
    };
    const QRectF leftBand = band(k.xa, k.wl), rightBand = band(k.xb, k.wr);
    for (const QRectF &b : {leftBand, rightBand})
        if (!b.isEmpty() && b.intersects(k.plus))
            highlightRect(p, b, k.plus, fadeLayers, k.a);
    // A removed region that is collapsed has no width of its own, so a single line marks the cut,
    // one point to the right of the fade-in.
    if (k.removed && !k.expanded && !g.showBoth()) {
        const double cut = (leftBand.isEmpty() ? k.xa + k.wl : leftBand.x() + leftBand.width()) + 1;
        drawLineInRect(p, v.waveformRect(), float(cut), colorWithMultipliedAlphaComponent(Qt::black, k.a), true);
    }
    if (k.rebuild)
        addFadeTrackingRect(k, leftBand, rightBand);
    // No fade-in curve is drawn if the region starts within one fade length of the beginning: with
    // a fade of 100 an index of 100 is still too early. The curve gets the unclipped band, so
    // scrolling cuts it off and does not squeeze it.
    if (g.index() > f && !leftBand.isEmpty())
        drawFadeCurve(p, g.index() - f, g.index(), g.leftFadeType(), fade, QRectF(k.xa, r.y(), k.wl, r.height()));
    drawFadeCurve(p, g.end(), g.end() + f, g.rightFadeType(), fade, QRectF(k.xb, r.y(), k.wr, r.height()));
    if (!k.head && k.onScreen(k.xa))
        drawLineInRect(p, r, float(k.xa), fade, false);
    k.leftFadeShown = k.onScreen(k.xa);
    if (!k.tail && k.onScreen(k.xb + k.wr))
        drawLineInRect(p, r, float(k.xb + k.wr), fade, false);
    k.rightFadeShown = k.onScreen(k.xb + k.wr);
    // Replaces the place set by the span: the triangle moves to the end of the fade-in.
    k.disclosureX = k.xa + k.wl;
}

void OVLEditorViewPainter::addFadeTrackingRect(const SkippedRegion &k, const QRectF &leftBand, const QRectF &rightBand)
{
    const QRectF &r = k.r;
    QRectF area;
    // Both bands become one area, so the hover stays on while the pointer crosses from one to the
    // other.
    if (!leftBand.isEmpty() && !rightBand.isEmpty())
        area = leftBand.united(rightBand);
    else if (!leftBand.isEmpty())
        area = QRectF(k.xa, r.y(), k.wl, r.height());
    else if (!rightBand.isEmpty())
        area = QRectF(k.xb, r.y(), k.wr, r.height());
    // A region without visible fades still gets an area one point wide.
    if (area.width() == 0)
        area = QRectF(k.xa, r.y(), 1, r.height());
    addTrackingRect(area, k.gp);
}

void OVLEditorViewPainter::drawFadeCurve(QPainter &p, int64_t index, int64_t end, int32_t fadeType, const QColor &color,
                                         const QRectF &rect)
{
    auto curve = OVLAudioRegion::regionAtIndex(index, end);
    // The length is noted before the index is converted and put back afterwards, so the curve
    // covers as many frames on the visible timeline as it did in absolute ones.
    const int64_t length = curve->length();
    curve->setIndex(v.relativeIndexWithAbsoluteIndex(curve->index()));
    curve->setLength(length);
    const auto visible = v.visibleRegion();
    if (visible && curve->intersects(*visible) && rect.width() >= 1) {
        // The cell is shared, so type and colour are set again before each draw; what the previous
        // curve left in it must not show.
        OVLFadeRegionCell &cell = OVLFadeRegionCell::sharedFadeRegionCell();
        cell.setFadeType(fadeType);
        cell.setFadeColor(color);
        cell.drawWithFrame(p, rect, &v);
    }
}

void OVLEditorViewPainter::drawFadeToggleGlyphs(QPainter &p, const SkippedRegion &k)
{
    const OVLAudioRegion &g = k.g;
    const float alpha = mouseOverAlpha(k, true);
    // A first region offers the toggle on its fade-out and a last one on its fade-in. A silenced
    // region gets both, wherever it lies. The last argument names the position: -1, 1, or 0 for
    // the single toggle of a removed region in the middle.
    if (k.head || k.silenced)
        drawGlyph(p, v.imageNameForFadeType(g.fadeType(), -1),
                  v.faderToggleControlRectAtLocation(float(k.xb + k.wr / 2), g.fadeType(), -1), alpha, false, QColor(),
                  false);
    if (k.tail || k.silenced)
        drawGlyph(p, v.imageNameForFadeType(g.fadeType(), 1),
                  v.faderToggleControlRectAtLocation(float(k.xa + k.wl / 2), g.fadeType(), 1), alpha, false, QColor(),
                  false);
    if (!k.head && !k.tail && k.removed && (!k.expanded || g.showBoth()))
        drawGlyph(p, v.imageNameForFadeType(g.fadeType(), 0),
                  v.faderToggleControlRectAtLocation(float(k.xb), g.fadeType(), 0), alpha, false, QColor(), false);
}

void OVLEditorViewPainter::drawSkippedHandles(QPainter &p, const SkippedRegion &k)
{
    const bool edited = v.editRegion() == k.gp;
    const bool pressLeft = edited && v.editMode() == QLatin1String("EditRegionLeft");
    const bool pressRight = edited && v.editMode() == QLatin1String("EditRegionRight");
    const float x0 = float(k.x0), x1 = float(k.x0 + k.w);
    // A cropped end has one large handle at its inner edge, opaque whatever the region's alpha. An
    // inner region has small ones at both edges, which fade with it.
    if (k.end) {
        if (k.leftShown && !k.head)
            drawGlyph(p, "editor_big_crop_left", v.bigLeftRegionControlRectAtLocation(x0), 1.0f, pressLeft, kHandleFill,
                      true);
        if (k.rightShown && !k.tail)
            drawGlyph(p, "editor_big_crop_right", v.bigRightRegionControlRectAtLocation(x1), 1.0f, pressRight,
                      kHandleFill, true);
    } else if (k.expanded) {
        if (k.leftShown)
            drawGlyph(p, "editor_crop_left", v.leftRegionControlRectAtLocation(x0), k.a, pressLeft, kHandleFill, true);
        if (k.rightShown)
            drawGlyph(p, "editor_crop_right", v.rightRegionControlRectAtLocation(x1), k.a, pressRight, kHandleFill, true);
    }

    // An expanded region that shows only its span has no fade handles, unless it is silenced. The
    // flags tested inside are set by drawSkippedFades and stay false if it did not run.
    if (!(k.expanded && !k.g.showBoth() && !k.silenced)) {
        if (k.leftFadeShown && !k.head)
            drawGlyph(p, k.end ? "editor_end_fade_left" : "editor_fade_left",
                      v.leftFadeControlRectAtLocation(float(k.xa), k.end), k.a, false, kHandleFill, true);
        if (k.rightFadeShown && !k.tail)
            drawGlyph(p, k.end ? "editor_end_fade_right" : "editor_fade_right",
                      v.rightFadeControlRectAtLocation(float(k.xb + k.wr), k.end), k.a, false, kHandleFill, true);
    }
}

void OVLEditorViewPainter::drawHealerAndDisclosure(QPainter &p, const SkippedRegion &k)
{
    const bool edited = v.editRegion() == k.gp;
    // The area is registered whether or not the healer is visible now, since it appears only once
    // the pointer is over the region.
    if (k.rebuild && !k.end && k.expanded)
        addHealerTrackingRectAtLocation(float(k.x0 + k.w / 2));

    if (!k.end && k.expanded && !edited && k.over) {
        // The index is checked first because -1 means "none" on both sides: a region missing from
        // the list would otherwise look pressed whenever no healer is.
        const bool pressed = v.mouseIsInControl() && k.indexInModel >= 0 && v.healerMouseDownIndex() == k.indexInModel;
        // Drawn one point left of its hit area.
        const QSizeF size = OVLEditorViewControlRects::glyphSize(currentImages(), "editor_heal", QSizeF(5, 5));
        const QRectF wave = v.waveformRect();
        const QRectF rect(k.x0 + k.w / 2 - size.width() / 2, wave.y() + wave.height() - size.height() - 20,
                          size.width(), size.height());
        drawGlyph(p, "editor_heal", rect, mouseOverAlpha(k, false), pressed, kHealerFill, true);
    }

    // Only removed inner regions have a triangle, and it vanishes once its place reaches the left
    // edge of the waveform.
    if (!k.end && !edited && k.removed && k.disclosureX > v.waveformRect().x()) {
        float d = k.expanded ? 1.0f : 0.0f;
        const QVariantAnimation *animation = v.regionAnimation();
        if (mAnimation.animatingRegion() == k.gp.get() && animation) {
            const int total = animation->duration();
            // An animation without a duration counts as finished, which also avoids dividing by
            // zero.
            const double progress = total > 0 ? double(animation->currentTime()) / total : 1.0;
            if (v.isEnclosing())
                d = float(progress);
            else if (v.isDisclosing())
                d = float(1 - progress);
        }
        const bool pressed = v.mouseIsInControl() && k.indexInModel >= 0 && v.disclosureMouseDownIndex() == k.indexInModel;
        drawDisclosure(p, d, float(k.disclosureX), k.a, pressed);
    }
}

void OVLEditorViewPainter::drawDisclosure(QPainter &p, float d, float x, float alpha, bool pressed)
{
    const QRectF w = v.waveformRect();
    // The negated form also rejects a NaN position or alpha.
    if (!(x >= w.x() && x <= w.x() + w.width()) || !(alpha > 0))
        return;
    QString name = v.disclosureImageName(d);
    // The pressed image is used only for a fully open or closed triangle; during a turn the
    // ordinary one is shown.
    const bool usePressed = pressed && (d == 1.0f || d == 0.0f);
    const auto &table = usePressed && v.sharedImages()->pressedImages().contains(name) ? v.sharedImages()->pressedImages()
                                                                                     : currentImages();
    const QPixmap image = table.value(name);
    const double h = image.isNull() ? 5 : image.height() / image.devicePixelRatio();
    const double wd = image.isNull() ? 5 : image.width() / image.devicePixelRatio();
    const double y = w.y() + w.height() + 1.5;
    if (image.isNull()) {
        v.fillRectBL(p, QRectF(x, y, wd, h), kDisclosureFill);
        return;
    }
    p.save();
    // The triangle turns about the middle of its left side, so that point becomes the origin and
    // the image is placed relative to it. At d = 0.25 the angle is 0.75 times 90, or 67.5 degrees.
    const QPointF pivot = plat::fromBottomLeft(QPointF(x, y + h / 2), v.height());
    p.translate(pivot);
    // A closed triangle is a quarter turn clockwise from an open one.
    p.rotate((1 - std::clamp(d, 0.0f, 1.0f)) * 90);
    p.setOpacity(std::min(1.0f, alpha));
    p.drawPixmap(QRectF(-1, -h / 2, wd, h), image, QRectF(QPointF(0, 0), image.size()));
    p.restore();
}

// ---- normalisation --------------------------------------------------------------------------

void OVLEditorViewPainter::drawNormalizeLinesForTrack(QPainter &p, uint32_t t, const QRectF &a)
{
    if (!v.audioEditor())
        return;
    const QRectF w = v.waveformRect();
    const double c = a.y() + a.height() / 2;
    // Half the track's height stands for a level of 1: with a height of 100 and a maximum of 0.8
    // the lines lie 40 points above and below the centre.
    const double o = a.height() / 2 * double(v.audioEditor()->maxAfterNormalizationForTrack(t));
    // A NaN or infinite level would give lines without a usable position, so nothing is drawn.
    if (!std::isfinite(o))
        return;
    p.save();
    // Without antialiasing the thin horizontal lines stay sharp and are not smeared over two rows.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(v.colorForKey(t == 1 ? "normalizeTrackTwo" : "normalizeTrackOne"), 1));
    for (const double y : {c + o, c - o})
        p.drawLine(plat::fromBottomLeft(QPointF(w.x(), y), v.height()),
                   plat::fromBottomLeft(QPointF(w.x() + w.width(), y), v.height()));
    p.restore();
}

// The region's address serves as its hover key, so the key stands for this very object: a copy
// with equal values has another one. It does not keep the region alive.
QVariant OVLAudioEditorView::trackingUserData(const std::shared_ptr<OVLAudioRegion> &region)
{
    return QVariant::fromValue(quintptr(region.get()));
}
