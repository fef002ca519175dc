// The recorder window offscreen against the private sound server: building the window, its
// preferences, sources, format menu, record button and the timed recording.
#include "QVIdentity.h"
#include "RecorderWindowFixture.h"
#include "RingBufferFile.h"

#include "QVDrawerHandle.h"
#include "QVTimeView.h"
#include "QVLabeledProgressView.h"
#include "QVScrollingTextView.h"
#include "QVUtils.h"
#include "Clock.h"
#include "NotificationCenter.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLFormatters.h"
#include "QVFormatPresetsController.h"
#include "QVLibrarySaveAsPanel.h"
#include "QVSessionsController.h"

#include <QAbstractButton>
#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QComboBox>
#include <QAbstractItemView>
#include <QTextDocument>

namespace {

using RecorderWindow = RecorderWindowTest;

// SetUp() has removed these keys, so a preference found after construction was put there by the
// controller itself. The frame has to be stored before the controller is built, because it is
// applied during construction.
TEST_F(RecorderWindow, FirstLoadStoresItsPreferencesAndBringsAnOffScreenFrameBack)
{
    // Only the position is unusable here. The size equals the window's maximum, so a correct
    // result keeps 177 by 171 and replaces just the origin.
    appDefaults().setValue("NSWindow Frame Controller", "-30000 -30000 177 171");
    auto s = session({device(QV_DEFAULT_DEVICE_UID)});
    TestController c(nullptr, s);
    EXPECT_TRUE(appDefaults().contains("floatWindow"));
    EXPECT_TRUE(appDefaults().boolValue("floatWindow"));
    EXPECT_TRUE(appDefaults().boolValue("AnimateStatus"));
    EXPECT_TRUE(c.scrollingTextView()->animates());

    QVImageWindow *w = c.window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->maximumSize(), QSize(177, 171));
    EXPECT_EQ(w->minimumSize(), QSize(177, QVUtils::imageNamed("background").height() + 13));
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(w->geometry().topLeft(), visible.topLeft() + QPoint(25, 25));
    EXPECT_EQ(w->size(), QSize(177, 171)) << "the stored size is kept";
    ASSERT_TRUE(c.sessionRecorder());
    // Compares shared pointers, not contents: an equal copy would fail, and later edits to the
    // session would not reach the recorder.
    EXPECT_EQ(c.sessionRecorder()->session(), s) << "the recorder records the session itself, not a copy";
    EXPECT_EQ(c.recordingSession(), s);
    EXPECT_EQ(c.applicationIconName(), "QVP-icon");

    c.showWindow();
    EXPECT_TRUE(w->isVisible());
    screenshot(w, "recorder-idle");
    c.hide();
    EXPECT_FALSE(w->isVisible());
    // Hiding writes the frame back as "x y width height". With a screen whose usable area starts
    // at 0,0 the text is "25 25 177 171", so the corrected position replaces the off-screen one.
    EXPECT_EQ(appDefaults().stringValue("NSWindow Frame Controller"),
              QString("%1 %2 177 171").arg(visible.x() + 25).arg(visible.y() + 25));
}

} // namespace

namespace {

// Flattens a menu to text so that order, separators and check marks can be compared in one go: a
// separator becomes "-" and a checked item gets " *" after its title.
QStringList titles(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out << (a->isSeparator() ? QString("-") : a->text() + (a->isChecked() ? " *" : ""));
    return out;
}

// An unknown name gives an empty map, not an error, so a caller should first make sure that the
// preset exists.
QVariantMap presetSettings(const QString &name)
{
    for (const QVariant &v : QVFormatPresetsController::formatPresets())
        if (v.toMap().value(kQVPresetNameKey) == name)
            return v.toMap().value(kQVPresetSettingsKey).toMap();
    return {};
}

// Each row builds a fresh controller and splits its menu in two: as many leading entries as there
// are built-in presets, then a tail that must match exactly, so a stray or missing entry fails.
TEST_F(RecorderWindow, FormatMenuListsPresetsThenTheUsersThenCustom)
{
    QStringList builtIn;
    for (const QVariant &v : QVFormatPresetsController::formatPresets())
        builtIn << v.toMap().value(kQVPresetNameKey).toString();
    ASSERT_TRUE(builtIn.contains("MP3"));
    const QVariantMap mp3 = presetSettings("MP3");
    QVariantMap unmatchedMp3 = mp3;
    // Keeps the MP3 file type but changes the encoder settings, so the map no longer equals the
    // preset. The menu must then check Custom and still be able to name the format.
    unmatchedMp3.insert("encoderSettings", QVariantMap{{"odd", 1}});
    const QVariantMap mine{{kQVPresetNameKey, "Mine"}, {kQVPresetSettingsKey, QVariantMap{{"fileType", 1}}}};

    // Each expectedTail starts with "-", the separator that closes the built-in presets. The
    // user's presets, when there are some, add their own block and a second separator before
    // Custom.
    const struct {
        const char *what;
        QVariantMap recordSettings;
        QVariant customPresets;
        QStringList expectedTail;
    } cases[] = {
        {"a preset matches: it is on and Custom stays off", mp3, QVariant(), {"-", "Custom..."}},
        {"the user's presets follow a separator", mp3, QVariantList{mine}, {"-", "Mine", "-", "Custom..."}},
        {"unmatched settings name their format", unmatchedMp3, QVariant(),
         {"-", "Custom (" + OVLAudioFileWriterCatalogue::formatNameForFileType(kOVLFileTypeMP3) + ")... *"}},
        {"a file type without a format name has no parenthesis", QVariantMap{{"fileType", 7}}, QVariant(),
         {"-", "Custom... *"}},
        {"wrongly typed user presets are ignored", mp3, QString("Mine"), {"-", "Custom..."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the previous row's presets before the controller is made, so that the menu is
        // built from this row's value.
        appDefaults().setValue("CustomPresets", c.customPresets);
        auto s = session({device(QV_DEFAULT_DEVICE_UID)});
        s->setRecordSettings(c.recordSettings);
        TestController controller(nullptr, s);
        const QStringList menu = titles(controller.formatPresetsMenu());
        ASSERT_GE(menu.size(), builtIn.size() + c.expectedTail.size());
        QStringList head = menu.mid(0, builtIn.size());
        // Which preset is checked varies by row, so the marks are taken off before the names are
        // compared; the check mark has its own expectation below.
        for (QString &t : head)
            t.remove(" *");
        EXPECT_EQ(head, builtIn);
        EXPECT_EQ(menu.mid(builtIn.size()), c.expectedTail) << menu.join("|").toStdString();
        // The list is searched for the whole entry "MP3 *". It must be there for the three rows
        // that use the mp3 settings unchanged and absent for the unmatched settings and for file
        // type 7.
        EXPECT_EQ(menu.contains("MP3 *"), c.recordSettings == mp3);
    }
}

TEST_F(RecorderWindow, ChoosingAFormatGivesItToTheRecorderUnlessRecording)
{
    auto s = session({device(QV_DEFAULT_DEVICE_UID)});
    s->setRecordSettings(presetSettings("MP3"));
    TestController c(nullptr, s);
    // Stays null if no entry is titled exactly "AAC", and the assertion then stops the test before
    // the pointer is used.
    QAction *aac = nullptr;
    for (QAction *a : c.formatPresetsMenu()->actions())
        if (a->text() == "AAC")
            aac = a;
    ASSERT_TRUE(aac);
    aac->trigger();
    // Asks the controller for its recorder again after the trigger instead of holding an earlier
    // pointer, so the check is valid whether the recorder was updated or replaced.
    EXPECT_EQ(c.sessionRecorder()->settings().value("fileType"), presetSettings("AAC").value("fileType"));
}

// The picture can change by two routes: a notice that carries the modifier flags, and a background
// tickle that makes the controller query the keyboard. Both must give the same picture for the
// same keys.
TEST_F(RecorderWindow, RecordButtonAnnouncesWhatAClickWouldDo)
{
    TestController c(nullptr, session({device("mic")}));
    // Alt alone decides: with it the button offers the timed recording, with or without Shift, and
    // Shift by itself changes nothing.
    const struct {
        Qt::KeyboardModifiers held;
        const char *idle;
    } cases[] = {
        {Qt::NoModifier, "button_record"},
        {Qt::AltModifier, "button_timedrecord"},
        {Qt::ShiftModifier, "button_record"},
        {Qt::AltModifier | Qt::ShiftModifier, "button_timedrecord"},
    };
    for (const auto &k : cases) {
        // Active: the modifier notice carries the flags.
        plat::NotificationCenter::defaultCenter().post(kQVApplicationModifiersChangedNotification, nullptr,
                                                       {{"modifierFlags", int(k.held)}});
        EXPECT_EQ(c.recordButtonImageName(), k.idle);
        // An empty notice counts as no keys held. It also puts the plain picture back, so the
        // tickle below has to bring about the change itself and cannot pass on what the notice
        // left behind.
        c.modifiersChanged({});
        EXPECT_EQ(c.recordButtonImageName(), "button_record") << "no flags and none in the event";
        // Inactive: the tickle asks the keyboard.
        c.heldModifiers = k.held;
        plat::NotificationCenter::defaultCenter().post(kQVApplicationBackgroundTickleNotification);
        EXPECT_EQ(c.recordButtonImageName(), k.idle);
        // Releases the keys and ticks once more, so that the next row starts from the plain
        // picture.
        c.heldModifiers = Qt::NoModifier;
        c.backgroundTickle();
    }
}

TEST_F(RecorderWindow, StartFailuresShowTheirAlert)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    // Makes the library report a full disk for this one start. The override is lifted before the
    // checks, because the second controller below uses the same library and must fail for its
    // source, not for lack of space.
    mLibrary->setFreeBytesForTesting(0);
    c.start();
    mLibrary->setFreeBytesForTesting(std::nullopt);
    EXPECT_FALSE(c.isRecording());
    ASSERT_EQ(c.alerts.size(), 1);
    EXPECT_EQ(c.alerts[0], "Not Enough Space Available in the Library | Free up some space.");

    // A source that cannot be captured fails with the recorder's own status.
    auto bad = session({device("no-such-device-uid")});
    bad->setSources({device("no-such-device-uid")});
    TestController other(nullptr, bad);
    // The missing device is given to the recorder's session and to the recorder as well, so
    // start() meets it whichever of the two it reads.
    other.sessionRecorder()->session()->setSources({device("no-such-device-uid")});
    other.sessionRecorder()->setSources({device("no-such-device-uid")});
    other.start();
    ASSERT_EQ(other.alerts.size(), 1);
    EXPECT_TRUE(other.alerts[0].startsWith("Unexpected error:  ")) << other.alerts[0].toStdString();
    // The prefix is 19 characters long, counting its two trailing spaces, so mid(19) is the status
    // alone. toInt() gives 0 for text that is no number, so this also rejects an alert without a
    // numeric status.
    EXPECT_NE(other.alerts[0].mid(19).toInt(), 0);
}

// The private folder for the recording's scratch files replaced by a link: Record names the
// folder and says what is wrong with it, not a bare status number.
TEST_F(RecorderWindow, AScratchFolderThatIsALinkIsNamedAtRecord)
{
    // The cache path and the chosen scratch folder belong to the whole process, so both are
    // remembered here and put back before the checks.
    const QByteArray cache = qgetenv("XDG_CACHE_HOME");
    const QString chosen = RingBufferFile::scratchFolder();
    const QString linked = plat::test::scratchDir() + "/linked-cache";
    QDir().mkpath(linked + "/elsewhere");
    // The link sits exactly where the application's own folder would be, inside the substitute
    // cache folder, and leads to a real, empty folder whose contents can be inspected afterwards.
    ASSERT_TRUE(QFile::link(linked + "/elsewhere", linked + "/" QV_APP_ID));
    // The environment changes first and the scratch folder is reset after it, so that a folder
    // worked out from the cache path leads to the link.
    qputenv("XDG_CACHE_HOME", linked.toUtf8());
    RingBufferFile::setScratchFolder(QString());
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    c.start();
    // The outcome is copied into a local so that the recording can be stopped and the environment
    // restored before an assertion may leave the test. Otherwise a failure here would pass the
    // linked folder on to later tests.
    const bool recording = c.isRecording();
    if (recording)
        c.stop();
    qputenv("XDG_CACHE_HOME", cache);
    RingBufferFile::setScratchFolder(chosen);
    EXPECT_FALSE(recording);
    ASSERT_EQ(c.alerts.size(), 1);
    EXPECT_EQ(c.alerts[0], QString("Unable to record | The folder “%1/" QV_APP_ID "” is a symbolic link. Temporary items go "
                                   "only into a real folder of yours: remove the link, and a folder is made in its place.")
                               .arg(linked));
    EXPECT_TRUE(QDir(linked + "/elsewhere").isEmpty()) << "nothing went through the link";
}

TEST_F(RecorderWindow, AltStartWhileIdleOpensTheTimedRecording)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    int panels = 0;
    // The comma expression counts the call and then returns 0, so the panel is seen to open and is
    // cancelled at once.
    c.timedPanel = [&](QVTimedRecordingController &) { return ++panels, 0; };
    const auto before = c.sessionRecorder();
    // start() reads the keys through currentModifiers(), so they are set beforehand. With Alt held
    // it must go to the timed panel and not begin an ordinary recording.
    c.modifiers = Qt::AltModifier;
    c.start();
    EXPECT_EQ(panels, 1);
    EXPECT_EQ(c.sessionRecorder(), before) << "a cancelled panel changes nothing";
    EXPECT_FALSE(c.isRecording());
}

TEST_F(RecorderWindow, ATimedRecorderThatCannotBeMadeLeavesTheOldOneWorking)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    const auto before = c.sessionRecorder();
    // This panel stays installed for the whole test: it is accepted both times timedRecording() is
    // called. The first call fails only because recorderMaker returns null, and the second
    // succeeds once that is cleared.
    c.timedPanel = [](QVTimedRecordingController &panel) {
        panel.setUseCustomName(true);
        panel.setCustomName("Evening");
        panel.updateStartDate();
        return 1;
    };
    c.recorderMaker = [](const QVSession::Ptr &, const QDateTime &, const QDateTime &, bool) {
        return std::shared_ptr<QVSessionRecorder>();
    };
    c.timedRecording();
    // An assertion and not an expectation, because the rest of the test drives the old recorder
    // and means nothing if it was replaced.
    ASSERT_EQ(c.sessionRecorder(), before);
    EXPECT_EQ(c.alerts.size(), 1);
    // Nor does a replacement for a changed session that cannot be made leave the window without one.
    EXPECT_EQ(c.updateRecorder(), before);
    EXPECT_EQ(c.sessionRecorder(), before);
    // The old recorder still answers every command.
    c.recorderMaker = nullptr;
    // The preview command must reach the recorder that was kept: its mode changes, and turning the
    // preview off also stops the level updates that came with it.
    c.preview(true);
    EXPECT_EQ(before->previewMode(), OVLPreviewMode::LivePreview);
    c.preview(false);
    EXPECT_FALSE(c.levelUpdatesRunning());
    c.start();
    EXPECT_TRUE(c.alerts.size() == 1) << c.alerts.join(", ").toStdString();
    // Recording starts and ends asynchronously, so the test runs the event loop until both the
    // flag and the count agree. Checking the flag alone could move on before the controller has
    // counted the recording.
    ASSERT_TRUE(plat::test::runUntil([&] { return c.isRecording() && c.incompleteRecordingCount() == 1; }));
    c.stop();
    ASSERT_TRUE(plat::test::runUntil([&] { return !c.isRecording() && c.incompleteRecordingCount() == 0; }));

    // A timed recorder that can be made replaces the window's recorder, keeping the preview mode
    // and naming files after the custom name. That need not be `before` any more: a device that
    // came or went on the server while the window was idle gave it a new one.
    const auto idle = c.sessionRecorder();
    // Sets a mode that differs from the None restored at the end, so finding it on the new
    // recorder shows that it was carried over.
    idle->setPreviewMode(OVLPreviewMode::PlayThrough);
    c.timedRecording();
    ASSERT_NE(c.sessionRecorder(), idle);
    EXPECT_EQ(c.sessionRecorder()->previewMode(), OVLPreviewMode::PlayThrough);
    // The new recorder must report to this window, or its begin and finish would go unnoticed by
    // the controller.
    EXPECT_EQ(c.sessionRecorder()->delegate(), &c);
    // Accepting the panel edits the session itself: the custom name becomes the prefix, the suffix
    // counts up, and the options that would ask for a name or add the application's are off.
    EXPECT_EQ(s->prefix(), "Evening");
    EXPECT_EQ(s->fileSuffixType(), "INCREMENT");
    EXPECT_FALSE(s->specifyFileName());
    EXPECT_FALSE(s->includeAppName());
    EXPECT_TRUE(c.sessionRecorder()->startDate().isValid());
    // Takes back the schedule and the play-through before the controller goes out of scope, so
    // that nothing timed or audible is left over from this test.
    c.sessionRecorder()->setStartDate({});
    c.sessionRecorder()->setEndDate({});
    c.sessionRecorder()->setPreviewMode(OVLPreviewMode::None);
}

// An armed timed recording is pending: the window locks its sources and keeps the user's choice
// as it would for a recording, and a stop disarms it.
TEST_F(RecorderWindow, AnArmedTimedRecordingIsPendingUntilStopped)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    // Looked up by object name, so renaming the widget makes this null and the assertion stops the
    // test.
    auto *source = c.window()->findChild<QWidget *>("mSourcePopUp_One");
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->isEnabled());
    QStringList changes;
    // The state is read inside the handler, so the controller has to change it before it emits the
    // signal. A signal sent too early would record the old word.
    QObject::connect(&c, &QVController::stateChanged, [&](const QString &key) {
        if (key == "recordingOrPending")
            changes << (c.isRecordingOrPending() ? "pending" : "idle");
    });
    c.timedPanel = [](QVTimedRecordingController &panel) {
        // updateStartDate() comes last because it works from the start type and duration set
        // before it. The long duration keeps the start well ahead, so that only stop() can end the
        // pending state.
        panel.changeStartType(0);
        panel.startTimeView()->setDuration(3600);
        panel.updateStartDate();
        return 1;
    };
    c.timedRecording();
    EXPECT_TRUE(c.isRecordingOrPending());
    EXPECT_FALSE(c.isRecording());
    EXPECT_FALSE(source->isEnabled());
    // The key was removed in SetUp() and the test does not write it, so this list was stored by
    // the controller when the recording was armed.
    EXPECT_EQ(appDefaults().value("UserSelectedSources").toList(), s->sources());

    c.stop();
    EXPECT_FALSE(c.sessionRecorder()->isStartTimerArmed());
    EXPECT_FALSE(c.isRecordingOrPending());
    EXPECT_TRUE(source->isEnabled());
    // Exactly one notice for arming and one for stopping. A repeated or missing notice changes the
    // list and fails.
    EXPECT_EQ(changes, (QStringList{"pending", "idle"}));
}

// Changing a Saving preference or the user's sources while a timed recording is armed keeps the
// armed recorder: a new one would have dropped its start without a word.
TEST_F(RecorderWindow, AnArmedTimedRecordingOutlivesPreferenceAndSourceChanges)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    c.timedPanel = [](QVTimedRecordingController &panel) {
        panel.changeStartType(0);
        panel.startTimeView()->setDuration(3600);
        panel.updateStartDate();
        return 1;
    };
    c.timedRecording();
    const auto armed = c.sessionRecorder();
    ASSERT_TRUE(armed->isStartTimerArmed());
    // Kept for comparison below, since a recorder armed again with a later start would still pass
    // the check of its timer.
    const QDateTime start = armed->startDate();

    // On an idle recorder the same flip makes the controller build a new one, as the lossless
    // backing test shows. Here the armed one must survive it.
    s->setRecordLosslessBacking(!s->recordLosslessBacking());
    EXPECT_EQ(c.sessionRecorder(), armed) << "a Saving preference";
    // The stored sources now differ from the session's "mic", which gives deviceListChanged() a
    // real reason to rebuild the recorder. It has to hold back only because a start is armed.
    appDefaults().setValue("UserSelectedSources", QVariantList{device("Default Device")});
    c.deviceListChanged();
    EXPECT_EQ(c.sessionRecorder(), armed) << "the sources";
    EXPECT_TRUE(c.sessionRecorder()->isStartTimerArmed());
    EXPECT_EQ(c.sessionRecorder()->startDate(), start);
    EXPECT_TRUE(c.isRecordingOrPending());
    c.stop();
    EXPECT_FALSE(c.isRecordingOrPending());
}

// The pause button shows the recorder's "paused", whoever changed it; a click while nothing
// records pauses nothing.
TEST_F(RecorderWindow, ThePauseButtonShowsTheRecordersPausedState)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    auto *button = c.window()->findChild<QAbstractButton *>("mPauseButton");
    ASSERT_NE(button, nullptr);
    // Reads the property afresh on each call, so every check sees the picture of that moment.
    auto image = [&] { return button->property("imageName").toString(); };
    EXPECT_EQ(image(), "button_pause");
    button->click();
    EXPECT_FALSE(c.sessionRecorder()->isPaused());
    EXPECT_EQ(image(), "button_pause") << "a click while idle";
    // Goes straight to the recorder, which accepts a pause even while idle. The refusal seen above
    // therefore lies in the button's path, and the picture has to follow the recorder's state and
    // not the click.
    c.sessionRecorder()->pause();
    EXPECT_EQ(image(), "button_pause_pressed") << "paused from elsewhere";
    c.sessionRecorder()->resume();
    EXPECT_EQ(image(), "button_pause");
    c.sessionRecorder()->pause();
    // Stopping while paused must clear the pause as well, or the button would stay pressed into
    // the next recording.
    c.sessionRecorder()->stop();
    EXPECT_FALSE(c.sessionRecorder()->isPaused());
    EXPECT_EQ(image(), "button_pause") << "after a stop";
}

// A process that comes or goes is worth a rebuild of the sources and their pop-ups only when the
// pop-ups can list it or a source names it: on a machine that builds software, nearly every
// process is a compiler's.
TEST_F(RecorderWindow, OnlyProcessesThePopUpsListOrASourceNamesConcernTheSources)
{
    // Two sources to match against, one by identifier and one by process number. They are stored
    // as the user's choice; the session itself holds only "mic", so a match must come from here.
    appDefaults().setValue("UserSelectedSources", QVariantList{QVariantMap{{"BundleID", "/opt/chosen/player"}},
                                                               QVariantMap{{"PID", 4242}}});
    TestController c(nullptr, session({device("mic")}));
    const auto process = [](const QString &id, const QString &path, int pid) {
        return QVariantMap{{kQVAppBundleIdentifier, id}, {kQVAppPath, path}, {kQVAppProcessIdentifier, pid}};
    };
    // An identifier that is a path marks a program without a desktop entry. Such a program counts
    // only if a source names it: "/opt/chosen/player" matches by BundleID, and "/usr/bin/sleep"
    // matches only because its number is 4242. An empty identifier does not count.
    const struct {
        const char *what;
        QVariantMap process;
        bool concerns;
    } cases[] = {
        {"an application of a desktop entry", process("org.example.Player", "/usr/bin/player", 100), true},
        {"a program without one that no source names", process("/usr/bin/cc1plus", "/usr/bin/cc1plus", 101), false},
        {"a program a source names by its path", process("/opt/chosen/player", "/opt/chosen/player", 102), true},
        {"a program a source names by its number", process("/usr/bin/sleep", "/usr/bin/sleep", 4242), true},
        {"a process without an identifier", process("", "/usr/bin/true", 103), false},
    };
    for (const auto &k : cases)
        EXPECT_EQ(c.concernsSources(k.process), k.concerns) << k.what;
}

TEST_F(RecorderWindow, DisplayFollowsSourcesAndSettings)
{
    // Starts with an application as the single source, so the wires show the application side only
    // and the second icon stays hidden until a device joins it.
    auto s = session({application("AllAudio")});
    TestController c(nullptr, s);
    auto *wires = c.window()->findChild<QWidget *>("mSourceWiresImageView");
    ASSERT_TRUE(wires);
    EXPECT_EQ(wires->property("imageName").toString(), "drawer_switch_app");
    EXPECT_FALSE(c.window()->findChild<QWidget *>("mSourceOneIconImageView")->isHidden());
    EXPECT_TRUE(c.window()->findChild<QWidget *>("mSourceTwoIconImageView")->isHidden());
    // The sources change on the session alone, and updateGUI() then brings the wires and icons
    // into line with them.
    s->setSources({application("AllAudio"), device("mic")});
    c.updateGUI();
    EXPECT_EQ(wires->property("imageName").toString(), "drawer_switch_both");
    EXPECT_FALSE(c.window()->findChild<QWidget *>("mSourceTwoIconImageView")->isHidden());
    ASSERT_EQ(c.scrollingTextView()->messages().size(), 1);
    // The ticker's message is HTML. Passing it through a text document strips the markup, so that
    // it can be compared with the plain encoder description.
    QTextDocument shown;
    shown.setHtml(c.scrollingTextView()->messages().first());
    EXPECT_EQ(shown.toPlainText(), QVSessionAppExtensions::encoderDescription(*s));
    // The drawer's pop-ups and their lists are in the skin's nine-pixel face.
    auto *popUp = c.window()->findChild<QComboBox *>("mSourcePopUp_One");
    ASSERT_TRUE(popUp);
    EXPECT_EQ(popUp->font().pixelSize(), 9);
    EXPECT_EQ(popUp->view()->font().pixelSize(), 9);

    auto *handle = c.window()->findChild<QVDrawerHandle *>("mDrawerHandle");
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->property("imageName").toString(), "drawer_handle");
    // The handle's picture name is put together from two independent states: "_blue" while a
    // preview runs and "_inactive" while the application is not in front. The steps go through
    // inactive, then both, then neither.
    c.appActiveDidChange(false);
    EXPECT_EQ(handle->property("imageName").toString(), "drawer_handle_inactive");
    c.preview(true);
    EXPECT_EQ(handle->property("imageName").toString(), "drawer_handle_blue_inactive");
    EXPECT_TRUE(c.isPlaythrough());
    EXPECT_TRUE(c.levelUpdatesRunning());
    c.appActiveDidChange(true);
    c.preview(false);
    EXPECT_EQ(handle->property("imageName").toString(), "drawer_handle");
    EXPECT_FALSE(c.levelUpdatesRunning());

    // The float preference follows the defaults at once.
    appDefaults().setValue("floatWindow", false);
    EXPECT_FALSE(c.window()->isFloatingPanel());
    appDefaults().setValue("floatWindow", true);
    EXPECT_TRUE(c.window()->isFloatingPanel());
}

TEST_F(RecorderWindow, LosslessBackingChangesRebuildTheRecorderOnlyWhileItIsNotRunning)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    auto first = c.sessionRecorder();
    s->setRecordLosslessBacking(!s->recordLosslessBacking());
    auto second = c.sessionRecorder();
    EXPECT_NE(second, first);
    // Sets the flag by hand, which gives the controller a running recorder without capturing any
    // sound. It is cleared at the end, so the controller is not torn down with a recorder that
    // claims to run.
    second->setRunning(true);
    s->setRecordLosslessBacking(!s->recordLosslessBacking());
    EXPECT_EQ(c.sessionRecorder(), second);
    second->setRunning(false);
}

// The ticker's roll: as a message rises out and the next follows a band's height below, the two
// lines stand apart by at least three quarters of a line of blank screen, never run together; the saving
// bar lies in the band's lower part, 2 points above its bottom edge.
TEST_F(RecorderWindow, TheTickersLinesStandApartWhileTheyRoll)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    QVScrollingTextView *ticker = c.scrollingTextView();
    ASSERT_TRUE(ticker && !ticker->messages().isEmpty());
    const QRect band = ticker->geometry();
    const QRect bar = c.progressView()->geometry();
    // QRect::bottom() is the last row inside the rectangle, for both of them. If the band ends at
    // row 40, the bar ends at row 38 and, being 10 high, begins at row 29.
    EXPECT_EQ(bar.bottom(), band.bottom() - 2);
    EXPECT_EQ(bar.height(), 10);
    EXPECT_EQ(bar.left(), band.left() + 2);

    const QColor background = ticker->backgroundColor();
    // Runs of rows with ink, top to bottom, in one frame of the ticker.
    const auto inkRuns = [&] {
        const QImage image = ticker->grab().toImage();
        std::vector<std::pair<int, int>> runs;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            // Stops at the first pixel with ink, since one is enough to mark the row.
            for (int x = 0; x < image.width() && !ink; ++x) {
                const QColor p = image.pixelColor(x, y);
                // Adds up the differences of the three channels and asks for more than 60, so
                // faint edge smoothing does not count as ink: 20 on each channel gives 60 and is
                // background, 21 on each gives 63 and is ink.
                ink = std::abs(p.red() - background.red()) + std::abs(p.green() - background.green()) +
                          std::abs(p.blue() - background.blue()) > 60;
            }
            // A new run begins when the row above had no ink; otherwise the current run grows. Ink
            // in rows 3 to 5 and 9 to 10 gives the pairs (3, 5) and (9, 10).
            if (ink && (runs.empty() || runs.back().second != y - 1))
                runs.emplace_back(y, y);
            else if (ink)
                runs.back().second = y;
        }
        return runs;
    };
    // Freezes the clock so that the ticker moves only by the steps below and its frames do not
    // depend on how fast the machine is.
    plat::Clock::setFixedNow(QDateTime::fromSecsSinceEpoch(1800000000));
    const auto step = [&](double seconds) {
        // Moves the frozen clock first and then animates, so the ticker sees exactly that much
        // time pass: 0.05 is 50 milliseconds.
        plat::Clock::setFixedNow(QDateTime::fromMSecsSinceEpoch(plat::Clock::nowMSecs() + qint64(seconds * 1000)));
        ticker->animate();
    };
    // Gives the ticker its own messages again, now under the frozen clock, so that the roll begins
    // from a known moment.
    ticker->setMessages(ticker->messages());
    step(0.1);
    step(3.0); // centred and held
    const auto atRest = inkRuns();
    ASSERT_EQ(atRest.size(), 1u) << "one line at rest";
    // Both ends of a run are rows with ink, hence the 1. This is the height of the drawn letters,
    // the measure for the gap below.
    const int lineInk = atRest[0].second - atRest[0].first + 1;
    int bothSeen = 0;
    // 60 steps of 0.05 cover 3 seconds of ticker time, frame by frame, which has to take in a
    // change from one line to the next.
    for (int i = 0; i < 60; ++i) {
        step(0.05);
        const auto runs = inkRuns();
        ASSERT_LE(runs.size(), 2u);
        if (runs.size() == 2) {
            ++bothSeen;
            // Compares the blank rows between the lines with three quarters of a line, in whole
            // numbers. With 8 rows of ink, lines at rows 2 to 9 and 16 to 23 leave 16 - 9 - 1 = 6
            // blank rows, and 4 * 6 = 24 just meets 3 * 8 = 24.
            EXPECT_GE(4 * (runs[1].first - runs[0].second - 1), 3 * lineInk)
                << "frame " << i << ": the lines run together (" << runs[0].second << " / " << runs[1].first << ", a line "
                << lineInk << ")";
        }
    }
    // Without this the test would pass even if two lines were not once on screen together, as the
    // gap is checked only in such frames.
    EXPECT_GT(bothSeen, 0) << "the roll was seen";
    // The fixed time is shared by the whole process, so later tests need the real clock back.
    plat::Clock::clearFixedNow();
}

TEST_F(RecorderWindow, ReadoutsSavingBarAndOnAirIcon)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    auto *size = c.window()->findChild<QLabel *>("mSizeField");
    ASSERT_TRUE(size);
    c.updateStatus();
    EXPECT_EQ(size->text(), OVLByteCountFormatter().stringForObjectValue(qint64(1024))) << "sizes below 1024 show 1024";

    // Stop with nothing left to encode shows a full bar at once, in the ticker's place.
    c.stop();
    EXPECT_EQ(c.finishAmount(), 0u);
    EXPECT_FALSE(c.progressView()->isHidden());
    EXPECT_TRUE(c.scrollingTextView()->isHidden());
    EXPECT_FLOAT_EQ(c.progressView()->floatValue(), 1.0f);
    // With a finish amount of 0 there is no fraction to work out, so a further status update must
    // leave the bar full and not reset it.
    c.updateStatus();
    EXPECT_FLOAT_EQ(c.progressView()->floatValue(), 1.0f);
    // The bar gives way to the ticker only on the finish notice from this window's own recorder,
    // not when the encoding amount reaches its end.
    c.handleRecorderFinished(c.sessionRecorder().get());
    EXPECT_TRUE(c.progressView()->isHidden());
    EXPECT_FALSE(c.scrollingTextView()->isHidden());

    c.startStatusUpdates();
    EXPECT_EQ(c.applicationIconName(), "QVP-icon");
    QStringList icons;
    // Starting the updates leaves the normal icon in place; the first tick turns the sign on and
    // each later one flips it. Four ticks show two full cycles, and stopping must bring the normal
    // icon back.
    for (int i = 0; i < 4; ++i) {
        c.animateDockIcon();
        icons << c.applicationIconName();
    }
    EXPECT_EQ(icons, (QStringList{"QVS-OnAir-On", "QVS-OnAir-Off", "QVS-OnAir-On", "QVS-OnAir-Off"}));
    c.stopStatusUpdates();
    EXPECT_EQ(c.applicationIconName(), "QVP-icon");
}

} // namespace

namespace {

TEST_F(RecorderWindow, FinishNoticesOfOtherRecordersAndRecordingsWithoutAName)
{
    auto s = session({device("mic")});
    TestController c(nullptr, s);
    int quitAgain = 0;
    auto &center = plat::NotificationCenter::defaultCenter();
    // The guard ties the observer to this scope. It is declared after the counter that the handler
    // captures by reference, so it goes first and the handler cannot touch a counter that is gone.
    plat::ObserverGuard guard(center, center.addObserver(kQVApplicationTryToQuitAgain, nullptr,
                                                         [&](const plat::Notification &) { ++quitAgain; }));
    auto recorder = c.sessionRecorder();
    // Sets the recorder's flag and calls the controller's handlers directly, so the bookkeeping is
    // tested without sound. The flag comes first, so that the display update finds a recorder that
    // is recording.
    recorder->setRecording(true);
    c.handleRecorderDidBegin(recorder.get());
    EXPECT_EQ(c.incompleteRecordingCount(), 1);
    EXPECT_EQ(c.recordButtonImageName(), "button_recording");
    EXPECT_TRUE(c.statusUpdatesRunning());

    // Another recorder's end leaves the display alone; this window still has a recording.
    int other = 0;
    // The pointer serves only to identify the sender, so the address of any other object will do
    // for a foreign recorder.
    c.handleRecorderFinished(&other);
    EXPECT_EQ(c.recordButtonImageName(), "button_recording");
    EXPECT_TRUE(c.statusUpdatesRunning());
    EXPECT_EQ(quitAgain, 0);

    // The session asks for no name: no sheet, and the deferred quit may go on.
    recorder->setRecording(false);
    c.handleRecorderFinished(recorder.get());
    EXPECT_EQ(c.incompleteRecordingCount(), 0);
    EXPECT_EQ(c.librarySaveAsPanel(), nullptr);
    EXPECT_EQ(c.recordButtonImageName(), "button_record");
    EXPECT_FALSE(c.statusUpdatesRunning());
    EXPECT_EQ(quitAgain, 1);

    // Asking for a name but having captured nothing opens no sheet either.
    s->setSpecifyFileName(true);
    // A second begin and finish with no captured sound in between. The count must still return to
    // zero, as the second quit notice shows, or a deferred quit would wait forever.
    c.handleRecorderDidBegin(recorder.get());
    c.handleRecorderFinished(recorder.get());
    EXPECT_EQ(c.librarySaveAsPanel(), nullptr);
    EXPECT_EQ(quitAgain, 2);
}

TEST_F(RecorderWindow, MuteTogglesItsItemAndTheFinishUnchecksIt)
{
    TestController c(nullptr, session({device("mic")}));
    QAction item("Mute");
    // Three calls go on, off and on again, which leaves the item checked and the recorder muted
    // for the finish that follows.
    c.mute(&item);
    EXPECT_TRUE(item.isChecked());
    c.mute(&item);
    EXPECT_FALSE(item.isChecked());
    c.mute(&item);
    EXPECT_TRUE(c.sessionRecorder()->muted());
    // The finish unchecks the item but leaves the recorder muted, which is why the next call
    // without an item turns muting off and the one after turns it on.
    c.handleRecorderFinished(c.sessionRecorder().get());
    EXPECT_FALSE(item.isChecked());
    // A forwarded command without an item toggles the recorder itself.
    c.mute(nullptr);
    EXPECT_FALSE(c.sessionRecorder()->muted());
    c.mute(nullptr);
    EXPECT_TRUE(c.sessionRecorder()->muted());
    // Splitting and marking need a recording in progress and are refused while idle, whereas
    // starting is offered. A second argument of -1 refuses even that command.
    EXPECT_FALSE(c.validateMenuItem("split"));
    EXPECT_FALSE(c.validateMenuItem("markRecording"));
    EXPECT_TRUE(c.validateMenuItem("start"));
    EXPECT_FALSE(c.validateMenuItem("start", -1));
}

// The inner scope plays the first run and ends completely before the next controller exists, so
// the only way the session can reach it is through what onQuit() stored.
TEST_F(RecorderWindow, TheDefaultSessionStoredAtQuitIsRecordedFromAtTheNextStart)
{
    {
        QVPreferencesController prefs;
        auto s = session({device("mic")});
        s->setPrefix("Kept at quit");
        TestController c(&prefs, s);
        prefs.setDelegate(&c);
        prefs.setSessionRecorder(c.sessionRecorder());
        prefs.setSession(s);
        prefs.onQuit();
        // The controller was declared after the preferences and is destroyed before them, so the
        // delegate is withdrawn first. Otherwise the preferences would be left holding a pointer
        // to a controller that is gone.
        prefs.setDelegate(nullptr);
    }
    // Built without a session or preferences, so it must take up the stored default session by
    // itself.
    TestController next;
    EXPECT_EQ(next.recordingSession()->prefix(), "Kept at quit");
    EXPECT_EQ(next.sessionRecorder()->session()->prefix(), "Kept at quit");
    // Only the device identifiers are gathered, so other keys in a stored source do not affect the
    // comparison.
    QVariantList uids;
    for (const QVariant &v : next.recordingSession()->sources())
        uids << v.toMap().value("AudioDeviceUID");
    EXPECT_EQ(uids, QVariantList{"mic"});
}

} // namespace

namespace {

TEST_F(RecorderWindow, WronglyTypedStoredFramesAreIgnored)
{
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint fallback = visible.topLeft() + QPoint(25, 25);
    // A usable frame is four numbers, "x y width height", with a positive size. The first five
    // rows break that rule in different ways and get the default place and size. The last two are
    // valid, so their position is kept and only the size is limited: 999 by 999 shrinks to 177 by
    // 171, and 1 by 1 grows to 177 by 133.
    const struct {
        QVariant stored;
        QRect expected;
    } cases[] = {
        {5, QRect(fallback, QSize(177, 133))},
        {"a b c d", QRect(fallback, QSize(177, 133))},
        {"10 20 30", QRect(fallback, QSize(177, 133))},
        {QVariantList{1, 2, 3, 4}, QRect(fallback, QSize(177, 133))},
        {"10 20 0 -5", QRect(fallback, QSize(177, 133))},
        {QString("%1 %2 999 999").arg(visible.x() + 40).arg(visible.y() + 50),
         QRect(visible.topLeft() + QPoint(40, 50), QSize(177, 171))},
        {QString("%1 %2 1 1").arg(visible.x() + 40).arg(visible.y() + 50),
         QRect(visible.topLeft() + QPoint(40, 50), QSize(177, 133))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        appDefaults().setValue("NSWindow Frame Controller", c.stored);
        TestController controller(nullptr, session({device("mic")}));
        QRect expected = c.expected;
        // The window's least height depends on the background image, so an expected height below
        // it is raised. With a minimum of 140, an expected 133 becomes 140 while 171 stays as it
        // is.
        expected.setHeight(std::max(expected.height(), controller.window()->minimumHeight()));
        EXPECT_EQ(controller.window()->geometry(), expected);
    }
}

} // namespace

namespace {

TEST(LibrarySaveAsPanel, OnlyNamesThatCanBeFileNamesCanBeSaved)
{
    QWidget owner;
    owner.show();
    QVLibrarySaveAsPanel panel;
    // A value that is neither outcome of the sheet, so -1 later proves that the callback has not
    // run at all.
    int heard = -1;
    panel.beginSheetForWindow(&owner, [&](int code) { heard = code; });
    auto *name = panel.findChild<QLineEdit *>("name");
    auto *save = panel.findChild<QPushButton *>("save");
    ASSERT_TRUE(name && save);
    // Refused are blank names, the two dot names for folders, and anything with a slash, which
    // would lead out of the chosen folder. Dots inside a name are fine, as "Take 2.mp3" shows.
    const struct {
        const char *typed;
        bool saveable;
    } cases[] = {{"", false}, {"   ", false}, {"../Elsewhere", false}, {"a/b", false}, {"..", false},
                 {".", false}, {"Interview", true}, {"Take 2.mp3", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        name->setText(c.typed);
        EXPECT_EQ(save->isEnabled(), c.saveable);
    }
    name->setText("a/b");
    // Calls accept() directly, the way Return can reach it without the button. The disabled button
    // is therefore not enough: accept() has to check the name itself and keep the panel open for a
    // correction.
    panel.accept();
    EXPECT_EQ(heard, -1) << "Return does not save an impossible name";
    EXPECT_TRUE(panel.isVisible());
    name->setText("Interview");
    panel.accept();
    EXPECT_EQ(heard, 1);
}

} // namespace
