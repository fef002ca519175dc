#pragma once
// Owns the saved sessions and makes them run: loads the session files of the sessions folder,
// writes a session's file when it is added or changed, arms one start timer per scheduled
// session, makes a session recorder per run, starts groups of sessions together once their
// source applications run, opens session and shared-session files, and takes part in a deferred
// quit. Its window is a plain window with the sessions table.
// Main thread only.
//
// Ownership. Sessions are shared; recorders are owned from their run until their recording is
// handed over; the calendar bridge is owned.
#include "QVSession.h"
#include "QVSessionRecorder.h"
#include "QViCalCommands.h"

#include "Defaults.h"
#include "NotificationCenter.h"
#include "WakeNotice.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class OVLFileRef;
class QTableWidget;
class QTimer;
class QWidget;
class QVTimedRecordingController;

inline const QString kQVApplicationTryToQuitAgain = QStringLiteral("QVApplicationTryToQuitAgain");
inline const QString kQVApplicationDidFinishLaunching = QStringLiteral("QVApplicationDidFinishLaunching");

class QVSessionsController : public QVSessionRecorderDelegate {
public:
    enum : OSStatus {
        kPathErr = 0x21707468,      // '!pth': the sessions folder cannot be made
        kFileRefErr = 0x21667266,   // '!frf': no reference to it
        kWriteErr = -36,            // the session file could not be written (ioErr)
    };

    // Loads the sessions (from sessionsDirectoryPath()) and listens for wakes and the end of
    // launching (logind looked for on wakeBusAddress, empty: the system bus). defaults: the
    // application's domain; not owned.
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
    // every re-arm of the timers, at quit and by the preferences.
    void handleBackgroundScheduling();
    void addQuavixSchedulerToLoginItems();
    void removeQuavixSchedulerFromLoginItems();
    bool launchQuavixScheduler();
    // The number of agent processes (the owner of its bus name, and processes of this user
    // running this copy's agent); *pid gets the last of them.
    int quavixSchedulerIsRunning(int *pid = nullptr) const;
    // Quit on the bus, up to 1 s for it to take effect, then SIGKILL and up to 1 s more; an agent
    // that survives both is left running. Blocks the main thread meanwhile.
    void quitQuavixScheduler();
    // "quavix-scheduler" beside the application's executable unless set (tests).
    QString schedulerAgentPath() const;
    void setSchedulerAgentPath(const QString &path) { mSchedulerAgentPath = path; }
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

    // The sessions window, made on first use.
    QWidget *window();
    // The alert a failed start shows, and the import question; null when none is open.
    QWidget *currentAlert() const { return mAlert; }

    // QVSessionRecorderDelegate
    void sessionRecorderFinished(QVSessionRecorder *recorder) override;
    void sessionRecorderAppsDidLaunch(QVSessionRecorder *recorder, bool launched) override;

private:
    struct ArmedTimer {
        QVSession::Ptr session;
        QDateTime fireDate;
        std::unique_ptr<QTimer> timer;
    };
    void loadScheduledSession(QTimer *timer);
    void startWaitingGroups();
    void showStartError(OSStatus status);
    void reloadTable();
    std::unique_ptr<QVSessionRecorder> takeRecorder(QVSessionRecorder *recorder);
    void removeFromGroups(QVSessionRecorder *recorder);
    QList<int> schedulerAgentProcesses() const;

    plat::Defaults &mDefaults;
    QPointer<QWidget> mWindow;
    QTableWidget *mTableView = nullptr;
    QPointer<QWidget> mAlert;
    std::vector<QVSession::Ptr> mSessions;
    std::vector<std::unique_ptr<QVSessionRecorder>> mSessionRecorders;
    std::vector<ArmedTimer> mSessionTimers;
    QViCalCommands miCalCommands;
    bool mLoaded = false;
    bool mTerminating = false;
    std::vector<std::vector<QVSessionRecorder *>> mSimultaneousRecordings;
    std::unique_ptr<plat::WakeNotice> mWakeNotice;
    SaveAsPresenter mSaveAsPresenter;
    plat::ObserverGuard mLaunchObserver;
    QString mSchedulerAgentPath;
};
