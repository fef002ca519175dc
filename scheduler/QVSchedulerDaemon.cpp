/*
 * Finds the earliest session that has not ended and keeps two things armed for it: a wake event,
 * requested through the wake program, and a timer that launches the application.
 * readSessionFiles() is the hub: start-up, folder changes, a wake from sleep, a changed start-up
 * setting and a launch attempt all lead to it, and it hands the first event to waitForEvent() or
 * calls stopWaiting(). mNextEvent remembers what is armed, so a scan that finds the same event
 * changes nothing, and code that needs fresh arming clears it first. The setting must be read
 * before the first scan, because arming depends on it.
 */
#include "QVSchedulerDaemon.h"

#include "Clock.h"
#include "Defaults.h"
#include "DesktopEntry.h"
#include "ProcessTable.h"
#include "QVSchedulerAgent.h"
#include "QVSession.h"
#include "QVSessionFile.h"
#include "WakeNotice.h"
#include "WakeRegistry.h"
#include "WakeRequest.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>

#ifndef QV_WAKE_TOOL_PATH
#define QV_WAKE_TOOL_PATH "/usr/libexec/quavix-studio/wakeplot"
#endif

namespace {

// Seconds since 1 January 2001 UTC, or nothing when they do not fit the wake program's signed
// 32-bit argument (a truncated number would arm some other time).
std::optional<qint32> referenceSeconds(const QDateTime &date)
{
    if (!date.isValid())
        return std::nullopt;
    const qint64 ms = date.toMSecsSinceEpoch() - wake::kReferenceDateOffset * 1000;
    const qint64 seconds = ms / 1000; // towards zero
    // The upper limit, 2147483647 s after the reference date, falls in January 2069.
    if (seconds < std::numeric_limits<qint32>::min() || seconds > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return qint32(seconds);
}

} // namespace

QVSchedulerDaemon::Places QVSchedulerDaemon::standardPlaces()
{
    Places p;
    p.wakeTool = QStringLiteral(QV_WAKE_TOOL_PATH);
    p.wakeRegistry = QString::fromUtf8(wake::kRegistryPath);
    p.runner = plat::PrivilegedRunner::shared();
    p.applicationProgram = QCoreApplication::applicationDirPath() + QLatin1Char('/') + kApplicationProgram;
    p.applicationEntry = kApplicationIdentifier + QStringLiteral(".desktop");
    p.applicationBusName = kApplicationIdentifier;
    p.applicationIdentifier = kApplicationIdentifier;
    return p;
}

QVSchedulerDaemon::QVSchedulerDaemon(Places places, QObject *parent) : QObject(parent), mPlaces(std::move(places))
{
    connect(&mWatcher, &QFileSystemWatcher::directoryChanged, this, &QVSchedulerDaemon::sessionsDirectoryPathChanged);
    connect(&mWatcher, &QFileSystemWatcher::fileChanged, this, &QVSchedulerDaemon::sessionsDirectoryPathChanged);
}

QVSchedulerDaemon::~QVSchedulerDaemon()
{
    // The observer's callback captures this, so it must not outlive the object. A zero token means
    // that nothing was registered.
    if (mPrefsObserver)
        plat::DistributedNotificationCenter::defaultCenter().removeObserver(mPrefsObserver);
}

void QVSchedulerDaemon::readAutomaticStartup()
{
    plat::Defaults &defaults = plat::Defaults::standard(kApplicationIdentifier);
    defaults.synchronize();
    mShouldSetPowerEvents = defaults.boolValue(QVSchedulerAgent::kAutomaticStartupKey);
}

void QVSchedulerDaemon::applicationDidFinishLaunching()
{
    // Read before the scan below: an event armed while the flag is still false gets no wake event,
    // and a later scan that finds the same event would not add one.
    readAutomaticStartup();
    mPrefsObserver = plat::DistributedNotificationCenter::defaultCenter().addObserver(
        QVSchedulerAgent::kPreferencesChanged, {}, [this](const plat::DistributedNotification &) { quavixPrefsDidChange(); });
    mWakeNotice = new plat::WakeNotice(this, mPlaces.systemBusAddress);
    connect(mWakeNotice, &plat::WakeNotice::didWake, this, &QVSchedulerDaemon::didWakeFromSleep);
    // A failure shows as an empty scan.
    QDir().mkpath(QVSession::sessionsDirectoryPath());
    readSessionFiles();
}

void QVSchedulerDaemon::readSessionFiles()
{
    plat::DistributedNotificationCenter &center = plat::DistributedNotificationCenter::defaultCenter();
    center.post(QVSchedulerAgent::kUpdateDidBegin);
    const QList<Event> events = sessionsEndingBeforeDate(plat::Clock::now());
    if (events.isEmpty())
        stopWaiting();
    else
        waitForEvent(events.first());
    center.post(QVSchedulerAgent::kUpdateDidFinish);
    // Renewed after every scan: the folder may have come back, and rewritten files are new inodes.
    startListeningForSessionUpdates();
}

// Lists the sessions whose end is still ahead, sorted by start. An event whose start has passed
// stays in the list until its end; a missing folder gives an empty list.
QList<QVSchedulerDaemon::Event> QVSchedulerDaemon::sessionsEndingBeforeDate(const QDateTime &) const
{
    QList<Event> events;
    const QString folder = QVSession::sessionsDirectoryPath();
    const QFileInfo folderInfo(folder);
    // A symbolic link put in the folder's place is not followed: it could point anywhere.
    if (!folderInfo.isDir() || folderInfo.isSymLink())
        return events;
    const QDateTime now = plat::Clock::now();
    // Hidden and system entries are listed too, so a folder or a pipe with the session extension
    // reaches the warning below instead of being passed over in silence.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                             QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.suffix() != QVSessionFile::kSessionExtension)
            continue;
        // Only regular files are opened: a pipe would block the agent.
        QVSession::Ptr session = entry.isFile() ? QVSessionFile::readSession(entry.absoluteFilePath()) : nullptr;
        if (!session) {
            qWarning("Couldn't read session file %s", qUtf8Printable(entry.absoluteFilePath()));
            continue;
        }
        QDateTime start = session->preProcessDate();
        if (!start.isValid())
            start = session->startDate();
        if (!start.isValid())
            continue;
        const QDateTime end = session->endDate();
        if (!end.isValid() || end <= now)
            continue;
        events.append({start, end});
    }
    // Stable, so sessions with equal starts stay in file-name order and repeated scans of the same
    // files choose the same first event.
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.start < b.start; });
    return events;
}

void QVSchedulerDaemon::waitForEvent(const Event &event)
{
    // Start and end are both compared, so a changed end alone arms again. This test also stops a
    // second launch: after launchQuavix() the rescan finds the session still first and returns
    // here.
    if (mNextEvent && *mNextEvent == event)
        return;
    mNextEvent = event;
    if (mShouldSetPowerEvents)
        schedulePowerOnEvent(event.start.addSecs(-kWakeLeadSeconds));
    // Deleting at once is possible because launchQuavix(), which runs inside the timer's own
    // signal, clears the pointer before it rescans.
    if (mQuavixLaunchTimer)
        delete mQuavixLaunchTimer.data();
    const QDateTime launchDate = event.start.addSecs(-kLaunchLeadSeconds);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // Qt lets its default coarse timers be 5% off, which is over an hour in a 24-hour step.
    timer->setTimerType(Qt::PreciseTimer);
    // A QTimer holds about 24.8 days at most: a later launch is reached in steps, and the
    // application is launched only once the launch time has come.
    auto arm = [timer, launchDate] {
        // Worked out from the clock at every step, so a changed clock is noticed when the step
        // ends. A launch time already past gives a negative number, clamped to 0, and the timer
        // fires as soon as the event loop runs.
        const qint64 left = plat::Clock::now().msecsTo(launchDate);
        timer->start(int(std::clamp<qint64>(left, 0, kLaunchTimerStepMs)));
    };
    connect(timer, &QTimer::timeout, this, [this, launchDate, arm] {
        if (plat::Clock::now().msecsTo(launchDate) > 0)
            arm();
        else
            launchQuavix();
    });
    mQuavixLaunchTimer = timer;
    arm();
}

void QVSchedulerDaemon::stopWaiting()
{
    mNextEvent.reset();
    // An invalid date withdraws the application's wake events, whether or not automatic start-up
    // is on.
    schedulePowerOnEvent({});
    if (mQuavixLaunchTimer)
        delete mQuavixLaunchTimer.data();
}

int QVSchedulerDaemon::launchTimerRemaining() const
{
    return mQuavixLaunchTimer && mQuavixLaunchTimer->isActive() ? mQuavixLaunchTimer->remainingTime() : -1;
}

// Brings the application's entries in the registry in line with date: stale ones are cancelled,
// one close enough is kept, and a new one is requested when none was kept. An invalid date, or one
// that does not fit 32 bits, leaves nothing wanted.
void QVSchedulerDaemon::schedulePowerOnEvent(const QDateTime &date)
{
    const std::optional<qint32> wanted = date.isValid() ? referenceSeconds(date) : std::nullopt;
    std::vector<wake::WakeEvent> events = wake::readRegistry(QFile::encodeName(mPlaces.wakeRegistry).toStdString());
    // std::unique drops only neighbours, so equal entries are sorted together first; an event
    // listed twice then costs one cancel request.
    std::sort(events.begin(), events.end(), [](const auto &a, const auto &b) {
        return std::tie(a.unixTime, a.owner) < std::tie(b.unixTime, b.owner);
    });
    events.erase(std::unique(events.begin(), events.end()), events.end());
    bool kept = false;
    const std::string owner = kApplicationIdentifier.toStdString();
    for (const wake::WakeEvent &e : events) {
        if (e.owner != owner)
            continue;
        const qint64 eventSeconds = e.unixTime - wake::kReferenceDateOffset;
        // With 1000 wanted, 999 to 1001 are kept, while 998 and 1002 are cancelled.
        if (wanted && std::llabs(eventSeconds - *wanted) < 2) {
            kept = true;
            continue;
        }
        powerEvent(QDateTime::fromSecsSinceEpoch(e.unixTime, Qt::UTC), false);
    }
    if (wanted && !kept)
        powerEvent(date, true);
}

// Runs the wake program with the seconds and YES or NO, and reports whether it exited with 0.
// Without a runner or a date that fits, nothing is run and the result is false.
bool QVSchedulerDaemon::powerEvent(const QDateTime &date, bool enable)
{
    const std::optional<qint32> seconds = referenceSeconds(date);
    if (!seconds || !mPlaces.runner)
        return false;
    plat::Error error;
    const int status = mPlaces.runner->run(mPlaces.wakeTool,
                                           {QString::number(*seconds), enable ? QStringLiteral("YES") : QStringLiteral("NO")},
                                           {}, nullptr, &error);
    return status == 0;
}

bool QVSchedulerDaemon::isQuavixRunning() const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The connection is tested first because interface() is null on a bus that is not connected.
    if (bus.isConnected() && bus.interface()->isServiceRegistered(mPlaces.applicationBusName).value())
        return true;
    for (const QVariant &app : plat::launchedApplications()) {
        const QVariantMap info = app.toMap();
        const QString id = info.value(plat::kAppBundleIdentifier).toString();
        if (id.compare(mPlaces.applicationIdentifier, Qt::CaseInsensitive) == 0
            || info.value(plat::kAppPath).toString() == mPlaces.applicationProgram)
            return true;
    }
    return false;
}

void QVSchedulerDaemon::launchQuavix()
{
    bool launched = false;
    if (!isQuavixRunning()) {
        if (QFileInfo(mPlaces.applicationProgram).isExecutable())
            launched = plat::launchProgram(mPlaces.applicationProgram, {});
        // The desktop entry is tried both when the program is not executable and when starting it
        // failed.
        if (!launched) {
            if (const auto entry = plat::desktopEntryForID(mPlaces.applicationEntry))
                launched = plat::launchDesktopEntry(*entry, {});
        }
    }
    // This runs within the timer's timeout signal, so the timer is deleted later, from the event
    // loop, and the pointer is cleared now so that the rescan below does not delete it at once.
    if (mQuavixLaunchTimer)
        mQuavixLaunchTimer->deleteLater();
    mQuavixLaunchTimer = nullptr;
    emit launchAttempted(launched);
    readSessionFiles();
}

void QVSchedulerDaemon::startListeningForSessionUpdates()
{
    // Qt prints a warning when it is given an empty list, hence the tests before each call.
    if (!mWatcher.files().isEmpty())
        mWatcher.removePaths(mWatcher.files());
    if (!mWatcher.directories().isEmpty())
        mWatcher.removePaths(mWatcher.directories());
    const QString folder = QVSession::sessionsDirectoryPath();
    QStringList paths;
    const QFileInfo info(folder);
    if (info.isDir() && !info.isSymLink()) {
        paths << folder;
        for (const QFileInfo &f : QDir(folder).entryInfoList({QStringLiteral("*.") + QVSessionFile::kSessionExtension},
                                                             QDir::Files | QDir::Hidden))
            paths << f.absoluteFilePath();
    }
    // The folder's parent tells when the folder is deleted, replaced or made again.
    const QString parent = QFileInfo(folder).absolutePath();
    if (QFileInfo(parent).isDir())
        paths << parent;
    if (!paths.isEmpty())
        mWatcher.addPaths(paths);
}

void QVSchedulerDaemon::sessionsDirectoryPathChanged()
{
    // One rescan for a burst of changes, run from the event loop, never inside the watcher's call.
    if (mRescanQueued)
        return;
    mRescanQueued = true;
    QMetaObject::invokeMethod(this, [this] {
        // Cleared before the scan, so a change reported from here on queues another one.
        mRescanQueued = false;
        readSessionFiles();
    }, Qt::QueuedConnection);
}

void QVSchedulerDaemon::didWakeFromSleep()
{
    // Forgetting the event makes the scan arm everything again. The launch timer needs it as well:
    // on Linux a QTimer's clock stands still during sleep, so after two hours asleep it would fire
    // two hours late.
    setNextEvent(std::nullopt);
    readSessionFiles();
}

void QVSchedulerDaemon::quavixPrefsDidChange()
{
    const bool before = mShouldSetPowerEvents;
    readAutomaticStartup();
    // Changes to other preferences end here and cost no scan.
    if (mShouldSetPowerEvents == before)
        return;
    setNextEvent(std::nullopt);
    readSessionFiles();
}
