#pragma once
// The sessions window's menus: the Session menu's commands and the View menu's toolbar items,
// each enabled for the selection as its menu opens, the toolbar's enabling by the same rules, and
// the "Record Session Now" item (with the menu holding it) listing the idle unscheduled sessions.
// Owned by the sessions controller, which forwards here; the items' handlers hold the controller.
// Main thread only.
#include "QVSession.h"

#include <QString>

#include <vector>

class QAction;
class QMainWindow;
class QMenu;
class QVSessionsController;

class QVSessionsMenus {
public:
    explicit QVSessionsMenus(QVSessionsController &controller) : d(controller) {}
    ~QVSessionsMenus() { deleteDockMenu(); }
    QVSessionsMenus(const QVSessionsMenus &) = delete;
    QVSessionsMenus &operator=(const QVSessionsMenus &) = delete;

    // The Session and View menus in the window's menu bar.
    void build(QMainWindow *window);
    // Some sessions, all idle: what removing them asks (the Delete key's rule too).
    static bool canRemove(const std::vector<QVSession::Ptr> &sessions);
    bool validateMenuItem(const QAction *item) const;
    bool validateToolbarItem(const QString &identifier) const;

    QAction *dockMenuSessionsItem();
    QMenu *dockMenu();
    void updateDockMenuSessionsItem();
    void deleteDockMenu();

private:
    QVSessionsController &d;
    QMenu *mDockMenu = nullptr;
    QAction *mDockMenuSessionsItem = nullptr;
};
