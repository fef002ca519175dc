/*
 * Draws one waveform per track into a widget and keeps the result as a pixmap for later repaints.
 * New samples only mark the view as needing an update; the next paint reduces each track to about
 * width times resolution peak values, hands them to that track's cell, and the cell turns them
 * into a path and paints it. The needs-update flag ties these steps together: while it is set, a
 * paint discards the kept pixmap and refills the cells. A live resize switches to its own
 * resolution and returns to the normal one once resizing pauses. Geometry has its origin at the
 * bottom left and is flipped just before painting.
 */
#include "OVLAudioWaveformView.h"

#include "ViewGeometry.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {
// Turns NaN and infinities into 0, so that one bad sample cannot spoil a path or win a peak
// comparison.
float finite(float v)
{
    return std::isfinite(v) ? v : 0.0f;
}
} // namespace

// ---- cells

void OVLAudioWaveformCell::setSamples(const float *samples, uint32_t count)
{
    // The vector only grows, so its size may exceed the current values; mNumSamples is the count
    // that matters.
    if (mSamples.size() < count) {
        try {
            mSamples.resize(count);
        } catch (const std::bad_alloc &) {
            // Without memory the cell counts as empty and draws no waveform, rather than showing
            // older values under a new count.
            mNumSamples = 0;
            mWaveformNeedsUpdate = true;
            return;
        }
    }
    // An empty vector's data pointer may be null, and memcpy must not be given null even for zero
    // bytes.
    if (count)
        std::memcpy(mSamples.data(), samples, count * sizeof(float));
    mNumSamples = count;
    mWaveformNeedsUpdate = true;
}

QTransform OVLAudioWaveformCell::frameTransform(const QRectF &f) const
{
    // QTransform products apply from left to right. In a 200 by 100 frame at the origin, the unit
    // point (0.5, 0.5) scales to (100, 25) and moves to (100, 75) when the waveform transform is
    // the identity. That transform acts before the move, so a vertical scale stretches about the
    // middle line.
    return QTransform::fromScale(f.width(), f.height() / 2) * mWaveformTransform
           * QTransform::fromTranslate(f.x(), f.y() + f.height() / 2);
}

QTransform OVLAudioWaveformCell::flip(const QWidget *view)
{
    // Maps y to height - y; without a view it merely negates y.
    return QTransform(1, 0, 0, -1, 0, view ? view->height() : 0);
}

void OVLAudioWaveformCell::updateCachedPathInRect(const QRectF &frame)
{
    // Cleared first, so a cell without samples ends up with an empty path, which the draw methods
    // skip.
    mCachedPath = QPainterPath();
    if (mNumSamples > 0) {
        const QTransform t = frameTransform(frame);
        mCachedPath = OVLAudioWaveformView::copyPathForSamples(mSamples.data(), mNumSamples,
                                                               OVLAudioWaveformView::kStyleMirrored, &t, false);
    }
    mWaveformNeedsUpdate = false;
}

void OVLAudioWaveformCell::drawWithFrame(QPainter &p, const QRectF &frame, const QWidget *view)
{
    // The painter is not flipped yet at this point, so the background rectangle is converted by
    // itself; drawWaveformInRect applies its own flip.
    if (mBackgroundColor.isValid())
        p.fillRect(plat::fromBottomLeft(frame, view ? view->height() : 0), mBackgroundColor);
    drawWaveformInRect(p, frame, view);
}

void OVLAudioWaveformCell::drawWaveformInRect(QPainter &p, const QRectF &frame, const QWidget *view)
{
    updateCachedPathInRect(frame);
    if (mCachedPath.isEmpty())
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Passing true combines the flip with the transform already on the painter instead of
    // replacing it, and save and restore keep it from leaking into later drawing.
    p.setWorldTransform(flip(view), true);
    p.fillPath(mCachedPath, mWaveformColor);
    p.restore();
}

OVLAudioWaveformShaderCell::OVLAudioWaveformShaderCell() = default;

void OVLAudioWaveformShaderCell::drawWaveformInRect(QPainter &p, const QRectF &f, const QWidget *view)
{
    updateCachedPathInRect(f);
    if (mCachedPath.isEmpty())
        return;
    // The gradient line is in the same unflipped coordinates as the path, so the flip below turns
    // both together and the start colour appears at the bottom on screen.
    QLinearGradient shading(QPointF(f.x() + f.width() / 2, f.y()), QPointF(f.x() + f.width() / 2, f.y() + f.height()));
    shading.setColorAt(0, mStartColor);
    shading.setColorAt(1, mEndColor);
    shading.setSpread(QGradient::PadSpread);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setWorldTransform(flip(view), true);
    p.fillPath(mCachedPath, shading);
    p.restore();
}

void OVLAudioWaveformGraphCell::updateCachedPathInRect(const QRectF &frame)
{
    mCachedPath = QPainterPath();
    if (mNumSamples > 0) {
        const QTransform t = frameTransform(frame);
        // Unmirrored, the path is an open line along the values; mirrored, it is a closed outline.
        mCachedPath = OVLAudioWaveformView::copyPathForSamples(
            mSamples.data(), mNumSamples,
            mMirrored ? OVLAudioWaveformView::kStyleMirrored : OVLAudioWaveformView::kStyleTopEdge, &t, false);
    }
    mWaveformNeedsUpdate = false;
}

void OVLAudioWaveformGraphCell::drawWaveformInRect(QPainter &p, const QRectF &frame, const QWidget *view)
{
    updateCachedPathInRect(frame);
    if (mCachedPath.isEmpty())
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setWorldTransform(flip(view), true);
    QPen pen(mWaveformColor, 1);
    // A cosmetic pen stays one pixel wide whatever transform the painter carries.
    pen.setCosmetic(true);
    p.strokePath(mCachedPath, pen);
    p.restore();
}

// ---- view

QPainterPath OVLAudioWaveformView::copyPathForSamples(const float *s, uint32_t n, uint32_t style,
                                                      const QTransform *transform, bool highToLow)
{
    QPainterPath path;
    if (n == 0 || !s)
        return path;
    const QTransform t = transform ? *transform : QTransform();
    // Value i sits at (i + 1) / n, except the first at 0: nothing lands on 1 / n.
    auto x = [n](uint32_t i) { return i == 0 ? 0.0f : float(i + 1) / float(n); };
    auto pt = [&](float px, float py) { return t.map(QPointF(px, finite(py))); };
    const bool mirrored = style == kStyleMirroredClosed || style == kStyleMirrored || style == kStyleMirroredOpen;
    const bool closed = style == kStyleMirroredClosed || style == kStyleMirrored;
    if (!highToLow) {
        // For four values the x positions are 0, 0.5, 0.75 and 1. The top edge visits them in that
        // order, then the mirrored edge returns through 1, 0.75 and 0.5 with negated values. It
        // stops at index 1, so closing the path leads straight back to the first point, and the
        // unsigned counter never passes below zero.
        path.moveTo(pt(x(0), s[0]));
        for (uint32_t i = 1; i < n; ++i)
            path.lineTo(pt(x(i), s[i]));
        if (!mirrored)
            return path;
        for (uint32_t i = n - 1; i >= 1 && n >= 2; --i)
            path.lineTo(pt(x(i), -finite(s[i])));
    } else {
        // The reverse direction starts at the right end and runs down to index 1; the mirrored
        // edge then goes from index 0 back to the right. For four values that is x = 1, 0.75, 0.5,
        // then 0, 0.5, 0.75, 1. The test for n >= 3 keeps n - 2 from wrapping around for a single
        // value.
        path.moveTo(pt(1.0f, s[n - 1]));
        for (uint32_t i = n >= 3 ? n - 2 : 0; i >= 1 && n >= 3; --i)
            path.lineTo(pt(x(i), s[i]));
        if (!mirrored)
            return path;
        for (uint32_t i = 0; i < n; ++i)
            path.lineTo(pt(x(i), -finite(s[i])));
    }
    if (closed)
        path.closeSubpath();
    return path;
}

OVLAudioWaveformView::OVLAudioWaveformView(QWidget *parent) : QWidget(parent)
{
    mCellFactory = [] { return std::make_unique<OVLAudioWaveformCell>(); };
    // Must be zero before setResolution, which adopts a value at once only while no positive one
    // is in effect.
    mCurrentResolution = 0;
    setResolution(1.0f);
    // Qt then no longer clears the widget before painting, so drawRect has to cover the whole
    // dirty area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Each resize restarts this timer, so it fires once resizing has paused. The flag is cleared
    // before the hook runs, and the final update repaints at the restored resolution.
    mLiveResizeEnd.setSingleShot(true);
    mLiveResizeEnd.setInterval(150);
    connect(&mLiveResizeEnd, &QTimer::timeout, this, [this] {
        mInLiveResize = false;
        viewDidEndLiveResize();
        update();
    });
}

OVLAudioWaveformView::~OVLAudioWaveformView() = default;

void OVLAudioWaveformView::setCellClass(std::type_index type, CellFactory factory)
{
    if (type == mCellClass || !factory)
        return;
    mCellClass = type;
    // The new factory has to be in place before setNumCells, which uses it to build the
    // replacements.
    mCellFactory = std::move(factory);
    mCells.clear();
    setNumCells(uint32_t(mTrackSamples.size()));
}

void OVLAudioWaveformView::setNumCells(uint32_t count)
{
    // Surplus cells stay when the number of tracks falls; drawing loops over the tracks and so
    // passes them by.
    while (mCells.size() < count)
        mCells.push_back(mCellFactory());
}

void OVLAudioWaveformView::setSamples(const QList<QByteArray> &tracks)
{
    mTrackSamples = tracks;
    mNeedsUpdate = true;
    setNumCells(uint32_t(mTrackSamples.size()));
}

void OVLAudioWaveformView::setResolution(float resolution)
{
    mResolution = resolution;
    // Written as a negation so that NaN, too, counts as no resolution in effect.
    if (!(mCurrentResolution > 0))
        mCurrentResolution = resolution;
}

void OVLAudioWaveformView::setNormalizations(const QList<float> &normalizations)
{
    // The length must match the cells, which can outnumber the current tracks because cells are
    // not removed when tracks are.
    if (size_t(normalizations.size()) != mCells.size())
        return;
    for (size_t i = 0; i < mCells.size(); ++i)
        mCells[i]->setWaveformTransform(QTransform::fromScale(1, normalizations[qsizetype(i)]));
    mNeedsUpdate = true;
    update();
}

QRectF OVLAudioWaveformView::waveformRect() const
{
    return boundsBL();
}

void OVLAudioWaveformView::fillRectBL(QPainter &p, const QRectF &r, const QColor &color) const
{
    if (color.isValid())
        p.fillRect(plat::fromBottomLeft(r, height()), color);
}

void OVLAudioWaveformView::drawImageBL(QPainter &p, const QRectF &r, const QImage &image) const
{
    if (!image.isNull() && !r.isEmpty())
        p.drawImage(plat::fromBottomLeft(r, height()), image);
}

void OVLAudioWaveformView::drawBackgroundInRect(QPainter &p, const QRectF &r)
{
    fillRectBL(p, r, mBackgroundColor);
}

void OVLAudioWaveformView::drawWaveformBackgroundInRect(QPainter &p, const QRectF &r)
{
    const QRectF area = r.intersected(waveformRect());
    if (!area.isEmpty())
        fillRectBL(p, area, mWaveformBGColor);
}

void OVLAudioWaveformView::drawWaveformAtIndex(QPainter &p, int index, const QRectF &)
{
    // The cell gets the full waveform rectangle rather than the dirty part, since its path is
    // scaled to the frame. All tracks therefore overlie one another in the same area.
    if (index >= 0 && size_t(index) < mCells.size())
        mCells[size_t(index)]->drawWithFrame(p, waveformRect(), this);
}

void OVLAudioWaveformView::drawWaveformsInRect(QPainter &p, const QRectF &r)
{
    for (int i = 0; i < mTrackSamples.size(); ++i)
        drawWaveformAtIndex(p, i, r);
}

void OVLAudioWaveformView::updateLowResSamples(const float *s, uint32_t n)
{
    const double w = waveformRect().width();
    const double r = mCurrentResolution;
    const double wanted = std::max(0.0, w * r);
    // A width of 300 at resolution 2 asks for 600 values. The product is capped before the cast,
    // which would be undefined beyond the uint32_t range, and then limited to the number of input
    // samples.
    uint32_t m = wanted >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                          : uint32_t(std::floor(wanted));
    m = std::min(m, n);
    if (mLowResSamples.size() < m) {
        try {
            mLowResSamples.resize(m);
        } catch (const std::bad_alloc &) {
            mLowResSamplesCount = 0;
            return;
        }
    }
    // Input samples per output value: 44100 samples over 300 points at resolution 2 give 73.5.
    // With fewer samples than wanted, say 100 for 600, the quotient drops below 1 and is raised to
    // it, so the samples are copied one to one.
    const float step = std::max(1.0f, (float(n) / float(w)) / float(r));
    std::fill_n(mLowResSamples.data(), m, 0.0f);
    if (step == 1.0f) {
        for (uint32_t i = 0; i < m; ++i)
            mLowResSamples[i] = finite(s[i]);
    } else {
        for (uint32_t i = 0; i < m; ++i) {
            // Flooring both ends makes neighbouring runs meet without overlap: at a step of 73.5,
            // value 0 covers samples 0 to 72 and value 1 covers 73 to 146. The end is limited to n
            // because rounding could carry it past the input.
            const double a = std::floor(std::max(0.0f, float(i) * step));
            const double b = std::min(std::floor(std::max(0.0, a + double(step))), double(n));
            // The signed value of largest magnitude; the first of equal ones.
            float best = 0;
            // A run of 0.2, -0.9, 0.5 yields -0.9, so short peaks survive the reduction.
            for (double k = a; k < b; ++k) {
                const float v = finite(s[size_t(k)]);
                if (std::fabs(v) > std::fabs(best))
                    best = v;
            }
            mLowResSamples[i] = best;
        }
    }
    mLowResSamplesCount = m;
}

void OVLAudioWaveformView::updateCellsInRect(const QRectF &)
{
    std::vector<float> aligned;
    for (int i = 0; i < mTrackSamples.size(); ++i) {
        if (size_t(i) >= mCells.size())
            break;
        const QByteArray &track = mTrackSamples[i];
        if (track.size() < 4 || !track.constData())
            continue;
        // Bytes beyond the last whole float are dropped by the division.
        const uint32_t n = uint32_t(std::min<qsizetype>(track.size() / 4, std::numeric_limits<uint32_t>::max()));
        const float *values = reinterpret_cast<const float *>(track.constData());
        // A QByteArray can wrap memory that is not aligned for float, and reading it through a
        // float pointer would then be undefined, so such data is copied first.
        if (reinterpret_cast<quintptr>(values) % alignof(float) != 0) {
            aligned.resize(n);
            std::memcpy(aligned.data(), track.constData(), size_t(n) * 4);
            values = aligned.data();
        }
        updateLowResSamples(values, n);
        // The cell copies the values, which lets one reduction buffer serve the tracks in turn.
        mCells[size_t(i)]->setSamples(mLowResSamples.data(), mLowResSamplesCount);
    }
    mNeedsUpdate = false;
}

QRect OVLAudioWaveformView::snapshotRect() const
{
    // Used both to cut the snapshot out of the layer and to place it later, so the two positions
    // agree.
    const QRectF wr = waveformRect();
    return plat::fromBottomLeft(QRectF(std::ceil(wr.x()), std::ceil(wr.y()), wr.width(), wr.height()), height())
        .toRect();
}

void OVLAudioWaveformView::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    drawRect(p, plat::fromBottomLeft(QRectF(event->rect()), height()));
}

void OVLAudioWaveformView::drawUncached(QPainter &p, const QRectF &r)
{
    // The base line goes over the backgrounds and under the waveforms, and is left out during a
    // live resize.
    drawBackgroundInRect(p, boundsBL());
    drawWaveformBackgroundInRect(p, r);
    if (!mInLiveResize)
        drawBaseLine(p);
    drawWaveformsInRect(p, r);
}

void OVLAudioWaveformView::drawRect(QPainter &p, const QRectF &r)
{
    fillRectBL(p, r, palette().color(QPalette::Window));
    // Dropping the pixmap here forces the path below that draws everything anew from the refilled
    // cells.
    if (mNeedsUpdate) {
        mCachedImage = QPixmap();
        updateCellsInRect(r);
    }
    if (!mCachedImage.isNull() && mCachesDrawing) {
        drawBackgroundInRect(p, boundsBL());
        drawWaveformBackgroundInRect(p, r);
        // Drawing into a rectangle scales the pixmap to it. During a live resize the update flag
        // is set only at the start and the end, so repaints in between stretch the snapshot
        // instead of reducing the samples again.
        p.drawPixmap(snapshotRect(), mCachedImage);
        return;
    }
    // A widget without area cannot have a usable layer, so it is drawn directly, as when caching
    // is off.
    if (!mCachesDrawing || width() <= 0 || height() <= 0) {
        drawUncached(p, r);
        return;
    }
    // Drawn off screen first so that the waveform rectangle's pixels can be kept.
    const qreal dpr = devicePixelRatioF();
    // The layer is sized in device pixels: 300 by 100 at a ratio of 1.5 becomes 450 by 150.
    // Setting the ratio on it lets the painter go on using widget coordinates.
    QPixmap layer(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))));
    layer.setDevicePixelRatio(dpr);
    layer.fill(Qt::transparent);
    {
        // All of it, whatever was asked for: the whole waveform area is kept from this layer.
        QPainter lp(&layer);
        drawUncached(lp, boundsBL());
    }
    const QRect snap = snapshotRect();
    if (!snap.isEmpty()) {
        // QPixmap::copy takes device pixels, so the snapshot rectangle is scaled by the ratio
        // first.
        const QRect pixels(QPoint(int(std::lround(snap.x() * dpr)), int(std::lround(snap.y() * dpr))),
                           QSize(int(std::lround(snap.width() * dpr)), int(std::lround(snap.height() * dpr))));
        mCachedImage = layer.copy(pixels);
        mCachedImage.setDevicePixelRatio(dpr);
    }
    mNeedsUpdate = false;
    p.drawPixmap(0, 0, layer);
}

void OVLAudioWaveformView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Only a shown view is resized live; sizing before showing is set-up.
    if (!isVisible())
        return;
    if (!mInLiveResize) {
        // Set before the hook runs, and only on the first resize of a series; later ones merely
        // restart the timer.
        mInLiveResize = true;
        viewWillStartLiveResize();
    }
    mLiveResizeEnd.start();
}

void OVLAudioWaveformView::viewWillStartLiveResize()
{
    // A live-resize resolution of zero or less leaves the current one in effect.
    if (mLiveResizeResolution > 0)
        mCurrentResolution = mLiveResizeResolution;
    mNeedsUpdate = true;
}

void OVLAudioWaveformView::viewDidEndLiveResize()
{
    // Also the point where a value given to setResolution earlier finally takes effect.
    mCurrentResolution = mResolution;
    mNeedsUpdate = true;
}
