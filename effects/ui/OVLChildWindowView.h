#pragma once
// The area of a window that shows the selected unit's editor: either an editor view embedded in
// the area's scroll view, or a hosted editor window (a plug-in's own UI) made a native child of
// the area, glued to its inner rectangle at the top left, with two scrollers of the area's own
// when the editor is larger than the area. Hosting a window fits the parent window to the editor
// (top edge kept, up to the screen's room, never below the minimum size). Main thread only.
//
// Ownership: the area owns its editor view and its hosted window and disposes each, exactly once,
// when it lets it go (replaced, removed, or the parent window closing).
#include <QPointer>
#include <QRect>
#include <QScrollArea>

#include <vector>

class QScrollBar;

class OVLChildWindowViewDelegate {
public:
    virtual ~OVLChildWindowViewDelegate() = default;
    // Sets the parent window to that frame (the area does not touch the parent itself then).
    virtual void setWindowFrame(const QRect &frame) = 0;
};

class OVLChildWindowView : public QScrollArea {
    Q_OBJECT
public:
    // A scroller's value step for the line arrows.
    static constexpr double kLineStep = 0.1;
    // How far past its edge a hosted editor may be scrolled.
    static constexpr int kScrollOvershoot = 10;

    explicit OVLChildWindowView(QWidget *parent = nullptr);
    ~OVLChildWindowView() override;

    void setMinSize(const QSize &size);
    QSize minSize() const { return mMinSize; }
    QSize cachedMinSize() const { return mCachedMinSize; }
    // The parent window's minimum size when the area was first shown in it.
    QSize minParentSize() const;

    // Hosts a window (the area takes it; the one hosted before is disposed). Null lets the
    // hosted window go. An OVLAudioUnitEditorWindow is scrolled through its pane; any other
    // widget is shown as it is.
    void setChildWindow(QWidget *window);
    QWidget *childWindow() const { return mWindow; }
    // With a hosted window: shows it in the area (YES) or detaches and hides it; else nothing.
    void setWindowVisible(bool visible);
    bool isWindowVisible() const { return mWindowVisible; }
    bool windowIsAttached() const { return mWindowIsAttached; }
    void attachWindow(QWidget *window);
    // The hosted editor's size (its pane), as last read.
    QSize childAUViewSize() const { return mChildCarbonAUViewSize; }

    // The area takes ownership of the view and deletes the one it replaces; the parent window is
    // fitted to the view as hosting a window fits it to the editor.
    void setEffectView(QWidget *view);
    QWidget *effectView() const { return widget(); }
    // Drops the editor view and the hosted window, leaving only the two scroll bars.
    void removeEffectView();
    // The scroll bars plus the editor view when there is one.
    int subviewCount() const { return widget() ? 3 : 2; }

    // Fits the parent to the hosted editor (unless manual) and glues the editor to the area.
    void adjustFramesManual(bool manual);
    // The inner rectangle (inset by 2) in the area's coordinates.
    QRect innerRect() const;
    // The room the screen gives windows.
    QRect screenRect() const;
    // How much wider and taller the window may grow on its screen with its top edge (and a
    // sheet's centre) kept: its frame stays inside the screen's room, since a window manager
    // moves a window that grows past the screen's edge.
    static QSize roomToGrow(const QWidget *window);
    void updateScrollBars();

    void setResizeDelegate(OVLChildWindowViewDelegate *delegate) { mResizeDelegate = delegate; }
    OVLChildWindowViewDelegate *resizeDelegate() const { return mResizeDelegate; }

    QScrollBar *horizontalScroller() const { return mHorizontalScroller; }
    QScrollBar *verticalScroller() const { return mVerticalScroller; }
    // Scroller values as fractions 0 ... 1, and the steps the arrows and the track make.
    static double scrollerValue(const QScrollBar *scroller);
    static void setScrollerValue(QScrollBar *scroller, double value);
    static double lineStep(double value, bool forward);
    static double pageStep(double value, double knobProportion, bool forward);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void layoutScrollers();
    void disposeWindow();
    void delayedAdjustFrames();
    void readChildSize();
    void scrollerMoved();
    void watchParent();
    // Grows (or shrinks) the parent window by that much, never below the minimum size.
    void resizeParentBy(int dw, int dh);

    bool mWindowIsAttached = false;
    QPointer<QWidget> mWindow;
    QPointer<QWidget> mParentWindow;
    QSize mCachedMinSize;
    bool mWindowVisible = false;
    bool mWindowShouldBeVisible = false;
    QSize mCachedMinParentSize;
    QSize mChildCarbonAUViewSize;
    QPoint mChildWindowOrigin;
    OVLChildWindowViewDelegate *mResizeDelegate = nullptr;
    QScrollBar *mVerticalScroller = nullptr;
    QScrollBar *mHorizontalScroller = nullptr;
    bool mAdjustFramesPending = false;
    QSize mMinSize;
    bool mForceChildWindowUpdate = false;
    // The frame last asked of the parent window, until the window reports its size: a window
    // manager applies frames later, and meanwhile the parent reports sizes from before (kept in
    // mEarlierParentSizes). A further fit keeps this frame's top edge and centre. A size from
    // anyone else (the user resizing the window) ends the wait too.
    QRect mAskedParentFrame;
    std::vector<QSize> mEarlierParentSizes;
};
