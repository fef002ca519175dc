/*
 * Binds an audio model to a waveform view and keeps the two in step through observers, timers and
 * undo notifications. setAudioEditor lets go of the previous model, then observes the new one and,
 * if it has loaded, gives it a peak envelope. While a peak pass runs, one timer copies its growing
 * maxima into the model, and a queued call ends the pass. A second timer follows playback, started
 * and stopped by the model's key changes. Undo and redo lead to a redraw and to fresh positions
 * for the delegate, converted to relative indexes.
 */
#include "OVLAudioEditorView.h"

#include "OVLAudioEditor.h"
#include "OVLEditorCells.h"
#include "OVLPeakEnvelope.h"
#include "NotificationCenter.h"
#include "OVLAudioMarker.h"
#include "UndoManager.h"

#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {
// The static lives inside the function so that it is built on first use, which lets setFactory run
// at any point of start-up.
OVLAudioEditorView::Factory &factory()
{
    static OVLAudioEditorView::Factory f;
    return f;
}
} // namespace

OVLAudioEditorView *OVLAudioEditorView::create(QWidget *parent)
{
    // Both an empty factory and one that returns null fall through to the plain class, so create
    // never returns null.
    if (factory())
        if (OVLAudioEditorView *view = factory()(parent))
            return view;
    return new OVLAudioEditorView(parent);
}

void OVLAudioEditorView::setFactory(Factory f)
{
    factory() = std::move(f);
}

int OVLAudioEditorView::sLiveViews = 0;

OVLAudioEditorView::OVLAudioEditorView(QWidget *parent)
    : OVLAudioWaveformView(parent), mSharedImages(OVLSharedEditorImages::sharedImages())
{
    ++sLiveViews;
    setCellClass<OVLAudioWaveformShaderCell>();
    mHighLevelUpdateTimer.setInterval(200);
    connect(&mHighLevelUpdateTimer, &QTimer::timeout, this, &OVLAudioEditorView::highLevelUpdateTick);
    setupScroller();
    mPlaybackUpdateTimer.setInterval(62); // 1/16 s, to the millisecond
    connect(&mPlaybackUpdateTimer, &QTimer::timeout, this, &OVLAudioEditorView::playbackUpdate);
    loadColors();
    setupInteraction();
}

OVLAudioEditorView::~OVLAudioEditorView()
{
    teardownInteraction();
    // Joins a running pass before the view's object goes, so its hand-over finds none.
    mSampleUpdateDelegate = nullptr;
    mPeaks.reset();
    // Undo steps and observers that call back into this view go with it.
    if (mEditor && mEditor->undoManager())
        mEditor->undoManager()->removeAllActionsWithTarget(this);
    if (mEditor && mPlayingObserver)
        mEditor->removeKeyObserver(mPlayingObserver);
    observeUndoManager(false);
    // The constructor raised the count, so it reaches 0 only with the last view. mSharedImages
    // still holds its reference here, because members are destroyed after this body.
    if (--sLiveViews == 0)
        OVLSharedEditorImages::deallocateSharedImages();
}

void OVLAudioEditorView::setColor(const QColor &color, const QString &key)
{
    if (color.isValid())
        mColors.insert(key, color);
}

void OVLAudioEditorView::addHighlightColor(const QColor &color, int blendMode, const QString &region)
{
    if (color.isValid())
        mHighlights[region].append({color, blendMode});
}

void OVLAudioEditorView::loadColors()
{
    setColor(QColor::fromRgbF(0.8f, 0.8f, 0.8f), "backgroundColor");
    setColor(Qt::white, "waveformBackgroundColor");
    setColor(QColor(40, 90, 160), "trackOneColor");
    setColor(QColor(40, 130, 70), "trackTwoColor");
}

std::unique_ptr<QVOverlayCell> OVLAudioEditorView::makeOverlayCell() const
{
    return std::make_unique<OVLAudioEditorOverlayCell>();
}

void OVLAudioEditorView::paintEvent(QPaintEvent *)
{
    // Until the waveform drawing exists: the background, the waveform area and each track's
    // centre line in its colour.
    QPainter p(this);
    p.fillRect(rect(), colorForKey("backgroundColor"));
    const QRect wave = rect().adjusted(4, 4, -4, -4);
    if (wave.isEmpty())
        return;
    p.fillRect(wave, colorForKey("waveformBackgroundColor"));
    // Each track gets half the height, with its line at the middle of that half: a widget 100 high
    // has a waveform area of 92, so half is 46 and the lines start at y 27 and 73.
    const int half = wave.height() / 2;
    p.fillRect(QRect(wave.x(), wave.y() + half / 2, wave.width(), 2), colorForKey("trackOneColor"));
    p.fillRect(QRect(wave.x(), wave.y() + half + half / 2, wave.width(), 2), colorForKey("trackTwoColor"));
}

void OVLAudioEditorView::setAudioEditor(std::shared_ptr<OVLAudioEditor> model)
{
    // mTrackCount stays 0 while a model is still loading, so handing in the same model again after
    // loading goes through the full binding below. A repeat after that only redraws and keeps the
    // peaks, zoom and observers.
    if (model && model == mEditor && mTrackCount > 0) {
        setCachesDrawing(false);
        update();
        return;
    }
    // The pass is cancelled and its envelope dropped while mEditor still names the old model, and
    // the observers leave that model before the pointer moves on.
    cancelHighLevelSamplesUpdate();
    mPeaks.reset();
    // The playing state is observed on the bound model only.
    if (mEditor && mPlayingObserver)
        mEditor->removeKeyObserver(mPlayingObserver);
    mPlayingObserver = 0;
    observeUndoManager(false);
    mEditor = std::move(model);
    mTrackCount = 0;
    if (mEditor) {
        mPlayingObserver = mEditor->addKeyObserver([this](const QString &key) { observeKey(key); });
        setNumCells(uint32_t(std::max(0, mEditor->trackCount())));
        if (!mEditor->isLoading()) {
            // A count of 0 becomes 1 and a count of 6 becomes 2. The result is above 0 for each
            // loaded model, which the early return at the top relies on.
            mTrackCount = uint32_t(std::clamp(mEditor->trackCount(), 1, 2));
            mPeaks = std::make_unique<OVLPeakEnvelope>(mEditor);
            observeUndoManager(true);
        }
    }
    mZoomLevel = 0;
    mScrollBar->setFloatValue(0, 1);
    scrollerChanged();
    setNormalizationNeedsUpdate(true);
    setCachesDrawing(false);
    update();
}

uint32_t OVLAudioEditorView::numHighLevelSamples() const
{
    // Without a loaded model there is no envelope, and the sample getters answer with 0, an empty
    // array or null instead.
    return mPeaks ? mPeaks->bucketCount() : 0;
}

uint32_t OVLAudioEditorView::numHighLevelSamplesCompleted() const
{
    return mPeaks ? mPeaks->completed() : 0;
}

float OVLAudioEditorView::highLevelSampleRatio() const
{
    return mPeaks ? mPeaks->ratio() : 0.0f;
}

void OVLAudioEditorView::updateHighLevelSamplesWithDelegate(OVLAudioEditorViewSampleUpdateDelegate *delegate)
{
    if (!mPeaks || mPeaks->isRunning())
        return;
    const uint32_t n = mPeaks->bucketCount();
    // The last four buckets may be open: with 1000 buckets, 996 completed count as finished and no
    // pass starts. The test n >= 4 keeps the unsigned n - 4 from wrapping, so with 3 buckets a
    // pass starts whatever is completed.
    if (n >= 4 && mPeaks->completed() >= n - 4) {
        if (mDelegate)
            mDelegate->editorViewDidFinishSampleUpdate(this);
    } else {
        mSampleUpdateDelegate = delegate;
        if (mSampleUpdateDelegate)
            mSampleUpdateDelegate->editorViewDidBeginSampleUpdate(this);
        mHighLevelUpdateTimer.start();
        mLoading = true;
        // The callback holds a QPointer, which turns null when the view is destroyed. It is tested
        // again inside the queued call, since the view can go while that call waits.
        QPointer<OVLAudioEditorView> self(this);
        // The end reaches the view on the main thread, or nothing when the view is gone.
        mPeaks->start([self] {
            QMetaObject::invokeMethod(
                self.data(), [self] { if (self) self->didFinishSampleUpdate(); }, Qt::QueuedConnection);
        });
    }
    setSamplesNeedUpdate(true);
    update();
}

void OVLAudioEditorView::cancelHighLevelSamplesUpdate()
{
    mSampleUpdateDelegate = nullptr;
    if (mPeaks)
        mPeaks->cancel();
    mLoading = false;
}

void OVLAudioEditorView::highLevelUpdateTick()
{
    if (mEditor && mPeaks) {
        for (uint32_t t = 0; t < std::min<uint32_t>(mTrackCount, 2); ++t) {
            const float max = mPeaks->trackMax(int(t));
            // The native maximum keeps the measured peak while the other is capped at full scale:
            // a peak of 1.3 is stored as 1.3 and as 1.0.
            mEditor->setSamplesNativeMax(max, t);
            mEditor->setMaxAfterNormalization(std::min(1.0f, max), t);
        }
    }
    if (mSampleUpdateDelegate)
        mSampleUpdateDelegate->editorViewDidUpdateSamples(this);
    waveformEdited();
    setNormalizationNeedsUpdate(true);
}

void OVLAudioEditorView::didFinishSampleUpdate()
{
    if (mEditor && mPeaks) {
        // A pass that wrote three buckets or fewer updates the native maximum but leaves the
        // maximum after normalization as it was.
        const bool enough = mPeaks->writtenInLastRun() > 3;
        for (uint32_t t = 0; t < mTrackCount; ++t) {
            const float max = mPeaks->trackMax(int(t));
            mEditor->setSamplesNativeMax(max, t);
            if (enough)
                mEditor->setMaxAfterNormalization(std::min(1.0f, max), t);
        }
    }
    if (auto *delegate = mSampleUpdateDelegate)
        delegate->editorViewDidFinishSampleUpdate(this);
    mHighLevelUpdateTimer.stop();
    waveformEdited();
    setNormalizationNeedsUpdate(true);
    update();
    mSampleUpdateDelegate = nullptr;
    mLoading = false;
}

QByteArray OVLAudioEditorView::samplesForTrack(int track) const
{
    return mPeaks ? mPeaks->samplesForTrack(track) : QByteArray();
}

QByteArray OVLAudioEditorView::samplesCacheForTrack(int track, bool networkOrder) const
{
    return mPeaks ? mPeaks->samplesCacheForTrack(track, networkOrder) : QByteArray();
}

void OVLAudioEditorView::setSamplesCache(const QByteArray &data, int track, bool networkOrder)
{
    if (mPeaks)
        mPeaks->setSamplesCache(data, track, networkOrder);
}

std::shared_ptr<const std::vector<float>> OVLAudioEditorView::waveformApproximation() const
{
    return mPeaks ? mPeaks->approximation() : nullptr;
}

void OVLAudioEditorView::waveformEdited()
{
    mWaveformChanged = true;
    updateWaveForm();
}

void OVLAudioEditorView::updateWaveForm()
{
    setSamplesNeedUpdate(true);
    update();
}

void OVLAudioEditorView::observeKey(const QString &key)
{
    if (key == QLatin1String("playing") || key == QLatin1String("paused")) {
        // Both keys are handled alike by asking the model for its state, so it does not matter
        // which of them arrives. Stopped is tested before paused, so a paused flag on a stopped
        // model has no effect.
        if (!mEditor->isPlaying()) {
            // A fade preview ends with playback: later presses and handles act as usual again.
            setPlayingFadeRegion(false);
            setSyncsViewToPlaybackLocation(true);
            stopPlaybackUpdates();
        } else if (mEditor->isPaused()) {
            stopPlaybackUpdates();
        } else {
            startPlaybackUpdates();
        }
        setNormalizationNeedsUpdate(true);
    }
    update();
}

void OVLAudioEditorView::startPlaybackUpdates()
{
    // Real-time display needs full zoom, compared exactly: at 0.99 only the timer runs.
    if (mZoomLevel == 1.0f && mEditor && mEditor->isPlaying() && !mEditor->isPaused())
        startRealTimeDisplay();
    mPlaybackUpdateTimer.start();
    setNeedsTrackingRectsUpdate(true);
    update();
}

void OVLAudioEditorView::stopPlaybackUpdates()
{
    stopRealTimeDisplay();
    mPlaybackUpdateTimer.stop();
    if (mDelegate)
        mDelegate->durationChanged(this);
    setNeedsTrackingRectsUpdate(true);
    update();
    setSyncsViewToPlaybackLocation(true);
}

void OVLAudioEditorView::startRealTimeDisplay()
{
    mRealTimeDisplay = true;
    if (mEditor)
        mEditor->setBuffersRealtimeAudio(true);
    horizontalScroller()->setEnabled(false);
    updateCaching();
}

void OVLAudioEditorView::stopRealTimeDisplay()
{
    mRealTimeDisplay = false;
    if (mEditor)
        mEditor->setBuffersRealtimeAudio(false);
    horizontalScroller()->setEnabled(mZoomLevel > 0);
    updateCaching();
}

void OVLAudioEditorView::updateCaching()
{
    setCachesDrawing(!mRealTimeDisplay);
}

void OVLAudioEditorView::observeUndoManager(bool observe)
{
    auto &center = plat::NotificationCenter::defaultCenter();
    // Old tokens go first, so repeated calls never register twice, and calling with false is a
    // plain removal that also works without a model.
    for (const uint64_t token : mUndoObservers)
        center.removeObserver(token);
    mUndoObservers.clear();
    if (!observe || !mEditor || !mEditor->undoManager())
        return;
    const void *manager = mEditor->undoManager().get();
    mUndoObservers.push_back(center.addObserver(plat::kUndoManagerDidUndoChangeNotification, manager,
                                                [this](const plat::Notification &) { didUndo(); }));
    mUndoObservers.push_back(center.addObserver(plat::kUndoManagerDidRedoChangeNotification, manager,
                                                [this](const plat::Notification &) { didRedo(); }));
}

void OVLAudioEditorView::updateDelegatePlaybackLocation()
{
    if (mDelegate && mEditor)
        mDelegate->editorViewDidUpdatePlaybackLocation(this, relativeIndexWithAbsoluteIndex(mEditor->playbackLocation()));
}

void OVLAudioEditorView::updateDelegateMarkers()
{
    if (!mDelegate || !mEditor)
        return;
    // Markers inside one of these regions are left out. The others are sent as copies because
    // their location is rewritten: with frames 100 to 199 removed, a marker at 250 is reported at
    // 150 while the model's own stays at 250.
    const auto regions = effectiveRegions();
    std::vector<std::shared_ptr<OVLAudioMarker>> out;
    for (const auto &marker : mEditor->markers()) {
        const bool skipped = std::any_of(regions.begin(), regions.end(),
                                         [&](const auto &r) { return r->containsLocation(marker->location()); });
        if (skipped)
            continue;
        auto copy = marker->copy();
        copy->setLocation(relativeIndexWithAbsoluteIndex(marker->location()));
        out.push_back(std::move(copy));
    }
    mDelegate->editorViewDidUpdateMarkers(this, out);
}

void OVLAudioEditorView::updateDelegateRegions()
{
    if (mDelegate && mEditor) {
        // Only the two outer entries are reported: one region gives one entry, three give the
        // first and the last, and none gives an empty list, which still reaches the delegate.
        const auto &list = mEditor->skippedRegions();
        std::vector<std::shared_ptr<OVLAudioRegion>> out;
        if (!list.empty())
            out.push_back(relativeRegionWithAbsoluteRegion(*list.front()));
        if (list.size() > 1)
            out.push_back(relativeRegionWithAbsoluteRegion(*list.back()));
        mDelegate->editorViewDidUpdateRegions(this, out);
    }
    updateDelegatePlaybackLocation();
    updateDelegateMarkers();
}

void OVLAudioEditorView::didUndo()
{
    waveformEdited();
    updateDelegateMarkers();
    updateDelegateRegions();
    updateDelegatePlaybackLocation();
}

void OVLAudioEditorView::didRedo()
{
    // Only a playing model is stopped: stopping a stopped one moves its playback location.
    if (mEditor && mEditor->isPlaying())
        mEditor->stopPlayback();
    // Redo needs the same refresh as undo. It comes after the stop so that the delegate gets the
    // location the stop leaves behind.
    didUndo();
}
