#pragma once
// The editor view's mouse-over fades: the short fades that light a control under the pointer and
// dim it when the pointer leaves, keyed by the hover area's user data. Owned by the view; the
// fades are the view's children and tell the view as they run. Main thread only.
#include "OVLAudioEditorView.h"

class OVLEditorViewMouseOverFades {
public:
    explicit OVLEditorViewMouseOverFades(OVLAudioEditorView &view) : v(view) {}
    // The fades go with the view's children, after this: they must not reach its delegate.
    ~OVLEditorViewMouseOverFades();

    void mouseEnteredControl(const QVariant &userData);
    void mouseExitedControl(const QVariant &userData);
    double mouseOverValue(const QVariant &userData) const;
    int mouseOverCount() const { return int(mMouseOverRegions.size()); }
    bool isFading(const QVariant &userData) const;
    void mouseOverFadeEnded(OVLAnimation *fade);
    // Stops a fade at once; answers whether there was one.
    bool dropMouseOverFade(const QVariant &userData);
    void dropAll();

    // The tracking areas over skipped regions, laid down as the regions are drawn; the pointer
    // in one lights its region's controls.
    using TrackingArea = OVLAudioEditorView::TrackingArea;
    void addTrackingArea(const QRectF &rect, const std::shared_ptr<OVLAudioRegion> &region);
    const QMap<int, TrackingArea> &trackingAreas() const { return mTrackingRegions; }
    void removeTrackingAreas() { mTrackingRegions.clear(); }
    // Which areas the pointer entered and left; none when it has left the view.
    void updateHover(const std::optional<QPointF> &point);
    void forgetHovered() { mHoveredUserData.clear(); }

private:
    OVLAudioEditorView &v;
    std::vector<QVariant> mMouseOverRegions;
    std::vector<OVLAnimation *> mMouseOverAnimations;
    std::shared_ptr<OVLAnimationDelegate> mMouseOverDelegate;
    QMap<int, TrackingArea> mTrackingRegions;
    int mNextTrackingTag = 1;
    // User data of the tracking areas the pointer is in.
    QList<QVariant> mHoveredUserData;
};
