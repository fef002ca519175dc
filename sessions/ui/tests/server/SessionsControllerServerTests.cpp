// The sessions controller against the private sound server: scheduled sessions record a player
// into the folder-backed library (checked with ffprobe), undated sessions start alone or as a
// waiting group, failures show, waiting runs stop, and a deferred quit goes on after the last
// recorder.
#include "Defaults.h"
#include "NotificationCenter.h"
#include "OVLFolderLibraryDouble.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "QVSessionsController.h"
#include "SessionLibraryTest.h"
#include "ServerTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>

namespace {

using namespace std::chrono_literals;
namespace test = plat::test;

constexpr auto kWait = 120000ms;

using plat::test::toneFile;
using plat::test::probeDuration;
using plat::test::writeFile;

// Ends the processes this test started from its own copy of a program, by process number.
void stopProcessesOf(const QString &program)
{
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (ok && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program)
            kill(pid, SIGTERM);
    }
}

class SessionsControllerServer : public SessionLibraryTest {
protected:
    void SetUp() override
    {
        SessionLibraryTest::SetUp();
        if (HasFatalFailure())
            return;
        QDir(QVSessionsController::sessionsDirectoryPath()).removeRecursively();
        mDefaults = std::make_unique<plat::Defaults>(QV_APP_ID ".controllerserver");
    }
    static QVSession::Ptr session(const QVariantList &sources)
    {
        auto s = QVSession::create();
        s->clearSources();
        for (const QVariant &v : sources)
            s->addSource(v.toMap());
        s->setRecordLosslessBacking(false);
        s->setOpenFile(false);
        s->setPreProcessor(QString());
        return s;
    }
    static QVariantMap device(const QString &uid)
    {
        return {{"InputType", "Device"}, {"AudioDeviceUID", uid}, {"AudioDeviceSourceID", 0}};
    }
    static QVariantMap application(int pid) { return {{"InputType", "KEXT"}, {"PID", pid}}; }

    // An application that is not running yet: its desktop entry starts a copy of sleep of this
    // test's own, ended when the test ends. Returns its identifier.
    QString lateApp(const QString &name)
    {
        // Names of this process's own, so that no other test's programs count as running.
        const QString tag = QString::number(QCoreApplication::applicationPid());
        const QString program = mRoot + "/" + name + "-" + tag;
        QFile::copy("/bin/sleep", program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
        mPrograms << program;
        const QString id = "org.example." + name + tag;
        writeFile(qEnvironmentVariable("XDG_DATA_HOME") + "/applications/" + id + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=" + program.toUtf8() + " 60\n");
        return id;
    }
    // Whether the session gets a start timer once scheduled an hour ahead; unscheduled again after.
    static bool armedWhenScheduled(QVSessionsController &c, const QVSession::Ptr &s)
    {
        const QDateTime now = QDateTime::currentDateTime();
        s->setScheduledDate(now.addSecs(3600));
        s->setScheduledEndDate(now.addSecs(7200));
        s->setEnabled(true);
        c.updateSessionTimers();
        const auto armed = c.armedTimers();
        s->setScheduledDate({});
        s->setScheduledEndDate({});
        c.updateSessionTimers();
        return std::any_of(armed.begin(), armed.end(), [&](const auto &a) { return a.first == s; });
    }
    void TearDown() override
    {
        for (const QString &program : std::as_const(mPrograms))
            stopProcessesOf(program);
        SessionLibraryTest::TearDown();
    }

    std::unique_ptr<plat::Defaults> mDefaults;
    QStringList mPrograms;
};

} // namespace

// Due in 3 s with its pre-processing minute already begun (the default for every session): the
// timer is armed at once, and the run records the player from start to end into the library.
// Timers fire under a modal dialog too.
TEST_F(SessionsControllerServer, ASessionDueSoonRecordsFromStartToEnd)
{
    devtest::Player player(toneFile(1000, 60, 12000), "test", "sessctl1k");
    ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    QVSessionsController c(*mDefaults);
    auto s = session({application(player.pid)});
    s->setPreProcessor(""); // an empty pre-processor has a pre-processing date
    s->setPreProcessTime(60);
    const QDateTime now = QDateTime::currentDateTime();
    s->setScheduledDate(now.addSecs(3));
    s->setScheduledEndDate(now.addSecs(6));
    s->setEnabled(true);
    ASSERT_EQ(c.addSession(s), 0);
    c.updateSessionTimers();
    ASSERT_EQ(c.armedTimers().size(), 1u);

    QMessageBox modal(QMessageBox::Information, "modal", "modal");
    bool recorded = false, finished = false;
    QTimer::singleShot(0, [&] {
        recorded = test::runUntil([&] { return s->status() == QVSession::Recording; }, kWait);
        finished = test::runUntil([&] { return !c.isRecordingOrPending(); }, kWait);
        modal.done(0);
    });
    modal.exec();
    EXPECT_TRUE(recorded);
    ASSERT_TRUE(finished);
    EXPECT_EQ(s->status(), uint32_t(QVSession::Idle));
    const QStringList files = QDir(mLibraryPath).entryList({"*.original.mp3"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const double seconds = probeDuration(mLibraryPath + "/" + files.first());
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 5.0);
}

// The first of three undated sessions started from the window's Start command fails: its code
// shows, the other two are not started, and the run ends whole: no recorder is left to hold up a
// quit, the others are idle and armed again when scheduled, and running the failed session again
// leaves nothing behind. A run armed for later stops without recording and leaves its session
// idle; stopping for a quit posts "QVApplicationTryToQuitAgain" after the last recorder.
TEST_F(SessionsControllerServer, FailuresStopsAndTheDeferredQuit)
{
    QVSessionsController c(*mDefaults);
    auto bad = session({device("qv-no-such-device")});
    auto second = session({device("mic")});
    auto third = session({device("mic")});
    for (auto &s : {bad, second, third})
        ASSERT_EQ(c.addSession(s), 0);
    c.selectSessions({bad, second, third});
    QMenu *menu = c.window()->findChild<QMenu *>("sessionMenu");
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    QAction *start = c.window()->findChild<QAction *>("runSession");
    ASSERT_TRUE(start && start->isEnabled());
    start->trigger();
    ASSERT_EQ(bad->status(), uint32_t(QVSession::Failed));
    auto *alert = qobject_cast<QMessageBox *>(c.currentAlert());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QString("Unexpected error:  %1").arg(bad->error().code));
    alert->done(0);
    for (auto &s : {bad, second, third})
        EXPECT_EQ(c.recorderForSession(s), nullptr) << s->sessionDescription().toStdString();
    EXPECT_EQ(second->status(), uint32_t(QVSession::Idle));
    EXPECT_EQ(third->status(), uint32_t(QVSession::Idle));
    EXPECT_FALSE(c.isRecordingOrPending());
    // An undated run of a session that shows its error starts nothing and keeps nothing.
    ASSERT_TRUE(c.openPath(bad->sessionFilePath()));
    EXPECT_EQ(c.recorderForSession(bad), nullptr);
    EXPECT_EQ(bad->status(), uint32_t(QVSession::Failed));
    EXPECT_FALSE(c.isRecordingOrPending());
    EXPECT_TRUE(armedWhenScheduled(c, third));

    // Opening a listed session file runs it at once.
    ASSERT_TRUE(c.openPath(second->sessionFilePath()));
    ASSERT_NE(c.recorderForSession(second), nullptr);
    ASSERT_TRUE(test::runUntil([&] { return second->status() == QVSession::Recording; }, kWait));
    c.stopSessionNow(second);
    ASSERT_TRUE(test::runUntil([&] { return !c.isRecordingOrPending(); }, kWait));

    auto later = session({device("mic")});
    const QDateTime now = QDateTime::currentDateTime();
    later->setScheduledDate(now.addSecs(3600));
    later->setScheduledEndDate(now.addSecs(7200));
    later->setEnabled(true);
    ASSERT_EQ(c.addSession(later), 0);
    c.runSessionNow(later);
    EXPECT_EQ(later->status(), uint32_t(QVSession::Waiting));
    c.stopSessionNow(later);
    EXPECT_EQ(later->status(), uint32_t(QVSession::Idle));
    EXPECT_FALSE(c.isRecordingOrPending());

    // A deferred quit: stopping everything, then the last finished recorder asks to quit again.
    auto running = session({device("mic")});
    ASSERT_EQ(c.addSession(running), 0);
    c.runSessionNow(running);
    ASSERT_TRUE(test::runUntil([&] { return running->status() == QVSession::Recording; }, kWait));
    int quitAgain = 0;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationTryToQuitAgain, nullptr,
                                                         [&](const plat::Notification &) { ++quitAgain; }));
    c.stopRecordingsAndQuit();
    ASSERT_TRUE(test::runUntil([&] { return quitAgain == 1; }, kWait));
    EXPECT_FALSE(c.isRecordingOrPending());
}

// Two undated sessions whose applications must be started wait as one group and start together;
// a group whose application never starts ends its wait with an error in each session.
TEST_F(SessionsControllerServer, WaitingGroups)
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + "/applications";
    const QString late = lateApp("LatePlayer"), gone = "org.example.Gone" + tag;
    writeFile(apps + "/" + gone + ".desktop",
              "[Desktop Entry]\nType=Application\nName=Gone\nExec=" + (mRoot + "/gone-" + tag).toUtf8() + "\n");
    writeFile(mRoot + "/gone-" + tag, "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(mRoot + "/gone-" + tag, QFile::ReadOwner | QFile::ExeOwner);

    QVSessionsController c(*mDefaults);
    auto first = session({device("mic")});
    first->addKEXTSource(late);
    auto second = session({device("mic")});
    for (auto &s : {first, second})
        ASSERT_EQ(c.addSession(s), 0);
    c.runSessionsNow({first, second});
    EXPECT_EQ(c.waitingGroupCount(), 1u);
    EXPECT_EQ(first->status(), uint32_t(QVSession::Waiting));
    EXPECT_EQ(second->status(), uint32_t(QVSession::Waiting));
    ASSERT_TRUE(test::runUntil([&] {
        return first->status() == QVSession::Recording && second->status() == QVSession::Recording;
    }, kWait));
    EXPECT_EQ(c.waitingGroupCount(), 0u);
    for (auto &s : {first, second})
        c.stopSessionNow(s);
    ASSERT_TRUE(test::runUntil([&] { return !c.isRecordingOrPending(); }, kWait));

    auto failing = session({device("mic")});
    failing->addKEXTSource(gone);
    auto partner = session({device("mic")});
    for (auto &s : {failing, partner})
        ASSERT_EQ(c.addSession(s), 0);
    c.runSessionsNow({failing, partner});
    ASSERT_EQ(c.waitingGroupCount(), 1u);
    ASSERT_TRUE(test::runUntil([&] { return c.waitingGroupCount() == 0; }, kWait));
    EXPECT_EQ(failing->status(), uint32_t(QVSession::Failed));
    EXPECT_EQ(partner->status(), uint32_t(QVSession::Failed));
    EXPECT_FALSE(c.isRecordingOrPending());
}

// A waiting group whose start fails ends as a whole: the failed session keeps its error, members
// not started yet are idle with no recorder and are armed again when scheduled, a member that did
// start goes on recording, and the group no longer waits, so no later launch starts it again.
TEST_F(SessionsControllerServer, AFailedStartEndsItsWaitingGroup)
{
    QVSessionsController c(*mDefaults);
    struct Case {
        const char *what;
        std::vector<bool> fails; // per member, in order; one of them
    };
    const Case cases[] = {
        {"the first fails", {true, false, false}},
        {"the second fails", {false, true, false}},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<QVSession::Ptr> group;
        for (bool fails : k.fails) {
            auto s = session({device(fails ? "qv-no-such-device" : "mic")});
            ASSERT_EQ(c.addSession(s), 0);
            group.push_back(s);
        }
        // The last member waits for an application: the whole run waits with it as one group.
        group.back()->addKEXTSource(lateApp(QStringLiteral("Late%1").arg(n++)));
        c.runSessionsNow(group);
        ASSERT_EQ(c.waitingGroupCount(), 1u);
        const size_t failing = size_t(std::find(k.fails.begin(), k.fails.end(), true) - k.fails.begin());
        ASSERT_TRUE(test::runUntil([&] { return group[failing]->status() == QVSession::Failed; }, kWait));
        EXPECT_EQ(c.waitingGroupCount(), 0u);
        for (size_t i = 0; i < group.size(); ++i) {
            const QVSession::Ptr &s = group[i];
            SCOPED_TRACE(i);
            if (i == failing) {
                EXPECT_NE(s->error().code, 0);
                EXPECT_EQ(c.recorderForSession(s), nullptr);
            } else if (i < failing) {
                EXPECT_EQ(s->status(), uint32_t(QVSession::Recording));
                ASSERT_NE(c.recorderForSession(s), nullptr);
            } else {
                EXPECT_EQ(s->status(), uint32_t(QVSession::Idle));
                EXPECT_EQ(c.recorderForSession(s), nullptr);
            }
        }
        EXPECT_TRUE(armedWhenScheduled(c, group.back()));
        for (const QVSession::Ptr &s : group)
            c.stopSessionNow(s);
        ASSERT_TRUE(test::runUntil([&] { return !c.isRecordingOrPending(); }, kWait));
    }
}

// A recording split by duration and named Talk in the save-as sheet files its parts as Talk,
// Talk_split 1, Talk_split 2..., replacing the group's Talk after cancelling its cache jobs;
// cancelling the sheet moves every file of the recording to the trash.
TEST_F(SessionsControllerServer, NamingAFinishedRecording)
{
    QVSessionsController c(*mDefaults);
    QVSessionRecorder *asked = nullptr;
    QVSessionsController::SaveAsDone done;
    c.setSaveAsPresenter([&](QWidget *, QVSessionRecorder *r, QVSessionsController::SaveAsDone d) {
        asked = r;
        done = std::move(d);
    });
    auto record = [&](const QVSession::Ptr &s) -> QStringList {
        asked = nullptr;
        c.runSessionNow(s);
        QVSessionRecorder *r = c.recorderForSession(s);
        EXPECT_TRUE(test::runUntil([&] { return r->recordedFiles().size() >= 3; }, kWait));
        c.stopSessionNow(s);
        EXPECT_TRUE(test::runUntil([&] { return asked != nullptr; }, kWait));
        QStringList paths;
        for (const QVariant &v : asked ? asked->recordedFiles() : QVariantList())
            paths << OVLAudioRecorder::fileRefOfEntry(v.toMap(), "original")->path();
        return paths;
    };
    auto s = session({device("mic")});
    s->setSplitMethod(QVSession::SplitByDuration);
    s->setSplitOptions(QVariantMap{{"duration", 1.0}});
    s->setSpecifyFileName(true);
    ASSERT_EQ(c.addSession(s), 0);

    writeFile(mLibraryPath + "/Talk.original.mp3", "an older take");
    QVariantMap cancelled;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kOVLLibraryCancelCacheUpdateNotification, nullptr,
                                                         [&](const plat::Notification &n) { cancelled = n.userInfo; }));
    const QStringList parts = record(s);
    ASSERT_GE(parts.size(), 3);
    done(1, "Talk.mp3", nullptr);
    EXPECT_FALSE(cancelled.isEmpty()) << "the older Talk's cache jobs are cancelled";
    const QStringList files = QDir(mLibraryPath).entryList({"Talk*.original.mp3"}, QDir::Files, QDir::Name);
    QStringList expected{"Talk.original.mp3"};
    for (int i = 1; i < parts.size(); ++i)
        expected << QString("Talk_split %1.original.mp3").arg(i);
    expected.sort();
    EXPECT_EQ(files, expected);
    EXPECT_GT(probeDuration(mLibraryPath + "/Talk.original.mp3"), 0.5) << "the older take is replaced";

    const QStringList again = record(s);
    ASSERT_GE(again.size(), 3);
    done(0, "Ignored", nullptr);
    for (const QString &p : again)
        EXPECT_FALSE(QFileInfo::exists(p)) << p.toStdString();
    EXPECT_GE(QDir(qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files").entryList(QDir::Files).size(),
              size_t(again.size()));
}
