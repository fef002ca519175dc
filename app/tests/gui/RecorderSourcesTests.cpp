// The recorder window's sources against the private sound server: pruning, the user's sources
// coming back, devices and applications that come and go, and the capture service's absence.
#include "QVIdentity.h"
#include "RecorderWindowFixture.h"

#include "AudioCaptureService.h"
#include "IOService.h"
#include "QVCarbonProcessNotifier.h"
#include "QVUtils.h"
#include "ServerTestUtil.h"

#include <QCoreApplication>
#include <QComboBox>
#include <QProcess>
#include <QTest>

namespace {

using namespace std::chrono_literals;

// Removes the capture service for the life of the object.
struct NoCaptureService {
    // The registry is shared by the whole process, so the service is missing for everything in it
    // until the destructor puts it back.
    NoCaptureService() { plat::IORegistry::shared().unregisterClass(plat::kAudioCaptureServiceClass); }
    ~NoCaptureService()
    {
        auto &reg = plat::IORegistry::shared();
        // Clears the class first, so that registering cannot leave two services if one was added
        // meanwhile.
        reg.unregisterClass(plat::kAudioCaptureServiceClass);
        reg.registerService(std::make_shared<plat::AudioCaptureService>(plat::AudioCaptureService::Backend::Pulse));
    }
};

// Reduces each source to one identifying value: the device identifier, else the bundle identifier,
// else the process ID. A source for all applications becomes "AllAudio". Options are left out, so
// the tests compare those separately.
QVariantList deviceUIDs(const QVariantList &sources)
{
    QVariantList out;
    for (const QVariant &v : sources)
        out << v.toMap().value("AudioDeviceUID", v.toMap().value("BundleID", v.toMap().value("PID")));
    return out;
}

using RecorderSources = RecorderWindowTest;

// Each row gives the sources a session starts with and those left after validation. When pruning
// leaves nothing, the fallback is all applications' audio, or the default device if the capture
// service is missing.
TEST_F(RecorderSources, PruningKeepsWhatCanStillBeRecorded)
{
    // The test's own executable serves as a program that is sure to be running.
    const QString self = QCoreApplication::applicationFilePath();
    const QVariantMap micWithOptions = device("mic", "", {{"gain", 3}});
    const struct {
        const char *what;
        bool captureService;
        QVariantList sources;
        QVariantList expected;
    } cases[] = {
        {"a gone application leaves all applications' audio", true, {application("org.example.Gone")},
         {application("AllAudio")}},
        {"a running program stays", true, {application(self), application("org.example.Gone")}, {application(self)}},
        {"a device found by identifier keeps its options", true, {micWithOptions}, {micWithOptions}},
        {"a device found by name stays as it is", true, {device("old-uid", "Null Input")},
         {device("old-uid", "Null Input")}},
        {"an unknown device goes, the default device stays", true,
         {device("gone-uid", "Gone"), device(QV_DEFAULT_DEVICE_UID)}, {device(QV_DEFAULT_DEVICE_UID)}},
        {"a process source stays", true, {application(4242)}, {application(4242)}},
        {"all applications stay while the capture service is there", true, {application("AllAudio")},
         {application("AllAudio")}},
        {"without the capture service application sources go", false, {application("AllAudio"), device("mic")},
         {device("mic")}},
        {"without the capture service an empty session records the default device", false,
         {application("AllAudio"), application(self)}, {device(QV_DEFAULT_DEVICE_UID)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Lasts for one row: the service comes back when the optional goes out of scope. It is
        // declared before the session and controller, so it outlives both.
        std::optional<NoCaptureService> none;
        if (!c.captureService)
            none.emplace();
        auto s = session(c.sources);
        TestController controller(nullptr, s);
        // Other tests load and unload devices meanwhile: a device list read while one goes fails
        // and leaves the session alone, so the pruning is repeated until the list could be read.
        plat::test::runUntil([&] {
            // Validation comes before the comparison, so a row whose expected list equals its
            // starting list is still put through the pruning.
            controller.validateSourcesInSession(s);
            return deviceUIDs(s->sources()) == deviceUIDs(c.expected);
        }, 10000ms);
        // The wait's result is ignored on purpose: after a timeout this check prints both lists.
        EXPECT_EQ(deviceUIDs(s->sources()), deviceUIDs(c.expected));
        // value(0) of an empty list and a missing "Options" key both give an invalid variant, so
        // rows without options compare equal.
        EXPECT_EQ(s->sources().value(0).toMap().value("Options"), c.expected.value(0).toMap().value("Options"));
        EXPECT_EQ(controller.validatedSession(), s) << "the session object itself is pruned";
    }
}

// Writes a stored choice and has updateUserSources() turn it into the session's sources. An
// identifier match keeps the stored options; a match by name alone takes the device's current
// identifier and drops them.
TEST_F(RecorderSources, TheUsersSourcesComeBackByIdentifierOrName)
{
    const struct {
        const char *what;
        // A plain variant and not a list, so that a row can store a value of the wrong type.
        QVariant stored;
        QVariantList expected;
        QVariant options;
    } cases[] = {
        {"by identifier, with its options", QVariantList{device("mic", "Null Input", {{"gain", 2}})}, {device("mic")},
         QVariantMap{{"gain", 2}}},
        {"by name under the current identifier, without options",
         QVariantList{device("mic-before", "Null Input", {{"gain", 2}})}, {device("mic")}, QVariant()},
        {"all applications and the default device",
         QVariantList{application("AllAudio"), application("org.example.NotRunning"), device(QV_DEFAULT_DEVICE_UID)},
         {application("AllAudio"), device(QV_DEFAULT_DEVICE_UID)}, QVariant()},
        {"wrongly typed: nothing changes", QString("mic"), {device(QV_DEFAULT_DEVICE_UID)}, QVariant()},
        {"wrongly typed entries are skipped", QVariantList{5, "x", device("mic")}, {device("mic")}, QVariant()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = session({device(QV_DEFAULT_DEVICE_UID)});
        TestController controller(nullptr, s);
        // Written once the controller exists, so its construction cannot have used this value.
        appDefaults().setValue("UserSelectedSources", c.stored);
        const auto before = controller.sessionRecorder();
        // Repeated while a device list read fails because another test changes the devices.
        plat::test::runUntil([&] {
            controller.updateUserSources();
            return deviceUIDs(s->sources()) == deviceUIDs(c.expected);
        }, 10000ms);
        EXPECT_EQ(deviceUIDs(s->sources()), deviceUIDs(c.expected));
        EXPECT_EQ(s->sources().value(0).toMap().value("Options"), c.options);
        // The session starts on the default device, so a row that expects just that has no change
        // and no new recorder to show.
        if (deviceUIDs(c.expected) != QVariantList{QV_DEFAULT_DEVICE_UID}) {
            EXPECT_NE(controller.sessionRecorder(), before) << "a changed list gets a new recorder";
        }
        EXPECT_EQ(controller.sessionRecorder()->session(), s);
    }
}

// Follows one device through its life: present as recwin_a, unloaded and pruned, then loaded again
// as recwin_b with the same description. The preferences and the recorder must still hold the same
// session object at the end.
TEST_F(RecorderSources, AnUnloadedDeviceIsPrunedAndComesBackByNameUnderItsNewIdentifier)
{
    QVPreferencesController prefs;
    // pactl prints the index of the loaded module, which the unload below needs; an empty answer
    // means that nothing was loaded.
    std::string module = devtest::sh("pactl load-module module-null-source source_name=recwin_a "
                                     "description=RecwinMic");
    ASSERT_FALSE(module.empty());
    auto s = session({device("recwin_a", "RecwinMic", {{"gain", 1}})});
    TestController c(&prefs, s);
    // Wired as the main controller wires them.
    prefs.setDelegate(&c);
    prefs.setSessionRecorder(c.sessionRecorder());
    prefs.setSession(s);
    // Pruning changes the session itself, so this stored list is what remembers the device while
    // it is away.
    appDefaults().setValue("UserSelectedSources", s->sources());
    EXPECT_EQ(deviceUIDs(s->sources()), QVariantList{"recwin_a"});

    devtest::sh("pactl unload-module " + module);
    // The sound server's device list has to drop the source first; validated too early, the
    // session would still find it and keep it.
    ASSERT_TRUE(plat::test::runUntil([&] {
        const auto devices = QVUtils::readInputDevices().devices;
        return std::none_of(devices.begin(), devices.end(), [](const auto &d) { return d.uid == "recwin_a"; });
    }));
    // The only source is gone, so the session falls back to all applications' audio.
    EXPECT_EQ(deviceUIDs(c.validatedSession()->sources()), QVariantList{"AllAudio"});

    // Same description, different source name: the stored identifier no longer matches, so the
    // device can be found only by its name.
    module = devtest::sh("pactl load-module module-null-source source_name=recwin_b "
                         "description=RecwinMic");
    // The device-list notice arrives through the hardware forwarder.
    ASSERT_TRUE(plat::test::runUntil([&] { return deviceUIDs(s->sources()) == QVariantList{"recwin_b"}; }))
        << deviceUIDs(s->sources()).value(0).toString().toStdString();
    // The gain was stored for the old identifier, and a match by name does not carry it over.
    EXPECT_FALSE(s->sources().value(0).toMap().contains("Options"));
    EXPECT_EQ(prefs.session(), s);
    EXPECT_EQ(c.sessionRecorder()->session(), s);
    devtest::sh("pactl unload-module " + module);
    // The controller is declared after the preferences and so destroyed before them; this keeps
    // them from holding a pointer to a dead delegate. The other tests that set the delegate end
    // the same way.
    prefs.setDelegate(nullptr);
}

TEST_F(RecorderSources, AQuittingApplicationIsPruned)
{
    // A program of its own name, so that no other test's process matches it.
    const QString program = mRoot + "/recwin-source-app";
    // QFile::copy keeps the permissions, so the copy can be executed.
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    QProcess app;
    app.start(program, {"600"});
    ASSERT_TRUE(app.waitForStarted());
    // Looks at the processes now, so that the new program is known before a session names it.
    QVCarbonProcessNotifier::sharedNotifier()->poll();
    auto s = session({application(program), device("mic")});
    TestController c(nullptr, s);
    EXPECT_EQ(deviceUIDs(s->sources()), (QVariantList{program, "mic"}));
    app.kill();
    app.waitForFinished();
    // The session drops the program without a call from the test. The microphone remains, so no
    // fallback source is added.
    ASSERT_TRUE(plat::test::runUntil([&] { return deviceUIDs(s->sources()) == QVariantList{"mic"}; }));
}

} // namespace

namespace {

// Covers three things: the pop-ups show the session's sources in order, opening one fills it
// afresh, and both follow the recorder's recording state.
TEST_F(RecorderSources, PopUpsShowTheSessionsSourcesAndRefreshAsTheyOpen)
{
    QVPreferencesController prefs;
    auto s = session({device("mic"), application("AllAudio")});
    TestController c(&prefs, s);
    prefs.setDelegate(&c);
    prefs.setSessionRecorder(c.sessionRecorder());
    prefs.setSession(s);
    c.updateSourcePopUps();
    QComboBox *one = c.sourcePopUp(0);
    QComboBox *two = c.sourcePopUp(1);
    ASSERT_TRUE(one && two);
    EXPECT_GT(one->count(), 0);
    EXPECT_EQ(one->currentData().toMap().value("AudioDeviceUID"), "mic");
    EXPECT_TRUE(one->isEnabled());
    // Emptied by hand, so that entries found after the press can only come from the refill.
    one->clear();
    QTest::mousePress(one, Qt::LeftButton, {}, one->rect().center());
    EXPECT_GT(one->count(), 0) << "opening the pop-up refills it";
    EXPECT_EQ(one->currentData().toMap().value("AudioDeviceUID"), "mic");
    // Closes the list, so that no open pop-up is left to take the mouse events of later steps.
    one->hidePopup();
    QTest::mouseRelease(one, Qt::LeftButton, {}, one->rect().center());

    // While recording both pop-ups are disabled.
    c.sessionRecorder()->setRecording(true);
    // The state was set on the recorder itself; the pop-ups follow it without the test asking the
    // controller for an update.
    EXPECT_FALSE(one->isEnabled());
    EXPECT_FALSE(two->isEnabled());
    c.sessionRecorder()->setRecording(false);
    EXPECT_TRUE(one->isEnabled());
    prefs.setDelegate(nullptr);
}

// Nothing looks for applications while no list shows them and no source names one: an
// application started after the window was built is in the source pop-up as it opens.
TEST_F(RecorderSources, AnApplicationStartedSinceIsListedWhenThePopUpOpens)
{
    // A copy under its own name, so that no other running sleep passes for this application.
    const QString program = mRoot + "/recwin-late-app";
    ASSERT_TRUE(QFile::copy("/bin/sleep", program));
    const QString apps = qEnvironmentVariable("XDG_DATA_HOME") + "/applications";
    ASSERT_TRUE(QDir().mkpath(apps));
    // The desktop entry ties the program to an application: its Exec names the copy, and the file
    // name without ".desktop" is the identifier looked for in the pop-up.
    QFile desktop(apps + "/org.example.RecwinLate.desktop");
    ASSERT_TRUE(desktop.open(QIODevice::WriteOnly));
    desktop.write("[Desktop Entry]\nType=Application\nName=Recwin Late\nExec=" + program.toUtf8() + "\n");
    desktop.close();

    QVPreferencesController prefs;
    auto s = session({device("mic"), application("AllAudio")});
    TestController c(&prefs, s);
    prefs.setDelegate(&c);
    prefs.setSessionRecorder(c.sessionRecorder());
    prefs.setSession(s);
    c.updateSourcePopUps();
    // Lets queued work from the set-up run before the notifier's state is read.
    plat::test::processPendingEvents();
    QVCarbonProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier();
    EXPECT_FALSE(notifier->isWatched()) << "a device and all applications' audio name no process";
    EXPECT_FALSE(notifier->looksByItself());
    QComboBox *one = c.sourcePopUp(0);
    ASSERT_TRUE(one);
    // Reads the rows as they stand and refreshes nothing, so it can be used before and after the
    // opening. An application row carries its identifier as a plain string, while a device row
    // carries a map.
    const auto listed = [&] {
        for (int i = 0; i < one->count(); ++i)
            if (one->itemData(i) == "org.example.RecwinLate")
                return true;
        return false;
    };
    // The baseline: the desktop entry is already there, but its program has not been started, so
    // it is not listed.
    EXPECT_FALSE(listed());

    QProcess app;
    app.start(program, {"600"});
    ASSERT_TRUE(app.waitForStarted());
    // Nothing in the test polls or refreshes between the program's start and this press, so the
    // opening itself has to find the program.
    QTest::mousePress(one, Qt::LeftButton, {}, one->rect().center());
    EXPECT_TRUE(listed()) << "opening the pop-up looked for it";
    one->hidePopup();
    QTest::mouseRelease(one, Qt::LeftButton, {}, one->rect().center());
    app.kill();
    app.waitForFinished();
    prefs.setDelegate(nullptr);
}

// A program killed after the choice never quits: the next start records from the chosen source
// all the same.
TEST_F(RecorderSources, ASourceChosenInTheDrawerIsRecordedFromAfterAnEndWithoutQuitting)
{
    {
        // The inner scope ends the first controller without a quit. Whatever the next one knows of
        // the choice must have been stored when it was made.
        QVPreferencesController prefs;
        auto s = session({device(QV_DEFAULT_DEVICE_UID)});
        TestController c(&prefs, s);
        prefs.setDelegate(&c);
        prefs.setSessionRecorder(c.sessionRecorder());
        prefs.setSession(s);
        auto *popUp = c.window()->findChild<QComboBox *>("mSourcePopUp_One");
        ASSERT_TRUE(popUp);
        int row = -1;
        // The list is rebuilt on each try, because a device list read can fail while other tests
        // change the devices; row stays at -1 until the source turns up.
        ASSERT_TRUE(plat::test::runUntil([&] {
            c.updateSourcePopUps();
            for (int i = 0; i < popUp->count(); ++i)
                if (popUp->itemData(i, kQVPopUpRepresentedObjectRole).toMap().value("AudioDeviceUID") == "mic")
                    row = i;
            return row >= 0;
        }, 10000ms)) << "the services' null source is listed";
        popUp->setCurrentIndex(row);
        // setCurrentIndex() does not emit activated(), which Qt sends only for a user's choice, so
        // it is emitted by hand to reach the controller.
        emit popUp->activated(row);
        EXPECT_EQ(deviceUIDs(c.sessionRecorder()->session()->sources()), QVariantList{"mic"});
        prefs.setDelegate(nullptr);
    }
    // Built without preferences or a session, so its sources come from the stored choice. The
    // first session began on the default device, so "mic" here cannot be a default.
    TestController next;
    EXPECT_EQ(deviceUIDs(next.recordingSession()->sources()), QVariantList{"mic"});
    // The recorder is checked as well as the controller, since it is the recorder's session that a
    // take is made from.
    EXPECT_EQ(deviceUIDs(next.sessionRecorder()->session()->sources()), QVariantList{"mic"});
}

} // namespace
