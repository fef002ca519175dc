/*
 * Handles mouse input for the borderless image panel and sets up its click-through companion. A
 * press clears the dragged flag, moves set it and go to the base class while dragging is allowed,
 * and the release pulls the window back from strips a screen reserves, using the pure calculation
 * in snapBackOrigin(). Clicks also activate the application through one process-wide function,
 * with raising the windows as the fallback.
 */
#include "QVImageWindow.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>

namespace {
// A local static is built on first use, so the activator can be set before any window exists.
std::function<void(bool)> &activator()
{
    static std::function<void(bool)> f;
    return f;
}
} // namespace

QVImageWindow::QVImageWindow(QWidget *parent) : OVLImagePanel(parent)
{
    // The application's keys (Control+Q) reach it only through a window that takes the keyboard:
    // the recorder window may be the only one showing.
    setWindowFlag(Qt::WindowDoesNotAcceptFocus, false);
}

void QVImageWindow::setApplicationActivator(std::function<void(bool allWindows)> f)
{
    activator() = std::move(f);
}

void QVImageWindow::activateApplication(bool allWindows)
{
    if (activator()) {
        activator()(allWindows);
        return;
    }
    if (!allWindows)
        return;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->raise();
}

void QVImageWindow::setFloatingWindow(bool floating)
{
    // Changing a window flag hides a visible window in Qt, so its state is read first and it is
    // shown again afterwards.
    const bool shown = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, floating);
    setFloatingPanel(floating);
    if (shown)
        show();
}

void QVImageWindow::setFrame(const QRect &frame, bool display, bool animate)
{
    // The geometry changes in one step; `animate` decides just whether the delegate hears of it.
    if (animate && mDelegate)
        mDelegate->windowWillAnimate(this);
    setGeometry(frame);
    if (display)
        update();
    if (animate && mDelegate)
        mDelegate->windowDidAnimate(this);
}

void QVImageWindow::mousePressEvent(QMouseEvent *event)
{
    mMouseWasDragged = false;
    OVLImagePanel::mousePressEvent(event);
    // A single click on a floating panel leaves the application where it is.
    if (!isFloatingPanel())
        activateApplication(false);
}

void QVImageWindow::mouseDoubleClickEvent(QMouseEvent *event)
{
    mMouseWasDragged = false;
    // The second press goes to the base as an ordinary press, so a drag can start from it too.
    OVLImagePanel::mousePressEvent(event);
    activateApplication(isFloatingPanel());
}

void QVImageWindow::mouseMoveEvent(QMouseEvent *event)
{
    // Returning here also keeps the dragged flag false, so a locked window reports a plain click.
    if (!mMouseCanDrag)
        return;
    mMouseWasDragged = true;
    OVLImagePanel::mouseMoveEvent(event);
}

void QVImageWindow::mouseReleaseEvent(QMouseEvent *event)
{
    OVLImagePanel::mouseReleaseEvent(event);
    std::vector<Screen> screens;
    for (QScreen *s : QGuiApplication::screens())
        screens.push_back({s->geometry(), s->availableGeometry()});
    QRect frame = frameGeometry();
    for (const Screen &s : screens) {
        if (auto origin = snapBackOrigin(frame, {s})) {
            // The origin is for the outer frame but setFrame() takes the inner geometry, so the
            // decoration's offset is added. With contents 4 right of and 28 below the frame's
            // corner, origin (100, 0) gives (104, 28). The frame is then read again, so the next
            // screen judges the moved window.
            setFrame(QRect(*origin - (frameGeometry().topLeft() - geometry().topLeft()), size()), true, true);
            frame = frameGeometry();
        }
    }
}

std::optional<QPoint> QVImageWindow::snapBackOrigin(const QRect &window, const std::vector<Screen> &screens)
{
    QRect w = window;
    bool moved = false;
    // Right and bottom edges as coordinates one past the last pixel.
    auto right = [](const QRect &r) { return r.x() + r.width(); };
    auto bottom = [](const QRect &r) { return r.y() + r.height(); };
    for (const Screen &s : screens) {
        if (!s.frame.intersects(w))
            continue;
        const QRect &v = s.available;
        int x = w.x();
        // An edge counts just where the screen reserves space. With a 64-wide strip on the left, a
        // window at x = 20 goes to 64; without a strip it may hang over the edge.
        if (v.x() != s.frame.x() && v.x() > w.x())
            x = v.x();
        // Tested after the left edge, so the right one wins when a window is too wide for both.
        if (right(v) != right(s.frame) && x + w.width() > right(v))
            x = right(v) - w.width();
        int y = w.y();
        // If the available area ends at 1040 on a screen 1080 high, a window at y = 900 and 200
        // high moves to 840.
        if (bottom(v) != bottom(s.frame) && bottom(v) < bottom(w))
            y = bottom(v) - w.height();
        if (x == w.x() && y == w.y())
            continue;
        // Later screens are tested against the moved rectangle, so their corrections add up.
        w.moveTo(x, y);
        moved = true;
    }
    return moved ? std::optional<QPoint>(w.topLeft()) : std::nullopt;
}

QVGlareWindow::QVGlareWindow(QWidget *parent) : OVLImageWindow(parent)
{
    // Inside a constructor this runs this class's version, even when a subclass overrides it.
    setWindowDefaults();
}

QVGlareWindow *QVGlareWindow::imageWindowWithSize(const QSize &size, const QPoint &where)
{
    auto *w = new QVGlareWindow;
    w->resize(size);
    w->move(where);
    return w;
}

void QVGlareWindow::setWindowDefaults()
{
    OVLImageWindow::setWindowDefaults();
    setWindowFlag(Qt::NoDropShadowWindowHint, true);
    setWindowFlag(Qt::WindowTransparentForInput, true);
}
