/*
 * Watches /proc and posts a notice when a process starts or ends. A timer compares the running
 * processes with the last snapshot, by process number and start time together, and posts endings
 * before launches. The snapshot is a list of application dictionaries and a table of start times,
 * which must cover the same processes. The timer fires only while its thread runs an event loop.
 */
#include "QVCarbonProcessNotifier.h"
#include "QVUtils.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <climits>
#include <unistd.h>

namespace {

// Start time (clock ticks since boot) of a process, 0 when it is gone.
quint64 startTime(int pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.read(4096);
    // The program name in parentheses may itself hold spaces and parentheses, so fields are
    // counted from the last ')'. The split begins at field 3, which puts field 22 at index 19.
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0; // field 22 of the whole line
}

bool hasExecutable(int pid)
{
    char buf[8];
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + "/exe";
    // Only whether the link can be read matters, so a target cut off by the small buffer is
    // enough. Kernel threads have no such target and drop out.
    return readlink(link.constData(), buf, sizeof buf) > 0;
}

// Running processes that have an executable, with their start times.
QHash<int, quint64> runningProcesses()
{
    QHash<int, quint64> running;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &e : entries) {
        bool ok = false;
        const int pid = e.toInt(&ok);
        if (!ok || pid <= 0 || !hasExecutable(pid))
            continue;
        if (const quint64 t = startTime(pid))
            running.insert(pid, t);
    }
    return running;
}

QVariantMap withIdentifier(QVariantMap info)
{
    if (info.value(kQVAppBundleIdentifier).toString().isEmpty())
        info.insert(kQVAppBundleIdentifier, info.value(kQVAppPath));
    return info;
}

} // namespace

QVCarbonProcessNotifier *QVCarbonProcessNotifier::sharedNotifier()
{
    static QVCarbonProcessNotifier *notifier = new QVCarbonProcessNotifier;
    return notifier;
}

QVCarbonProcessNotifier::QVCarbonProcessNotifier()
{
    // Taken before the timer starts, so that applications already running are not announced as
    // launches.
    takeSnapshot();
    mTimer.setInterval(500);
    QObject::connect(&mTimer, &QTimer::timeout, [this] { poll(); });
    mTimer.start();
}

void QVCarbonProcessNotifier::takeSnapshot()
{
    mRunningApplications.clear();
    mStartTimes.clear();
    for (const QVariant &v : QVUtils::allLaunchedApplications()) {
        const QVariantMap info = withIdentifier(v.toMap());
        const int pid = info.value(kQVAppProcessIdentifier).toInt();
        const quint64 t = startTime(pid);
        // Ended since the list was made: left out of both containers, so they stay in step.
        if (!t)
            continue;
        mStartTimes.insert(pid, t);
        mRunningApplications.append(info);
    }
}

void QVCarbonProcessNotifier::appLaunched(const QVariantMap &userInfo)
{
    takeSnapshot();
    mNotificationCenter.post(kQVCarbonProcessNotifierAppDidLaunchNotification, this, userInfo);
}

void QVCarbonProcessNotifier::appTerminated(int pid)
{
    for (int i = 0; i < mRunningApplications.size(); ++i) {
        const QVariantMap info = mRunningApplications.at(i).toMap();
        if (info.value(kQVAppProcessIdentifier).toInt() != pid)
            continue;
        // Both entries go before the notice, so observers find the list without the process. A
        // number not listed posts nothing.
        mRunningApplications.removeAt(i);
        mStartTimes.remove(pid);
        mNotificationCenter.post(kQVCarbonProcessNotifierAppDidTerminateNotification, this, info);
        return;
    }
}

void QVCarbonProcessNotifier::poll()
{
    const QHash<int, quint64> running = runningProcesses();
    QList<int> ended;
    // A missing process reads as 0, which no stored time equals. A reused number counts twice:
    // with 1000 stored and 5000 running, it ends here and is launched below. The numbers are
    // gathered first because appTerminated changes the table being walked.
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
        if (launched.contains(info.value(kQVAppProcessIdentifier).toInt()))
            mNotificationCenter.post(kQVCarbonProcessNotifierAppDidLaunchNotification, this, info);
    }
}
