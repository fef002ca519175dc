#pragma once
// The program's sheets are window-modal top-level windows opened on their parent window; no
// window flag marks them (a sheet flag on a dialog reads back as another window type).
#include <QWidget>

inline bool OVLIsSheet(const QWidget *window)
{
    return window && window->isWindow() && window->windowModality() == Qt::WindowModal;
}
