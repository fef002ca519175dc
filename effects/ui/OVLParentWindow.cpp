/*
 * Applies each minimum size and remembers the first, which later calls leave unchanged.
 */
#include "OVLParentWindow.h"

OVLParentWindow::OVLParentWindow(QWidget *parent) : QWidget(parent, Qt::Window) {}

void OVLParentWindow::setMinSize(const QSize &size)
{
    if (!mCachedSizeSaved) {
        mCachedMinimumSize = size;
        mCachedSizeSaved = true;
    }
    setMinimumSize(size);
}
