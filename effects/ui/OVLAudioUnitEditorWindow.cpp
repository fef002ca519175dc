/*
 * Hosts a plug-in's own UI in a native pane and turns the UI's resize and close requests into
 * signals, leaving the response to whoever listens.
 */
#include "OVLAudioUnitEditorWindow.h"

#include <cmath>

OVLAudioUnitEditorWindow::OVLAudioUnitEditorWindow(QWidget *parent)
    : QWidget(parent), mPane(new QWidget(this))
{
    setObjectName(QStringLiteral("EditWindow"));
    mPane->setObjectName(QStringLiteral("EditPane"));
    // The UI's X window becomes a child of the pane's own.
    mPane->setAttribute(Qt::WA_NativeWindow);
    mPane->move(0, 0);
}

OVLAudioUnitEditorWindow::~OVLAudioUnitEditorWindow()
{
    // The UI's window is a child of the pane: end the UI while the pane still exists.
    mHost.reset();
}

void OVLAudioUnitEditorWindow::setPaneSize(const QSize &size)
{
    mPane->resize(size);
}

bool OVLAudioUnitEditorWindow::openEditor(AudioUnit unit)
{
    // An earlier UI ends before the next one is made in the same pane.
    mHost.reset();
    const WId parent = mPane->winId();
    mHost = plat::LV2UIHost::create(unit, parent, this);
    if (!mHost)
        return false;
    int w = 0, h = 0;
    mHost->uiWindowSize(&w, &h);
    // A UI that reports no usable size leaves the pane as it was.
    if (w > 0 && h > 0)
        setPaneSize(QSize(w, h));
    return true;
}

double OVLAudioUnitEditorWindow::widthProportion() const
{
    // A pane without width counts as proportion 1, which avoids dividing by zero.
    return mPane->width() > 0 ? double(width()) / mPane->width() : 1.0;
}

double OVLAudioUnitEditorWindow::heightProportion() const
{
    return mPane->height() > 0 ? double(height()) / mPane->height() : 1.0;
}

void OVLAudioUnitEditorWindow::setScrollAmount(double x, double y)
{
    // With a pane 400 wide in a window 210 wide the range is 400 + 10 - 210 = 200, so x = 0.5
    // moves the pane to -100.
    const int ox = int(std::trunc(x * (mPane->width() + 10 - width())));
    const int oy = int(std::trunc(y * (mPane->height() + 10 - height())));
    mPane->move(-ox, -oy);
}

void OVLAudioUnitEditorWindow::uiRequestedSize(int width, int height)
{
    emit editorResizeRequested(width, height);
}

void OVLAudioUnitEditorWindow::uiClosed()
{
    emit editorClosed();
}
