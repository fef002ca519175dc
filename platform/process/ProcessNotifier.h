#pragma once
// Announces application launches and terminations on a notification centre of its own.
//
// It looks on its own only while something watches (a recorder of an application, a window that
// keeps an application source, a session awaiting its applications); otherwise a look is made
// when the list is read or poll() is called (a source pop-up about to open), so that an idle
// program costs nothing on a machine that starts processes all the time.
// Where this process may listen to the kernel's process events (the netlink process connector),
// they say which processes came, ran a new program or ended, and a look reads only those: /proc
// is listed again only when events were lost. Events are read in bursts, at most one look a
// quarter of a second, so that a machine that forks all the time does not wake the program for
// each. Elsewhere a watched notifier looks once a second: it lists /proc's process numbers only
// when the kernel's task counters have changed, and stops there when nothing started or ended;
// otherwise it reads only the processes that came or went.
// A termination is announced once, for a process of the snapshot, whose entry is then removed.
// Main thread only.
#include "NotificationCenter.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTimer>
#include <QVariantList>

#include <cstdint>
#include <future>
#include <memory>
#include <utility>

class QSocketNotifier;

namespace plat {

inline const QString kProcessDidLaunchNotification =
    QStringLiteral("QVCarbonProcessNotifierAppDidLaunchNotification");
inline const QString kProcessDidTerminateNotification =
    QStringLiteral("QVCarbonProcessNotifierAppDidTerminateNotification");

class ProcessNotifier {
public:
    // The process-wide notifier, made on first use (the Qt application must exist).
    static ProcessNotifier *sharedNotifier();
    ~ProcessNotifier();

    // Notifications have the notifier as object. The launch notice carries the launched
    // process's running-application dictionary; the termination notice the dictionary from the
    // snapshot, always with "NSApplicationBundleIdentifier" (the desktop-file identifier, or the
    // executable's path for a program without one).
    NotificationCenter &notificationCenter() { return mNotificationCenter; }

    // A process has launched: retake the snapshot, then announce it.
    void appLaunched(const QVariantMap &userInfo);
    // A process has ended: announce and forget its snapshot entry; nothing when it has none.
    void appTerminated(int pid);
    // Compares the running processes with the snapshot and announces what changed (the timer
    // or the kernel's events call it; so does whatever is about to show the applications).
    void poll();

    // While a returned handle lives, the notifier looks by itself and announces as things happen.
    using Watch = std::shared_ptr<void>;
    [[nodiscard]] Watch watch();
    bool isWatched() const { return mWatchers > 0; }
    // Whether a timer or the kernel's events will make the next look.
    bool looksByItself() const;

    // Every process with an executable, in process-number order. Unwatched, a look is made first
    // and what it found is announced from the event loop, never from inside this call.
    QVariantList runningApplications();
    // Whether the kernel's process events drive the looks (else the timer does).
    bool listensToProcessEvents() const { return mEventSocket >= 0; }
    // Looks made that found something started or ended, and the processes read in them.
    uint64_t changedLooks() const { return mChangedLooks; }
    // Looks that listed /proc (every look without the kernel's events).
    uint64_t listings() const { return mListings; }

private:
    ProcessNotifier();
    void takeSnapshot();
    // Brings the snapshot up to date and queues the notices of what changed.
    void look();
    // Posts the queued notices, in the order found.
    void announce();
    // Removes a process's entry from the snapshot; its dictionary, or empty when it had none.
    QVariantMap forget(int pid);
    void setLooking(bool looking);
    struct Applications {
        QVariantList running;
        QHash<int, uint64_t> startTimes;
    };
    // Any thread: the applications among these process numbers.
    static Applications readApplications(const QList<int> &numbers);
    // Takes over the read started with the notifier, once it is there.
    void awaitFirstRead();
    void adopt(Applications read);
    bool listenToProcessEvents();
    void readProcessEvents();
    // Takes in every event waiting; whether any calls for a look.
    bool drainProcessEvents();

    QVariantList mRunningApplications;
    QHash<int, uint64_t> mStartTimes; // pid -> start time, to tell a reused number from its process
    QList<int> mNumbers;              // /proc's process numbers at the last look
    QList<int> mLive;                 // the same as the kernel's events have told it since, ascending
    bool mEventsLost = false;         // the kernel dropped events: the next look lists /proc
    QByteArray mTaskCounters;         // the kernel's task counters at the last look without events
    std::future<Applications> mFirstRead; // the applications of mNumbers, until taken over
    QList<int> mExecuted;             // processes that ran a new program since the last look
    QList<int> mExited;               // processes that ended since the last look, reaped or not
    QTimer mTimer;
    QTimer mAnnounceTimer;
    QList<std::pair<QString, QVariantMap>> mNotices; // found by a look, not yet posted
    int mWatchers = 0;
    bool mAnnouncing = false;
    int mEventSocket = -1;
    std::unique_ptr<QSocketNotifier> mEventNotifier;
    uint64_t mChangedLooks = 0;
    uint64_t mListings = 0;
    NotificationCenter mNotificationCenter;
};

} // namespace plat
