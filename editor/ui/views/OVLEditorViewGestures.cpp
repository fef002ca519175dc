/*
 * Turns mouse and key events into edits of the audio. A press is converted to bottom-left
 * coordinates, opens a gesture with an undo group and is offered to the handles in a fixed order
 * until one takes it. Drags go to the active handle. The release lets that handle finish, commits
 * the change as an undo step, runs the outcome chosen at the press and closes the group. A group
 * that was opened must be closed exactly once, by finishGesture, abandonGesture or the next
 * beginGesture.
 */
#include "OVLEditorViewGestures.h"

#include "OVLAudioEditor.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLEditorViewHandles.h"

#include "Defaults.h"
#include "QVIdentity.h"
#include "UndoManager.h"

#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include <cmath>

namespace {
const QString kDomain = QStringLiteral(QV_APP_ID);

// The first value is the object as it now stands in the model and the second the state to bring
// back, so running the undo step swaps the edit out again.
QVariantMap replacement(const QVariant &me, const QVariant &with)
{
    return {{QStringLiteral("ReplaceMe"), me}, {QStringLiteral("ReplaceWith"), with}};
}

// commitEdit relies on this list: a mode that changes a region but is missing here would leave no
// undo step.
bool isRegionMode(const QString &mode)
{
    return mode == QLatin1String("EditLeftFader") || mode == QLatin1String("EditRightFader") ||
           mode == QLatin1String("EditRegionLeft") || mode == QLatin1String("EditRegionRight");
}
} // namespace

OVLEditorViewGestures::OVLEditorViewGestures(OVLAudioEditorView &view)
    : v(view),
      mSelection(std::make_unique<OVLSelectionHandle>(view, *this)),
      mNeedle(std::make_unique<OVLNeedleHandle>(view, *this)),
      mMarker(std::make_unique<OVLMarkerHandle>(view, *this)),
      mEdge(std::make_unique<OVLRegionEdgeHandle>(view, *this)),
      mFade(std::make_unique<OVLFadeHandle>(view, *this)),
      mDisclosure(std::make_unique<OVLRegionControlHandle>(view, *this, OVLRegionControlHandle::Kind::Disclosure)),
      mHealer(std::make_unique<OVLRegionControlHandle>(view, *this, OVLRegionControlHandle::Kind::Healer)),
      mFadeToggles(std::make_unique<OVLFadeToggles>(view, *this))
{
    v.setFocusPolicy(Qt::StrongFocus);
    // The timer fires once per start. Scrolling goes on because the drag it simulates can lead
    // back to handleScrolling, which starts it again, at most about 30 times a second.
    mDragTimer.setSingleShot(true);
    mDragTimer.setInterval(33);
    // The view is the context object, so the connection ends with it.
    QObject::connect(&mDragTimer, &QTimer::timeout, &v, [this] { dragTimerFired(); });
}

OVLEditorViewGestures::~OVLEditorViewGestures()
{
    mDragTimer.stop();
}

bool OVLEditorViewGestures::editSelection(const MouseEvent &event)
{
    // The cast depends on the constructor having made this member an OVLSelectionHandle. The three
    // forwarders below depend on their handles' types in the same way.
    return static_cast<OVLSelectionHandle &>(*mSelection).editSelection(event);
}

bool OVLEditorViewGestures::editPlaybackLocation(const MouseEvent &event)
{
    return static_cast<OVLNeedleHandle &>(*mNeedle).editPlaybackLocation(event);
}

bool OVLEditorViewGestures::editRegion(const MouseEvent &event, const QString &mode)
{
    return static_cast<OVLRegionEdgeHandle &>(*mEdge).editRegion(event, mode);
}

bool OVLEditorViewGestures::editFade(const MouseEvent &event, const QString &mode)
{
    return static_cast<OVLFadeHandle &>(*mFade).editFade(event, mode);
}

OVLAudioEditorView::MouseEvent OVLEditorViewGestures::mouseEventFrom(const QMouseEvent *e, MouseEvent::Type type,
                                                                     int clickCount)
{
    MouseEvent out;
    out.type = type;
    // Qt counts y from the top: in a view 200 high, 30 becomes 170.
    out.point = QPointF(e->position().x(), v.height() - e->position().y());
    out.modifiers = e->modifiers();
    out.clickCount = clickCount;
    // Movement since the last stored position, for drags alone: from 100 to 104 gives 4. Callers
    // must store the new position after this call, or the difference would be zero.
    out.deltaX = type == MouseEvent::LeftDragged ? e->position().x() - mLastDragX : 0;
    mCurrentModifiers = e->modifiers();
    return out;
}

void OVLEditorViewGestures::mousePressEvent(QMouseEvent *e)
{
    // A right press opens no gesture, so its later release is ignored by mouseReleaseEvent.
    if (e->button() == Qt::RightButton) {
        rightMouseDown(mouseEventFrom(e, MouseEvent::RightDown, 1));
        return;
    }
    mLastDragX = e->position().x();
    mGestureClickCount = 1;
    mouseDown(mouseEventFrom(e, MouseEvent::LeftDown, 1));
}

void OVLEditorViewGestures::mouseDoubleClickEvent(QMouseEvent *e)
{
    mLastDragX = e->position().x();
    // Kept for the release, whose Qt event carries no click count. A double click is a gesture of
    // its own, following the one of the first click.
    mGestureClickCount = 2;
    mouseDown(mouseEventFrom(e, MouseEvent::LeftDown, 2));
}

void OVLEditorViewGestures::mouseMoveEvent(QMouseEvent *e)
{
    // Without an open gesture this is a hover or the drag of a refused press, and no handle should
    // see it.
    if (!mGestureOpen)
        return;
    const MouseEvent drag = mouseEventFrom(e, MouseEvent::LeftDragged, 0);
    mLastDragX = e->position().x();
    if (mActive)
        mActive->move(drag);
}

void OVLEditorViewGestures::mouseReleaseEvent(QMouseEvent *e)
{
    if (!mGestureOpen)
        return;
    MouseEvent up = mouseEventFrom(e, MouseEvent::LeftUp, mGestureClickCount);
    up.deltaX = 0;
    finishGesture(up);
}

void OVLEditorViewGestures::finishGesture(const MouseEvent &up)
{
    // Taken out of the member before the handle runs, so that nothing called from its release
    // finds it still active.
    OVLEditorViewHandle *active = std::exchange(mActive, nullptr);
    stopScrollingDrag();
    // A handle that returns false from release skips mouseUp, and with it the undo registration in
    // commitEdit.
    if (!active || active->release(up))
        mouseUp(up);
    const Outcome outcome = std::exchange(mPendingOutcome, Outcome::None);
    runOutcome(outcome, mGestureDownEvent);
    // Closed after mouseUp so that the step commitEdit registers falls inside this group. The flag
    // is tested again because the calls above may have abandoned the gesture, which ends the group
    // already.
    if (mGestureOpen && v.audioEditor() && v.audioEditor()->undoManager())
        v.audioEditor()->undoManager()->endUndoGrouping();
    mGestureOpen = false;
}

// Ends a gesture without a release: no handle is told, no edit is committed and no outcome runs.
// The scrub and the undo group still have to be ended, and the remembered press is dropped so that
// it cannot count as a click later.
void OVLEditorViewGestures::abandonGesture()
{
    if (!mGestureOpen)
        return;
    mActive = nullptr;
    mPendingOutcome = Outcome::None;
    mHasMouseDownEvent = false;
    if (v.audioEditor())
        v.audioEditor()->endScrub();
    if (v.audioEditor() && v.audioEditor()->undoManager())
        v.audioEditor()->undoManager()->endUndoGrouping();
    mGestureOpen = false;
}

void OVLEditorViewGestures::runOutcome(Outcome outcome, const MouseEvent &down)
{
    if (outcome == Outcome::None || !v.audioEditor())
        return;
    if (outcome == Outcome::ScrubAndKeepPressedFrame) {
        // Read for each gesture, so a changed setting applies from the next one.
        const auto &defaults = plat::Defaults::standard(kDomain);
        v.audioEditor()->setScrubDuration(defaults.value(QStringLiteral("ScrubDuration")).toFloat());
        v.audioEditor()->setMinimumScrubDuration(defaults.value(QStringLiteral("MinimumScrubDuration")).toFloat());
        v.setPointOfInterest(v.relativeLocationFromEvent(down, mDragOffset));
    } else if (outcome == Outcome::KeepPressedFrameInWaveform && v.waveformRect().contains(down.point)) {
        v.setPointOfInterest(v.relativeLocationFromEvent(down, mDragOffset));
    }
    v.update();
}

// Ends what the last press left open and opens the undo group of this one; false when no
// gesture can start.
bool OVLEditorViewGestures::beginGesture(const MouseEvent &event)
{
    // A press elsewhere ends a rename, as the window would.
    if (v.markerNameField())
        v.textDidEndEditing();
    // A gesture whose release never came ends here.
    if (mGestureOpen) {
        // The old group must end before a new one begins, or the two would nest and one of them
        // would stay open.
        mActive = nullptr;
        mPendingOutcome = Outcome::None;
        if (v.audioEditor() && v.audioEditor()->undoManager())
            v.audioEditor()->undoManager()->endUndoGrouping();
        mGestureOpen = false;
    }
    stopScrollingDrag();
    clearControlMouseDown();
    // The cleaning up above also happens for a press that is refused here, so such a press still
    // ends a rename.
    if (!v.audioEditor() || v.highLevelUpdateTimer())
        return false;
    mGestureOpen = true;
    mGestureDownEvent = event;
    if (v.audioEditor()->undoManager())
        v.audioEditor()->undoManager()->beginUndoGrouping();
    // A handle's offset belongs to its own press; a stale one would shift clicks and selections.
    mDragOffset = 0;
    // The flag records that this press closed the hand, so that the release resets no cursor set
    // elsewhere.
    if (v.cursor().shape() == Qt::OpenHandCursor) {
        v.setCursor(Qt::ClosedHandCursor);
        mPressedClosedHand = true;
    }
    return true;
}

// The order of the tests is the priority of controls that overlap: needle, triangle, marker,
// healer, fade toggles, region edges, fade handles and last the selection. The first to accept the
// press ends the search, and the outcome it needs waits for the release.
void OVLEditorViewGestures::mouseDown(const MouseEvent &event)
{
    if (!beginGesture(event))
        return;
    const bool inWave = v.waveformRect().contains(event.point);
    bool playing = v.audioEditor()->isPlaying(), paused = v.audioEditor()->isPaused();
    if (mPlayingFadeRegion && !playing)
        mPlayingFadeRegion = false;
    // Stopping the preview clears the flag: the press goes on as one made during it.
    const bool preview = mPlayingFadeRegion;
    // An export reads the regions as they stand: no edits until it ends, only selecting.
    const bool exporting = v.audioEditor()->editsRefused();
    bool editable = (!playing || paused) && !exporting;

    if (editable && mNeedle->press(event)) {
        mPendingOutcome = Outcome::ScrubAndKeepPressedFrame;
        return;
    }
    if (preview && inWave) {
        v.audioEditor()->stopPlayback();
        // The state read earlier is out of date after the stop. Without reading it again the press
        // would still count as made during playback and the healer would refuse it.
        playing = v.audioEditor()->isPlaying();
        paused = v.audioEditor()->isPaused();
        editable = (!playing || paused) && !exporting;
    }
    // The previous gesture's mode and object must go before a handle sets its own, or commitEdit
    // could compare the wrong pair.
    v.setEditMode(QString());
    v.setEditObject(nullptr);
    // The second press of a double click reaches the marker alone, so quick clicks on a healer or
    // triangle do not act twice.
    if (event.clickCount == 2) {
        doubleClick(event);
        return;
    }
    if (!exporting && mDisclosure->press(event)) {
        mPendingOutcome = Outcome::KeepPressedFrameInWaveform;
        return;
    }
    if (!exporting && mMarker->press(event)) {
        mPendingOutcome = Outcome::ScrubAndKeepPressedFrame;
        return;
    }
    if (editable) {
        if (mHealer->press(event)) {
            mPendingOutcome = Outcome::KeepPressedFrameInWaveform;
            return;
        }
        if (auto *file = v.fileEditor())
            file->clearSelectedMarkers();
    }
    if ((!playing || preview) && !exporting && inWave && mFadeToggles->faderMouseDown(event)) {
        // Run at once instead of at the release: the toggle has done its work on the press and
        // leaves no outcome pending.
        runOutcome(Outcome::KeepPressedFrameInWaveform, event);
        return;
    }
    // Remembered just for presses that no control above has taken. If the pointer then hardly
    // moves, clickAt turns it into a playback position, even when an edge or fade handle held it.
    mMouseDownEvent = event;
    mHasMouseDownEvent = true;
    if (editable || (preview && !exporting)) {
        if (mEdge->press(event) || mFade->press(event)) {
            mPendingOutcome = Outcome::ScrubAndKeepPressedFrame;
            return;
        }
        if (inWave) {
            // The selection comes last and its answer is not needed, since no other control is
            // left to try.
            mSelection->press(event);
            mPendingOutcome = v.playingUnpaused() ? Outcome::Redraw : Outcome::ScrubAndKeepPressedFrame;
            return;
        }
    }
    // No handle holds this press, so there is nothing to wait for. During playback the point of
    // interest is left alone.
    if (v.playingUnpaused())
        v.update();
    else
        runOutcome(Outcome::KeepPressedFrameInWaveform, event);
}

void OVLEditorViewGestures::rightMouseDown(const MouseEvent &event)
{
    mCurrentModifiers = event.modifiers;
    if (!v.audioEditor() || v.highLevelUpdateTimer() || v.audioEditor()->editsRefused())
        return;
    // Runs without a gesture and therefore without an undo group from this class.
    mFadeToggles->faderMouseDown(event);
}

void OVLEditorViewGestures::doubleClick(const MouseEvent &event)
{
    if (!v.editsRefused() && mMarker->press(event))
        mPendingOutcome = Outcome::ScrubAndKeepPressedFrame;
}

void OVLEditorViewGestures::mouseUp(const MouseEvent &event)
{
    // A menu still waiting to open from the press is cancelled before the toggles receive the
    // release.
    mFadeToggles->cancelPopUpContextualMenu();
    releaseClosedHand();
    if (!v.audioEditor())
        return;
    mFadeToggles->faderMouseDown(event);
    v.audioEditor()->endScrub();
    // The release of a double click ends the scrub and the closed hand but commits nothing and
    // moves no playback position.
    if (event.clickCount > 1)
        return;
    stopScrollingDrag();
    // The regions are compacted before the waveform is refreshed, so that the display is built
    // from the final list.
    if (auto *file = v.fileEditor())
        file->compactRegions();
    v.updateWaveForm();
    // Comes before clickAt, so that the click runs with edit mode and object already cleared.
    commitEdit();
    if (mHasMouseDownEvent) {
        clickAt(mMouseDownEvent, event);
        mHasMouseDownEvent = false;
    }
    mDisclosureMouseDown = -1;
}

void OVLEditorViewGestures::releaseClosedHand()
{
    if (mPressedClosedHand) {
        v.unsetCursor();
        mPressedClosedHand = false;
    }
}

// The gesture's change becomes one undo step through the model.
void OVLEditorViewGestures::commitEdit()
{
    // The caller has checked that there is an editor. Without an undo manager the edit stays and
    // the clearing below still happens, but it cannot be undone.
    auto manager = v.audioEditor()->undoManager();
    const QString mode = v.editMode();
    OVLAudioEditor *model = v.audioEditor().get();
    const auto &region = v.editRegion(), &regionBefore = v.editRegionPreEdit();
    const auto &marker = v.editMarker(), &markerBefore = v.editMarkerPreEdit();
    // A region equal to its earlier state registers nothing, so pressing an edge without moving it
    // leaves no empty undo step. Both sides are copied, because later edits would otherwise change
    // what the step restores.
    if (manager && isRegionMode(mode) && region && regionBefore && !region->isEqualtoRegion(*regionBefore)) {
        const auto dict = replacement(QVariant::fromValue(region->copy()), QVariant::fromValue(regionBefore->copy()));
        manager->registerUndo([model, dict] { model->replaceRegionWithRegion(dict); }, model);
    } else if (manager && mode == QLatin1String("EditMarkerPosition") && marker && markerBefore &&
               !marker->isEqual(*markerBefore)) {
        // The moved marker itself: another one may sit on either frame.
        const auto dict = replacement(QVariant::fromValue(marker), QVariant::fromValue(markerBefore->copy()));
        manager->registerUndo([model, dict] { model->replaceMarkerWithMarker(dict); }, model);
    }
    // The references above may point into the view, so they are used up before this clears them.
    v.setEditObject(nullptr);
    v.setEditMode(QString());
    v.waveformEdited();
    v.setNeedsTrackingRectsUpdate(true);
    v.updateCaching();
}

// A press released within a point of where it fell moves playback there.
void OVLEditorViewGestures::clickAt(const MouseEvent &down, const MouseEvent &up)
{
    // Only the horizontal distance counts: from 100 to 101 is a click, to 101.5 a drag, however
    // far the pointer moved vertically.
    if (!v.waveformRect().contains(down.point) || std::fabs(down.point.x() - up.point.x()) > 1)
        return;
    const int64_t r = v.relativeLocationFromEvent(down, 0);
    // While playing, the needle's own edit moves the position, and the selection is left as it is.
    if (v.audioEditor()->isPlaying()) {
        editPlaybackLocation(down);
        return;
    }
    v.audioEditor()->setPlaybackLocation(v.absoluteIndexWithRelativeIndex(r, true));
    v.setPointOfInterest(r);
    v.updateDelegatePlaybackLocation();
    if (v.delegate())
        v.delegate()->durationChanged(&v);
    // Shift keeps the selection, so a click can place the playback position without losing it.
    if (!(up.modifiers & Qt::ShiftModifier))
        v.setSelectedRegion(nullptr);
}

void OVLEditorViewGestures::handleScrolling(float x, bool canScroll)
{
    // Stopping first means that a pointer back inside the waveform, or a drag that may not scroll,
    // ends the automatic scrolling.
    stopScrollingDrag();
    if (!canScroll)
        return;
    const QRectF w = v.waveformRect();
    if (x < w.x())
        v.scrollLineLeft(v.horizontalScroller());
    else if (x > w.x() + w.width())
        v.scrollLineRight(v.horizontalScroller());
    else
        return;
    v.updateWaveForm();
    // Started again after each scrolled step. A pointer resting outside sends no further mouse
    // events, so the timer has to keep the drag going.
    startScrollingDrag();
}

void OVLEditorViewGestures::dragTimerFired()
{
    // The gesture may have ended between the timer's start and its firing.
    if (!mActive)
        return;
    // Where the pointer rests now, as a drag without modifiers or movement.
    const QPointF p = v.mapFromGlobal(QCursor::pos());
    MouseEvent drag;
    drag.type = MouseEvent::LeftDragged;
    drag.point = QPointF(p.x(), v.height() - p.y());
    drag.clickCount = 0;
    mActive->move(drag);
}

// Returns true for a key that is used up here and false for one the caller should pass on.
bool OVLEditorViewGestures::keyPressEvent(QKeyEvent *e)
{
    const int key = e->key();
    if (e->modifiers() & Qt::ControlModifier) {
        // Steps the marker selection, and the arrow scrolls as well.
        if (key == Qt::Key_Left)
            v.selectPrevMarker();
        else if (key == Qt::Key_Right)
            v.selectNextMarker();
    }
    switch (key) {
    case Qt::Key_Space:
        if (v.delegate())
            v.delegate()->play(&v);
        return true;
    case Qt::Key_Backspace:
        // A selection takes precedence, and markers are deleted just when there is none.
        if (v.isSelected())
            v.deleteSelection();
        else
            v.deleteSelectedMarkers();
        return true;
    // Used up without any action, so that they do not travel on to another widget.
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Delete:
        return true;
    case Qt::Key_Left:
        v.scrollLineLeft(v.horizontalScroller());
        return true;
    case Qt::Key_Right:
        v.scrollLineRight(v.horizontalScroller());
        return true;
    case Qt::Key_Home:
        if (v.audioEditor())
            v.audioEditor()->setPlaybackLocation(0);
        // The scroller is moved even without an editor, and its knob proportion is handed back
        // unchanged, so that the position alone changes.
        v.horizontalScroller()->setFloatValue(0, v.horizontalScroller()->knobProportion());
        v.scrollLineLeft(v.horizontalScroller());
        v.updateDelegatePlaybackLocation();
        return true;
    case Qt::Key_End:
        v.horizontalScroller()->setFloatValue(1.0f, v.horizontalScroller()->knobProportion());
        if (v.audioEditor())
            if (const auto total = v.audioEditor()->absoluteTotalRegion())
                v.audioEditor()->setPlaybackLocation(total->end());
        v.scrollLineRight(v.horizontalScroller());
        v.updateDelegatePlaybackLocation();
        return true;
    default:
        return false;
    }
}
