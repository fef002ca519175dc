#include "ProcessNotifier.h"
#include "ProcessTable.h"

#include <algorithm>

namespace plat {
namespace {

// Running processes that have an executable, with their start times.
QHash<int, uint64_t> runningProcesses()
{
    QHash<int, uint64_t> running;
    for (int pid : processNumbers()) {
        if (!processHasExecutable(pid))
            continue;
        if (const uint64_t t = processStartTime(pid))
            running.insert(pid, t);
    }
    return running;
}

QVariantMap withIdentifier(QVariantMap info)
{
    if (info.value(kAppBundleIdentifier).toString().isEmpty())
        info.insert(kAppBundleIdentifier, info.value(kAppPath));
    return info;
}

} // namespace

ProcessNotifier *ProcessNotifier::sharedNotifier()
{
    static ProcessNotifier *notifier = new ProcessNotifier;
    return notifier;
}

ProcessNotifier::ProcessNotifier()
{
    takeSnapshot();
    mTimer.setInterval(500);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
    mTimer.start();
}

void ProcessNotifier::takeSnapshot()
{
    mRunningApplications.clear();
    mStartTimes.clear();
    for (const QVariant &v : launchedApplications()) {
        const QVariantMap info = withIdentifier(v.toMap());
        const int pid = info.value(kAppProcessIdentifier).toInt();
        const uint64_t t = processStartTime(pid);
        if (!t)
            continue;
        mStartTimes.insert(pid, t);
        mRunningApplications.append(info);
    }
}

void ProcessNotifier::appLaunched(const QVariantMap &userInfo)
{
    takeSnapshot();
    mNotificationCenter.post(kProcessDidLaunchNotification, this, userInfo);
}

void ProcessNotifier::appTerminated(int pid)
{
    for (int i = 0; i < mRunningApplications.size(); ++i) {
        const QVariantMap info = mRunningApplications.at(i).toMap();
        if (info.value(kAppProcessIdentifier).toInt() != pid)
            continue;
        mRunningApplications.removeAt(i);
        mStartTimes.remove(pid);
        mNotificationCenter.post(kProcessDidTerminateNotification, this, info);
        return;
    }
}

void ProcessNotifier::poll()
{
    const QHash<int, uint64_t> running = runningProcesses();
    QList<int> ended;
    for (auto it = mStartTimes.cbegin(); it != mStartTimes.cend(); ++it)
        if (running.value(it.key()) != it.value())
            ended.append(it.key());
    for (int pid : ended)
        appTerminated(pid);
    QList<int> launched;
    for (auto it = running.cbegin(); it != running.cend(); ++it)
        if (mStartTimes.value(it.key()) != it.value())
            launched.append(it.key());
    if (launched.isEmpty())
        return;
    // One new snapshot for every launch seen in this pass, then one notice per launch.
    takeSnapshot();
    std::sort(launched.begin(), launched.end());
    for (const QVariant &v : std::as_const(mRunningApplications)) {
        const QVariantMap info = v.toMap();
        if (launched.contains(info.value(kAppProcessIdentifier).toInt()))
            mNotificationCenter.post(kProcessDidLaunchNotification, this, info);
    }
}

} // namespace plat
