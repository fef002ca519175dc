#pragma once
// A shaped button that pops its menu up under itself (15 points below its top-left corner)
// instead of sending an action. Main thread only.
#include "ZKShapedButton.h"

#include <QMenu>

class QVDropDownShapedButton : public ZKShapedButton {
    Q_OBJECT
public:
    using ZKShapedButton::ZKShapedButton;

    // Not owned.
    void setMenu(QMenu *menu) { mMenu = menu; }
    QMenu *menu() const { return mMenu; }

    // Menu styling the design's pop-up accepts and discards.
    void setCheckmarkImage(const QImage &) {}
    QImage checkmarkImage() const { return {}; }
    void setMenuBackgroundColor(const QColor &) {}
    QColor menuBackgroundColor() const { return {}; }
    void setPopUpBackgroundColor(const QColor &) {}
    QColor popUpBackgroundColor() const { return {}; }
    void setPopUpBackgroundImage(const QImage &) {}
    QImage popUpBackgroundImage() const { return {}; }
    void setSeparatorImage(const QImage &) {}
    QImage separatorImage() const { return {}; }
    void setScrollUpImage(const QImage &) {}
    QImage scrollUpImage() const { return {}; }
    void setScrollDownImage(const QImage &) {}
    QImage scrollDownImage() const { return {}; }

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QPointer<QMenu> mMenu;
};
