// The view's mouse and keyboard: events and the gesture operations go to its gesture machine.
#include "OVLAudioEditorView.h"
#include "OVLEditorViewGestures.h"
#include "OVLEditorViewHandles.h"

#include <QKeyEvent>
#include <QMouseEvent>

void OVLAudioEditorView::mousePressEvent(QMouseEvent *e)
{
    // A region animation runs a nested loop: input now would edit the list it stands in for.
    if (isAnimatingRegions())
        return;
    // Both left and right presses belong to the gesture machine; the other buttons fall through to
    // the base view.
    if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton)
        OVLAudioWaveformView::mousePressEvent(e);
    else
        mGestures->mousePressEvent(e);
}

// Unlike a press, a double click reaches the machine only from the left button; a right one goes
// to the base view.
void OVLAudioEditorView::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (isAnimatingRegions())
        return;
    if (e->button() != Qt::LeftButton)
        OVLAudioWaveformView::mouseDoubleClickEvent(e);
    else
        mGestures->mouseDoubleClickEvent(e);
}

void OVLAudioEditorView::mouseMoveEvent(QMouseEvent *e)
{
    if (isAnimatingRegions())
        return;
    // A move event carries no button of its own, so the held buttons are tested instead. A drag
    // that did not begin as a gesture of the machine stays with the base view.
    if (!(e->buttons() & Qt::LeftButton) || !mGestures->isGestureOpen())
        OVLAudioWaveformView::mouseMoveEvent(e);
    else
        mGestures->mouseMoveEvent(e);
}

// Only the left release ends up in the machine. A right press is passed to it as well, but the
// matching release goes to the base view, so a right-button gesture must not wait for one here.
void OVLAudioEditorView::mouseReleaseEvent(QMouseEvent *e)
{
    if (isAnimatingRegions())
        return;
    if (e->button() != Qt::LeftButton)
        OVLAudioWaveformView::mouseReleaseEvent(e);
    else
        mGestures->mouseReleaseEvent(e);
}

void OVLAudioEditorView::keyPressEvent(QKeyEvent *e)
{
    if (isAnimatingRegions())
        return;
    // Stored before the key is handled, and kept even if the machine does not use the key, so
    // currentModifiers() already reflects this event while the handler runs.
    mGestures->setCurrentModifiers(e->modifiers());
    // A false result means that the machine left the key alone; the base view then gets its turn.
    if (!mGestures->keyPressEvent(e))
        OVLAudioWaveformView::keyPressEvent(e);
}

// These entry points take the view's own event type and go straight to the machine. Unlike the Qt
// handlers above, they test neither the button nor a running region animation, and they need the
// machine to exist. Only the state queries at the end of the file tolerate its absence.
void OVLAudioEditorView::mouseDown(const MouseEvent &event) { mGestures->mouseDown(event); }
void OVLAudioEditorView::rightMouseDown(const MouseEvent &event) { mGestures->rightMouseDown(event); }
void OVLAudioEditorView::doubleClick(const MouseEvent &event) { mGestures->doubleClick(event); }
void OVLAudioEditorView::mouseUp(const MouseEvent &event) { mGestures->mouseUp(event); }
void OVLAudioEditorView::handleScrolling(float x, bool canScroll) { mGestures->handleScrolling(x, canScroll); }
void OVLAudioEditorView::startScrollingDrag() { mGestures->startScrollingDrag(); }
void OVLAudioEditorView::stopScrollingDrag() { mGestures->stopScrollingDrag(); }
// Gives the timer only while it runs, so a null result means that no drag timer is active. The
// timer belongs to the machine, so the pointer must not outlive it.
const QTimer *OVLAudioEditorView::dragTimer() const
{
    return mGestures->dragTimer().isActive() ? &mGestures->dragTimer() : nullptr;
}
bool OVLAudioEditorView::hasMouseDownEvent() const { return mGestures->hasMouseDownEvent(); }
bool OVLAudioEditorView::isTrackingGesture() const { return mGestures->isTracking(); }

bool OVLAudioEditorView::editSelection(const MouseEvent &event) { return mGestures->editSelection(event); }
// The press calls from here on each go to the handle object for that control, and the result of
// its press() is passed back unchanged.
bool OVLAudioEditorView::markerMouseDown(const MouseEvent &event) { return mGestures->marker().press(event); }
bool OVLAudioEditorView::disclosureMouseDown(const MouseEvent &event) { return mGestures->disclosure().press(event); }
bool OVLAudioEditorView::healerMouseDown(const MouseEvent &event) { return mGestures->healer().press(event); }
bool OVLAudioEditorView::playbackNeedleMouseDown(const MouseEvent &event) { return mGestures->needle().press(event); }
bool OVLAudioEditorView::editPlaybackLocation(const MouseEvent &event) { return mGestures->editPlaybackLocation(event); }
bool OVLAudioEditorView::deletedControlsMouseDown(const MouseEvent &event) { return mGestures->edge().press(event); }
bool OVLAudioEditorView::editRegion(const MouseEvent &event, const QString &mode)
{
    return mGestures->editRegion(event, mode);
}
bool OVLAudioEditorView::faderControlsMouseDown(const MouseEvent &event) { return mGestures->fade().press(event); }
bool OVLAudioEditorView::editFade(const MouseEvent &event, const QString &mode) { return mGestures->editFade(event, mode); }

// The fade toggles own the menu work: the delayed pop-up, its cancellation and the change of fade
// type go to the same object, so the pending and the shown menu are tracked in one place.
bool OVLAudioEditorView::faderMouseDown(const MouseEvent &event) { return mGestures->fadeToggles().faderMouseDown(event); }
void OVLAudioEditorView::popUpContextualMenu(QMenu *menu, const QPointF &location, double delaySeconds)
{
    mGestures->fadeToggles().popUpContextualMenu(menu, location, delaySeconds);
}
void OVLAudioEditorView::cancelPopUpContextualMenu() { mGestures->fadeToggles().cancelPopUpContextualMenu(); }
QMenu *OVLAudioEditorView::pendingPopUpMenu() const { return mGestures->fadeToggles().pendingPopUpMenu(); }
QMenu *OVLAudioEditorView::shownPopUpMenu() const { return mGestures->fadeToggles().shownPopUpMenu(); }
void OVLAudioEditorView::setupContextualMenus() { mGestures->fadeToggles().setupContextualMenus(); }
// The menus are picked by position: 0 is the first, 1 the middle and 2 the last.
QMenu *OVLAudioEditorView::firstFaderPopUpMenu() const { return mGestures->fadeToggles().menu(0); }
QMenu *OVLAudioEditorView::middleFaderPopUpMenu() const { return mGestures->fadeToggles().menu(1); }
QMenu *OVLAudioEditorView::lastFaderPopUpMenu() const { return mGestures->fadeToggles().menu(2); }
void OVLAudioEditorView::changeFadeType(QAction *item) { mGestures->fadeToggles().changeFadeType(item); }

// The gesture state, null-safe: the machine comes last at construction and goes first.
bool OVLAudioEditorView::isDisclosing() const { return mGestures && mGestures->isDisclosing(); }
bool OVLAudioEditorView::isEnclosing() const { return mGestures && mGestures->isEnclosing(); }
bool OVLAudioEditorView::mouseIsInControl() const { return mGestures && mGestures->mouseIsInControl(); }
// Without a machine the answer is -1, which is no valid list index; the painter relies on this
// when it looks for a pressed control.
int OVLAudioEditorView::disclosureMouseDownIndex() const { return mGestures ? mGestures->disclosureMouseDown() : -1; }
int OVLAudioEditorView::healerMouseDownIndex() const { return mGestures ? mGestures->healerMouseDown() : -1; }
bool OVLAudioEditorView::playingFadeRegion() const { return mGestures && mGestures->playingFadeRegion(); }
// The value is dropped if there is no machine to hold it; a later query then still answers false.
void OVLAudioEditorView::setPlayingFadeRegion(bool playing) { if (mGestures) mGestures->setPlayingFadeRegion(playing); }
Qt::KeyboardModifiers OVLAudioEditorView::currentModifiers() const { return mGestures ? mGestures->currentModifiers() : Qt::NoModifier; }
