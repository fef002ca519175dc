// The editor view's skipped regions as drawn: spans, fades and their curves, the control glyphs
// with the one rectangle each that drawing, hit tests and cursor areas share, and the per-track
// normalisation. Main thread only.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewPainter.h"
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
    const auto *v = dynamic_cast<const OVLAudioEditorViewRegion *>(&r);
    return v ? v->alpha() : 1.0f;
}

bool isConsumer(const OVLAudioRegion &r)
{
    const auto *v = dynamic_cast<const OVLAudioEditorViewRegion *>(&r);
    return v && v->isConsumer();
}

const QColor kHandleFill = Qt::green;
const QColor kHealerFill = Qt::red;
const QColor kDisclosureFill = Qt::blue;
} // namespace

// ---- glyph images and rectangles -------------------------------------------------------------

namespace {
QSizeF glyphSize(const OVLSharedEditorImages::Table &table, const QString &name, QSizeF fallback)
{
    const auto it = table.constFind(name);
    return it != table.constEnd() && !it->isNull() ? QSizeF(it->size()) / it->devicePixelRatio() : fallback;
}
} // namespace

const OVLSharedEditorImages::Table &OVLEditorViewPainter::currentImages() const
{
    return v.mUsesDisabledImages ? v.mSharedImages->disabledImages() : v.mSharedImages->enabledImages();
}

QRectF OVLAudioEditorView::leftRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), "editor_crop_left", QSizeF(5, 5));
    return QRectF(x - s.width() + 1, waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLAudioEditorView::rightRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), "editor_crop_right", QSizeF(0, 0));
    return QRectF(x - 1, waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLAudioEditorView::bigLeftRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), "editor_big_crop_left", QSizeF(10, 10));
    return QRectF(x - 1, waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLAudioEditorView::bigRightRegionControlRectAtLocation(float x) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), "editor_big_crop_right", QSizeF(10, 10));
    return QRectF(x - s.width(), waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLAudioEditorView::leftFadeControlRectAtLocation(float x, bool end) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), end ? "editor_end_fade_left" : "editor_fade_left", QSizeF(10, 10));
    return QRectF(x - s.width() + 1, waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLAudioEditorView::rightFadeControlRectAtLocation(float x, bool end) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), end ? "editor_end_fade_right" : "editor_fade_right", QSizeF(10, 10));
    return QRectF(x, waveformRect().y() - s.height(), s.width(), s.height());
}

QRectF OVLAudioEditorView::faderToggleControlRectAtLocation(float x, int32_t fadeType, int location) const
{
    const QSizeF s = glyphSize(mPainter->currentImages(), imageNameForFadeType(fadeType, location), QSizeF(10, 20));
    return QRectF(std::ceil(x - s.width() / 2), waveformRect().y(), s.width(), s.height());
}

QRectF OVLAudioEditorView::healerRectAtLocation(int64_t f) const
{
    const QRectF w = waveformRect();
    const QSizeF s = glyphSize(mPainter->currentImages(), "editor_heal", QSizeF(5, 5));
    return QRectF(viewLocationFromRelativeLocation(f) - s.width() / 2 + 1, w.y() + w.height() - s.height() - 20,
                  s.width(), s.height());
}

QRectF OVLAudioEditorView::disclosureRectAtLocation(float x) const
{
    const QRectF w = waveformRect();
    const QSizeF s = glyphSize(mPainter->currentImages(), "disclosure_1", QSizeF(5, 5));
    return QRectF(x, w.y() + w.height() + 1.5, s.width(), s.height());
}

QString OVLAudioEditorView::imageNameForFadeType(int32_t fadeType, int location)
{
    switch (fadeType) {
    case OVLAudioRegion::kFadeNone: return QStringLiteral("editor_envelope_none");
    case OVLAudioRegion::kFadeLogarithmic: break;
    case OVLAudioRegion::kFadeSquare: break;
    case OVLAudioRegion::kFadeLinear: break;
    default: return QString();
    }
    const QString base = fadeType == OVLAudioRegion::kFadeLogarithmic ? QStringLiteral("editor_envelope_log")
                         : fadeType == OVLAudioRegion::kFadeSquare    ? QStringLiteral("editor_envelope_exponential")
                                                                      : QStringLiteral("editor_envelope_linear");
    return location < 0 ? base + "_first" : location > 0 ? base + "_last" : base;
}

QString OVLAudioEditorView::disclosureImageName(float d)
{
    // Openness 0.75 to 0.95 shows the third image: the second is never used.
    static const struct {
        float above;
        int image;
    } ladder[] = {{0.75f, 3}, {0.65f, 4}, {0.55f, 5}, {0.45f, 6}, {0.35f, 7}, {0.25f, 8}, {0.15f, 9}, {0.05f, 10}};
    if (d >= 0.95f)
        return QStringLiteral("disclosure_1");
    for (const auto &step : ladder)
        if (d > step.above)
            return QStringLiteral("disclosure_%1").arg(step.image);
    return QStringLiteral("disclosure_11");
}

void OVLEditorViewPainter::drawGlyph(QPainter &p, const QString &name, const QRectF &rect, float alpha, bool pressed,
                                   const QColor &fallback, bool shadow)
{
    if (!(alpha > 0) || !std::isfinite(rect.x()))
        return;
    const auto &images =
        pressed && v.mSharedImages->pressedImages().contains(name) ? v.mSharedImages->pressedImages() : currentImages();
    const QPixmap image = images.value(name);
    if (image.isNull()) {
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
            QPainter sp(&silhouette);
            sp.setCompositionMode(QPainter::CompositionMode_SourceIn);
            sp.fillRect(silhouette.rect(), QColor(0, 0, 0, 85));
        }
        p.setOpacity(std::min(1.0f, alpha));
        p.drawImage(at.translated(1, 2), silhouette);
    }
    p.setOpacity(std::min(1.0f, alpha));
    p.drawPixmap(at, image, QRectF(QPointF(0, 0), image.size()));
    p.restore();
}


// ---- skipped regions -----------------------------------------------------------------------------

void OVLEditorViewPainter::drawDeletedRegionsInRect(QPainter &p, const QRectF &r)
{
    const auto regions = v.effectiveRegions();
    for (auto it = regions.rbegin(); it != regions.rend(); ++it)
        if (*it && *it != v.mEditRegion && !isConsumer(**it))
            drawDeletedRegion(p, *it, r);
    if (v.mEditRegion && v.mEditingMode != QLatin1String("EditSelection"))
        drawDeletedRegion(p, v.mEditRegion, r);
}

void OVLEditorViewPainter::addTrackingRect(const QRectF &rect, const std::shared_ptr<OVLAudioRegion> &region)
{
    if (!(rect.width() > 0) || !(rect.height() > 0))
        return;
    v.mTrackingRegions.insert(v.mNextTrackingTag++, {rect, region});
    // A control under a pointer that does not move lights up at once.
    const QVariant data = v.trackingUserData(region);
    if (v.underMouse() && rect.contains(plat::fromBottomLeft(QPointF(v.mapFromGlobal(QCursor::pos())), v.height()))
        && !v.mHoveredUserData.contains(data)) {
        v.mHoveredUserData.append(data);
        v.mouseEnteredControl(data);
    }
}

void OVLAudioEditorView::updateHover(const std::optional<QPointF> &point)
{
    QList<QVariant> inside;
    for (const TrackingArea &area : std::as_const(mTrackingRegions)) {
        const QVariant data = trackingUserData(area.region);
        if (point && area.rect.contains(*point) && !inside.contains(data))
            inside.append(data);
    }
    for (const QVariant &data : std::as_const(mHoveredUserData))
        if (!inside.contains(data))
            mouseExitedControl(data);
    for (const QVariant &data : std::as_const(inside))
        if (!mHoveredUserData.contains(data))
            mouseEnteredControl(data);
    mHoveredUserData = inside;
}

void OVLAudioEditorView::removeTrackingRects()
{
    mTrackingRegions.clear();
    mHealerCursorAreas.clear();
}

void OVLAudioEditorView::setTrackingRectsEnabled(bool enabled)
{
    if (enabled != mTrackingRectsEnabled) {
        mTrackingRectsEnabled = enabled;
        if (enabled) {
            setNeedsTrackingRectsUpdate(true);
        } else {
            // No fade-out: what covers the view must not show a control lit beneath it.
            while (!mMouseOverRegions.empty())
                dropMouseOverFade(mMouseOverRegions.front());
            // Forgotten too, so that the areas rebuilt later light a control under a still pointer.
            mHoveredUserData.clear();
            removeTrackingRects();
        }
    }
    setNeedsDisplay(true);
}

void OVLEditorViewPainter::drawDeletedRegion(QPainter &p, const std::shared_ptr<OVLAudioRegion> &gp, const QRectF &r)
{
    if (!gp || !v.mEditor)
        return;
    const OVLAudioRegion &g = *gp;
    const auto regions = v.effectiveRegions();
    const bool head = !regions.empty() && regions.front() == gp;
    const bool tail = !regions.empty() && regions.back() == gp;
    const bool end = g.endRegion();
    const bool expanded = g.visible();
    const bool silenced = g.type() == OVLAudioRegion::kTypeSilenced;
    const bool removed = g.type() == OVLAudioRegion::kTypeRemoved;
    const bool rebuild = v.needsTrackingRectsUpdate();
    const int64_t s = v.relativeIndexWithAbsoluteIndex(g.index());
    const float a = regionAlpha(g);
    const QRectF plus(r.x(), r.y(), r.width() + 1, r.height());
    const double mid = r.y() + r.height() / 2;
    const auto onScreen = [&](double x) { return plus.contains(QPointF(x, mid)); };
    const QColor edge = colorWithMultipliedAlphaComponent(Qt::black, a);
    const QColor fade = colorWithMultipliedAlphaComponent(v.colorForKey(end ? "endFadeHighlight" : "fadeHighlight"), a);
    const auto fadeLayers = v.highlightForKey(end ? "endFadeHighlight" : "fadeHighlight");
    const qsizetype indexInModel = [&] {
        const auto &list = v.mEditor->skippedRegions();
        const auto it = std::find(list.begin(), list.end(), gp);
        return it == list.end() ? qsizetype(-1) : qsizetype(it - list.begin());
    }();
    // The mouse-over alpha of this region's controls, when it is under the pointer.
    const QVariant userData = v.trackingUserData(gp);
    const bool over = std::find(v.mMouseOverRegions.begin(), v.mMouseOverRegions.end(), userData) != v.mMouseOverRegions.end();
    const auto mouseOverAlpha = [&](bool timesRegion) {
        const double visible = v.mouseOverValue(userData) * (timesRegion ? a : 1.0f);
        return visible > 0.01 ? float(std::min(visible, 1.0)) : 0.01f;
    };

    p.save();
    double x0 = r.x(), w = 0, disclosureX = 0;
    bool leftShown = false, rightShown = false;
    if (expanded || g.showBoth()) {
        x0 = v.viewLocationFromRelativeLocation(s);
        const double x1 = v.viewLocationFromRelativeLocation(s + g.length() - 1);
        w = x1 - x0;
        highlightRect(p, QRectF(x0, r.y(), w, r.height()), r, v.highlightForKey("deleteHighlight"), a);
        if (rebuild && !g.showBoth())
            addTrackingRect(QRectF(x0, r.y(), w, r.height()), gp);
        if (!(end && head) && onScreen(x0)) {
            drawLineInRect(p, r, float(x0), edge, false);
            leftShown = true;
        }
        if (!(end && tail) && onScreen(x0 + w)) {
            drawLineInRect(p, r, float(x0 + w), edge, false);
            rightShown = true;
        }
        disclosureX = x0;
    }

    double xa = 0, wl = 0, xb = 0, wr = 0;
    bool leftFadeShown = false, rightFadeShown = false;
    if (g.fadeEnabled() && (!expanded || g.showBoth())) {
        const int64_t f = g.fadeLength();
        xa = v.viewLocationFromRelativeLocation(std::max<int64_t>(0, s - f));
        wl = (expanded || end) ? x0 - xa : v.viewLocationFromRelativeLocation(s) - xa;
        const int64_t e = s + f - 1 + (g.showBoth() ? g.length() : 0);
        xb = v.viewLocationFromRelativeLocation(e - f);
        wr = v.viewLocationFromRelativeLocation(e) - xb;
        const auto band = [&](double x, double width) {
            const double left = std::max(x, r.x()), right = std::min(x + width, r.x() + r.width() + 1);
            return right > left ? QRectF(left, r.y(), right - left, r.height()) : QRectF();
        };
        const QRectF leftBand = band(xa, wl), rightBand = band(xb, wr);
        for (const QRectF &b : {leftBand, rightBand})
            if (!b.isEmpty() && b.intersects(plus))
                highlightRect(p, b, plus, fadeLayers, a);
        if (removed && !expanded && !g.showBoth()) {
            const double cut = (leftBand.isEmpty() ? xa + wl : leftBand.x() + leftBand.width()) + 1;
            drawLineInRect(p, v.waveformRect(), float(cut), colorWithMultipliedAlphaComponent(Qt::black, a), true);
        }
        if (rebuild) {
            QRectF area;
            if (!leftBand.isEmpty() && !rightBand.isEmpty())
                area = leftBand.united(rightBand);
            else if (!leftBand.isEmpty())
                area = QRectF(xa, r.y(), wl, r.height());
            else if (!rightBand.isEmpty())
                area = QRectF(xb, r.y(), wr, r.height());
            if (area.width() == 0)
                area = QRectF(xa, r.y(), 1, r.height());
            addTrackingRect(area, gp);
        }
        const auto visible = v.visibleRegion();
        OVLFadeRegionCell &cell = OVLFadeRegionCell::sharedFadeRegionCell();
        if (g.index() > f && !leftBand.isEmpty()) {
            auto curve = OVLAudioRegion::regionAtIndex(g.index() - f, g.index());
            const int64_t length = curve->length();
            curve->setIndex(v.relativeIndexWithAbsoluteIndex(curve->index()));
            curve->setLength(length);
            if (visible && curve->intersects(*visible) && wl >= 1) {
                cell.setFadeType(g.leftFadeType());
                cell.setFadeColor(fade);
                cell.drawWithFrame(p, QRectF(xa, r.y(), wl, r.height()), &v);
            }
        }
        {
            auto curve = OVLAudioRegion::regionAtIndex(g.end(), g.end() + f);
            const int64_t length = curve->length();
            curve->setIndex(v.relativeIndexWithAbsoluteIndex(curve->index()));
            curve->setLength(length);
            if (visible && curve->intersects(*visible) && wr >= 1) {
                cell.setFadeType(g.rightFadeType());
                cell.setFadeColor(fade);
                cell.drawWithFrame(p, QRectF(xb, r.y(), wr, r.height()), &v);
            }
        }
        if (!head && onScreen(xa))
            drawLineInRect(p, r, float(xa), fade, false);
        leftFadeShown = onScreen(xa);
        if (!tail && onScreen(xb + wr))
            drawLineInRect(p, r, float(xb + wr), fade, false);
        rightFadeShown = onScreen(xb + wr);
        disclosureX = xa + wl;
    }

    if (v.mEditingMode.isEmpty() && over) {
        const float alpha = mouseOverAlpha(true);
        if (head || silenced)
            drawGlyph(p, v.imageNameForFadeType(g.fadeType(), -1),
                      v.faderToggleControlRectAtLocation(float(xb + wr / 2), g.fadeType(), -1), alpha, false, QColor(),
                      false);
        if (tail || silenced)
            drawGlyph(p, v.imageNameForFadeType(g.fadeType(), 1),
                      v.faderToggleControlRectAtLocation(float(xa + wl / 2), g.fadeType(), 1), alpha, false, QColor(),
                      false);
        if (!head && !tail && removed && (!expanded || g.showBoth()))
            drawGlyph(p, v.imageNameForFadeType(g.fadeType(), 0),
                      v.faderToggleControlRectAtLocation(float(xb), g.fadeType(), 0), alpha, false, QColor(), false);
    }

    const bool edited = v.mEditRegion == gp;
    const bool pressLeft = edited && v.mEditingMode == QLatin1String("EditRegionLeft");
    const bool pressRight = edited && v.mEditingMode == QLatin1String("EditRegionRight");
    if (end) {
        if (leftShown && !head)
            drawGlyph(p, "editor_big_crop_left", v.bigLeftRegionControlRectAtLocation(float(x0)), 1.0f, pressLeft,
                      kHandleFill, true);
        if (rightShown && !tail)
            drawGlyph(p, "editor_big_crop_right", v.bigRightRegionControlRectAtLocation(float(x0 + w)), 1.0f, pressRight,
                      kHandleFill, true);
    } else if (expanded) {
        if (leftShown)
            drawGlyph(p, "editor_crop_left", v.leftRegionControlRectAtLocation(float(x0)), a, pressLeft, kHandleFill, true);
        if (rightShown)
            drawGlyph(p, "editor_crop_right", v.rightRegionControlRectAtLocation(float(x0 + w)), a, pressRight,
                      kHandleFill, true);
    }

    if (!(expanded && !g.showBoth() && !silenced)) {
        if (leftFadeShown && !head)
            drawGlyph(p, end ? "editor_end_fade_left" : "editor_fade_left", v.leftFadeControlRectAtLocation(float(xa), end),
                      a, false, kHandleFill, true);
        if (rightFadeShown && !tail)
            drawGlyph(p, end ? "editor_end_fade_right" : "editor_fade_right",
                      v.rightFadeControlRectAtLocation(float(xb + wr), end), a, false, kHandleFill, true);
    }

    if (rebuild && !end && expanded)
        addHealerTrackingRectAtLocation(float(x0 + w / 2));

    if (!end && expanded && !edited && over) {
        const bool pressed = v.mMouseIsInControl && indexInModel >= 0 && v.mHealerMouseDown == indexInModel;
        // Drawn one point left of its hit area.
        const QSizeF size = glyphSize(currentImages(), "editor_heal", QSizeF(5, 5));
        const QRectF wr = v.waveformRect();
        const QRectF rect(x0 + w / 2 - size.width() / 2, wr.y() + wr.height() - size.height() - 20, size.width(),
                          size.height());
        drawGlyph(p, "editor_heal", rect, mouseOverAlpha(false), pressed, kHealerFill, true);
    }

    if (!end && !edited && removed && disclosureX > v.waveformRect().x()) {
        float d = expanded ? 1.0f : 0.0f;
        if (v.mAnimatingRegion.get() == gp.get() && v.mRegionAnimation) {
            const int total = v.mRegionAnimation->duration();
            const double progress = total > 0 ? double(v.mRegionAnimation->currentTime()) / total : 1.0;
            if (v.mIsEnclosing)
                d = float(progress);
            else if (v.mIsDisclosing)
                d = float(1 - progress);
        }
        const bool pressed = v.mMouseIsInControl && indexInModel >= 0 && v.mDisclosureMouseDown == indexInModel;
        drawDisclosure(p, d, float(disclosureX), a, pressed);
    }
    p.restore();
}

void OVLEditorViewPainter::drawDisclosure(QPainter &p, float d, float x, float alpha, bool pressed)
{
    const QRectF w = v.waveformRect();
    if (!(x >= w.x() && x <= w.x() + w.width()) || !(alpha > 0))
        return;
    QString name = v.disclosureImageName(d);
    const bool usePressed = pressed && (d == 1.0f || d == 0.0f);
    const auto &table = usePressed && v.mSharedImages->pressedImages().contains(name) ? v.mSharedImages->pressedImages()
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
    const QPointF pivot = plat::fromBottomLeft(QPointF(x, y + h / 2), v.height());
    p.translate(pivot);
    // A closed triangle is a quarter turn clockwise from an open one.
    p.rotate((1 - std::clamp(d, 0.0f, 1.0f)) * 90);
    p.setOpacity(std::min(1.0f, alpha));
    p.drawPixmap(QRectF(-1, -h / 2, wd, h), image, QRectF(QPointF(0, 0), image.size()));
    p.restore();
}

// ---- normalisation --------------------------------------------------------------------------

void OVLAudioEditorView::updateNormalization()
{
    if (!mEditor)
        return;
    const auto &all = cells();
    const bool raw = mZoomLevel >= 1.0f && isPlaying() && !isPaused();
    for (size_t i = 0; i < all.size(); ++i) {
        const float scale = mEditor->normalizeScaleFactorForTrack(uint32_t(i));
        all[i]->setWaveformTransform(raw || !std::isfinite(scale) ? QTransform() : QTransform::fromScale(1, scale));
        OVLMirroredSlider *slider = i == 0 ? mLeftNormalizationSlider : mRightNormalizationSlider;
        if (slider)
            slider->setDoubleValue(mEditor->normalizedMaxForTrack(uint32_t(i)));
    }
    setNeedsUpdate(true);
    if (mDelegate)
        mDelegate->editorViewDidUpdateNormalization(this);
}

void OVLEditorViewPainter::drawNormalizeLinesForTrack(QPainter &p, uint32_t t, const QRectF &a)
{
    if (!v.mEditor)
        return;
    const QRectF w = v.waveformRect();
    const double c = a.y() + a.height() / 2;
    const double o = a.height() / 2 * double(v.mEditor->maxAfterNormalizationForTrack(t));
    if (!std::isfinite(o))
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(v.colorForKey(t == 1 ? "normalizeTrackTwo" : "normalizeTrackOne"), 1));
    for (const double y : {c + o, c - o})
        p.drawLine(plat::fromBottomLeft(QPointF(w.x(), y), v.height()),
                   plat::fromBottomLeft(QPointF(w.x() + w.width(), y), v.height()));
    p.restore();
}

float OVLAudioEditorView::normalizationSnapOffsetForTrack(uint32_t track) const
{
    return mEditor ? float(waveformRect().height() / 2 * mEditor->samplesNativeMaxForTrack(track)) : 0.0f;
}

QVariant OVLAudioEditorView::trackingUserData(const std::shared_ptr<OVLAudioRegion> &region)
{
    return QVariant::fromValue(quintptr(region.get()));
}
