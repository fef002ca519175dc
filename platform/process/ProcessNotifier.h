#pragma once
// Announces application launches and terminations on a notification centre of its own.
//
// This system has no launch events for other users' or unrelated processes, so the notifier
// compares snapshots of the running processes (those with an executable) twice a second. Each
// launch retakes the whole snapshot before it is announced; a termination is announced once, for a
// process of the snapshot, whose entry is then removed. Main thread only.
#include "NotificationCenter.h"

#include <QHash>
#include <QTimer>
#include <QVariantList>

#include <cstdint>

namespace plat {

inline const QString kProcessDidLaunchNotification =
    QStringLiteral("QVCarbonProcessNotifierAppDidLaunchNotification");
inline const QString kProcessDidTerminateNotification =
    QStringLiteral("QVCarbonProcessNotifierAppDidTerminateNotification");

class ProcessNotifier {
public:
    // The process-wide notifier, made on first use (the Qt application must exist).
    static ProcessNotifier *sharedNotifier();

    // Notifications have the notifier as object. The launch notice carries the launched
    // process's running-application dictionary; the termination notice the dictionary from the
    // snapshot, always with "NSApplicationBundleIdentifier" (the desktop-file identifier, or the
    // executable's path for a program without one).
    NotificationCenter &notificationCenter() { return mNotificationCenter; }

    // A process has launched: retake the snapshot, then announce it.
    void appLaunched(const QVariantMap &userInfo);
    // A process has ended: announce and forget its snapshot entry; nothing when it has none.
    void appTerminated(int pid);
    // Compares the running processes with the snapshot (the timer calls it).
    void poll();

    QVariantList runningApplications() const { return mRunningApplications; }

private:
    ProcessNotifier();
    void takeSnapshot();

    QVariantList mRunningApplications;
    QHash<int, uint64_t> mStartTimes; // pid -> start time, to tell a reused number from its process
    QTimer mTimer;
    NotificationCenter mNotificationCenter;
};

} // namespace plat
