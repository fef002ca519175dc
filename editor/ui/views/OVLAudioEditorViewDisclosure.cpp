// Region animation (a skipped region grows or shrinks between two states while stand-in regions
// take up the changing length), the disclosure triangles and healers that use it, and the short
// fades that highlight controls under the pointer.
#include "OVLAudioEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioEditorViewRegion.h"
#include "OVLAudioFileEditor.h"
#include "OVLEditorViewMouseOverFades.h"
#include "OVLEditorViewRegionAnimation.h"
#include "OVLDrawing.h"
#include "ViewGeometry.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

// Builds a new object, so the ticks can edit the copy without touching the region passed in. Alpha
// and the consumer mark are carried over only when the source is itself a view region; from a
// plain region they keep the values a new view region starts with.
std::shared_ptr<OVLAudioEditorViewRegion> OVLEditorViewRegionAnimation::viewRegionCopy(const OVLAudioRegion &r) const
{
    auto copy = std::make_shared<OVLAudioEditorViewRegion>();
    copy->initWithIndexAndLength(r.index(), r.length());
    copy->takeValuesFrom(r);
    copy->setEnabled(r.enabled());
    if (const auto *src = dynamic_cast<const OVLAudioEditorViewRegion *>(&r)) {
        copy->setAlpha(src->alpha());
        copy->setConsumer(src->isConsumer());
    }
    return copy;
}

void OVLEditorViewRegionAnimation::animateRegion(const std::shared_ptr<OVLAudioRegion> &region, const OVLAudioRegion &from,
                                       const OVLAudioRegion &to, int direction, const QEasingCurve &curve,
                                       float seconds, bool lockVisibleRegion)
{
    if (!v.audioEditor() || !region || mAnimatingRegions)
        return;
    if (!putStandIns(region, from, to, direction))
        return;
    setAnimatingRegions(true);
    v.update();
    lockRegionEdge(from, direction, lockVisibleRegion);
    // False means the view was destroyed while the loop ran, so neither v nor the members may be
    // touched after it.
    if (!runAnimation(curve, seconds))
        return;
    // This pointed at a local of runAnimation, which is gone by now.
    mRegionAnimation = nullptr;
    animationEnded();

    v.update();
    v.setNeedsTrackingRectsUpdate(true);
    v.horizontalScroller()->setFloatValue(v.horizontalScroller()->floatValue(), 1 - v.zoomLevel());
    v.scrollerChanged();
}

bool OVLEditorViewRegionAnimation::putStandIns(const std::shared_ptr<OVLAudioRegion> &region, const OVLAudioRegion &from,
                                               const OVLAudioRegion &to, int direction)
{
    auto &list = v.audioEditor()->skippedRegions();
    const auto at = std::find(list.begin(), list.end(), region);
    if (at == list.end())
        return false;
    const size_t k = size_t(at - list.begin());
    // The animation changes only its own stand-ins, so the list's own regions come back as
    // they are (holders of a region keep it).
    mSavedSkippedRegions = list;
    mAnimatingRegionStart = viewRegionCopy(from);
    mAnimatingRegionGoal = viewRegionCopy(to);
    mAnimatingRegion = viewRegionCopy(from);
    mAnimationDirection = direction;

    OVLAudioEditor::Regions animated = list;
    animated[k] = mAnimatingRegion;
    int64_t g = to.length() > from.length() ? to.length() - from.length() : 0;
    if (direction == 0)
        g /= 2;
    const auto consumer = [](int64_t index, int64_t end) {
        auto c = std::make_shared<OVLAudioEditorViewRegion>(index, end);
        c->setConsumer(true);
        c->setFadeEnabled(false);
        c->setVisible(false);
        return c;
    };
    size_t at2 = k;
    // Each stand-in holds g frames next to the region (none at first when g is 0), so the
    // region's edges stay where they are until the length changes.
    if (direction <= 0) {
        animated.insert(animated.begin() + at2, consumer(from.index() - g, from.index() - 1));
        ++at2;
    }
    if (direction >= 0)
        animated.insert(animated.begin() + at2 + 1, consumer(from.end() + 1, from.end() + g));
    v.audioEditor()->setSkippedRegions(animated);
    return true;
}

// Records the view position that the scroller holds still during the ticks: the side that does not
// grow, so the left edge for a direction above 0, the right edge below 0, and the midpoint for 0.
// It is measured before the first tick changes any length.
void OVLEditorViewRegionAnimation::lockRegionEdge(const OVLAudioRegion &from, int direction, bool lockVisibleRegion)
{
    if (lockVisibleRegion) {
        const float x1 = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(from.index() - 1));
        const float x2 = v.viewLocationFromRelativeLocation(v.relativeIndexWithAbsoluteIndex(from.end() + 1));
        mAnimatingRegionLockX = direction > 0 ? x1 : direction == 0 ? (x1 + x2) / 2 : x2;
    } else {
        // A negative position turns the lock off, as the tick scrolls only for 0 and up.
        mAnimatingRegionLockX = -1;
    }
}

// Plays the animation to its end in a nested event loop and tells whether the view still exists
// afterwards.
bool OVLEditorViewRegionAnimation::runAnimation(const QEasingCurve &curve, float seconds)
{
    // Holding Shift plays ten times slower: 0.25 seconds becomes 2500 ms.
    const bool shift = (v.currentModifiers() | QGuiApplication::keyboardModifiers()) & Qt::ShiftModifier;
    const double duration = double(seconds) * (shift ? 10.0 : 1.0);

    QVariantAnimation animation;
    animation.setStartValue(0.0);
    animation.setEndValue(1.0);
    animation.setDuration(int(std::lround(duration * 1000.0)));
    animation.setEasingCurve(curve);
    QEventLoop loop;
    QObject::connect(&animation, &QVariantAnimation::valueChanged, &v,
                     [this](const QVariant &value) { animationTick(value.toDouble()); });
    QObject::connect(&animation, &QAbstractAnimation::finished, &loop, &QEventLoop::quit);
    // Points at a stack object, so it is valid only until this function returns.
    mRegionAnimation = &animation;
    animation.start();
    // Blocking, as the command's caller expects the model's list back when it returns. The view
    // takes no input meanwhile (see the event handlers), and may be gone when the loop returns,
    // and this animation with it.
    QPointer<OVLAudioEditorView> self(&v);
    // An animation of zero duration can finish inside start(). Its quit() would then come before
    // exec() and be lost, and the loop would wait with nothing left to end it.
    if (animation.state() == QAbstractAnimation::Running)
        loop.exec();
    return bool(self);
}

void OVLEditorViewRegionAnimation::animationTick(double progress)
{
    // The regions change first, so that the sample rebuild, the redraw and the scroller update
    // below work from this tick's lengths.
    tickRegionAnimation(float(progress));
    v.setSamplesNeedUpdate(true);
    v.update();
    v.waveformEdited();
    v.horizontalScroller()->setFloatValue(v.horizontalScroller()->floatValue(), 1 - v.zoomLevel());
    v.scrollerChanged();
}

// Sets the animated region's length, position and look for progress p, counting from the start and
// goal copies and not from the previous tick, so rounding in the length does not add up. Does
// nothing when the animated region is no longer in the editor's list.
void OVLEditorViewRegionAnimation::tickRegionAnimation(float p)
{
    if (!mAnimatingRegions || !v.audioEditor() || !mAnimatingRegion)
        return;
    auto &list = v.audioEditor()->skippedRegions();
    const auto at = std::find(list.begin(), list.end(), mAnimatingRegion);
    if (at == list.end())
        return;
    const size_t k = size_t(at - list.begin());
    OVLAudioEditorViewRegion &a = *mAnimatingRegion;
    const OVLAudioEditorViewRegion &s = *mAnimatingRegionStart, &g = *mAnimatingRegionGoal;
    const int d = mAnimationDirection;
    const auto left = d <= 0 && k > 0 ? list[k - 1] : nullptr;
    const auto right = d >= 0 && k + 1 < list.size() ? list[k + 1] : nullptr;
    const double len = double(s.length()) + double(p) * double(g.length() - s.length());
    a.setVisible(true);
    // Moves a region keeping its length.
    const auto moveTo = [](OVLAudioRegion &r, int64_t index) {
        const int64_t length = r.length();
        r.setIndex(index);
        r.setLength(length);
    };
    if (d < 0) {
        // Keeps its end and takes len frames.
        a.setIndex(int64_t(double(a.end()) - len) + 1);
        if (left) {
            if (g.length() > s.length()) {
                const int64_t gg = g.length() - a.length();
                moveTo(a, g.end() - a.length() + 1);
                moveTo(*left, a.index() - gg);
                left->setLength(gg);
            } else {
                left->setLength(s.length() - a.length());
                moveTo(a, left->end() + 1);
            }
        }
    } else if (d == 0) {
        const int64_t side = int64_t((double(s.length()) - len) * 0.5);
        if (left)
            left->setLength(side);
        if (right)
            right->setLength(side);
        if (left)
            moveTo(a, left->end() + 1);
        a.setLength(int64_t(len));
        if (right)
            moveTo(*right, a.end() + 1);
    } else {
        a.setLength(int64_t(len));
        if (right) {
            moveTo(*right, a.end() + 1);
            right->setLength(g.length() > s.length() ? g.length() - a.length() : s.length() - a.length());
        }
    }
    a.setAlpha(s.alpha() + (g.alpha() - s.alpha()) * p);
    a.setFadeLength(int32_t(double(s.fadeLength()) + double(g.fadeLength() - s.fadeLength()) * p));
    a.setFadeParameter(s.fadeParameter() + p * (g.fadeParameter() - s.fadeParameter()));

    // Solves for the scroller value that puts the locked edge back at its recorded position. With
    // 10000 frames in total, 2000 visible, the edge at frame 5000 and the lock a quarter across:
    // (5000 - 0.25 * 2000) / 8000 = 0.5625.
    if (mAnimatingRegionLockX >= 0) {
        const auto t = v.audioEditor()->totalRegionVisible(true);
        const auto visible = v.visibleRegion();
        const QRectF w = v.waveformRect();
        if (t && visible && w.width() > 0) {
            int64_t r = v.relativeIndexWithAbsoluteIndex(a.index());
            if (d < 0)
                r += a.length();
            else if (d == 0)
                r += a.length() / 2;
            const double f = (mAnimatingRegionLockX - w.x()) / w.width();
            const double location = (double(r) - f * double(visible->length())) / double(t->length() - visible->length());
            // When the whole length is visible the division is by zero, and the infinite or NaN
            // result becomes 0.
            const float value = std::isfinite(location) ? float(std::clamp(location, 0.0, 1.0)) : 0.0f;
            v.horizontalScroller()->setFloatValue(value, v.horizontalScroller()->knobProportion());
        }
    }
    v.updateDelegateRegions();
}

// Puts the editor's own list back and lets the copies go. A second call finds the flag cleared and
// only redraws.
void OVLEditorViewRegionAnimation::animationEnded()
{
    if (mAnimatingRegions) {
        setAnimatingRegions(false);
        if (v.audioEditor())
            v.audioEditor()->setSkippedRegions(mSavedSkippedRegions);
        mAnimatingRegion.reset();
        mAnimatingRegionStart.reset();
        mAnimatingRegionGoal.reset();
        mSavedSkippedRegions.clear();
    }
    v.update();
}

// ---- mouse-over fades -------------------------------------------------------------------------------

namespace {
// Passes a fade's timer and end callbacks on to the view. The view is held as a plain pointer, so
// fades must lose this delegate before the view goes.
class MouseOverFades : public OVLAnimationDelegate {
public:
    explicit MouseOverFades(OVLAudioEditorView *view) : mView(view) {}
    void animationTimerFired(OVLAnimation *, double) override { mView->update(); }
    void animationDidEnd(OVLAnimation *animation) override { mView->mouseOverFadeEnded(animation); }

private:
    OVLAudioEditorView *mView;
};
} // namespace

// Starts a fade-in, after dropping the control's earlier fade so that each control has at most
// one. mMouseOverRegions and mMouseOverAnimations run in parallel: entry i of one belongs to entry
// i of the other, so they must be changed together.
void OVLEditorViewMouseOverFades::mouseEnteredControl(const QVariant &userData)
{
    if (v.isInBackground() || v.playingUnpaused() || v.isTrackingGesture())
        return;
    dropMouseOverFade(userData);
    if (!mMouseOverDelegate)
        mMouseOverDelegate = std::make_shared<MouseOverFades>(&v);
    auto *fade = new OVLAnimation(0.25, QEasingCurve::InQuad, &v);
    fade->setDelegate(mMouseOverDelegate.get());
    mMouseOverRegions.push_back(userData);
    mMouseOverAnimations.push_back(fade);
    fade->startAnimation();
}

// Replaces the control's fade-in with a fade-out. Unlike entering, this is not blocked by
// playback, so a highlight that was lit before can still go away.
void OVLEditorViewMouseOverFades::mouseExitedControl(const QVariant &userData)
{
    if (v.isInBackground() || v.isTrackingGesture())
        return;
    // A control without a fade has nothing to undo. Past this point the delegate exists, since the
    // fade just dropped was made after it.
    if (!dropMouseOverFade(userData))
        return;
    auto *fade = new OVLAnimation(0.25, QEasingCurve::OutQuad, &v);
    fade->setDelegate(mMouseOverDelegate.get());
    // True marks a fade-out; mouseOverFadeEnded and mouseOverValue tell the two kinds apart by it.
    fade->setUserInfo(true);
    mMouseOverRegions.push_back(userData);
    mMouseOverAnimations.push_back(fade);
    fade->startAnimation();
    v.update();
}

bool OVLEditorViewMouseOverFades::dropMouseOverFade(const QVariant &userData)
{
    const auto at = std::find(mMouseOverRegions.begin(), mMouseOverRegions.end(), userData);
    if (at == mMouseOverRegions.end())
        return false;
    const size_t i = size_t(at - mMouseOverRegions.begin());
    OVLAnimation *fade = mMouseOverAnimations[i];
    // userData may refer to an element of this very list, as in dropAll, so it must not be read
    // after the erase.
    mMouseOverRegions.erase(at);
    mMouseOverAnimations.erase(mMouseOverAnimations.begin() + std::ptrdiff_t(i));
    // Without a delegate, stopping the fade cannot call back into mouseOverFadeEnded. Deletion is
    // deferred because this can run inside the fade's own end callback.
    fade->setDelegate(nullptr);
    fade->stopAnimation();
    fade->deleteLater();
    return true;
}

void OVLEditorViewMouseOverFades::mouseOverFadeEnded(OVLAnimation *fade)
{
    // A finished fade-in stays, so the control keeps its highlight while the pointer stays.
    if (!fade->userInfo().toBool())
        return;
    const auto at = std::find(mMouseOverAnimations.begin(), mMouseOverAnimations.end(), fade);
    if (at != mMouseOverAnimations.end())
        dropMouseOverFade(mMouseOverRegions[size_t(at - mMouseOverAnimations.begin())]);
    v.update();
}

// Highlight strength for drawing: 0 without a fade, the fade's value on the way in, and its
// complement on the way out, so 0.3 reads as 0.7.
double OVLEditorViewMouseOverFades::mouseOverValue(const QVariant &userData) const
{
    const auto at = std::find(mMouseOverRegions.begin(), mMouseOverRegions.end(), userData);
    if (at == mMouseOverRegions.end())
        return 0;
    const OVLAnimation *fade = mMouseOverAnimations[size_t(at - mMouseOverRegions.begin())];
    const double value = fade->currentValue();
    return fade->userInfo().toBool() ? 1 - value : value;
}

// Also true for a control whose fade-in has finished, as that entry stays until the pointer
// leaves.
bool OVLEditorViewMouseOverFades::isFading(const QVariant &userData) const
{
    return std::find(mMouseOverRegions.begin(), mMouseOverRegions.end(), userData) != mMouseOverRegions.end();
}

void OVLEditorViewMouseOverFades::dropAll()
{
    while (!mMouseOverRegions.empty())
        dropMouseOverFade(mMouseOverRegions.front());
}

// The fades are not deleted here and may outlive this object, so they must not keep a pointer to
// its delegate.
OVLEditorViewMouseOverFades::~OVLEditorViewMouseOverFades()
{
    for (OVLAnimation *fade : mMouseOverAnimations)
        fade->setDelegate(nullptr);
}

void OVLEditorViewMouseOverFades::addTrackingArea(const QRectF &rect, const std::shared_ptr<OVLAudioRegion> &region)
{
    // Written as a negated test so that a NaN size is rejected along with zero and negative ones.
    if (!(rect.width() > 0) || !(rect.height() > 0))
        return;
    mTrackingRegions.insert(mNextTrackingTag++, {rect, region});
    // A control under a pointer that does not move lights up at once.
    const QVariant data = OVLAudioEditorView::trackingUserData(region);
    if (v.underMouse() && rect.contains(plat::fromBottomLeft(QPointF(v.mapFromGlobal(QCursor::pos())), v.height()))
        && !mHoveredUserData.contains(data)) {
        // Recorded before the call, so the next updateHover does not enter the same control again.
        mHoveredUserData.append(data);
        v.mouseEnteredControl(data);
    }
}

// Compares the controls under the point with those from the last call and sends exits first, then
// entries. No point means the pointer has left, so each hovered control gets an exit. Several
// areas with the same user data count as one control, so moving between them sends nothing.
void OVLEditorViewMouseOverFades::updateHover(const std::optional<QPointF> &point)
{
    QList<QVariant> inside;
    for (const TrackingArea &area : std::as_const(mTrackingRegions)) {
        const QVariant data = OVLAudioEditorView::trackingUserData(area.region);
        if (point && area.rect.contains(*point) && !inside.contains(data))
            inside.append(data);
    }
    for (const QVariant &data : std::as_const(mHoveredUserData))
        if (!inside.contains(data))
            v.mouseExitedControl(data);
    for (const QVariant &data : std::as_const(inside))
        if (!mHoveredUserData.contains(data))
            v.mouseEnteredControl(data);
    mHoveredUserData = inside;
}
