// Mouse gestures of the editor view: a press goes to the first control that takes it, each
// control's drag runs as press/move/release steps, and a drag beyond the waveform scrolls on a
// timer. One gesture is one undo group on the model's manager.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioRegion.h"

#include "Defaults.h"
#include "QVIdentity.h"
#include "UndoManager.h"

#include <QCursor>
#include <QMouseEvent>

#include <cmath>

namespace {
const QString kDomain = QStringLiteral(QV_APP_ID);
}

OVLAudioEditorView::MouseEvent OVLAudioEditorView::mouseEventFrom(const QMouseEvent *e, MouseEvent::Type type,
                                                                  int clickCount)
{
    MouseEvent out;
    out.type = type;
    out.point = QPointF(e->position().x(), height() - e->position().y());
    out.modifiers = e->modifiers();
    out.clickCount = clickCount;
    out.deltaX = type == MouseEvent::LeftDragged ? e->position().x() - mLastDragX : 0;
    mCurrentModifiers = e->modifiers();
    return out;
}

void OVLAudioEditorView::mousePressEvent(QMouseEvent *e)
{
    // A region animation runs a nested loop: input now would edit the list it stands in for.
    if (mAnimatingRegions)
        return;
    if (e->button() == Qt::RightButton) {
        rightMouseDown(mouseEventFrom(e, MouseEvent::RightDown, 1));
        return;
    }
    if (e->button() != Qt::LeftButton) {
        OVLAudioWaveformView::mousePressEvent(e);
        return;
    }
    mLastDragX = e->position().x();
    mGestureClickCount = 1;
    mouseDown(mouseEventFrom(e, MouseEvent::LeftDown, 1));
}

void OVLAudioEditorView::mouseDoubleClickEvent(QMouseEvent *e)
{
    // A region animation runs a nested loop: input now would edit the list it stands in for.
    if (mAnimatingRegions)
        return;
    if (e->button() != Qt::LeftButton) {
        OVLAudioWaveformView::mouseDoubleClickEvent(e);
        return;
    }
    mLastDragX = e->position().x();
    mGestureClickCount = 2;
    mouseDown(mouseEventFrom(e, MouseEvent::LeftDown, 2));
}

void OVLAudioEditorView::mouseMoveEvent(QMouseEvent *e)
{
    // A region animation runs a nested loop: input now would edit the list it stands in for.
    if (mAnimatingRegions)
        return;
    if (!(e->buttons() & Qt::LeftButton) || !mGestureOpen) {
        OVLAudioWaveformView::mouseMoveEvent(e);
        return;
    }
    const MouseEvent drag = mouseEventFrom(e, MouseEvent::LeftDragged, 0);
    mLastDragX = e->position().x();
    dragStep(drag);
}

void OVLAudioEditorView::mouseReleaseEvent(QMouseEvent *e)
{
    // A region animation runs a nested loop: input now would edit the list it stands in for.
    if (mAnimatingRegions)
        return;
    if (e->button() != Qt::LeftButton) {
        OVLAudioWaveformView::mouseReleaseEvent(e);
        return;
    }
    if (!mGestureOpen)
        return;
    MouseEvent up = mouseEventFrom(e, MouseEvent::LeftUp, mGestureClickCount);
    up.deltaX = 0;
    finishGesture(up);
}

void OVLAudioEditorView::finishGesture(const MouseEvent &up)
{
    const Tracking tracking = mTracking;
    mTracking = Tracking::None;
    stopScrollingDrag();
    // The triangles and healers end on the release without passing it on.
    if (tracking == Tracking::Disclosure || tracking == Tracking::Healer)
        controlReleased(up);
    else
        mouseUp(up);
    const Outcome outcome = mPendingOutcome;
    mPendingOutcome = Outcome::None;
    runOutcome(outcome, mGestureDownEvent);
    if (mGestureOpen && mEditor && mEditor->undoManager())
        mEditor->undoManager()->endUndoGrouping();
    mGestureOpen = false;
}

void OVLAudioEditorView::runOutcome(Outcome outcome, const MouseEvent &down)
{
    if (outcome == Outcome::None || !mEditor)
        return;
    if (outcome == Outcome::A) {
        const auto &defaults = plat::Defaults::standard(kDomain);
        mEditor->setScrubDuration(defaults.value(QStringLiteral("ScrubDuration")).toFloat());
        mEditor->setMinimumScrubDuration(defaults.value(QStringLiteral("MinimumScrubDuration")).toFloat());
        setPointOfInterest(relativeLocationFromEvent(down, mDragOffset));
    } else if (outcome == Outcome::B && waveformRect().contains(down.point)) {
        setPointOfInterest(relativeLocationFromEvent(down, mDragOffset));
    }
    update();
}

void OVLAudioEditorView::mouseDown(const MouseEvent &event)
{
    // A press elsewhere ends a rename, as the window would.
    if (mFieldEditor)
        textDidEndEditing();
    // A gesture whose release never came ends here.
    if (mGestureOpen) {
        mTracking = Tracking::None;
        mPendingOutcome = Outcome::None;
        if (mEditor && mEditor->undoManager())
            mEditor->undoManager()->endUndoGrouping();
        mGestureOpen = false;
    }
    stopScrollingDrag();
    mDisclosureMouseDown = mHealerMouseDown = -1;
    if (!mEditor || highLevelUpdateTimer())
        return;
    mGestureOpen = true;
    mGestureDownEvent = event;
    if (mEditor->undoManager())
        mEditor->undoManager()->beginUndoGrouping();
    // A handle's offset belongs to its own press; a stale one would shift clicks and selections.
    mDragOffset = 0;
    if (cursor().shape() == Qt::OpenHandCursor) {
        setCursor(Qt::ClosedHandCursor);
        mPressedClosedHand = true;
    }

    const QRectF w = waveformRect();
    const bool inWave = w.contains(event.point);
    bool playing = mEditor->isPlaying(), paused = mEditor->isPaused();
    if (mPlayingFadeRegion && !playing)
        mPlayingFadeRegion = false;
    // Stopping the preview clears the flag: the press goes on as one made during it.
    const bool preview = mPlayingFadeRegion;
    // An export reads the regions as they stand: no edits until it ends, only selecting.
    const bool exporting = mEditor->isExporting();
    bool editable = (!playing || paused) && !exporting;

    if (editable && playbackNeedleMouseDown(event)) {
        mPendingOutcome = Outcome::A;
        return;
    }
    if (preview && inWave) {
        mEditor->stopPlayback();
        playing = mEditor->isPlaying();
        paused = mEditor->isPaused();
        editable = (!playing || paused) && !exporting;
    }
    setEditMode(QString());
    setEditObject(nullptr);
    if (event.clickCount == 2) {
        doubleClick(event);
        return;
    }
    if (!exporting && disclosureMouseDown(event)) {
        mPendingOutcome = Outcome::B;
        return;
    }
    if (markerMouseDown(event)) {
        mPendingOutcome = Outcome::A;
        return;
    }
    if (editable) {
        if (healerMouseDown(event)) {
            mPendingOutcome = Outcome::B;
            return;
        }
        if (auto *file = fileEditor())
            file->clearSelectedMarkers();
    }
    if ((!playing || preview) && !exporting && inWave && faderMouseDown(event)) {
        runOutcome(Outcome::B, event);
        return;
    }
    mMouseDownEvent = event;
    mHasMouseDownEvent = true;
    if (editable || (preview && !exporting)) {
        if (deletedControlsMouseDown(event) || faderControlsMouseDown(event)) {
            mPendingOutcome = Outcome::A;
            return;
        }
        if (inWave) {
            setEditMode(QStringLiteral("EditSelection"));
            if (event.modifiers & Qt::ShiftModifier) {
                mAddToSelectedRegion = true;
                setEditObject(selectedRegion());
                mEditor->startScrub();
                editSelection(event);
            } else {
                mAddToSelectedRegion = false;
                mSelectBegin = relativeLocationFromEvent(event, 0);
                setEditObject(nullptr);
                mEditor->startScrub();
            }
            mTracking = Tracking::Selection;
            mPendingOutcome = playingUnpaused() ? Outcome::Redraw : Outcome::A;
            return;
        }
    }
    if (playingUnpaused())
        update();
    else
        runOutcome(Outcome::B, event);
}

void OVLAudioEditorView::rightMouseDown(const MouseEvent &event)
{
    mCurrentModifiers = event.modifiers;
    if (!mEditor || highLevelUpdateTimer() || mEditor->isExporting())
        return;
    faderMouseDown(event);
}

void OVLAudioEditorView::doubleClick(const MouseEvent &event)
{
    if (markerMouseDown(event))
        mPendingOutcome = Outcome::A;
}

void OVLAudioEditorView::dragStep(const MouseEvent &event)
{
    switch (mTracking) {
    case Tracking::None:
        return;
    case Tracking::Selection: {
        const bool ok = editSelection(event);
        handleScrolling(float(event.point.x()), ok);
        // Within a point of the press the gesture still counts as a click.
        if (std::fabs(event.point.x() - mGestureDownEvent.point.x()) > 1)
            mHasMouseDownEvent = false;
        return;
    }
    case Tracking::Needle:
        editPlaybackLocation(event);
        handleScrolling(float(event.point.x()), true);
        return;
    case Tracking::Marker:
        markerDragStep(event);
        return;
    case Tracking::Edge: {
        const bool ok = editRegion(event, mEditingMode);
        handleScrolling(float(event.point.x()), ok);
        return;
    }
    case Tracking::Fade:
        editFade(event, mEditingMode);
        return;
    case Tracking::Disclosure:
    case Tracking::Healer:
        controlTrackingStep(event);
        return;
    }
}

void OVLAudioEditorView::handleScrolling(float x, bool canScroll)
{
    stopScrollingDrag();
    if (!canScroll)
        return;
    const QRectF w = waveformRect();
    if (x < w.x())
        scrollLineLeft(mScrollBar.get());
    else if (x > w.x() + w.width())
        scrollLineRight(mScrollBar.get());
    else
        return;
    updateWaveForm();
    startScrollingDrag();
}

void OVLAudioEditorView::startScrollingDrag()
{
    mDragTimer.start();
}

void OVLAudioEditorView::stopScrollingDrag()
{
    mDragTimer.stop();
}

void OVLAudioEditorView::dragTimerFired()
{
    if (mTracking == Tracking::None)
        return;
    // Where the pointer rests now, as a drag without modifiers or movement.
    const QPointF p = mapFromGlobal(QCursor::pos());
    MouseEvent drag;
    drag.type = MouseEvent::LeftDragged;
    drag.point = QPointF(p.x(), height() - p.y());
    drag.clickCount = 0;
    dragStep(drag);
}
