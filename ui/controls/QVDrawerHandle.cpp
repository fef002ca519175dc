/*
 * Turns presses, drags and releases into a change of the window's height. mouseDown() records the
 * pointer and the window's geometry, mouseDragged() resizes from these, and mouseUp() decides
 * between opening, closing and toggling. Its flags tell a drag from a click and are reset at each
 * release. A single click only starts the timer, whose timeout toggles the drawer unless another
 * press stops it first.
 */
#include "QVDrawerHandle.h"

#include "QVImageWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>

#include <algorithm>
#include <cmath>

QVDrawerHandle::QVDrawerHandle(QWidget *parent) : OVLLightweightImageView(parent)
{
    // Mouse events arrive over the whole widget even if a mask is set.
    setAttribute(Qt::WA_MouseNoMask);
    mClickTimer.setSingleShot(true);
    connect(&mClickTimer, &QTimer::timeout, this, &QVDrawerHandle::toggleDrawer);
}

void QVDrawerHandle::mouseDown(const QPointF &screenPoint, int clickCount)
{
    // Any press ends the wait of an earlier click: a second one makes it a double click.
    mClickTimer.stop();
    // Drags are measured from these two starting values in screen coordinates. The grip can move
    // along with the window it resizes, so local coordinates would shift under the pointer.
    mInitialPoint = screenPoint;
    mInitialRect = window()->geometry();
    mClickCount = uint32_t(std::max(clickCount, 0));
    // The second press makes its release a toggle, and movement during it must not resize the
    // window.
    if (clickCount == 2) {
        mIgnoreNextMouseUp = true;
        mIgnoreDrags = true;
    }
}

void QVDrawerHandle::mouseDragged(const QPointF &screenPoint)
{
    if (mIgnoreDrags)
        return;
    QWidget *w = window();
    // A window 300 high dragged down by 40 becomes 340, within the window's limits. Counting from
    // the press keeps rounding from adding up.
    const int gained = int(std::lround(screenPoint.y() - mInitialPoint.y()));
    const int height = std::clamp(mInitialRect.height() + gained, w->minimumHeight(), w->maximumHeight());
    // The top edge stays where it was.
    w->setGeometry(QRect(mInitialRect.x(), mInitialRect.y(), mInitialRect.width(), height));
    // Paints at once instead of waiting for the event loop, so the content keeps up with the drag.
    w->repaint();
    mDidDrag = true;
}

void QVDrawerHandle::mouseUp(const QPointF &screenPoint)
{
    QWidget *w = window();
    if (mDidDrag && !mIgnoreNextMouseUp) {
        const double moved = screenPoint.y() - mInitialPoint.y();
        // A drag that ends where it began goes to the nearer end: between 200 and 400, a height of
        // 280 closes, and the exact middle closes too.
        if (std::abs(moved) <= 1.0) {
            const int h = w->height();
            if (std::abs(h - w->minimumHeight()) <= std::abs(w->maximumHeight() - h))
                closeDrawer();
            else
                openDrawer();
        } else if (moved > 0) {
            // Beyond one point the direction alone decides, however short the drag was.
            openDrawer();
        } else {
            closeDrawer();
        }
    } else if (mClickCount == 2) {
        toggleDrawer();
    } else if (mClickCount == 1 && !mDidDrag) {
        // Waits for a possible second press, which would stop the timer in mouseDown().
        mClickTimer.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    }
    mIgnoreNextMouseUp = false;
    mDidDrag = false;
    mIgnoreDrags = false;
}

void QVDrawerHandle::toggleDrawer()
{
    // Any height below the maximum counts as not open, so a half-open drawer opens.
    if (window()->height() == window()->maximumHeight())
        closeDrawer();
    else
        openDrawer();
}

// Takes the width from the limit as well, so the window must have a real maximum size set; Qt's
// default is 16777215 each way.
void QVDrawerHandle::openDrawer() { animateToSize(window()->maximumSize()); }

void QVDrawerHandle::closeDrawer() { animateToSize(window()->minimumSize()); }

void QVDrawerHandle::animateToSize(const QSize &size)
{
    QWidget *w = window();
    const QRect frame(w->geometry().topLeft(), size);
    if (auto *imageWindow = qobject_cast<QVImageWindow *>(w))
        imageWindow->setFrame(frame, true, true);
    else
        w->setGeometry(frame);
    w->resize(size);
}

void QVDrawerHandle::mousePressEvent(QMouseEvent *event)
{
    mouseDown(event->globalPosition(), 1);
    event->accept();
}

void QVDrawerHandle::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt delivers the second press as this event instead of a normal press, which is where the
    // count of 2 comes from.
    mouseDown(event->globalPosition(), 2);
    event->accept();
}

void QVDrawerHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (event->buttons() & Qt::LeftButton)
        mouseDragged(event->globalPosition());
    event->accept();
}

void QVDrawerHandle::mouseReleaseEvent(QMouseEvent *event)
{
    mouseUp(event->globalPosition());
    event->accept();
}
