#pragma once
// The scheduler agent: keeps the earliest session that has not ended armed while the application
// is not running. It wakes the computer 300 s before the session's pre-processing time (its start
// less its pre-processing lead; the start when it has no pre-processor), through the wake program
// when the user turned automatic start-up on, and launches the application 120 s before that
// time. It never records. Main thread only.
#include "DistributedNotificationCenter.h"
#include "PrivilegedRunner.h"
#include "QVIdentity.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>

namespace plat {
class WakeNotice;
}

class QVSchedulerDaemon : public QObject {
    Q_OBJECT
public:
    static inline const QString kApplicationIdentifier = QStringLiteral(QV_APP_ID);
    static inline const QString kApplicationProgram = QStringLiteral("quavix-studio");
    static constexpr qint64 kWakeLeadSeconds = 300;
    static constexpr qint64 kLaunchLeadSeconds = 120;
    // The longest single wait of the launch timer; later launches are re-armed in such steps.
    static constexpr qint64 kLaunchTimerStepMs = 24LL * 3600 * 1000;

    struct Event {
        QDateTime start; // the pre-processing date when the session has one, else its start
        QDateTime end;
        bool operator==(const Event &o) const { return start == o.start && end == o.end; }
    };

    // Where the agent reaches the world; tests replace every part.
    struct Places {
        QString wakeTool;          // run through runner with the two arguments
        QString wakeRegistry;      // the wake program's list of events (read only)
        std::shared_ptr<plat::PrivilegedRunner> runner;
        QString applicationProgram; // the application's program, launched directly when present
        QString applicationEntry;  // else this desktop-file ID
        QString applicationBusName; // owned while the application runs
        QString applicationIdentifier; // a running process with this desktop-file ID is the application
        QString systemBusAddress;  // where logind is looked for; empty: the system bus
    };
    static Places standardPlaces();

    explicit QVSchedulerDaemon(Places places, QObject *parent = nullptr);
    ~QVSchedulerDaemon() override;

    // Reads the setting, observes notices, makes the sessions folder, scans and watches it.
    void applicationDidFinishLaunching();
    void readSessionFiles();
    QList<Event> sessionsEndingBeforeDate(const QDateTime &date) const;
    std::optional<Event> nextEvent() const { return mNextEvent; }
    void setNextEvent(std::optional<Event> event) { mNextEvent = std::move(event); }
    void waitForEvent(const Event &event);
    void stopWaiting();
    void schedulePowerOnEvent(const QDateTime &date);
    bool powerEvent(const QDateTime &date, bool enable);
    bool isQuavixRunning() const;
    void launchQuavix();
    void didWakeFromSleep();
    void quavixPrefsDidChange();

    bool shouldSetPowerEvents() const { return mShouldSetPowerEvents; }
    // Milliseconds until the launch timer next fires (a step of a long wait), or -1 when none is
    // pending.
    int launchTimerRemaining() const;
    plat::WakeNotice *wakeNotice() const { return mWakeNotice; }

signals:
    // After each launch attempt (true when a launch was started).
    void launchAttempted(bool launched);

private:
    void startListeningForSessionUpdates();
    void sessionsDirectoryPathChanged();
    void readAutomaticStartup();

    Places mPlaces;
    std::optional<Event> mNextEvent;
    QPointer<QTimer> mQuavixLaunchTimer;
    bool mShouldSetPowerEvents = false;
    QFileSystemWatcher mWatcher;
    bool mRescanQueued = false;
    plat::DistributedNotificationCenter::Token mPrefsObserver = 0;
    plat::WakeNotice *mWakeNotice = nullptr;
};
