// The session editor sheet offscreen: OK and Cancel, tab sizes, the schedule's rule strings, split
// and trim values, and the processing, saving and format tabs. A screenshot of each tab is kept.
#include "Clock.h"
#include "Defaults.h"
#include "FourCC.h"
#include "OVLAUEffectsPopUpButton.h"
#include "OVLAudioConverterViews.h"
#include "OVLAudioGraphView.h"
#include "OVLAudioUnits.h"
#include "QVIdentity.h"
#include "QVSessionRecorder.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLLibrary.h"
#include "QVGraphController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "QVMeters.h"
#include "QVSessionSilencePanel.h"
#include "QVUtils.h"
#include "TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QDateEdit>
#include <QDir>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using plat::test::runUntil;

namespace {

// A window manager's title bar, which offscreen windows do not have.
constexpr int kTitleBar = 22;

// The expected window heights differ by exactly this value: a sheet that is not yet visible is
// sized with 22 points added, a visible one with none. So opening on the SAVING row gives 360 + 22
// = 382, while selecting SAVING later gives 360. A missing window counts as not visible.
class Editor : public QVSessionEditorController {
public:
    int titleBarHeight() const override { return mWindow && mWindow->isVisible() ? 0 : kTitleBar; }
};

// One sheet over a shown parent window, with what its end reported. The value -1 in ended means
// that no end was reported yet; Cancel reports 0 and OK reports 1. The parent is declared before
// the editor, so it is destroyed after it and the sheet never outlives the window it hangs on.
struct Sheet {
    QWidget parent;
    Editor editor;
    QVSession::Ptr original = QVSession::create();
    int ended = -1;
    QVSession::Ptr handedBack;

    // The converter views and the application extensions are installed before any sheet opens. The
    // sources of the new session are cleared, so a test that adds one finds it at index 0.
    Sheet()
    {
        OVLAudioConverterViews::install();
        QVSessionAppExtensions::install();
        parent.setGeometry(100, 100, 900, 700);
        parent.show();
        original->clearSources();
        original->setSessionDescription(QStringLiteral("original"));
    }
    // The callback keeps a pointer to this Sheet, so the Sheet must stay where it is until the
    // editing ends. The edited session is fetched inside the callback, because currentSession() is
    // null once the sheet has ended. Calling open() again edits whatever original points to by
    // then.
    void open()
    {
        editor.editSession(original, &parent, [this](int code) {
            ended = code;
            handedBack = editor.session();
        });
    }
    // Searches the whole widget tree of the editor's window by object name. The result is null
    // when the name is missing or belongs to a widget of another type, so the names used in these
    // tests are part of what the editor must keep.
    template <typename T> T *find(const QString &name) { return editor.window()->findChild<T *>(name); }
};

// Leaves the editor on the given tab, with the window resized for it. The tab name is lowered for
// the file, so SOURCE is saved as session-editor-source.png and a later run overwrites it.
void screenshot(QVSessionEditorController &editor, const QString &tab)
{
    editor.selectTab(tab);
    const QString dir = QStringLiteral(QV_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    editor.window()->grab().save(dir + QStringLiteral("/session-editor-%1.png").arg(tab.toLower()));
}

// Two sheets run one after the other: the first is cancelled, the second adds an effect and ends
// with OK. In both the caller's session must stay as it was, which holds only while the editor
// works on a copy. The second sheet then takes another session, to show that nothing of the first
// remains.
TEST(SessionEditorSheet, CancelLeavesTheCallersSessionAndOkHandsBackTheCopyWithItsEffects)
{
    {
        Sheet s;
        s.open();
        ASSERT_NE(s.editor.currentSession(), s.original);
        s.editor.currentSession()->setSessionDescription(QStringLiteral("edited"));
        // The description is changed on the copy directly and the split method through the editor,
        // so both ways of editing are checked against the untouched original.
        s.editor.setSplitMethod(1);
        s.editor.cancel();
        EXPECT_EQ(s.ended, 0);
        EXPECT_EQ(s.original->sessionDescription(), QStringLiteral("original"));
        EXPECT_EQ(s.original->splitMethod(), 0u);
        EXPECT_FALSE(s.editor.window()->isVisible());
        EXPECT_EQ(s.editor.currentSession(), nullptr);
        EXPECT_EQ(s.editor.sessionRecorder(), nullptr);
    }
    // The effects menu lists the unit catalogue once it has loaded (the application loads it at
    // launch).
    OVLAudioUnits &catalogue = OVLAudioUnits::sharedAudioUnits();
    // The catalogue is shared by the whole process, so an earlier user may have loaded it or have
    // a load under way. A reload is started only when neither is so.
    if (!catalogue.isLoaded() && !catalogue.isLoading())
        catalogue.reloadThreaded();
    // The load runs in another thread and can take long where many units are installed, hence two
    // minutes in place of the default wait. The menu is read only after this, since it would lack
    // the amplifier before.
    ASSERT_TRUE(runUntil([&] { return catalogue.isLoaded(); }, std::chrono::milliseconds(120000)));
    Sheet s;
    s.open();
    ASSERT_TRUE(s.editor.sessionRecorder());
    s.editor.selectTab(QStringLiteral("EFFECTS"));
    auto *popUp = s.find<OVLAUEffectsPopUpButton>(QStringLiteral("mEffectsPopUpButton"));
    ASSERT_NE(popUp, nullptr);
    QAction *amp = nullptr;
    // The title may carry something before the unit's own name, so only its end is compared.
    for (QAction *a : popUp->unitActions())
        if (a->text().endsWith(QStringLiteral("Simple amplifier")))
            amp = a;
    ASSERT_NE(amp, nullptr) << "swh-lv2's amp";
    amp->trigger();
    EXPECT_EQ(s.find<OVLAudioGraphView>(QStringLiteral("mGraphView"))->numberOfRows(), 1);
    s.editor.currentSession()->setSessionDescription(QStringLiteral("edited"));
    s.find<QPushButton>(QStringLiteral("mOKButton"))->click();
    EXPECT_EQ(s.ended, 1);
    ASSERT_TRUE(s.handedBack);
    EXPECT_EQ(s.handedBack->sessionDescription(), QStringLiteral("edited"));
    const QVariantList chain = s.handedBack->graphSettings();
    ASSERT_EQ(chain.size(), 2) << "the amp, then the enabled flag";
    // The stored chain and the menu action name the same number differently: subtype in the chain,
    // componentSubType in the action's data. Comparing them proves that the unit stored is the one
    // that was picked.
    EXPECT_EQ(chain[0].toMap().value(QStringLiteral("subtype")).toUInt(),
              amp->data().toMap().value(QStringLiteral("componentSubType")).toUInt());
    EXPECT_EQ(s.original->sessionDescription(), QStringLiteral("original"));
    EXPECT_TRUE(s.original->graphSettings().isEmpty());
    // The sheet is ready for the next session on its first tab, and serves it.
    EXPECT_EQ(s.editor.selectedTabIdentifier(), QStringLiteral("SOURCE"));
    auto next = QVSession::create();
    next->setSessionDescription(QStringLiteral("next"));
    // This callback records only the code, so handedBack still holds the first session afterwards.
    // The editor and its window are the same objects as before.
    s.editor.editSession(next, &s.parent, [&](int code) { s.ended = code; });
    EXPECT_EQ(s.editor.currentSession()->sessionDescription(), QStringLiteral("next"));
    ASSERT_TRUE(s.editor.sessionRecorder());
    // The amplifier added for the first session must not show up in the graph of the next one.
    EXPECT_EQ(s.find<OVLAudioGraphView>(QStringLiteral("mGraphView"))->numberOfRows(), 0);
    s.editor.okay();
    EXPECT_EQ(s.ended, 1);
}

// Walks one sheet through all its tabs and follows the window's geometry. The order matters: sizes
// left by one step are the starting point of the next, and the visibility checks need a sheet that
// is really on screen.
TEST(SessionEditorSheet, TabsCarryTheirIdentifiersAndSizesKeepingTheTopEdge)
{
    Sheet s;
    QDialog *w = s.editor.window();
    const QStringList ids = {"SOURCE", "EFFECTS", "SCHEDULE", "SAVING", "FORMAT", "PROCESSING"};
    for (int i = 0; i < ids.size(); ++i)
        EXPECT_EQ(s.editor.tabView()->widget(i)->objectName(), ids[i]);

    // Opening sizes the window by the SAVING row, as a window that is not yet visible.
    s.open();
    EXPECT_EQ(w->height(), 360 + kTitleBar);
    EXPECT_EQ(w->width(), 452);
    ASSERT_TRUE(runUntil([&] { return w->isVisible(); }));

    // Heights here are without a title bar, because the window is visible by now. Each row changes
    // the height left by the step before, from 382 to 416, 260, 360 and 510, so a tab that failed
    // to resize the window would be noticed.
    const struct {
        const char *tab;
        int width, height;
    } table[] = {
        {"PROCESSING", 452, 416}, {"FORMAT", 452, 260}, {"SAVING", 452, 360}, {"EFFECTS", 550, 510},
    };
    for (const auto &row : table) {
        // Taken anew for each row, so top edge and centre are compared with the tab just left. The
        // centre may move by one pixel, since halving a width in whole numbers rounds.
        const QRect before = w->geometry();
        s.editor.selectTab(row.tab);
        EXPECT_EQ(w->width(), row.width) << row.tab;
        EXPECT_EQ(w->height(), row.height) << row.tab << ": a visible window adds no title bar";
        EXPECT_EQ(w->geometry().top(), before.top()) << row.tab;
        EXPECT_NEAR(w->geometry().center().x(), before.center().x(), 1) << row.tab;
    }

    // EFFECTS remembers the size it was left at; a narrow stored width opens 480 wide.
    w->resize(700, 600);
    s.editor.selectTab("FORMAT");
    s.editor.selectTab("EFFECTS");
    EXPECT_EQ(w->size(), QSize(700, 600));
    w->resize(400, 300);
    s.editor.selectTab("PROCESSING");
    // The remembered size is the raw one. Leaving at 400 x 300 stores exactly that, and the least
    // width is applied only when the tab opens again, which gives 480 x 300 with the height
    // unchanged.
    EXPECT_EQ(s.editor.effectsTabSize(), QSize(400, 300));
    s.editor.selectTab("EFFECTS");
    EXPECT_EQ(w->size(), QSize(480, 300));

    // The format details change the FORMAT height both ways.
    s.editor.selectTab("FORMAT");
    auto *disclose = s.find<QToolButton>("mFormatDetailsDisclosureButton");
    // Opening the details adds 250 points, 260 to 510. The state belongs to the sheet and not to
    // the visit: after a look at SAVING the tab comes back at 510, and only the second click
    // returns it to 260.
    disclose->click();
    EXPECT_EQ(w->height(), 510);
    EXPECT_TRUE(s.find<QWidget>("mFormatDetailsBox")->isVisible());
    s.editor.selectTab("SAVING");
    s.editor.selectTab("FORMAT");
    EXPECT_EQ(w->height(), 510);
    disclose->click();
    EXPECT_EQ(w->height(), 260);
    EXPECT_FALSE(s.find<QWidget>("mFormatDetailsBox")->isVisible());
    s.editor.showFormatDetails();
    EXPECT_EQ(w->height(), 510);

    // The play-through box shows on SOURCE, EFFECTS and FORMAT only.
    for (const QString &id : ids) {
        // isVisible() is true only when all ancestors are visible too, so this check relies on the
        // sheet having been shown above.
        s.editor.selectTab(id);
        const bool shown = id == "SOURCE" || id == "EFFECTS" || id == "FORMAT";
        EXPECT_EQ(s.find<QCheckBox>("mPlayThroughCheckbox")->isVisible(), shown) << id.toStdString();
    }
    for (const QString &id : ids)
        screenshot(s.editor, id);
    s.editor.cancel();
}

// The expected heights are sums: 180 fixed points, each of the two source rows plus 5 points of
// spacing, and the bottom container, which is measured. With two plain rows that is 180 + 100 +
// bottom; with a device in the first row it is 180 + 107 + 50 + bottom.
TEST(SessionEditorSheet, SourceRowsAreTallerForDevicesAndTheSheetFollows)
{
    Sheet s;
    s.open();
    ASSERT_TRUE(runUntil([&] { return s.editor.window()->isVisible(); }));
    auto session = s.editor.currentSession();
    // Opening sized the sheet for SAVING although SOURCE is selected: come back to it.
    s.editor.selectTab("FORMAT");
    s.editor.selectTab("SOURCE");
    // No device source: two 45-point rows.
    const int bottom = s.find<QWidget>("mSourceBottomContainerView")->height();
    EXPECT_EQ(s.find<QWidget>("mSourceOneContainerView")->height(), 45);
    EXPECT_EQ(s.editor.window()->height(), 180 + 2 * (45 + 5) + bottom);
    // A device in the first row: 102 points after the next layout.
    session->clearSources();
    // The session is changed behind the editor's back, so the rows keep their old height until the
    // tab is laid out again. Leaving for FORMAT and coming back forces that layout. The device
    // need not exist for its row to grow.
    QVSessionAppExtensions::addInputDevice(*session, "no.such.device", 0);
    s.editor.selectTab("FORMAT");
    s.editor.selectTab("SOURCE");
    EXPECT_EQ(s.find<QWidget>("mSourceOneContainerView")->height(), 102);
    EXPECT_EQ(s.editor.window()->height(), 180 + (102 + 5) + (45 + 5) + bottom);
    // Changing it to an application while the tab shows takes the options area's 53 points off.
    session->clearSources();
    session->addKEXTSource("AllAudio");
    // Without a tab change the window is adjusted by a difference, so the height before is needed.
    // The expected step is 53, not the 57 that lies between the row heights of 102 and 45.
    const int before = s.editor.window()->height();
    s.editor.updateSourceHeight();
    EXPECT_EQ(s.editor.window()->height(), before - 53);
    s.editor.cancel();
}

// Starts and stops a recording on the preview's recorder and watches the controls follow. While it
// records, updateRecorder() must keep the running recorder; afterwards the same call replaces it.
TEST(SessionEditorSheet, WhileThePreviewRecordsItKeepsItsRecorderAndDisablesTheEffectsAndFormat)
{
    Sheet s;
    s.open();
    auto &e = s.editor;
    const auto recorder = e.sessionRecorder();
    int announced = 0;
    QObject::connect(&e, &QVSessionEditorController::valueChanged, [&](const QString &key) {
        if (key == "recording")
            ++announced;
    });
    recorder->setRecording(true);
    EXPECT_TRUE(e.isRecording());
    // At least one announcement is required and not exactly one, since repeating the signal does
    // no harm to a listener that reads the value again.
    EXPECT_GE(announced, 1);
    EXPECT_FALSE(e.graphController()->isEnabled());
    EXPECT_FALSE(e.settingsView()->isEnabled());
    EXPECT_FALSE(s.find<QWidget>("mAutomaticSaveBox")->isEnabled());
    for (const char *name : {"mEffectsPresetPopUp", "mEffectsAddPresetButton", "mEffectsRemovePresetButton"})
        EXPECT_FALSE(s.find<QWidget>(name)->isEnabled()) << name;
    // A source change goes into the session but the recorder stays.
    e.currentSession()->addKEXTSource("AllAudio");
    e.updateRecorder();
    EXPECT_EQ(e.sessionRecorder(), recorder);

    recorder->setRecording(false);
    EXPECT_FALSE(e.isRecording());
    EXPECT_TRUE(e.graphController()->isEnabled());
    EXPECT_TRUE(e.settingsView()->isEnabled());
    EXPECT_TRUE(s.find<QWidget>("mAutomaticSaveBox")->isEnabled());
    // The automatic save box needs two things at once: no recording, and no file name specified by
    // the session. The recording has ended, so the name flag alone disables it here.
    e.currentSession()->setSpecifyFileName(true);
    EXPECT_FALSE(s.find<QWidget>("mAutomaticSaveBox")->isEnabled()) << "it follows the session's name flag";
    e.updateRecorder();
    // The source added during the recording has waited in the session until now. With the
    // recording over, the same call that kept the recorder before builds another one.
    EXPECT_NE(e.sessionRecorder(), recorder);
    e.cancel();
}

// Checks which files may be chosen as a source, and how a choice is stored. An application of the
// refused set brings up an alert, a file without an identifier is turned down without one, and a
// plain program is accepted.
TEST(SessionEditorSheet, OwnProductsAreRefusedAsSourcesWithAnAlert)
{
    Sheet s;
    s.open();
    const QString dir = plat::test::scratchDir();
    // The files are alike in content and differ only in name, so the identifier can come from
    // nothing but the file name without its suffix. The file is closed, and thus written out, when
    // the lambda returns.
    auto desktopFile = [&](const QString &id) {
        QFile f(dir + "/" + id + ".desktop");
        f.open(QIODevice::WriteOnly);
        f.write("[Desktop Entry]\nType=Application\nName=X\nExec=/bin/true\n");
        return f.fileName();
    };
    for (const QString id : {"com.vevozeder.quavix_pro", "com.vevozeder.quavix_pro2", QV_APP_ID}) {
        QString seen;
        // The alert is modal: answer it once it shows.
        QTimer poll;
        // panelIsValidFilename() does not return while its alert is open, so the answer has to
        // come from inside the alert's own event loop. The timer fires there every 10 ms, keeps
        // both texts and presses OK. It lives for one round of the loop, so it cannot answer
        // anything later.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                seen = alert->text() + "|" + alert->informativeText();
                alert->button(QMessageBox::Ok)->click();
            }
        });
        poll.start(10);
        EXPECT_FALSE(s.editor.panelIsValidFilename(desktopFile(id))) << id.toStdString();
        EXPECT_EQ(seen, "Select a Different Application|The selected application can not be recorded.");
    }
    EXPECT_TRUE(s.editor.panelIsValidFilename(desktopFile("org.example.Player")));
    EXPECT_TRUE(s.editor.panelIsValidFilename("/bin/true")) << "a program is known by its path";
    QFile plain(dir + "/plain.txt");
    plain.open(QIODevice::WriteOnly);
    plain.close();
    EXPECT_FALSE(s.editor.panelIsValidFilename(plain.fileName())) << "no identifier: refused silently";
    // A chosen application becomes the source of that index.
    s.editor.chooseOtherAppSheetDidEnd(desktopFile("org.example.Player"), 1, "sourceApp 0");
    EXPECT_EQ(s.editor.currentSession()->sources().value(0).toMap().value("BundleID"), "org.example.Player");
    // Code 0 stands for a cancelled panel. The context string ends in the source index, so a
    // wrongly accepted choice would have filled index 1 and made the count 2.
    s.editor.chooseOtherAppSheetDidEnd(desktopFile("org.example.Player"), 0, "sourceApp 1");
    EXPECT_EQ(s.editor.currentSession()->sources().size(), 1);
    s.editor.cancel();
}

// ---- schedule ---------------------------------------------------------------------------------

class SessionEditorSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected dates are local times, so the zone is fixed first and tzset() makes the C
        // library read it. The clock is then stopped at 10:57 on Sunday, 1 March 2009, before the
        // sheet is built, so whatever it derives from the present time is the same in every run.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        plat::Clock::setFixedNow(QDateTime(QDate(2009, 3, 1), QTime(10, 57), Qt::LocalTime));
        s = std::make_unique<Sheet>();
    }
    void TearDown() override
    {
        // The sheet is ended and destroyed while the clock still stands, and only then does time
        // run again. The next test thus starts from the real clock.
        s->editor.cancel();
        s.reset();
        plat::Clock::clearFixedNow();
    }
    // Sets the first start on Monday 2 March 2009, 10:00 - 11:00, and the recurrence choice.
    void firstStart(int recurrence)
    {
        s->find<QDateEdit>("mStartDatePicker")->setDate(QDate(2009, 3, 2));
        s->find<QTimeEdit>("mStartTimeDatePicker")->setTime(QTime(10, 0));
        s->find<QTimeEdit>("mEndTimeDatePicker")->setTime(QTime(11, 0));
        // The index selects the kind of rule: 0 none, 1 daily, 2 weekly, 3 monthly. The fields are
        // set first and handed over by one explicit scheduleChanged(), after which the session
        // holds them all.
        s->find<QComboBox>("mRecurrencePopUp")->setCurrentIndex(recurrence);
        s->editor.scheduleChanged();
    }
    QCheckBox *box(const QString &name) { return s->find<QCheckBox>(name); }
    std::unique_ptr<Sheet> s;
};

// Runs one session through each kind of recurrence and compares the iCalendar rule it stores. A
// rule names its days only when they say more than the first start does, which is Monday the 2nd
// here; the cases with that day alone check exactly this.
TEST_F(SessionEditorSchedule, RuleStringsOfEveryChoice)
{
    s->open();
    s->editor.selectTab("SCHEDULE");
    auto session = s->editor.currentSession();
    auto *weeklyInterval = s->find<QLineEdit>("mWeeklyIntervalField");
    auto *monthlyInterval = s->find<QLineEdit>("mMonthlyIntervalField");
    auto *daily = s->find<QLineEdit>("mDailyIntervalField");

    firstStart(1);
    daily->setText("3");
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=DAILY;INTERVAL=3");
    daily->setText("every");
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=DAILY;INTERVAL=0") << "a field that is no number is 0";

    firstStart(2);
    weeklyInterval->setText("2");
    // The boxes count from Monday as 1, so 1 and 3 become MO and WE. Two days cannot be told from
    // the first start, so BYDAY is written, and WKST comes along with it.
    box("weekday1")->setChecked(true);
    box("weekday3")->setChecked(true);
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU");
    weeklyInterval->setText("1");
    box("weekday3")->setChecked(false);
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=WEEKLY;INTERVAL=1") << "only the first start's weekday";
    // Reopening shows that weekday ticked.
    s->editor.updateScheduleSettings();
    EXPECT_TRUE(box("weekday1")->isChecked());
    // A single day again, but Friday is not the weekday of the first start, so it must be named.
    // Leaving it out would make the rule repeat on Mondays.
    box("weekday1")->setChecked(false);
    box("weekday5")->setChecked(true);
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=WEEKLY;INTERVAL=1;BYDAY=FR;WKST=SU");

    firstStart(3);
    s->find<QRadioButton>("monthlyByDay")->setChecked(true);
    // All 31 boxes are set in each pass, so nothing ticked before survives. Days 1 and 15 are
    // written out; the 2nd alone, and no day at all, both give the short rule, since each then
    // means the day of the first start.
    for (int d = 1; d <= 31; ++d)
        box(QStringLiteral("monthday%1").arg(d))->setChecked(d == 1 || d == 15);
    monthlyInterval->setText("1");
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1,15");
    for (int d = 1; d <= 31; ++d)
        box(QStringLiteral("monthday%1").arg(d))->setChecked(d == 2);
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=MONTHLY;INTERVAL=1");
    for (int d = 1; d <= 31; ++d)
        box(QStringLiteral("monthday%1").arg(d))->setChecked(false);
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=MONTHLY;INTERVAL=1");
    s->editor.updateScheduleSettings();
    EXPECT_TRUE(box("monthday2")->isChecked()) << "reopening shows the first start's day";

    s->find<QRadioButton>("monthlyByWeekday")->setChecked(true);
    // Index 4 of the week pop-up becomes -1, which in a rule counts from the end of the month, and
    // index 5 of the day pop-up becomes FR. Together they say the last Friday. Reading the rule
    // back must find the same two indexes.
    s->find<QComboBox>("mMonthlyWeekPopUp")->setCurrentIndex(4);
    s->find<QComboBox>("mMonthlyDayPopUp")->setCurrentIndex(5);
    s->editor.scheduleChanged();
    EXPECT_EQ(session->recurrence(), "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR");
    s->editor.updateScheduleSettings();
    EXPECT_EQ(s->find<QComboBox>("mMonthlyWeekPopUp")->currentIndex(), 4);
    EXPECT_EQ(s->find<QComboBox>("mMonthlyDayPopUp")->currentIndex(), 5);
    EXPECT_TRUE(s->find<QRadioButton>("monthlyByWeekday")->isChecked());

    // Choosing no recurrence must wipe the monthly rule left from the step before.
    firstStart(0);
    EXPECT_TRUE(session->recurrence().isEmpty());
}

// Opening the tab on a session without dates fills the fields with a proposal, but the session
// stays without dates until scheduleChanged() runs. The second half checks how an end time is
// given its day.
TEST_F(SessionEditorSchedule, ProposalIsNotStoredAndEndsBeforeTheStartMoveToTheNextDay)
{
    s->open();
    auto session = s->editor.currentSession();
    ASSERT_FALSE(session->scheduledDate().isValid());
    s->editor.selectTab("SCHEDULE");
    // 10:57: 11:00 is less than 300 s away, so 12:00 to 13:00.
    EXPECT_EQ(s->find<QTimeEdit>("mStartTimeDatePicker")->time(), QTime(12, 0));
    EXPECT_EQ(s->find<QTimeEdit>("mEndTimeDatePicker")->time(), QTime(13, 0));
    EXPECT_FALSE(session->scheduledDate().isValid());
    // Now 11:00 is 20 minutes off, or 1200 s, and so far enough to be proposed itself. The fields
    // do not follow the clock on their own, so they are refreshed by hand.
    plat::Clock::setFixedNow(QDateTime(QDate(2009, 3, 1), QTime(10, 40), Qt::LocalTime));
    s->editor.updateScheduleSettings();
    EXPECT_EQ(s->find<QTimeEdit>("mStartTimeDatePicker")->time(), QTime(11, 0));

    s->find<QDateEdit>("mStartDatePicker")->setDate(QDate(2009, 3, 2));
    s->find<QTimeEdit>("mStartTimeDatePicker")->setTime(QTime(23, 0));
    // The end field holds a time without a date. 01:00 is earlier than 23:00 and so falls on 3
    // March, while an end equal to the start stays on 2 March.
    s->find<QTimeEdit>("mEndTimeDatePicker")->setTime(QTime(1, 0));
    s->editor.scheduleChanged();
    EXPECT_EQ(session->scheduledDate(), QDateTime(QDate(2009, 3, 2), QTime(23, 0), Qt::LocalTime));
    EXPECT_EQ(session->scheduledEndDate(), QDateTime(QDate(2009, 3, 3), QTime(1, 0), Qt::LocalTime));
    s->find<QTimeEdit>("mEndTimeDatePicker")->setTime(QTime(23, 0));
    s->editor.scheduleChanged();
    EXPECT_EQ(session->scheduledEndDate(), session->scheduledDate()) << "zero length, same day";
}

// Two pairs of dates are involved. The scheduled dates are what the user set and outlive the box;
// the start date is the next start that is armed, and it exists only while the box is ticked. The
// label shows the latter.
TEST_F(SessionEditorSchedule, TheEnabledBoxArmsTheSessionAndShowsItsNextStart)
{
    s->open();
    s->editor.selectTab("SCHEDULE");
    auto session = s->editor.currentSession();
    auto *enabled = box("enabled");
    auto *next = s->find<QLabel>("nextStartDateDescription");
    ASSERT_TRUE(enabled && next);
    EXPECT_FALSE(enabled->isChecked());
    EXPECT_TRUE(next->text().isEmpty());

    // Ticked without dates: the next full hour that is at least 300 s away is planted and shown.
    enabled->click();
    EXPECT_TRUE(session->enabled());
    const QDateTime planted(QDate(2009, 3, 1), QTime(12, 0), Qt::LocalTime);
    EXPECT_EQ(session->startDate(), planted);
    EXPECT_EQ(session->endDate(), planted.addSecs(3600));
    EXPECT_EQ(s->find<QTimeEdit>("mStartTimeDatePicker")->time(), QTime(12, 0));
    EXPECT_EQ(next->text(), planted.toString(Qt::TextDate));

    // Dates the user sets afterwards move the next start; unticking clears it but keeps the dates.
    s->find<QTimeEdit>("mStartTimeDatePicker")->setTime(QTime(11, 30));
    s->find<QTimeEdit>("mEndTimeDatePicker")->setTime(QTime(11, 45));
    s->editor.scheduleChanged();
    EXPECT_EQ(session->startDate(), QDateTime(QDate(2009, 3, 1), QTime(11, 30), Qt::LocalTime));
    enabled->click();
    EXPECT_FALSE(session->startDate().isValid());
    EXPECT_TRUE(next->text().isEmpty());
    EXPECT_EQ(session->scheduledDate(), QDateTime(QDate(2009, 3, 1), QTime(11, 30), Qt::LocalTime));

    // OK hands back the enabled copy; reopening shows the box ticked.
    enabled->click();
    s->editor.okay();
    ASSERT_TRUE(s->handedBack);
    EXPECT_TRUE(s->handedBack->enabled());
    // The session handed back becomes the caller's session for the second opening, as it would in
    // the application. The tick must therefore come from the session and not from the state the
    // window was left in.
    s->original = s->handedBack;
    s->open();
    s->editor.selectTab("SCHEDULE");
    EXPECT_TRUE(box("enabled")->isChecked());
}

// Start and end typed into the fields as people type times: with colons (each with Shift held,
// as a keyboard sends it, or as a colon alone) or as bare digits. Every section is kept.
TEST_F(SessionEditorSchedule, TypedTimesKeepTheirMinutesAndSeconds)
{
    s->open();
    s->editor.selectTab("SCHEDULE");
    auto session = s->editor.currentSession();
    s->find<QDateEdit>("mStartDatePicker")->setDate(QDate(2009, 3, 2));
    const struct {
        const char *what;
        QString start, end;
        Qt::KeyboardModifiers colon;
    } cases[] = {
        {"colons typed with Shift", "03:45:00", "04:10:30", Qt::ShiftModifier},
        {"colons alone", "03:45:00", "04:10:30", Qt::NoModifier},
        {"bare digits", "034500", "041030", Qt::NoModifier},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (auto [name, text] : {std::pair{"mStartTimeDatePicker", c.start}, std::pair{"mEndTimeDatePicker", c.end}}) {
            auto *field = s->find<QTimeEdit>(name);
            // Puts a known time in the field first, so a value typed in an earlier case cannot
            // pass for the result of this one.
            field->setTime(QTime(12, 0));
            // Selects the whole text, so typing replaces every section from the first one on and
            // does not start in whichever section had the cursor.
            QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
            for (const QChar ch : text)
                QTest::keyClick(field, ch.toLatin1(), ch == u':' ? c.colon : Qt::NoModifier);
        }
        s->editor.scheduleChanged();
        EXPECT_EQ(session->scheduledDate(), QDateTime(QDate(2009, 3, 2), QTime(3, 45), Qt::LocalTime));
        EXPECT_EQ(session->scheduledEndDate(), QDateTime(QDate(2009, 3, 2), QTime(4, 10, 30), Qt::LocalTime));
    }
}

// The heights are looked up by the recurrence choice, so choice 3 expects 552. The last round goes
// from monthly back to none and shows that the sheet also shrinks, from 552 to 320. The top edge
// is compared with the one before the first change, so small shifts cannot add up unnoticed.
TEST_F(SessionEditorSchedule, SheetHeightFollowsTheRecurrenceWithTheTopEdgeKept)
{
    s->open();
    ASSERT_TRUE(runUntil([&] { return s->editor.window()->isVisible(); }));
    s->editor.selectTab("SCHEDULE");
    QDialog *w = s->editor.window();
    const int top = w->geometry().top();
    const int heights[] = {320, 378, 415, 552, 320};
    for (int type : {0, 1, 2, 3, 0}) {
        firstStart(type);
        EXPECT_EQ(w->height(), heights[type]) << type;
        EXPECT_EQ(w->width(), 452);
        EXPECT_EQ(w->geometry().top(), top);
    }
}

// ---- split, trim and silence ------------------------------------------------------------------

// Each title of the trim pop-up picks the recorder mode that does what it says, and the pop-up
// shows the session's mode under that title.
TEST(SessionEditorSplit, TrimTitlesNameWhatTheRecorderDoes)
{
    Sheet s;
    s.open();
    auto &e = s.editor;
    auto *popUp = s.find<QComboBox>("trimMethod");
    ASSERT_NE(popUp, nullptr);
    const struct {
        const char *title;
        OVLTrimMode mode;
    } titles[] = {
        {"Trim silence at the start", OVLTrimMode::DropLeading},
        {"Stop at the first long silence", OVLTrimMode::StopAtTrailing},
        {"Trim silence at the start, stop at the first long silence", OVLTrimMode::DropLeadingStopAtTrailing},
        {"Remove every long silence", OVLTrimMode::RemoveSilence},
        {"Don't trim silence", OVLTrimMode::None},
    };
    EXPECT_EQ(popUp->count(), int(std::size(titles)));
    for (const auto &t : titles) {
        const int index = popUp->findText(t.title);
        ASSERT_GE(index, 0) << t.title;
        popUp->setCurrentIndex(index);
        // Setting the index from code does not emit activated(), which Qt sends only when the user
        // picks an entry. It is emitted by hand to take the same path as a real choice.
        emit popUp->activated(index);
        EXPECT_EQ(e.currentSession()->trimMethod(), uint32_t(t.mode)) << t.title;
        EXPECT_EQ(e.sessionRecorder()->trimMode(), t.mode) << t.title;
    }
    // The other direction: the mode is set on the editor and the pop-up has to follow. The texts
    // are unique, so the title alone tells which entry is shown.
    for (const auto &t : titles) {
        e.setTrimMethod(uint32_t(t.mode));
        EXPECT_EQ(popUp->currentText(), t.title);
    }
    e.cancel();
}

// Checks the limits and conversions of split durations and sizes in three places each time: the
// session's options, the numbers shown by the editor, and the recorder. All three must agree, also
// where a value was raised or capped.
TEST(SessionEditorSplit, DurationAndSizeEdgeCases)
{
    Sheet s;
    s.open();
    auto &e = s.editor;
    auto refresh = [] { plat::test::processPendingEvents(); };

    e.setSplitMethod(1);
    e.setSplitDurationHours(0, 0, 0);
    refresh();
    EXPECT_EQ(e.splitDurationHours(), 0u);
    EXPECT_EQ(e.splitDurationSeconds(), 5u) << "the session raises durations below 5 s";
    e.setSplitDurationHours(0, 0, 30);
    // Minutes above 59 are accepted and carried over. 90 minutes and the 30 s that stay from the
    // line before make 5430 s, which reads back as 1 h 30 min 30 s.
    e.setSplitDurationMinutes(90);
    EXPECT_EQ(e.currentSession()->splitOptions().value("duration").toUInt(), 5430u);
    EXPECT_EQ(e.splitDurationHours(), 1u);
    EXPECT_EQ(e.splitDurationMinutes(), 30u);
    EXPECT_EQ(e.splitDurationSeconds(), 30u);
    EXPECT_EQ(e.sessionRecorder()->splitMode(), OVLSplitMode::ByDuration);
    EXPECT_EQ(e.sessionRecorder()->splitDuration(), 5430.0);

    e.setSplitMethod(2);
    // The columns are the unit, the count entered, the bytes stored and the count shown. The least
    // size is 32 kB or 1 MB by unit, so 1 kB and 31 kB both become 32768 bytes. At the top, 4096
    // MB would be 2 to the 32nd power, one more than 32 bits can hold, and is held at 4095.
    const struct {
        bool kilobytes;
        uint32_t count;
        uint32_t bytes;
        uint32_t shown;
    } sizes[] = {
        {false, 700, 700u * 1048576u, 700}, {false, 0, 1048576, 1}, {true, 1, 32768, 32}, {true, 31, 32768, 32},
        {true, 512, 524288, 512},           {false, 4095, 4095u * 1048576u, 4095},
        {false, 4096, 4095u * 1048576u, 4095}, // 4096 MB does not fit the 32-bit count
    };
    for (const auto &row : sizes) {
        // The unit goes first, because changing it converts the count already there. In the other
        // order the count just entered would be converted as well.
        e.setSplitSizeUnit(row.kilobytes);
        e.setSplitSizeCount(row.count);
        refresh();
        EXPECT_EQ(e.currentSession()->splitOptions().value("bytes").toUInt(), row.bytes) << row.count;
        EXPECT_EQ(e.splitSizeCount(), row.shown) << row.count;
        EXPECT_EQ(e.sessionRecorder()->splitSize(), row.bytes) << row.count;
    }
    e.setSplitSizeUnit(false);
    e.setSplitSizeCount(700);
    // Switching the unit keeps the size and converts the count: 700 MB become 700 x 1024 = 716800
    // kB and return as 700. Below the least size of the new unit the size itself changes, so 512
    // kB turn into 1048576 bytes.
    e.setSplitSizeUnit(true);
    EXPECT_EQ(e.splitSizeCount(), 716800u);
    e.setSplitSizeUnit(false);
    EXPECT_EQ(e.splitSizeCount(), 700u);
    e.setSplitSizeUnit(true);
    e.setSplitSizeCount(512);
    e.setSplitSizeUnit(false);
    EXPECT_EQ(e.splitSizeCount(), 1u) << "512 kB in megabytes becomes 1 MB";
    EXPECT_EQ(e.currentSession()->splitOptions().value("bytes").toUInt(), 1048576u);
    e.cancel();
}

// An emptied number field arrives as a nil value for its key. The split values must survive it,
// and the key is announced again so that the field can show its old number. Keys that are not
// split values leave the options alone.
TEST(SessionEditorSplit, ClearedFieldsKeepTheSplitValuesAndIgnoreOtherKeys)
{
    Sheet s;
    s.open();
    auto &e = s.editor;
    e.setSplitMethod(1);
    e.setSplitDurationHours(2, 3, 4);
    int announced = 0;
    QObject::connect(&e, &QVSessionEditorController::valueChanged, [&](const QString &key) {
        if (key == "splitDurationHours")
            ++announced;
    });
    e.setNilValueForKey("splitDurationHours");
    EXPECT_EQ(e.splitDurationHours(), 2u);
    EXPECT_EQ(e.splitDurationMinutes(), 3u);
    EXPECT_EQ(e.splitDurationSeconds(), 4u);
    EXPECT_GE(announced, 1) << "the field is told to show the old number again";
    const QVariantMap before = e.currentSession()->splitOptions();
    e.setNilValueForKey("selectedSuffixIndex");
    e.setNilValueForKey("nonsense");
    EXPECT_EQ(e.currentSession()->splitOptions(), before);

    // A cleared field in the window ends up the same way.
    e.selectTab("SAVING");
    auto *minutes = s.find<QSpinBox>("splitDurationMinutes");
    // The field is given the focus, emptied and left, since leaving it is what ends the editing.
    // Pending events are handled before the value is read.
    minutes->setFocus();
    minutes->clear();
    minutes->clearFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(e.splitDurationMinutes(), 3u);
    e.cancel();
}

// One silence panel serves both split and trim, and the tab it is opened from decides where its
// values go: SAVING to the split options, SOURCE to the trim options. Cancel stores nothing. What
// reaches the recorder depends on the split method.
TEST(SessionEditorSplit, SilenceSheetStoresOnlyOnOkIntoTheTabsOptions)
{
    Sheet s;
    s.open();
    auto &e = s.editor;
    e.setTrimMethod(1);
    e.setSplitMethod(3);
    // Both option sets are kept from before, so each OK can be shown to change the one it belongs
    // to and to leave the other equal.
    const QVariantMap split = e.currentSession()->splitOptions(), trim = e.currentSession()->trimOptions();

    e.selectTab("SAVING");
    e.displaySilenceSheet();
    QVSessionSilencePanel *panel = e.silencePanel();
    // It slides out under the split divider, centred on the sheet.
    QDialog *sheetWindow = panel->window();
    const QWidget *divider = s.find<QWidget>("mSplitOptionsDivider");
    // The position and the height are judged separately: x and y are computed anew, whatever the
    // given rectangle says, while its height of 80 is passed on. A window that is not the silence
    // panel gets its rectangle back unchanged.
    const QRect placed = e.windowWillPositionSheet(sheetWindow, QRect(0, 0, 100, 80));
    EXPECT_EQ(placed.y(), divider->mapTo(e.window(), QPoint(0, 0)).y() + 2);
    EXPECT_GT(placed.y(), 2);
    EXPECT_EQ(placed.x(), (e.window()->width() - sheetWindow->width()) / 2);
    EXPECT_EQ(placed.height(), 80);
    QWidget other;
    EXPECT_EQ(e.windowWillPositionSheet(&other, QRect(1, 2, 3, 4)), QRect(1, 2, 3, 4));
    // The panel opens with the level the split options hold, so an OK without a change would store
    // the same value again.
    EXPECT_FLOAT_EQ(panel->leftMeter()->lowLevel(), split.value("silenceLevel").toFloat());
    panel->setSilenceLimit(0.25f);
    panel->setDurationLimit(3.5);
    panel->cancel();
    EXPECT_EQ(e.currentSession()->splitOptions(), split);
    EXPECT_TRUE(e.metersRunning()) << "Cancel leaves the SAVING tab's meters running";

    e.displaySilenceSheet();
    panel->setSilenceLimit(0.25f);
    panel->setDurationLimit(3.5);
    panel->ok();
    EXPECT_FLOAT_EQ(e.currentSession()->splitOptions().value("silenceLevel").toFloat(), 0.25f);
    EXPECT_DOUBLE_EQ(e.currentSession()->splitOptions().value("silenceDuration").toDouble(), 3.5);
    EXPECT_EQ(e.currentSession()->trimOptions(), trim);
    // Unlike Cancel, OK stops the meters although SAVING is still the selected tab.
    EXPECT_FALSE(e.metersRunning());
    EXPECT_EQ(e.sessionRecorder()->splitMode(), OVLSplitMode::BySilence);
    EXPECT_FLOAT_EQ(e.sessionRecorder()->splitSilenceLevel(), 0.25f);
    EXPECT_FLOAT_EQ(float(e.sessionRecorder()->splitMinSilenceDuration()), 3.5f);

    // Split at silence pushes no trim settings; another split method pushes them again.
    e.sessionRecorder()->setTrimMode(OVLTrimMode::None);
    e.selectTab("SOURCE");
    e.displaySilenceSheet();
    panel->setSilenceLimit(0.125f);
    panel->setDurationLimit(2);
    panel->ok();
    EXPECT_FLOAT_EQ(e.currentSession()->trimOptions().value("silenceLevel").toFloat(), 0.125f);
    EXPECT_EQ(e.sessionRecorder()->trimMode(), OVLTrimMode::None);
    // Changing the split method pushes the whole trim set, including the level and duration stored
    // while the push was held back.
    e.setSplitMethod(0);
    EXPECT_EQ(e.sessionRecorder()->trimMode(), OVLTrimMode::RemoveSilence);
    EXPECT_FLOAT_EQ(e.sessionRecorder()->trimSilenceLevel(), 0.125f);
    EXPECT_FLOAT_EQ(float(e.sessionRecorder()->trimMinSilenceDuration()), 2.0f);
    e.cancel();
}

// ---- processing, saving, format ---------------------------------------------------------------

TEST(SessionEditorTabs, LeadTimesSuffixesAndSaveLocations)
{
    Sheet s;
    EXPECT_EQ(s.editor.availablePreProcessorTimeTitles(),
              QStringList({"Immediately", "5 seconds", "15 seconds", "30 seconds", "1 minute", "2 minutes"}));
    EXPECT_EQ(s.editor.availableSuffixes(), QStringList({"INCREMENT", "DATE", "TIME", "DATE AND TIME"}));
    EXPECT_EQ(s.editor.availableSuffixTitles(), QStringList({"Number", "Date", "Time", "Date and Time"}))
        << "the pop-up shows the table's texts, not the stored keys";

    const QString root = plat::test::scratchDir() + "/Library";
    // Created out of order on purpose: the pop-up has to sort the groups, with the library itself
    // ahead of them.
    for (const char *group : {"b", "A", "a"})
        QDir().mkpath(root + "/" + group);
    auto library = OVLFolderLibraryDouble::create(root);
    ASSERT_TRUE(library);
    // The shared library is replaced before the sheet opens, so the save locations come from the
    // scratch folder. It is set back to null at the end, so that later tests in the same process
    // do not meet this one.
    OVLLibrary::setSharedLibrary(library);
    s.open();
    auto *popUp = s.find<QComboBox>("mSaveLocationPopUp");
    QStringList titles;
    for (int i = 0; i < popUp->count(); ++i)
        if (!popUp->itemText(i).isEmpty())
            titles.append(popUp->itemText(i));
    EXPECT_EQ(titles, QStringList({"Library", "A", "a", "b"}));
    EXPECT_EQ(popUp->currentIndex(), 0);
    // findText() compares the whole text with its case by default, so this picks "a" and not its
    // neighbour "A". The handler is called directly, since setting the index from code does not
    // count as a choice.
    popUp->setCurrentIndex(popUp->findText("a"));
    s.editor.changeSaveLocation();
    ASSERT_TRUE(s.editor.currentSession()->saveLocationFileRef());
    EXPECT_EQ(s.editor.currentSession()->saveLocationFileRef()->path(), root + "/a");
    EXPECT_EQ(popUp->currentText(), "a");
    // Index 0 is the library itself. It is stored as the absence of a folder, so choosing it
    // clears the reference set above.
    popUp->setCurrentIndex(0);
    s.editor.changeSaveLocation();
    EXPECT_FALSE(s.editor.currentSession()->saveLocationFileRef());

    // The index runs through the titles checked above, so 4 is "1 minute" and stores 60 s. A time
    // that is in no title, such as 7 s, has no index and reads back as -1.
    s.editor.setSelectedPreProcessorTimeIndex(4);
    EXPECT_EQ(s.editor.currentSession()->preProcessTime(), 60u);
    EXPECT_EQ(s.editor.selectedPreProcessorTimeIndex(), 4);
    s.editor.currentSession()->setPreProcessTime(7);
    EXPECT_EQ(s.editor.selectedPreProcessorTimeIndex(), -1);
    s.editor.setSelectedSuffixIndex(3);
    EXPECT_EQ(s.editor.currentSession()->fileSuffixType(), "DATE AND TIME");
    EXPECT_EQ(s.editor.selectedSuffixIndex(), 3);
    s.editor.cancel();
    OVLLibrary::setSharedLibrary(nullptr);
}

// Building a source pop-up asks the sound server for its devices: it is rebuilt only when what
// it shows has changed, not on every application that starts or ends.
TEST(SessionEditorSources, PopUpsAreRebuiltOnlyWhenWhatTheyShowChanges)
{
    Sheet s;
    s.open();
    auto *popUp = s.find<QComboBox>("mSourcePopUp_One");
    ASSERT_TRUE(popUp);
    // Brings the pop-up up to date before the counting starts, so a first build is not taken for a
    // needless one.
    s.editor.updateSourcePopUps();
    ASSERT_GT(popUp->count(), 0);
    int rebuilt = 0;
    // A rebuild empties the list first, which removes rows. That the count rises after the real
    // change below shows that this signal does report a rebuild, so the zero before it means
    // something.
    QObject::connect(popUp->model(), &QAbstractItemModel::rowsRemoved, popUp, [&] { ++rebuilt; });
    for (int i = 0; i < 3; ++i)
        s.editor.appDidLaunch();
    s.editor.updateSourcePopUps();
    EXPECT_EQ(rebuilt, 0) << "nothing it shows has changed";

    // Another selection does change it.
    s.editor.currentSession()->setSources({QVariantMap{{"InputType", "Device"}, {"AudioDeviceUID", "mic"}, {"AudioDeviceSourceID", 0}}});
    s.editor.updateSourcePopUps();
    EXPECT_GT(rebuilt, 0);
    s.editor.cancel();
}

// Two processes of one application play: each is offered by its process, and the one chosen
// becomes the source on its own. A process that one of them started is its helper, not a third.
TEST(SessionEditorSources, EachProcessOfAnApplicationIsOfferedOnItsOwn)
{
    const QString home = plat::test::scratchDir() + "/players";
    QDir().mkpath(home + "/applications");
    QFile entry(home + "/applications/org.example.Player.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Example Player\nExec=/bin/sleep\n");
    entry.close();
    // The applications are looked up in a private data folder, where Example Player exists. The
    // old value is put back at the end for the tests that follow.
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", home.toUtf8());

    QProcess withHelper, second;
    // The shell starts sleep in the background and waits for it, so it stays alive as the parent
    // of a helper process. The second player has no child of its own.
    withHelper.start("/bin/sh", {"-c", "sleep 60 & wait"});
    second.start("/bin/sleep", {"60"});
    ASSERT_TRUE(withHelper.waitForStarted() && second.waitForStarted());
    int helper = 0;
    // The child appears only some time after the shell has started, so its number is polled for.
    // It is needed twice: in the list of running applications, and to end the process afterwards.
    ASSERT_TRUE(runUntil([&] {
        for (const QVariant &v : QVUtils::getChildrenPIDs(int(withHelper.processId())))
            helper = v.toInt();
        return helper > 0;
    }));
    // Replaces the system's list of running applications with one the test fills, so other
    // programs on the machine cannot change the titles.
    struct Players : Editor {
        QVariantList running;
        QVariantList runningApplications() const override { return running; }
    };
    const auto app = [](qint64 pid) {
        return QVariantMap{{kQVAppBundleIdentifier, "org.example.Player"}, {kQVAppProcessIdentifier, pid},
                           {kQVAppPath, "/bin/sleep"}};
    };

    QWidget parent;
    parent.setGeometry(100, 100, 900, 700);
    parent.show();
    QVSessionAppExtensions::install();
    Players editor;
    // All three entries carry the same identifier and path and differ only in their process
    // number. The helper can thus be left out only because its parent is in the list as well.
    editor.running = {app(withHelper.processId()), app(helper), app(second.processId())};
    QVSession::Ptr session = QVSession::create();
    session->clearSources();
    editor.editSession(session, &parent, [](int) {});
    auto *popUp = editor.window()->findChild<QComboBox *>("mSourcePopUp_One");
    ASSERT_TRUE(popUp);
    editor.updateSourcePopUps();
    QStringList titles;
    for (int i = 0; i < popUp->count(); ++i)
        if (popUp->itemText(i).startsWith("Example Player"))
            titles << popUp->itemText(i);
    EXPECT_EQ(titles, (QStringList{QString("Example Player (PID %1)").arg(withHelper.processId()),
                                   QString("Example Player (PID %1)").arg(second.processId())}));

    const int row = popUp->findText(QString("Example Player (PID %1)").arg(second.processId()));
    ASSERT_GE(row, 0);
    popUp->setCurrentIndex(row);
    editor.changeSource(popUp, 0);
    ASSERT_EQ(editor.currentSession()->sources().size(), 1);
    const QVariantMap source = editor.currentSession()->sources().first().toMap();
    EXPECT_EQ(source.value("InputType").toString(), "KEXT");
    EXPECT_EQ(source.value("PID").toLongLong(), second.processId());
    // An identifier would fit both players. The source names the process alone, so that only the
    // chosen one is meant.
    EXPECT_FALSE(source.contains("BundleID"));
    // Shown as chosen, without an entry of its number besides.
    EXPECT_EQ(popUp->currentText(), QString("Example Player (PID %1)").arg(second.processId()));
    // The search compares whole texts, so the entry "Example Player (PID n)" does not match "PID
    // n" and only a separate, bare entry would be found.
    EXPECT_EQ(popUp->findText(QString("PID %1").arg(second.processId())), -1);
    editor.cancel();

    // Killing the shell does not end the sleep it started, and that one is not a QProcess of the
    // test. It is therefore killed by its number after the two players.
    for (QProcess *p : {&withHelper, &second}) {
        p->kill();
        p->waitForFinished();
    }
    ::kill(pid_t(helper), SIGKILL);
    qputenv("XDG_DATA_HOME", oldData);
}

// Compares the estimated bytes of one minute of sound with sums done by hand. Constant packet
// sizes give an exact figure, a bit rate gives an estimate, and lossless sound is scaled from a
// fixed figure by sample rate and by the preserved bits in the recorder's defaults.
TEST(SessionEditorTabs, SizeEstimatesOfTheWorkedExamples)
{
    auto pcm = [](double rate, uint32_t bytesPerPacket, uint32_t framesPerPacket, uint32_t formatID) {
        return QVariantMap{{"encoderSettings", QVariantMap{{"mSampleRate", rate},
                                                           {"mFormatID", formatID},
                                                           {"mBytesPerPacket", bytesPerPacket},
                                                           {"mFramesPerPacket", framesPerPacket},
                                                           {"mChannelsPerFrame", 2u}}}};
    };
    const QVariantMap linear = pcm(44100, 4, 1, plat::fourcc("lpcm"));
    // Each packet is one frame of 4 bytes, so a minute takes 44100 x 4 x 60 = 10584000 bytes.
    EXPECT_EQ(QVSessionEditorController::estimatedFileSizeForSettings(linear), 44100u * 4 * 60);
    EXPECT_TRUE(QVSessionEditorController::sizeIsExactForSettings(linear));

    QVariantMap aac = pcm(44100, 0, 1024, plat::fourcc("aac "));
    QVariantMap enc = aac.value("encoderSettings").toMap();
    // With no fixed packet size the bit rate decides: 128000 bits a second are 16000 bytes, and 60
    // s of them are 960000.
    enc.insert("bitRate", 128000u);
    aac.insert("encoderSettings", enc);
    EXPECT_EQ(QVSessionEditorController::estimatedFileSizeForSettings(aac), 960000u);
    EXPECT_FALSE(QVSessionEditorController::sizeIsExactForSettings(aac));

    auto &defaults = plat::Defaults::standard(kOVLRecorderDefaultsDomain);
    // Removed first, so that a value stored earlier cannot double the figure. Without it the
    // estimate is half of 16220160, which is 8110080.
    defaults.remove(QStringLiteral("AppleLosslessPreservedBits"));
    const QVariantMap alac = pcm(44100, 0, 4096, plat::fourcc("alac"));
    EXPECT_EQ(QVSessionEditorController::estimatedFileSizeForSettings(alac), 16220160u / 2);
    const QVariantMap alac48 = pcm(48000, 0, 4096, plat::fourcc("alac"));
    // The ratio of the sample rates is rounded to single precision before the multiplication, and
    // the expected value is built in the same way. A ratio kept in double precision could differ
    // in the last bytes.
    EXPECT_EQ(QVSessionEditorController::estimatedFileSizeForSettings(alac48),
              uint32_t(double(float(48000.0 / 44100.0)) * 16220160.0 * 0.5));
    // The setting may be stored as a number or as text, and both must be read as 32, which gives
    // the full figure and not the half.
    for (const QVariant &bits : {QVariant(32u), QVariant(QStringLiteral("32"))}) {
        defaults.setValue(QStringLiteral("AppleLosslessPreservedBits"), bits);
        EXPECT_EQ(QVSessionEditorController::estimatedFileSizeForSettings(alac), 16220160u);
    }
    defaults.remove(QStringLiteral("AppleLosslessPreservedBits"));
    // Far beyond 32 bits is held at the largest count.
    EXPECT_EQ(QVSessionEditorController::estimatedFileSizeForSettings(pcm(1e9, 1 << 20, 1, plat::fourcc("lpcm"))),
              4294967295u);
}

// Choosing a document for the pre-processor stores its path and also looks up the application that
// opens it. The lookup is led to a private folder, which serves as data and configuration home at
// once, because the desktop entry is sought in the first and mimeapps.list in the second.
TEST(SessionEditorTabs, ChosenDocumentsDefaultApplicationBecomesTheProcessorApplication)
{
    // A private desktop: one application that opens plain texts.
    const QString home = plat::test::scratchDir() + "/xdg";
    QDir().mkpath(home + "/applications");
    QFile entry(home + "/applications/org.example.Editor.desktop");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Example Editor\nExec=/bin/true %f\nMimeType=text/plain;\n");
    entry.close();
    QFile mime(home + "/mimeapps.list");
    ASSERT_TRUE(mime.open(QIODevice::WriteOnly));
    mime.write("[Default Applications]\ntext/plain=org.example.Editor.desktop\n");
    mime.close();
    qputenv("XDG_DATA_HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", home.toUtf8());
    QFile doc(plat::test::scratchDir() + "/notes.txt");
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.write("notes\n");
    doc.close();

    Sheet s;
    s.open();
    // Asked through the same lookup the editor has at hand and checked to be non-empty, so the
    // comparison below cannot succeed on two empty strings.
    const QString app = QVUtils::defaultAppIDForFile(doc.fileName());
    ASSERT_FALSE(app.isEmpty());
    s.editor.chooseProcessorSheetDidEnd(doc.fileName(), 1, "preProcessor");
    EXPECT_EQ(s.editor.currentSession()->preProcessor(), doc.fileName());
    EXPECT_EQ(s.editor.currentSession()->preProcessorApp(), app);
    auto *popUp = s.find<QComboBox>("mPreprocessorAppPopUp");
    // The stored application must also be the selected entry. It is read from the entry's data,
    // since its text is a title and not the identifier.
    EXPECT_EQ(popUp->currentData(kQVPopUpRepresentedObjectRole).toString(), app);
    // A cancelled panel changes nothing.
    s.editor.chooseProcessorSheetDidEnd(QString(), 0, "postProcessor");
    EXPECT_TRUE(s.editor.currentSession()->postProcessor().isEmpty());
    // "Other..." in the open-with menu.
    s.editor.chooseOtherAppSheetDidEnd(entry.fileName(), 1, "creatorApp");
    EXPECT_EQ(s.editor.currentSession()->openWithApp(), "org.example.Editor");
    s.editor.cancel();
}

} // namespace

namespace {

// Every control of the PROCESSING tab shows what the session it opens on holds, and OK hands that
// back untouched; the sheet reused for another session shows that one's.
TEST(SessionEditorTabs, ProcessingControlsShowTheSessionsValues)
{
    QFile script(plat::test::scratchDir() + "/before.sh");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    // The middle case holds the opposite of its neighbours, so each opening has to change every
    // control: a path left over from the first would show in the second, and a box left unticked
    // there would show in the third. The indexes follow the lead time titles: 30 s is 3 and 2
    // minutes is 5.
    const struct {
        const char *what;
        QString preProcessor;
        uint32_t leadTime;
        int leadIndex;
        bool quit;
    } cases[] = {
        {"a file opened 30 s ahead and quit at the stop", script.fileName(), 30, 3, true},
        {"nothing opened, at once, left running", QString(), 0, 0, false},
        {"a file opened 2 min ahead and quit at the stop", script.fileName(), 120, 5, true},
    };
    Sheet s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The values go into the caller's session before it is opened, because the editor copies
        // it then and later changes to it would not reach the controls.
        s.original->setPreProcessor(c.preProcessor);
        s.original->setPreProcessTime(c.leadTime);
        s.original->setQuitPreProcessorOnStop(c.quit);
        s.open();
        s.editor.selectTab(QStringLiteral("PROCESSING"));
        EXPECT_EQ(s.find<QCheckBox>("quitPreProcessorOnStop")->isChecked(), c.quit);
        EXPECT_EQ(s.find<QComboBox>("selectedPreProcessorTimeIndex")->currentIndex(), c.leadIndex);
        EXPECT_EQ(s.find<QLabel>("preProcessor")->text(), c.preProcessor);
        // Nothing is edited between opening and OK, so any difference in the session handed back
        // would come from the controls writing their own state over it.
        s.find<QPushButton>(QStringLiteral("mOKButton"))->click();
        ASSERT_EQ(s.ended, 1);
        ASSERT_TRUE(s.handedBack);
        EXPECT_EQ(s.handedBack->quitPreProcessorOnStop(), c.quit) << "OK keeps what the session held";
        EXPECT_EQ(s.handedBack->preProcessTime(), c.leadTime);
        EXPECT_EQ(s.handedBack->preProcessor(), c.preProcessor);
    }
}

} // namespace
