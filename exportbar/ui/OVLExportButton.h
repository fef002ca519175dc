#pragma once
// One destination of the export bar: a 60 × 60 button with the destination's icon and short
// title that exports the selection when clicked and takes files dropped on it. While a drag
// hovers over it and its destination has shortcuts, a pop-up above it lists them as drop
// targets; Ctrl held while it shows flips, for each listed shortcut, whether it opens the export
// panel. After a drop on a shortcut the pop-up blinks that row, fades and closes.
// Main thread only.
#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"
#include "OVLFileDropMatrix.h"

#include "NotificationCenter.h"

#include <QAbstractButton>
#include <QImage>
#include <QPointer>
#include <QPainterPath>
#include <QWidget>

#include <functional>
#include <vector>

class OVLExportBar;
class OVLImageWindow;
class QMimeData;
class QTimer;

inline const QString OVLExportMenuWillOpenNotification = QStringLiteral("OVLExportMenuWillOpenNotification");

// The pop-up's view: a speech bubble holding one row per shortcut.
class OVLExportButtonMenu : public QWidget {
    Q_OBJECT
public:
    explicit OVLExportButtonMenu(QWidget *parent = nullptr);

    OVLFileDropMatrixDelegate *delegate() const { return mMatrix->delegate(); }
    void setDelegate(OVLFileDropMatrixDelegate *delegate) { mMatrix->setDelegate(delegate); }
    QList<OVLExportShortcut::Ptr> shortcuts() const { return mShortcuts; }
    void setShortcuts(const QList<OVLExportShortcut::Ptr> &shortcuts);
    float pointerOffset() const { return mPointerOffset; }
    void setPointerOffset(float offset);
    float _preferredMenuWidth() const;
    void highlightSelection(bool flag);
    void resetSelection() { mMatrix->resetSelection(); }
    OVLFileDropMatrix *matrix() const { return mMatrix; }
    // The bubble's outline: the rows' rectangle and the pointer below it.
    QPainterPath bubble() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _updateLayout();

    QList<OVLExportShortcut::Ptr> mShortcuts;
    OVLFileDropMatrix *mMatrix = nullptr;
    float mPointerOffset = 5;
};

class OVLExportButton : public QAbstractButton, public OVLFileDropMatrixDelegate {
    Q_OBJECT
public:
    OVLExportButton(OVLExportDestination *destination, QWidget *parent = nullptr);
    ~OVLExportButton() override;

    OVLExportBar *delegate() const { return mDelegate; }
    void setDelegate(OVLExportBar *bar) { mDelegate = bar; }
    bool acceptsDragsFromOtherApplications() const { return mAcceptDragsFromAllApps; }
    void setAcceptsDragsFromOtherApplications(bool flag) { mAcceptDragsFromAllApps = flag; }
    OVLExportDestination *destination() const { return mDestination; }

    // ---- the pop-up
    OVLExportButtonMenu *menuView() const { return mMenuView; }
    QWidget *menuWindow() const;
    bool isMenuVisible() const;
    void showMenu();
    void hideMenuBlinkingTitle(bool blink);
    void hideMenuNow();
    void _updateMenuFrame();
    // The close check armed when a drag leaves the button: closes once the pointer is over
    // neither the button nor the pop-up.
    void hideMenuWhenDone();
    void checkKeyModifiers();
    bool isPerformingMenuHide() const { return mPerformingMenuHide; }

    // The pointer and keys as the button reads them (tests set their own).
    void setPointerSource(std::function<QPoint()> source) { mPointer = std::move(source); }
    void setModifierSource(std::function<Qt::KeyboardModifiers()> source) { mModifiers = std::move(source); }
    QString promiseParent() const { return mPromiseParent; }
    void setPromiseParent(const QString &folder);

    // The drag rules without a drag: the answer to a drag coming in, its leaving, and the drop.
    Qt::DropAction dragEntered(bool dragFromThisProcess);
    void dragExited();
    bool performDrop(const QMimeData *data, bool dragFromThisProcess);

    // ---- OVLFileDropMatrixDelegate
    void filesDroppedOnCell(const QStringList &paths, OVLExporterCell *cell, OVLFileDropMatrix *matrix) override;

signals:
    // The pop-up's closing steps, in order.
    void menuBlinked(bool highlighted);
    void menuFaded();
    void menuHidden();

protected:
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void stopTimer(QPointer<QTimer> &timer);

    QPointer<OVLExportBar> mDelegate;
    bool mAcceptDragsFromAllApps = false;
    OVLExportDestination *mDestination;
    QPointer<QTimer> mMenuCloseTimer;
    QImage mIcon;
    OVLImageWindow *mShortcutsMenu = nullptr;
    OVLExportButtonMenu *mMenuView = nullptr;
    QPointer<QTimer> mModifiersChecker;
    bool mIsCommandKeyDown = false;
    bool mPerformingMenuHide = false;
    bool mDragHighlight = false;
    std::vector<QPointer<QTimer>> mHideTimers;
    std::function<QPoint()> mPointer;
    std::function<Qt::KeyboardModifiers()> mModifiers;
    QString mPromiseParent;
    std::vector<plat::ObserverGuard> mObservers;
};
