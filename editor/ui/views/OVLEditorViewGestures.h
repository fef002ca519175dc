#pragma once
// The editor view's mouse as one state machine: a press goes to the first handle that takes it
// (needle, disclosure triangle, marker, healer, fade toggle, region edge, fade, else the
// selection), the handle that tracks gets every drag and the release, and the release commits the
// gesture as one undo group on the model's manager. A drag beyond the waveform scrolls on a timer.
// Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

#include <QTimer>

#include <memory>

class OVLEditorViewGestures;
class OVLFadeToggles;
class QKeyEvent;

// One kind of gesture: it takes a press on its control, then follows the drags.
class OVLEditorViewHandle {
public:
    using MouseEvent = OVLAudioEditorView::MouseEvent;
    OVLEditorViewHandle(OVLAudioEditorView &view, OVLEditorViewGestures &gestures) : v(view), g(gestures) {}
    virtual ~OVLEditorViewHandle() = default;
    // False when the press is not on the handle's control. A handle that follows the drags calls
    // the machine's track() with itself.
    virtual bool press(const MouseEvent &event) = 0;
    virtual void move(const MouseEvent &event) = 0;
    // False when the handle ends the gesture itself, without the common commit.
    virtual bool release(const MouseEvent &) { return true; }

protected:
    OVLAudioEditorView &v;
    OVLEditorViewGestures &g;
};

class OVLEditorViewGestures {
public:
    using MouseEvent = OVLAudioEditorView::MouseEvent;
    explicit OVLEditorViewGestures(OVLAudioEditorView &view);
    ~OVLEditorViewGestures();

    // The widget's events, turned into gestures.
    void mousePressEvent(QMouseEvent *e);
    void mouseDoubleClickEvent(QMouseEvent *e);
    void mouseMoveEvent(QMouseEvent *e);
    void mouseReleaseEvent(QMouseEvent *e);
    // False for a key the view does not take.
    bool keyPressEvent(QKeyEvent *e);

    void mouseDown(const MouseEvent &event);
    void rightMouseDown(const MouseEvent &event);
    void doubleClick(const MouseEvent &event);
    // The common release: ends scrubbing, commits a changed region or marker as one undo step and
    // turns an unmoved press into a new playback location.
    void mouseUp(const MouseEvent &event);

    // The handle that gets the drags from now on.
    void track(OVLEditorViewHandle &handle) { mActive = &handle; }
    bool isTracking() const { return mActive != nullptr; }
    // A press began a gesture whose release has not come.
    bool isGestureOpen() const { return mGestureOpen; }
    // Ends the open gesture without a release (a menu took the release).
    void abandonGesture();

    void handleScrolling(float x, bool canScroll);
    void startScrollingDrag() { mDragTimer.start(); }
    void stopScrollingDrag() { mDragTimer.stop(); }
    const QTimer &dragTimer() const { return mDragTimer; }
    bool hasMouseDownEvent() const { return mHasMouseDownEvent; }
    void setHasMouseDownEvent(bool has) { mHasMouseDownEvent = has; }
    const MouseEvent &pressEvent() const { return mGestureDownEvent; }
    // Where the press fell from the point its handle tracks; 0 from every new press.
    float dragOffset() const { return mDragOffset; }
    void setDragOffset(float offset) { mDragOffset = offset; }

    OVLEditorViewHandle &selection() { return *mSelection; }
    OVLEditorViewHandle &needle() { return *mNeedle; }
    OVLEditorViewHandle &marker() { return *mMarker; }
    OVLEditorViewHandle &edge() { return *mEdge; }
    OVLEditorViewHandle &fade() { return *mFade; }
    OVLEditorViewHandle &disclosure() { return *mDisclosure; }
    OVLEditorViewHandle &healer() { return *mHealer; }
    OVLFadeToggles &fadeToggles() { return *mFadeToggles; }
    // Handles that a release or a view command calls into.
    bool editSelection(const MouseEvent &event);
    bool editPlaybackLocation(const MouseEvent &event);
    bool editRegion(const MouseEvent &event, const QString &mode);
    bool editFade(const MouseEvent &event, const QString &mode);

    // A press on a disclosure triangle or a healer: the region's index in the model, else -1.
    int disclosureMouseDown() const { return mDisclosureMouseDown; }
    int healerMouseDown() const { return mHealerMouseDown; }
    void setControlMouseDown(bool disclosure, int index) { (disclosure ? mDisclosureMouseDown : mHealerMouseDown) = index; }
    void clearControlMouseDown() { mDisclosureMouseDown = mHealerMouseDown = -1; }
    // The pointer is on the pressed triangle or healer (it is drawn pressed).
    bool mouseIsInControl() const { return mMouseIsInControl; }
    void setMouseIsInControl(bool in) { mMouseIsInControl = in; }
    // Which way a disclosure animation runs (the triangle turns with it).
    bool isDisclosing() const { return mIsDisclosing; }
    bool isEnclosing() const { return mIsEnclosing; }
    void setDisclosing(bool disclosing) { mIsDisclosing = disclosing; }
    void setEnclosing(bool enclosing) { mIsEnclosing = enclosing; }
    // The press turned the open hand into a closed one; the release opens it again.
    void releaseClosedHand();
    // A fade preview started by the view is playing.
    bool playingFadeRegion() const { return mPlayingFadeRegion; }
    void setPlayingFadeRegion(bool playing) { mPlayingFadeRegion = playing; }
    // Of the last mouse or key event.
    Qt::KeyboardModifiers currentModifiers() const { return mCurrentModifiers; }
    void setCurrentModifiers(Qt::KeyboardModifiers modifiers) { mCurrentModifiers = modifiers; }

private:
    // What a press leaves for its release, after the handles: a drag that scrubs takes the
    // scrub durations of the defaults and keeps the pressed frame in place when zooming; a click
    // on a control keeps the pressed frame only when it fell on the waveform.
    enum class Outcome { None, ScrubAndKeepPressedFrame, KeepPressedFrameInWaveform, Redraw };
    MouseEvent mouseEventFrom(const QMouseEvent *e, MouseEvent::Type type, int clickCount);
    bool beginGesture(const MouseEvent &event);
    void finishGesture(const MouseEvent &up);
    void runOutcome(Outcome outcome, const MouseEvent &down);
    void commitEdit();
    void clickAt(const MouseEvent &down, const MouseEvent &up);
    void dragTimerFired();

    OVLAudioEditorView &v;
    std::unique_ptr<OVLEditorViewHandle> mSelection, mNeedle, mMarker, mEdge, mFade, mDisclosure, mHealer;
    std::unique_ptr<OVLFadeToggles> mFadeToggles;
    OVLEditorViewHandle *mActive = nullptr;
    Outcome mPendingOutcome = Outcome::None;
    MouseEvent mMouseDownEvent; // valid while mHasMouseDownEvent
    bool mHasMouseDownEvent = false;
    MouseEvent mGestureDownEvent; // the press of the running gesture
    bool mGestureOpen = false;    // an undo group is open for the gesture
    int mGestureClickCount = 1;
    double mLastDragX = 0;
    float mDragOffset = 0;
    QTimer mDragTimer;
    int mDisclosureMouseDown = -1;
    int mHealerMouseDown = -1;
    bool mMouseIsInControl = false;
    bool mIsDisclosing = false;
    bool mIsEnclosing = false;
    bool mPressedClosedHand = false;
    bool mPlayingFadeRegion = false;
    Qt::KeyboardModifiers mCurrentModifiers;
};
