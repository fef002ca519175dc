#pragma once
// The overview strip of the editor document: the whole recording at once, acting as the editor
// view's scroller, with the skipped regions, the markers and the playback needle drawn over the
// waveforms, and the track colours taken from the user's editor colours (kept current).
//
// Until a duration is set nothing is drawn for regions, markers or the needle: every position is
// a fraction of it. Main thread only.
#include "OVLAudioEditorOverview.h"

#include <QColor>
#include <QList>
#include <QRectF>

#include <cstdint>
#include <memory>
#include <vector>

class OVLAudioMarker;
class OVLAudioRegion;
class QVEditorSettingsSource;

class QVAudioEditorOverView : public OVLAudioEditorOverview {
    Q_OBJECT
public:
    explicit QVAudioEditorOverView(QWidget *parent = nullptr);
    ~QVAudioEditorOverView() override;

    // The base class takes them; new cells get their colours.
    void setSamples(const QList<QByteArray> &tracks);

    using Regions = std::vector<std::shared_ptr<OVLAudioRegion>>;
    using Markers = std::vector<std::shared_ptr<OVLAudioMarker>>;
    // Kept as given (the document hands over copies); redisplay every time.
    void setRegions(const Regions &regions);
    void setMarkers(const Markers &markers);
    const Regions &regions() const { return mRegions; }
    const Markers &markers() const { return mMarkers; }
    // Redisplays only when the needle's rectangle changes.
    void setPlaybackLocation(int64_t frame);
    int64_t playbackLocation() const { return mPlaybackLocation; }
    // Frames of the strip's timeline; stored only.
    void setDuration(int64_t frames) { mDuration = frames; }
    int64_t duration() const { return mDuration; }

    void setRegionColor(const QColor &color) { mRegionColor = color; }
    QColor regionColor() const { return mRegionColor; }
    void setMarkerColor(const QColor &color) { mMarkerColor = color; }
    QColor markerColor() const { return mMarkerColor; }
    void setPlaybackIndicatorColor(const QColor &color) { mPlaybackIndicatorColor = color; }
    QColor playbackIndicatorColor() const { return mPlaybackIndicatorColor; }

    // Bottom-left coordinates; empty while there is no duration.
    QRectF playbackIndicatorRectForLocation(int64_t frame) const;
    QRectF playbackIndicatorRect() const { return mPlaybackIndicatorRect; }
    QRectF regionRect(const OVLAudioRegion &region) const;
    QRectF markerRect(const OVLAudioMarker &marker) const;

    void registerObservers();
    void unregisterObservers();
    void updateWaveformColors();
    // Redisplays requested so far (for tests that count them).
    int redisplayCount() const { return mRedisplayCount; }

protected:
    void drawBGInRect(QPainter &painter, const QRectF &rect) override;

private:
    void redisplay();

    Regions mRegions;
    Markers mMarkers;
    int64_t mPlaybackLocation = 0;
    int64_t mDuration = 0;
    QColor mPlaybackIndicatorColor = Qt::black;
    QColor mMarkerColor = Qt::gray;
    QColor mRegionColor = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.25f);
    QRectF mPlaybackIndicatorRect;
    QVEditorSettingsSource *mObserved = nullptr;
    QList<int> mTokens;
    int mRedisplayCount = 0;
};
