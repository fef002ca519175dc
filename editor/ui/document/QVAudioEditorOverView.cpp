/*
 * Paints the skipped regions, the markers and the playback needle on the overview strip and keeps
 * its waveform colours in step with the editor settings. Each position is turned into a rectangle
 * as a fraction of mDuration, so the duration has to be set before the setter that asks for a
 * redraw. The setters store their values and request a repaint; drawBGInRect works out the
 * rectangles afresh and remembers the needle's, which setPlaybackLocation compares against later.
 * Settings observers registered in the constructor call updateWaveformColors until the destructor
 * removes them.
 */
#include "QVAudioEditorOverView.h"

#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "QVEditorSettings.h"
#include "QVUtils.h"

#include <QPainter>

#include <cmath>

namespace {

const char *const kObservedKeyPaths[] = {
    "editorSettings.backgroundColor", "editorSettings.waveformBackgroundColor",
    "editorSettings.trackOneColor",   "editorSettings.trackOneSecondaryColor",
    "editorSettings.trackTwoColor",   "editorSettings.trackTwoSecondaryColor",
};

} // namespace

QVAudioEditorOverView::QVAudioEditorOverView(QWidget *parent) : OVLAudioEditorOverview(parent)
{
    registerObservers();
    updateWaveformColors();
}

QVAudioEditorOverView::~QVAudioEditorOverView()
{
    unregisterObservers();
}

void QVAudioEditorOverView::setSamples(const QList<QByteArray> &tracks)
{
    OVLAudioEditorOverview::setSamples(tracks);
    updateWaveformColors();
}

void QVAudioEditorOverView::redisplay()
{
    ++mRedisplayCount;
    update();
}

void QVAudioEditorOverView::setRegions(const Regions &regions)
{
    // The vectors hold shared pointers, so this compares identities and not the regions' contents.
    // The redraw is asked for even when they match, because a region may have changed in place or
    // setDuration, which does not repaint, may have run just before.
    if (regions != mRegions)
        mRegions = regions;
    redisplay();
}

void QVAudioEditorOverView::setMarkers(const Markers &markers)
{
    if (markers != mMarkers)
        mMarkers = markers;
    redisplay();
}

void QVAudioEditorOverView::setPlaybackLocation(int64_t frame)
{
    if (frame == mPlaybackLocation)
        return;
    mPlaybackLocation = frame;
    // The comparison is with the rectangle stored by the last paint, not with the previous frame,
    // so small steps that round to the same pixel cost no repaint, yet add up until the needle
    // really moves.
    if (playbackIndicatorRectForLocation(frame) != mPlaybackIndicatorRect)
        redisplay();
}

QRectF QVAudioEditorOverView::playbackIndicatorRectForLocation(int64_t frame) const
{
    if (mDuration <= 0)
        return {};
    const QRectF w = waveformRect();
    // The needle is 5 wide, and taking off 2.5 centres it. Frame 500 of 1000 on a strip at x 0,
    // 200 wide, gives ceil(97.5) = 98, so it spans 98 to 103 with its middle at 100.5, inside the
    // pixel column a marker at that frame fills.
    const float x = std::ceil(float(double(frame) / double(mDuration) * w.width() + w.x() - 2.5));
    return QRectF(x, float(w.y()), 5.0f, float(w.height()));
}

QRectF QVAudioEditorOverView::regionRect(const OVLAudioRegion &region) const
{
    if (mDuration <= 0)
        return {};
    const QRectF w = waveformRect();
    const double a = double(region.index()) / double(mDuration);
    const double b = double(region.end()) / double(mDuration);
    // Only the left edge is rounded; the width stays fractional. Frames 250 to 500 of 1000 on a
    // strip 200 wide start at 50 and are 50 wide.
    return QRectF(std::ceil(float(a * w.width() + w.x())), float(w.y()), float((b - a) * w.width()),
                  float(w.height()));
}

QRectF QVAudioEditorOverView::markerRect(const OVLAudioMarker &marker) const
{
    if (mDuration <= 0)
        return {};
    const QRectF w = waveformRect();
    const double m = double(marker.location()) / double(mDuration);
    return QRectF(std::ceil(float(m * w.width() + w.x() - 0.5)), float(w.y()), 1.0f, float(w.height()));
}

void QVAudioEditorOverView::drawBGInRect(QPainter &p, const QRectF &r)
{
    // Positions are fractions of the duration: without one there is nothing to place.
    if (mDuration > 0) {
        for (const auto &region : mRegions) {
            if (!region)
                continue;
            const QRectF rect = regionRect(*region);
            if (rect.intersects(r))
                fillRectBL(p, rect, mRegionColor);
        }
        for (const auto &marker : mMarkers) {
            if (!marker)
                continue;
            const QRectF rect = markerRect(*marker);
            if (rect.intersects(r))
                fillRectBL(p, rect, mMarkerColor);
        }
        // Stored even when it lies outside r, since setPlaybackLocation needs the rectangle that
        // belongs to the latest paint.
        mPlaybackIndicatorRect = playbackIndicatorRectForLocation(mPlaybackLocation);
        const QRectF &n = mPlaybackIndicatorRect;
        if (n.intersects(r)) {
            fillRectBL(p, n, QColor::fromRgbF(0.25f, 0.25f, 0.25f, 0.25f));
            const double mid = n.x() + n.width() / 2;
            p.save();
            QPen pen(QColor::fromRgbF(0.25f, 0.25f, 0.25f, 0.5f), 1.0);
            p.setPen(pen);
            // The rectangles count y from the bottom while QPainter counts from the top, so both
            // ends are flipped by hand here.
            p.drawLine(QPointF(mid, height() - n.y()), QPointF(mid, height() - (n.y() + n.height())));
            p.restore();
        }
    }
    // The base class paints last, so whatever it draws in this pass lands on top of the regions,
    // markers and needle.
    OVLAudioEditorOverview::drawBGInRect(p, r);
}

void QVAudioEditorOverView::registerObservers()
{
    if (mObserved)
        return;
    mObserved = QVEditorSettingsSource::shared();
    // The callbacks capture this, so their tokens must be removed before the view is gone.
    // Whichever key changes, all the colours are read again.
    for (const char *keyPath : kObservedKeyPaths)
        mTokens << mObserved->addObserver(QString::fromLatin1(keyPath),
                                          [this](const QString &, const QVariant &, const QVariant &) {
                                              updateWaveformColors();
                                          });
}

void QVAudioEditorOverView::unregisterObservers()
{
    if (mObserved)
        for (int token : std::as_const(mTokens))
            mObserved->removeObserver(token);
    mTokens.clear();
    mObserved = nullptr;
}

void QVAudioEditorOverView::updateWaveformColors()
{
    const QVariantMap settings = QVEditorSettingsSource::shared()->editorSettings();
    auto color = [&](const char *key) { return QVEditorSettingsSource::colorForKey(settings, QLatin1String(key)); };
    // The first cell takes the track one colours and any later cell those of track two.
    bool first = true;
    for (const auto &cell : cells()) {
        cell->setWaveformColor(color(first ? "trackOneColor" : "trackTwoColor"));
        if (auto *shader = dynamic_cast<OVLAudioWaveformShaderCell *>(cell.get()))
            shader->setSecondaryWaveformColor(color(first ? "trackOneSecondaryColor" : "trackTwoSecondaryColor"));
        first = false;
    }
    const QImage pattern = QVUtils::imageNamed(QStringLiteral("editor_overview_scroller_bg"));
    const QColor patternColor = pattern.isNull() ? QColor(Qt::lightGray) : QColor(pattern.pixelColor(0, 0));
    setWaveformBackgroundColor(patternColor);
    setBackgroundColor(patternColor);
    setNeedsUpdate(true);
    update();
}
