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
#include "QVMainController.h"
#include "QVPreferencesController.h"
#include "QVSession.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "TestSupport.h"

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QAction>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

plat::Defaults &defaults()
{
    return plat::Defaults::standard(kQVApplicationDefaultsDomain);
}

void useOwnConfigFolder()
{
    // Tests run side by side: each process keeps its defaults in a folder of its own.
    if (!qEnvironmentVariableIsSet("QV_SHELL_TEST_CONFIG")) {
        qputenv("QV_SHELL_TEST_CONFIG", "1");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(plat::test::scratchDir() + "/config"));
    }
}

struct Participant : QVTerminationParticipant {
    explicit Participant(QVTerminateReply r) : reply(r) {}
    QVTerminateReply applicationShouldTerminate() override
    {
        ++asked;
        return reply;
    }
    QVTerminateReply reply;
    int asked = 0;
};

TEST(DocumentController, QuitChainAsksTheMainControllerFirstThenTheActivityPanel)
{
    using R = QVTerminateReply;
    const struct {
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
    std::vector<int16_t> tone(4410 * 2);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t((i * 97) % 2000);
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.wav", 44100, 2, tone));
    ASSERT_TRUE(plat::test::writeWav16(dir + "/take.bin", 44100, 2, tone));
    QFile text(dir + "/notes.txt");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a recording\n");
    text.close();

    QVDocumentController documents;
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
        EXPECT_EQ(!error.isNull(), c.type.isEmpty()) << c.name.toStdString();
    }
}

TEST(DocumentController, FilesGoToTheirHandlersAndBadOnesChangeNothing)
{
    const QString dir = plat::test::scratchDir() + "/open";
    QDir().mkpath(dir);
    QStringList sessionsOpened, edited;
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
    locked.close();
    ::chmod(QFile::encodeName(locked.fileName()).constData(), 0);

    QString message;
    EXPECT_TRUE(documents.openDocument(dir + "/Morning.qvxs", &message));
    EXPECT_TRUE(documents.openDocument(dir + "/take.wav", &message));
    EXPECT_EQ(sessionsOpened, QStringList{dir + "/Morning.qvxs"});
    EXPECT_EQ(edited, QStringList{dir + "/take.wav"});

    for (const QString &bad : {dir + "/missing.qvxs", dir + "/junk.dat", dir})
    {
        message.clear();
        EXPECT_FALSE(documents.openDocument(bad, &message)) << bad.toStdString();
        EXPECT_FALSE(message.isEmpty());
    }
    // Root reads anything; the refusal is only seen by an ordinary user.
    if (::geteuid() != 0)
        EXPECT_FALSE(documents.openDocument(locked.fileName(), &message));
    EXPECT_EQ(sessionsOpened.size(), 1);
    EXPECT_EQ(edited.size(), 1);
    QVSessionLauncher::setOpener({});
}

TEST(DocumentController, LibraryPackagesShowTheLibraryAndOtherFilesAreHandedToIt)
{
    const QString dir = plat::test::scratchDir() + "/library";
    auto library = OVLFolderLibraryDouble::create(dir);
    ASSERT_TRUE(library);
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
        void setMeta(const QVariantMap &m, const OVLFileRef::Ptr &f) override { inner->setMeta(m, f); }
        std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &f) override { return inner->infoForFile(f); }
        bool renameTrack(const QVariantMap &t, const QString &b) override { return inner->renameTrack(t, b); }
        bool removeFile(const QVariantMap &t) override { return inner->removeFile(t); }
        QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &g) override { return inner->subGroupsInGroup(g); }
        void showWindow() override { ++shown; }
        void openFile(const OVLFileRef::Ptr &file, const QString &type) override
        {
            opened << (file ? file->path() : QString()) + "|" + type;
        }
    };
    auto recording = std::make_shared<Recording>();
    recording->inner = library;
    OVLLibrary::setSharedLibrary(recording);
    QDir().mkpath(dir + "/Mine.qvpl");
    QFile track(dir + "/Song.qvpt");
    ASSERT_TRUE(track.open(QIODevice::WriteOnly));
    track.close();

    QVDocumentController documents;
    EXPECT_TRUE(documents.openDocument(dir + "/Mine.qvpl"));
    EXPECT_TRUE(documents.openDocument(dir + "/Song.qvpt"));
    EXPECT_EQ(recording->shown, 1);
    EXPECT_EQ(recording->opened, QStringList{dir + "/Song.qvpt|" + kQVPackagedTrackFileType});
    OVLLibrary::setSharedLibrary(nullptr);
}

// ---- main controller -----------------------------------------------------------------------------

struct FakeRecorderWindow : QVRecorderWindow {
    bool recording = false;
    int incomplete = 0;
    bool visible = false;
    QStringList *log = nullptr;
    int starts = 0, stops = 0;
    bool isRecordingOrPending() const override { return recording; }
    int incompleteRecordingCount() const override { return incomplete; }
    bool isRecording() const override { return recording; }
    bool isFinishing() const override { return false; }
    void start() override
    {
        ++starts;
        recording = true;
    }
    void stop() override
    {
        ++stops;
        if (recording) {
            recording = false;
            ++incomplete; // saving goes on after the stop
        }
    }
    void pause() override {}
    void mark() override {}
    void mute() override {}
    void timedRecording() override {}
    void show() override
    {
        visible = true;
        if (log)
            *log << "recorder window shown";
    }
    void hide() override { visible = false; }
    bool isWindowVisible() const override { return visible; }
    QVPreferencesControllerDelegate *preferencesDelegate() override { return nullptr; }
    std::shared_ptr<QVSessionRecorder> sessionRecorder() const override { return nullptr; }
};

struct FakeUpdater : QVUpdateChecker {
    double interval = 0;
    bool automatic = false;
    bool profile = true;
    int backgroundChecks = 0;
    bool askedOnce = false;
    double updateCheckInterval() const override { return interval; }
    void setUpdateCheckInterval(double s) override { interval = s; }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool on) override { automatic = on; }
    void setSendsSystemProfile(bool on) override { profile = on; }
    void checkForUpdatesInBackground() override { ++backgroundChecks; }
    void checkForUpdates() override {}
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
    void SetUp() override
    {
        useOwnConfigFolder();
        defaults().remove("showWelcomeSplash");
    }
    // The main controller with a fake recorder window; the window is owned by the controller.
    std::unique_ptr<QVMainController> make(FakeRecorderWindow *&window, FakeUpdater *&updater)
    {
        auto main = std::make_unique<QVMainController>(documents, prefs, nullptr, defaults());
        // The real catalogue rebuild scans every plug-in on a thread that outlives a test.
        main->setCatalogueLauncher([this] { ++catalogueLaunches; });
        main->setRecorderWindowFactory([&window] {
            auto w = std::make_unique<FakeRecorderWindow>();
            window = w.get();
            return w;
        });
        auto u = std::make_unique<FakeUpdater>();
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
    int terminatingSet = 0, quits = 0, questions = 0, catalogueLaunches = 0;
    bool answerStopAndQuit = false;
};

TEST(UpdateInterval, SnapsToTheNearestScheduleTiesTakingTheShorter)
{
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
    EXPECT_EQ(updater->interval, 2147483647.0);

    QElapsedTimer clock;
    clock.start();
    main->finishedLaunching();
    ASSERT_TRUE(plat::test::runUntil([&] { return updater->backgroundChecks > 0; }));
    EXPECT_GE(clock.elapsed(), 1000);
    // Exactly one: the timer is not repeating, and a second launch notice does nothing.
    main->finishedLaunching();
    plat::test::runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(updater->backgroundChecks, 1);
    EXPECT_EQ(catalogueLaunches, 1);
}

TEST_F(MainController, NoSilentCheckWhenChecksAreScheduled)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    updater->askedOnce = true;
    updater->automatic = true;
    updater->interval = 90000;
    defaults().setValue("showWelcomeSplash", false);
    main->awakeFromNib();
    EXPECT_EQ(updater->interval, 86400.0);
    main->finishedLaunching();
    plat::test::runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(updater->backgroundChecks, 0);
}

TEST_F(MainController, WelcomeScreenRunsOnFirstLaunchOnlyBeforeTheWindowAndTheNotice)
{
    QStringList log;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationDidFinishLaunching, nullptr,
                                                         [&](const plat::Notification &) { log << "launched"; }));
    for (int launch = 0; launch < 2; ++launch) {
        FakeRecorderWindow *window = nullptr;
        FakeUpdater *updater = nullptr;
        auto main = make(window, updater);
        main->awakeFromNib();
        window->log = &log;
        // The welcome screen is modal: note it and close it from inside its loop.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (QDialog *w = main->welcomeWindow(); w && w->isVisible()) {
                log << "welcome";
                main->closeWelcomeWindow();
            }
        });
        poll.start(20);
        main->finishedLaunching();
        poll.stop();
    }
    EXPECT_EQ(log, (QStringList{"welcome", "recorder window shown", "launched", "recorder window shown", "launched"}));
    EXPECT_FALSE(defaults().boolValue("showWelcomeSplash"));
}

TEST_F(MainController, QuitWhileIdleEndsAtOnceWithoutAsking)
{
    FakeRecorderWindow *window = nullptr;
    FakeUpdater *updater = nullptr;
    auto main = make(window, updater);
    main->awakeFromNib();
    EXPECT_EQ(documents.applicationShouldTerminate(), QVTerminateReply::Now);
    EXPECT_EQ(questions, 0);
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
    EXPECT_EQ(window->stops, 1);
    EXPECT_TRUE(main->isTerminating());
    EXPECT_EQ(terminatingSet, 1);

    // A notice while the file is still being saved changes nothing.
    plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
    EXPECT_EQ(quits, 0);
    window->incomplete = 0;
    plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
    EXPECT_EQ(quits, 1);
}

TEST_F(MainController, StopAndQuitEndsAtOnceWhenNothingIsLeftToSave)
{
    struct Instant : FakeRecorderWindow {
        void stop() override { recording = false; }
    };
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

TEST(HotKey, OnlyControlShiftCombinationsOfOneKeyAreWanted)
{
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
        void setMeta(const QVariantMap &, const OVLFileRef::Ptr &) override {}
        std::optional<QVariantMap> infoForFile(const OVLFileRef::Ptr &) override { return {}; }
        bool renameTrack(const QVariantMap &, const QString &) override { return false; }
        bool removeFile(const QVariantMap &) override { return false; }
        QVariantMap subGroupsInGroup(const std::optional<QVariantMap> &) override { return {}; }
        bool updating() const override { return true; }
    };
    OVLLibrary::setSharedLibrary(std::make_shared<Busy>());
    main->startStopHotKey();
    EXPECT_FALSE(window->recording);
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
    std::vector<plat::ObserverGuard> guards;
    for (const QString &name : {QStringLiteral("kAudioHardwarePropertyDevices"),
                                QStringLiteral("kAudioHardwarePropertyDefaultInputDevice")})
        guards.emplace_back(center, center.addObserver(name, nullptr, [&, name](const plat::Notification &) {
                                heard << name;
                                threads.push_back(plat::test::currentThreadId());
                            }));
    std::thread hardware([&] {
        main->handleCoreAudioCallback(plat::fourcc("dev#"));
        main->handleCoreAudioCallback(plat::fourcc("dIn "));
        main->handleCoreAudioCallback(plat::fourcc("srat"));
    });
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
    const QVariantList entries{QVariantMap{{"localizedName", "Radio Voice"}, {"effects", QVariantList{}}},
                               QVariantMap{{"effects", QVariantList{}}},
                               QVariantMap{{"localizedName", "Warm"}, {"effects", QVariantList{}}}};
    ASSERT_TRUE(plat::writePropertyListFile(path, entries, plat::PlistFormat::XML));
    QMenu menu;
    main->addEffectsPresetsToMenu(&menu, path);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[0]->text(), "Radio Voice");
    EXPECT_EQ(menu.actions()[1]->text(), "Warm");
    QMenu none;
    main->addEffectsPresetsToMenu(&none, plat::test::scratchDir() + "/missing.plist");
    EXPECT_TRUE(none.actions().isEmpty());
}

} // namespace
