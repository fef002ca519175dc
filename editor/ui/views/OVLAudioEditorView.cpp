/*
 * Binds an audio model to a waveform view and passes most of the work to helper objects built in
 * the constructor: peak data, display samples, painting, playback, edits, gestures, normalization,
 * fades and region animation. Most methods are thin forwarders, so the behaviour is to be looked
 * for in the helpers. What stays here is the binding itself in setAudioEditor(), the undo and redo
 * observers, the colour tables and the reports to the delegate. The helpers refer back to the
 * view, so the order of construction and teardown matters.
 */
#include "OVLAudioEditorView.h"

#include "OVLAudioEditor.h"
#include "OVLAudioGraph.h"
#include "OVLEditorCells.h"
#include "OVLEditorViewControlRects.h"
#include "OVLEditorViewCursorAreas.h"
#include "OVLEditorViewEdits.h"
#include "OVLEditorViewGestures.h"
#include "OVLEditorViewMouseOverFades.h"
#include "OVLEditorViewNormalization.h"
#include "OVLEditorViewPainter.h"
#include "OVLEditorViewPeakPass.h"
#include "OVLEditorViewPlayback.h"
#include "OVLEditorViewRegionAnimation.h"
#include "OVLEditorViewSamples.h"
#include "OVLFormatters.h"
#include "OVLMirroredSlider.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPeakEnvelope.h"
#include "LocalizedString.h"
#include "NotificationCenter.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLDrawing.h"
#include "UndoManager.h"
#include "ViewGeometry.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {
OVLAudioEditorView::Factory &factory()
{
    // Built on first use, so setFactory() works even from another file's static initialiser.
    static OVLAudioEditorView::Factory f;
    return f;
}
} // namespace

// A missing factory and a factory that returns null both end in a plain OVLAudioEditorView, so the
// result is never null.
OVLAudioEditorView *OVLAudioEditorView::create(QWidget *parent)
{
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
    // A helper has to exist before those that are handed a reference to it. mPeakPass comes before
    // mDisplaySamples, which takes its envelope; the fades, cursor areas, region animation and
    // display samples come before mPainter, which the control rectangles and playback take in
    // turn.
    mPeakPass = std::make_unique<OVLEditorViewPeakPass>(*this);
    mNormalization = std::make_unique<OVLEditorViewNormalization>(*this);
    mMouseOverFades = std::make_unique<OVLEditorViewMouseOverFades>(*this);
    mRegionAnimation = std::make_unique<OVLEditorViewRegionAnimation>(*this);
    mDisplaySamples = std::make_unique<OVLEditorViewSamples>(*this, mPeakPass->envelope());
    // The first callback goes through the virtual drawRect(), so an override in a subclass takes
    // part. The second names the base class and reaches its drawing directly; through drawRect()
    // it would come straight back to the painter.
    OVLEditorViewPainter::Owner owner{
        [this](QPainter &p, const QRectF &dirty) { drawRect(p, dirty); },
        [this](QPainter &p, const QRectF &dirty) { OVLAudioWaveformView::drawRect(p, dirty); }};
    mCursorAreas = std::make_unique<OVLEditorViewCursorAreas>(*this);
    mPainter = std::make_unique<OVLEditorViewPainter>(*this, std::move(owner), *mMouseOverFades, *mCursorAreas,
                                                      *mRegionAnimation, *mDisplaySamples);
    mControlRects = std::make_unique<OVLEditorViewControlRects>(*this, *mPainter);
    // The callback leads through the view's own playbackUpdate(), which forwards to this same
    // helper.
    mPlayback = std::make_unique<OVLEditorViewPlayback>(*this, *mPainter, [this] { playbackUpdate(); });
    mEdits = std::make_unique<OVLEditorViewEdits>(*this);
    // Counts live views; the destructor that brings this back to 0 releases the shared images.
    ++sLiveViews;
    setCellClass<OVLAudioWaveformShaderCell>();
    setupScroller();
    loadColors();
    setupCells();
    setResolution(0.5f);
    mNormalization->setupSliders();
    setCachesDrawing(true);
    setMouseTracking(true);
    mGestures = std::make_unique<OVLEditorViewGestures>(*this);
}

// Ownership of the three cells passes to the painter. The two marker cells are separate objects,
// so state set on one does not show in the other.
void OVLAudioEditorView::setupCells()
{
    auto text = makeMarkerCell();
    auto selected = makeMarkerCell();
    mPainter->setupCells(std::move(text), std::move(selected), makeOverlayCell());
}

const QStringList &OVLAudioEditorView::frameImageNames()
{
    static const QStringList names{"lcdframe_topleft",       "lcdframe_topright",       "lcdframe_bottomleft",
                                   "lcdframe_bottomright",   "lcdframe_topleft_mask",   "lcdframe_topright_mask",
                                   "lcdframe_bottomleft_mask", "lcdframe_bottomright_mask", "lcdframe_left",
                                   "lcdframe_right",         "lcdframe_top",            "lcdframe_bottom"};
    return names;
}

void OVLAudioEditorView::resizeEvent(QResizeEvent *event)
{
    // The base class handles the new size first. The scroll bar follows the width only and keeps
    // its height.
    OVLAudioWaveformView::resizeEvent(event);
    mNormalization->layoutSliders();
    mScrollBar->resize(width(), mScrollBar->height());
}

OVLAudioEditorView::~OVLAudioEditorView()
{
    // A view closed while a region animates gives the model its own list back.
    animationEnded();
    // The gestures were built last, when the other helpers were in place, and so are taken down
    // before them.
    mGestures.reset();
    if (QLineEdit *field = markerNameField())
        field->disconnect(this);
    // Joins a running pass before the view's object goes, so its hand-over finds none.
    mPeakPass->dropEnvelope();
    // Undo steps and observers that call back into this view go with it.
    if (mEditor && mEditor->undoManager())
        mEditor->undoManager()->removeAllActionsWithTarget(this);
    // The observer captures this, and the model is held by shared pointer and can outlive the
    // view, so a leftover observer would call into a destroyed object.
    if (mEditor && mPlayingObserver)
        mEditor->removeKeyObserver(mPlayingObserver);
    observeUndoManager(false);
    if (--sLiveViews == 0)
        OVLSharedEditorImages::deallocateSharedImages();
}

// An invalid colour is ignored and leaves an earlier entry for the key in place; a valid one
// replaces it.
void OVLAudioEditorView::setColor(const QColor &color, const QString &key)
{
    if (color.isValid())
        mColors.insert(key, color);
}

// Unlike setColor(), repeated calls for one region add up: each appends a layer after the earlier
// ones.
void OVLAudioEditorView::addHighlightColor(const QColor &color, int blendMode, const QString &region)
{
    if (color.isValid())
        mHighlights[region].append({color, blendMode});
}

void OVLAudioEditorView::loadColors()
{
    // The application's view fills the table; a bare view draws from the defaults.
}

std::unique_ptr<QVOverlayCell> OVLAudioEditorView::makeOverlayCell() const
{
    return std::make_unique<OVLAudioEditorOverlayCell>();
}

// setupCells() calls this twice and gives both results away, so each call has to make a new cell.
std::unique_ptr<OVLMarkerFieldCell> OVLAudioEditorView::makeMarkerCell() const
{
    return std::make_unique<OVLMarkerFieldCell>(QString());
}

OVLFadeRegionCell &OVLAudioEditorView::fadeRegionCell() const
{
    return OVLFadeRegionCell::sharedFadeRegionCell();
}

// Releases the old model before the pointer is replaced, then binds the new one, which may be
// null. A model that is still loading gets its key observer and cells, but no envelope, no undo
// observers and a track count of 0, so it has to be set again once it is loaded.
void OVLAudioEditorView::setAudioEditor(std::shared_ptr<OVLAudioEditor> model)
{
    // Setting a model that is already fully bound only redraws. mTrackCount is still 0 for one
    // that was loading at the first call, so the same pointer then goes on to the full binding.
    if (model && model == mEditor && mTrackCount > 0) {
        setCachesDrawing(false);
        setNeedsDisplay(true);
        return;
    }
    cancelHighLevelSamplesUpdate();
    mPeakPass->dropEnvelope();
    animationEnded(); // the old model gets its own list back
    // The playing state is observed on the bound model only.
    if (mEditor && mPlayingObserver)
        mEditor->removeKeyObserver(mPlayingObserver);
    mPlayingObserver = 0;
    observeUndoManager(false);
    mEditor = std::move(model);
    mTrackCount = 0;
    if (mEditor) {
        mPlayingObserver = mEditor->addKeyObserver([this](const QString &key) { mPlayback->observeKey(key); });
        setNumCells(uint32_t(std::max(0, mEditor->trackCount())));
        updateWaveformColors();
        if (!mEditor->isLoading()) {
            // Clamped separately from the cell count: a model with 6 tracks gets 6 cells but a
            // count of 2. One with 0 tracks counts as 1, which lets the test at the top recognise
            // it as bound.
            mTrackCount = uint32_t(std::clamp(mEditor->trackCount(), 1, 2));
            mPeakPass->makeEnvelope(mEditor);
            // Has to follow the assignment to mEditor, as observeUndoManager() registers nothing
            // without a model.
            observeUndoManager(true);
        }
    }
    mZoomLevel = 0;
    mScrollBar->setEnabled(true);
    // Position 0 with proportion 1 stands for the whole file in view. scrollerChanged() is called
    // directly, so the reset is taken up without waiting for the user to scroll.
    mScrollBar->setFloatValue(0, 1);
    scrollerChanged();
    setNormalizationNeedsUpdate(true);
    if (mEditor)
        mNormalization->showModel(*mEditor);
    setCachesDrawing(false);
    setNeedsDisplay(true);
}

uint32_t OVLAudioEditorView::numHighLevelSamples() const { return mPeakPass->numHighLevelSamples(); }
uint32_t OVLAudioEditorView::numHighLevelSamplesCompleted() const { return mPeakPass->numHighLevelSamplesCompleted(); }
float OVLAudioEditorView::highLevelSampleRatio() const { return mPeakPass->highLevelSampleRatio(); }
void OVLAudioEditorView::updateHighLevelSamplesWithDelegate(OVLAudioEditorViewSampleUpdateDelegate *delegate)
{
    mPeakPass->updateHighLevelSamplesWithDelegate(delegate);
}
void OVLAudioEditorView::cancelHighLevelSamplesUpdate() { mPeakPass->cancelHighLevelSamplesUpdate(); }
bool OVLAudioEditorView::isLoading() const { return mPeakPass->isLoading(); }
const QTimer *OVLAudioEditorView::highLevelUpdateTimer() const { return mPeakPass->highLevelUpdateTimer(); }
QByteArray OVLAudioEditorView::samplesForTrack(int track) const { return mPeakPass->samplesForTrack(track); }
QByteArray OVLAudioEditorView::samplesCacheForTrack(int track, bool networkOrder) const
{
    return mPeakPass->samplesCacheForTrack(track, networkOrder);
}
void OVLAudioEditorView::setSamplesCache(const QByteArray &data, int track, bool networkOrder)
{
    mPeakPass->setSamplesCache(data, track, networkOrder);
}
std::shared_ptr<const std::vector<float>> OVLAudioEditorView::waveformApproximation() const
{
    return mPeakPass->waveformApproximation();
}

// For changes to the audio itself: the painter is told first, then the samples are marked stale.
// updateWaveForm() alone does only the second part.
void OVLAudioEditorView::waveformEdited()
{
    mPainter->noteWaveformEdited();
    updateWaveForm();
}

void OVLAudioEditorView::updateWaveForm()
{
    setSamplesNeedUpdate(true);
    setNeedsDisplay(true);
}

void OVLAudioEditorView::startPlaybackUpdates() { mPlayback->startPlaybackUpdates(); }
void OVLAudioEditorView::stopPlaybackUpdates() { mPlayback->stopPlaybackUpdates(); }
const QTimer *OVLAudioEditorView::playbackUpdateTimer() const { return mPlayback->playbackUpdateTimer(); }
void OVLAudioEditorView::setSyncsViewToPlaybackLocation(bool syncs) { mPlayback->setSyncsViewToPlaybackLocation(syncs); }
bool OVLAudioEditorView::syncsViewToPlaybackLocation() const { return mPlayback->syncsViewToPlaybackLocation(); }
void OVLAudioEditorView::startRealTimeDisplay() { mPlayback->startRealTimeDisplay(); }
void OVLAudioEditorView::stopRealTimeDisplay() { mPlayback->stopRealTimeDisplay(); }
bool OVLAudioEditorView::isRealTimeDisplay() const { return mPlayback->isRealTimeDisplay(); }
void OVLAudioEditorView::playbackUpdate() { mPlayback->playbackUpdate(); }

// Drawing is cached exactly while the real-time display is off, so this has to run again after
// that mode changes.
void OVLAudioEditorView::updateCaching()
{
    setCachesDrawing(!isRealTimeDisplay());
}

// Old tokens are removed first in either case, so two calls with true leave two observers, not
// four, and a call with false just unregisters.
void OVLAudioEditorView::observeUndoManager(bool observe)
{
    auto &center = plat::NotificationCenter::defaultCenter();
    for (const uint64_t token : mUndoObservers)
        center.removeObserver(token);
    mUndoObservers.clear();
    if (!observe || !mEditor)
        return;
    // The model's manager as it is when a step is undone: the document detaches it while it
    // applies its stored state, which is when the view is bound.
    const auto ofModel = [this](const plat::Notification &n) {
        // The sender is compared by address. While the model has no manager the test is false and
        // the notification is passed over.
        return mEditor && mEditor->undoManager() && n.object == mEditor->undoManager().get();
    };
    // No manager is named at registration, so each handler filters with ofModel when a
    // notification arrives. That test reads mEditor at that moment, not as it was at registration.
    mUndoObservers.push_back(center.addObserver(plat::kUndoManagerDidUndoChangeNotification, nullptr,
                                                [this, ofModel](const plat::Notification &n) {
                                                    if (ofModel(n))
                                                        didUndo();
                                                }));
    mUndoObservers.push_back(center.addObserver(plat::kUndoManagerDidRedoChangeNotification, nullptr,
                                                [this, ofModel](const plat::Notification &n) {
                                                    if (ofModel(n))
                                                        didRedo();
                                                }));
}

// The delegate works in relative positions; the model's absolute ones are converted first, here
// and in the two methods below.
void OVLAudioEditorView::updateDelegatePlaybackLocation()
{
    if (mDelegate && mEditor)
        mDelegate->editorViewDidUpdatePlaybackLocation(this, relativeIndexWithAbsoluteIndex(mEditor->playbackLocation()));
}

void OVLAudioEditorView::updateDelegateMarkers()
{
    if (!mDelegate || !mEditor)
        return;
    const auto regions = effectiveRegions();
    std::vector<std::shared_ptr<OVLAudioMarker>> out;
    // A marker inside any effective region is left out: with a region that contains 1500, markers
    // at 500 and 1500 yield just the one at 500.
    for (const auto &marker : mEditor->markers()) {
        const bool skipped = std::any_of(regions.begin(), regions.end(),
                                         [&](const auto &r) { return r->containsLocation(marker->location()); });
        if (skipped)
            continue;
        // A copy, because setting the relative position on the original would move the model's own
        // marker.
        auto copy = marker->copy();
        copy->setLocation(relativeIndexWithAbsoluteIndex(marker->location()));
        out.push_back(std::move(copy));
    }
    // Sent even when the list is empty, so the delegate learns that the last marker is gone.
    mDelegate->editorViewDidUpdateMarkers(this, out);
}

// Reports at most the first and the last skipped region: no regions give an empty list, a single
// one is sent once, and of A, B and C only A and C go out. Playback location and markers are sent
// again afterwards, because relative positions go with the regions.
void OVLAudioEditorView::updateDelegateRegions()
{
    if (mDelegate && mEditor) {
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

// Shared by undo and redo. A step may have changed audio, markers or regions, so the samples are
// marked stale first and the delegate then gets its positions afresh.
void OVLAudioEditorView::didUndo()
{
    waveformEdited();
    updateDelegateMarkers();
    updateDelegateRegions();
    updateDelegatePlaybackLocation();
}

// The stop comes before the refresh, so the playback location sent to the delegate is read after
// it.
void OVLAudioEditorView::didRedo()
{
    // Only a playing model is stopped: stopping a stopped one moves its playback location.
    if (mEditor && mEditor->isPlaying())
        mEditor->stopPlayback();
    didUndo();
}

// ---- set-up, controls and edit state ------------------------------------------------------------

bool OVLAudioEditorView::isPlaying() const
{
    return mEditor && mEditor->isPlaying();
}

bool OVLAudioEditorView::isPaused() const
{
    return mEditor && mEditor->isPaused();
}

// Asked from the model on each call rather than kept, as the manager can be detached for a while;
// callers have to expect null.
std::shared_ptr<plat::UndoManager> OVLAudioEditorView::undoManager() const
{
    return mEditor ? mEditor->undoManager() : nullptr;
}

QColor OVLAudioEditorView::colorForKey(const QString &key) const
{
    const auto it = mColors.constFind(key);
    // An unknown key gives a quarter-opaque yellow instead of an invalid colour.
    return it != mColors.constEnd() ? *it : QColor::fromRgbF(1, 1, 0, 0.25f);
}

// The result is never empty: a key without layers gets a single quarter-opaque black one with
// blend mode 0, so callers can use the first entry without a test.
QList<OVLAudioEditorView::HighlightLayer> OVLAudioEditorView::highlightForKey(const QString &key) const
{
    const auto it = mHighlights.constFind(key);
    if (it != mHighlights.constEnd() && !it->isEmpty())
        return *it;
    return {{QColor::fromRgbF(0, 0, 0, 0.25f), 0}};
}

OVLMirroredSlider *OVLAudioEditorView::leftNormalizationSlider() const { return mNormalization->left(); }
OVLMirroredSlider *OVLAudioEditorView::rightNormalizationSlider() const { return mNormalization->right(); }
bool OVLAudioEditorView::drawsNormalizationLines() const { return mNormalization->drawsLines(); }
void OVLAudioEditorView::mirroredSliderDidBeginTracking(OVLMirroredSlider *slider)
{
    mNormalization->mirroredSliderDidBeginTracking(slider);
}
void OVLAudioEditorView::changeNormalization(OVLMirroredSlider *slider) { mNormalization->changeNormalization(slider); }
void OVLAudioEditorView::setNormalizedMaxWithDict(const QVariantMap &values)
{
    mNormalization->setNormalizedMaxWithDict(values);
}
void OVLAudioEditorView::mirroredSliderDidEndTracking(OVLMirroredSlider *) { mNormalization->mirroredSliderDidEndTracking(); }
void OVLAudioEditorView::updateNormalization() { mNormalization->updateNormalization(); }
float OVLAudioEditorView::normalizationSnapOffsetForTrack(uint32_t track) const
{
    return mNormalization->snapOffsetForTrack(track);
}

// The view counts as in the background while its window is not the active one. Mouse-over fades
// are dropped, not played out, before the redraw is requested.
void OVLAudioEditorView::windowUpdated()
{
    QWidget *w = window();
    mIsInBackground = w && !w->isActiveWindow();
    mMouseOverFades->dropAll();
    setNeedsDisplay(true);
}

// Covers the playback timer and a scrolling drag; the peak pass and the region animation get no
// call from here.
void OVLAudioEditorView::stopTimers()
{
    mPlayback->stopTimer();
    mGestures->stopScrollingDrag();
}

void OVLAudioEditorView::updateRealtimeDisplay() { mDisplaySamples->updateRealtimeDisplay(); }
void OVLAudioEditorView::updateRealtimeAudio(const float *left, const float *right, uint32_t frames, uint32_t track)
{
    mDisplaySamples->updateRealtimeAudio(left, right, frames, track);
}

// ---- drawing, by the view's painter ---------------------------------------------------------------

void OVLAudioEditorView::drawPlaybackIndicator(QPainter &painter, const QRectF &, bool pressed)
{
    // The rectangle argument is not passed on, so the painter is not told which part is dirty.
    mPainter->drawPlaybackIndicator(painter, pressed);
}

void OVLAudioEditorView::updateWaveformColors() { mPainter->updateWaveformColors(); }
void OVLAudioEditorView::updateCells() { mPainter->updateCells(); }
// Painting goes from here to the painter, which can come back through the two callbacks given in
// the constructor; drawRect() is the point where a subclass can join in.
void OVLAudioEditorView::paintEvent(QPaintEvent *event) { mPainter->paintEvent(event); }
// The two overloads lead to different painter methods, so one is not simply shorthand for the
// other.
void OVLAudioEditorView::setNeedsDisplay(bool needs) { mPainter->setNeedsDisplay(needs); }
void OVLAudioEditorView::setNeedsDisplay() { mPainter->markNeedsDisplay(); }
void OVLAudioEditorView::setMaxFramesPerSecond(float fps) { mPainter->setMaxFramesPerSecond(fps); }
float OVLAudioEditorView::maxFramesPerSecond() const { return mPainter->maxFramesPerSecond(); }
bool OVLAudioEditorView::usesDisabledImages() const { return mPainter->usesDisabledImages(); }
const QVOverlayCell *OVLAudioEditorView::overlayCell() const { return mPainter->overlayCell(); }
const QList<QImage> &OVLAudioEditorView::frameImages() const { return mPainter->frameImages(); }
void OVLAudioEditorView::resetCursorRects() { mCursorAreas->resetCursorRects(); }
const QList<OVLAudioEditorView::CursorArea> &OVLAudioEditorView::cursorAreas() const { return mCursorAreas->cursorAreas(); }
const QList<OVLAudioEditorView::TooltipArea> &OVLAudioEditorView::tooltipAreas() const
{
    return mCursorAreas->tooltipAreas();
}
Qt::CursorShape OVLAudioEditorView::cursorAtPoint(const QPointF &point) const { return mCursorAreas->cursorAtPoint(point); }
QString OVLAudioEditorView::tooltipKeyAtPoint(const QPointF &point) const { return mCursorAreas->tooltipKeyAtPoint(point); }
void OVLAudioEditorView::drawRect(QPainter &p, const QRectF &dirty) { mPainter->drawRect(p, dirty); }
void OVLAudioEditorView::drawBaseLine(QPainter &p) { mPainter->drawBaseLine(p); }

// ---- edits of selection and markers ---------------------------------------------------------------

bool OVLAudioEditorView::editsRefused() const { return mEditor && mEditor->editsRefused(); }
void OVLAudioEditorView::cropSelection() { mEdits->cropSelection(); }
void OVLAudioEditorView::deleteSelection() { mEdits->deleteSelection(); }
void OVLAudioEditorView::silenceSelection() { mEdits->silenceSelection(); }
void OVLAudioEditorView::deleteSelectedMarkers() { mEdits->deleteSelectedMarkers(); }
void OVLAudioEditorView::insertMarkAtCursorLocation() { mEdits->insertMarkAtCursorLocation(); }

void OVLAudioEditorView::openMarkerNameField(const std::shared_ptr<OVLAudioMarker> &marker)
{
    mEdits->openMarkerNameField(marker);
}

void OVLAudioEditorView::closeMarkerNameField() { mEdits->closeMarkerNameField(); }
void OVLAudioEditorView::textDidChange() { mEdits->textDidChange(); }
void OVLAudioEditorView::textDidEndEditing() { mEdits->textDidEndEditing(); }
void OVLAudioEditorView::selectNextMarker() { mEdits->selectNextMarker(); }
void OVLAudioEditorView::selectPrevMarker() { mEdits->selectPrevMarker(); }
void OVLAudioEditorView::showLocation(int64_t relativeFrame) { mEdits->showLocation(relativeFrame); }
QLineEdit *OVLAudioEditorView::markerNameField() const { return mEdits->markerNameField(); }

// ---- region animation ------------------------------------------------------------------------------

std::shared_ptr<OVLAudioEditorViewRegion> OVLAudioEditorView::viewRegionCopy(const OVLAudioRegion &region) const
{
    return mRegionAnimation->viewRegionCopy(region);
}

void OVLAudioEditorView::animateRegion(const std::shared_ptr<OVLAudioRegion> &region, const OVLAudioRegion &from,
                                       const OVLAudioRegion &to, int direction, const QEasingCurve &curve,
                                       float seconds, bool lockVisibleRegion)
{
    mRegionAnimation->animateRegion(region, from, to, direction, curve, seconds, lockVisibleRegion);
}

void OVLAudioEditorView::tickRegionAnimation(float progress) { mRegionAnimation->tickRegionAnimation(progress); }
// The destructor and setAudioEditor() call this without checking for a running animation, so it
// has to be harmless when there is none.
void OVLAudioEditorView::animationEnded() { mRegionAnimation->animationEnded(); }
bool OVLAudioEditorView::isAnimatingRegions() const { return mRegionAnimation->isAnimatingRegions(); }
void OVLAudioEditorView::setAnimatingRegions(bool animating) { mRegionAnimation->setAnimatingRegions(animating); }

const QVariantAnimation *OVLAudioEditorView::regionAnimation() const
{
    return mRegionAnimation->regionAnimation();
}

// ---- mouse-over fades --------------------------------------------------------------------------------

void OVLAudioEditorView::mouseEnteredControl(const QVariant &userData)
{
    mMouseOverFades->mouseEnteredControl(userData);
}

void OVLAudioEditorView::mouseExitedControl(const QVariant &userData) { mMouseOverFades->mouseExitedControl(userData); }

double OVLAudioEditorView::mouseOverValue(const QVariant &userData) const
{
    return mMouseOverFades->mouseOverValue(userData);
}

int OVLAudioEditorView::mouseOverCount() const { return mMouseOverFades->mouseOverCount(); }
void OVLAudioEditorView::mouseOverFadeEnded(OVLAnimation *fade) { mMouseOverFades->mouseOverFadeEnded(fade); }

// A reference to the helper's own map, valid only while the view lives; copy what has to outlast a
// change of the areas.
const QMap<int, OVLAudioEditorView::TrackingArea> &OVLAudioEditorView::trackingRegions() const
{
    return mMouseOverFades->trackingAreas();
}

// ---- display samples -------------------------------------------------------------------------------

void OVLAudioEditorView::updateSamples() { mDisplaySamples->updateSamples(); }
void OVLAudioEditorView::updateSamplesWithFrames(uint32_t frames) { mDisplaySamples->updateSamplesWithFrames(frames); }
void OVLAudioEditorView::updateLowLevelSamples() { mDisplaySamples->updateLowLevelSamples(); }

void OVLAudioEditorView::updateTrackOneSamples(float *trackOne, float *trackTwo, uint32_t count,
                                               const OVLAudioRegion &region)
{
    mDisplaySamples->updateTrackOneSamples(trackOne, trackTwo, count, region);
}

const float *OVLAudioEditorView::displaySamples(int track) const
{
    return mDisplaySamples->displaySamples(track);
}

// These three describe the display samples in mDisplaySamples. The similarly named high-level
// figures come from mPeakPass, so a count from one set must not be paired with a ratio from the
// other.
uint32_t OVLAudioEditorView::numSamples() const { return mDisplaySamples->numSamples(); }
uint32_t OVLAudioEditorView::numSamplesCompleted() const { return mDisplaySamples->numSamplesCompleted(); }
float OVLAudioEditorView::sampleRatio() const { return mDisplaySamples->sampleRatio(); }
