// The preferences window offscreen: pane sizes, the pane toolbar, the editor colours and the
// play-through menu against the private sound server.
#include "Defaults.h"
#include "NotificationCenter.h"
#include "OVLAudioRecorder.h"
#include "QVIdentity.h"
#include "QVMeters.h"
#include "QVPreferencesController.h"
#include "QVPreferencesToolbarController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionRecorder.h"
#include "QVUtils.h"
#include "RingBufferFile.h"
#include "ServerTestUtil.h"
#include "TestSupport.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QKeySequenceEdit>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

// Drives QVPreferencesController through its real window and checks what reaches the defaults
// store, the observers and delegates, the ring-buffer folder and the sound server. The store is
// the state the tests share: the fixture clears a list of keys before and after each test, and the
// hot key and scratch folder tests remove the extra keys they use. A second controller built after
// the first has stored its values plays the part of the next start. A menu choice takes two steps,
// setting the current index and then calling the controller's change method.
plat::Defaults &defaults()
{
    return plat::Defaults::standard(kQVApplicationDefaultsDomain);
}

// Keys are removed rather than set to blank values, because a missing key is what a first start
// looks like. A test that stores a key not listed here must remove it itself, or the next test in
// the process inherits it.
void clearDefaults()
{
    for (const char *key : {"editorSettings", "PlayThruDeviceUID", "PlayThruDeviceSourceID",
                            "PreferencesSelectedTabIdentifier", "ScrubDuration", "UserSelectedSources"})
        defaults().remove(QString::fromLatin1(key));
}

class Preferences : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests run side by side: each process keeps its defaults in a folder of its own.
        if (!qEnvironmentVariableIsSet("QV_PREFS_TEST_CONFIG")) {
            // The variable marks the process as set up, so later tests keep the folder the first
            // one chose. Both are set before clearDefaults, so that the clearing works on this
            // folder and not on the user's own settings.
            qputenv("QV_PREFS_TEST_CONFIG", "1");
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(plat::test::scratchDir()));
        }
        clearDefaults();
    }
    void TearDown() override { clearDefaults(); }
};

TEST_F(Preferences, ColoursResetOnFirstStartMergeAndStoreAsArgbStrings)
{
    {
        // Building the controller is enough to store the nine default colours, as SetUp has
        // removed the stored ones.
        QVPreferencesController prefs;
        const QVariantMap stored = defaults().dictionaryValue("editorSettings");
        EXPECT_EQ(stored.size(), 9);
        EXPECT_EQ(prefs.editorSettings().size(), 9);
        // The stored form is alpha first, then red, green and blue: FF, FF, FF, 00 is an opaque
        // yellow.
        EXPECT_EQ(stored.value("selectionColor").toString(), "#FFFFFF00");
        EXPECT_EQ(QVEditorSettingsSource::colorForKey(prefs.editorSettings(), "trackOneColor"),
                  QColor::fromRgbF(0.530728, 0.542986, 0.479391));

        QStringList heard;
        // The path names one colour inside editorSettings. The call below changes two, and the
        // observer must hear of fadeColor alone.
        const int token = prefs.addObserver("editorSettings.fadeColor",
                                            [&](const QString &path, const QVariant &, const QVariant &) { heard << path; });
        // Two colours of nine are given and merged into the rest: the count stays at nine and
        // trackTwoColor keeps its default.
        prefs.setEditorSettings({{"fadeColor", QColor(1, 2, 3)}, {"selectionColor", QColor(4, 5, 6)}});
        EXPECT_EQ(heard, QStringList{"editorSettings.fadeColor"});
        EXPECT_EQ(prefs.editorSettings().size(), 9);
        EXPECT_EQ(QVEditorSettingsSource::colorForKey(prefs.editorSettings(), "trackTwoColor"),
                  QColor::fromRgbF(0.473426, 0.49807, 0.54078));
        prefs.removeObserver(token);
        prefs.onQuit();
        // QColor(1, 2, 3) is opaque, so FF stands before 01, 02 and 03. The next controller reads
        // this string back into the same colour.
        EXPECT_EQ(defaults().dictionaryValue("editorSettings").value("fadeColor").toString(), "#FF010203");
    }
    {
        QVPreferencesController again;
        EXPECT_EQ(QVEditorSettingsSource::colorForKey(again.editorSettings(), "fadeColor"), QColor(1, 2, 3));
    }
    // Stored colours without a selection colour, or wrongly typed, give way to the defaults.
    for (const QVariantMap &bad : {QVariantMap{{"fadeColor", "#FF010203"}},
                                   QVariantMap{{"selectionColor", 7}, {"fadeColor", "#FF010203"}}}) {
        // The set is dropped whole, not mended: the valid fadeColor in both bad values is lost
        // too, and the nine defaults are written back to the store.
        defaults().setValue("editorSettings", bad);
        QVPreferencesController prefs;
        EXPECT_EQ(prefs.editorSettings(), QVPreferencesController::defaultEditorColors());
        EXPECT_EQ(defaults().dictionaryValue("editorSettings").size(), 9);
    }
    // SetUp removed this key and the test never writes it, so 1.0 is a default and not somebody's
    // choice.
    EXPECT_DOUBLE_EQ(defaults().doubleValue("ScrubDuration"), 1.0);
}

TEST_F(Preferences, ToolbarSelectsPanesAndOffersNoCustomisation)
{
    QVPreferencesController prefs;
    prefs.showPreferences();
    QVPreferencesToolbarController *bar = prefs.toolbarController();
    ASSERT_TRUE(bar);
    const QStringList panes{"GENERAL", "EDITOR", "SAVING", "SOURCE", "FORMAT", "EFFECTS"};
    EXPECT_EQ(bar->toolbar()->objectName(), "preferences_toolbar");
    EXPECT_EQ(bar->defaultItemIdentifiers(), panes);
    EXPECT_EQ(bar->allowedItemIdentifiers(), panes + QStringList{"NSToolbarFlexibleSpaceItem"});
    EXPECT_EQ(bar->itemForIdentifier("SCHEDULE"), nullptr);
    // Eight tabs stand behind six toolbar items, and in another order: EDITOR is tab 0 but item 1.
    // A position in one cannot serve as a position in the other, so panes go by identifier.
    EXPECT_EQ(prefs.tabView()->count(), 8);
    EXPECT_EQ(prefs.tabView()->widget(0)->objectName(), "EDITOR");
    EXPECT_EQ(prefs.tabView()->widget(1)->objectName(), "GENERAL");
    // With nothing stored the window opens on GENERAL, although that is the second tab.
    EXPECT_EQ(prefs.selectedTabIdentifier(), "GENERAL");
    EXPECT_EQ(prefs.playThroughDevicePopUp()->currentText(), "Default Output Device");
    for (const QString &id : panes) {
        QAction *a = bar->itemForIdentifier(id);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->icon().isNull()) << id.toStdString();
        // Triggering the action is what a click on the toolbar does; the controller and the
        // toolbar must then agree on the selected pane.
        a->trigger();
        EXPECT_EQ(prefs.selectedTabIdentifier(), id);
        EXPECT_EQ(bar->selectedItemIdentifier(), id);
#ifdef QV_SCREENSHOT_DIR
        QDir().mkpath(QV_SCREENSHOT_DIR);
        prefs.window()->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/%1.png").arg(id.toLower()));
#endif
    }
    // An unknown identifier changes nothing, so the last pane of the loop above stays selected.
    prefs.selectPaneWithIdentifier("NOPE");
    EXPECT_EQ(prefs.selectedTabIdentifier(), "EFFECTS");
    // isHidden() asks about the button itself, so unlike isVisible() it does not depend on whether
    // the window or its pane is showing.
    EXPECT_TRUE(prefs.window()->findChild<QPushButton *>("mOKButton")->isHidden());
    // The selected pane is looked for in the store after onQuit, and the next controller must open
    // on it.
    prefs.onQuit();
    EXPECT_EQ(defaults().stringValue("PreferencesSelectedTabIdentifier"), "EFFECTS");
    QVPreferencesController next;
    next.readyPreferences();
    EXPECT_EQ(next.selectedTabIdentifier(), "EFFECTS");
}

TEST_F(Preferences, PaneSizesKeepTheTopEdge)
{
    QVPreferencesController prefs;
    prefs.showPreferences();
    QWidget *w = prefs.window();
    // The toolbar's height depends on fonts and style, so the expected heights are written as a
    // sum with it instead of as fixed numbers.
    const int t = QVPreferencesToolbarController::toolbarHeight(w);
    EXPECT_GT(t, 0);
    prefs.selectPaneWithIdentifier("FORMAT");
    const int top = w->geometry().top();
    // 167 + 39 is 206, one more than the 205 expected once the details have been opened and closed
    // again. With a toolbar of 50 px the window goes from 256 to 500 and then to 255.
    EXPECT_EQ(w->height(), 167 + t + 39);
    EXPECT_EQ(w->width(), 405);
    auto *disclosure = w->findChild<QToolButton *>("mFormatDetailsDisclosureButton");
    ASSERT_TRUE(disclosure);
    disclosure->click();
    EXPECT_EQ(w->height(), t + 450);
    disclosure->click();
    EXPECT_EQ(w->height(), t + 205);
    // Heights change at the bottom edge only; the title bar must not jump under the pointer when a
    // pane or its details change.
    EXPECT_EQ(w->geometry().top(), top);

    prefs.selectPaneWithIdentifier("SOURCE");
    EXPECT_EQ(w->width(), 405);
    EXPECT_EQ(w->geometry().top(), top);
    prefs.selectPaneWithIdentifier("EFFECTS");
    // 480 is a lower limit: an effects tab 300 px wide gives a window of 480, one of 600 px gives
    // 600. The height is taken as it is, with no toolbar height added.
    EXPECT_EQ(w->width(), std::max(480, prefs.effectsTabSize().width()));
    EXPECT_EQ(w->height(), prefs.effectsTabSize().height());
}

// A window the user may resize gets the window manager's resize bar along its bottom edge; a
// pane whose size is set for it has no use for one.
TEST_F(Preferences, OnlyTheEffectsPaneCanBeResized)
{
    QVPreferencesController prefs;
    prefs.showPreferences();
    QWidget *w = prefs.window();
    auto *disclosure = w->findChild<QToolButton *>("mFormatDetailsDisclosureButton");
    ASSERT_TRUE(disclosure);
    // The order matters. FORMAT comes closed and then with its details, and GENERAL comes again
    // after EFFECTS, to show that the size is fixed anew once the resizable pane is left.
    const struct {
        const char *pane;
        bool details, resizable;
    } cases[] = {{"GENERAL", false, false}, {"EDITOR", false, false}, {"SAVING", false, false},
                 {"SOURCE", false, false},  {"FORMAT", false, false}, {"FORMAT", true, false},
                 {"EFFECTS", false, true},  {"GENERAL", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pane) + (c.details ? " with details" : ""));
        prefs.selectPaneWithIdentifier(c.pane);
        // The button belongs to the FORMAT pane and is clicked only while it shows. After the case
        // with details it stays checked, and the EFFECTS and GENERAL cases leave it so, because it
        // is out of sight there.
        if (disclosure->isChecked() != c.details && disclosure->isVisible())
            disclosure->click();
        if (c.resizable) {
            EXPECT_GT(w->maximumHeight(), w->height());
            EXPECT_GT(w->maximumWidth(), w->width());
        } else {
            // Equal minimum, actual and maximum sizes are what makes a window fixed, and the
            // window manager is told of it through them.
            EXPECT_EQ(w->minimumSize(), w->size());
            EXPECT_EQ(w->maximumSize(), w->size());
        }
    }
}

// The meters of the Saving pane run only in the session sheet: here they would be two dark bars
// that never move.
TEST_F(Preferences, EveryMeterShownRuns)
{
    QVPreferencesController prefs;
    prefs.showPreferences();
    for (const char *pane : {"GENERAL", "EDITOR", "SAVING", "SOURCE", "FORMAT", "EFFECTS"}) {
        prefs.selectPaneWithIdentifier(pane);
        // The search returns the meters of the hidden panes too, so each is asked whether it is
        // visible in the pane just selected.
        for (const QVPrefsGraphMeter *m : prefs.window()->findChildren<QVPrefsGraphMeter *>())
            if (m->isVisible())
                EXPECT_TRUE(prefs.metersRunning()) << pane << ": " << m->objectName().toStdString() << " stands still";
    }
    prefs.window()->hide();
}

TEST_F(Preferences, PlayThroughMenuListsSinksAndAChoiceClearsAStaleDataSource)
{
    // Declared before the controller, so the sink outlives it.
    devtest::NullSink second("sink_name=prefs_second");
    QVPreferencesController prefs;
    prefs.readyPreferences();
    QComboBox *menu = prefs.playThroughDevicePopUp();
    ASSERT_TRUE(menu);
    // Other tests load sinks of their own on the same server, so only ours are looked for. The
    // device layer hears of the new sink through the server's events.
    const auto listed = [menu] {
        QStringList uids;
        // Rows 0 and 1 are the default device and the separator; the real devices start at 2.
        for (int i = 2; i < menu->count(); ++i)
            uids << menu->itemData(i).toMap().value("AudioDeviceUID").toString();
        return uids;
    };
    // The menu is rebuilt on each try, as a sink that turns up later is not in the rows already
    // made.
    ASSERT_TRUE(plat::test::runUntil([&] {
        prefs.updatePlayThroughDeviceMenu();
        return listed().contains("test") && listed().contains("prefs_second");
    })) << listed().join(' ').toStdString();
    EXPECT_EQ(menu->itemText(0), "Default Output Device");
    EXPECT_FALSE(menu->itemData(1).isValid());

    int posted = 0;
    auto &centre = plat::NotificationCenter::defaultCenter();
    // The guard is declared after the counter its callback writes to, so the observer is gone
    // before the counter is.
    plat::ObserverGuard guard(centre, centre.addObserver(kQVPlayThroughDeviceChangedNotification, nullptr,
                                                         [&](const plat::Notification &) { ++posted; }));
    menu->setCurrentIndex(0);
    prefs.changePlayThroughDevice();
    EXPECT_EQ(defaults().stringValue("PlayThruDeviceUID"), QV_DEFAULT_DEVICE_UID);
    EXPECT_TRUE(defaults().contains("PlayThruDeviceSourceID"));
    // The whole map is compared, so the row is found only if its data holds this one key and
    // nothing more.
    const int chosen = menu->findData(QVariantMap{{"AudioDeviceUID", "prefs_second"}});
    menu->setCurrentIndex(chosen);
    prefs.changePlayThroughDevice();
    EXPECT_EQ(defaults().stringValue("PlayThruDeviceUID"), "prefs_second");
    // The source ID stored with the default device belongs to that device; kept beside another
    // device's UID it would name a source of the wrong one.
    EXPECT_FALSE(defaults().contains("PlayThruDeviceSourceID"));
    // One notification for the default device and one for prefs_second.
    EXPECT_EQ(posted, 2);
    // The separator carries no device: nothing stored, nothing posted.
    menu->setCurrentIndex(1);
    prefs.changePlayThroughDevice();
    EXPECT_EQ(posted, 2);

    prefs.updatePlayThroughDeviceMenu();
    EXPECT_EQ(menu->currentIndex(), menu->findData(QVariantMap{{"AudioDeviceUID", "prefs_second"}}));
    // A stored device that is gone selects the default.
    defaults().setValue("PlayThruDeviceUID", "gone");
    // Row 0 is expected although the store still names a device: with no row for "gone", the menu
    // falls back instead of showing no choice.
    prefs.updatePlayThroughDeviceMenu();
    EXPECT_EQ(menu->currentIndex(), 0);
}

} // namespace

namespace {

// Takes the recorder window's place as the controller's delegate. When asked, it makes a recorder
// from the controller's current session and keeps a share of it, so the test can tell whether the
// controller took over that very object.
struct RecorderWindow : QVPreferencesControllerDelegate {
    QVPreferencesController *prefs = nullptr;
    int recordersMade = 0, changes = 0;
    std::shared_ptr<QVSessionRecorder> last;
    void prefsChanged(QObject *) override { ++changes; }
    void updateGUI() override {}
    std::shared_ptr<QVSessionRecorder> updateRecorder() override
    {
        ++recordersMade;
        last = QVSessionRecorder::create(prefs->currentSession(), QDateTime(), QDateTime(), false, false);
        return last;
    }
};

TEST_F(Preferences, AChosenSourceReplacesTheRecorderWindowsRecorderAndIsRemembered)
{
    QVPreferencesController prefs;
    RecorderWindow delegate;
    // Set before the delegate is handed over, because updateRecorder follows this pointer without
    // a check.
    delegate.prefs = &prefs;
    prefs.setDelegate(&delegate);
    prefs.readyPreferences();
    QComboBox *first = prefs.sourcePopUp(0);
    ASSERT_TRUE(first);
    // The services' own null source: other tests' sinks and their monitors come and go.
    int device = -1;
    for (int i = 0; i < first->count(); ++i)
        if (first->itemData(i, kQVPopUpRepresentedObjectRole).toMap().value("AudioDeviceUID") == "mic")
            device = i;
    ASSERT_GE(device, 0);
    // No "None" for the first source.
    for (int i = 0; i < first->count(); ++i)
        EXPECT_NE(first->itemText(i), "None");
    first->setCurrentIndex(device);
    prefs.changeSource(first, 0);
    // A lower bound, as the exact number of requests is not the point; the next line checks that
    // the controller holds the latest recorder.
    EXPECT_GE(delegate.recordersMade, 1);
    EXPECT_EQ(prefs.sessionRecorder(), delegate.last);
    const QVariantList remembered = defaults().arrayValue("UserSelectedSources");
    ASSERT_FALSE(remembered.isEmpty());
    EXPECT_EQ(remembered.value(0).toMap().value("AudioDeviceUID"),
              first->itemData(device, kQVPopUpRepresentedObjectRole).toMap().value("AudioDeviceUID"));
    // The delegate was declared after the controller and is destroyed before it, so the controller
    // must let go of the pointer first.
    prefs.setDelegate(nullptr);
}

} // namespace

namespace {

// Keeps each report in order, so comparing the whole list also catches a key that is told twice.
struct HotKeyListener : QVHotKeyDelegate {
    QList<QKeySequence> heard;
    void hotKeyUpdated(const QKeySequence &keys) override { heard << keys; }
};

TEST_F(Preferences, AnEditedHotKeyIsStoredAndTold)
{
    defaults().remove("StartStopHotKey");
    QVPreferencesController prefs;
    HotKeyListener listener;
    prefs.setHotKeyDelegate(&listener);
    prefs.readyPreferences();
    auto *edit = prefs.window()->findChild<QKeySequenceEdit *>("mShortCutControl");
    ASSERT_TRUE(edit);
    const QKeySequence keys(Qt::CTRL | Qt::SHIFT | Qt::Key_R);
    edit->setKeySequence(keys);
    // Setting the sequence in code does not send editingFinished, which the widget sends after a
    // person's typing, so the test sends it itself.
    emit edit->editingFinished();
    EXPECT_EQ(listener.heard, QList<QKeySequence>{keys});
    EXPECT_EQ(QKeySequence(defaults().stringValue("StartStopHotKey")), keys);
    QVPreferencesController next;
    next.readyPreferences();
    EXPECT_EQ(next.window()->findChild<QKeySequenceEdit *>("mShortCutControl")->keySequence(), keys);
    // This key is not in the list clearDefaults removes.
    defaults().remove("StartStopHotKey");
}

// A scratch folder deep in the tree shows its own name at the field's end, its whole path as the
// field's tool tip.
TEST_F(Preferences, TheScratchFieldShowsTheFoldersNameAndTheWholePathAsItsTip)
{
    const QString deep = plat::test::scratchDir() + "/a folder with a long name/and another one below it/Scratch Folder";
    ASSERT_TRUE(QDir().mkpath(deep));
    QVPreferencesController prefs;
    prefs.setScratchPath(deep);
    prefs.selectPaneWithIdentifier("GENERAL");
    prefs.window()->show();
    plat::test::processPendingEvents();
    auto *field = prefs.window()->findChild<QLineEdit *>("mScratchPathField");
    ASSERT_TRUE(field);
    const QImage shot = prefs.window()->grab().toImage(); // the field places its text as it paints
    // The test proves something only if the path is too long for the field; a short one would show
    // its end anyway.
    ASSERT_GT(field->fontMetrics().horizontalAdvance(deep), field->width()) << "a path longer than the field";
    EXPECT_EQ(field->toolTip(), deep);
    // The character position is taken 6 px inside the right edge at mid height. It may miss the
    // end by one: a path of 100 characters passes with 99 or 100, while a field showing the path's
    // start gives a much smaller number.
    const int rightEnd = field->cursorPositionAt(QPoint(field->width() - 6, field->height() / 2));
    EXPECT_GE(rightEnd, int(deep.size()) - 1) << "the field ends at \"" << deep.left(rightEnd).toStdString() << "\"";
    QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
    shot.save(QStringLiteral(QV_SCREENSHOT_DIR "/preferences-scratch-field.png"));
    prefs.window()->hide();
    defaults().remove("QVScratchPath");
    // The engine keeps its folder apart from the defaults, so removing the key is not enough to
    // undo setScratchPath for the tests that follow.
    RingBufferFile::setScratchFolder(QString());
}

// The General pane's chooser: a folder sheet that starts in the stored folder, stores the chosen
// one and hands it to the engine; a cancel keeps what was stored. At the next start the
// ring-buffer files a killed run left in the folder go, and nothing else of the user's.
TEST_F(Preferences, TheScratchFolderIsChosenInAFolderSheetAndItsLeftoversGoAtTheNextStart)
{
    defaults().remove("QVScratchPath");
    const QString first = plat::test::scratchDir() + "/First Scratch";
    const QString second = plat::test::scratchDir() + "/Second Scratch";
    ASSERT_TRUE(QDir().mkpath(first));
    ASSERT_TRUE(QDir().mkpath(second));
    {
        QVPreferencesController prefs;
        // No stored value gives a null path, and the engine is left without a folder of its own.
        EXPECT_TRUE(prefs.scratchPath().isNull());
        EXPECT_TRUE(RingBufferFile::scratchFolder().isEmpty());
        prefs.selectPaneWithIdentifier("GENERAL");
        auto *choose = prefs.window()->findChild<QPushButton *>("chooseScratchFolder");
        auto *field = prefs.window()->findChild<QLineEdit *>("mScratchPathField");
        ASSERT_TRUE(choose && field);
        EXPECT_TRUE(field->text().isEmpty());
        prefs.window()->show();

        // A cancel stores nothing.
        choose->click();
        ASSERT_TRUE(prefs.scratchFolderPanel());
        EXPECT_EQ(prefs.scratchFolderPanel()->windowModality(), Qt::WindowModal);
        EXPECT_EQ(prefs.scratchFolderPanel()->parentWidget(), prefs.window());
        EXPECT_EQ(prefs.scratchFolderPanel()->fileMode(), QFileDialog::Directory);
        EXPECT_EQ(prefs.scratchFolderPanel()->labelText(QFileDialog::Accept), "Choose");
        prefs.scratchFolderPanel()->reject();
        EXPECT_FALSE(defaults().contains("QVScratchPath"));

        choose->click();
        ASSERT_TRUE(prefs.scratchFolderPanel() && prefs.scratchFolderPanel()->isVisible());
        prefs.scratchFolderPanel()->setDirectory(first);
        // This is the name field inside Qt's own dialog. Text left in it would count as the
        // selected name; empty, the choice is the directory set above.
        if (auto *name = prefs.scratchFolderPanel()->findChild<QLineEdit *>("fileNameEdit"))
            name->clear();
        // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the call
        // through the base class still runs the file dialog's version.
        static_cast<QDialog *>(prefs.scratchFolderPanel())->accept();
        EXPECT_EQ(defaults().stringValue("QVScratchPath"), first);
        EXPECT_EQ(prefs.scratchPath(), first);
        EXPECT_EQ(RingBufferFile::scratchFolder(), first);
        // The choice takes effect at once: the engine's storage path follows it without a restart.
        EXPECT_EQ(RingBufferFile::ringBufferStoragePath(), first);
        EXPECT_EQ(field->text(), first);

        // The sheet starts in the stored folder.
        choose->click();
        ASSERT_TRUE(prefs.scratchFolderPanel());
        // QFileInfo compares the files meant, so two spellings of the same folder count as equal.
        EXPECT_EQ(QFileInfo(prefs.scratchFolderPanel()->directory().absolutePath()), QFileInfo(first));
        prefs.scratchFolderPanel()->reject();
        prefs.setScratchPath(QString());
        EXPECT_EQ(prefs.scratchPath(), first) << "no path is ignored";
        prefs.setScratchPath(second);
        EXPECT_EQ(RingBufferFile::scratchFolder(), second);
        prefs.window()->hide();
    }
    // A killed run's queue files, and the user's own files beside them.
    for (const char *name : {"ringBufferFile1", "ringBufferFile2", "Take.aif"}) {
        // The files stay empty, as the clean-up is tested by name: the two ringBufferFile names
        // must go and Take.aif must stay.
        QFile f(second + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Empties the engine's folder, so that the one found below can come only from the stored path.
    RingBufferFile::setScratchFolder(QString());
    {
        // Building the controller reads the stored folder, hands it to the engine and clears out
        // the leftovers; no window is opened for it.
        QVPreferencesController next;
        EXPECT_EQ(RingBufferFile::scratchFolder(), second);
        EXPECT_FALSE(QFileInfo::exists(second + "/ringBufferFile1"));
        EXPECT_FALSE(QFileInfo::exists(second + "/ringBufferFile2"));
        EXPECT_TRUE(QFileInfo::exists(second + "/Take.aif"));
    }
    // A stored value of another type is no path.
    defaults().setValue("QVScratchPath", 7);
    {
        // The folder in use before was the second one, so an empty folder here shows that a
        // wrongly typed value does not leave the old one in force.
        QVPreferencesController typed;
        EXPECT_TRUE(typed.scratchPath().isNull());
        EXPECT_TRUE(RingBufferFile::scratchFolder().isEmpty());
    }
    defaults().remove("QVScratchPath");
}

} // namespace

namespace {

// The sink index the sound server lists for a sink name.
std::string sinkIndex(const std::string &name)
{
    // awk compares the whole second column, so a name that merely begins with the one sought does
    // not match. The result is empty when the sink is not listed.
    return devtest::sh("pactl list short sinks | awk -v n='" + name + "' '$2 == n { print $1 }'");
}

// True when a stream is connected to the named sink. The server lists streams with the sink's
// index and not its name, so the name is looked up first: if the sink is number 3, a stream row
// with 3 in its second column counts.
bool previewPlaysOn(const std::string &sink)
{
    const std::string index = sinkIndex(sink);
    // A sink that is not listed counts as silent, and the streams are then not searched with an
    // empty index.
    return !index.empty()
           && !devtest::sh("pactl list short sink-inputs | awk -v s='" + index + "' '$2 == s'").empty();
}

TEST_F(Preferences, AChosenPlayThroughDeviceMovesThePreviewStream)
{
    devtest::NullSink second("sink_name=prefs_moved");
    QVPreferencesController prefs;
    prefs.readyPreferences();
    // The preview plays through a recorder, so one is made before play-through is switched on.
    prefs.updateRecorder();
    ASSERT_TRUE(prefs.sessionRecorder());
    QComboBox *menu = prefs.playThroughDevicePopUp();
    ASSERT_TRUE(plat::test::runUntil([&] {
        prefs.updatePlayThroughDeviceMenu();
        return menu->findText("prefs_moved", Qt::MatchContains) >= 0
               || menu->findData(QVariantMap{{"AudioDeviceUID", "prefs_moved"}}) >= 0;
    }));
    // The preview starts on the other sink, so that the later choice has to move a running stream
    // and not merely start one in the right place.
    menu->setCurrentIndex(menu->findData(QVariantMap{{"AudioDeviceUID", "test"}}));
    prefs.changePlayThroughDevice();
    prefs.setPlaythrough(true);
    ASSERT_TRUE(prefs.isPlaythrough());
    ASSERT_TRUE(plat::test::runUntil([] { return previewPlaysOn("test"); }));

    menu->setCurrentIndex(menu->findData(QVariantMap{{"AudioDeviceUID", "prefs_moved"}}));
    prefs.changePlayThroughDevice();
    // Both halves are needed: a second stream on the new sink with the first still on the old one
    // would be no move. The wait allows for the server's delay.
    EXPECT_TRUE(plat::test::runUntil([] { return previewPlaysOn("prefs_moved") && !previewPlaysOn("test"); }));
    // Switched off while both sinks still exist, since prefs_moved goes at the end of the test.
    prefs.setPlaythrough(false);
}

} // namespace
