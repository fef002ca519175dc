#pragma once
// The editor view's region animation: a skipped region grows or shrinks between two states while
// stand-in regions take up the changing length, and the model gets its own list back at the end.
// Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewRegionAnimation {
public:
    explicit OVLEditorViewRegionAnimation(OVLAudioEditorView &view) : v(view) {}

    std::shared_ptr<OVLAudioEditorViewRegion> viewRegionCopy(const OVLAudioRegion &region) const;
    void animateRegion(const std::shared_ptr<OVLAudioRegion> &region, const OVLAudioRegion &from,
                       const OVLAudioRegion &to, int direction, const QEasingCurve &curve, float seconds,
                       bool lockVisibleRegion);
    void animationTick(double progress);
    void tickRegionAnimation(float progress);
    void animationEnded();

    bool isAnimatingRegions() const { return mAnimatingRegions; }
    void setAnimatingRegions(bool animating) { mAnimatingRegions = animating; }
    const QVariantAnimation *regionAnimation() const { return mRegionAnimation; }
    // The stand-in being animated, else null.
    const OVLAudioEditorViewRegion *animatingRegion() const { return mAnimatingRegion.get(); }

private:
    // The model's list with the region's stand-in and the regions that take up its changing
    // length; false when the region is not in the list.
    bool putStandIns(const std::shared_ptr<OVLAudioRegion> &region, const OVLAudioRegion &from,
                     const OVLAudioRegion &to, int direction);
    // Where the region's edge stays on screen while it grows or shrinks, when it is locked.
    void lockRegionEdge(const OVLAudioRegion &from, int direction, bool lockVisibleRegion);
    // Runs the animation to its end; false when the view went meanwhile (and this with it).
    bool runAnimation(const QEasingCurve &curve, float seconds);

    OVLAudioEditorView &v;
    QVariantAnimation *mRegionAnimation = nullptr;
    std::vector<std::shared_ptr<OVLAudioRegion>> mSavedSkippedRegions;
    std::shared_ptr<OVLAudioEditorViewRegion> mAnimatingRegion, mAnimatingRegionStart, mAnimatingRegionGoal;
    int mAnimationDirection = 0;
    bool mAnimatingRegions = false;
    float mAnimatingRegionLockX = -1;
};
