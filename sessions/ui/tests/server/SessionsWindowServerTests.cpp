// The sessions window's commands with real components: the editor sheet on the private sound
// server, session files on disk, a paplay tone recorded by a timed recording, packaged sessions
// read back by python3's plistlib, and the calendar file.
#include "Defaults.h"
#include "QVIdentity.h"
#include "QVSessionEditorController.h"
#include "QVSessionFile.h"
#include "QVSessionsController.h"
#include "QVTimedRecordingController.h"
#include "QVTimeView.h"
#include "QVToolbarController.h"
#include "QViCalCommands.h"
#include "ServerTestUtil.h"
#include "SessionLibraryTest.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <sys/resource.h>
#include <sys/xattr.h>

namespace {

using namespace std::chrono_literals;
namespace test = plat::test;

// Two minutes, for the waits that depend on a player or a recorder; waits for an alert or the
// calendar file use runUntil's own default.
constexpr auto kWait = 120000ms;

using plat::test::toneFile;

// A file that cannot be opened reads as empty, so the result alone does not tell a missing file
// from an empty one.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives each test a controller with an empty session list and a visible window. Tests either drive
// the commands through the selection, as a user would, or put sessions into a given status by hand
// and look at what the controller allows.
class SessionsWindow : public SessionLibraryTest {
protected:
    void SetUp() override
    {
        SessionLibraryTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before anything is built on the library.
        if (HasFatalFailure())
            return;
        // The tests count sessions from an empty list, and the calendar test requires that no
        // calendar file exists at its start, so leftovers of an earlier test go before the
        // controller is built.
        QDir(QVSessionsController::sessionsDirectoryPath()).removeRecursively();
        QFile::remove(QViCalCommands::pathForQuavixScheduleCalendar());
        // A settings domain of the tests' own; the calendar switch starts unset, so only the
        // calendar test turns it on.
        mDefaults = std::make_unique<plat::Defaults>(QV_APP_ID ".windowserver");
        mDefaults->remove("showScheduleInICal");
        c = std::make_unique<QVSessionsController>(*mDefaults);
        c->window()->show();
    }
    void TearDown() override
    {
        // The controller goes first, while the library set up by the base class is still there.
        c.reset();
        SessionLibraryTest::TearDown();
    }
    // Builds a session that the controller does not know yet; it is listed only after addSession.
    // The default sources are replaced by the given ones. With no lossless backing, no opening of
    // the result and no preprocessor, a recording is kept to its plain output file.
    static QVSession::Ptr session(const QString &name, const QVariantList &sources = {micSource()})
    {
        auto s = QVSession::create();
        s->setSessionDescription(name);
        s->clearSources();
        for (const QVariant &v : sources)
            s->addSource(v.toMap());
        s->setRecordLosslessBacking(false);
        s->setOpenFile(false);
        s->setPreProcessor(QString());
        return s;
    }
    static QVariantMap micSource() { return {{"InputType", "Device"}, {"AudioDeviceUID", "mic"}, {"AudioDeviceSourceID", 0}}; }
    // Both dates come from one reading of the clock, so the session always lasts ten minutes: 3600
    // gives a start in one hour and an end 4200 seconds from now. Only the object changes here;
    // the caller adds or saves it and has the timers updated.
    static void schedule(const QVSession::Ptr &s, qint64 inSeconds)
    {
        const QDateTime now = QDateTime::currentDateTime();
        s->setScheduledDate(now.addSecs(inSeconds));
        s->setScheduledEndDate(now.addSecs(inSeconds + 600));
        s->setEnabled(true);
    }
    // Whether the window is loaded is asked first, so window() is reached only for a sheet that
    // has been opened before.
    bool sheetOpen() { return c->sessionEditorController()->isWindowLoaded() && c->sessionEditorController()->window()->isVisible(); }
    std::vector<QVSession::Ptr> listed() { return c->sessions(); }

    // Declared before the controller built from it, so that it is destroyed after it.
    std::unique_ptr<plat::Defaults> mDefaults;
    std::unique_ptr<QVSessionsController> c;
};

} // namespace

// New and cloned sessions are placeholders while the sheet is open; OK saves the edited copy
// under a fresh identifier, Cancel drops it. Editing holds the start timer back while the sheet
// is open; removing deletes file and timer.
TEST_F(SessionsWindow, AddCloneEditAndRemove)
{
    // addSession() without an argument takes its starting point from this provider, so the new
    // session carries the name "Default".
    auto base = session("Default");
    c->setDefaultSessionProvider([base] { return base; });

    c->addSession();
    ASSERT_TRUE(sheetOpen());
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0]->sessionDescription(), "Default");
    // The placeholder is also the selection while the sheet is open.
    EXPECT_EQ(c->selectedSessions(), listed());
    c->sessionEditorController()->cancel();
    EXPECT_TRUE(listed().empty());

    c->addSession();
    ASSERT_TRUE(sheetOpen());
    c->sessionEditorController()->okay();
    ASSERT_EQ(listed().size(), 1u);
    const QVSession::Ptr added = listed()[0];
    EXPECT_EQ(added->status(), uint32_t(QVSession::Idle));
    EXPECT_NE(added->sessionID(), 0u);
    EXPECT_TRUE(QFileInfo::exists(added->sessionFilePath()));

    // A clone takes one identifier for its placeholder and another at the sheet's end.
    c->selectSessions({added});
    c->cloneSession();
    ASSERT_TRUE(sheetOpen());
    ASSERT_EQ(listed().size(), 2u);
    // Read while the sheet is open, because OK puts another session in the placeholder's position.
    const uint32_t placeholderID = listed()[1]->sessionID();
    EXPECT_GT(placeholderID, added->sessionID());
    c->sessionEditorController()->okay();
    ASSERT_EQ(listed().size(), 2u);
    const QVSession::Ptr clone = listed()[1];
    // Identifiers are handed out in rising order: if the placeholder took 7, the saved clone has
    // 8. The exact match also shows that nothing else took one in between.
    EXPECT_EQ(clone->sessionID(), placeholderID + 1);
    EXPECT_EQ(clone->sessionDescription(), "Default");
    EXPECT_TRUE(QFileInfo::exists(clone->sessionFilePath()));

    // Editing a scheduled session: its timer is cancelled while the sheet is open and re-armed on
    // Cancel; OK replaces the listed session by the edited one.
    schedule(clone, 3600);
    // schedule() touched only the object, so the new dates are saved and the timers brought up to
    // date by hand.
    ASSERT_EQ(c->saveSession(clone), 0);
    c->updateSessionTimers();
    ASSERT_EQ(c->armedTimers().size(), 1u);
    c->selectSessions({clone});
    c->editSession();
    ASSERT_TRUE(sheetOpen());
    EXPECT_TRUE(c->armedTimers().empty());
    c->sessionEditorController()->cancel();
    ASSERT_EQ(c->armedTimers().size(), 1u);
    // The same object is expected, not an equal copy: Cancel leaves the listed session in place.
    EXPECT_EQ(c->armedTimers()[0].first, clone);

    c->selectSessions({clone});
    c->editSession();
    ASSERT_TRUE(sheetOpen());
    // The sheet works on its own copy, reached through currentSession(); the listed session keeps
    // its name until OK.
    c->sessionEditorController()->currentSession()->setSessionDescription("Renamed");
    c->sessionEditorController()->okay();
    ASSERT_EQ(listed().size(), 2u);
    const QVSession::Ptr edited = listed()[1];
    // OK swaps in a different object that keeps the identifier, so a pointer held from before the
    // edit no longer refers to the listed session. Cloning differs here, as its result gets a new
    // identifier.
    EXPECT_NE(edited, clone);
    EXPECT_EQ(edited->sessionID(), clone->sessionID());
    EXPECT_EQ(QVSessionFile::readSession(edited->sessionFilePath())->sessionDescription(), "Renamed");
    // One timer, not two: the schedule moved to the edited session and the replaced one holds
    // none.
    ASSERT_EQ(c->armedTimers().size(), 1u);

    // Editing needs exactly one idle session.
    c->selectSessions({added, edited});
    c->editSession();
    EXPECT_FALSE(sheetOpen());

    c->selectSessions({edited});
    // The path is taken before the removal, to look for the file afterwards.
    const QString file = edited->sessionFilePath();
    c->removeSession();
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_TRUE(c->armedTimers().empty());
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0], added);
}

// Menu and toolbar enabling for each kind of selection. idle: idle without start; dated: idle
// with a start ahead; rec: recording; wait: waiting.
TEST_F(SessionsWindow, EnablingFollowsTheSelection)
{
    auto idle = session("idle"), idle2 = session("idle2"), dated = session("dated"), rec = session("rec"),
         wait = session("wait");
    schedule(dated, 3600);
    for (auto &s : {idle, idle2, dated, rec, wait})
        ASSERT_EQ(c->addSession(s), 0);
    // The statuses are set by hand with no recorder behind them; the enabling rules are tested on
    // the status alone.
    rec->setStatus(QVSession::Recording);
    wait->setStatus(QVSession::Waiting);
    QVToolbarController *tb = c->toolbarController();
    QStringList nine;
    // An allowed identifier may have no item of its own; those are left out, and the nine that
    // remain are all placed in the toolbar so each can be asked for its state.
    for (const QString &id : tb->toolbarAllowedItemIdentifiers())
        if (tb->itemForItemIdentifier(id))
            nine << id;
    ASSERT_EQ(nine.size(), 9);
    tb->setItemIdentifiers(nine);

    // The expected lists are compared as QStringLists, where order counts: items must follow the
    // order of "all" below, and commands the order of the name loop.
    struct Case {
        std::vector<QVSession::Ptr> selection;
        QStringList enabledItems;   // of the nine toolbar items
        QStringList enabledCommands; // of removeSession, runSession, stopSession, pauseSession, muteSession
    };
    const QStringList all{"add_session", "run_session", "stop_session", "remove_session", "edit_session",
                          "share_session", "customize_toolbar", "clone_session", "timed_recording"};
    // The rules behind the table: edit, clone and share need a single session. Stop takes several,
    // provided all are active. Run needs every selected session idle and undated, so {idle, dated}
    // can be removed but not run. Mixing idle with recording enables nothing, not even
    // add_session, which an empty selection does allow.
    const std::vector<Case> cases{
        {{}, {"add_session", "customize_toolbar"}, {}},
        {{idle}, {"add_session", "run_session", "remove_session", "edit_session", "share_session", "customize_toolbar", "clone_session", "timed_recording"}, {"removeSession", "runSession"}},
        {{dated}, {"add_session", "remove_session", "edit_session", "share_session", "customize_toolbar", "clone_session"}, {"removeSession"}},
        {{rec}, {"add_session", "stop_session", "share_session", "customize_toolbar", "clone_session"}, {"stopSession", "pauseSession", "muteSession"}},
        {{rec, wait}, {"stop_session"}, {"stopSession", "pauseSession", "muteSession"}},
        {{idle, rec}, {}, {}},
        {{idle, idle2}, {"run_session", "remove_session"}, {"removeSession", "runSession"}},
        {{idle, dated}, {"remove_session"}, {"removeSession"}},
    };
    QMenu *menu = c->window()->findChild<QMenu *>("sessionMenu");
    ASSERT_NE(menu, nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        c->selectSessions(cases[i].selection);
        QStringList items, commands;
        for (const QString &id : all)
            if (tb->itemForItemIdentifier(id)->isEnabled())
                items << id;
        // Stands in for opening the menu, the moment at which its actions are brought up to date
        // with the selection. The toolbar items above are expected to be right without such a
        // step.
        emit menu->aboutToShow();
        for (const char *name : {"removeSession", "runSession", "stopSession", "pauseSession", "muteSession"})
            if (c->window()->findChild<QAction *>(name)->isEnabled())
                commands << name;
        EXPECT_EQ(items, cases[i].enabledItems) << "case " << i;
        EXPECT_EQ(commands, cases[i].enabledCommands) << "case " << i;
    }
    // The calendar items of the library toolbar.
    c->selectSessions({idle});
    // The two calendar items exclude each other for a single idle session: without a start it can
    // be scheduled, with one it can be unscheduled.
    EXPECT_TRUE(c->validateToolbarItem("schedule_session"));
    EXPECT_FALSE(c->validateToolbarItem("unschedule_session"));
    c->selectSessions({dated});
    EXPECT_FALSE(c->validateToolbarItem("schedule_session"));
    EXPECT_TRUE(c->validateToolbarItem("unschedule_session"));
}

// The Delete key fires the command without a menu having been opened: sessions that record,
// wait or stop stay, with their files; idle ones go.
TEST_F(SessionsWindow, TheDeleteKeyKeepsRunningSessions)
{
    auto idle = session("idle"), rec = session("rec"), wait = session("wait"), stopping = session("stopping");
    for (auto &s : {idle, rec, wait, stopping})
        ASSERT_EQ(c->addSession(s), 0);
    rec->setStatus(QVSession::Recording);
    wait->setStatus(QVSession::Waiting);
    stopping->setStatus(QVSession::Stopping);
    QAction *remove = c->window()->findChild<QAction *>("removeSession");
    ASSERT_NE(remove, nullptr);
    ASSERT_EQ(remove->shortcut(), QKeySequence(Qt::Key_Delete));
    // The last session of each selection is the one examined, so {idle, rec} checks that rec
    // survives. The case that really removes idle comes at the end, since an earlier one still
    // selects it.
    const struct {
        std::vector<QVSession::Ptr> selection;
        bool removed;
    } cases[] = {{{rec}, false}, {{wait}, false}, {{stopping}, false}, {{idle, rec}, false}, {{idle}, true}};
    for (const auto &k : cases) {
        // Taken before the command, as the session may be gone from the list afterwards.
        const QString path = k.selection.back()->sessionFilePath();
        c->selectSessions(k.selection);
        // Acts as the key press. aboutToShow is not emitted, so no menu update comes between the
        // selection and the command.
        remove->trigger();
        // listed() returns a new vector, which this reference keeps alive; it is the list as it
        // stands after the command.
        const auto &now = listed();
        const bool gone = std::find(now.begin(), now.end(), k.selection.back()) == now.end();
        EXPECT_EQ(gone, k.removed) << k.selection.back()->sessionDescription().toStdString();
        EXPECT_EQ(QFileInfo::exists(path), !k.removed) << path.toStdString();
    }
}

// A failed start's error shows once, when its session is selected alone, and is cleared then.
TEST_F(SessionsWindow, AFailedStartShowsItsErrorOnceWhenSelectedAlone)
{
    auto failed = session("failed"), other = session("other");
    for (auto &s : {failed, other})
        ASSERT_EQ(c->addSession(s), 0);
    // Setting an error is what moves the session to Failed, as the next check confirms.
    failed->setError(plat::Error::status(-10851));
    ASSERT_EQ(failed->status(), uint32_t(QVSession::Failed));
    // With two sessions selected the error is held back, not lost: it still appears when the
    // session is selected alone.
    c->selectSessions({failed, other});
    EXPECT_EQ(c->currentAlert(), nullptr);
    c->selectSessions({failed});
    auto *alert = qobject_cast<QMessageBox *>(c->currentAlert());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->objectName(), "sessionErrorAlert");
    EXPECT_TRUE(alert->text().contains("-10851"));
    // The error is cleared when the alert is shown, not when it is closed; the alert is still open
    // here.
    EXPECT_EQ(failed->status(), uint32_t(QVSession::Idle));
    alert->done(0);
    // The controller may let go of the alert only once events are handled, so the test waits
    // before selecting again.
    ASSERT_TRUE(test::runUntil([&] { return c->currentAlert() == nullptr; }));
    // Selecting another session in between makes the next line a real change of selection, which
    // would bring the alert back if the error were still kept.
    c->selectSessions({other});
    c->selectSessions({failed});
    EXPECT_EQ(c->currentAlert(), nullptr);
}

// A timed recording with a custom name records a player under that name with an increment
// suffix and no name question; the session file stays as saved.
TEST_F(SessionsWindow, ATimedRecordingWithACustomName)
{
    devtest::Player player(toneFile(1000, 60, 12000), "test", "sesswin1k");
    // The session names the player by its process id, so its stream has to exist on the sound
    // server before a recording starts.
    ASSERT_TRUE(test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    auto s = session("Timed", {QVariantMap{{"InputType", "KEXT"}, {"PID", player.pid}}});
    // The session has a file name of its own, "Saved", so the test also shows that the custom name
    // from the sheet takes precedence over it.
    s->setSpecifyFileName(true);
    s->setPrefix("Saved");
    ASSERT_EQ(c->addSession(s), 0);
    // The bytes as first saved, to compare after both runs.
    const QByteArray onDisk = fileBytes(s->sessionFilePath());
    int questions = 0;
    // Counts the questions and answers each at once, so an unexpected one shows up in the count
    // instead of leaving the run waiting for a user.
    c->setSaveAsPresenter([&](QWidget *, QVSessionRecorder *, QVSessionsController::SaveAsDone done) {
        ++questions;
        done(0, {}, nullptr);
    });

    // Twice: the second recording under the name must not replace the first.
    for (int run = 0; run < 2; ++run) {
        // The timed recording sheet works on the selected session.
        c->selectSessions({s});
        c->timedRecording();
        QVTimedRecordingController *sheet = c->timedRecordingController();
        ASSERT_TRUE(sheet->isVisible());
        // Also holds in the second run: the name typed in the first is not carried over.
        EXPECT_EQ(sheet->customName(), QString());
        sheet->changeStartType(0);
        // A start duration of 0 lets the recording begin without delay. The end set below is not
        // waited for; stopSessionNow ends the run.
        sheet->startTimeView()->setDuration(0);
        sheet->changeEndType(0);
        sheet->endTimeView()->setDuration(60);
        sheet->setUseCustomName(true);
        sheet->setCustomName("Evening News");
        sheet->okay();
        ASSERT_FALSE(sheet->isVisible());

        ASSERT_TRUE(test::runUntil([&] { return s->status() == QVSession::Recording; }, kWait));
        QVSessionRecorder *r = c->recorderForSession(s);
        ASSERT_NE(r, nullptr);
        // Makes sure that there is sound to write: at 48 kHz this is more than one second, above
        // the half second asked of each file below.
        ASSERT_TRUE(test::runUntil([&] { return r->totalSamplesCaptured() > 48000; }, kWait));
        c->stopSessionNow(s);
        // The recorder has to finish before the next run starts on the same session, and before
        // the files are read.
        ASSERT_TRUE(test::runUntil([&] { return !c->isRecordingOrPending(); }, kWait));
    }

    EXPECT_EQ(questions, 0);
    // Sorted by name, which puts the second recording first: after "Evening News" a space sorts
    // ahead of a full stop.
    const QStringList files = QDir(mLibraryPath).entryList({"*.mp3"}, QDir::Files, QDir::Name);
    // The library keeps names unique with its own counter.
    ASSERT_EQ(files, QStringList({"Evening News 1.original.mp3", "Evening News.original.mp3"}));
    for (const QString &f : files) {
        EXPECT_GT(test::probeDuration(mLibraryPath + "/" + f), 0.5) << f.toStdString();
    }
    // The custom name stays on the session in memory, with the flag for a fixed name off, while
    // the file on disk keeps the saved settings.
    EXPECT_EQ(s->prefix(), "Evening News");
    EXPECT_FALSE(s->specifyFileName());
    EXPECT_EQ(fileBytes(s->sessionFilePath()), onDisk);
}

// Sharing writes a keyed archive of class QVPackagedSession with its codes, which opens as a new
// session; a write that fails shows an alert and leaves no file behind.
TEST_F(SessionsWindow, ShareWritesAPackagedSessionAndReportsAFailure)
{
    auto s = session("To Share");
    ASSERT_EQ(c->addSession(s), 0);
    c->selectSessions({s});
    // Opens the panel with a name proposed from the session. The test rejects it and then reports
    // the panel's end itself, with a path under its own root.
    c->shareSession();
    ASSERT_NE(c->sharePanel(), nullptr);
    EXPECT_TRUE(c->sharePanel()->selectedFiles().value(0).endsWith("To Share.qvxp"));
    c->sharePanel()->reject();

    const QString out = mRoot + "/shared";
    QDir().mkpath(out);
    const QString path = out + "/To Share.qvxp";
    // 1 is the value of QDialog::Accepted.
    c->sharePanelDidEnd(1, path);
    ASSERT_TRUE(QFileInfo::exists(path));
    char type[8] = {};
    // getxattr returns the length of the value, so this demands exactly four bytes with no
    // terminator. The buffer is larger than that, so a somewhat longer value would show in the
    // count.
    ASSERT_EQ(getxattr(path.toLocal8Bit().constData(), "user.com.vevozeder.type", type, sizeof type), 4);
    EXPECT_EQ(QByteArray(type, 4), "qVxP");
    char creator[8] = {};
    ASSERT_EQ(getxattr(path.toLocal8Bit().constData(), "user.com.vevozeder.creator", creator, sizeof creator), 4);
    EXPECT_EQ(QByteArray(creator, 4), "qVxa");
    QByteArray className;
    // Reads the archive without the application's own code. In a keyed archive "$top" holds a
    // reference to the root, an index into "$objects", and the root's "$class" is another such
    // index; plistlib gives these as UID objects whose number is in .data.
    ASSERT_TRUE(test::runTool("python3", {"-c",
        "import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "assert d['$archiver']=='NSKeyedArchiver'\n"
        "o=d['$objects']; root=o[d['$top']['root'].data]\n"
        "print(o[root['$class'].data]['$classname'])\n", path}, &className));
    EXPECT_EQ(className.trimmed(), "QVPackagedSession");

    ASSERT_TRUE(c->openPath(path));
    ASSERT_EQ(listed().size(), 2u);
    EXPECT_EQ(listed()[1]->sessionDescription(), "To Share");
    // The original is still listed, so the opened copy must have an identifier of its own.
    EXPECT_NE(listed()[1]->sessionID(), s->sessionID());

    // A file-size limit makes the write fail part-way.
    const QString failing = out + "/Too Big.qvxp";
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, which is what the test needs.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto packaged = QVPackagedSession::initWithSession(*s);
    ASSERT_TRUE(packaged);
    const OSStatus status = c->savePackagedSession(*packaged, failing);
    // The limit holds for every file that the process writes, so it is lifted before the checks,
    // and before the signal gets its old handling back.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(status, QVSessionsController::kWriteErr);
    auto *alert = qobject_cast<QMessageBox *>(c->currentAlert());
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->objectName(), "shareFailedAlert");
    // Hidden files are listed too, so a temporary file left by the failed write would be noticed.
    // Only the earlier package may remain.
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{"To Share.qvxp"});
    alert->done(0);
}

// "Record Session Now" lists the idle unscheduled sessions and runs the chosen one; with none it
// is disabled.
TEST_F(SessionsWindow, RecordSessionNowListsTheIdleUnscheduledSessions)
{
    auto first = session("First"), dated = session("Dated"), busy = session("Busy"), unnamed = session("");
    schedule(dated, 3600);
    for (auto &s : {first, dated, busy, unnamed})
        ASSERT_EQ(c->addSession(s), 0);
    busy->setStatus(QVSession::Recording);
    QAction *item = c->dockMenuSessionsItem();
    EXPECT_EQ(item->text(), "Record Session Now");
    // Fills the submenu from the current sessions; it is called again below after the list has
    // changed.
    c->updateDockMenuSessionsItem();
    ASSERT_NE(item->menu(), nullptr);
    QStringList titles;
    for (QAction *a : item->menu()->actions())
        titles << a->text();
    // "Dated" is left out for its start and "Busy" for its status; a session without a name still
    // gets an entry, with an empty title.
    EXPECT_EQ(titles, QStringList({"First", ""}));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_EQ(c->dockMenu()->actions(), QList<QAction *>{item});

    item->menu()->actions()[0]->trigger();
    // The recorder exists as soon as the entry is triggered, while the Recording status arrives
    // later and has to be waited for.
    ASSERT_NE(c->recorderForSession(first), nullptr);
    ASSERT_TRUE(test::runUntil([&] { return first->status() == QVSession::Recording; }, kWait));
    c->stopSessionNow(first);
    ASSERT_TRUE(test::runUntil([&] { return !c->isRecordingOrPending(); }, kWait));

    // "Busy" never had a recorder, so its status is put back by hand before the list is replaced.
    busy->setStatus(QVSession::Idle);
    c->setSessions({dated});
    c->updateDockMenuSessionsItem();
    // The remaining session is idle but has a start, so nothing can be listed and the item is
    // disabled.
    EXPECT_TRUE(item->menu()->isEmpty());
    EXPECT_FALSE(item->isEnabled());
}

// The Status column says what each session does while its recorder starts, records and stops,
// and the row of a session beside it stays as it was.
TEST_F(SessionsWindow, TheStatusColumnFollowsTheRecorder)
{
    auto other = session("Other"), dated = session("Dated");
    // Two seconds ahead: late enough to see the row before the start, early enough for the timer
    // to fire during the test.
    schedule(dated, 2);
    for (auto &s : {other, dated})
        ASSERT_EQ(c->addSession(s), 0);
    // Finds the row by the session pointer kept as user data in column 0, so it does not depend on
    // the order of rows. Column 3 holds the status; "(no row)" keeps a missing row apart from an
    // empty status.
    const auto status = [&](const QVSession::Ptr &s) {
        QTableWidget *table = c->tableView();
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 0)->data(Qt::UserRole).value<quintptr>() == quintptr(s.get()))
                return table->item(row, 3)->text();
        return QStringLiteral("(no row)");
    };
    EXPECT_EQ(status(dated), "");
    // Arms the start timer. The recording then begins from the timer and not from a command.
    c->updateSessionTimers();
    ASSERT_TRUE(test::runUntil([&] { return dated->status() == QVSession::Recording; }, kWait));
    EXPECT_EQ(status(dated), "Recording");
    EXPECT_EQ(status(other), "");
    c->selectSessions({dated});
    EXPECT_TRUE(c->validateToolbarItem("stop_session"));
    c->stopSessionNow(dated);
    ASSERT_TRUE(test::runUntil([&] { return !c->isRecordingOrPending(); }, kWait));
    // The text goes away with the recorder, so an idle session shows an empty status again.
    EXPECT_EQ(status(dated), "");
    EXPECT_EQ(status(other), "");
}

// Turning "showScheduleInICal" on writes an event per dated session; off removes the calendar.
TEST_F(SessionsWindow, TheCalendarFollowsShowScheduleInICal)
{
    auto a = session("Morning Show"), b = session("Late Show"), undated = session("Whenever");
    schedule(a, 3600);
    schedule(b, 7200);
    for (auto &s : {a, b, undated})
        ASSERT_EQ(c->addSession(s), 0);
    const QString calendar = QViCalCommands::pathForQuavixScheduleCalendar();
    // Adding dated sessions writes no calendar while the setting is off, so the file that appears
    // below comes from the switch.
    ASSERT_FALSE(QFileInfo::exists(calendar));
    // No controller method is called: the changed setting alone has to reach it, hence the wait.
    mDefaults->setValue("showScheduleInICal", true);
    ASSERT_TRUE(test::runUntil([&] { return QFileInfo::exists(calendar); }));
    const QByteArray text = fileBytes(calendar);
    // Three sessions but two events, as "Whenever" has no start.
    EXPECT_EQ(text.count("BEGIN:VEVENT"), 2);
    EXPECT_TRUE(text.contains("Morning Show"));
    EXPECT_TRUE(text.contains("Late Show"));
    EXPECT_FALSE(text.contains("Whenever"));
    mDefaults->setValue("showScheduleInICal", false);
    ASSERT_TRUE(test::runUntil([&] { return !QFileInfo::exists(calendar); }));
}
