// The editor view's drawing: geometry, the order of the layers, colours and highlights, the
// ruler, marker tags and the redraw cap. Main thread only.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLEditorViewNormalization.h"
#include "OVLEditorViewPainter.h"
#include "OVLEditorViewSamples.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewControlRects.h"
#include "OVLDrawing.h"
#include "OVLEditorCells.h"
#include "OVLFormatters.h"
#include "OVLMirroredSlider.h"
#include "ViewGeometry.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {
using Rects = OVLEditorViewControlRects;

// Seconds on a clock that does not jump when the system time is changed. The starting point is
// arbitrary, so only differences between two readings mean something.
double nowSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- the blend modes that QPainter lacks: hue, saturation, colour and luminosity -------------
struct Rgb {
    double r, g, b;
};

// The weights add up to 1, so adding d to each channel raises the result by exactly d; setLum
// depends on this.
double lum(const Rgb &c)
{
    return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b;
}

// Pulls out-of-range channels towards the luminosity, which stays the same. {1.2, 0.5, 0.5} has
// luminosity 0.71; it becomes about {1, 0.586, 0.586}, still 0.71. The difference tests keep the
// divisions away from zero.
Rgb clipColor(Rgb c)
{
    const double l = lum(c);
    const double n = std::min({c.r, c.g, c.b});
    const double x = std::max({c.r, c.g, c.b});
    auto each = [&](auto f) { c = {f(c.r), f(c.g), f(c.b)}; };
    if (n < 0 && l - n > 0)
        each([&](double v) { return l + (v - l) * l / (l - n); });
    if (x > 1 && x - l > 0)
        each([&](double v) { return l + (v - l) * (1 - l) / (x - l); });
    return c;
}

Rgb setLum(Rgb c, double l)
{
    const double d = l - lum(c);
    return clipColor({c.r + d, c.g + d, c.b + d});
}

double sat(const Rgb &c)
{
    return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
}

// Stretches the channels so that the smallest is 0 and the largest is s, keeping their order.
// {0.2, 0.6, 1.0} with s = 0.4 gives {0, 0.2, 0.4}. A grey has no spread to scale and becomes
// black; setLum then restores the brightness.
Rgb setSat(Rgb c, double s)
{
    // Sorting pointers instead of values lets the results be written straight back to the right
    // channels. The middle one is computed first because it needs the old largest and smallest.
    double *v[3] = {&c.r, &c.g, &c.b};
    std::sort(std::begin(v), std::end(v), [](double *a, double *b) { return *a < *b; });
    if (*v[2] > *v[0]) {
        *v[1] = (*v[1] - *v[0]) * s / (*v[2] - *v[0]);
        *v[2] = s;
    } else {
        *v[1] = *v[2] = 0;
    }
    *v[0] = 0;
    return c;
}

// cb is the backdrop and cs the source. 12 takes the hue from the source, 13 the saturation, 14
// both, and the remaining case, 15, the luminosity; what is not taken comes from the backdrop.
Rgb blendNonSeparable(int mode, const Rgb &cb, const Rgb &cs)
{
    switch (mode) {
    case 12: return setLum(setSat(cs, sat(cb)), lum(cb));
    case 13: return setLum(setSat(cb, sat(cs)), lum(cb));
    case 14: return setLum(cs, lum(cb));
    default: return setLum(cb, lum(cs));
    }
}

// Zero and unlisted numbers mean plain source-over. That includes 12 to 15, which get here when
// there is no backing image to read from.
QPainter::CompositionMode separableMode(int mode)
{
    switch (mode) {
    case 1: return QPainter::CompositionMode_Multiply;
    case 2: return QPainter::CompositionMode_Screen;
    case 3: return QPainter::CompositionMode_Overlay;
    case 4: return QPainter::CompositionMode_Darken;
    case 5: return QPainter::CompositionMode_Lighten;
    case 6: return QPainter::CompositionMode_ColorDodge;
    case 7: return QPainter::CompositionMode_ColorBurn;
    case 8: return QPainter::CompositionMode_SoftLight;
    case 9: return QPainter::CompositionMode_HardLight;
    case 10: return QPainter::CompositionMode_Difference;
    case 11: return QPainter::CompositionMode_Exclusion;
    default: return QPainter::CompositionMode_SourceOver;
    }
}

QFont labelFont(double size)
{
    QFont f;
    f.setPointSizeF(size);
    return f;
}
} // namespace

// ---- geometry ----------------------------------------------------------------------------------

QRectF OVLAudioEditorView::waveformRect() const
{
    // No sliders yet while the view is being made.
    const OVLMirroredSlider *left = mNormalization ? mNormalization->left() : nullptr;
    const OVLMirroredSlider *right = mNormalization ? mNormalization->right() : nullptr;
    const double leftEdge = left ? left->x() + left->width() : 30;
    const double rightWidth = right ? right->width() : 30;
    // In bottom-left coordinates. The width assumes that both sliders are as wide as the right
    // one. Without sliders, a view of 800 by 200 gives x 31.5, y 20.5, width 739 and height 151.
    return QRectF(leftEdge + 1 + 0.5, 20 + 0.5, width() - (2 * rightWidth + 1), height() - 49);
}

bool OVLAudioEditorView::hasVisibleSpan() const
{
    const auto v = visibleRegion();
    return v && v->length() > 0;
}

// ---- the painter and its cells ---------------------------------------------------------------------

OVLEditorViewPainter::OVLEditorViewPainter(OVLAudioEditorView &view, Owner owner, OVLEditorViewMouseOverFades &fades,
                                           OVLEditorViewCursorAreas &cursorAreas,
                                           const OVLEditorViewRegionAnimation &animation,
                                           const OVLEditorViewSamples &samples)
    : v(view), mOwner(std::move(owner)), mFades(fades), mCursorAreas(cursorAreas), mAnimation(animation),
      mSamples(samples)
{
    for (const QString &name : OVLAudioEditorView::frameImageNames())
        mLCDFrameImages << editorImageNamed(name);
    mDelayedDisplayTimer.setSingleShot(true);
    // The timer is a member and goes with the painter, so the captured pointer cannot be used
    // after the painter is destroyed.
    QObject::connect(&mDelayedDisplayTimer, &QTimer::timeout, &v, [this] { delayedSetNeedsDisplay(); });
}

OVLEditorViewPainter::~OVLEditorViewPainter() = default;

// Takes ownership of the three cells. drawMarkersInRect draws nothing until the two field cells
// are set.
void OVLEditorViewPainter::setupCells(std::unique_ptr<OVLMarkerFieldCell> text, std::unique_ptr<OVLMarkerFieldCell> selected,
                                      std::unique_ptr<QVOverlayCell> overlay)
{
    mTextFieldCell = std::move(text);
    mTextFieldCell->setTextColor(QColor::fromRgbF(0.165f, 0.165f, 0.149f, 1.0f));
    mSelectedFieldCell = std::move(selected);
    mSelectedFieldCell->setTextColor(QColor::fromRgbF(0.165f, 0.165f, 0.149f, 1.0f));
    // Bold at the text cell's point size, so the text cell has to be in place already.
    QFont bold = mSelectedFieldCell->font();
    bold.setPointSizeF(mTextFieldCell->font().pointSizeF());
    bold.setBold(true);
    mSelectedFieldCell->setFont(bold);
    mDurationFormatter = std::make_unique<OVLDurationFormatter>();
    mDurationFormatter->setIncludeMilliseconds(true);
    mOverlayCell = std::move(overlay);
    mOverlayCell->setTitle(QStringLiteral("testing"));
    QFont label;
    label.setPointSizeF(10);
    mOverlayCell->setFont(label);
    mOverlayCell->setTextColor(Qt::white);
    mOverlayCell->setLeftCapImage(editorImageNamed(QStringLiteral("duration_overlay_leftcap")));
    mOverlayCell->setRightCapImage(editorImageNamed(QStringLiteral("duration_overlay_rightcap")));
}

// ---- colours -------------------------------------------------------------------------------------

void OVLEditorViewPainter::updateWaveformColors()
{
    const auto &all = v.cells();
    for (size_t i = 0; i < all.size(); ++i) {
        const bool second = i == 1;
        all[i]->setWaveformColor(v.colorForKey(second ? "trackTwoColor" : "trackOneColor"));
        if (auto *shader = dynamic_cast<OVLAudioWaveformShaderCell *>(all[i].get()))
            shader->setSecondaryWaveformColor(v.colorForKey(second ? "trackTwoSecondaryColor" : "trackOneSecondaryColor"));
    }
    v.setWaveformBackgroundColor(v.colorForKey("waveformBackgroundColor"));
    v.setBackgroundColor(v.colorForKey("backgroundColor"));
    v.setNeedsUpdate(true);
    v.setNeedsDisplay(true);
}

// Picks the cell class by zoom: shader cells below 1 outside real-time display, graph cells at
// exactly 1. In real-time display below 1 the present class stays.
void OVLEditorViewPainter::updateCells()
{
    bool changed = false;
    if (v.zoomLevel() < 1.0f && !v.isRealTimeDisplay() && v.cellClass() != typeid(OVLAudioWaveformShaderCell)) {
        v.setCellClass<OVLAudioWaveformShaderCell>();
        changed = true;
    } else if (v.zoomLevel() == 1.0f && v.cellClass() != typeid(OVLAudioWaveformGraphCell)) {
        v.setCellClass<OVLAudioWaveformGraphCell>();
        changed = true;
    }
    if (!changed)
        return;
    // Reached only after a change of class, as the cells then need their count, colours and
    // normalisation set again. Without a track count, the number of sample arrays stands in for
    // it.
    v.setNumCells(v.trackCount() ? v.trackCount() : uint32_t(v.samples().size()));
    v.updateWaveformColors();
    v.setNormalizationNeedsUpdate(true);
    v.updateNormalization();
}

// ---- the redraw ------------------------------------------------------------------------------------

void OVLEditorViewPainter::paintEvent(QPaintEvent *event)
{
    // Cleared before drawing, so a redraw requested while drawing sets the flag again and is not
    // lost.
    mNeedsDisplay = false;
    if (v.width() <= 0 || v.height() <= 0)
        return;
    // Painted into an image first: the colour blend modes read the pixels beneath.
    const qreal dpr = v.devicePixelRatioF();
    // Rounded up so that fractional scales leave no uncovered strip: 101 points at 1.5 need 152
    // pixels.
    QImage backing(QSize(int(std::ceil(v.width() * dpr)), int(std::ceil(v.height() * dpr))),
                   QImage::Format_ARGB32_Premultiplied);
    backing.setDevicePixelRatio(dpr);
    backing.fill(Qt::transparent);
    {
        QPainter p(&backing);
        mBacking = &backing;
        mOwner.drawRect(p, plat::fromBottomLeft(QRectF(event->rect()), v.height()));
        mBacking = nullptr;
    }
    QPainter out(&v);
    out.drawImage(QPointF(0, 0), backing);
}

// Draws one frame from back to front: waveforms, timeline layers, then the frame. Real-time
// display and loading leave out the ruler, regions, selection, needle and marker tags.
void OVLEditorViewPainter::drawRect(QPainter &p, const QRectF &dirty)
{
    const QRectF w = v.waveformRect();
    const bool loading = v.audioEditor() && v.audioEditor()->isLoading();
    const bool live = !v.isRealTimeDisplay() && !loading;
    const bool visible = v.hasVisibleSpan();
    beginFrame();
    // While loading, resizing or with updates disabled, the waveforms are drawn from the samples
    // already there.
    if (!loading && !v.inLiveResize() && !v.updateDisabled())
        refreshSamples();
    mOwner.drawWaveforms(p, dirty);
    if (visible)
        drawTimelineLayers(p, w, live);
    drawFrameLayers(p, w, loading, live && visible);
    // Lets setNeedsDisplay start its delay timer again.
    mPendingDrawRect = false;
}

// The image set, the normalisation and the frame statistics of this redraw.
void OVLEditorViewPainter::beginFrame()
{
    const QWidget *win = v.window();
    // The disabled images are used while the window is inactive, and during unpaused playback
    // unless a fade region is what plays.
    mUsesDisabledImages = (win && !win->isActiveWindow()) || (v.isPlaying() && !v.isPaused() && !v.playingFadeRegion());

    if (v.normalizationNeedsUpdate()) {
        v.updateNormalization();
        v.setNormalizationNeedsUpdate(false);
    }

    const double now = nowSeconds();
    ++mFramesDrawn;
    const qint64 nowMs = qint64(now * 1000);
    // Counts frames in windows of about a second. The frame that opens a window resets the count
    // to 0, so it is not counted itself.
    if (mStatsStartMs < 0 || nowMs - mStatsStartMs > 1000) {
        mFramesDrawn = 0;
        mStatsStartMs = nowMs;
    }
    // setNeedsDisplay measures its minimum interval from this moment.
    mLastFrameTime = now;
}

// Rebuilt display samples, and the cells that draw them, go to the base view.
void OVLEditorViewPainter::refreshSamples()
{
    if (v.samplesNeedUpdate()) {
        v.updateSamples();
        // The delegate hears of an edit once, after the rebuild, so it can read the new samples.
        if (mWaveformChanged) {
            if (v.delegate())
                v.delegate()->editorViewDidEditSamples(&v);
            mWaveformChanged = false;
        }
    }
    v.updateCells();
    // The flag stays set until here so that the samples reach the base view after updateCells has
    // chosen the cells that draw them.
    if (v.samplesNeedUpdate()) {
        v.setSamplesNeedUpdate(false);
        // Copies: the display arrays may be replaced before the base view reads them again.
        v.setSamples(mSamples.copies());
    }
}

// Over the waveforms: the ruler, the normalisation lines, skipped regions, the selection, the
// needle (these lay down the tracking areas when they are due) and the time overlays.
void OVLEditorViewPainter::drawTimelineLayers(QPainter &p, const QRectF &w, bool live)
{
    const QRectF b = v.boundsBL();
    // The ruler takes the top 5 points of the waveform, as y grows upwards here.
    if (live)
        drawRulerInRect(p, QRectF(w.x(), w.y() + w.height() - 5, w.width(), 5));
    // A negative track count is raised to 0 first; converted to unsigned as it is, it would give a
    // huge loop.
    if (v.drawsNormalizationLines() && v.audioEditor())
        for (uint32_t t = 0; t < uint32_t(std::max(0, v.audioEditor()->trackCount())); ++t)
            drawNormalizeLinesForTrack(p, t, QRectF(b.x(), w.y(), b.width(), w.height()));
    if (live) {
        // The old areas must go before the drawing calls add new ones, and the flag is cleared
        // after them. Read once up front, so both steps agree even if drawing changes the flag.
        const bool rebuild = v.needsTrackingRectsUpdate();
        if (rebuild)
            v.removeTrackingRects();
        const QRectF r = w.adjusted(0, 0.5, 0, -0.5);
        drawDeletedRegionsInRect(p, r);
        drawSelectedRegionInRect(p, r);
        drawPlaybackIndicator(p, v.editMode() == QLatin1String("EditPlaybackLocation"));
        if (rebuild)
            v.setNeedsTrackingRectsUpdate(false);
    }
    drawOverlayWithRect(p, w);
    if (v.showsTimeRange())
        drawTimeRangeInRect(p, w);
}

// The loading veil, marker tags, the LCD frame and the backgrounds behind the sliders.
void OVLEditorViewPainter::drawFrameLayers(QPainter &p, const QRectF &w, bool loading, bool markers)
{
    const auto shorter = [](const QRectF &r) { return r.adjusted(0, 10, 0, -10); };
    const auto frameOf = [&](const QWidget *slider, double dx) {
        return plat::fromBottomLeft(QRectF(slider->geometry()), v.height()).translated(dx, 0);
    };
    if (v.trackCount() < 2)
        v.fillRectBL(p, shorter(frameOf(v.rightNormalizationSlider(), 0)), v.colorForKey("backgroundColor"));
    // Mode 14 with a grey source takes away the colour beneath but keeps its brightness, so a
    // loading waveform looks grey, not covered.
    if (loading)
        highlightRect(p, w, w, QColor::fromRgbF(0.75f, 0.75f, 0.75f, 1.0f), 14);
    if (markers)
        drawMarkersInRect(p, w);
    drawLCDFrame(p);
    // Painted after the markers, so that tags reaching past the sides of the waveform are covered
    // by the slider backgrounds.
    v.fillRectBL(p, shorter(frameOf(v.leftNormalizationSlider(), 0)), v.colorForKey("backgroundColor"));
    v.fillRectBL(p, shorter(frameOf(v.rightNormalizationSlider(), 1)), v.colorForKey("backgroundColor"));
}

void OVLEditorViewPainter::drawBaseLine(QPainter &p)
{
    if (!v.hasVisibleSpan())
        return;
    const QRectF w = v.waveformRect();
    double width = w.width();
    const uint32_t n = v.numHighLevelSamples(), c = v.numHighLevelSamplesCompleted();
    // While loading, the line stops at the part already read: 1000 finished samples at a ratio of
    // 256 reach frame 256000, which is then turned into a view position.
    if (v.isLoading() && c < n) {
        const int64_t absolute = int64_t(double(c) * double(v.highLevelSampleRatio()));
        width = std::min(width, double(v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(absolute))) - w.x());
    }
    if (!(width > 0))
        return;
    const QRectF line(w.x(), std::ceil(w.y() + (w.height() - 1) / 2), width, 1);
    v.fillRectBL(p, line, v.colorForKey("waveformTrackOneSecondary"));
    if (v.trackCount() == 2)
        v.fillRectBL(p, line, v.colorForKey("waveformTrackTwoSecondary"));
}

// Draws ticks and time labels, aiming at about 100 points between ticks. Nothing is drawn without
// a visible region, a sample rate or a positive width, as each of them is divided by or into.
void OVLEditorViewPainter::drawRulerInRect(QPainter &p, const QRectF &s)
{
    const auto visible = v.visibleRegion();
    const double sr = v.audioEditor() ? v.audioEditor()->samplesPerSecond() : 0;
    if (!visible || !(sr > 0) || !(s.width() > 0))
        return;
    const double start = double(visible->index()) / sr, end = double(visible->end()) / sr;
    const double perPoint = (end - start) / s.width();
    if (!(perPoint > 0))
        return;
    // The seconds that 100 points cover, then moved to a round step. 12 seconds over 800 points
    // give 1.5, which becomes 2. Above a minute it is cut to whole minutes, so 150 becomes 120. At
    // zoom 1 the raw value is kept.
    double t = 100 * perPoint;
    if (v.zoomLevel() != 1.0f) {
        static const double steps[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5};
        const double *found = std::find_if(std::begin(steps), std::end(steps), [&](double x) { return x >= t; });
        if (found != std::end(steps))
            t = *found;
        else if (t <= 1.25)
            t = 1;
        else if (t <= 2.5)
            t = 2;
        else if (t <= 5)
            t = 5;
        else if (t <= 10)
            t = 10;
        else if (t <= 30)
            t = 30;
        else if (t <= 60)
            t = 60;
        else
            t = std::floor(t / 60) * 60;
    }
    // The first multiple of the step at or after the visible start: from 3.1 seconds with a step
    // of 2, the first label is 4.
    double u = t * std::ceil(start / t);
    double x = s.x() + std::ceil((u - start) / perPoint);
    const QFont font = labelFont(10);
    const QFontMetricsF metrics(font);
    OVLDurationFormatter formatter;
    formatter.setIncludeMilliseconds(true);
    p.save();
    p.setFont(font);
    // A bounded count: a wide view never draws more ticks than it has points.
    for (int guard = 0; u < end && guard <= int(s.width()) + 1; ++guard) {
        const QString label = formatter.stringForObjectValue(u);
        // The cast picks the overload that takes a view position; an integer would be read as a
        // frame.
        drawLineInRect(p, s, float(x), QColor::fromRgbF(0.25f, 0.25f, 0.25f, 1.0f), false);
        const QSizeF size = metrics.size(Qt::TextSingleLine, label);
        // Centred on its tick, but never past the strip's ends, where the frame would cut it.
        const double left = std::clamp(x - size.width() / 2, s.x(), std::max(s.x(), s.right() - size.width()));
        const QRectF at(left, s.y() - 12, size.width(), size.height());
        if (Rects::meets(at, s)) {
            p.setPen(QColor::fromRgbF(0, 0, 0, 0.5f));
            p.drawText(plat::fromBottomLeft(at, v.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label);
        }
        x = std::floor(x + t / perPoint) + 0.5;
        u += t;
    }
    p.restore();
}

void OVLEditorViewPainter::drawSelectedRegionInRect(QPainter &p, const QRectF &r)
{
    const auto selected = v.selectedRegion();
    if (!selected)
        return;
    // The layers are laid down in list order, and each one blends with the result of those before
    // it.
    for (const HighlightLayer &layer : v.highlightForKey("selectHighlight"))
        highlightRegion(p, *selected, r, layer.color, layer.blendMode);
}

// Maps the region's frames onto r. With 1000..2000 visible over 500 points from x = 30, a region
// 1200..1500 covers 130 to 280. A region that runs past the visible span keeps the outer default
// on that side, and highlightRect clips it.
void OVLEditorViewPainter::highlightRegion(QPainter &p, const OVLAudioRegion &g, const QRectF &r, const QColor &color,
                                         int blendMode)
{
    const auto visible = v.visibleRegion();
    if (!visible || visible->length() <= 0)
        return;
    // End minus index, one less than the length because ends are inclusive. It is therefore 0 for
    // a single visible frame, which the division below could not take.
    const double span = double(visible->end() - visible->index());
    double left = 0, right = r.x() + r.width();
    if (span <= 0) {
        // A one-frame span: the region covers all of it or none.
        if (!g.intersects(*visible))
            return;
        left = r.x();
    } else {
        if (g.index() > visible->index())
            left = r.x() + double(g.index() - visible->index()) / span * r.width();
        if (g.end() < visible->end())
            right = r.x() + (1 - double(visible->end() - g.end()) / span) * r.width();
    }
    const QRectF area(left, r.y(), right - left, r.height());
    if (Rects::meets(area, r))
        highlightRect(p, area, r, color, blendMode);
}

// Clips to c from side to side only, with one point to spare on the right; the height of a is used
// as it is.
void OVLEditorViewPainter::highlightRect(QPainter &p, const QRectF &a, const QRectF &c, const QColor &color, int blendMode)
{
    const double left = std::max(a.x(), c.x());
    const double right = std::min(a.x() + a.width(), c.x() + c.width() + 1);
    if (!(right > left))
        return;
    fillBlended(p, QRectF(left, a.y(), right - left, a.height()), color, blendMode);
}

// Unlike the single-colour version, this clips in both directions before drawing, and scales each
// layer's alpha.
void OVLEditorViewPainter::highlightRect(QPainter &p, const QRectF &a, const QRectF &c, const QList<HighlightLayer> &layers,
                                       double alpha)
{
    const QRectF area = a.intersected(c);
    if (!(area.width() > 0 && area.height() > 0) || layers.isEmpty())
        return;
    for (const HighlightLayer &layer : layers)
        highlightRect(p, area, c, colorWithMultipliedAlphaComponent(layer.color, alpha), layer.blendMode);
}

// Modes that QPainter knows are a plain fill. Hue, saturation, colour and luminosity need the
// pixels beneath, so that part of the backing image is copied, blended here pixel by pixel and
// written back.
void OVLEditorViewPainter::fillBlended(QPainter &p, const QRectF &rectBL, const QColor &color, int blendMode)
{
    if (!color.isValid() || !(rectBL.width() > 0) || !(rectBL.height() > 0))
        return;
    const QRectF r = plat::fromBottomLeft(rectBL, v.height());
    if (blendMode < 12 || blendMode > 15 || !mBacking) {
        p.save();
        p.setCompositionMode(separableMode(blendMode));
        p.fillRect(r, color);
        p.restore();
        return;
    }
    const qreal dpr = mBacking->devicePixelRatio();
    // Rounded outwards to whole pixels and cut to the image, so partly covered edge pixels are
    // blended in full. From x 10.5 with width 5 at scale 1, pixels 10 to 15 are changed.
    const QRect pixels = QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr)
                             .toAlignedRect()
                             .intersected(mBacking->rect());
    if (pixels.isEmpty())
        return;
    QImage area = mBacking->copy(pixels).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const Rgb cs{color.redF(), color.greenF(), color.blueF()};
    const double as = color.alphaF();
    for (int y = 0; y < area.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(area.scanLine(y));
        for (int x = 0; x < area.width(); ++x) {
            const QRgb px = line[x];
            const double ab = qAlpha(px) / 255.0;
            // The stored channels are premultiplied, so the alpha is divided out before blending.
            // A fully transparent pixel has no colour to recover and counts as black, which the
            // zero alpha then cancels.
            const Rgb cb = ab > 0 ? Rgb{qRed(px) / 255.0 / ab, qGreen(px) / 255.0 / ab, qBlue(px) / 255.0 / ab}
                                  : Rgb{0, 0, 0};
            const Rgb m = blendNonSeparable(blendMode, cb, cs);
            // Premultiplied: source over backdrop, with the blended colour where both are present.
            auto channel = [&](double s, double bd, double bl) {
                // Over an opaque backdrop with a source alpha of 0.5, this is half the backdrop
                // and half the blended colour.
                return as * (1 - ab) * s + ab * (1 - as) * bd + as * ab * bl;
            };
            const double ao = as + ab * (1 - as);
            auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
            line[x] = qRgba(byte(channel(cs.r, cb.r, m.r)), byte(channel(cs.g, cb.g, m.g)),
                            byte(channel(cs.b, cb.b, m.b)), byte(ao));
        }
    }
    area.setDevicePixelRatio(dpr);
    p.save();
    // The position is already in the image's own coordinates, so a transform on the painter must
    // not move it.
    p.resetTransform();
    // The copy holds the finished result including its alpha, so it replaces the pixels.
    // Source-over would composite translucent ones a second time.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QPointF(pixels.x() / dpr, pixels.y() / dpr), area);
    p.restore();
}

// x is a view position in points. NaN or infinite positions draw nothing, and an invalid colour
// falls back to black.
void OVLEditorViewPainter::drawLineInRect(QPainter &p, const QRectF &r, float x, const QColor &color, bool dashed)
{
    if (!std::isfinite(x))
        return;
    p.save();
    QPen pen(color.isValid() ? color : QColor(Qt::black), 1);
    if (dashed)
        pen.setDashPattern({5, 5});
    p.setPen(pen);
    const QPointF a = plat::fromBottomLeft(QPointF(x, r.y()), v.height());
    const QPointF b = plat::fromBottomLeft(QPointF(x, r.y() + r.height()), v.height());
    p.drawLine(a, b);
    p.restore();
}

// f is a relative frame. Returns its unrounded view position, or -1 when nothing is visible or the
// frame lies before the visible region. A line that would round to below 1 is not drawn, but its
// position is still returned.
float OVLEditorViewPainter::drawLineInRect(QPainter &p, const QRectF &r, int64_t f, const QColor &color, bool dashed)
{
    const auto visible = v.visibleRegion();
    if (!visible || f < visible->index())
        return -1;
    const float x = v.viewLocationFromRelativeLocation(f);
    const float at = std::nearbyint(x);
    if (at >= 1)
        drawLineInRect(p, r, at, color, dashed);
    return x;
}

// Shows where the editor is reading, only during playback at a zoom below 1. The location is
// absolute and has to be made relative before it is compared with the visible region.
void OVLEditorViewPainter::drawReadLineInRect(QPainter &p, const QRectF &r)
{
    if (!v.audioEditor() || !v.audioEditor()->isPlaying() || !(v.zoomLevel() < 1.0f))
        return;
    const int64_t f = v.relativeIndexWithAbsoluteIndex(v.audioEditor()->readLocation());
    const auto visible = v.visibleRegion();
    if (visible && visible->containsLocation(f))
        drawLineInRect(p, r, f, v.colorForKey("playbackMarker"), false);
}

void OVLEditorViewPainter::drawMarkersInRect(QPainter &p, const QRectF &r)
{
    if (!v.audioEditor() || !mTextFieldCell || !mSelectedFieldCell)
        return;
    const auto markers = v.audioEditor()->visibleMarkers();
    if (markers.empty())
        return;
    const QRectF w = v.waveformRect();
    const double labelY = r.y() + r.height() - 20;
    const QFont font = labelFont(9);
    // Both kinds of tag are measured with the selected cell's bold font, so a tag keeps its width
    // when it is selected.
    const QFontMetricsF measure(mSelectedFieldCell->font());
    for (const auto &m : markers) {
        if (!m)
            continue;
        const int64_t at = v.relativeIndexWithAbsoluteIndex(m->location());
        const float x = v.viewLocationFromRelativeLocation(at);
        // Two cells serve all markers, so the title must be set again for each marker before
        // drawing.
        OVLMarkerFieldCell *cell = m->selected() ? mSelectedFieldCell.get() : mTextFieldCell.get();
        if (cell == mTextFieldCell.get())
            cell->setFont(font);
        const double nameWidth = measure.horizontalAdvance(m->name());
        // The tag starts 8 points left of the marker's position and is at least 25 wide: a name of
        // 40 points gives 46, one of 10 gives 25.
        const QRectF tag(x - 8, labelY, std::max(nameWidth + 6, 25.0), 19);
        if (!Rects::meets(tag, w))
            continue;
        drawLineInRect(p, r, at, v.colorForKey("namedMarkerColor"), false);
        // The marker whose name is being edited gets an empty tag, so the name is not drawn under
        // the text being typed.
        const bool editingName = v.editMarker() == m && v.editMode() == QLatin1String("EditMarkerName");
        cell->setTitle(QString());
        if (!editingName)
            cell->setTitle(m->name());
        cell->drawWithFrame(p, tag, &v);
    }
}

// ---- the redraw cap ------------------------------------------------------------------------------

void OVLEditorViewPainter::markNeedsDisplay()
{
    mNeedsDisplay = true;
    v.update();
}

// Limits redraws to mMaxFramesPerSecond; zero or less means no limit. Passing false does nothing,
// so a redraw already asked for cannot be taken back here.
void OVLEditorViewPainter::setNeedsDisplay(bool needs)
{
    if (!needs)
        return;
    // A redraw already marked needs no more waiting, so further requests go straight through.
    if (mNeedsDisplay || !(mMaxFramesPerSecond > 0)) {
        markNeedsDisplay();
        return;
    }
    const double interval = 1.0 / double(mMaxFramesPerSecond);
    const double since = nowSeconds() - mLastFrameTime;
    if (since > interval) {
        markNeedsDisplay();
    } else if (!mPendingDrawRect && !mPendingDelayedSetNeedsDisplay) {
        // Folded into one redraw at the end of the interval.
        mPendingDrawRect = mPendingDelayedSetNeedsDisplay = true;
        // At 60 frames a second the interval is 16.7 ms; a request 5 ms after the last frame waits
        // 12 ms. Rounding up keeps the timer from being set short of the interval.
        mDelayedDisplayTimer.start(std::max(0, int(std::ceil((interval - since) * 1000))));
    }
}

// Goes straight to the redraw without testing the interval again, as the timer has already waited
// it out.
void OVLEditorViewPainter::delayedSetNeedsDisplay()
{
    mPendingDelayedSetNeedsDisplay = false;
    markNeedsDisplay();
}

void OVLAudioEditorView::setShowsTimeRange(bool shows)
{
    mShowsTimeRange = shows;
    setNeedsDisplay(true);
}

void OVLAudioEditorView::viewWillStartLiveResize()
{
    updateCaching();
    OVLAudioWaveformView::viewWillStartLiveResize();
}

// Ends the resize state: drawing is cached again unless the display is real-time, and the tracking
// areas are marked for rebuilding because they were laid out for the old size.
void OVLAudioEditorView::viewDidEndLiveResize()
{
    setCachesDrawing(!isRealTimeDisplay());
    setNeedsTrackingRectsUpdate(true);
    OVLAudioWaveformView::viewDidEndLiveResize();
}
