#pragma once
// The grip at the bottom of the recorder window: clicking, dragging or double-clicking it opens
// and closes the window's drawer by changing the window's height between its minimum (closed)
// and maximum (open) size while the top edge stays put. A single click acts once the double-click
// interval has passed without a second press, so that a double click toggles only once. Main
// thread only.
#include "OVLImagePanel.h"

#include <QPointF>
#include <QRect>
#include <QTimer>

class QVDrawerHandle : public OVLLightweightImageView {
    Q_OBJECT
public:
    explicit QVDrawerHandle(QWidget *parent = nullptr);

    // A click acts even while the window is inactive.
    bool acceptsFirstMouse() const { return true; }

    // Screen points with y growing downwards; the Qt mouse handlers call these.
    void mouseDown(const QPointF &screenPoint, int clickCount);
    void mouseDragged(const QPointF &screenPoint);
    void mouseUp(const QPointF &screenPoint);

    // A click waits for the double-click interval before it toggles the drawer.
    bool clickPending() const { return mClickTimer.isActive(); }

    void toggleDrawer();
    void openDrawer();
    void closeDrawer();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void animateToSize(const QSize &size);

    QPointF mInitialPoint;
    QRect mInitialRect;
    bool mIgnoreNextMouseUp = false;
    bool mDidDrag = false;
    bool mIgnoreDrags = false;
    uint32_t mClickCount = 0;
    QTimer mClickTimer;
};
