#pragma once
// Owns the saved sessions and makes them run: loads the session files of the sessions folder,
// writes a session's file when it is added or changed, arms one start timer per scheduled
// session, makes a session recorder per run, starts groups of sessions together once their
// source applications run, opens session and shared-session files, and takes part in a deferred
// quit. Its window lists the sessions with their commands in the menus and the toolbar, shares
// sessions as packaged files, runs one-off timed recordings and offers the sessions that can be
// recorded now in the "Record Session Now" menu.
// Main thread only.
//
// Ownership. Sessions are shared; recorders are owned from their run until their recording is
// handed over; the calendar bridge, the scheduler agent's keeper, the table and the menus are
// owned.
#include "FourCC.h"
#include "QVSession.h"
#include "QVSessionRecorder.h"
#include "QVSessionsMenus.h"
#include "QVSessionsSchedulerAgent.h"
#include "QVSessionsTable.h"
#include "QViCalCommands.h"

#include "Defaults.h"
#include "NotificationCenter.h"
#include "WakeNotice.h"

#include <QDateTime>
#include <QFileDialog>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class OVLFileRef;
class QAction;

class QMenu;
class QTableWidget;
class QTimer;
class QVPackagedSession;
class QVSessionEditorController;
class QVTimedRecordingController;
class QVToolbarController;

inline const QString kQVApplicationTryToQuitAgain = QStringLiteral("QVApplicationTryToQuitAgain");
inline const QString kQVApplicationDidFinishLaunching = QStringLiteral("QVApplicationDidFinishLaunching");

class QVSessionsController : public QVSessionRecorderDelegate {
public:
    enum : OSStatus {
        kPathErr = plat::fourcc("!pth"), // the sessions folder cannot be made
        kFileRefErr = plat::fourcc("!frf"), // no reference to it
        kWriteErr = -36,            // the session file could not be written (ioErr)
    };

    // Loads the sessions (from sessionsDirectoryPath()) and listens for the end of launching, and
    // from the first arming of the timers for wakes (logind looked for on wakeBusAddress, empty:
    // the system bus). defaults: the application's domain; not owned.
    explicit QVSessionsController(plat::Defaults &defaults, const QString &wakeBusAddress = {});
    ~QVSessionsController() override;

    // Moves "<data>/Quavix Studio 2" to "<data>/Quavix Studio" when only the former exists.
    static void initialize();
    static QString sessionsDirectoryPath() { return QVSession::sessionsDirectoryPath(); }

    const std::vector<QVSession::Ptr> &sessions() const { return mSessions; }
    void setSessions(std::vector<QVSession::Ptr> sessions);
    int status() const { return 0; }

    int loadSessions();
    // 0, kPathErr, kFileRefErr or kWriteErr; a failed write keeps the old file and the path.
    OSStatus saveSession(const QVSession::Ptr &session);
    int deleteSession(const QVSession::Ptr &session);
    // Above the stored counter and above every loaded session's identifier, and never the name
    // of an existing file.
    uint32_t nextSessionID();
    QVSession::Ptr getSessionWithPath(const QString &path) const;
    // Adds a session to the list (with a fresh identifier when it has none) and saves it.
    OSStatus addSession(const QVSession::Ptr &session);

    // The calendar's scheduling event for the session (its alarm opens the session file), its
    // dates copied back, then the session saved; unscheduling removes the session's events and
    // its start, end and event identifier.
    OSStatus scheduleSession(const QVSession::Ptr &session);
    OSStatus unscheduleSession(const QVSession::Ptr &session);

    void updateSessionTimers();
    void cancelSessionTimer(const QVSession::Ptr &session);
    // The fire dates of the armed timers, in list order (for the window and for tests).
    std::vector<std::pair<QVSession::Ptr, QDateTime>> armedTimers() const;

    void runSessionNow(const QVSession::Ptr &session);
    void runSessionsNow(const std::vector<QVSession::Ptr> &sessions);
    void stopSessionNow(const QVSession::Ptr &session);
    void pauseSessionNow(const QVSession::Ptr &session);
    void muteSessionNow(const QVSession::Ptr &session);
    QVSessionRecorder *recorderForSession(const QVSession::Ptr &session) const;
    size_t waitingGroupCount() const { return mSimultaneousRecordings.size(); }

    // Runs a listed session file, or imports a shared one (asking first when it would run
    // programs). True when run or imported, or when the question is shown.
    bool openPath(const QString &path);
    bool openPackagedSession(const QVSession::Ptr &session);
    // The programs a shared session would run: its processors and sources named by path.
    static QStringList programsOfSharedSession(const QVSession &session);

    bool isRecordingOrPending() const { return !mSessionRecorders.empty(); }
    void stopRecordingsAndQuit();

    void didWakeFromSleep();
    void didFinishLaunching();
    // ---- the scheduler agent
    // With some session starting later than now: the agent's autostart entry is made (or
    // replaced when it names another copy) and the agent quit and launched again, so that it
    // reads the session files anew; otherwise the entry is removed and the agent quit. Run after
    // every re-arm of the timers, at quit and by the preferences. Nothing when this copy has no
    // agent program.
    void handleBackgroundScheduling() { mSchedulerAgent.handleBackgroundScheduling(); }
    void addQuavixSchedulerToLoginItems() { mSchedulerAgent.addToLoginItems(); }
    bool launchQuavixScheduler() { return mSchedulerAgent.launch(); }
    // The number of agent processes (the owner of its bus name, and processes of this user
    // running this copy's agent); *pid gets the last of them.
    int quavixSchedulerIsRunning(int *pid = nullptr) const { return mSchedulerAgent.isRunning(pid); }
    // Quit on the bus, up to 1 s for it to take effect, then SIGKILL and up to 1 s more; an agent
    // that survives both is left running. Blocks the main thread meanwhile.
    void quitQuavixScheduler() { mSchedulerAgent.quit(); }
    // "quavix-scheduler" beside the application's executable unless set (tests).
    void setSchedulerAgentPath(const QString &path) { mSchedulerAgent.setAgentPath(path); }
    // At the application's termination.
    void onQuit() { handleBackgroundScheduling(); }

    // The library's save-as sheet for a finished recording whose session asks for a name: shows it
    // on the window and calls done(code, name, location) when it ends (1 OK; location: the
    // chosen group's folder, null for the library's top). The program installs the library's
    // panel; without one the recording stays unnamed.
    using SaveAsDone = std::function<void(int code, const QString &name, const std::shared_ptr<OVLFileRef> &location)>;
    using SaveAsPresenter = std::function<void(QWidget *window, QVSessionRecorder *recorder, SaveAsDone done)>;
    void setSaveAsPresenter(SaveAsPresenter presenter) { mSaveAsPresenter = std::move(presenter); }
    // Files the recording under the name (parts after the first as "name_split N"), replacing a
    // track of that name in the group; any code but 1 moves its files to the trash.
    void librarySaveAsSheetDidEnd(int code, const QString &name, const std::shared_ptr<OVLFileRef> &location,
                                  QVSessionRecorder *recorder);

    // ---- the sessions window (made on first use) and its commands
    QMainWindow *window();
    QTableWidget *tableView() const { return mTable.view(); }
    QVToolbarController *toolbarController() const { return mToolbarController; }
    // The selected sessions in table order; the last of them is the last selected session.
    std::vector<QVSession::Ptr> selectedSessions() const { return mTable.selectedSessions(); }
    void selectSessions(const std::vector<QVSession::Ptr> &sessions) { mTable.selectSessions(sessions); }

    // New sessions start as a copy of this one (the preferences' default session); without a
    // provider, or when it answers none, as a blank session.
    void setDefaultSessionProvider(std::function<QVSession::Ptr()> provider) { mDefaultSession = std::move(provider); }

    // Actions. Those that need exactly one selected session do nothing with another selection.
    void addSession();
    void cloneSession();
    void editSession();
    void removeSession();
    void runSession();
    void stopSession();
    void pauseSession();
    void muteSession();
    // sender: an item of the "Record Session Now" menu.
    void recordSessionNow(QAction *sender);
    void shareSession();
    void timedRecording();
    void scheduleSelectedSession();
    void unscheduleSelectedSessions();

    // Sheet ends: 1 OK, 0 Cancel.
    void newSessionSheetDidEnd(int code, const QVSession::Ptr &placeholder);
    void editSessionSheetDidEnd(int code);
    void sharePanelDidEnd(int code, const QString &path);
    void timedRecordingPanelDidEnd(int code);
    QVSessionEditorController *sessionEditorController();
    QVTimedRecordingController *timedRecordingController() const { return mTimedRecordingController; }
    // The save panel of sharing while it is open.
    QFileDialog *sharePanel() const { return mSharePanel; }

    // Writes the packaged session atomically (a temporary file renamed in the target folder, so
    // a failure leaves no partial file) with its type and creator codes. 0, or kWriteErr after
    // showing an alert on the sessions window.
    OSStatus savePackagedSession(const QVPackagedSession &session, const QString &path);
    // The path, tilde expanded, exists and is no executable file.
    static bool procIsSafe(const QString &path);

    void tableViewSelectionDidChange();
    // By the action's object name (the command's name, e.g. "removeSession").
    bool validateMenuItem(const QAction *item) const { return mMenus.validateMenuItem(item); }
    bool validateToolbarItem(const QString &identifier) const { return mMenus.validateToolbarItem(identifier); }
    // The toolbar's visible items enabled for the selection.
    void validateToolbar();

    // The "Record Session Now" item (its submenu lists the idle unscheduled sessions; disabled
    // when there is none) for the application menu, and a menu holding it for a tray icon.
    QAction *dockMenuSessionsItem() { return mMenus.dockMenuSessionsItem(); }
    QMenu *dockMenu() { return mMenus.dockMenu(); }
    void updateDockMenuSessionsItem() { mMenus.updateDockMenuSessionsItem(); }
    void addAllSessionsToCalendar();
    // The alert a failed start shows, and the import question; null when none is open.
    QWidget *currentAlert() const { return mAlert; }

    // QVSessionRecorderDelegate
    void sessionRecorderFinished(QVSessionRecorder *recorder) override;
    void sessionRecorderAppsDidLaunch(QVSessionRecorder *recorder, bool launched) override;

private:
    void listenForWakes();
    struct ArmedTimer {
        QVSession::Ptr session;
        QDateTime fireDate;
        std::unique_ptr<QTimer> timer;
    };
    void loadScheduledSession(QTimer *timer);
    void startWaitingGroups();
    void endFailedRun(const std::vector<QVSessionRecorder *> &run, QVSessionRecorder *failed, OSStatus status);
    // The failure's own words when it has them, else its status.
    void showStartError(OSStatus status, const QString &text = {});
    void reloadTable() { mTable.reload(); }
    void beginEditorSheet(const QVSession::Ptr &session, std::function<void(int)> didEnd);
    void showAlert(const QString &name, const QString &text, const QString &informative);
    void showScheduleInICalChanged(bool on);
    std::unique_ptr<QVSessionRecorder> takeRecorder(QVSessionRecorder *recorder);
    void removeFromGroups(QVSessionRecorder *recorder);

    plat::Defaults &mDefaults;
    QPointer<QMainWindow> mWindow;
    QVToolbarController *mToolbarController = nullptr;
    std::unique_ptr<QVSessionEditorController> mSessionEditorController;
    QVTimedRecordingController *mTimedRecordingController = nullptr;
    QPointer<QFileDialog> mSharePanel;
    std::function<QVSession::Ptr()> mDefaultSession;
    plat::Defaults::Token mCalendarObserver = 0;
    QPointer<QWidget> mAlert;
    std::vector<QVSession::Ptr> mSessions;
    std::vector<std::unique_ptr<QVSessionRecorder>> mSessionRecorders;
    std::vector<ArmedTimer> mSessionTimers;
    QViCalCommands miCalCommands;
    bool mLoaded = false;
    bool mTerminating = false;
    std::vector<std::vector<QVSessionRecorder *>> mSimultaneousRecordings;
    QString mWakeBusAddress;
    std::unique_ptr<plat::WakeNotice> mWakeNotice;
    SaveAsPresenter mSaveAsPresenter;
    plat::ObserverGuard mLaunchObserver;
    QVSessionsSchedulerAgent mSchedulerAgent{mSessions};
    QVSessionsTable mTable{*this, mWindow};
    QVSessionsMenus mMenus{*this};
};
