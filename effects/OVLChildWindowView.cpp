/*
 * Hosts an editor in one of two ways: as the scroll area's own widget, or as a separate window
 * that is shown, hidden and placed next to the parent. The two are stored apart, and a hosted
 * window takes precedence when the parent's size is worked out.
 */
#include "OVLChildWindowView.h"

OVLChildWindowView::OVLChildWindowView(QWidget *parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
}

void OVLChildWindowView::setMinSize(const QSize &size)
{
    mMinSize = size;
}

void OVLChildWindowView::setChildWindow(QWidget *window)
{
    if (mChildWindow == window)
        return;
    if (mChildWindow)
        mChildWindow->hide();
    mChildWindow = window;
}

void OVLChildWindowView::setWindowVisible(bool visible)
{
    if (!mChildWindow)
        return;
    if (visible) {
        if (QWidget *top = window())
            mChildWindow->move(top->geometry().topRight());
        mChildWindow->show();
        mChildWindow->raise();
    } else {
        mChildWindow->hide();
    }
}

QSize OVLChildWindowView::minParentSize() const
{
    const QWidget *top = window();
    if (!top)
        return mMinSize;
    // The parent must grow by what the editor needs beyond the area's current size.
    QSize editor = mChildWindow ? QSize(0, 0)
                 : (widget() ? widget()->sizeHint() : QSize(0, 0));
    // With a 480 wide parent, a 300 wide viewport and an editor asking for 400, the parent needs
    // 580. A smaller editor adds 0, so the present size is never reduced.
    const QSize extra(qMax(0, editor.width() - viewport()->width()),
                      qMax(0, editor.height() - viewport()->height()));
    return (top->size() + extra).expandedTo(mMinSize);
}

void OVLChildWindowView::setEffectView(QWidget *view)
{
    // takeWidget hands ownership back to the caller, hence the explicit deletion.
    if (QWidget *old = takeWidget())
        old->deleteLater();
    if (view)
        setWidget(view);
}

void OVLChildWindowView::removeEffectView()
{
    setEffectView(nullptr);
}
