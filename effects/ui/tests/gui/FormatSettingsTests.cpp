// The audio settings view and the format and graph presets over the real encoders, their views
// and the defaults file.
#include "Defaults.h"
#include "FourCC.h"
#include "NotificationCenter.h"
#include "OVLAudioConverter.h"
#include "OVLAudioConverterViews.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioSettingsView.h"
#include "QVFormatPresetsController.h"
#include "QVSaveRecordingPresetPanel.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>

#include <gtest/gtest.h>

using plat::test::runUntil;

namespace {

// Drives the audio settings view and the preset controllers through real widgets and checks what
// they announce, show and store. The view tests listen through a recording delegate and the
// notification center. The preset tests give a controller a source that supplies the current
// settings and takes the ones applied to it, then read the pop-up, label and buttons. Custom
// presets live in one defaults domain shared by these tests, so the fixture and the wrong-shape
// test clear that key. Modal questions are answered by a timer that has to be started before the
// call that raises them.
constexpr uint32_t kAIFF = plat::fourcc("AIFF"), kM4A = kOVLFileTypeM4A, kMP3 = kOVLFileTypeMP3;

// Before anything reads the defaults: a private configuration folder.
const bool kPrivateConfig = [] {
    // Runs while namespace-scope constants are initialised, ahead of the test bodies; the bool
    // only gives the lambda a result to store. Without it, the tests that remove and overwrite the
    // custom presets would do so in the configuration of whoever runs them.
    qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + QStringLiteral("/config")).toUtf8());
    return true;
}();

// Copies the view's settings at the moment of each call, so a test can check both how often the
// view spoke and whether its settings were already final when it did.
struct SettingsDelegate : OVLAudioSettingsViewDelegate {
    std::vector<QVariantMap> heard;
    void settingsViewChanged(OVLAudioSettingsView *view) override { heard.push_back(view->settings()); }
};

// Each item carries a map whose "value" entry is the file type. Returns -1 if no item has the
// type, which choose() turns into a failure.
int indexOfType(QComboBox *popUp, uint32_t type)
{
    for (int i = 0; i < popUp->count(); ++i)
        if (popUp->itemData(i).toMap().value("value").toUInt() == type)
            return i;
    return -1;
}

// Acts like a user's choice: QComboBox emits activated only for user interaction, so after
// setCurrentIndex the signal is emitted by hand. The ASSERT leaves only this helper, not the
// calling test, so callers check the resulting file type themselves.
void choose(OVLAudioSettingsView &view, uint32_t type)
{
    const int i = indexOfType(view.fileTypePopUp(), type);
    ASSERT_GE(i, 0) << type;
    view.fileTypePopUp()->setCurrentIndex(i);
    emit view.fileTypePopUp()->activated(i);
}

TEST(AudioSettingsView, StartsAtAiffAndRemembersEachTypesSettingsWhileSwitching)
{
    OVLAudioConverterViews::install();
    OVLAudioSettingsView view;
    EXPECT_EQ(view.fileType(), kAIFF);
    EXPECT_EQ(view.settings().value("fileType").toUInt(), kAIFF);
    ASSERT_NE(view.formatSettingsView(), nullptr) << "the AIFF encoder's settings view";
    EXPECT_EQ(view.fileTypePopUp()->currentData().toMap().value("value").toUInt(), kAIFF);

    SettingsDelegate d;
    view.setDelegate(&d);
    choose(view, kMP3);
    ASSERT_EQ(view.fileType(), kMP3);
    ASSERT_EQ(d.heard.size(), 1u);
    QVariantMap mp3 = view.settings().value("encoderSettings").toMap();
    // If the encoder already started at 192000, the change below would alter nothing and the later
    // checks would prove nothing.
    ASSERT_NE(mp3.value("bitRate").toInt(), 192000);
    mp3["bitRate"] = 192000;
    // Changes the encoder behind the view's back, so the announcement has to travel from the
    // converter through the view to the delegate.
    view.converter()->setSettings(mp3);
    const QVariantMap changed = view.settings();
    EXPECT_EQ(changed.value("encoderSettings").toMap().value("bitRate").toInt(), 192000);
    EXPECT_EQ(d.heard.back(), changed) << "an encoder change is announced";
    // Kept only to compare addresses after the switch; it is not dereferenced.
    QWidget *mp3View = view.formatSettingsView();

    choose(view, kM4A);
    EXPECT_EQ(view.fileType(), kM4A);
    EXPECT_NE(view.formatSettingsView(), mp3View);
    choose(view, kMP3);
    EXPECT_EQ(view.settings(), changed) << "MP3 comes back with its changed bit rate";
    // The delegate was declared after the view and is therefore destroyed first; clearing it keeps
    // the view from holding a dangling pointer during its own destruction.
    view.setDelegate(nullptr);
}

TEST(AudioSettingsView, SetSettingsAnnouncesOnceWithTheFinalSettings)
{
    OVLAudioConverterViews::install();
    OVLAudioSettingsView view;
    SettingsDelegate d;
    view.setDelegate(&d);
    int posted = 0;
    // Declared after the counter, so the guard goes out of scope before the variable its lambda
    // refers to.
    plat::ObserverGuard guard(plat::NotificationCenter::defaultCenter(),
                              plat::NotificationCenter::defaultCenter().addObserver(
                                  kOVLAudioSettingsViewChangedNotification, &view, [&](const auto &) { ++posted; }));
    // The same view takes all the presets in turn, so each one has to replace the file type and
    // encoder settings left by the one before. Announcing those two changes separately would give
    // a count of 2.
    for (const QVariant &v : QVFormatPresetsController::formatPresets()) {
        const QVariantMap settings = v.toMap().value(kQVPresetSettingsKey).toMap();
        SCOPED_TRACE(v.toMap().value(kQVPresetNameKey).toString().toStdString());
        d.heard.clear();
        posted = 0;
        view.setSettings(settings);
        EXPECT_EQ(posted, 1);
        ASSERT_EQ(d.heard.size(), 1u);
        EXPECT_EQ(d.heard[0], settings) << "the delegate hears only the end state";
        EXPECT_EQ(view.settings(), settings);
        // A view that came out of setSettings with this flag cleared would leave later edits
        // unannounced.
        EXPECT_TRUE(view.shouldPostNotifications());
    }
    // Without either key the view only refreshes and announces.
    const QVariantMap before = view.settings();
    d.heard.clear();
    posted = 0;
    view.setSettings({});
    EXPECT_EQ(view.settings(), before);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(d.heard.size(), 1u);
    view.setDelegate(nullptr);
}

TEST(AudioSettingsView, PopUpItemsNeedValueAndNameAndNotApplicableOnesAreDisabled)
{
    OVLAudioSettingsView view;
    QComboBox popUp;
    view.updatePopUp(&popUp, {QVariantMap{{"value", 1}, {"localizedName", "One"}},
                              QVariantMap{{"value", 2}, {"localizedName", "Two"}, {"applicable", false}},
                              QVariantMap{{"localizedName", "no value"}}, QVariantMap{{"value", 3}},
                              QStringLiteral("not a dictionary"),
                              QVariantMap{{"value", 4}, {"localizedName", "Four"}, {"selected", true}},
                              QVariantMap{{"value", 5}, {"localizedName", "Five"}, {"applicable", true}}});
    // Of the seven entries, those with values 1, 2, 4 and 5 remain. The entry without a value, the
    // one without a name and the plain string are dropped.
    ASSERT_EQ(popUp.count(), 4);
    // QComboBox has no per-item enabled state of its own; it sits on the items of the standard
    // model behind it.
    auto *model = qobject_cast<QStandardItemModel *>(popUp.model());
    // A missing "applicable" counts as true: only "Two", which says false, is disabled.
    const bool enabled[] = {true, false, true, true};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(model->item(i)->isEnabled(), enabled[i]) << popUp.itemText(i).toStdString();
    EXPECT_EQ(popUp.currentText(), "Four");
    EXPECT_TRUE(popUp.isEnabled());
    // With no entries the old items go and the whole pop-up is disabled, not just its items.
    view.updatePopUp(&popUp, {});
    EXPECT_EQ(popUp.count(), 0);
    EXPECT_FALSE(popUp.isEnabled());
}

// ---- presets ---------------------------------------------------------------------------------

struct FixedSource : QVSelectedPresetSource {
    QVariantMap settings;
    std::vector<QVariantMap> applied;
    QVariantMap selectedPresetForPresetController(QVFormatPresetsController *) override { return settings; }
    void presetsController(QVFormatPresetsController *, const QVariantMap &s) override
    {
        // The log keeps every application, while the settings are overwritten so that the
        // controller's next query finds the chosen preset as the current one.
        applied.push_back(s);
        settings = s;
    }
};

// An unknown name yields an empty map rather than a failure, so names passed here must match the
// built-in presets exactly.
QVariantMap builtInSettings(const QString &name)
{
    for (const QVariant &v : QVFormatPresetsController::formatPresets())
        if (v.toMap().value(kQVPresetNameKey) == name)
            return v.toMap().value(kQVPresetSettingsKey).toMap();
    return {};
}

// Derives the description from the name, so "Mine" must show as "Mine described" in the label.
QVariantMap preset(const QString &name, const QVariantMap &settings)
{
    return {{kQVPresetNameKey, name}, {kQVPresetDescriptionKey, name + " described"}, {kQVPresetSettingsKey, settings}};
}

// A controller wired to its own source and controls. The controller is declared last and so
// destroyed first, while the widgets and the source it was given still exist.
struct Presets {
    FixedSource source;
    QComboBox popUp;
    QLabel description;
    QPushButton save, remove;
    QVFormatPresetsController controller;
    Presets()
    {
        // Has to come before loadPresets, or presets saved by an earlier test would be loaded into
        // this one. Constructing a second fixture clears the stored list again.
        plat::Defaults::standard(kQVPresetsDefaultsDomain).remove(kQVCustomPresetsKey);
        controller.loadPresets();
        controller.setDelegate(&source);
        controller.setControls(&popUp, &description);
        controller.setSaveButton(&save);
        controller.setDeleteButton(&remove);
    }
};

// Presses a button of the next modal alert, whenever it shows.
void answerAlert(const QString &button)
{
    // Start this before raising the alert: an alert that runs its own event loop keeps the caller
    // waiting, and only the timer can then press the button. The timer has no parent and frees
    // itself after the click.
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, button] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // No modal widget yet, or one that is not a message box: the timer stays alive and looks
        // again 10 ms later.
        if (!box)
            return;
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button) {
                // Deletion is deferred to the event loop, so the timer and the captured button
                // text stay valid while this handler runs.
                timer->deleteLater();
                b->click();
                return;
            }
    });
    timer->start(10);
}

TEST(FormatPresets, SelectionAndButtonsFollowWhichPresetMatches)
{
    Presets p;
    ASSERT_EQ(QVFormatPresetsController::formatPresets().size(), 4);
    // Replacing the encoder settings with a lone 8000 Hz rate keeps the AIFF file type but matches
    // no preset. The WAVE variant at 22050 Hz matches only "Mine".
    QVariantMap odd = builtInSettings("AIFF");
    odd["encoderSettings"] = QVariantMap{{"mSampleRate", 8000.0}};
    QVariantMap mine = builtInSettings("WAVE");
    mine["encoderSettings"] = QVariantMap{{"mSampleRate", 22050.0}};
    p.controller.setUserPresets({preset("Mine", mine), preset("Also MP3", builtInSettings("MP3"))});
    // Save is enabled only when nothing matches, and delete only when a user preset is the sole
    // match. "Also MP3" has the same settings as the built-in MP3, so its title is shown but both
    // buttons stay disabled.
    const struct {
        const char *what;
        QVariantMap settings;
        QString selected;
        bool save, remove;
        QString description;
    } cases[] = {
        {"a built-in preset", builtInSettings("AAC"), "AAC", false, false, "AAC audio in an MPEG-4 file"},
        {"a user preset wins over a built-in one", builtInSettings("MP3"), "Also MP3", false, false, "Also MP3 described"},
        {"a user preset alone", mine, "Mine", false, true, "Mine described"},
        {"no preset: Custom named after the format", odd, "Custom (AIFF)", true, false,
         OVLAudioConverter::descriptionWithEncoderSettings(odd.value("encoderSettings").toMap())},
    };
    // The order matters: the unmatched case comes last and leaves its settings in the Custom item
    // for the checks after the loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        p.source.settings = c.settings;
        p.controller.update();
        EXPECT_EQ(p.popUp.currentText(), c.selected);
        EXPECT_EQ(p.save.isEnabled(), c.save);
        EXPECT_EQ(p.remove.isEnabled(), c.remove);
        EXPECT_EQ(p.description.text(), c.description);
    }
    // Built-ins, a separator, the user's, a separator, Custom (still holding the odd settings).
    QStringList titles;
    // Separators have no text and are written as "-". Four built-ins, two user presets, two
    // separators and Custom make nine rows, with Custom at index 8.
    for (int i = 0; i < p.popUp.count(); ++i)
        titles << (p.popUp.itemText(i).isEmpty() ? "-" : p.popUp.itemText(i));
    EXPECT_EQ(titles, QStringList({"AAC", "MP3", "AIFF", "WAVE", "-", "Mine", "Also MP3", "-", "Custom (AIFF)"}));

    // Choosing Custom applies the remembered settings; choosing a preset applies its own.
    emit p.popUp.activated(p.popUp.count() - 1);
    EXPECT_EQ(p.source.applied.back(), odd);
    emit p.popUp.activated(0);
    EXPECT_EQ(p.source.applied.back(), builtInSettings("AAC"));
    // Only the signal was emitted, without setting an index, so the controller itself must have
    // moved the selection.
    EXPECT_EQ(p.popUp.currentText(), "AAC");
}

TEST(FormatPresets, SavingStoresInTheDefaultsAndOtherControllersFollow)
{
    // Both controllers exist before anything is saved, so the second can learn of the new preset
    // only through the notification.
    Presets a, b;
    QWidget window;
    window.show();
    a.controller.setWindow(&window);
    QVariantMap odd = builtInSettings("AIFF");
    odd["encoderSettings"] = QVariantMap{{"mSampleRate", 8000.0}};
    // The second source holds the same settings too; otherwise its controller could reload the
    // list and still not select the new preset.
    a.source.settings = b.source.settings = odd;
    a.controller.update();
    b.controller.update();
    int preferences = 0;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kQVPresetsPreferencesChangedNotification, nullptr,
                                                         [&](const auto &) { ++preferences; }));

    a.save.click();
    auto *panel = a.controller.savePanelController();
    // The panel is window-modal and does not block the click, so the test can go on to fill it in
    // once the event loop has shown it.
    ASSERT_TRUE(runUntil([&] { return panel->isVisible(); }));
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->findChild<QLineEdit *>("name")->text(), "AIFF - ");
    panel->setName("AIFF - small");
    panel->okay();
    EXPECT_EQ(preferences, 1);
    EXPECT_EQ(a.popUp.currentText(), "AIFF - small");
    EXPECT_EQ(b.popUp.currentText(), "AIFF - small") << "the other controller reloaded";
    EXPECT_TRUE(b.remove.isEnabled());

    QByteArray out;
    const QString file = plat::Defaults::standard(kQVPresetsDefaultsDomain).filePath();
    // Reads the file with an independent parser, which shows that saving reached the disk as a
    // valid property list. Python prints 8000.0 only for a real number; a rate stored as an
    // integer would print as 8000.
    ASSERT_TRUE(plat::test::runTool("python3", {"-c", "import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb'))"
                                                      "['CustomPresets']; print(len(p), p[0]['QVPresetName'],"
                                                      " p[0]['QVPresetSettings']['encoderSettings']['mSampleRate'])",
                                                file},
                                    &out));
    EXPECT_EQ(out.trimmed(), "1 AIFF - small 8000.0");

    // A controller ignores its own notice: its unsaved list stays; the other one reloads.
    a.controller.setUserPresets({});
    b.controller.setUserPresets({});
    // Both lists are empty in memory while the defaults still hold one preset, so the sizes tell
    // who reloaded: 0 for the sender, 1 for the other.
    a.controller.postPresetsUpdatedNotification();
    EXPECT_TRUE(a.controller.userPresets().isEmpty());
    EXPECT_EQ(b.controller.userPresets().size(), 1);
}

TEST(FormatPresets, ANameInUseAsksToReplaceAndCancelKeepsEverything)
{
    Presets p;
    QVariantMap mine = builtInSettings("WAVE");
    mine["encoderSettings"] = QVariantMap{{"mSampleRate", 22050.0}};
    p.source.settings = mine;
    p.controller.update();
    auto *panel = p.controller.savePanelController();
    panel->setName("MP3");
    answerAlert("Cancel");
    // Calls the end handler directly, without showing the panel. Its question about the name is
    // answered by the timer started just before.
    p.controller.savePresetSheetDidEnd(panel, 1);
    EXPECT_EQ(p.controller.presetsWithName("MP3").size(), 1);
    EXPECT_TRUE(p.controller.userPresets().isEmpty());

    answerAlert("Replace");
    p.controller.savePresetSheetDidEnd(panel, 1);
    const QVariantList both = p.controller.presetsWithName("MP3");
    ASSERT_EQ(both.size(), 2) << "the built-in preset of that name stays";
    // The lookup by name lists the user's preset ahead of the built-in one, the reverse of their
    // order in the pop-up.
    EXPECT_EQ(both[0].toMap().value(kQVPresetSettingsKey).toMap(), mine);
    EXPECT_EQ(p.popUp.currentText(), "MP3");
    // Two rows are now titled "MP3", so the title alone does not tell which is selected; the
    // enabled delete button shows that it is the user's.
    EXPECT_TRUE(p.remove.isEnabled());

    // Deleting asks first; the user's preset goes, the built-in one stays.
    answerAlert("Delete");
    p.controller.deletePreset();
    // The deletion may finish only after events have run, hence the wait instead of an immediate
    // check.
    ASSERT_TRUE(runUntil([&] { return p.controller.userPresets().isEmpty(); }));
    EXPECT_EQ(p.controller.presetsWithName("MP3").size(), 1);
}

TEST(FormatPresets, StoredListsOfTheWrongShapeAreIgnored)
{
    const QVariantMap good = preset("Good", builtInSettings("MP3"));
    // A missing settings entry is accepted while one of the wrong type is not, which is why the
    // last case expects 2: the good preset and this one, without the number 7.
    const QVariantMap noSettings{{kQVPresetNameKey, "Bare"}};
    const struct {
        const char *what;
        QVariant stored;
        int expected;
    } cases[] = {
        {"a string", QStringLiteral("CustomPresets"), 0},
        {"a dictionary", good, 0},
        {"entries not dictionaries", QVariantList{1, QStringLiteral("x"), QVariantList{good}}, 0},
        {"settings not a dictionary", QVariantList{QVariantMap{{kQVPresetNameKey, "x"}, {kQVPresetSettingsKey, 3}}}, 0},
        {"good ones among bad ones", QVariantList{good, 7, noSettings}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each shape is tried twice: directly on the parser, then through the defaults file and a
        // fresh controller. loadPresets is not called here, so the controller must fetch the list
        // without being told.
        EXPECT_EQ(QVFormatPresetsController::presetsFromValue(c.stored).size(), c.expected);
        plat::Defaults::standard(kQVPresetsDefaultsDomain).setValue(kQVCustomPresetsKey, c.stored);
        FixedSource source;
        source.settings = builtInSettings("MP3");
        QComboBox popUp;
        QVFormatPresetsController controller;
        controller.setDelegate(&source);
        controller.setControls(&popUp, nullptr);
        EXPECT_EQ(controller.userPresets().size(), c.expected);
    }
    // Leaves no malformed list behind for tests that read the same domain later.
    plat::Defaults::standard(kQVPresetsDefaultsDomain).remove(kQVCustomPresetsKey);
}

TEST(GraphPresets, CustomCarriesNoNameAndAnEmptyChainIsTheBuiltInPreset)
{
    FixedSource source;
    QComboBox popUp;
    QVGraphPresetsController controller;
    controller.setDelegate(&source);
    ASSERT_EQ(QVGraphPresetsController::graphPresets().size(), 1);
    // A chain whose only entry is the enabled flag has no units, and that is what matches "No
    // Effects".
    source.settings = {{"GraphSettings", QVariantList{QVariantMap{{"OVLAudioGraphIsEnabled", true}}}}};
    controller.setControls(&popUp, nullptr);
    EXPECT_EQ(popUp.currentText(), "No Effects");
    // One unit entry ahead of the flag is enough to match no preset. The title is then plain
    // "Custom", without the bracketed format name that the format presets add.
    source.settings = {{"GraphSettings", QVariantList{QVariantMap{{"type", 1}}, QVariantMap{{"OVLAudioGraphIsEnabled", true}}}}};
    controller.update();
    EXPECT_EQ(popUp.currentText(), "Custom");
}

} // namespace
