// The document controller's typing, opening and quit chain, and the main controller's quit
// protocol, launch completion, update interval and hot-key rule, with stand-ins for the recorder
// window, the update checker and the quit question.
#include "Defaults.h"
#include "FourCC.h"
#include "PropertyList.h"
#include "NotificationCenter.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLLibrary.h"
#include "QVDocumentController.h"
#include "QVIdentity.h"
#include "QVMainController.h"
#include "QVPreferencesController.h"
#include "QVSession.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "QVTerminationSignals.h"
#include "TestSupport.h"
#include "LV2Catalog.h"
#include "OVLAudioGraph.h"
#include "OVLTextViewer.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVAudioGraphInspector.h"
#include "QVApplicationServices.h"
#include "QVController.h"
#include "QVGraphController.h"
#include "QVUtils.h"
#include "RingBufferFile.h"
#include "ServerTestUtil.h"

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QMainWindow>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <thread>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The store that the main controller under test reads and writes as well. SetUp calls
// useOwnConfigFolder before its first call here, so XDG_CONFIG_HOME already points into the
// scratch folder by the time the store is looked up.
plat::Defaults &defaults()
{
    return plat::Defaults::standard(kQVApplicationDefaultsDomain);
}

void useOwnConfigFolder()
{
    // Tests run side by side: each process keeps its defaults in a folder of its own.
    if (!qEnvironmentVariableIsSet("QV_SHELL_TEST_CONFIG")) {
        // The marker keeps the redirection to one time per process: SetUp calls this before each
        // fixture test, and later calls find the variable set and leave the path alone. An
        // environment that already carries the marker keeps the XDG_CONFIG_HOME it came with.
        qputenv("QV_SHELL_TEST_CONFIG", "1");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(plat::test::scratchDir() + "/config"));
    }
}

// Stands in for either link of the quit chain, the main controller or the activity panel. It gives
// fixed replies and counts the two kinds of call apart: asked for the request that may be refused,
// told for the end that may not.
struct Participant : QVTerminationParticipant {
    explicit Participant(QVTerminateReply r) : reply(r) {}
    QVTerminateReply applicationShouldTerminate() override
    {
        ++asked;
        return reply;
    }
    QVTerminateReply applicationMustTerminate() override
    {
        ++told;
        return mustReply;
    }
    QVTerminateReply reply;
    // Separate from reply so that a test can tell which of the two questions produced a result. It
    // defaults to Now, meaning this participant has nothing left to finish.
    QVTerminateReply mustReply = QVTerminateReply::Now;
    int asked = 0, told = 0;
};

TEST(DocumentController, AnEndThatCannotBeRefusedAsksNobodyAndWaitsForWhatFinishes)
{
    using R = QVTerminateReply;
    // The panel is told only once the main controller has nothing to wait for. In the second row
    // the main controller answers Later, so Later is the result and the panel hears nothing yet;
    // in the third it answers Now, the panel is told, and its Later becomes the result.
    const struct {
        R main, panel, expected;
        bool panelTold;
    } cases[] = {
        {R::Now, R::Now, R::Now, true},
        {R::Later, R::Now, R::Later, false},
        {R::Now, R::Later, R::Later, true},
    };
    for (const auto &c : cases) {
        QVDocumentController documents;
        // Both would refuse if asked. Since no row expects Cancel, a controller that took the
        // refusable route by mistake would show up in the reply as well as in the asked counts.
        Participant main(R::Cancel), panel(R::Cancel);
        main.mustReply = c.main;
        panel.mustReply = c.panel;
        documents.setMainController(&main);
        documents.setActivityPanel(&panel);
        EXPECT_EQ(documents.applicationMustTerminate(), c.expected);
        EXPECT_EQ(main.asked + panel.asked, 0);
        EXPECT_EQ(panel.told > 0, c.panelTold);
    }
}

TEST(TerminationSignals, EachSignalReachesTheMainLoopAndTheDefaultActionComesBack)
{
    QVTerminationSignals handlers;
    QList<int> received;
    // The lambda has no context object, so it runs wherever the signal is emitted. The list is
    // filled while qWaitFor below turns the event loop, and no lock guards it.
    QObject::connect(&handlers, &QVTerminationSignals::received, [&received](int s) { received << s; });
    ASSERT_TRUE(handlers.install());
    // A second install while the first one stands must report false, so a caller can tell that it
    // did not set the handlers up.
    EXPECT_FALSE(handlers.install());
    // The signals go to this very process. Without working handlers the default action of the
    // first one, SIGTERM, would end the whole test run here instead of failing a check.
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::kill(::getpid(), s);
    EXPECT_TRUE(QTest::qWaitFor([&] { return received.size() == 3; }, 30000));
    // The three may arrive in another order than they were sent, so they are compared sorted. On
    // Linux their numbers are SIGHUP 1, SIGINT 2 and SIGTERM 15, which is the order of the
    // expected list.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, (QList<int>{SIGHUP, SIGINT, SIGTERM}));

    handlers.uninstall();
    // Passing a null new action makes sigaction only report the one in force, so this check does
    // not itself change how SIGTERM is handled.
    struct sigaction now = {};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);

    // Ending at once is dying of the signal, as an unhandled one would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the child takes this branch. The signal has to end it here, because a child that came
    // back from dieOf would go on running the rest of the test as a second copy of the process.
    if (child == 0)
        QVTerminationSignals::dieOf(SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True only for a child that a signal killed. A child that left through exit would fail here,
    // even with 143, the code shells use for a death by SIGTERM.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(DocumentController, QuitChainAsksTheMainControllerFirstThenTheActivityPanel)
{
    using R = QVTerminateReply;
    const struct {
        // An empty value means that no such participant is registered with the controller, which
        // is different from one that answers Now. A missing link is passed over: with neither
        // present the reply is Now, and with only the panel present the panel's answer decides.
        std::optional<R> main, panel;
        R expected;
        bool panelAsked;
    } cases[] = {
        {std::nullopt, std::nullopt, R::Now, false},
        {R::Cancel, R::Now, R::Cancel, false},
        {R::Later, R::Now, R::Later, false},
        {R::Now, R::Cancel, R::Cancel, true},
        {R::Now, std::nullopt, R::Now, false},
        {std::nullopt, R::Later, R::Later, true},
    };
    for (const auto &c : cases) {
        QVDocumentController documents;
        // Both objects are built for every row, but one without a value is never registered. Its
        // asked count then stays 0, which is why the rows without a panel expect panelAsked to be
        // false.
        Participant main(c.main.value_or(R::Now)), panel(c.panel.value_or(R::Now));
        if (c.main)
            documents.setMainController(&main);
        if (c.panel)
            documents.setActivityPanel(&panel);
        EXPECT_EQ(documents.applicationShouldTerminate(), c.expected);
        EXPECT_EQ(panel.asked > 0, c.panelAsked);
    }
}

TEST(DocumentController, TypesFilesByExtensionThenByWhatFFmpegFindsInThem)
{
    const QString dir = plat::test::scratchDir();
    // Interleaved stereo: 4410 frames of two samples, a tenth of a second at 44100 Hz. The values
    // climb by 97 and wrap below 2000, so sample 20 is 1940 and sample 21 is 2037 - 2000 = 37.
    std::vector<int16_t> tone(4410 * 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t((i * 97) % 2000);
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.wav", 44100, 2, tone));
    // The same audio as take.wav under an extension that says nothing, so a difference between the
    // two types found below can only come from the name.
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.bin", 44100, 2, tone));
    QFile text(dir + "/notes.txt");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a recording\n");
    text.close();

    QVDocumentController documents;
    // No file called a.something is created here, so for the program's own four kinds the
    // extension alone decides, in capitals too. An audio extension is not enough by itself:
    // missing.wav gets no type because there is nothing to look into.
    const struct {
        QString name;
        QString type;
    } cases[] = {
        {"a.qvxs", kQVSessionFileType},
        {"a.QVXP", kQVPackagedSessionFileType},
        {"a.qvpl", kQVLibraryFileType},
        {"a.qvpt", kQVPackagedTrackFileType},
        {"take.wav", kQVAudioFileType},
        // An extension we do not declare: typed by what is inside.
        {"take.bin", kQVMovieFileType},
        {"notes.txt", QString()},
        {"missing.wav", QString()},
    };
    for (const auto &c : cases) {
        plat::Error error;
        EXPECT_EQ(documents.typeForContentsOfFile(dir + "/" + c.name, &error), c.type) << c.name.toStdString();
        // The error and the type exclude each other: an error is set exactly when the returned
        // type is empty. Callers may therefore test either one.
        EXPECT_EQ(!error.isNull(), c.type.isEmpty()) << c.name.toStdString();
    }
}

TEST(DocumentController, FilesGoToTheirHandlersAndBadOnesChangeNothing)
{
    const QString dir = plat::test::scratchDir() + "/open";
    QDir().mkpath(dir);
    QStringList sessionsOpened, edited;
    // The opener belongs to the launcher class and not to one controller, so it outlasts this
    // test's objects. It captures two local lists, which is why it is cleared again at the end of
    // the test.
    QVSessionLauncher::setOpener([&](const QString &path) {
        sessionsOpened << path;
        return true;
    });
    QVDocumentController documents;
    documents.setEditorOpener([&](const QString &path) {
        edited << path;
        return true;
    });
    QFile session(dir + "/Morning.qvxs");
    ASSERT_TRUE(session.open(QIODevice::WriteOnly));
    // One byte is no valid session, but it need not be: the extension decides the handler, and the
    // opener above only notes the path.
    session.write("x");
    session.close();
    std::vector<int16_t> tone(441, 100);
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.wav", 44100, 1, tone));
    QFile junk(dir + "/junk.dat");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("\x01\x02\x03 nothing");
    junk.close();
    QFile locked(dir + "/locked.wav");
    ASSERT_TRUE(locked.open(QIODevice::WriteOnly));
    // The file is closed before its mode is set to 0. Permissions are checked when a file is
    // opened, so what matters is that the later openDocument call finds it unreadable.
    locked.close();
    ::chmod(QFile::encodeName(locked.fileName()).constData(), 0);

    QString message;
    EXPECT_TRUE(documents.openDocument(dir + "/Morning.qvxs", &message));
    EXPECT_TRUE(documents.openDocument(dir + "/take.wav", &message));
    EXPECT_EQ(sessionsOpened, QStringList{dir + "/Morning.qvxs"});
    EXPECT_EQ(edited, QStringList{dir + "/take.wav"});

    // Three different refusals: a path that does not exist, content of no known kind, and a plain
    // folder. A folder is not refused for being one, since library packages are folders too; this
    // one lacks the extension.
    for (const QString &bad : {dir + "/missing.qvxs", dir + "/junk.dat", dir})
    {
        // Emptied before each attempt, so that a text found afterwards was written by this call
        // and is not left over from the one before.
        message.clear();
        EXPECT_FALSE(documents.openDocument(bad, &message)) << bad.toStdString();
        EXPECT_FALSE(message.isEmpty());
    }
    message.clear();
    EXPECT_FALSE(documents.openDocument(dir + "/junk.dat", &message));
    EXPECT_TRUE(message.contains("cannot open files of the kind")) << message.toStdString();
    // A recording cut off in its header, or garbage under an audio file's name: damaged, not an
    // unknown kind.
    QFile source(dir + "/take.wav");
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray wav = source.readAll();
    // In the plain WAV layout the format chunk ends at byte 36, so the first 30 bytes name the
    // file as a recording but stop inside its description. The other file has a known audio
    // extension and 4000 equal bytes with no audio structure.
    for (const auto &[name, bytes] : {std::pair{QString("cut.wav"), wav.left(30)},
                                     std::pair{QString("noise.mp3"), QByteArray(4000, '\x5a')}}) {
        QFile damaged(dir + "/" + name);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(bytes);
        damaged.close();
        message.clear();
        EXPECT_FALSE(documents.openDocument(damaged.fileName(), &message));
        EXPECT_TRUE(message.contains("is damaged")) << message.toStdString();
    }
    // Root reads anything; the refusal is only seen by an ordinary user.
    if (::geteuid() != 0) {
        EXPECT_FALSE(documents.openDocument(locked.fileName(), &message));
    }
    // Still one each, from the two good files at the start: none of the refused files got as far
    // as a handler.
    EXPECT_EQ(sessionsOpened.size(), 1);
    EXPECT_EQ(edited.size(), 1);
    QVSessionLauncher::setOpener({});
}

TEST(DocumentController, LibraryPackagesShowTheLibraryAndOtherFilesAreHandedToIt)
{
    const QString dir = plat::test::scratchDir() + "/library";
    auto library = OVLFolderLibraryDouble::create(dir);
    ASSERT_TRUE(library);
    // A full library that passes the work on to inner and keeps to itself only the two calls under
    // test, showWindow and openFile. Set inner before installing it as the shared library, because
    // the forwarding methods use it without a check.
    struct Recording : OVLLibrary {
        std::shared_ptr<OVLLibrary> inner;
        int shown = 0;
        QStringList opened;
        OVLFileRef::Ptr fileRef() const override { return inner->fileRef(); }
        QVariantMap head() const override { return inner->head(); }
        uint64_t spaceAvailable() const override { return inner->spaceAvailable(); }
        QString pathForNewOriginalFileWithName(const QString &n, const OVLFileRef::Ptr &d) override { return inner->pathForNewOriginalFileWithName(n, d); }
        QString pathForNewCacheFileWithName(const QString &n, const OVLFileRef::Ptr &d) override { return inner->pathForNewCacheFileWithName(n, d); }
        bool reserveName(const QString &b) override { return inner->reserveName(b); }
        void removeReservedName(const QString &b) override { inner->removeReservedName(b); }
        void noteNewFile(const OVLFileRef::Ptr &f) override { inner->noteNewFile(f); }
        void addFile(const OVLFileRef::Ptr &f, const QVariantMap &g) override { inner->addFile(f, g); }
        bool setMeta(const QVariantMap &m, const OVLFileRef::Ptr &f) override { return inner->setMeta(m, f); }
        std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &f) override { return inner->infoForFile(f); }
        bool renameTrack(const QVariantMap &t, const QString &b) override { return inner->renameTrack(t, b); }
        bool removeFile(const QVariantMap &t) override { return inner->removeFile(t); }
        QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &g) override { return inner->subGroupsInGroup(g); }
        void showWindow() override { ++shown; }
        void openFile(const OVLFileRef::Ptr &file, const QString &type) override
        {
            // Path and type are joined into one string so that a single list comparison covers
            // both. A null file reference leaves the path part empty instead of being
            // dereferenced.
            opened << (file ? file->path() : QString()) + "|" + type;
        }
    };
    auto recording = std::make_shared<Recording>();
    recording->inner = library;
    OVLLibrary::setSharedLibrary(recording);
    // The library package is a folder and the packaged track an ordinary file, so the two calls
    // below also cover both shapes of a package.
    QDir().mkpath(dir + "/Mine.qvpl");
    QFile track(dir + "/Song.qvpt");
    ASSERT_TRUE(track.open(QIODevice::WriteOnly));
    track.close();

    QVDocumentController documents;
    EXPECT_TRUE(documents.openDocument(dir + "/Mine.qvpl"));
    EXPECT_TRUE(documents.openDocument(dir + "/Song.qvpt"));
    // Exactly one showing for two opened documents: the library package brings up the window,
    // while the track is handed over through openFile and does not show the window through this
    // call.
    EXPECT_EQ(recording->shown, 1);
    EXPECT_EQ(recording->opened, QStringList{dir + "/Song.qvpt|" + kQVPackagedTrackFileType});
    // The shared library is global to the process. Left in place, it would be found by later tests
    // in the same run that expect none.
    OVLLibrary::setSharedLibrary(nullptr);
}

// ---- main controller -----------------------------------------------------------------------------

struct FakeRecorderWindow : QVRecorderWindow {
    // Answers both isRecording and isRecordingOrPending, so this window has no state in which a
    // recording is pending but not yet running.
    bool recording = false;
    bool finishing = false;
    // Recordings that are stopped but not yet saved. stop raises the count and nothing here lowers
    // it: a test sets it to 0 by hand to play the end of the saving.
    int incomplete = 0;
    bool visible = false;
    // May stay null, in which case show notes only the command. It is shared with a test's other
    // observers so that the order of events across them can be compared.
    QStringList *log = nullptr;
    QStringList commands;
    QWidget *widget = nullptr;
    int starts = 0, stops = 0;
    bool isRecordingOrPending() const override { return recording; }
    int incompleteRecordingCount() const override { return incomplete; }
    bool isRecording() const override { return recording; }
    bool isFinishing() const override { return finishing; }
    void start() override
    {
        ++starts;
        commands << "start";
        recording = true;
    }
    // Only a running recording leaves something to save. After start and stop, recording is false
    // and incomplete is 1; a second stop raises stops to 2 but leaves incomplete at 1.
    void stop() override
    {
        ++stops;
        commands << "stop";
        if (recording) {
            recording = false;
            ++incomplete; // saving goes on after the stop
        }
    }
    void pause() override { commands << "pause"; }
    void mark() override { commands << "mark"; }
    // Notes the object name of the action it was given, so a test can see that the menu passes its
    // own item along and does not call with null.
    void mute(QAction *item) override { commands << (item ? "mute " + item->objectName() : "mute"); }
    void timedRecording() override { commands << "timed"; }
    void show() override
    {
        commands << "show";
        visible = true;
        if (log)
            *log << "recorder window shown";
    }
    void hide() override
    {
        commands << "hide";
        visible = false;
    }
    bool isWindowVisible() const override { return visible; }
    QWidget *windowWidget() const override { return widget; }
    QVPreferencesControllerDelegate *preferencesDelegate() override { return nullptr; }
    std::shared_ptr<QVSessionRecorder> sessionRecorder() const override { return nullptr; }
};

struct FakeUpdater : QVUpdateChecker {
    double interval = 0;
    bool automatic = false;
    bool profile = true;
    int backgroundChecks = 0;
    // A test that sets this to true before the controller awakes plays a user who was asked at an
    // earlier launch: start then leaves the ask function alone.
    bool askedOnce = false;
    double updateCheckInterval() const override { return interval; }
    void setUpdateCheckInterval(double s) override { interval = s; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
    void setSendsSystemProfile(bool on) override { profile = on; }
    void checkForUpdatesInBackground() override { ++backgroundChecks; }
    void checkForUpdates() override {}
    // Runs the controller's ask function at the first start and expects it to answer false.
    // Whatever else that function does to the updater arrives through the setters above, where a
    // test can read it from the fields.
    void start(const std::function<bool()> &ask) override
    {
        if (!askedOnce) {
            askedOnce = true;
            EXPECT_FALSE(ask());
        }
    }
};

class MainController : public ::testing::Test {
protected:
    // Taken when the fixture is constructed, on the thread that then runs the test body. Notices
    // are compared with it to prove where they were delivered.
    const int mainThreadId = plat::test::currentThreadId();
    void SetUp() override
    {
        useOwnConfigFolder();
        // Without the key a test counts as the first launch and gets the welcome screen. Tests
        // that do not want it set the key to false before they wake the controller.
        defaults().remove("showWelcomeSplash");
    }
    // The main controller with a fake recorder window; the window is owned by the controller.
    std::unique_ptr<QVMainController> make(FakeRecorderWindow *&window, FakeUpdater *&updater)
    {
        auto main = std::make_unique<QVMainController>(documents, prefs, nullptr, defaults());
        // The real catalogue rebuild scans every plug-in on a thread that outlives a test.
        main->setCatalogueLauncher([this] { ++catalogueLaunches; });
        // The factory runs later, when the controller wakes, so the caller's pointer stays null
        // until awakeFromNib has been called. The lambda holds that variable by reference, so it
        // must still exist then. The pointer is only borrowed, as the controller owns the window.
        main->setRecorderWindowFactory([&window] {
            auto w = std::make_unique<FakeRecorderWindow>();
            window = w.get();
            return w;
        });
        auto u = std::make_unique<FakeUpdater>();
        // The bare pointer has to be taken before the move, which leaves u empty. Unlike the
        // window, the updater can be used as soon as make returns.
        updater = u.get();
        main->setUpdater(std::move(u));
        main->setTerminatingHandler([this] { ++terminatingSet; });
        main->setQuitHandler([this] { ++quits; });
        main->setQuitQuestion([this] {
            ++questions;
            return answerStopAndQuit;
        });
        return main;
    }
    QVDocumentController documents;
    QVPreferencesController prefs;
    // Counts of how often the controller called each handler. They belong to the fixture, which
    // GoogleTest builds anew for each test, so they start at 0.
    int terminatingSet = 0, quits = 0, questions = 0, catalogueLaunches = 0;
    // The user's reply to the quit question: true stops the recording and quits, false goes on
    // recording.
    bool answerStopAndQuit = false;
};

TEST(UpdateInterval, SnapsToTheNearestScheduleTiesTakingTheShorter)
{
    // The distance decides: 1000000 is 395200 from 604800 and 1419200 from 2419200, so it becomes
    // 604800. The midpoint 345600 is 259200 from both 86400 and 604800 and takes the shorter. Zero
    // is the exception, going to the longest value although 86400 is nearer, and 1e12 is held to
    // that longest value too.
    const struct {
        double stored, snapped;
    } cases[] = {
        {0, 2147483647},         {3600, 86400},         {86400, 86400},
        {1000000, 604800},       {(604800.0 + 2419200.0) / 2, 604800},
        {(86400.0 + 604800.0) / 2, 86400}, {3000000, 2419200}, {2147483647, 2147483647},
        {1e12, 2147483647},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QVMainController::snappedUpdateInterval(c.stored), c.snapped) << c.stored;
}

TEST_F(MainController, FirstAskForPermissionTurnsOnOneSilentCheckPerLaunch)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    defaults().setValue("showWelcomeSplash", false);
    main->awakeFromNib();
    EXPECT_TRUE(updater->automatic);
    EXPECT_FALSE(updater->profile);
    // The fake starts with an interval of 0, which the snapping rule turns into the longest
    // schedule, as in the first row of the table above.
    EXPECT_EQ(updater->interval, 2147483647.0);

    // Started before the launch notice, so the measured time covers the whole delay. The check is
    // to come a second or more after launching and not in the middle of it.
    QElapsedTimer clock;
    clock.start();
    main->finishedLaunching();
    ASSERT_TRUE(plat::test::runUntil([&] { return updater->backgroundChecks > 0; }));
    EXPECT_GE(clock.elapsed(), 1000);
    // Exactly one: the timer is not repeating, and a second launch notice does nothing.
    main->finishedLaunching();
    // Long enough for a second timer with the same delay of about a second to fire. A shorter wait
    // would let the count below pass too early.
    plat::test::runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(updater->backgroundChecks, 1);
    // The catalogue rebuild is started once as well, although finishedLaunching was called twice.
    EXPECT_EQ(catalogueLaunches, 1);
}

TEST_F(MainController, NoSilentCheckWhenChecksAreScheduled)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    // Set before the controller wakes, so the fake does not run the ask function and the two
    // values below stand as if stored by an earlier launch.
    updater->askedOnce = true;
    updater->automatic = true;
    // Between two schedules on purpose: 90000 is 3600 away from 86400 and 514800 away from 604800,
    // so waking the controller has to write back 86400.
    updater->interval = 90000;
    defaults().setValue("showWelcomeSplash", false);
    main->awakeFromNib();
    EXPECT_EQ(updater->interval, 86400.0);
    main->finishedLaunching();
    plat::test::runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(updater->backgroundChecks, 0);
}

TEST_F(MainController, WelcomeScreenShowsOnFirstLaunchOnlyAndKeepsNothingWaiting)
{
    QStringList log;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationDidFinishLaunching, nullptr,
                                                         [&](const plat::Notification &) { log << "launched"; }));
    // The defaults are the only memory between the two rounds, as each builds a new controller.
    // SetUp removed the key, so round 0 is a first launch; after it the key reads false and round
    // 1 shows no welcome screen.
    for (int launch = 0; launch < 2; ++launch) {
        FakeRecorderWindow *window = nullptr;
        FakeUpdater *updater = nullptr;
        auto main = make(window, updater);
        main->awakeFromNib();
        // Possible only after awakeFromNib, which has the window made. The showing that the log
        // has to catch comes later, in finishedLaunching.
        window->log = &log;
        // Launching finishes with the welcome screen still open: documents named at the first
        // launch open beside it, not after it.
        main->finishedLaunching();
        QDialog *welcome = main->welcomeWindow();
        if (launch == 0) {
            ASSERT_TRUE(welcome);
            EXPECT_TRUE(welcome->isVisible());
            EXPECT_FALSE(welcome->isModal());
            log << "welcome";
            main->closeWelcomeWindow();
        } else {
            EXPECT_FALSE(welcome);
        }
    }
    // Also fixes the order inside a launch: the recorder window is shown before the launch notice
    // is posted, so an observer of that notice can count on the window being there.
    EXPECT_EQ(log, (QStringList{"recorder window shown", "launched", "welcome", "recorder window shown", "launched"}));
    EXPECT_FALSE(defaults().boolValue("showWelcomeSplash"));
}

TEST_F(MainController, QuitWhileIdleEndsAtOnceWithoutAsking)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    // Asked through the document controller, although this test never registers the main
    // controller with it. The reply and the count below show that the main controller has put
    // itself into the quit chain.
    EXPECT_EQ(documents.applicationShouldTerminate(), QVTerminateReply::Now);
    EXPECT_EQ(questions, 0);
    // The handler runs when quitting is settled, even where the reply is Now and nothing is waited
    // for.
    EXPECT_EQ(terminatingSet, 1);
}

TEST_F(MainController, QuitWhileRecordingAsksAndCancelGoesOn)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    window->start();
    answerStopAndQuit = false;
    EXPECT_EQ(documents.applicationShouldTerminate(), QVTerminateReply::Cancel);
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(window->recording);
    // A refused quit must leave no trace. If the controller already counted as terminating here,
    // the recording would go on in a program that believes it is ending.
    EXPECT_EQ(terminatingSet, 0);
    EXPECT_FALSE(main->isTerminating());
}

TEST_F(MainController, StopAndQuitWaitsForTheSavingThenQuitsOnTheTryAgainNotice)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    window->start();
    answerStopAndQuit = true;
    EXPECT_EQ(documents.applicationShouldTerminate(), QVTerminateReply::Later);
    // The fake's stop has left one recording unsaved, and that is what turns the reply into Later.
    // The controller already counts as terminating while it waits.
    EXPECT_EQ(window->stops, 1);
    EXPECT_TRUE(main->isTerminating());
    EXPECT_EQ(terminatingSet, 1);

    // A notice while the file is still being saved changes nothing.
    plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
    EXPECT_EQ(quits, 0);
    // Plays the end of the saving. No reply comes from changing the count alone: the controller
    // looks at it again when the next notice is posted, and only then calls the quit handler.
    window->incomplete = 0;
    plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
    EXPECT_EQ(quits, 1);
}

TEST_F(MainController, AnEndThatCannotBeRefusedStopsWithoutAskingAndQuitsOnceFiled)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    window->start();
    EXPECT_EQ(documents.applicationMustTerminate(), QVTerminateReply::Later);
    // The difference from the test above: no question is put, and answerStopAndQuit is still
    // false, so an answer taken from it would have refused the end. The waiting and the notices
    // then work in the same way.
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(window->stops, 1);
    EXPECT_TRUE(main->isTerminating());
    EXPECT_EQ(terminatingSet, 1);
    plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
    EXPECT_EQ(quits, 0);
    window->incomplete = 0;
    plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
    EXPECT_EQ(quits, 1);
}

TEST_F(MainController, StopAndQuitEndsAtOnceWhenNothingIsLeftToSave)
{
    // Its stop leaves incomplete at 0, as if the file were saved within the call. The controller
    // must therefore count the unsaved recordings after stopping, or it would reply Later and wait
    // for a notice that nobody posts.
    struct Instant : FakeRecorderWindow {
        void stop() override { recording = false; }
    };
    // Built without make because the factory has to produce the other window type.
    // finishedLaunching is not called here, so no launcher for the catalogue is set.
    auto main = std::make_unique<QVMainController>(documents, prefs, nullptr, defaults());
    Instant *window = nullptr;
    main->setRecorderWindowFactory([&window] {
        auto w = std::make_unique<Instant>();
        window = w.get();
        return w;
    });
    main->setQuitQuestion([] { return true; });
    main->awakeFromNib();
    window->recording = true;
    EXPECT_EQ(documents.applicationShouldTerminate(), QVTerminateReply::Now);
}

// The folders emptied at every start and quit are this user's own: a link in their place, even
// to a folder of the user's, is neither followed nor emptied, and a link inside goes as a link.
// A scratch file that a running copy of the program holds (locked while its recording lives)
// stays: a copy that starts without the first one's session bus empties the same folders.
TEST(TemporaryFolders, OnlyRealFoldersOfTheUserAreEmptied)
{
    // The cache location is an environment variable of the whole process. The old value is kept to
    // be put back after the last case.
    const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
    // One link at a time is planted at a different depth: above the cleanup folder, in its place,
    // and inside it. Only the last leaves the cleanup folder usable, because there the path down
    // to the folder is still made of real folders.
    struct Case {
        const char *what;
        const char *link; // the path below the cache folder that is a link to the outside folder
        bool usable;      // the cleanup folder can be had
    } cases[] = {
        {"real folders", "", true},
        {"the folder above is a link", "Cleanup At Startup", false},
        {"the folder is a link", "Cleanup At Startup/" QV_APP_ID, false},
        {"a link inside", "Cleanup At Startup/" QV_APP_ID "/inside", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The row's index, found from its position in the array, gives each case folders of its
        // own. This works because c is a reference into cases and not a copy.
        const QString cache = plat::test::scratchDir() + "/cache-" + QString::number(&c - cases);
        const QString outside = plat::test::scratchDir() + "/outside-" + QString::number(&c - cases);
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
        const QString cleanup = cache + "/Cleanup At Startup/" QV_APP_ID;
        // The outside folder gets a subfolder with the application's name so that a link in place
        // of the upper folder leads to a complete path. The cleanup would then find a real folder
        // at the end of it and could only refuse because of the link above.
        ASSERT_TRUE(QDir().mkpath(outside + "/" QV_APP_ID));
        // One file at each level, since the links lead to different ones: the folder link to the
        // inner level, the other two to the outer. Both files must survive in each case.
        for (const QString &file : {outside + "/kept", outside + "/" QV_APP_ID "/kept"}) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        const QString link = cache + "/" + QString::fromUtf8(c.link);
        // With a link only its parent is made, because the link itself has to take the next place
        // in the path. Without one the complete cleanup folder is made.
        ASSERT_TRUE(QDir().mkpath(*c.link ? QFileInfo(link).absolutePath() : cleanup));
        if (*c.link)
            ASSERT_TRUE(QFile::link(QByteArray(c.link).endsWith(QV_APP_ID) ? outside + "/" QV_APP_ID : outside, link));
        // Only planted where the folder is real. In the other cases the path runs through the
        // link, and the file would land in the outside folder.
        if (c.usable) {
            QFile left(cleanup + "/export-left-behind");
            ASSERT_TRUE(left.open(QIODevice::WriteOnly));
        }
        const QString scratch = QVUtils::temporaryItemsPath();
        ASSERT_FALSE(scratch.isEmpty());
        // Left behind without a holder: the file is closed and nobody has locked it, so the
        // cleanup has to remove it. The file made below differs from it only in being in use.
        QFile ring(scratch + "/ring-left-behind");
        ASSERT_TRUE(ring.open(QIODevice::WriteOnly));
        ring.close();
        RingBufferFile::setScratchFolder(QString());
        // Held until the end of the loop body, so its file stays locked while the cleanup runs.
        // Letting it go earlier would make it just another leftover, and the check that it stays
        // would fail.
        const std::shared_ptr<RingBufferFile> live = RingBufferFile::ringBufferFile();
        ASSERT_TRUE(live);
        ASSERT_EQ(QFileInfo(live->filePath()).path(), scratch);

        // No folder is offered when a link stands in the path. An empty string is the refusal, so
        // callers have to check for it before they build a path from the result.
        EXPECT_EQ(QVTemporaryFolders::temporaryDirectory().isEmpty(), !c.usable);
        QVTemporaryFolders::cleanupTempFiles();
        EXPECT_TRUE(QFileInfo::exists(outside + "/kept"));
        EXPECT_TRUE(QFileInfo::exists(outside + "/" QV_APP_ID "/kept"));
        EXPECT_FALSE(QFileInfo::exists(scratch + "/ring-left-behind"));
        EXPECT_TRUE(QFileInfo::exists(live->filePath())) << "a live recording's scratch file stays";
        if (c.usable) {
            // System and Hidden are asked for because a plain listing leaves out dangling links
            // and dot files, and a link left in the folder could then go unnoticed.
            EXPECT_EQ(QDir(cleanup).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList());
            // Emptied, not removed: the folder itself is still there for the next use.
            EXPECT_TRUE(QFileInfo(cleanup).isDir());
        } else {
            EXPECT_TRUE(QFileInfo(link).isSymLink());
        }
    }
    qputenv("XDG_CACHE_HOME", oldCache);
}

TEST(HotKey, OnlyControlShiftCombinationsOfOneKeyAreWanted)
{
    // Control and Shift are both required, further modifiers are allowed, and the sequence has to
    // be a single combination. The last row holds two valid combinations one after the other,
    // which QKeySequence reads as a sequence of two, and is refused for that.
    const struct {
        const char *keys;
        bool wanted;
    } cases[] = {
        {"Ctrl+Shift+R", true}, {"Ctrl+Shift+Alt+R", true}, {"Ctrl+Shift+F5", true},
        {"Ctrl+R", false},      {"Shift+Alt+R", false},     {"R", false},
        {"", false},            {"Ctrl+Shift+R, Ctrl+Shift+T", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QVMainController::hotKeyWanted(QKeySequence(QString::fromLatin1(c.keys))), c.wanted) << c.keys;
}

TEST_F(MainController, TheHotKeyTogglesRecordingButNotWhileTheLibraryUpdates)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    main->startStopHotKey();
    EXPECT_TRUE(window->recording);
    main->startStopHotKey();
    EXPECT_FALSE(window->recording);

    // A library whose only telling answer is updating; the rest are empty values that satisfy the
    // interface. Installed as the shared library, it makes the hot key find the library busy.
    struct Busy : OVLLibrary {
        OVLFileRef::Ptr fileRef() const override { return {}; }
        QVariantMap head() const override { return {}; }
        uint64_t spaceAvailable() const override { return 0; }
        QString pathForNewOriginalFileWithName(const QString &, const OVLFileRef::Ptr &) override { return {}; }
        QString pathForNewCacheFileWithName(const QString &, const OVLFileRef::Ptr &) override { return {}; }
        bool reserveName(const QString &) override { return false; }
        void removeReservedName(const QString &) override {}
        void noteNewFile(const OVLFileRef::Ptr &) override {}
        void addFile(const OVLFileRef::Ptr &, const QVariantMap &) override {}
        bool setMeta(const QVariantMap &, const OVLFileRef::Ptr &) override { return true; }
        std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &) override { return {}; }
        bool renameTrack(const QVariantMap &, const QString &) override { return false; }
        bool removeFile(const QVariantMap &) override { return false; }
        QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &) override { return {}; }
        bool updating() const override { return true; }
    };
    OVLLibrary::setSharedLibrary(std::make_shared<Busy>());
    main->startStopHotKey();
    EXPECT_FALSE(window->recording);
    // Still the one start from the first press. The recording flag alone would not show a start
    // that was followed at once by a stop.
    EXPECT_EQ(window->starts, 1);
    OVLLibrary::setSharedLibrary(nullptr);
}

TEST_F(MainController, HardwareNoticesFromAnotherThreadReachTheMainThread)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    QStringList heard;
    std::vector<int> threads;
    auto &center = plat::NotificationCenter::defaultCenter();
    // The guards own the registrations. They must last until the notices have been waited for, and
    // they end before the lists that the observers capture, being declared after them.
    std::vector<plat::ObserverGuard> guards;
    for (const QString &name : {QStringLiteral("kAudioHardwarePropertyDevices"),
                                QStringLiteral("kAudioHardwarePropertyDefaultInputDevice")})
        guards.emplace_back(center, center.addObserver(name, nullptr, [&, name](const plat::Notification &) {
                                heard << name;
                                threads.push_back(plat::test::currentThreadId());
                            }));
    // Plays the sound system's own thread. The third code has no observer in this test; it is
    // passed in only to be taken without harm.
    std::thread hardware([&] {
        main->handleCoreAudioCallback(plat::fourcc("dev#"));
        main->handleCoreAudioCallback(plat::fourcc("dIn "));
        main->handleCoreAudioCallback(plat::fourcc("srat"));
    });
    // The main thread is blocked here and delivers nothing. The callback must therefore hand its
    // notice over and return: if it waited for the main thread to deal with it, the two would wait
    // for each other for ever.
    hardware.join();
    // Other tests change the shared sound server's devices, so real notices may come too.
    ASSERT_TRUE(plat::test::runUntil([&] {
        return heard.contains("kAudioHardwarePropertyDevices") && heard.contains("kAudioHardwarePropertyDefaultInputDevice");
    }));
    for (int t : threads)
        EXPECT_EQ(t, plat::test::currentThreadId());
}

TEST_F(MainController, EffectsPresetsWithoutANameAddNoItem)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    const QString path = plat::test::scratchDir() + "/presets.plist";
    // The nameless entry stands between two named ones, so the result shows that it is passed over
    // without ending the reading: Warm still follows Radio Voice.
    const QVariantList entries{QVariantMap{{"localizedName", "Radio Voice"}, {"effects", QVariantList{}}},
                               QVariantMap{{"effects", QVariantList{}}},
                               QVariantMap{{"localizedName", "Warm"}, {"effects", QVariantList{}}}};
    ASSERT_TRUE(plat::writePropertyListFile(path, entries, plat::PlistFormat::XML));
    QMenu menu;
    main->addEffectsPresetsToMenu(&menu, path);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[0]->text(), "Radio Voice");
    EXPECT_EQ(menu.actions()[1]->text(), "Warm");
    // A file that cannot be read is no failure for the menu, which simply gains no items.
    QMenu none;
    main->addEffectsPresetsToMenu(&none, plat::test::scratchDir() + "/missing.plist");
    EXPECT_TRUE(none.actions().isEmpty());
}


// ---- the application menu ----------------------------------------------------------------------

// Catches the URLs the application hands to the desktop.
class OpenedURLs : public QObject {
    Q_OBJECT
public:
    OpenedURLs()
    {
        // Qt finds the handler by the slot's name at run time, so the class needs its meta-object
        // and open has to stay a slot with this name. The schemes cover both the web pages and a
        // folder shown as a file URL.
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~OpenedURLs() override
    {
        // Qt keeps a bare pointer to the handler object, so the schemes are given back before the
        // object goes. From then on the desktop opens such URLs again.
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

// Looks through the submenus as well, by object name and not by the visible title. It returns null
// when there is no menu or no such item, so a misspelt name in a test that triggers the result
// directly is a null pointer.
QAction *menuItem(QVMainController &main, const QString &name)
{
    return main.mainMenu() ? main.mainMenu()->findChild<QAction *>(name) : nullptr;
}

QStringList titles(const QMenu *menu)
{
    QStringList t;
    for (const QAction *a : menu->actions())
        t << a->text();
    return t;
}

TEST_F(MainController, MenuItemsFollowTheRecordersStateWheneverAMenuOpens)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    ASSERT_TRUE(main->mainMenu());
    const QStringList ruled{"startRecording", "timedRecording", "pauseRecording",
                            "stopRecording",  "markRecording",  "muteRecording"};
    // Finishing overrules recording: while it is true none of the six items is enabled. Otherwise
    // the items split in two, those that begin a recording when idle and those that act on one
    // while it runs.
    const struct {
        bool recording, finishing;
        QStringList enabled;
    } cases[] = {
        {false, false, {"startRecording", "timedRecording"}},
        {true, false, {"pauseRecording", "stopRecording", "markRecording", "muteRecording"}},
        {true, true, {}},
        {false, true, {}},
    };
    auto *recordingMenu = main->mainMenu()->findChild<QMenu *>("recordingMenu");
    ASSERT_TRUE(recordingMenu);
    for (const auto &c : cases) {
        // The state is changed behind the controller's back, with no notice sent, so the items can
        // only be right if they are worked out anew as the menu opens.
        window->recording = c.recording;
        window->finishing = c.finishing;
        // The check runs as the submenu is about to show.
        emit recordingMenu->aboutToShow();
        for (const QString &name : ruled) {
            QAction *item = menuItem(*main, name);
            ASSERT_TRUE(item) << name.toStdString();
            EXPECT_EQ(item->isEnabled(), c.enabled.contains(name))
                << name.toStdString() << " recording " << c.recording << " finishing " << c.finishing;
        }
        for (const char *other : {"showController", "showSessions", "showLibrary", "showEffectsInspector",
                                  "showPreferences", "showReleaseNotes", "showVideoTutorials"})
            EXPECT_TRUE(main->validateMenuItem(menuItem(*main, other))) << other;
    }
    // The effects presets are the fourth submenu, in the bundled list's order.
    const QList<QAction *> top = main->mainMenu()->actions();
    // An assertion and not an expectation, because the next line reads the fourth entry and a
    // shorter list would be indexed past its end.
    ASSERT_GE(top.size(), 4);
    ASSERT_TRUE(top[3]->menu());
    EXPECT_EQ(titles(top[3]->menu()), (QStringList{"Spoken Word", "Even Levels", "Limit Peaks"}));
}

TEST_F(MainController, MenuItemsReachTheRecorderWindowAndTheApplicationsWindows)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    QWidget recorderWidget;
    // Replaces the factory that make has set. It has to happen before awakeFromNib, which uses the
    // factory and, through it, learns the widget that the right click is sent to.
    main->setRecorderWindowFactory([&window, &recorderWidget] {
        auto w = std::make_unique<FakeRecorderWindow>();
        w->widget = &recorderWidget;
        window = w.get();
        return w;
    });
    main->awakeFromNib();
    // showController is triggered twice because it toggles: the fake is hidden at first, so the
    // first time gives show and the second hide.
    for (const char *name : {"startRecording", "stopRecording", "pauseRecording", "markRecording", "muteRecording",
                             "timedRecording", "showController", "showController"})
        menuItem(*main, QString::fromLatin1(name))->trigger();
    EXPECT_EQ(window->commands,
              (QStringList{"start", "stop", "pause", "mark", "mute muteRecording", "timed", "show", "hide"}));

    // A right click anywhere on the recorder window opens the menu there.
    recorderWidget.resize(100, 80);
    recorderWidget.show();
    // Carries the position twice, in the widget's own coordinates and on the screen. A menu is a
    // window of its own and is placed by screen coordinates.
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(10, 10), recorderWidget.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&recorderWidget, &click);
    ASSERT_TRUE(plat::test::runUntil([&] { return main->mainMenu()->isVisible(); }));
    main->mainMenu()->hide();

    // The inspector toggles.
    QWidget *inspector = QVAudioGraphInspector::sharedInspector().window();
    // The inspector is shared by the whole process and may have been left open by another test. A
    // known start makes the first trigger a showing.
    inspector->hide();
    menuItem(*main, "showEffectsInspector")->trigger();
    EXPECT_TRUE(inspector->isVisible());
    menuItem(*main, "showEffectsInspector")->trigger();
    EXPECT_FALSE(inspector->isVisible());

    // The two texts, each in one window made once.
    const struct {
        const char *item;
        // A function and not a pointer, since the viewer is to be fetched only after the menu item
        // has been triggered.
        std::function<OVLTextViewer *()> viewer;
        QString title, contains;
    } viewers[] = {
        {"showReleaseNotes", [&] { return main->releaseNotesViewer(); }, "Quavix Studio Release Notes",
         "Quavix Studio for Linux"},
        {"showAcknowledgementsViewer", [&] { return main->acknowledgementsViewer(); }, "Acknowledgements", "FFmpeg"},
    };
    for (const auto &v : viewers) {
        menuItem(*main, v.item)->trigger();
        OVLTextViewer *viewer = v.viewer();
        ASSERT_TRUE(viewer) << v.item;
        EXPECT_TRUE(viewer->isVisible());
        EXPECT_EQ(viewer->windowTitle(), v.title);
        EXPECT_TRUE(viewer->plainText().contains(v.contains)) << viewer->plainText().toStdString();
        viewer->close();
        menuItem(*main, v.item)->trigger();
        // The same object after closing and opening again: closing hides the viewer and does not
        // delete it, so its pointer stays valid between two showings.
        EXPECT_EQ(v.viewer(), viewer);
        EXPECT_TRUE(viewer->isVisible());
        viewer->close();
    }
}

TEST_F(MainController, WebPagesLibraryAndSessionsItems)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    OpenedURLs opened;

    // The tutorials also close the welcome screen and keep it for the next showing.
    main->showWelcomeWindow();
    ASSERT_TRUE(main->welcomeWindow());
    ASSERT_TRUE(main->welcomeWindow()->isVisible());
    menuItem(*main, "showVideoTutorials")->trigger();
    // The pointer is still there after the tutorials item, unlike after a real close: the window
    // is only hidden. closeWelcomeWindow below ends it for good in this test.
    EXPECT_FALSE(main->welcomeWindow()->isVisible());
    menuItem(*main, "openGlimmoWebsite")->trigger();
    ASSERT_EQ(opened.urls.size(), 2);
    EXPECT_EQ(opened.urls[0], QUrl(QVMainController::informationValue("TutorialVideosURL")));
    EXPECT_EQ(opened.urls[1], QUrl(QVMainController::informationValue("GlimmoPromotionURL")));
    EXPECT_EQ(opened.urls[0].scheme(), "https");
    EXPECT_EQ(opened.urls[1].scheme(), "https");
    main->closeWelcomeWindow();

    // Without a library window the library is shown as its folder; with one, in it.
    const QString folder = plat::test::scratchDir() + "/menu-library";
    OVLLibrary::setSharedLibrary(OVLFolderLibraryDouble::create(folder));
    opened.urls.clear();
    menuItem(*main, "showLibrary")->trigger();
    ASSERT_EQ(opened.urls.size(), 1);
    // Compared in canonical form, because the same folder can be written in different ways, for
    // example through a symbolic link in the temporary path.
    EXPECT_EQ(QFileInfo(opened.urls[0].toLocalFile()).canonicalFilePath(), QFileInfo(folder).canonicalFilePath());
    struct LibraryWindow : QVLibraryWindow {
        int shown = 0;
        void cancelCacheUpdateForFile(const OVLFileRef::Ptr &) override {}
        void showWindow() override { ++shown; }
    } libraryWindow;
    main->setLibrary(&libraryWindow);
    menuItem(*main, "showLibrary")->trigger();
    EXPECT_EQ(libraryWindow.shown, 1);
    // Still the one URL from before: with a library window set, the folder is not opened as well.
    EXPECT_EQ(opened.urls.size(), 1);
    // The controller keeps a bare pointer to the local window, which is destroyed before main
    // because it was declared later. It is therefore taken back here.
    main->setLibrary(nullptr);
    OVLLibrary::setSharedLibrary(nullptr);

    // The sessions window comes to the front.
    qputenv("XDG_DATA_HOME", QFile::encodeName(plat::test::scratchDir() + "/menu-data"));
    // A domain of its own, so that the sessions window's settings do not mix with those the main
    // controllers in this fixture use. The data folder is redirected first, before the sessions
    // controller is built.
    plat::Defaults sessionDefaults(QV_APP_ID ".menutest");
    QVSessionsController sessions(sessionDefaults);
    QVMainController withSessions(documents, prefs, &sessions, defaults());
    withSessions.setCatalogueLauncher([] {});
    withSessions.setRecorderWindowFactory([] { return std::make_unique<FakeRecorderWindow>(); });
    withSessions.awakeFromNib();
    menuItem(withSessions, "showSessions")->trigger();
    EXPECT_TRUE(sessions.window()->isVisible());
    sessions.window()->hide();
}

TEST_F(MainController, EffectsPresetsFillTheInspectorsGraphInOrderWhenItHasOne)
{
    // The bundled presets name the SWH plug-ins by their catalogue codes.
    ASSERT_GT(plat::LV2RegisterAudioUnits(), 0u) << "swh-lv2 is installed with the other packages";
    // Registration comes before any preset is used: it makes the plug-ins known under the codes
    // that the presets name. With none registered, the four units checked below could not be made.
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    QAction *spokenWord = nullptr, *limitPeaks = nullptr;
    for (QAction *a : main->mainMenu()->actions()[3]->menu()->actions()) {
        if (a->text() == "Spoken Word")
            spokenWord = a;
        if (a->text() == "Limit Peaks")
            limitPeaks = a;
    }
    ASSERT_TRUE(spokenWord && limitPeaks);
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    // The shared inspector may still hold a graph from elsewhere. It is emptied and hidden so that
    // the item's state below depends only on which window is in front.
    inspector.setAudioGraph(nullptr);
    inspector.window()->hide();

    // No graph and no document in front: nothing to add to.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    // A window does not become active within the call but as the events are handled, so each
    // change of the front window is waited for before the item is checked.
    ASSERT_TRUE(plat::test::runUntil([&] { return QApplication::activeWindow() == &other; }));
    EXPECT_FALSE(main->validateMenuItem(spokenWord));
    // A document's window in front is enough.
    QWidget document;
    documents.addDocumentWindow(&document);
    document.show();
    QApplication::setActiveWindow(&document);
    ASSERT_TRUE(plat::test::runUntil([&] { return QApplication::activeWindow() == &document; }));
    EXPECT_TRUE(main->validateMenuItem(spokenWord));
    // Without a graph the item only shows the inspector.
    limitPeaks->trigger();
    EXPECT_TRUE(inspector.window()->isVisible());
    EXPECT_FALSE(inspector.audioGraph());

    auto graph = OVLAudioGraph::create();
    ASSERT_TRUE(graph);
    inspector.setAudioGraph(graph);
    // The ordinary window goes in front again, so that the graph alone has to make the item valid.
    // With the document still active the next check would prove nothing new.
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(plat::test::runUntil([&] { return QApplication::activeWindow() == &other; }));
    EXPECT_TRUE(main->validateMenuItem(spokenWord));
    spokenWord->trigger();
    const QVariantList stored = inspector.graphController()->graphSettings();
    ASSERT_EQ(stored.size(), 5) << "four units, then the enabled flag";
    QList<uint32_t> subtypes;
    // Stops before the fifth entry, which is the flag and not a unit's map. The order is compared
    // too, because sound passes through the units one after another and a different order would
    // give a different result.
    for (int i = 0; i < 4; ++i)
        subtypes << stored[i].toMap().value("subtype").toUInt();
    const QString swh = "http://plugin.org.uk/swh-plugins/";
    EXPECT_EQ(subtypes, (QList<uint32_t>{plat::LV2SubtypeForURI(swh + "dcRemove"), plat::LV2SubtypeForURI(swh + "highpass_iir"),
                                         plat::LV2SubtypeForURI(swh + "sc4"), plat::LV2SubtypeForURI(swh + "hardLimiter")}));
    inspector.setAudioGraph(nullptr);
    inspector.window()->hide();
}


// Audio and movie files handed to the application open in editor documents, each in front in a
// window of its own that counts as a document window, and are noted as recent.
TEST_F(MainController, AudioAndMovieFilesOpenInEditorDocuments)
{
    const QString dir = plat::test::scratchDir() + "/edit";
    auto library = OVLFolderLibraryDouble::create(dir + "/Library");
    ASSERT_TRUE(library);
    OVLLibrary::setSharedLibrary(library);
    std::vector<int16_t> tone(44100 * 2);
    // A square wave: i / 50 is even for samples 0 to 49, giving -8000, and odd for 50 to 99,
    // giving 8000. With two channels that is 25 frames for each half, or 44100 / 50 = 882 Hz.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * ((i / 50) % 2 ? 1 : -1));
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.wav", 44100, 2, tone));
    // An extension no one declares: typed by what FFmpeg finds in it.
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.bin", 44100, 2, tone));

    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    QString message;
    for (const QString &name : {QStringLiteral("take.wav"), QStringLiteral("take.bin")})
        EXPECT_TRUE(documents.openDocument(dir + "/" + name, &message)) << message.toStdString();
    // The open editors are found as children of the main controller, which therefore owns them:
    // they go when it goes.
    const QList<QVAudioFileEditor *> editors = main->findChildren<QVAudioFileEditor *>();
    ASSERT_EQ(editors.size(), 2);
    QStringList opened;
    for (QVAudioFileEditor *e : editors) {
        ASSERT_TRUE(e->audioFileEditor());
        ASSERT_TRUE(e->window());
        EXPECT_TRUE(e->window()->isVisible());
        EXPECT_TRUE(documents.isDocumentWindow(e->window()));
        opened << QFileInfo(e->fileRef()->path()).fileName();
    }
    // Sorted because the order in which the children are found is not what is tested here. The
    // recent list below is compared unsorted, as there the order counts: the file opened last
    // stands first.
    opened.sort();
    EXPECT_EQ(opened, (QStringList{"take.bin", "take.wav"}));
    EXPECT_EQ(documents.recentDocuments(), (QStringList{dir + "/take.bin", dir + "/take.wav"}));

    // A closed document goes, and its window no longer counts.
    QPointer<QVAudioFileEditorWindow> closedWindow = editors[0]->window();
    editors[0]->close();
    // Deleted later, as the event loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(main->findChildren<QVAudioFileEditor *>().size(), 1);
    EXPECT_FALSE(closedWindow && documents.isDocumentWindow(closedWindow) && closedWindow->isVisible());
    // The controller goes first and takes the remaining editor with it, while the library that the
    // editor was opened with is still the shared one.
    main.reset();
    OVLLibrary::setSharedLibrary(nullptr);
}


// A sink loaded on the real sound server reaches the device-list observers on the main thread,
// by then with the new device in the list; unloading it does the same.
TEST_F(MainController, ASinkLoadedOnTheSoundServerGivesADeviceNoticeOnTheMainThread)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    // The sound server names the monitor source of a sink after the sink with .monitor added, so
    // the sink qv_shell_notice loaded below appears among the input devices under this name.
    const QString monitor = QStringLiteral("qv_shell_notice.monitor");
    const auto present = [&] {
        const auto devices = QVUtils::readInputDevices().devices;
        return std::any_of(devices.begin(), devices.end(), [&](const auto &d) { return d.uid == monitor; });
    };
    bool offMainThread = false;
    // One entry for each notice, telling whether the new device was in the list at that moment.
    // The list is read inside the observer, because reading it later could find a device that was
    // missing when the notice came.
    QList<bool> seen;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(QStringLiteral("kAudioHardwarePropertyDevices"), nullptr,
                                                         [&](const plat::Notification &) {
                                                             // Gathered with an or over all notices, so one
                                                             // delivery on a wrong thread is remembered even if
                                                             // later ones arrive on the right one.
                                                             offMainThread |= plat::test::currentThreadId()
                                                                              != mainThreadId;
                                                             seen << present();
                                                         }));
    // pactl prints the number of the module it has loaded. An empty answer means that loading
    // failed; otherwise the number is what the unloading below needs.
    const std::string module = devtest::sh("pactl load-module module-null-sink sink_name=qv_shell_notice");
    ASSERT_FALSE(module.empty());
    // Other tests change the shared server's devices too: wait for a notice that saw this one.
    EXPECT_TRUE(plat::test::runUntil([&] { return seen.contains(true); }));
    // Notices from before the sink appeared may have left false in the list, which would satisfy
    // the next wait at once. After clearing, only a notice received from here on can do so.
    seen.clear();
    devtest::sh("pactl unload-module " + module);
    EXPECT_TRUE(plat::test::runUntil([&] { return seen.contains(false); }));
    EXPECT_FALSE(offMainThread);
}

} // namespace

#include "ShellTests.moc"
