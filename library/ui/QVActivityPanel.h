#pragma once
// The "Activity Viewer" window: one item per running export or cache job. It grows and shrinks
// with its list (the user changes only its width), hides itself when it was shown only for work
// that has ended, and answers whether the application may quit while work runs: it refuses
// while a task waits for the user, else asks whether to abort the tasks and, on "Quit", lets the
// application end once every task has ended its cancellation, 5 s after "Quit" at the latest.
// The question follows the tasks while it is open.
//
// Main thread only.
#include "QVTerminationParticipant.h"

#include "NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QSize>

class OVLActivityView;
class QTimer;
class QWidget;

class QVActivityPanel : public QObject, public QVTerminationParticipant {
    Q_OBJECT
public:
    // Builds the window (hidden) and registers with the application's quit chain.
    explicit QVActivityPanel(QObject *parent = nullptr);
    ~QVActivityPanel() override;

    // The quit chain's question: Now with nothing active, Cancel while a task needs the user or
    // when the user keeps the tasks, Later while cancelled tasks end.
    QVTerminateReply applicationShouldTerminate() override;
    // The application must end: the tasks are cancelled and it ends once they have.
    QVTerminateReply applicationMustTerminate() override;
    // Asks whether to quit and abort the count tasks.
    QVTerminateReply promptToCancelActiveTasks(int count);

    bool closeWhenEmpty() const { return mCloseWhenEmpty; }
    void setCloseWhenEmpty(bool close) { mCloseWhenEmpty = close; }
    OVLActivityView *view() const { return mView; }
    QWidget *window() const { return mWindow; }
    // A visible window is hidden, a hidden one shown.
    void showHideWindow();
    void showWindow();
    // Whether a quit is waiting for cancelled tasks to end.
    bool isWaitingToQuit() const { return mQuitReplyTimer != nullptr; }

    // How long a quit waits for cancelled tasks.
    static constexpr int kQuitReplyMs = 5000;

private:
    // Items whose work still runs (a failure that shows its message has ended).
    int activeTaskCount() const;
    void activityCanceled();
    void quitDespiteActiveTasks();
    void activityViewDidResize();
    void activityViewEmptied();
    void stopWaiting();
    bool eventFilter(QObject *watched, QEvent *event) override;

    OVLActivityView *mView = nullptr;
    bool mHandlingResizeNotification = false;
    QTimer *mQuitReplyTimer = nullptr;
    QTimer *mTaskCheckTimer = nullptr;
    bool mCloseWhenEmpty = false;
    // Whether the window has been given its first place.
    bool mPlaced = false;
    QPointer<QWidget> mWindow;
    plat::NotificationCenter::Token mFinishedObserver = 0;
};
