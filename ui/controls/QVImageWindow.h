#pragma once
// The recorder window's borderless image panel (drag to move, snap back into the visible screen
// area on release, optional floating level; it takes the keyboard when activated) and its
// click-through glare window. Main thread only.
#include "OVLImagePanel.h"
#include "QVDragReportingWindow.h"

#include <QRect>

#include <functional>
#include <optional>
#include <vector>

class QVImageWindow;

// Told around animated frame changes.
class QVImageWindowDelegate {
public:
    virtual ~QVImageWindowDelegate() = default;
    virtual void windowWillAnimate(QVImageWindow *) {}
    virtual void windowDidAnimate(QVImageWindow *) {}
};

class QVImageWindow : public OVLImagePanel, public QVDragReportingWindow {
    Q_OBJECT
public:
    explicit QVImageWindow(QWidget *parent = nullptr);

    bool canBecomeMainWindow() const { return false; }
    void setMouseCanDrag(bool canDrag) { mMouseCanDrag = canDrag; }
    bool mouseCanDrag() const { return mMouseCanDrag; }
    void setMouseWasDragged(bool dragged) override { mMouseWasDragged = dragged; }
    bool mouseWasDragged() const override { return mMouseWasDragged; }

    // Floating: kept above other windows.
    void setFloatingWindow(bool floating);
    // Moves and resizes; an animated change is announced to the delegate before and after.
    void setFrame(const QRect &frame, bool display, bool animate);
    // Not owned; the owner clears it before it goes.
    void setDelegate(QVImageWindowDelegate *delegate) { mDelegate = delegate; }

    struct Screen {
        QRect frame;
        QRect available;
    };
    // Where a window with frame `window` goes after a release: pulled back inside each
    // intersecting screen's available area on the left, right and bottom (never the top);
    // nothing when it stays.
    static std::optional<QPoint> snapBackOrigin(const QRect &window, const std::vector<Screen> &screens);

    // Activates the application; with `allWindows`, brings all its windows forward. The program
    // sets this to its application object's; the default raises every visible window.
    static void setApplicationActivator(std::function<void(bool allWindows)> activator);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    static void activateApplication(bool allWindows);

    bool mMouseWasDragged = false;
    bool mMouseCanDrag = false;
    QVImageWindowDelegate *mDelegate = nullptr;
};

// Shadowless overlay whose clicks pass through to the window below.
class QVGlareWindow : public OVLImageWindow {
    Q_OBJECT
public:
    explicit QVGlareWindow(QWidget *parent = nullptr);
    static QVGlareWindow *imageWindowWithSize(const QSize &size, const QPoint &where);
    void setWindowDefaults() override;
    bool ignoresMouseEvents() const { return true; }
};
