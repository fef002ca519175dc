#pragma once
// The sessions window's table: a row per session (description, next start, duration, status),
// each row following its session's changes, the selection kept across reloads. Owned by the
// sessions controller, which forwards here; the table's handlers hold the controller. Main
// thread only.
#include "QVSession.h"

#include <QPointer>

#include <memory>
#include <vector>

class QMainWindow;
class QTableWidget;
class QVSessionsController;

class QVSessionsTable {
public:
    // window: the controller's window, null until it is made.
    QVSessionsTable(QVSessionsController &controller, const QPointer<QMainWindow> &window)
        : d(controller), mWindow(window)
    {
    }
    QVSessionsTable(const QVSessionsTable &) = delete;
    QVSessionsTable &operator=(const QVSessionsTable &) = delete;

    // Makes the table the window's central widget; a double click edits, a selection change
    // tells the controller.
    void build(QMainWindow *window);
    QTableWidget *view() const { return mTableView; }
    void reload();
    // The selected sessions in table order.
    std::vector<QVSession::Ptr> selectedSessions() const;
    void selectSessions(const std::vector<QVSession::Ptr> &sessions);
    // The rows no longer follow their sessions.
    void stopFollowingSessions() { mRowObserver.reset(); }

private:
    void reloadRow(const QVSession *session);

    QVSessionsController &d;
    const QPointer<QMainWindow> &mWindow;
    QTableWidget *mTableView = nullptr;
    // Holds the connections from the listed sessions to their rows; replaced at each reload.
    std::unique_ptr<QObject> mRowObserver;
};
