/*
 * Opens the menu on the press; exec() returns only once the menu has closed, so the button looks
 * pressed until then.
 */
#include "QVDropDownShapedButton.h"

#include <QMenu>
#include <QMouseEvent>

void QVDropDownShapedButton::mousePressEvent(QMouseEvent *event)
{
    if (!isEnabled())
        return;
    setDown(true);
    setMouseDown(true);
    if (QPointer<QMenu> menu = mMenu) {
        QFont mini = menu->font();
        mini.setPointSizeF(9);
        menu->setFont(mini);
        menu->exec(mapToGlobal(QPoint(0, 15)));
    }
    setDown(false);
    event->accept();
}
