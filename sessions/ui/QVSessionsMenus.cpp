/*
 * Builds the sessions window's Session and View menus, decides which menu and toolbar commands the
 * current selection allows, and keeps a separate menu for starting an idle session at once. Menu
 * items call straight into the controller, and their object names double as the keys by which
 * validation recognises them. Validation keeps no state: each call asks the controller for the
 * selection again. The separate menu is made on first request, and its submenu is replaced whole
 * on each update, so the controller has to ask for an update when sessions change.
 */
#include "QVSessionsMenus.h"

#include "QVSessionsController.h"
#include "QVToolbarController.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <functional>

namespace {

// Not simply the opposite of idle: a status other than these two and Idle would pass neither test.
bool isActive(const QVSession::Ptr &s)
{
    return s->status() == QVSession::Recording || s->status() == QVSession::Waiting;
}

// A snapshot of the selection. Both all-tests hold for an empty selection and last() is then null,
// so callers check the count first.
struct Selection {
    std::vector<QVSession::Ptr> sessions;
    bool allIdle() const
    {
        return std::all_of(sessions.begin(), sessions.end(), [](const auto &s) { return s->status() == QVSession::Idle; });
    }
    bool allActive() const { return std::all_of(sessions.begin(), sessions.end(), isActive); }
    QVSession::Ptr last() const { return sessions.empty() ? nullptr : sessions.back(); }
    size_t count() const { return sessions.size(); }
};

} // namespace

// Each call appends new menus, so it is meant to run once per window. The handlers keep a plain
// pointer to the controller, which must therefore outlive the window.
void QVSessionsMenus::build(QMainWindow *window)
{
    QVSessionsController *c = &d;
    QMenu *session = window->menuBar()->addMenu(QObject::tr("Session"));
    session->setObjectName(QStringLiteral("sessionMenu"));
    auto add = [&](QMenu *menu, const QString &title, const char *name, std::function<void()> fn,
                   const QKeySequence &key = {}) {
        QAction *a = menu->addAction(title);
        a->setObjectName(QLatin1String(name));
        a->setShortcut(key);
        // With the window as context object, the connection ends when the window is destroyed.
        QObject::connect(a, &QAction::triggered, window, [fn] { fn(); });
        return a;
    };
    add(session, QObject::tr("New Session"), "addSession", [c] { c->addSession(); }, QKeySequence(Qt::CTRL | Qt::Key_N));
    add(session, QObject::tr("Clone Session"), "cloneSession", [c] { c->cloneSession(); });
    add(session, QObject::tr("Edit Session..."), "editSession", [c] { c->editSession(); }, QKeySequence(Qt::CTRL | Qt::Key_E));
    add(session, QObject::tr("Delete Session"), "removeSession", [c] { c->removeSession(); }, QKeySequence(Qt::Key_Delete));
    session->addSeparator();
    add(session, QObject::tr("Start"), "runSession", [c] { c->runSession(); });
    add(session, QObject::tr("Stop"), "stopSession", [c] { c->stopSession(); });
    add(session, QObject::tr("Pause"), "pauseSession", [c] { c->pauseSession(); });
    add(session, QObject::tr("Mute"), "muteSession", [c] { c->muteSession(); });
    session->addSeparator();
    add(session, QObject::tr("Share Session..."), "shareSession", [c] { c->shareSession(); });
    add(session, QObject::tr("Timed Recording..."), "timedRecording", [c] { c->timedRecording(); });
    // Enabling is worked out afresh at each opening; separators carry no command and are passed
    // over.
    QObject::connect(session, &QMenu::aboutToShow, session, [c, session] {
        for (QAction *a : session->actions()) {
            if (!a->isSeparator())
                a->setEnabled(c->validateMenuItem(a));
        }
    });

    QMenu *view = window->menuBar()->addMenu(QObject::tr("View"));
    view->setObjectName(QStringLiteral("viewMenu"));
    QAction *toggle = view->addAction(QObject::tr("Hide Toolbar"));
    toggle->setObjectName(QStringLiteral("toggleToolbarShown"));
    toggle->setData(300);
    QObject::connect(toggle, &QAction::triggered, window, [c, toggle] { c->toolbarController()->toggleToolbarShown(toggle); });
    QAction *customize = view->addAction(QObject::tr("Customize Toolbar..."));
    customize->setObjectName(QStringLiteral("runToolbarCustomizationPalette"));
    customize->setData(301);
    QObject::connect(customize, &QAction::triggered, window, [c] { c->toolbarController()->runToolbarCustomizationPalette(); });
    QObject::connect(view, &QMenu::aboutToShow, view, [c, view] {
        for (QAction *a : view->actions())
            a->setEnabled(c->toolbarController()->validateMenuItem(a));
    });
}

// ---- enabling

bool QVSessionsMenus::canRemove(const std::vector<QVSession::Ptr> &sessions)
{
    return !sessions.empty() && Selection{sessions}.allIdle();
}

bool QVSessionsMenus::validateMenuItem(const QAction *item) const
{
    const Selection sel{d.selectedSessions()};
    const QString action = item->objectName();
    if (action == QLatin1String("removeSession"))
        return canRemove(sel.sessions);
    // The count test has to come first, since it keeps last() from being null. Of the start dates,
    // only the last selected session's is looked at.
    if (action == QLatin1String("runSession"))
        return sel.count() > 0 && sel.allIdle() && !sel.last()->startDate().isValid();
    if (action == QLatin1String("pauseSession") || action == QLatin1String("stopSession")
        || action == QLatin1String("muteSession"))
        return sel.count() > 0 && sel.allActive();
    // Other commands stay enabled whatever is selected; the controller's actions do nothing when
    // the selection does not suit them.
    return true;
}

// The order of the tests matters: commands that accept several sessions are answered before larger
// selections are refused. With two idle sessions, the last undated, run_session gives true and
// edit_session false.
bool QVSessionsMenus::validateToolbarItem(const QString &identifier) const
{
    const Selection sel{d.selectedSessions()};
    if (identifier == QLatin1String("remove_session"))
        return canRemove(sel.sessions);
    if (identifier == QLatin1String("run_session"))
        return sel.count() > 0 && sel.allIdle() && !sel.last()->startDate().isValid();
    if (identifier == QLatin1String("stop_session"))
        return sel.count() > 0 && sel.allActive();
    if (sel.count() > 1)
        return false;
    // Testing for one session first keeps the next two lines from following a null last() when
    // nothing is selected.
    const bool one = sel.count() == 1;
    const bool idle = one && sel.last()->status() == QVSession::Idle;
    const bool dated = one && sel.last()->startDate().isValid();
    if (identifier == QLatin1String("edit_session") || identifier == QLatin1String("start_session"))
        return idle;
    if (identifier == QLatin1String("schedule_session") || identifier == QLatin1String("timed_recording"))
        return idle && !dated;
    if (identifier == QLatin1String("unschedule_session"))
        return idle && dated;
    if (identifier == QLatin1String("clone_session") || identifier == QLatin1String("share_session"))
        return one;
    return true;
}

// ---- "Record Session Now"

QAction *QVSessionsMenus::dockMenuSessionsItem()
{
    // Called for its side effect: it makes the item on first use.
    dockMenu();
    return mDockMenuSessionsItem;
}

QMenu *QVSessionsMenus::dockMenu()
{
    if (!mDockMenu) {
        mDockMenu = new QMenu();
        mDockMenu->setObjectName(QStringLiteral("dockMenu"));
        mDockMenuSessionsItem = mDockMenu->addAction(QObject::tr("Record Session Now"));
        mDockMenuSessionsItem->setObjectName(QStringLiteral("mDockMenuSessionsItem"));
        // Must follow the item's assignment, because the update returns at once while the item is
        // null.
        updateDockMenuSessionsItem();
    }
    return mDockMenu;
}

void QVSessionsMenus::updateDockMenuSessionsItem()
{
    if (!mDockMenuSessionsItem)
        return;
    auto *menu = new QMenu(mDockMenu);
    QVSessionsController *c = &d;
    for (const QVSession::Ptr &s : d.sessions()) {
        if (s->scheduledDate().isValid() || s->status() != QVSession::Idle)
            continue;
        QAction *item = menu->addAction(s->sessionDescription());
        // A raw address keeps no session alive, so it is good only while the controller still
        // lists that session.
        item->setData(QVariant::fromValue(quintptr(s.get())));
        QObject::connect(item, &QAction::triggered, menu, [c, item] { c->recordSessionNow(item); });
    }
    QMenu *old = mDockMenuSessionsItem->menu();
    mDockMenuSessionsItem->setMenu(menu);
    mDockMenuSessionsItem->setEnabled(!menu->isEmpty());
    // setMenu() takes no ownership, so the old submenu is freed here. Deletion waits for the event
    // loop, as an update may be reached from the handler of one of its own items.
    if (old)
        old->deleteLater();
}

void QVSessionsMenus::deleteDockMenu()
{
    // The item and its submenu are children and go too. Clearing both pointers lets dockMenu()
    // build anew later.
    delete mDockMenu;
    mDockMenu = nullptr;
    mDockMenuSessionsItem = nullptr;
}
