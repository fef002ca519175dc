#pragma once
// The editor view's gesture handles: the selection, the playback needle, markers, the edges and
// fades of skipped regions, the disclosure triangles and healers; and the fade-type toggles with
// their menus. Each is driven by the view's gesture machine. Main thread only.
#include "OVLEditorViewGestures.h"

#include <QPointer>

class OVLSelectionHandle : public OVLEditorViewHandle {
public:
    using OVLEditorViewHandle::OVLEditorViewHandle;
    bool press(const MouseEvent &event) override;
    void move(const MouseEvent &event) override;
    // Grows or starts the selection to the event's frame and moves playback to its start.
    bool editSelection(const MouseEvent &event);

private:
    int64_t mSelectBegin = 0;
    bool mAddToSelectedRegion = false;
};

class OVLNeedleHandle : public OVLEditorViewHandle {
public:
    using OVLEditorViewHandle::OVLEditorViewHandle;
    bool press(const MouseEvent &event) override;
    void move(const MouseEvent &event) override;
    bool editPlaybackLocation(const MouseEvent &event);
};

class OVLMarkerHandle : public OVLEditorViewHandle {
public:
    using OVLEditorViewHandle::OVLEditorViewHandle;
    bool press(const MouseEvent &event) override;
    void move(const MouseEvent &event) override;

private:
    float mMarkerDragOffset = 0;
};

// A handle of a skipped region.
class OVLRegionHandle : public OVLEditorViewHandle {
public:
    using OVLEditorViewHandle::OVLEditorViewHandle;

protected:
    // Starts the drag: the region is the edit object, scrubbing starts at the frame and a fade
    // preview stops.
    void grab(const std::shared_ptr<OVLAudioRegion> &region, const QString &mode, float offset, int64_t scrubFrame);
};

// The start or end of a removed region.
class OVLRegionEdgeHandle : public OVLRegionHandle {
public:
    using OVLRegionHandle::OVLRegionHandle;
    bool press(const MouseEvent &event) override;
    void move(const MouseEvent &event) override;
    bool editRegion(const MouseEvent &event, const QString &mode);
};

// The fade length of a skipped region.
class OVLFadeHandle : public OVLRegionHandle {
public:
    using OVLRegionHandle::OVLRegionHandle;
    bool press(const MouseEvent &event) override;
    void move(const MouseEvent &event) override;
    bool editFade(const MouseEvent &event, const QString &mode);
};

// A disclosure triangle or a healer: lit while the pointer stays on it, acting on the release.
class OVLRegionControlHandle : public OVLEditorViewHandle {
public:
    enum class Kind { Disclosure, Healer };
    OVLRegionControlHandle(OVLAudioEditorView &view, OVLEditorViewGestures &gestures, Kind kind)
        : OVLEditorViewHandle(view, gestures), mKind(kind) {}
    bool press(const MouseEvent &event) override;
    void move(const MouseEvent &event) override;
    bool release(const MouseEvent &event) override;

private:
    QRectF controlRect(const OVLAudioRegion &region, bool disclosure) const;
    void disclose(const std::shared_ptr<OVLAudioRegion> &region);
    void heal(const std::shared_ptr<OVLAudioRegion> &region);
    Kind mKind;
};

// The fade-type toggles of skipped regions: a click cycles the type, a held press or a right
// click opens the menu of types.
class OVLFadeToggles {
public:
    using MouseEvent = OVLAudioEditorView::MouseEvent;
    OVLFadeToggles(OVLAudioEditorView &view, OVLEditorViewGestures &gestures);
    ~OVLFadeToggles();
    bool faderMouseDown(const MouseEvent &event);
    void setupContextualMenus();
    void changeFadeType(QAction *item);
    void popUpContextualMenu(QMenu *menu, const QPointF &location, double delaySeconds);
    void cancelPopUpContextualMenu();
    QMenu *pendingPopUpMenu() const { return mPopUpContextualMenuTimer.isActive() ? mPendingPopUpMenu.data() : nullptr; }
    QMenu *shownPopUpMenu() const { return mShownPopUpMenu.data(); }
    QMenu *menu(int which) const { return mFaderPopUpMenus[which]; }

private:
    std::shared_ptr<OVLAudioRegion> toggleAt(const QPointF &point, QRectF *rect) const;
    void playFadePreview(const std::shared_ptr<OVLAudioRegion> &region);
    void timerPopUpMenu();

    OVLAudioEditorView &v;
    OVLEditorViewGestures &g;
    std::shared_ptr<OVLAudioRegion> mFaderMouseDownRegion;
    QTimer mPopUpContextualMenuTimer;
    QPointer<QMenu> mPendingPopUpMenu, mShownPopUpMenu;
    QPointF mPendingPopUpLocation;
    std::shared_ptr<OVLAudioRegion> mPopUpMenuRegion;
    QMenu *mFaderPopUpMenus[3] = {nullptr, nullptr, nullptr};
};
