// The sessions controller without the sound server: the folder walk, session files and their
// identifiers, the start timers (on the pinned clock, re-armed by a clock jump) and shared
// sessions imported from files.
#include "Clock.h"
#include "Defaults.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLVCalParser.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionFile.h"
#include "QVSessionsController.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/xattr.h>

namespace {

using namespace std::chrono_literals;
namespace test = plat::test;

// The result is in Qt::LocalTime, so the instant it stands for depends on the TZ that SetUp()
// sets. Fields left out default to midnight.
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

// Each test starts from an empty sessions folder, a clock pinned at noon on 20 March 2009 and no
// stored identifier counter. Controllers are built inside the tests, because constructing one
// already loads whatever the folder holds at that moment.
class SessionsControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zone has to be set before the first call of local(), and tzset() makes the C library
        // take up the new value. Without it the dates would follow the zone of the machine.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        plat::Clock::setFixedNow(local(2009, 3, 20, 12, 0));
        folder = QVSessionsController::sessionsDirectoryPath();
        // Session files left by an earlier test would be loaded by the next controller and change
        // its counts and identifiers.
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        defaults = std::make_unique<plat::Defaults>(QV_APP_ID ".controllertest");
        // The counter lives in the defaults and outlasts a controller. A leftover value above the
        // loaded sessions would be kept, and expected identifiers such as 0x1C or 8 would no
        // longer hold.
        defaults->remove("NextSessionID");
    }
    // The pinned time is static state, so it would otherwise carry over into tests that do not use
    // this fixture.
    void TearDown() override { plat::Clock::clearFixedNow(); }

    static QVSession::Ptr named(const QString &description, uint32_t id)
    {
        auto s = QVSession::create();
        s->setSessionDescription(description);
        s->setSessionID(id);
        return s;
    }
    // Creates the parent folders first, so callers can name nested paths. A failing ASSERT_TRUE
    // here returns from this helper only; the calling test is marked as failed but runs on.
    void write(const QVSession::Ptr &s, const QString &path, uint32_t type = QVSessionFile::kSessionFileType)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(QVSessionFile::writeSession(*s, path, type));
    }
    // Sorted, so that a test can compare against a fixed list without relying on the order in
    // which the folder walk finds the files.
    QStringList loadedDescriptions(QVSessionsController &c)
    {
        QStringList d;
        for (const auto &s : c.sessions())
            d << s->sessionDescription();
        d.sort();
        return d;
    }

    QString folder;
    std::unique_ptr<plat::Defaults> defaults;
};

TEST_F(SessionsControllerTest, TheFolderWalkLoadsSessionFilesOnly)
{
    write(named("top", 1), folder + "/Quavix_1.qvxs");
    write(named("nested", 2), folder + "/a/b/Quavix_2.qvxs");
    // No attributes: the extension tells (file systems without extended attributes).
    write(named("plain", 3), folder + "/Quavix_3.qvxs");
    // The path goes through encodeName() because removexattr() takes the file system's bytes. With
    // both attributes gone, only the .qvxs ending is left to identify the file.
    removexattr(QFile::encodeName(folder + "/Quavix_3.qvxs").constData(), QVSessionFile::kTypeAttribute);
    removexattr(QFile::encodeName(folder + "/Quavix_3.qvxs").constData(), QVSessionFile::kCreatorAttribute);
    // A session under another name, without attributes, is no session file.
    write(named("renamed", 4), folder + "/notes.txt");
    removexattr(QFile::encodeName(folder + "/notes.txt").constData(), QVSessionFile::kTypeAttribute);
    removexattr(QFile::encodeName(folder + "/notes.txt").constData(), QVSessionFile::kCreatorAttribute);
    // A damaged file with the right codes.
    {
        // The inner scope closes the file, which flushes its bytes before the codes are set and
        // the controller reads it.
        QFile f(folder + "/Quavix_5.qvxs");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bplist00 damaged");
    }
    // With valid codes and the right ending the file passes as a session by type, so it has to be
    // its content that keeps it out of the list.
    QVSessionFile::setTypeAndCreator(folder + "/Quavix_5.qvxs", QVSessionFile::kSessionFileType, QVSessionFile::kCreator);
    // Links are not followed: one to a session elsewhere, and a loop back to the folder.
    const QString elsewhere = test::scratchDir() + "/Quavix_6.qvxs";
    write(named("elsewhere", 6), elsewhere);
    // The target is a valid session with valid codes, so "elsewhere" would turn up in the list if
    // the link were followed.
    ASSERT_TRUE(QFile::link(elsewhere, folder + "/Quavix_6.qvxs"));
    ASSERT_TRUE(QFile::link(folder, folder + "/a/loop"));
    // An unreadable folder is skipped too (root reads everything: only where that holds).
    QDir().mkpath(folder + "/closed");
    // The folder is empty, so the expected list is the same whether or not the process may read
    // it.
    QFile::setPermissions(folder + "/closed", QFileDevice::Permissions());

    // The constructor does the loading; no loadSessions() call comes before the first check.
    QVSessionsController c(*defaults);
    EXPECT_EQ(loadedDescriptions(c), QStringList({"nested", "plain", "top"}));
    for (const auto &s : c.sessions())
        EXPECT_TRUE(QFileInfo(s->sessionFilePath()).absolutePath().startsWith(folder));
    // A second load changes nothing.
    write(named("late", 7), folder + "/Quavix_7.qvxs");
    // Quavix_7.qvxs was written after the controller was built. The repeated load returns 0 and
    // the count stays at 3, so the new file is not picked up.
    EXPECT_EQ(c.loadSessions(), 0);
    EXPECT_EQ(c.sessions().size(), 3u);
    // Gives the owner access again so that later clean-up can list and remove the folder.
    QFile::setPermissions(folder + "/closed", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST_F(SessionsControllerTest, SavingReplacesInPlaceAndAFailedWriteKeepsTheOldFile)
{
    QVSessionsController c(*defaults);
    // The file name carries the identifier in upper-case hexadecimal: 26 is 0x1A, which gives
    // Quavix_1A.qvxs.
    auto s = named("first", 26);
    ASSERT_EQ(c.saveSession(s), 0);
    const QString path = folder + "/Quavix_1A.qvxs";
    EXPECT_EQ(s->sessionFilePath(), path);
    s->setSessionDescription("second");
    ASSERT_EQ(c.saveSession(s), 0);
    // Exactly one entry shows both that the second save reused the name and that no temporary file
    // stays behind.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList({"Quavix_1A.qvxs"}));
    EXPECT_EQ(QVSessionFile::readSession(path)->sessionDescription(), "second");

    // A write that fails (a file-size limit) answers an error and leaves the file as it was.
    s->setSessionDescription(QString(4096, u'x'));
    // Makes sure the data is well above the 512-byte limit set below; a smaller session would be
    // written successfully and the failure path would not be reached.
    ASSERT_GT(s->data().size(), 2048);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. While it is
    // ignored, the write call returns an error instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so even an unprivileged process can
    // raise the soft one again afterwards.
    small.rlim_cur = 512;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The status is stored and checked only after the limit and the handler are back, because both
    // apply to the whole process, including any file the test framework writes.
    const OSStatus status = c.saveSession(s);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(status, QVSessionsController::kWriteErr);
    const QVSession::Ptr kept = QVSessionFile::readSession(path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sessionDescription(), "second");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList({"Quavix_1A.qvxs"}));

    // A folder that cannot be made.
    QDir(folder).removeRecursively();
    QDir().mkpath(QFileInfo(folder).absolutePath());
    // An ordinary file now sits at the path of the sessions folder, so no directory can be created
    // there and the save ends with kPathErr rather than kWriteErr.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(c.saveSession(s), QVSessionsController::kPathErr);
    // SetUp() clears directories only. If this file stayed, mkpath() would fail at the start of
    // the next test.
    QFile::remove(folder);
}

TEST_F(SessionsControllerTest, IdentifiersStayAboveEveryLoadedSession)
{
    write(named("a", 5), folder + "/Quavix_5.qvxs");
    // The highest loaded identifier sits in a subfolder, so the search for the maximum has to
    // cover nested sessions too.
    write(named("b", 0x1A), folder + "/sub/Quavix_1A.qvxs");
    // A file that no loaded session owns still holds its name.
    write(named("foreign", 99), folder + "/Quavix_1B.qvxs");
    QFile::remove(folder + "/Quavix_1B.qvxs");
    // The link points nowhere, and QFile::exists() answers false for such a link. The name counts
    // as taken only if the link itself is looked at.
    QFile::link("/nonexistent", folder + "/Quavix_1B.qvxs");

    QVSessionsController c(*defaults); // the stored counter is gone
    // The highest loaded identifier is 0x1A, so 0x1B would be next, but the link holds
    // Quavix_1B.qvxs. The answer is therefore 0x1C.
    const uint32_t first = c.nextSessionID();
    EXPECT_EQ(first, 0x1Cu);
    EXPECT_EQ(c.nextSessionID(), 0x1Du);
    // The stored value is the next identifier to hand out, not the last one given: after 0x1D it
    // is 0x1E.
    EXPECT_EQ(defaults->integerValue("NextSessionID"), 0x1E);
    // A counter ahead of the sessions is kept.
    defaults->setValue("NextSessionID", 100);
    EXPECT_EQ(c.nextSessionID(), 100u);

    auto s = QVSession::create();
    s->setSessionDescription("new");
    ASSERT_EQ(c.addSession(s), 0);
    // addSession() gives the new session its identifier from the same counter: 100 was handed out
    // just before, so this one gets 101.
    EXPECT_EQ(s->sessionID(), 101u);
    EXPECT_EQ(QVSessionFile::readSession(folder + "/Quavix_5.qvxs")->sessionDescription(), "a");
}

TEST_F(SessionsControllerTest, StartTimersFireAtTheLaterOfNowAndTheirDate)
{
    const QDateTime now = plat::Clock::now();
    // The expected delay is the start minus the pre-processing time, but not below zero. A start
    // in 7200 s with 60 s of pre-processing gives 7140; a start in 30 s with 60 s gives -30, which
    // becomes 0. A start that has itself passed gets no timer.
    struct Case {
        const char *what;
        qint64 startIn;            // seconds from now
        const char *preProcessor;  // null: none
        uint32_t preSeconds;
        bool enabled;
        qint64 fireIn;             // -1: no timer
    };
    const Case cases[] = {
        {"pre-processing date passed, start in 30 s", 30, "", 60, true, 0},
        {"pre-processing ahead", 7200, "/bin/true", 60, true, 7140},
        {"an empty pre-processor counts", 7200, "", 120, true, 7080},
        {"no pre-processor", 7200, nullptr, 0, true, 7200},
        {"start passed", -3600, nullptr, 0, true, -1},
        {"disabled", 7200, nullptr, 0, false, -1},
    };
    QVSessionsController c(*defaults);
    std::vector<std::pair<QVSession::Ptr, const Case *>> made;
    for (const Case &k : cases) {
        auto s = QVSession::create();
        s->setSessionDescription(k.what);
        // Keeps null and empty apart: QString() is null, while QString("") is empty but not null.
        // The row with an empty pre-processor still has its 120 s taken off, 7200 - 120 = 7080.
        s->setPreProcessor(k.preProcessor ? QString(k.preProcessor) : QString());
        s->setPreProcessTime(k.preSeconds);
        s->setScheduledDate(now.addSecs(k.startIn));
        s->setScheduledEndDate(now.addSecs(k.startIn + 600));
        s->setEnabled(k.enabled);
        ASSERT_EQ(c.addSession(s), 0);
        // Stores pointers into the cases array, which has to outlive this vector.
        made.emplace_back(s, &k);
    }
    c.updateSessionTimers();
    const auto armed = c.armedTimers();
    for (const auto &[s, k] : made) {
        SCOPED_TRACE(k->what);
        // Looks the timer up by session pointer, since the order of the armed timers need not
        // match the order of adding.
        auto it = std::find_if(armed.begin(), armed.end(), [&](const auto &a) { return a.first == s; });
        if (k->fireIn < 0) {
            EXPECT_EQ(it, armed.end());
        } else {
            // Has to stop the test here, because the next line dereferences the iterator.
            ASSERT_NE(it, armed.end());
            // An exact comparison works because the pinned clock does not move between taking
            // "now" and arming.
            EXPECT_EQ(it->second, now.addSecs(k->fireIn));
        }
    }
}

// A daily session whose timed start is refused (no space in the library): the run ends at once,
// the session keeps its error past its end time, nothing counts as recording, and tomorrow's
// occurrence is armed. On the real clock: the recorder's timers run on it.
TEST_F(SessionsControllerTest, AFailedScheduledStartKeepsItsErrorAndArmsTheNextOccurrence)
{
    plat::Clock::clearFixedNow();
    auto library = OVLFolderLibraryDouble::create(test::scratchDir() + "/Library");
    ASSERT_TRUE(library);
    library->setFreeBytesForTesting(1024);
    OVLLibrary::setSharedLibrary(library);
    {
        // The inner scope destroys the controller before the shared library is reset below, so the
        // controller does not outlive the library it works with.
        QVSessionsController c(*defaults);
        auto s = named("daily", 40);
        s->clearSources();
        QVSessionAppExtensions::addInputDevice(*s, "qv-no-such-device", 0);
        // Without a pre-processor the timer is due at the start date itself and not ahead of it.
        s->setPreProcessor(QString());
        s->setOpenFile(false);
        // Two seconds leave room to add the session and check its timer before it fires.
        const QDateTime start = QDateTime::currentDateTime().addSecs(2);
        s->setScheduledDate(start);
        s->setScheduledEndDate(start.addSecs(2));
        s->setRecurrence("FREQ=DAILY;INTERVAL=1");
        s->setEnabled(true);
        ASSERT_EQ(c.addSession(s), 0);
        c.updateSessionTimers();
        ASSERT_EQ(c.armedTimers().size(), 1u);

        // Waits for both conditions, since the checks below need the error to be set and the
        // recorder to be released. The event loop has to run meanwhile for the timer to fire.
        ASSERT_TRUE(test::runUntil([&] { return s->status() == QVSession::Failed && !c.recorderForSession(s); }, 30s))
            << "status " << s->status();
        EXPECT_EQ(s->error().code, kQVLibraryNoSpaceErr);
        EXPECT_FALSE(c.isRecordingOrPending());
        const auto armed = c.armedTimers();
        ASSERT_EQ(armed.size(), 1u);
        EXPECT_EQ(armed[0].first, s);
        // Compared in whole seconds, because this start comes from the real clock and carries
        // milliseconds.
        EXPECT_EQ(armed[0].second.toSecsSinceEpoch(), start.addDays(1).toSecsSinceEpoch());

        // Past the end time the error is still there for the user to see.
        ASSERT_TRUE(test::runUntil([&] { return QDateTime::currentDateTime() > start.addSecs(3); }, 30s));
        // Lets work that became due at the end time run first; otherwise the checks could pass
        // before anything had a chance to clear the error.
        test::processPendingEvents();
        EXPECT_EQ(s->status(), uint32_t(QVSession::Failed));
        EXPECT_EQ(s->error().code, kQVLibraryNoSpaceErr);
    }
    OVLLibrary::setSharedLibrary(nullptr);
}

// Run now, the first of two sessions is refused (no space in the library): the refusal shows and
// stays on that session, and the second is not started and keeps no recorder.
TEST_F(SessionsControllerTest, ARefusedRunNowKeepsItsErrorAndLeavesNothingPending)
{
    auto library = OVLFolderLibraryDouble::create(test::scratchDir() + "/Library");
    ASSERT_TRUE(library);
    library->setFreeBytesForTesting(1024);
    OVLLibrary::setSharedLibrary(library);
    {
        // Scoped for the same reason as in the scheduled case: the controller goes before the
        // shared library is reset.
        QVSessionsController c(*defaults);
        std::vector<QVSession::Ptr> run;
        for (uint32_t id : {41, 42}) {
            auto s = named("now", id);
            s->clearSources();
            QVSessionAppExtensions::addInputDevice(*s, "qv-no-such-device", 0);
            s->setPreProcessor(QString());
            s->setOpenFile(false);
            ASSERT_EQ(c.addSession(s), 0);
            run.push_back(s);
        }
        c.runSessionsNow(run);
        // Checked straight after the call, without running the event loop, so the refusal has to
        // be recorded before runSessionsNow() returns.
        EXPECT_EQ(run[0]->status(), uint32_t(QVSession::Failed));
        EXPECT_EQ(run[0]->error().code, kQVLibraryNoSpaceErr);
        auto *alert = qobject_cast<QMessageBox *>(c.currentAlert());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), QString("Unexpected error:  %1").arg(kQVLibraryNoSpaceErr));
        // Closes the alert first, so the checks that follow also show that dismissing it does not
        // start the second session.
        alert->done(0);
        EXPECT_EQ(run[1]->status(), uint32_t(QVSession::Idle));
        for (const auto &s : run)
            EXPECT_EQ(c.recorderForSession(s), nullptr);
        EXPECT_FALSE(c.isRecordingOrPending());
    }
    OVLLibrary::setSharedLibrary(nullptr);
}

TEST_F(SessionsControllerTest, AClockJumpReArmsTheTimers)
{
    QVSessionsController c(*defaults);
    auto s = QVSession::create();
    s->setPreProcessor(QString());
    // One hour after the pinned noon, so the first timer is due today.
    s->setScheduledDate(local(2009, 3, 20, 13, 0));
    s->setScheduledEndDate(local(2009, 3, 20, 13, 30));
    s->setRecurrence("FREQ=DAILY;INTERVAL=1");
    s->setEnabled(true);
    ASSERT_EQ(c.addSession(s), 0);
    c.updateSessionTimers();
    ASSERT_EQ(c.armedTimers().size(), 1u);
    EXPECT_EQ(c.armedTimers()[0].second, local(2009, 3, 20, 13, 0));
    // Woken two hours later: today's run has gone, tomorrow's is armed.
    plat::Clock::setFixedNow(local(2009, 3, 20, 14, 0));
    // updateSessionTimers() is not called again: the controller has to notice the jump itself
    // while runUntil() turns the event loop. At 14:00 the 13:00 start has passed, so the daily
    // rule gives 21 March, 13:00.
    EXPECT_TRUE(test::runUntil([&] {
        const auto armed = c.armedTimers();
        return armed.size() == 1 && armed[0].second == local(2009, 3, 21, 13, 0);
    }));
}

TEST_F(SessionsControllerTest, SharedSessionsAreImportedWithAFreshIdentifierAfterAskingAboutPrograms)
{
    // Uses the same identifier, 7, as the shared session below, so an import that kept its
    // identifier would land on this file.
    write(named("existing", 7), folder + "/Quavix_7.qvxs");
    QVSessionsController c(*defaults);
    const QString shared = test::scratchDir();

    // Without programs: imported at once, never over the existing file.
    auto plain = named("plain share", 7);
    write(plain, shared + "/Plain.qvxp", QVSessionFile::kPackagedSessionFileType);
    ASSERT_TRUE(c.openPath(shared + "/Plain.qvxp"));
    ASSERT_EQ(c.sessions().size(), 2u);
    // The import drops the shared file's 7 and takes the next free identifier, 8, which also names
    // the new file.
    EXPECT_EQ(c.sessions().back()->sessionID(), 8u);
    EXPECT_EQ(QVSessionFile::readSession(folder + "/Quavix_7.qvxs")->sessionDescription(), "existing");
    EXPECT_EQ(QVSessionFile::readSession(folder + "/Quavix_8.qvxs")->sessionDescription(), "plain share");

    struct Case {
        const char *what;
        const char *program;
        bool confirm;
    };
    const Case cases[] = {
        {"post-processor, cancelled", "/bin/true", false},
        {"source by path, confirmed", "/bin/sleep", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto s = named(k.what, 1);
        // The wording of the row selects the setter: text starting with "post" sets a
        // post-processor, other text adds a source by path. Rewording a row can change what it
        // tests.
        if (QString(k.what).startsWith("post"))
            s->setPostProcessor(k.program);
        else
            s->addKEXTSource(k.program);
        const QString path = shared + "/Share.qvxp";
        write(s, path, QVSessionFile::kPackagedSessionFileType);
        const size_t before = c.sessions().size();
        ASSERT_TRUE(c.openPath(path));
        auto *alert = qobject_cast<QMessageBox *>(c.currentAlert());
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), "Unarchiving a Shared Session with Processing");
        EXPECT_TRUE(alert->informativeText().contains("Cancel if Shared Session is not from a trusted source."));
        EXPECT_TRUE(alert->informativeText().contains(k.program));
        // openPath() has already returned true here, yet the session is not added until the alert
        // is answered.
        EXPECT_EQ(c.sessions().size(), before);
        // Buttons are found by their visible text, so a changed or translated label would leave
        // the alert unanswered.
        for (QAbstractButton *b : alert->buttons()) {
            if (b->text() == (k.confirm ? "OK" : "Cancel"))
                b->click();
        }
        // Two sessions exist before the loop. Cancel leaves 2, and OK in the second row makes it
        // 3.
        EXPECT_EQ(c.sessions().size(), before + (k.confirm ? 1 : 0));
        // Lets the closed alert finish its pending work before the next row asks for the current
        // alert.
        test::processPendingEvents();
    }
    // A file that is neither changes nothing.
    QFile junk(shared + "/junk.qvxp");
    // The ending is that of a shared session but the content is not, so openPath() has to judge by
    // what it reads.
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("junk");
    junk.close();
    EXPECT_FALSE(c.openPath(shared + "/junk.qvxp"));
    EXPECT_FALSE(c.openPath(shared + "/missing.qvxs"));
}

TEST_F(SessionsControllerTest, SchedulingThroughTheCalendarFile)
{
    QVSessionsController c(*defaults);
    auto s = QVSession::create();
    s->setSessionDescription("Calendar talk");
    s->setScheduledDate(local(2009, 3, 23, 9, 0));
    s->setScheduledEndDate(local(2009, 3, 23, 10, 0));
    // The leading colon is deliberate input: after scheduling, the rule reads back without it.
    s->setRecurrence(":FREQ=WEEKLY;INTERVAL=1");
    s->setEnabled(true);
    ASSERT_EQ(c.addSession(s), 0);
    ASSERT_EQ(c.scheduleSession(s), 0);
    EXPECT_FALSE(s->eventID().isEmpty());
    EXPECT_EQ(s->startDate(), local(2009, 3, 23, 9, 0));
    EXPECT_EQ(s->recurrence(), "FREQ=WEEKLY;INTERVAL=1");
    // scheduleSession() arms the timer itself; the test makes no updateSessionTimers() call.
    ASSERT_EQ(c.armedTimers().size(), 1u);
    // The saved file carries the event's identifier.
    EXPECT_EQ(QVSessionFile::readSession(s->sessionFilePath())->eventID(), s->eventID());
    // The calendar event is found through its alarm, which names the session file, so the path
    // ties event and session together. Exactly one match shows that the event was not entered
    // twice.
    const QVariantList events =
        OVLVCalParser(QViCalCommands::pathForQuavixScheduleCalendar()).eventsWithAlarmPath(s->sessionFilePath()).toList();
    EXPECT_EQ(events.size(), 1);

    // Undoes both sides: the session loses its event identifier and start date, and the calendar
    // no longer has an event whose alarm names the file.
    ASSERT_EQ(c.unscheduleSession(s), 0);
    EXPECT_TRUE(s->eventID().isEmpty());
    EXPECT_FALSE(s->startDate().isValid());
    EXPECT_TRUE(OVLVCalParser(QViCalCommands::pathForQuavixScheduleCalendar())
                    .eventsWithAlarmPath(s->sessionFilePath())
                    .toList()
                    .isEmpty());
}

// Runs without the fixture, so neither the pinned clock nor the emptied sessions folder applies
// here.
TEST(SessionsControllerFolders, TheOldDataFolderIsRenamedOnlyWhenTheNewOneIsMissing)
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // The test moves and deletes folders below this path, so it stops unless the variable names a
    // data folder.
    ASSERT_FALSE(data.isEmpty());
    const QString old = data + "/Quavix Studio 2", current = data + "/Quavix Studio";
    const QString keep = test::scratchDir();
    // Set the current folder aside for this test.
    ASSERT_TRUE(!QFileInfo::exists(current) || QDir().rename(current, keep + "/saved"));
    QDir().mkpath(old + "/Sessions");
    QVSessionsController::initialize();
    EXPECT_FALSE(QFileInfo::exists(old));
    // The Sessions folder was created under the old name only, so finding it here shows that the
    // content moved along and was not just created anew at the top level.
    EXPECT_TRUE(QFileInfo(current + "/Sessions").isDir());
    // Both present: both stay.
    QDir().mkpath(old);
    QVSessionsController::initialize();
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(current));
    // Both folders must be gone before the saved one is moved back, since a rename does not
    // replace an existing folder that has content.
    QDir(old).removeRecursively();
    QDir(current).removeRecursively();
    if (QFileInfo::exists(keep + "/saved"))
        QDir().rename(keep + "/saved", current);
}

} // namespace

// Programs a shared session may name are safe only when they cannot run: an existing path that
// is no executable file (a tilde names the home folder).
TEST(SessionsControllerProcIsSafe, OnlyExistingNonExecutablePaths)
{
    const QString dir = plat::test::scratchDir() + "/procs";
    QDir().mkpath(dir);
    QFile text(dir + "/notes.txt");
    // Opening for writing and closing again is enough to create the empty file; its content plays
    // no part in the check.
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.close();
    QFile tool(dir + "/tool");
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.close();
    // The owner's execute permission is what sets this file apart from notes.txt.
    tool.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QString home = QDir::homePath();
    struct Case {
        QString path;
        bool safe;
    };
    // A directory gives true although it normally carries execute permission, because only
    // executable files are ruled out. "~" follows the same rule through the home folder, and a
    // null path gives false. The process number makes the last name unlikely to exist.
    const Case cases[] = {
        {QString(), false},
        {dir + "/missing", false},
        {dir, true},
        {dir + "/notes.txt", true},
        {dir + "/tool", false},
        {"~", QFileInfo(home).exists()},
        {"~/definitely-not-here-" + QString::number(getpid()), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVSessionsController::procIsSafe(c.path), c.safe) << c.path.toStdString();
}
