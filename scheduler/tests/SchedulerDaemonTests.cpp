// The scheduler agent's arming, re-arming and launching against stand-ins: a runner that applies
// the wake program's requests to a temporary registry, a fake application program, temporary
// XDG folders and the private session bus.
#include "Clock.h"
#include "Defaults.h"
#include "DistributedNotificationCenter.h"
#include "QVIdentity.h"
#include "QVSchedulerAgent.h"
#include "QVSchedulerDaemon.h"
#include "QVSession.h"
#include "QVSessionFile.h"
#include "TestSupport.h"
#include "WakeNotice.h"
#include "WakeRegistry.h"
#include "WakeRequest.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <mutex>

namespace {

namespace test = plat::test;
using Daemon = QVSchedulerDaemon;
// The same identifier the daemon looks for, so entries with this owner count as its own.
const std::string kOwner = QV_APP_ID;

// Does to the registry what the wake program does, and logs each request.
class RegistryRunner : public plat::PrivilegedRunner {
public:
    explicit RegistryRunner(QString registry) : mRegistry(std::move(registry)) {}
    // Logs the arguments, applies the request at once and reports success. The program path is
    // ignored, which is why places() can name a tool that does not exist.
    int run(const QString &, const QStringList &args, const QByteArray &, QByteArray *, plat::Error *) override
    {
        mCalls << args;
        const std::string path = mRegistry.toStdString();
        std::vector<wake::WakeEvent> events = wake::readRegistry(path);
        // Requests count seconds from 2001, while the registry holds Unix time, so the offset is
        // added back here.
        const int64_t when = args.value(0).toLongLong() + wake::kReferenceDateOffset;
        if (args.value(1) == QLatin1String("YES"))
            events.push_back({when, kOwner});
        else
            std::erase(events, wake::WakeEvent{when, kOwner});
        wake::writeRegistry(path, events);
        return 0;
    }
    // One entry per request, holding the two arguments. Tests clear it to see only the requests
    // that follow.
    QList<QStringList> mCalls;
    QString mRegistry;
};

// The request the daemon is expected to send for date, with mode YES to arm or NO to cancel. A
// date 60 s after the reference date gives the arguments 60 and YES.
QStringList call(const QDateTime &date, const char *mode)
{
    return {QString::number(date.toSecsSinceEpoch() - wake::kReferenceDateOffset), QString::fromLatin1(mode)};
}

// A file that cannot be opened counts as 0 lines, so a marker that was never written reads as no
// launches.
int lineCount(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

class SchedulerDaemon : public ::testing::Test {
protected:
    // The XDG folders are the suite's, not each test's: a process reads its defaults from the
    // folder it first found them in, and the agent started by a test must read the same ones.
    static void SetUpTestSuite()
    {
        // The variables are set before a test first asks for the defaults or the sessions folder,
        // and processes started by a test inherit them.
        sXdg = test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (sXdg + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (sXdg + "/data").toUtf8());
    }
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus";
        mRoot = test::scratchDir();
        mFolder = QVSession::sessionsDirectoryPath();
        // This must hold before the removal below, which would otherwise delete sessions outside
        // the scratch folder. A failed ASSERT leaves SetUp at once.
        ASSERT_TRUE(mFolder.startsWith(sXdg)) << mFolder.toStdString();
        // Each test starts without what an earlier one left: sessions (or a link or a file in the
        // folder's place) and desktop entries.
        if (const QFileInfo folder(mFolder); folder.isSymLink() || !folder.isDir())
            QFile::remove(mFolder);
        else
            ASSERT_TRUE(QDir(mFolder).removeRecursively());
        QDir(applicationsFolder()).removeRecursively();
        QDir().mkpath(mFolder);
        mRegistry = mRoot + "/wake-events";
        // Runner and daemon share this path: what the runner writes for one request is what the
        // daemon reads at its next arming.
        mRunner = std::make_shared<RegistryRunner>(mRegistry);
        mMarker = mRoot + "/launched";
        // The fake application records each start.
        QDir().mkpath(mRoot + "/bin");
        mProgram = mRoot + "/bin/quavix-studio";
        QFile p(mProgram);
        ASSERT_TRUE(p.open(QIODevice::WriteOnly));
        // Each start appends a line, so the number of lines in the marker is the number of
        // launches.
        p.write("#!/bin/sh\necho started >> '" + mMarker.toUtf8() + "'\n");
        p.close();
        // Without the execute permission launchQuavix() would pass the program over and try the
        // desktop entry.
        p.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Set for every test, because the defaults outlive a test and one of them turns the
        // setting off.
        setAutomaticStartup(true);
        // Cut to whole seconds, the unit of the wake requests, so that expected times reckoned
        // from it match exactly.
        mNow = QDateTime::fromSecsSinceEpoch(plat::Clock::now().toSecsSinceEpoch(), Qt::UTC);
    }
    // The daemon goes before the next SetUp clears the folder, so its watcher and timer cannot act
    // on another test's files.
    void TearDown() override { mDaemon.reset(); }

    Daemon::Places places()
    {
        Daemon::Places p;
        p.wakeTool = QStringLiteral("/nonexistent/wakeplot");
        p.wakeRegistry = mRegistry;
        p.runner = mRunner;
        p.applicationProgram = mProgram;
        p.applicationEntry = QStringLiteral("org.example.QvFakeStudio.desktop");
        // The process ID keeps test processes that share one bus from taking each other's name.
        p.applicationBusName = QStringLiteral("org.example.QvFakeStudio.p%1").arg(getpid());
        p.applicationIdentifier = QStringLiteral("org.example.QvFakeStudio");
        // No bus answers at this address, so a test that does not start its own mock gets no wake
        // notices from the machine it runs on.
        p.systemBusAddress = QStringLiteral("unix:path=/nonexistent/bus");
        return p;
    }
    // The first scan runs inside this call, so the wake requests can be checked as soon as it
    // returns. Notices and the launch timer need the event loop.
    void start(const QString &systemBus = {})
    {
        Daemon::Places p = places();
        if (!systemBus.isEmpty())
            p.systemBusAddress = systemBus;
        mDaemon = std::make_unique<Daemon>(p);
        mDaemon->applicationDidFinishLaunching();
    }
    void setAutomaticStartup(bool on)
    {
        plat::Defaults::standard(Daemon::kApplicationIdentifier).setValue(QVSchedulerAgent::kAutomaticStartupKey, on);
    }
    // Writes an enabled session and returns its path. The times are in seconds: startIn 600 and
    // length 600 make it run from mNow + 600 to mNow + 1200, and a lead of 60 moves its event to
    // mNow + 540.
    QString writeSession(const QString &name, qint64 startIn, qint64 length = 600, uint32_t lead = 0)
    {
        QVSession::Ptr s = QVSession::create();
        s->setEnabled(true);
        s->setScheduledDate(mNow.addSecs(startIn));
        s->setScheduledEndDate(mNow.addSecs(startIn + length));
        // A new session's empty pre-processor counts as one (60 s ahead); lead 0 means none.
        s->setPreProcessor(lead ? mProgram : QString());
        s->setPreProcessTime(lead);
        const QString path = mFolder + "/" + name;
        EXPECT_TRUE(QVSessionFile::writeSession(*s, path, QVSessionFile::kSessionFileType));
        return path;
    }
    static QString applicationsFolder() { return sXdg + "/data/applications"; }
    std::vector<wake::WakeEvent> registry() { return wake::readRegistry(mRegistry.toStdString()); }
    // Seconds until the launch timer fires.
    double launchIn() { return mDaemon->launchTimerRemaining() / 1000.0; }

    static inline QString sXdg;
    QString mRoot, mFolder, mRegistry, mMarker, mProgram;
    QDateTime mNow;
    std::shared_ptr<RegistryRunner> mRunner;
    std::unique_ptr<Daemon> mDaemon;
};

TEST_F(SchedulerDaemon, TheEarliestSessionIsArmedAndItsDeletionArmsTheNext)
{
    writeSession("Quavix_1.qvxs", 600);
    // The earlier session has the later file name, so choosing by name instead of start would fail
    // here.
    const QString nine = writeSession("Quavix_2.qvxs", 540);
    plat::DistributedNotificationCenter &center = plat::DistributedNotificationCenter::defaultCenter();
    QStringList seen;
    plat::DistributedObserverGuard begin(center, center.addObserver(QVSchedulerAgent::kUpdateDidBegin, {},
                                                                    [&](const auto &n) { seen << n.name; }));
    plat::DistributedObserverGuard finish(center, center.addObserver(QVSchedulerAgent::kUpdateDidFinish, {},
                                                                     [&](const auto &n) { seen << n.name; }));
    start();
    // Only the session at 540 s is armed: the wake is due at 540 - 300 = 240 s, and the one at 600
    // s gets no request yet.
    EXPECT_EQ(mRunner->mCalls, QList<QStringList>{call(mNow.addSecs(540 - 300), "YES")});
    // The notices are delivered through the event loop, unlike the requests checked above.
    ASSERT_TRUE(test::runUntil([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen.mid(0, 2), QStringList({QVSchedulerAgent::kUpdateDidBegin, QVSchedulerAgent::kUpdateDidFinish})) << qPrintable(seen.join(","));
    // The launch is due 420 s after mNow; the 30 s below that allow for a slow run.
    EXPECT_GT(launchIn(), 540 - 120 - 30);
    EXPECT_LE(launchIn(), 540 - 120);

    ASSERT_TRUE(QFile::remove(nine));
    // Removing the file makes the watcher queue a scan. That scan adds two requests to the first
    // one, and the cancel at 240 s precedes the new wake at 600 - 300 = 300 s.
    ASSERT_TRUE(test::runUntil([&] { return mRunner->mCalls.size() == 3; }));
    const QList<QStringList> rearm{call(mNow.addSecs(240), "NO"), call(mNow.addSecs(300), "YES")};
    EXPECT_EQ(mRunner->mCalls.mid(1), rearm);
    const std::vector<wake::WakeEvent> armed{{mNow.addSecs(300).toSecsSinceEpoch(), kOwner}};
    EXPECT_EQ(registry(), armed);
    EXPECT_GT(launchIn(), 600 - 120 - 30);
    // Launch timers are direct children of the daemon, so a timer left over from the deleted
    // session would be counted here.
    EXPECT_EQ(mDaemon->findChildren<QTimer *>(Qt::FindDirectChildrenOnly).size(), 1) << "one launch timer";
}

TEST_F(SchedulerDaemon, WakeAndLaunchTimesFollowTheEdgeCases)
{
    // A 600 s pre-processing lead: wake at start - 900 s, launch at start - 720 s.
    writeSession("Quavix_1.qvxs", 3600, 600, 600);
    start();
    EXPECT_EQ(mRunner->mCalls, QList<QStringList>{call(mNow.addSecs(3600 - 900), "YES")});
    EXPECT_GT(launchIn(), 3600 - 720 - 30);
    EXPECT_LE(launchIn(), 3600 - 720);

    // An unchanged earliest event calls nothing.
    mRunner->mCalls.clear();
    mDaemon->readSessionFiles();
    EXPECT_TRUE(mRunner->mCalls.isEmpty());

    // Owned events up to 1 s off count as the wanted one; 2 s off are replaced.
    struct Case {
        qint64 offset;
        bool kept;
    };
    // The variable shares its name with the namespace, yet wake::WakeEvent still resolves: before
    // a double colon C++ considers only namespaces, types and templates.
    const QDateTime wake = mNow.addSecs(3600 - 900);
    for (const Case c : {Case{1, true}, Case{-1, true}, Case{0, true}, Case{2, false}, Case{-2, false}}) {
        const wake::WakeEvent owned{wake.addSecs(c.offset).toSecsSinceEpoch(), kOwner};
        ASSERT_TRUE(wake::writeRegistry(mRegistry.toStdString(), {owned}));
        mRunner->mCalls.clear();
        // A wake makes the daemon forget its event. A plain scan would find the event unchanged
        // and never look at the registry written above.
        mDaemon->didWakeFromSleep();
        // With offset 2 the registry holds 2702 s against the wanted 2700 s: the difference is not
        // below 2, so the old event is cancelled and the right one armed.
        const QList<QStringList> expected = c.kept ? QList<QStringList>{}
                                                   : QList<QStringList>{call(wake.addSecs(c.offset), "NO"), call(wake, "YES")};
        EXPECT_EQ(mRunner->mCalls, expected) << c.offset;
    }

    // Nothing ahead: every owned event goes, another owner's stays, the launch is cancelled.
    const wake::WakeEvent foreign{mNow.addSecs(100).toSecsSinceEpoch(), "org.example.other"};
    ASSERT_TRUE(wake::writeRegistry(mRegistry.toStdString(), {{mNow.addSecs(50).toSecsSinceEpoch(), kOwner},
                                                              foreign, {mNow.addSecs(70).toSecsSinceEpoch(), kOwner}}));
    QFile::remove(mFolder + "/Quavix_1.qvxs");
    // The event is cleared early in stopWaiting(), but the same call also cleans the registry and
    // deletes the timer before control returns to this loop, so both can be checked straight away.
    ASSERT_TRUE(test::runUntil([&] { return !mDaemon->nextEvent(); }));
    EXPECT_EQ(registry(), std::vector<wake::WakeEvent>{foreign});
    EXPECT_EQ(mDaemon->launchTimerRemaining(), -1);
}

// A session weeks ahead is beyond one timer's reach: when a step of the wait ends, the agent
// waits on instead of launching the application weeks early.
TEST_F(SchedulerDaemon, ASessionWeeksAheadIsLaunchedOnlyNearItsStart)
{
    // 30 days are 2592000000 ms, more than the 2147483647 a timer's int can hold.
    writeSession("Quavix_1.qvxs", 30 * 86400);
    start();
    ASSERT_GT(launchIn(), 0);
    EXPECT_LE(launchIn(), 24 * 3600);
    const auto timers = mDaemon->findChildren<QTimer *>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(timers.size(), 1);
    bool fired = false;
    // Qt calls slots in the order they were connected, so the daemon's own handler has already
    // armed the next step when fired becomes true.
    QObject::connect(timers[0], &QTimer::timeout, [&] { fired = true; });
    timers[0]->start(0); // the end of a step, as after a day's wait
    ASSERT_TRUE(test::runUntil([&] { return fired; }));
    test::processPendingEvents();
    // Started with 0, the timer would have nothing left to wait for; a large value shows that the
    // daemon measured the time to the launch again.
    EXPECT_GT(launchIn(), 3600) << "armed again for the rest of the wait";
    EXPECT_EQ(lineCount(mMarker), 0) << "not launched weeks early";
}

TEST_F(SchedulerDaemon, TheApplicationIsLaunchedOnceWhenItIsNotRunning)
{
    // 122 s ahead: the launch comes about 2 s later, and only once.
    writeSession("Quavix_1.qvxs", 122);
    start();
    EXPECT_GT(lineCount(mMarker), -1);
    // Even a launch that is due soon goes through the timer, so nothing has started before the
    // event loop runs.
    EXPECT_EQ(lineCount(mMarker), 0);
    ASSERT_TRUE(test::runUntil([&] { return lineCount(mMarker) == 1; }));
    // The launch is due at mNow + 2 s; one second of tolerance is allowed, but a launch straight
    // from start() would be caught.
    EXPECT_GE(QDateTime::currentSecsSinceEpoch(), mNow.toSecsSinceEpoch() + 1);
    test::processPendingEvents();
    // The session has not ended, so the scan after the launch finds it again. It equals the
    // remembered event, and waitForEvent() returns without making a timer.
    EXPECT_EQ(mDaemon->launchTimerRemaining(), -1) << "the same event is not armed again";
    EXPECT_EQ(lineCount(mMarker), 1);
}

// Under 120 s ahead (a session already running has no next start in its file).
TEST_F(SchedulerDaemon, ASessionDueSoonLaunchesAtOnceUnlessTheApplicationRuns)
{
    // The application's bus name has an owner: nothing is launched.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The test process owns the name itself, which is enough for isQuavixRunning() to answer true.
    ASSERT_TRUE(bus.registerService(places().applicationBusName));
    writeSession("Quavix_1.qvxs", 60, 600);
    bool attempted = false, launched = true;
    start();
    // Connecting after start() misses nothing, because the launch timer can fire only once the
    // event loop runs.
    QObject::connect(mDaemon.get(), &Daemon::launchAttempted, [&](bool l) { attempted = true; launched = l; });
    ASSERT_TRUE(test::runUntil([&] { return attempted; }));
    // The attempt is signalled even when the application is found running, with false as nothing
    // was started.
    EXPECT_FALSE(launched);
    bus.unregisterService(places().applicationBusName);

    // Not running: launched at once.
    mDaemon.reset();
    // A new daemon remembers no event, so the session that was already handled is armed again.
    start();
    ASSERT_TRUE(test::runUntil([&] { return lineCount(mMarker) == 1; }));

    // Without the program, the desktop entry serves.
    mDaemon.reset();
    QFile::remove(mProgram);
    const QString marker = mRoot + "/from-entry";
    QDir().mkpath(applicationsFolder());
    QFile entry(applicationsFolder() + "/org.example.QvFakeStudio.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // The entry touches a marker of its own, so a launch through it cannot be mistaken for one of
    // the program.
    entry.write("[Desktop Entry]\nType=Application\nName=Fake\nExec=/usr/bin/touch \"" + marker.toUtf8() + "\"\n");
    entry.close();
    start();
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(marker); }));
}

TEST_F(SchedulerDaemon, BadSessionFilesAreSkippedAndReported)
{
    writeSession("Quavix_1.qvxs", 3600);
    QFile damaged(mFolder + "/Damaged.qvxs");
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("bplist00 not really");
    damaged.close();
    // Despite its name this file can be opened; it is empty, so no session can be read from it.
    QFile unreadable(mFolder + "/Unreadable.qvxs");
    ASSERT_TRUE(unreadable.open(QIODevice::WriteOnly));
    unreadable.close();
    // A folder with the session extension fails the test for a regular file and is reported like a
    // damaged file.
    QDir().mkpath(mFolder + "/Folder.qvxs");
    // Beyond the wake program's signed 32-bit seconds: armed, but no wake call.
    writeSession("Far.qvxs", qint64(std::numeric_limits<qint32>::max()) * 2, 600);

    // Static because a message handler is a plain function pointer: the lambda cannot capture, so
    // the list must outlive any one call.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
        warnings << m;
    });
    start();
    // The scan within start() has logged everything by now, so the earlier handler is put back
    // before the first check can fail.
    qInstallMessageHandler(previous);
    for (const char *name : {"Damaged.qvxs", "Unreadable.qvxs", "Folder.qvxs"})
        EXPECT_TRUE(warnings.contains("Couldn't read session file " + mFolder + "/" + name)) << name << warnings.join('\n').toStdString();
    // The bad files did not stop the scan, and the far session sorts after this one.
    EXPECT_EQ(mRunner->mCalls, QList<QStringList>{call(mNow.addSecs(3600 - 300), "YES")});

    QFile::remove(mFolder + "/Quavix_1.qvxs");
    // The limit of 4000 s tells the far event from the one at 3600 s that has just been removed.
    ASSERT_TRUE(test::runUntil([&] { return mDaemon->nextEvent() && mDaemon->nextEvent()->start.toSecsSinceEpoch() > mNow.toSecsSinceEpoch() + 4000; }));
    // The second request is the cancel of the wake at 3300 s. The far date does not fit, so
    // schedulePowerOnEvent() has nothing wanted: it removes the owned event and adds none.
    EXPECT_EQ(mRunner->mCalls.size(), 2) << "the far event gets no wake call";
    EXPECT_TRUE(registry().empty());
}

TEST_F(SchedulerDaemon, ALostSessionsFolderDisarmsUntilItComesBack)
{
    writeSession("Quavix_1.qvxs", 3600);
    start();
    ASSERT_TRUE(mDaemon->nextEvent());
    const QString saved = mRoot + "/saved";
    QDir().mkpath(saved);
    // The session is moved aside intact, so the later steps can offer the same valid file through
    // a link and in a new folder.
    ASSERT_TRUE(QFile::rename(mFolder + "/Quavix_1.qvxs", saved + "/Quavix_1.qvxs"));
    ASSERT_TRUE(QDir(mFolder).removeRecursively());
    ASSERT_TRUE(test::runUntil([&] { return !mDaemon->nextEvent(); }));
    EXPECT_TRUE(registry().empty());

    // A symbolic link in its place is not followed.
    ASSERT_TRUE(QFile::link(saved, mFolder));
    // The link leads to a folder with a valid session, so an event here would mean that the link
    // had been followed.
    mDaemon->readSessionFiles();
    EXPECT_FALSE(mDaemon->nextEvent());
    QFile::remove(mFolder);

    // A file in its place, then a folder again.
    QFile blocker(mFolder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo(mFolder).isFile(); }));
    QFile::remove(mFolder);
    QDir().mkpath(mFolder);
    ASSERT_TRUE(QFile::rename(saved + "/Quavix_1.qvxs", mFolder + "/Quavix_1.qvxs"));
    // While the folder was missing it could not be watched itself; the watch on its parent reports
    // its return and leads to the scan that arms the session.
    ASSERT_TRUE(test::runUntil([&] { return mDaemon->nextEvent().has_value(); }));
}

TEST_F(SchedulerDaemon, AutomaticStartupOffArmsOnlyTheLaunch)
{
    // Overrides the value from SetUp, and comes before start() because the daemon reads the
    // setting when it launches.
    setAutomaticStartup(false);
    writeSession("Quavix_1.qvxs", 3600);
    start();
    EXPECT_TRUE(mRunner->mCalls.isEmpty());
    EXPECT_GT(launchIn(), 0);

    setAutomaticStartup(true);
    plat::DistributedNotificationCenter::defaultCenter().post(QVSchedulerAgent::kPreferencesChanged);
    // The flag changes from off to on, so the daemon forgets its event and arms it anew, this time
    // with the wake at 3600 - 300 s.
    ASSERT_TRUE(test::runUntil([&] { return mRunner->mCalls.size() == 1; }));
    EXPECT_EQ(mRunner->mCalls.first(), call(mNow.addSecs(3300), "YES"));

    // Off again removes nothing; only a scan with nothing ahead does.
    setAutomaticStartup(false);
    plat::DistributedNotificationCenter::defaultCenter().post(QVSchedulerAgent::kPreferencesChanged);
    ASSERT_TRUE(test::runUntil([&] { return !mDaemon->shouldSetPowerEvents(); }));
    test::processPendingEvents();
    // With the flag off waitForEvent() does not touch the registry, so no cancel is sent and the
    // earlier wake event stays in the list.
    EXPECT_EQ(mRunner->mCalls.size(), 1);
    EXPECT_EQ(registry().size(), 1u);
}

// logind of python3-dbusmock on a bus of its own stands for the system bus.
TEST_F(SchedulerDaemon, LogindsWakeNoticeRearms)
{
    const QString address = "unix:path=" + mRoot + "/system_bus";
    QProcess bus;
    // The session bus configuration lets a client own logind's name without a policy file, and
    // with nofork the bus stays this process's child, so that kill() ends it.
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=/usr/share/dbus-1/session.conf"),
                                               "--address=" + address, QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
    ASSERT_TRUE(bus.waitForStarted());
    QProcess logind;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the mock alone; it makes the mock's system bus the private one started above.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    logind.setProcessEnvironment(env);
    logind.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Set up before the checks that follow, since a failed ASSERT returns from the test and both
    // processes must still be stopped.
    auto stop = qScopeGuard([&] {
        logind.kill();
        logind.waitForFinished();
        bus.kill();
        bus.waitForFinished();
        QDBusConnection::disconnectFromBus(QStringLiteral("qv-test-system"));
    });
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(mRoot + "/system_bus"); }));
    // The distribution's interpreter: the package installs the module for it alone.
    logind.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                                             QStringLiteral("--template"), QStringLiteral("logind")});
    ASSERT_TRUE(logind.waitForStarted());
    // The socket may show before the bus listens on it.
    QDBusConnection system(QString{});
    ASSERT_TRUE(test::runUntil([&] {
        // The name is released before each try, because connectToBus() returns an existing
        // connection of that name, even one that failed.
        QDBusConnection::disconnectFromBus(QStringLiteral("qv-test-system"));
        system = QDBusConnection::connectToBus(address, QStringLiteral("qv-test-system"));
        return system.isConnected();
    }));
    ASSERT_TRUE(test::runUntil([&] {
        // The wait also ends when the mock exits, so a missing module fails at the check below
        // instead of using up the whole time limit.
        return logind.state() != QProcess::Running
            || system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value();
    }));
    ASSERT_EQ(logind.state(), QProcess::Running) << "python3-dbusmock (scripts/install-deps) serves logind";

    int scans = 0;
    plat::DistributedNotificationCenter &center = plat::DistributedNotificationCenter::defaultCenter();
    plat::DistributedObserverGuard begin(center, center.addObserver(QVSchedulerAgent::kUpdateDidBegin, {},
                                                                    [&](const auto &) { ++scans; }));
    writeSession("Quavix_1.qvxs", 3600);
    start(address);
    // Without logind behind the notice, the signals sent below would prove nothing about the
    // agent.
    ASSERT_TRUE(mDaemon->wakeNotice()->usesLogind());
    ASSERT_EQ(mRunner->mCalls.size(), 1);
    // The first scan's notice is taken in before any signal is sent, so later counts belong to the
    // signals.
    ASSERT_TRUE(test::runUntil([&] { return scans == 1; }));
    // Asks the mock to emit logind's PrepareForSleep signal: true announces sleep, false the
    // return from it.
    auto prepareForSleep = [&](bool starting) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                                                        QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        m << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
          << QVariant::fromValue(QVariantList{starting});
        const QDBusMessage reply = system.call(m);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    };

    // The alarm was spent while asleep: the wake arms it again. Going to sleep changes nothing.
    ASSERT_TRUE(wake::writeRegistry(mRegistry.toStdString(), {}));
    prepareForSleep(true);
    prepareForSleep(false);
    ASSERT_TRUE(test::runUntil([&] { return mRunner->mCalls.size() == 2; }));
    // The registry was emptied, so there is nothing to cancel and the one new request arms the
    // wake at 3600 - 300 s.
    EXPECT_EQ(mRunner->mCalls.last(), call(mNow.addSecs(3300), "YES"));
    ASSERT_TRUE(test::runUntil([&] { return scans >= 2; }));
    // Signals arrive in order: the first has been handled by now.
    test::processPendingEvents();
    EXPECT_EQ(scans, 2) << "one scan more, for the wake only";
}

// What the agent relies on of the session class, one row per promise.
TEST(SchedulerSessionClass, WhatTheAgentReadsOfASession)
{
    // Whole seconds again, because the dates are compared exactly after being stored and read
    // back.
    const QDateTime start = QDateTime::fromSecsSinceEpoch(plat::Clock::now().toSecsSinceEpoch() + 7200, Qt::UTC);
    struct Row {
        const char *what;
        bool enabled;
        QString preProcessor;
        uint32_t lead;
        bool hasStart;
        qint64 preProcessBefore; // -1: no pre-processing date
    };
    // The first row passes a null string and the third an empty one that is not null, which counts
    // as a pre-processor with its lead of 60 s.
    const Row rows[] = {
        {"enabled, no pre-processor", true, QString(), 0, true, -1},
        {"enabled, pre-processor with a lead", true, QStringLiteral("/bin/true"), 600, true, 600},
        {"a new session's empty pre-processor counts", true, QStringLiteral(""), 60, true, 60},
        {"disabled: no dates at all", false, QStringLiteral("/bin/true"), 600, false, -1},
    };
    for (const Row &r : rows) {
        QVSession::Ptr s = QVSession::create();
        s->setEnabled(r.enabled);
        s->setScheduledDate(start);
        s->setScheduledEndDate(start.addSecs(600));
        s->setPreProcessor(r.preProcessor);
        s->setPreProcessTime(r.lead);
        // The session goes through its stored form, since the agent meets sessions only as files.
        const QVSession::Ptr read = QVSession::sessionWithData(s->data());
        ASSERT_TRUE(read) << r.what;
        EXPECT_EQ(read->startDate().isValid(), r.hasStart) << r.what;
        EXPECT_EQ(read->endDate().isValid(), r.hasStart) << r.what;
        if (r.hasStart) {
            EXPECT_EQ(read->startDate(), start) << r.what;
            EXPECT_EQ(read->endDate(), start.addSecs(600)) << r.what;
        }
        // An invalid date is what makes the agent fall back to the session's start, so it must not
        // come back as some default date.
        EXPECT_EQ(read->preProcessDate().isValid(), r.preProcessBefore >= 0) << r.what;
        if (r.preProcessBefore >= 0) {
            EXPECT_EQ(read->preProcessDate(), start.addSecs(-r.preProcessBefore)) << r.what;
        }
    }
    // Bytes that hold no session must give a null pointer, the case the scan skips with a warning.
    for (const QByteArray &bytes : {QByteArray(), QByteArray("not an archive"), QByteArray("bplist00")})
        EXPECT_FALSE(QVSession::sessionWithData(bytes)) << bytes.constData();
    EXPECT_TRUE(QVSession::sessionsDirectoryPath().endsWith(QStringLiteral("/Quavix Studio/Sessions")));
}

// The program itself: its bus name, its notices as another bus client sees them, the wake
// program stand-in it is given, and Quit.
TEST_F(SchedulerDaemon, TheProgramArmsAndAnswersOnTheBus)
{
    const QString toolLog = mRoot + "/tool.log";
    const QString tool = mRoot + "/bin/wakeplot";
    QFile t(tool);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("#!/bin/sh\necho \"$1 $2\" >> \"$QV_TEST_TOOL_LOG\"\nr=\"$QV_SCHEDULER_WAKE_REGISTRY\"\n"
            "at=$(( $1 + 978307200 ))\n"
            "if [ \"$2\" = YES ]; then echo \"$at " QV_APP_ID "\" >> \"$r\"; "
            "else grep -v \"^$at \" \"$r\" > \"$r.new\"; mv \"$r.new\" \"$r\"; fi\n");
    t.close();
    t.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto toolLines = [&] {
        QFile f(toolLog);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList();
    };
    auto since2001 = [&](qint64 in) { return QString::number(mNow.addSecs(in).toSecsSinceEpoch() - wake::kReferenceDateOffset); };

    QProcess monitor;
    monitor.setProcessChannelMode(QProcess::MergedChannels);
    monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--session")});
    QByteArray seen;
    // NameAcquired shows that the monitor is connected; starting the agent earlier could lose its
    // first notices.
    ASSERT_TRUE(test::runUntil([&] { seen += monitor.readAll(); return seen.contains("NameAcquired"); }));

    writeSession("Quavix_1.qvxs", 600);
    const QString nine = writeSession("Quavix_2.qvxs", 540);
    // The copied environment includes the suite's XDG folders, so the agent finds the sessions
    // written above and the same defaults.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_SCHEDULER_WAKE_TOOL"), tool);
    env.insert(QStringLiteral("QV_SCHEDULER_WAKE_REGISTRY"), mRegistry);
    env.insert(QStringLiteral("QV_TEST_TOOL_LOG"), toolLog);
    QProcess agent;
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::ForwardedChannels);
    auto stop = qScopeGuard([&] {
        agent.kill();
        agent.waitForFinished();
        monitor.kill();
        monitor.waitForFinished();
    });
    agent.start(QStringLiteral(QV_SCHEDULER), {});
    ASSERT_TRUE(test::runUntil([&] { return toolLines().size() == 1; }));
    EXPECT_EQ(toolLines(), QStringList{since2001(240) + " YES"});
    ASSERT_TRUE(test::runUntil([&] {
        // The output arrives in pieces, so it is gathered in seen, and a name split between two
        // reads is still found.
        seen += monitor.readAll();
        return seen.contains("QVSchedulerUpdateDidFinish");
    }));
    EXPECT_LT(seen.indexOf("QVSchedulerUpdateDidBegin"), seen.indexOf("QVSchedulerUpdateDidFinish"));

    // A second copy leaves the first in charge and ends well.
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QV_SCHEDULER), {});
    // The second copy cannot register the bus name, so main() returns 0 before it makes a daemon,
    // and the log gains no line from it.
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    ASSERT_TRUE(QFile::remove(nine));
    // The log keeps growing: the first line is the wake armed at the start, and the cancel and the
    // new wake follow it.
    ASSERT_TRUE(test::runUntil([&] { return toolLines().size() == 3; }));
    EXPECT_EQ(toolLines().mid(1), QStringList({since2001(240) + " NO", since2001(300) + " YES"}));

    QDBusMessage quit = QDBusMessage::createMethodCall(QVSchedulerAgent::kBusName, QVSchedulerAgent::kObjectPath,
                                                       QVSchedulerAgent::kInterface, QVSchedulerAgent::kQuitMethod);
    // Sent without waiting for a reply; the loop below watches the process end instead.
    QDBusConnection::sessionBus().call(quit, QDBus::NoBlock);
    ASSERT_TRUE(test::runUntil([&] { return agent.state() == QProcess::NotRunning; }));
    // Quit leaves the event loop with 0, which main() returns.
    EXPECT_EQ(agent.exitCode(), 0);
}

} // namespace
