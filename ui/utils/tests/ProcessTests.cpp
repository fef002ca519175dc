// Processes to capture and the process notifier, on real child processes.
#include "QVCarbonProcessNotifier.h"
#include "QVUtils.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// A shell with two sleeping children; stopped at the end of the test.
struct Family {
    QProcess shell;
    Family(const QString &program = QStringLiteral("sleep"))
    {
        // The final wait keeps the shell alive as parent of both sleepers. Without it the shell
        // would end at once and the sleepers would pass to another parent.
        shell.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), program + " 30 & " + program + " 30 & wait"});
        // This waits for the shell alone. The shell starts its children some time later, so a test
        // has to wait for them itself.
        shell.waitForStarted();
    }
    ~Family()
    {
        // The children must be found and killed before the shell. Once it is dead they are no
        // longer listed under its number and would sleep on after the test.
        for (const QVariant &c : QVUtils::getChildrenPIDs(int(shell.processId())))
            kill(c.toInt(), SIGKILL);
        shell.kill();
        // Collects the ended shell before the QProcess member is destroyed.
        shell.waitForFinished();
    }
    int pid() const { return int(shell.processId()); }
    // Asks the system anew on each call, so the answer grows while the shell is still starting its
    // sleepers.
    QVariantList children() const { return QVUtils::getChildrenPIDs(pid()); }
};

QVariantList ints(std::initializer_list<int> l)
{
    QVariantList out;
    for (int i : l)
        out.append(i);
    return out;
}

} // namespace

TEST(ProcessesToCapture, NumbersBringTheirDescendantsOnce)
{
    Family f;
    // Both children must exist before the list is taken, or the comparison below could be made
    // against a half-started family.
    ASSERT_TRUE(plat::test::runUntil([&] { return f.children().size() == 2; }));
    const QVariantList children = f.children();
    EXPECT_EQ(QVUtils::getParentPIDForPID(children.at(0).toInt()), f.pid());

    // The same number is given twice, yet the shell and its children are expected once.
    const auto pids = QVUtils::pidsFromAppIDs({f.pid(), f.pid()});
    ASSERT_TRUE(pids.has_value());
    // Streaming a list into a QVariantList appends its elements, so the expected value is flat:
    // the shell first, then its children in the order getChildrenPIDs gives.
    EXPECT_EQ(*pids, QVariantList() << f.pid() << children);

    // A number that names no process is handed on as it is; the capture service judges it.
    EXPECT_EQ(*QVUtils::pidsFromAppIDs({4194303}), ints({4194303}));
    // Unlike a number, an identifier without a running process yields no value at all, and so does
    // an empty request.
    EXPECT_FALSE(QVUtils::pidsFromAppIDs({QStringLiteral("org.example.NotRunning")}).has_value());
    EXPECT_FALSE(QVUtils::pidsFromAppIDs({}).has_value());
    EXPECT_EQ(QVUtils::getParentPIDForPID(4194303), -1);
}

TEST(ProcessesToCapture, DesktopIdentifiersAndPathsFindRunningPrograms)
{
    // A program of our own, named by an installed desktop file.
    const QString dir = plat::test::scratchDir();
    // The copy has a name of its own, so other sleep processes on the machine cannot match and the
    // answer can be compared with exactly one number.
    const QString program = dir + "/quavix-test-sleeper";
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
    QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    QDir().mkpath(dir + "/data/applications");
    QFile desktop(dir + "/data/applications/org.example.Sleeper.desktop");
    ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
    // The %U is a placeholder for files or addresses, not part of the program. The lookup has to
    // match the running process in spite of it.
    desktop.write("[Desktop Entry]\nType=Application\nName=Sleeper\nExec=" + program.toUtf8() + " %U\n");
    desktop.close();
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    // Must be set before the lookups below, which find the desktop file through it. The old value
    // is put back at the end for the tests that follow.
    qputenv("XDG_DATA_HOME", (dir + "/data").toLocal8Bit());

    QProcess sleeper;
    sleeper.start(program, {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    const int pid = int(sleeper.processId());
    const QVariantList expected = ints({pid});
    // The identifier, the identifier with its suffix and the bare path must all lead to the same
    // single process.
    for (const QString &id : {QStringLiteral("org.example.Sleeper"),
                              QStringLiteral("org.example.Sleeper.desktop"), program}) {
        const auto pids = QVUtils::pidsFromAppIDs({id});
        ASSERT_TRUE(pids.has_value()) << id.toStdString();
        EXPECT_EQ(*pids, expected) << id.toStdString();
    }
    // The same match the other way round, from the process number back to the identifier without
    // the suffix.
    EXPECT_EQ(QVUtils::desktopIDForPID(pid), QStringLiteral("org.example.Sleeper"));
    sleeper.kill();
    sleeper.waitForFinished();
    qputenv("XDG_DATA_HOME", oldData);
}

TEST(ProcessNotifier, AnnouncesLaunchAndTerminationOnce)
{
    QVCarbonProcessNotifier *n = QVCarbonProcessNotifier::sharedNotifier();
    // The notifier is shared by all these tests and counts as watched while such a handle lives.
    // Held in a local, the watch ends with the test.
    const auto watching = n->watch();
    ASSERT_EQ(n, QVCarbonProcessNotifier::sharedNotifier());
    QList<QVariantMap> launched, terminated;
    // The observers append to the two lists by reference. The guards are declared after the lists
    // and are therefore destroyed before them.
    plat::ObserverGuard a(n->notificationCenter(),
                          n->notificationCenter().addObserver(
                              kQVCarbonProcessNotifierAppDidLaunchNotification, n,
                              [&](const plat::Notification &note) { launched.append(note.userInfo); }));
    plat::ObserverGuard b(n->notificationCenter(),
                          n->notificationCenter().addObserver(
                              kQVCarbonProcessNotifierAppDidTerminateNotification, n,
                              [&](const plat::Notification &note) { terminated.append(note.userInfo); }));

    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    const int pid = int(sleeper.processId());
    // Other processes on the machine come and go during the test, so notices are counted for this
    // process number alone.
    auto seen = [pid](const QList<QVariantMap> &l) {
        int count = 0;
        for (const auto &m : l)
            count += m.value(kQVAppProcessIdentifier).toInt() == pid;
        return count;
    };
    ASSERT_TRUE(plat::test::runUntil([&] { return seen(launched) == 1; }));
    sleeper.kill();
    // Besides waiting, this reaps the child. Where the kernel's process events are not available,
    // the end is noticed after that and not before.
    sleeper.waitForFinished();
    ASSERT_TRUE(plat::test::runUntil([&] { return seen(terminated) == 1; }));
    // The process is gone by now, yet its notice must still carry the path and an identifier.
    for (const auto &m : terminated)
        if (m.value(kQVAppProcessIdentifier).toInt() == pid) {
            EXPECT_TRUE(m.value(kQVAppPath).toString().endsWith("/sleep"));
            EXPECT_FALSE(m.value(kQVAppBundleIdentifier).toString().isEmpty());
        }
    n->appTerminated(pid); // a second notice for the same process announces nothing
    EXPECT_EQ(seen(terminated), 1);
    // Two later polls (a second process seen starting and ending) announce nothing more of it.
    QProcess later;
    // A fresh process is the clock here: once its launch and its end have been announced, the
    // notifier has surely looked again, and a repeated notice for the first process would have
    // shown.
    later.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(later.waitForStarted());
    const int laterPid = int(later.processId());
    auto seenLater = [&](const QList<QVariantMap> &l) {
        return std::count_if(l.begin(), l.end(),
                             [&](const QVariantMap &m) { return m.value(kQVAppProcessIdentifier).toInt() == laterPid; });
    };
    ASSERT_TRUE(plat::test::runUntil([&] { return seenLater(launched) == 1; }));
    later.kill();
    later.waitForFinished();
    ASSERT_TRUE(plat::test::runUntil([&] { return seenLater(terminated) == 1; }));
    EXPECT_EQ(seen(terminated), 1);
    EXPECT_EQ(seen(launched), 1);
}

// A process that has ended but that its parent has not yet reaped stays in /proc; where the
// kernel's process events drive the looks, its end is announced all the same.
TEST(ProcessNotifier, AnnouncesAnEndedProcessBeforeItIsReaped)
{
    QVCarbonProcessNotifier *n = QVCarbonProcessNotifier::sharedNotifier();
    const auto watching = n->watch();
    if (!n->listensToProcessEvents())
        GTEST_SKIP() << "without the kernel's process events an end is seen once the process is reaped";
    int launched = 0, terminated = 0;
    // The observers hold pid by reference, so they can be registered before the fork and still
    // compare with the number assigned afterwards. Registering them later could miss the launch.
    pid_t pid = 0;
    plat::ObserverGuard a(n->notificationCenter(),
                          n->notificationCenter().addObserver(
                              kQVCarbonProcessNotifierAppDidLaunchNotification, n,
                              [&](const plat::Notification &note) {
                                  launched += note.userInfo.value(kQVAppProcessIdentifier).toInt() == pid;
                              }));
    plat::ObserverGuard b(n->notificationCenter(),
                          n->notificationCenter().addObserver(
                              kQVCarbonProcessNotifierAppDidTerminateNotification, n,
                              [&](const plat::Notification &note) {
                                  terminated += note.userInfo.value(kQVAppProcessIdentifier).toInt() == pid;
                              }));
    // A bare fork is used because QProcess would reap its child by itself, and this test needs the
    // ended child to stay unreaped.
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        // Reached if sleep could not be started. _exit leaves without running the exit handlers
        // copied from the test program, which belong to the parent.
        _exit(127);
    }
    // A failed assertion returns from the test early, so the clean-up sits in a guard. Killing the
    // child a second time does no harm: until waitpid collects it, its number cannot go to another
    // process.
    const auto reap = qScopeGuard([pid] {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    });
    ASSERT_TRUE(plat::test::runUntil([&] { return launched == 1; }));
    // The child is killed but deliberately not waited for, which leaves it as an ended entry in
    // /proc.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(plat::test::runUntil([&] { return terminated == 1; })) << "announced while unreaped";
    // Proves that the notice did not come from the entry vanishing, since the entry is still
    // there.
    EXPECT_TRUE(QFile::exists(QStringLiteral("/proc/%1").arg(pid))) << "still unreaped";
}

// Where the kernel's process events drive the looks, they say what came and went: a launch and an
// end are announced without listing /proc.
TEST(ProcessNotifier, KernelEventsSpareListingProc)
{
    QVCarbonProcessNotifier *n = QVCarbonProcessNotifier::sharedNotifier();
    const auto watching = n->watch();
    if (!n->listensToProcessEvents())
        GTEST_SKIP() << "without the kernel's process events every look lists /proc";
    int launched = 0, terminated = 0;
    qint64 pid = 0;
    // Builds an observer for one of the two counters. The observer keeps references to the counter
    // and to pid, so both must outlive the guards declared below.
    const auto counter = [&pid](int &count) {
        return [&count, &pid](const plat::Notification &note) {
            count += note.userInfo.value(kQVAppProcessIdentifier).toLongLong() == pid;
        };
    };
    plat::ObserverGuard a(n->notificationCenter(), n->notificationCenter().addObserver(
                                                       kQVCarbonProcessNotifierAppDidLaunchNotification, n, counter(launched)));
    plat::ObserverGuard b(n->notificationCenter(), n->notificationCenter().addObserver(
                                                       kQVCarbonProcessNotifierAppDidTerminateNotification, n, counter(terminated)));
    // Work still queued from the start of the watch is run first, so that a listing made there
    // falls before the count is taken.
    plat::test::processPendingEvents();
    const uint64_t listings = n->listings();
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    // Set before the event loop runs again in runUntil, so the launch notice is compared with the
    // right number.
    pid = sleeper.processId();
    ASSERT_TRUE(plat::test::runUntil([&] { return launched == 1; }));
    sleeper.kill();
    sleeper.waitForFinished();
    ASSERT_TRUE(plat::test::runUntil([&] { return terminated == 1; }));
    // An unchanged count shows that both notices came from the events themselves and not from a
    // look through /proc.
    EXPECT_EQ(n->listings(), listings);
}

// Unwatched, the notifier makes no look of its own; reading the list looks, and what that look
// found is announced once the reader has returned, so a reader handling a notice is not re-entered.
TEST(ProcessNotifier, UnwatchedTheListIsFreshWhenReadAndAnnouncedAfterwards)
{
    QVCarbonProcessNotifier *n = QVCarbonProcessNotifier::sharedNotifier();
    // Clears notices left over from earlier tests. The next line then insists that none of them
    // still holds a watch, as the whole test depends on an unwatched notifier.
    plat::test::processPendingEvents();
    ASSERT_FALSE(n->isWatched());
    {
        // Two watches overlap and both end with this block. After it the notifier must be idle
        // again, not stuck on a count that was raised twice.
        const auto watching = n->watch();
        const auto second = n->watch();
        EXPECT_TRUE(n->looksByItself());
    }
    EXPECT_FALSE(n->isWatched());
    EXPECT_FALSE(n->looksByItself());
    int launched = 0, terminated = 0;
    qint64 pid = 0;
    const auto counter = [&pid](int &count) {
        return [&count, &pid](const plat::Notification &note) {
            count += note.userInfo.value(kQVAppProcessIdentifier).toLongLong() == pid;
        };
    };
    plat::ObserverGuard a(n->notificationCenter(), n->notificationCenter().addObserver(
                                                       kQVCarbonProcessNotifierAppDidLaunchNotification, n, counter(launched)));
    plat::ObserverGuard b(n->notificationCenter(), n->notificationCenter().addObserver(
                                                       kQVCarbonProcessNotifierAppDidTerminateNotification, n, counter(terminated)));
    // Reading is itself what makes the notifier look, so each call can discover a launch or an end
    // and queue its notice.
    const auto lists = [&] {
        const QVariantList running = n->runningApplications();
        return std::any_of(running.begin(), running.end(), [&](const QVariant &v) {
            return v.toMap().value(kQVAppProcessIdentifier).toLongLong() == pid;
        });
    };
    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(sleeper.waitForStarted());
    pid = sleeper.processId();
    EXPECT_TRUE(lists()) << "a process started just before the list is read is in it";
    EXPECT_EQ(launched, 0) << "not announced inside the reading";
    plat::test::processPendingEvents();
    EXPECT_EQ(launched, 1);
    sleeper.kill();
    sleeper.waitForFinished();
    // This reading notices the end, but as with the launch the counter stays at 0 until the
    // pending events have run.
    EXPECT_FALSE(lists());
    EXPECT_EQ(terminated, 0);
    plat::test::processPendingEvents();
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(launched, 1);

    // poll() announces at once, as a list about to open needs.
    QProcess later;
    later.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(later.waitForStarted());
    pid = later.processId();
    // pid now names the second process, so the launch count has to start again from 0.
    launched = 0;
    // No events are processed between this call and the check, so the notice must have been sent
    // from inside poll().
    n->poll();
    EXPECT_EQ(launched, 1);
    later.kill();
    later.waitForFinished();
}
