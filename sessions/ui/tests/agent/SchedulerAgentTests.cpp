// The scheduler agent follows the sessions with a future start: a stand-in agent owns the agent's
// bus name on the private session bus, and the autostart entry lives in a private
// $XDG_CONFIG_HOME. Built a second time with QV_REAL_AGENT, the same tests run the real agent,
// which keeps no log: its processes are then found as the owners of its bus name.
#include "Clock.h"
#include "DesktopEntry.h"
#include "Defaults.h"
#include "DistributedNotificationCenter.h"
#include "QVIdentity.h"
#include "QVSchedulerAgent.h"
#include "QVSessionsController.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace test = plat::test;
using namespace std::chrono_literals;

[[maybe_unused]] QList<int> loggedPids(const QString &log)
{
    QList<int> pids;
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.isEmpty())
            pids << line.split(' ').value(0).toInt();
    }
    return pids;
}

[[maybe_unused]] int loggedSessionCount(const QString &log)
{
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    return lines.last().split(' ').value(1).toInt();
}

bool alive(int pid)
{
    return pid > 0 && QFileInfo::exists(QStringLiteral("/proc/%1/exe").arg(pid))
        && !QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).isEmpty();
}

QString entryProgram(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    plat::DesktopEntry entry;
    QStringList args;
    if (!plat::parseDesktopEntry(f.readAll(), &entry) || !plat::splitExec(entry.exec, &args))
        return {};
    return args.value(0);
}

class SchedulerAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus";
        mRoot = test::scratchDir();
        qputenv("XDG_CONFIG_HOME", (mRoot + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (mRoot + "/data").toUtf8());
        mLog = mRoot + "/agent.log";
        qputenv("QV_FAKE_AGENT_LOG", mLog.toUtf8());
        qunsetenv("QV_FAKE_AGENT_IGNORE_QUIT");
        // The real agent's wake program is a stand-in that refuses, over an empty list.
        qputenv("QV_SCHEDULER_WAKE_TOOL", "/bin/false");
        qputenv("QV_SCHEDULER_WAKE_REGISTRY", (mRoot + "/wake-events").toUtf8());
        // A blank and a dollar sign in the folder: the entry must quote the path.
        const QString bin = mRoot + "/my $apps/bin";
        QDir().mkpath(bin);
        mAgent = bin + "/quavix-scheduler";
        ASSERT_TRUE(QFile::copy(QStringLiteral(QV_FAKE_SCHEDULER), mAgent));
        QFile::setPermissions(mAgent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        mDefaults = std::make_unique<plat::Defaults>(QV_APP_ID ".agenttests");
        mController = std::make_unique<QVSessionsController>(*mDefaults);
        mController->setSchedulerAgentPath(mAgent);
    }
    void TearDown() override
    {
        if (mController) {
            qunsetenv("QV_FAKE_AGENT_IGNORE_QUIT");
            mController->quitQuavixScheduler();
        }
        for (int pid : agentPids()) {
            if (alive(pid) && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == mAgent)
                kill(pid, SIGKILL);
        }
        mController.reset();
    }

    // Every agent process started so far, in order.
    QList<int> agentPids()
    {
#ifdef QV_REAL_AGENT
        const QDBusReply<uint> owner = QDBusConnection::sessionBus().interface()->servicePid(QVSchedulerAgent::kBusName);
        if (owner.isValid() && owner.value() > 0 && !mSeenPids.contains(int(owner.value())))
            mSeenPids << int(owner.value());
        return mSeenPids;
#else
        return loggedPids(mLog);
#endif
    }

    // Starts the agent as the desktop would and waits until it owns its name.
    int startAgent()
    {
        const int before = int(agentPids().size());
        EXPECT_TRUE(mController->launchQuavixScheduler());
        EXPECT_TRUE(test::runUntil([&] { return agentPids().size() > before && mController->quavixSchedulerIsRunning() == 1; }));
        return agentPids().value(before);
    }

    void addFutureSession()
    {
        QVSession::Ptr s = QVSession::create();
        s->setSessionDescription(QStringLiteral("Later"));
        s->setEnabled(true);
        s->setStartDate(plat::Clock::now().addSecs(3600));
        s->setEndDate(plat::Clock::now().addSecs(7200));
        ASSERT_EQ(mController->addSession(s), 0);
    }

    QString mRoot, mLog, mAgent;
    QList<int> mSeenPids;
    std::unique_ptr<plat::Defaults> mDefaults;
    std::unique_ptr<QVSessionsController> mController;
};

TEST_F(SchedulerAgent, AFutureSessionRegistersTheAgentAndRestartsIt)
{
    const int first = startAgent();
    ASSERT_GT(first, 0);
    addFutureSession();
    mController->updateSessionTimers();

    const QString entry = QVSchedulerAgent::autostartEntryPath();
    EXPECT_EQ(entry, mRoot + "/config/autostart/" QV_APP_ID ".scheduler.desktop");
    EXPECT_EQ(entryProgram(entry), mAgent);
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    plat::DesktopEntry parsed;
    ASSERT_TRUE(plat::parseDesktopEntry(f.readAll(), &parsed));
    EXPECT_TRUE(parsed.noDisplay);
    EXPECT_FALSE(parsed.hidden);

    // The old agent is gone and a new one read the folder, which now holds the session.
    ASSERT_TRUE(test::runUntil([&] { return agentPids().size() == 2 && mController->quavixSchedulerIsRunning() == 1; }));
    EXPECT_FALSE(alive(first));
    EXPECT_NE(agentPids().value(1), first);
#ifndef QV_REAL_AGENT
    EXPECT_EQ(loggedSessionCount(mLog), 1);
#endif

    // Without a future session the entry goes and the agent quits.
    mController->setSessions({});
    mController->updateSessionTimers();
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_EQ(mController->quavixSchedulerIsRunning(), 0);
    EXPECT_EQ(agentPids().size(), 2);
}

TEST_F(SchedulerAgent, AnAgentThatIgnoresQuitIsKilledAfterASecond)
{
#ifdef QV_REAL_AGENT
    GTEST_SKIP() << "the real agent always obeys Quit";
#endif
    qputenv("QV_FAKE_AGENT_IGNORE_QUIT", "1");
    const int pid = startAgent();
    ASSERT_GT(pid, 0);
    QElapsedTimer clock;
    clock.start();
    mController->quitQuavixScheduler();
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_EQ(mController->quavixSchedulerIsRunning(), 0);
    EXPECT_FALSE(alive(pid));
}

TEST_F(SchedulerAgent, AnEntryOfAnotherCopyIsReplacedAndRemovedWithOurs)
{
    const QString entry = QVSchedulerAgent::autostartEntryPath();
    QDir().mkpath(QFileInfo(entry).absolutePath());
    QFile f(entry);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QVSchedulerAgent::autostartEntry("/opt/Old Copy/quavix-scheduler"));
    f.close();

    addFutureSession();
    mController->handleBackgroundScheduling();
    EXPECT_EQ(entryProgram(entry), mAgent);

    // An entry of another copy also goes when no session lies ahead.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QVSchedulerAgent::autostartEntry("/opt/Old Copy/quavix-scheduler"));
    f.close();
    mController->setSessions({});
    mController->handleBackgroundScheduling();
    EXPECT_FALSE(QFileInfo::exists(entry));
}

TEST_F(SchedulerAgent, TheAgentsUpdateNoticesReachTheApplication)
{
    plat::DistributedNotificationCenter &center = plat::DistributedNotificationCenter::defaultCenter();
    QStringList seen;
    plat::DistributedObserverGuard begin(center, center.addObserver(QVSchedulerAgent::kUpdateDidBegin, {},
                                                                    [&](const auto &n) { seen << n.name; }));
    plat::DistributedObserverGuard finish(center, center.addObserver(QVSchedulerAgent::kUpdateDidFinish, {},
                                                                     [&](const auto &n) { seen << n.name; }));
    ASSERT_GT(startAgent(), 0);
    ASSERT_TRUE(test::runUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, QStringList({QVSchedulerAgent::kUpdateDidBegin, QVSchedulerAgent::kUpdateDidFinish}));
}

// An autostart entry that is a FIFO is no entry: registering the agent answers at once and puts
// a real entry in its place.
TEST_F(SchedulerAgent, AnEntryThatIsAFifoIsReplacedWithoutWaiting)
{
    const QString entry = QVSchedulerAgent::autostartEntryPath();
    QDir().mkpath(QFileInfo(entry).absolutePath());
    ASSERT_TRUE(test::makeFifo(entry));
    ASSERT_TRUE(test::returnsWithoutWaitingOnFifo(entry, [&] { mController->addQuavixSchedulerToLoginItems(); }));
    ASSERT_TRUE(QFileInfo(entry).isFile());
    EXPECT_EQ(entryProgram(entry), mAgent);
}

// The entry's name is the program's own: a link there is replaced by a real entry, and what it
// led to is never written.
TEST_F(SchedulerAgent, AnEntryThatIsALinkIsReplacedAndItsTargetKept)
{
    const QString entry = QVSchedulerAgent::autostartEntryPath();
    QDir().mkpath(QFileInfo(entry).absolutePath());
    const QString target = mRoot + "/elsewhere.desktop";
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Desktop Entry]\nType=Application\nExec=/usr/bin/someone-elses\n");
    f.close();
    ASSERT_TRUE(QFile::link(target, entry));
    mController->addQuavixSchedulerToLoginItems();
    EXPECT_FALSE(QFileInfo(entry).isSymLink());
    EXPECT_EQ(entryProgram(entry), mAgent);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("[Desktop Entry]\nType=Application\nExec=/usr/bin/someone-elses\n"));
}

// Places that break nothing: no agent program, an autostart "folder" that is a file.
TEST_F(SchedulerAgent, BadPlacesChangeNothing)
{
    addFutureSession();
    mController->setSchedulerAgentPath(mRoot + "/missing/quavix-scheduler");
    mController->handleBackgroundScheduling();
    EXPECT_FALSE(QFileInfo::exists(QVSchedulerAgent::autostartEntryPath()));
    EXPECT_FALSE(mController->launchQuavixScheduler());

    // A copy without its agent leaves another copy's entry and running agent alone.
    mController->setSchedulerAgentPath(mAgent);
    const int other = startAgent();
    mController->addQuavixSchedulerToLoginItems();
    ASSERT_TRUE(QFileInfo::exists(QVSchedulerAgent::autostartEntryPath()));
    mController->setSessions({});
    mController->setSchedulerAgentPath(mRoot + "/missing/quavix-scheduler");
    mController->handleBackgroundScheduling();
    EXPECT_TRUE(QFileInfo::exists(QVSchedulerAgent::autostartEntryPath()));
    EXPECT_TRUE(alive(other));
    mController->setSchedulerAgentPath(mAgent);
    mController->quitQuavixScheduler();
    QDir(QVSchedulerAgent::autostartDirectory()).removeRecursively();
    addFutureSession();

    mController->setSchedulerAgentPath(mAgent);
    QDir().mkpath(mRoot + "/config");
    QFile blocker(QVSchedulerAgent::autostartDirectory());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    mController->handleBackgroundScheduling();
    EXPECT_TRUE(QFileInfo(QVSchedulerAgent::autostartDirectory()).isFile());
    // The agent still runs for the session ahead.
    EXPECT_TRUE(test::runUntil([&] { return mController->quavixSchedulerIsRunning() == 1; }));
}

// Each desktop session has an agent on its own bus: the agent of the same user's other session
// (another login, another bus) is neither counted nor quit, while ours is.
TEST_F(SchedulerAgent, AnotherDesktopSessionsAgentIsLeftAlone)
{
    QProcess bus;
    bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(test::runUntil([&] { return bus.canReadLine(); }));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    QProcess other;
    auto stop = qScopeGuard([&] {
        QDBusConnection::disconnectFromBus(QStringLiteral("other session"));
        other.kill();
        other.waitForFinished();
        bus.kill();
        bus.waitForFinished();
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    env.insert(QStringLiteral("QV_FAKE_AGENT_LOG"), mRoot + "/other-agent.log");
    other.setProcessEnvironment(env);
    other.start(mAgent, {});
    ASSERT_TRUE(other.waitForStarted());
    QDBusConnection otherBus = QDBusConnection::connectToBus(address, QStringLiteral("other session"));
    ASSERT_TRUE(test::runUntil([&] { return otherBus.interface()->isServiceRegistered(QVSchedulerAgent::kBusName).value(); }));

    EXPECT_EQ(mController->quavixSchedulerIsRunning(), 0);
    const int ours = startAgent();
    ASSERT_GT(ours, 0);
    EXPECT_EQ(mController->quavixSchedulerIsRunning(), 1);
    mController->quitQuavixScheduler();
    EXPECT_EQ(mController->quavixSchedulerIsRunning(), 0);
    EXPECT_TRUE(test::runUntil([&] { return !alive(ours); }));
    EXPECT_EQ(other.state(), QProcess::Running) << "the other session's agent was ended";
}

// Paths the entry must carry literally through the desktop's Exec parsing.
TEST(SchedulerAgentEntry, ExecNamesTheAgentLiterally)
{
    for (const QString &path : {QStringLiteral("/usr/bin/quavix-scheduler"), QStringLiteral("/a b/\"q\"/quavix-scheduler"),
                                QStringLiteral("/$HOME/`x`/quavix-scheduler"), QStringLiteral("/back\\slash/100%/quavix-scheduler")}) {
        plat::DesktopEntry entry;
        ASSERT_TRUE(plat::parseDesktopEntry(QVSchedulerAgent::autostartEntry(path), &entry)) << path.toStdString();
        QStringList args;
        ASSERT_TRUE(plat::expandExec(entry, {}, &args)) << path.toStdString();
        EXPECT_EQ(args, QStringList{path});
    }
}

} // namespace
