/*
 * Shows one of two panes at the right of the container's parent and gives the container the width
 * that is left. A change of tab removes the other pane before the wanted one appears. A sliding
 * change runs in a nested event loop: each tick moves the pane and resizes the container from the
 * shared start and end frames, and the caller then ends the slide, which clears that state. An
 * unanimated change sets the same final geometry directly.
 */
#include "QVEditorDocumentDrawer.h"

#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVEditorDocumentOutlets.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QEventLoop>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>

namespace {

bool showing(QWidget *pane)
{
    // isVisible is also false while an ancestor is hidden, so a pane counts as showing only when
    // its window does.
    return pane && pane->isVisible();
}

// Runs the slide to its end in a local event loop: the call returns when the pane is in place.
void runSlide(QVAnimation &animation)
{
    QEventLoop loop;
    QObject::connect(&animation, &QAbstractAnimation::finished, &loop, &QEventLoop::quit);
    animation.start();
    // An animation with nothing to run may finish inside start(), before the loop is entered; its
    // quit would then be lost and exec would not return. User input waits until the slide is over.
    if (animation.state() == QAbstractAnimation::Running)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

int slideMilliseconds()
{
    // Holding Shift slows the slide to two seconds.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier) ? 2000 : 250;
}

} // namespace

int QVEditorDocumentDrawer::selectedTab() const
{
    // checkedId is -1 when no button is checked, which becomes 0.
    return ui.tabRadioButtons ? std::max(0, ui.tabRadioButtons->checkedId()) : 0;
}

void QVEditorDocumentDrawer::selectStoredTab(int t)
{
    if (t != QVAudioFileEditor::TabFormat && t != QVAudioFileEditor::TabTags)
        t = QVAudioFileEditor::TabWaveformOnly;
    showPane(t, false);
}

QWidget *QVEditorDocumentDrawer::paneInPlace() const
{
    for (QWidget *pane : {static_cast<QWidget *>(ui.formatSettingsView), static_cast<QWidget *>(ui.tagSettingsView)})
        if (pane && pane->isVisible() && !mIsAnimatingView)
            return pane;
    return nullptr;
}

void QVEditorDocumentDrawer::showPane(int tab, bool animate)
{
    if (ui.tabRadioButtons && ui.tabRadioButtons->button(tab))
        ui.tabRadioButtons->button(tab)->setChecked(true);
    QWidget *const format = ui.formatSettingsView, *const tags = ui.tagSettingsView;
    if (tab != QVAudioFileEditor::TabFormat && tab != QVAudioFileEditor::TabTags) {
        // At most one pane shows; a pane not showing is left as it is.
        for (QWidget *pane : {format, tags})
            removeAccessoryView(pane, animate);
        return;
    }
    QWidget *wanted = tab == QVAudioFileEditor::TabFormat ? format : tags;
    QWidget *other = tab == QVAudioFileEditor::TabFormat ? tags : format;
    // Into an empty drawer the pane slides; in place of the other it changes at once.
    const bool slideIn = animate && !showing(other);
    // Removal widens the container to the whole area, so it must come first; afterwards it would
    // undo the narrowing made for the wanted pane.
    removeAccessoryView(other, false);
    showAccessoryView(wanted, slideIn);
}

void QVEditorDocumentDrawer::showAccessoryView(QWidget *view, bool animate)
{
    if (!view || showing(view) || !ui.containerView)
        return;
    QWidget *area = ui.containerView->parentWidget();
    const QRectF s(QPointF(0, 0), QSizeF(area->size()));
    const QRectF c = ui.containerView->geometry();
    const QRectF p = view->geometry();
    // In an area 1000 wide, a pane 300 wide ends at x 700, and a container at x 0 becomes 700
    // wide.
    const QRectF end(s.width() - p.width(), c.y(), p.width(), c.height());
    if (animate) {
        const QRectF start(s.width(), c.y(), p.width(), c.height());
        view->setGeometry(start.toRect());
        view->show();
        view->raise();
        slide(view, start, end);
        animationDidEnd();
    } else {
        ui.containerView->resize(int(end.x() - c.x()), ui.containerView->height());
        view->setGeometry(end.toRect());
        view->show();
        view->raise();
    }
}

void QVEditorDocumentDrawer::removeAccessoryView(QWidget *view, bool animate)
{
    if (!view || !showing(view) || !ui.containerView)
        return;
    QWidget *area = ui.containerView->parentWidget();
    const QRectF s(QPointF(0, 0), QSizeF(area->size()));
    const QRectF p = view->geometry();
    const QRectF end(s.x() + s.width(), p.y(), p.width(), p.height());
    if (animate) {
        // The editor view isn't painted while its container widens, and is enabled again before
        // the closing repaint.
        if (ui.editorView)
            ui.editorView->setUpdatesEnabled(false);
        slide(view, p, end);
        if (ui.editorView)
            ui.editorView->setUpdatesEnabled(true);
        animationDidEnd();
    } else {
        // Only the position changes: the pane keeps its width, which the next showing reads back.
        view->setGeometry(end.toRect());
    }
    view->hide();
    ui.containerView->resize(area->width(), ui.containerView->height());
}

void QVEditorDocumentDrawer::slide(QWidget *view, const QRectF &from, const QRectF &to)
{
    QVAnimation animation;
    animation.setDelegate(this);
    animation.setStartValue(0.0);
    animation.setEndValue(1.0);
    animation.setDuration(slideMilliseconds());
    animation.setEasingCurve(QEasingCurve::InOutQuad);
    // Set before the animation starts, because a tick without this state does nothing.
    mIsAnimatingView = true;
    mAnimatingView = view;
    mStartFrame = from;
    mEndFrame = to;
    runSlide(animation);
}

void QVEditorDocumentDrawer::animationDidTick(QVAnimation *animation)
{
    if (!mIsAnimatingView || !mAnimatingView || !ui.containerView)
        return;
    const double v = animation->currentValue().toDouble();
    // Rounded up to a whole pixel so pane and container share an edge: from 1000 to 700 at 0.335,
    // 899.5 becomes 900, 100 of the pane is inside and the container is 900 wide.
    const QRectF frame(std::ceil(mStartFrame.x() + (mEndFrame.x() - mStartFrame.x()) * v), mStartFrame.y(),
                       mStartFrame.width(), mStartFrame.height());
    mAnimatingView->setGeometry(frame.toRect());
    QWidget *area = ui.containerView->parentWidget();
    const QRectF s(QPointF(0, 0), QSizeF(area->size()));
    const QRectF inside = frame.intersected(s);
    ui.containerView->resize(int(s.width() - inside.width()), ui.containerView->height());
    if (ui.window)
        ui.window->repaint();
}

void QVEditorDocumentDrawer::animationDidEnd()
{
    if (!mIsAnimatingView)
        return;
    // Until this is cleared, paneInPlace reports no pane.
    mIsAnimatingView = false;
    if (mAnimatingView)
        mAnimatingView->setGeometry(mEndFrame.toRect());
    mAnimatingView = nullptr;
    if (ui.containerView)
        ui.containerView->resize(int(mEndFrame.x() - ui.containerView->x()), ui.containerView->height());
    if (ui.window)
        ui.window->repaint();
}
