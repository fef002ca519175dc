// The program as users run it: the wiring main builds, on the X display with the private sound
// server. The menus the program builds are walked as a table; the journeys record, edit, undo,
// save, export and file through those menus and the sheets they open. Seams are added on top of
// the wiring, never in place of a piece of it.
#include "LV2Catalog.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioGraph.h"
#include "OVLAudioGraphNode.h"
#include "OVLAudioUnitUtils.h"
#include "OVLAudioRegion.h"
#include "OVLLibrary.h"
#include "QVLibrary.h"
#include "OVLMultiAudioGraph.h"
#include "OVLTextViewer.h"
#include "QVApplication.h"
#include "QVAudioEditorView.h"
#include "QVAudioFileEditor.h"
#include "QVAudioFileEditorWindow.h"
#include "QVAudioGraphInspector.h"
#include "QVEditorSettings.h"
#include "QVMainController.h"
#include "QVPreferencesController.h"
#include "QVProgram.h"
#include "QVUtils.h"
#include "QVPreferencesToolbarController.h"
#include "QVImageWindow.h"
#include "RingBufferFile.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "ServerTestUtil.h"
#include "TestHome.h"
#include "TestSupport.h"

#include "Defaults.h"
#include "PropertyList.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QTest>
#include <QComboBox>
#include <QDirIterator>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QGuiApplication>
#include <QToolBar>
#include <QStandardPaths>
#include <QPushButton>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
// Limit for one wait on the program, in milliseconds. Waits that a test goes on from whatever
// their outcome, such as the one for a window to become active, use 10 s instead, so that a
// missing event costs little there.
constexpr auto kWait = 120000ms;

// Borrowed: ProgramEnvironment owns the program, sets this when it has made it and clears it after
// shutdown. The helpers below dereference it unchecked, so they may be called only between those
// two moments.
QVProgram *gProgram = nullptr;

QVProgram &program() { return *gProgram; }
QVApplication &app() { return program().application(); }
QVMainController &mainController() { return program().mainController(); }

// Looks one level deep and compares the object name of the menu, not its title, so a changed label
// does not matter. Null when there is none; several callers use the result straight away.
QMenu *submenu(QMenu *menu, const QString &name)
{
    for (QAction *a : menu->actions())
        if (a->menu() && a->menu()->objectName() == name)
            return a->menu();
    return nullptr;
}

// The counterpart of submenu for plain commands: the object name compared is the action's own, and
// a trailing colon as in "saveDocument:" is part of it. Null when the menu lacks the command.
QAction *item(QMenu *menu, const QString &name)
{
    for (QAction *a : menu->actions())
        if (a->objectName() == name)
            return a;
    return nullptr;
}

// The names in menu order, separators left out, so that a comparison with a list checks order and
// completeness together. An entry that opens a menu is given by that menu's name. An action
// without a name shows up as an empty entry instead of being dropped.
QStringList names(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        if (!a->isSeparator())
            out << (a->menu() ? a->menu()->objectName() : a->objectName());
    return out;
}

// Validates the menu as its showing does.
void show(QMenu *menu) { emit menu->aboutToShow(); }

// In folder (a scratch folder when empty).
QString toneFile(const QString &name, double hz, double seconds, double amplitude = 12000, QString folder = {})
{
    // The scratch folder is asked for here and not in the default argument, so an empty folder
    // passed by a caller gets the same treatment as none.
    if (folder.isEmpty())
        folder = plat::test::scratchDir();
    QDir().mkpath(folder);
    const QString path = folder + "/" + name;
    // Interleaved stereo at 48 kHz: 4 seconds give 192000 frames and so 384000 samples. A fraction
    // of a frame is cut off before the doubling, which keeps the count even.
    std::vector<int16_t> samples(size_t(48000 * seconds) * 2);
    // Goes by frames and puts the same value in both channels. The amplitude has to stay within
    // 32767, the range of int16_t; the loudest tone in these tests is 30000.
    for (size_t i = 0; i < samples.size() / 2; ++i)
        samples[2 * i] = samples[2 * i + 1] = int16_t(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000));
    // An EXPECT, since ASSERT cannot be used in a function that returns a value. The path is
    // returned even after a failed write, and the test goes on with its failure recorded.
    EXPECT_TRUE(plat::test::writeWav16(path, 48000, 2, samples));
    return path;
}

// Asks ffprobe for the container's duration as a bare number of seconds. It gives -1 when the tool
// fails and 0 when its answer is not a number, and either value falls outside the ranges the
// callers accept.
double probeDuration(const QString &path)
{
    QByteArray out;
    if (!plat::test::runTool("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, &out))
        return -1;
    return out.trimmed().toDouble();
}

// The codec name of the first audio stream. The tool's result is not looked at: a run that prints
// nothing gives an empty name, which then fails the caller's comparison.
QString probeCodec(const QString &path)
{
    QByteArray out;
    plat::test::runTool("ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", path},
                        &out);
    return QString::fromUtf8(out.trimmed());
}

// Of the stretch of the file that starts at the second and lasts that long. sox reports its
// statistics on standard error.
double rmsOf(const QString &path, double from, double seconds)
{
    // The command goes through a shell, so the path stands in single quotes to keep its spaces
    // together; the path itself must hold no single quote.
    const std::string text = plat::test::shellOutput("sox '" + path.toStdString() + "' -n trim " + std::to_string(from) +
                                                     " " + std::to_string(seconds) + " stat 2>&1");
    const auto at = text.find("RMS     amplitude:");
    // 18 is the length of the label searched for: "RMS", five spaces and "amplitude:" make 3 + 5 +
    // 10. stod skips the blanks before the number. Without the label the result is -1, which no
    // real RMS can be, so callers check for a value above 0.
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 18));
}

// Searches the subfolders too and matches the pattern against file names. A directory iterator
// promises no order, so the list is sorted; callers that take the first entry get the same one on
// each run.
QStringList filesIn(const QString &folder, const QString &pattern)
{
    QStringList out;
    for (QDirIterator it(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        out << it.next();
    out.sort();
    return out;
}

// The save panel a command opened on the window: the file is typed and the panel accepted.
bool acceptFileDialog(QWidget *window, const QString &objectName, const QString &path)
{
    // The panel is looked for anew on each pass because the command may create it some time after
    // its trigger returns. It must be a descendant of the window, and being found is not enough:
    // it has to be visible before it is filled in.
    QFileDialog *panel = nullptr;
    if (!plat::test::runUntil([&] {
            panel = window->findChild<QFileDialog *>(objectName);
            return panel && panel->isVisible();
        }, kWait))
        return false;
    panel->selectFile(path);
    // accept is protected in QFileDialog, so it is called by name through the meta-object. It runs
    // the file dialog's own acceptance, with the file selected above.
    QMetaObject::invokeMethod(panel, "accept");
    return true;
}

// The fixture for tests that share one running program. Nothing restarts between them, so each
// test has to leave no open document and no visible inspector behind; TearDown sees to both. Other
// lasting changes, such as a setting, are for the test itself to undo.
class Program : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (QVAudioFileEditor *d : app().documentController()->documents())
            d->close();
        // Closing alone need not destroy a document. Each pass delivers the deletions that
        // deleteLater has queued, which ordinary event processing inside a test may hold back,
        // until the controller lists no document.
        plat::test::runUntil([] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return app().documentController()->documents().isEmpty();
        }, 10s);
        // The inspector is shared and outlives the test. Its menu command toggles, so a window
        // left visible would be hidden by the next test that triggers the command to show it.
        QVAudioGraphInspector::sharedInspector().window()->hide();
    }

    // Opens the file as the application opens what it is handed (a file outside the library is
    // opened where it is); the document, in front.
    QVAudioFileEditor *openDocument(const QString &path)
    {
        // Hands the path over, then polls until the matching document has loaded and its window
        // shows. The result is null when the file does not turn up among the documents; the
        // outcome of the wait itself is not passed on.
        app().openFiles({path});
        QVAudioFileEditor *doc = nullptr;
        plat::test::runUntil([&] {
            // The import question is answered inside the wait, because it may come up at any
            // moment and the document does not open while it stands. "No" is what keeps the file
            // in its place instead of in the library.
            if (auto *question = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                question && question->objectName() == "QVImportAlert")
                if (auto *no = question->findChild<QAbstractButton *>("no"))
                    no->click();
            // Documents still loading may have no editor or file yet, hence the checks before the
            // path is read. QFileInfo compares the files the paths lead to, so two spellings of
            // one path match.
            for (QVAudioFileEditor *d : app().documentController()->documents())
                if (d->audioFileEditor() && d->audioFileEditor()->fileRef() &&
                    QFileInfo(d->audioFileEditor()->fileRef()->path()) == QFileInfo(path))
                    doc = d;
            return doc && !doc->isLoading() && doc->window() && doc->window()->isVisible();
        }, kWait);
        if (doc) {
            // The main menu's File commands follow the front document, so the window has to be
            // active before a test validates them. Where activation does not come within 10 s the
            // document is returned all the same.
            doc->window()->activateWindow();
            plat::test::runUntil([&] { return QApplication::activeWindow() == doc->window(); }, 10s);
        }
        return doc;
    }

    // Takes the start and end in seconds and turns them into a first sample and a length. At 48000
    // samples per second, 0.5 to 1.5 becomes index 24000 and length 48000. The document must have
    // loaded, as its rate is read here.
    static void select(QVAudioFileEditor *doc, double from, double to)
    {
        const int64_t rate = int64_t(doc->audioFileEditor()->samplesPerSecond());
        doc->editorView()->setSelectedRegion(
            OVLAudioRegion::regionAtIndexWithLength(int64_t(from * rate), int64_t((to - from) * rate)));
    }

    static QMenu *mainMenu() { return mainController().mainMenu(); }
    // A track of the library: what the editor keeps its state for.
    static QString track(const QString &name, double hz, double seconds, double amplitude = 12000)
    {
        // The tone is first made in the scratch folder and then added at the head of the library,
        // which files it under a name of its own.
        const QString made = toneFile(name + ".wav", hz, seconds, amplitude);
        OVLLibrary *library = OVLLibrary::sharedLibrary();
        EXPECT_TRUE(library);
        if (!library)
            return made;
        library->addFile(OVLFileRef::fileRefWithPath(made), library->head());
        // Where the library keeps it.
        QString kept;
        // Finds the library's file by the track's name and a wildcard, and takes the first match.
        // The library lasts for the whole run, so each test needs a track name of its own: a
        // repeated one could bring back the earlier test's file. After a timeout the scratch file
        // stands in.
        plat::test::runUntil([&] { return !(kept = filesIn(program().libraryPath(), name + ".*wav").value(0)).isEmpty(); }, kWait);
        return kept.isEmpty() ? made : kept;
    }
    // Searches the menu bar of the document's own window. The Edit menu is found there and is no
    // part of the main menu, whose submenus are reached with submenu instead. Null when the bar
    // has no such menu.
    static QMenu *documentMenu(QVAudioFileEditor *doc, const QString &name)
    {
        for (QAction *a : doc->window()->menuBar()->actions())
            if (a->menu() && a->menu()->objectName() == name)
                return a->menu();
        return nullptr;
    }
};

// ---- the menus the program builds, walked as a table

TEST_F(Program, EveryMenuCommandIsPresentEnabledByItsRuleAndDoesSomething)
{
    QMenu *menu = mainMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(names(menu), (QStringList{"applicationMenu", "fileMenu", "recordingMenu", "effectsMenu", "windowMenu",
                                        "helpMenu"}));
    // One command and the state its rule must give it with no document open and no recording
    // running. The table therefore holds only if earlier tests have closed their documents and
    // ended their takes.
    struct Row {
        const char *menu;
        const char *command;
        bool enabledIdle; // nothing recording, no document
    };
    const Row rows[] = {
        {"applicationMenu", "showAboutBox", true},
        {"applicationMenu", "showReleaseNotes", true},
        {"applicationMenu", "showAcknowledgementsViewer", true},
        {"applicationMenu", "showPreferences", true},
        {"applicationMenu", "uninstall", true},
        {"applicationMenu", "terminate", true},
        {"fileMenu", "openDocument", true},
        {"fileMenu", "saveDocument:", false},
        {"fileMenu", "saveDocumentAs:", false},
        {"fileMenu", "export:", false},
        {"fileMenu", "split:", false},
        {"fileMenu", "revertDocumentToSaved:", false},
        {"recordingMenu", "startRecording", true},
        {"recordingMenu", "stopRecording", false},
        {"recordingMenu", "pauseRecording", false},
        {"recordingMenu", "markRecording", false},
        {"recordingMenu", "muteRecording", false},
        {"recordingMenu", "timedRecording", true},
        {"windowMenu", "showController", true},
        {"windowMenu", "showSessions", true},
        {"windowMenu", "showLibrary", true},
        {"windowMenu", "showEffectsInspector", true},
        {"helpMenu", "showWelcomeWindow", true},
        {"helpMenu", "showVideoTutorials", true},
        {"helpMenu", "openGlimmoWebsite", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.menu) + " " + r.command);
        QMenu *sub = submenu(menu, r.menu);
        ASSERT_TRUE(sub);
        // The rules are applied when a menu is about to show. Without this the enabled states read
        // below would be those of the last showing.
        show(sub);
        QAction *a = item(sub, r.command);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->isEnabled(), r.enabledIdle);
    }
    QMenu *effects = submenu(menu, "effectsMenu");
    ASSERT_FALSE(effects->actions().isEmpty()) << "the bundled effects presets";
    // Each entry must be a preset command, so a separator or a submenu among the presets would
    // fail here as well.
    for (QAction *a : effects->actions())
        EXPECT_EQ(a->objectName(), "addPresetToInspector");

    // What some of them do, observably.
    const auto visible = [](QWidget *w) { return w && w->isVisible(); };
    // QAction::trigger does nothing on a disabled action. The commands triggered from here on
    // count on the loop above having just validated their menus.
    item(submenu(menu, "windowMenu"), "showSessions")->trigger();
    EXPECT_TRUE(plat::test::runUntil([&] { return visible(program().sessionsController().window()); }, kWait));
    item(submenu(menu, "windowMenu"), "showLibrary")->trigger();
    ASSERT_TRUE(program().libraryController());
    EXPECT_TRUE(plat::test::runUntil([&] { return visible(program().libraryController()->libraryWindow()); }, kWait));
    item(submenu(menu, "windowMenu"), "showEffectsInspector")->trigger();
    EXPECT_TRUE(plat::test::runUntil([&] { return visible(QVAudioGraphInspector::sharedInspector().window()); }, kWait));
    item(submenu(menu, "windowMenu"), "showEffectsInspector")->trigger();
    EXPECT_FALSE(QVAudioGraphInspector::sharedInspector().window()->isVisible()) << "the same item hides it";
    item(submenu(menu, "applicationMenu"), "showReleaseNotes")->trigger();
    EXPECT_TRUE(plat::test::runUntil([&] { return visible(static_cast<QWidget *>(mainController().releaseNotesViewer())); }, kWait));
    mainController().releaseNotesViewer()->hide();

    // The tray offers the sessions' item and the same application menus.
    if (QMenu *tray = program().trayMenu()) {
        // A tray menu is optional, since some displays have no tray. Its absence passes only if Qt
        // reports no tray either.
        EXPECT_TRUE(item(tray, "mDockMenuSessionsItem"));
        EXPECT_TRUE(names(tray).contains("fileMenu"));
    } else {
        EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "a tray is there, the program must use it";
    }

    // The sessions window's menus, by their rules: nothing selected, nothing to delete or run.
    QMainWindow *sessions = program().sessionsController().window();
    ASSERT_TRUE(sessions);
    QMenu *sessionMenu = sessions->findChild<QMenu *>("sessionMenu");
    ASSERT_TRUE(sessionMenu);
    EXPECT_EQ(names(sessionMenu), (QStringList{"addSession", "cloneSession", "editSession", "removeSession", "runSession",
                                               "stopSession", "pauseSession", "muteSession", "shareSession",
                                               "timedRecording"}));
    // The selection is cleared before the menu is shown, because showing is what applies the rules
    // to it.
    program().sessionsController().selectSessions({});
    show(sessionMenu);
    EXPECT_FALSE(item(sessionMenu, "removeSession")->isEnabled());
    EXPECT_FALSE(item(sessionMenu, "runSession")->isEnabled());
    EXPECT_TRUE(item(sessionMenu, "addSession")->isEnabled());
    const size_t before = program().sessionsController().sessions().size();
    item(sessionMenu, "addSession")->trigger();
    // Adding may put a session in the list at once or open a sheet first, and either ends the
    // wait. Which of the two happened is not checked; the next step only makes sure that no modal
    // sheet stays up to block the windows used below.
    plat::test::runUntil([&] { return program().sessionsController().sessions().size() > before || QApplication::activeModalWidget(); }, 10s);
    if (QWidget *sheet = QApplication::activeModalWidget())
        QMetaObject::invokeMethod(sheet, "reject");
    sessions->hide();

    // A document's window: its own File and Edit menus among the application's.
    QVAudioFileEditor *doc = openDocument(track("Menus", 440, 4));
    ASSERT_TRUE(doc);
    QStringList bar;
    for (QAction *a : doc->window()->menuBar()->actions())
        bar << (a->menu() ? a->menu()->objectName() : QString());
    // The same menus as the main menu has, in the same order, with editMenu put in after fileMenu.
    EXPECT_EQ(bar, (QStringList{"applicationMenu", "fileMenu", "editMenu", "recordingMenu", "effectsMenu", "windowMenu",
                                "helpMenu"}));
    QMenu *file = submenu(menu, "fileMenu");
    // Without a selection the export covers the whole track and Save As has nothing to take. The
    // same menu is validated again further down with the second from 1 to 2 selected, which
    // changes the export's title and turns Save As on.
    doc->editorView()->setSelectedRegion(nullptr);
    show(file);
    EXPECT_TRUE(item(file, "saveDocument:")->isEnabled()) << "the front document's rule";
    EXPECT_TRUE(item(file, "export:")->isEnabled());
    EXPECT_EQ(item(file, "export:")->text(), "Export...");
    EXPECT_FALSE(item(file, "saveDocumentAs:")->isEnabled());
    EXPECT_FALSE(item(file, "revertDocumentToSaved:")->isEnabled());
    select(doc, 1, 2);
    show(file);
    EXPECT_EQ(item(file, "export:")->text(), "Export Selection...");
    EXPECT_TRUE(item(file, "saveDocumentAs:")->isEnabled());
    // Delete through the document's Edit menu, then the main menu's Revert to Saved puts it back.
    QMenu *edit = documentMenu(doc, "editMenu");
    ASSERT_TRUE(edit);
    show(edit);
    item(edit, "delete:")->trigger();
    // The deletion must count as an edit, since Revert to Saved is enabled by it.
    EXPECT_TRUE(doc->isDocumentEdited());
    show(file);
    ASSERT_TRUE(item(file, "revertDocumentToSaved:")->isEnabled());
    int answered = 0;
    QTimer answer;
    // Answers the question that Revert asks. A button with the accept or destructive role is
    // preferred; a box with neither is simply accepted. The handler returns right after the click,
    // as the loop over the buttons must not go on once the box is answered.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++answered;
            for (QAbstractButton *b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::AcceptRole || box->buttonRole(b) == QMessageBox::DestructiveRole) {
                    b->click();
                    return;
                }
            box->accept();
        }
    });
    // Started before the trigger: the question is answered from an event loop running inside that
    // call, and the timer is stopped as soon as the call returns.
    answer.start(50);
    item(file, "revertDocumentToSaved:")->trigger();
    answer.stop();
    EXPECT_FALSE(doc->isDocumentEdited());
}

// The effects inspector follows the document of the main window through the program's wiring,
// and lets it go when its window closes.
TEST_F(Program, TheInspectorFollowsTheFrontDocumentAndForgetsItWhenItCloses)
{
    QVAudioFileEditor *doc = openDocument(track("Inspected", 440, 2));
    ASSERT_TRUE(doc);
    QMenu *edit = documentMenu(doc, "editMenu");
    ASSERT_TRUE(edit);
    item(edit, "showEffectsInspector:")->trigger();
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    ASSERT_TRUE(plat::test::runUntil([&] { return inspector.window()->isVisible(); }, kWait));
    // The cast gives the document's address as a data source. With several base classes that can
    // differ from the address of the document itself, and the inspector holds the former.
    EXPECT_EQ(inspector.dataSource(), static_cast<QVAudioGraphInspectorDataSource *>(doc));
    ASSERT_TRUE(doc->audioFileEditor()->effectsGraph());
    EXPECT_EQ(inspector.audioGraph(), doc->audioFileEditor()->effectsGraph()->graphForTrack(0));
    // Turns null when the document is destroyed, which is how the test sees the end of its life.
    // The plain pointer must not be used after close.
    QPointer<QVAudioFileEditor> gone(doc);
    doc->close();
    // Waits for the destruction and not just for the closing. Only then does the check on the data
    // source show that the inspector keeps no pointer to a document that is gone.
    ASSERT_TRUE(plat::test::runUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return gone.isNull();
    }, kWait));
    EXPECT_EQ(inspector.dataSource(), nullptr);
}

// (a) A tone recorded from the recorder window, opened in the editor, a second deleted, undone,
// redone, saved and exported to M4A.
TEST_F(Program, RecordEditUndoRedoSaveAndExport)
{
    // Another process plays the tone for 120 seconds, well beyond the take. Recording starts only
    // when the sound server lists that process's stream, so there is something to record from the
    // first moment.
    devtest::Player player(toneFile("Played.wav", 1000, 120), "test", "programtone");
    ASSERT_TRUE(plat::test::runUntil([&] { return devtest::hasStreamOf(player.pid); }, kWait));
    QMenu *recording = submenu(mainMenu(), "recordingMenu");
    show(recording);
    ASSERT_TRUE(item(recording, "startRecording")->isEnabled());
    // The library may already hold takes of earlier tests. The new one is found by taking these
    // names away from a later listing.
    const QStringList before = filesIn(program().libraryPath(), "*.original.*");
    item(recording, "startRecording")->trigger();
    QVRecorderWindow *recorder = mainController().recorderWindow();
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(plat::test::runUntil([&] { return recorder->isRecording(); }, kWait));
    // Waits on the recorder's own count of seconds and not on the clock, so a slow start does not
    // shorten the take. The finished file is then required to hold more than 3.5 of these 4
    // seconds.
    ASSERT_TRUE(plat::test::runUntil([&] { return recorder->sessionRecorder()->duration() >= 4.0; }, kWait));
    show(recording);
    ASSERT_TRUE(item(recording, "stopRecording")->isEnabled());
    item(recording, "stopRecording")->trigger();
    // Stopping goes on after the trigger returns. The take is complete only when nothing records
    // or is pending and the count of incomplete recordings is back at 0; before that its file may
    // still be growing.
    ASSERT_TRUE(plat::test::runUntil([&] { return !recorder->isRecordingOrPending() && recorder->incompleteRecordingCount() == 0; },
                                     kWait));
    QStringList recorded;
    ASSERT_TRUE(plat::test::runUntil([&] {
        recorded = filesIn(program().libraryPath(), "*.original.*");
        for (const QString &b : before)
            recorded.removeAll(b);
        return !recorded.isEmpty();
    }, kWait));
    const QString take = recorded.first();
    const double recordedSeconds = probeDuration(take);
    ASSERT_GT(recordedSeconds, 3.5);

    QVAudioFileEditor *doc = openDocument(take);
    ASSERT_TRUE(doc);
    QMenu *edit = documentMenu(doc, "editMenu");
    QMenu *file = documentMenu(doc, "fileMenu");
    ASSERT_TRUE(edit && file);
    const int64_t total = doc->audioFileEditor()->totalLengthVisible(false);
    const int64_t rate = int64_t(doc->audioFileEditor()->samplesPerSecond());
    select(doc, 1, 2);
    show(edit);
    item(edit, "delete:")->trigger();
    // The length is compared in samples and one second was taken out. Two samples of slack cover
    // rounding at the cut; the undo further down has none, as it must restore exactly the earlier
    // length.
    EXPECT_NEAR(double(doc->audioFileEditor()->totalLengthVisible(false)), double(total - rate), 2.0);
    // The titles of Undo and Redo are read after a showing, which brings them up to date with the
    // step just made.
    show(edit);
    EXPECT_EQ(item(edit, "undo:")->text(), "Undo Delete Audio");
    item(edit, "undo:")->trigger();
    EXPECT_EQ(doc->audioFileEditor()->totalLengthVisible(false), total);
    show(edit);
    EXPECT_EQ(item(edit, "redo:")->text(), "Redo Delete Audio");
    item(edit, "redo:")->trigger();
    EXPECT_NEAR(double(doc->audioFileEditor()->totalLengthVisible(false)), double(total - rate), 2.0);
    show(file);
    item(file, "saveDocument:")->trigger();
    EXPECT_FALSE(doc->isDocumentEdited());

    // Export everything, in M4A (AAC), through the export panel.
    doc->editorView()->setSelectedRegion(nullptr);
    // The file type and encoder settings that the export panel would otherwise supply: AAC in an
    // M4A file, stereo at 48 kHz, with 1024 frames in a packet as AAC has them.
    QVariantMap encode{{"fileType", qint64(plat::fourcc("m4af"))},
                       {"encoderSettings", QVariantMap{{"mSampleRate", 48000.0},
                                                       {"mFormatID", qint64(kAudioFormatMPEG4AAC)},
                                                       {"mChannelsPerFrame", 2},
                                                       {"mFramesPerPacket", 1024},
                                                       {"bitRate", 128000}}}};
    doc->setFileFormatSettings(encode);
    const QString exportFolder = plat::test::scratchDir();
    show(file);
    item(file, "export:")->trigger();
    ASSERT_TRUE(acceptFileDialog(doc->window(), "exportPanel", exportFolder + "/Exported.m4a"));
    // Both conditions are needed. No export is in progress before it has begun either, and the
    // file exists before it is fully written.
    ASSERT_TRUE(plat::test::runUntil([&] { return !doc->exportInProgress() && !filesIn(exportFolder, "*.m4a").isEmpty(); }, kWait));
    const QString exported = filesIn(exportFolder, "*.m4a").value(0);
    EXPECT_EQ(probeCodec(exported), "aac");
    // One second less than the take, because the redone deletion is in force. An AAC packet lasts
    // 1024 / 48000, about 0.021 seconds, so the 0.15 allowed leaves room for several packets of
    // padding at the ends.
    EXPECT_NEAR(probeDuration(exported), recordedSeconds - 1.0, 0.15);

    // Save As: the selection becomes a new track of the library, named in the library's sheet.
    select(doc, 0.5, 1.5);
    show(file);
    ASSERT_TRUE(item(file, "saveDocumentAs:")->isEnabled());
    item(file, "saveDocumentAs:")->trigger();
    QWidget *sheet = nullptr;
    ASSERT_TRUE(plat::test::runUntil([&] {
        sheet = doc->window()->findChild<QWidget *>("QVLibrarySaveAsPanel");
        return sheet && sheet->isVisible();
    }, kWait)) << "Save As asks for the new track's name";
    sheet->findChild<QLineEdit *>("name")->setText("Excerpt");
    sheet->findChild<QAbstractButton *>("save")->click();
    QString excerpt;
    ASSERT_TRUE(plat::test::runUntil([&] { return !(excerpt = filesIn(program().libraryPath(), "Excerpt.original.*").value(0)).isEmpty(); },
                                     kWait));
    EXPECT_FALSE(filesIn(program().libraryPath(), "Excerpt.meta.*").isEmpty()) << "the new track's edits";
    EXPECT_TRUE(QFileInfo::exists(take)) << "the recording stays";
    // The take was opened, cut by a second and saved, yet its file must keep the full length: the
    // saved edit lies beside the audio and is not written into it.
    EXPECT_NEAR(probeDuration(take), recordedSeconds, 0.05);
    QVAudioFileEditor *saved = openDocument(excerpt);
    ASSERT_TRUE(saved);
    // The length in samples over the rate gives seconds, and the selection ran from 0.5 to 1.5.
    EXPECT_NEAR(double(saved->audioFileEditor()->totalLengthVisible(false)) / double(rate), 1.0, 0.01)
        << "the new track holds the selection";
}

// The editor's keys through the window the program opens: Delete and Backspace take the
// selection out as Edit > Delete Audio does, and the readouts (duration and estimated size) and
// the view follow that step, its undo and its redo at once.
TEST_F(Program, EditorKeysDeleteUndoAndRedoWithTheReadoutsAndTheViewFollowing)
{
    QVAudioFileEditor *doc = openDocument(track("Keyed", 440, 10));
    ASSERT_TRUE(doc);
    QMenu *edit = documentMenu(doc, "editMenu");
    ASSERT_TRUE(edit);
    EXPECT_TRUE(item(edit, "delete:")->shortcuts().contains(QKeySequence(QKeySequence::Delete)));
    EXPECT_TRUE(item(edit, "delete:")->shortcuts().contains(QKeySequence(Qt::Key_Backspace)));
    auto *duration = doc->window()->findChild<QLabel *>("mDurationTextField");
    auto *size = doc->window()->findChild<QLabel *>("readableFileSizeField");
    ASSERT_TRUE(duration && size);
    OVLAudioEditorView *view = doc->editorView();
    const int64_t rate = int64_t(doc->audioFileEditor()->samplesPerSecond());
    const int64_t total = doc->audioFileEditor()->totalLengthVisible(false);
    // The texts of the uncut track. The undo must bring back exactly these, and the deletion must
    // change both.
    const QString wholeDuration = duration->text(), wholeSize = size->text();
    view->setFocus();
    // A key right after the selection is made, with no menu shown between.
    select(doc, 2, 7);
    QTest::keyClick(view, Qt::Key_Delete);
    ASSERT_NEAR(double(doc->audioFileEditor()->totalLengthVisible(false)), double(total - 5 * rate), 2.0) << "Delete took it";
    const QString cutDuration = duration->text(), cutSize = size->text();
    EXPECT_NE(cutDuration, wholeDuration);
    EXPECT_NE(cutSize, wholeSize);
    // Maps a position in the uncut track to its place in the edited one. At 48000 samples per
    // second the last sample of the 10 seconds is 479999; with 5 seconds before it gone it moves
    // to 239999.
    EXPECT_NEAR(double(view->relativeIndexWithAbsoluteIndex(total - 1)), double(total - 1 - 5 * rate), 2.0);

    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(doc->audioFileEditor()->totalLengthVisible(false), total);
    EXPECT_EQ(duration->text(), wholeDuration) << "the duration follows the undo";
    EXPECT_EQ(size->text(), wholeSize) << "the size follows the undo";
    EXPECT_EQ(view->relativeIndexWithAbsoluteIndex(total - 1), total - 1) << "the view shows the whole again";

    // Sends whatever keys the platform binds to Redo, where the undo above uses Control+Z
    // outright.
    QTest::keySequence(view, QKeySequence::Redo);
    EXPECT_NEAR(double(doc->audioFileEditor()->totalLengthVisible(false)), double(total - 5 * rate), 2.0);
    EXPECT_EQ(duration->text(), cutDuration) << "the duration follows the redo";
    EXPECT_EQ(size->text(), cutSize) << "the size follows the redo";
    EXPECT_NEAR(double(view->relativeIndexWithAbsoluteIndex(total - 1)), double(total - 1 - 5 * rate), 2.0);

    // Backspace as well; with nothing selected neither key takes anything.
    QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
    // The undo just before has put the whole track back, so the expected length is again counted
    // from the full total: one second less, not six.
    select(doc, 1, 2);
    QTest::keyClick(view, Qt::Key_Backspace);
    EXPECT_NEAR(double(doc->audioFileEditor()->totalLengthVisible(false)), double(total - rate), 2.0) << "Backspace took it";
    view->setSelectedRegion(nullptr);
    const int64_t left = doc->audioFileEditor()->totalLengthVisible(false);
    QTest::keyClick(view, Qt::Key_Delete);
    QTest::keyClick(view, Qt::Key_Backspace);
    EXPECT_EQ(doc->audioFileEditor()->totalLengthVisible(false), left);
    show(edit);
    // The two keys pressed without a selection must leave the undo history alone too, so the step
    // on top is still the Backspace deletion.
    EXPECT_EQ(item(edit, "undo:")->text(), "Undo Delete Audio") << "the key's step is named as the menu's";
}

// (c) An effects preset with an LV2 amplifier at -6 dB, chosen in the program's effects-presets
// menu, goes on the front document's track through the inspector, and the export is that much
// quieter. The preset is a list the program's own menu code reads into its own menu.
TEST_F(Program, AnEffectsPresetFromTheMenuMakesTheExportQuieter)
{
    plat::LV2RegisterAudioUnits();
    // Only the type is given. Zero in the subtype and manufacturer matches any, so the search
    // below walks through all effects that are registered, the LV2 ones among them.
    const AudioComponentDescription any{kAudioUnitType_Effect, 0, 0, 0, 0};
    AudioComponent ampComponent = nullptr;
    for (AudioComponent c = plat::AudioComponentFindNext(nullptr, &any); c; c = plat::AudioComponentFindNext(c, &any))
        if (plat::LV2PluginURI(c) == "http://plugin.org.uk/swh-plugins/amp")
            ampComponent = c;
    ASSERT_TRUE(ampComponent) << "swh-lv2 is installed by scripts/install-deps";
    AudioComponentDescription d{};
    plat::AudioComponentGetDescription(ampComponent, &d);
    // The amplifier's state at -6 dB, as a unit's class information.
    auto scratchGraph = OVLAudioGraph::create();
    // A graph made only to get a live amplifier whose state can be read out. It has no part in the
    // document, which gets its own unit from the preset file.
    auto amp = scratchGraph->addNodeWithDictionary({{"componentType", qint64(d.componentType)},
                                                    {"componentSubType", qint64(d.componentSubType)},
                                                    {"componentManufacturer", qint64(d.componentManufacturer)}});
    ASSERT_TRUE(amp);
    // The gain is set before the class information is taken, since the preset carries the state as
    // it stands at that moment. A result of 0 means success.
    ASSERT_EQ(plat::AudioUnitSetParameter(amp->audioUnit(), 0 /* gain, dB */, kAudioUnitScope_Global, 0, -6.0f, 0), 0);
    const std::optional<QVariantMap> quieter = OVLAudioUnitUtils::getClassInfoFromAudioUnit(amp->audioUnit());
    ASSERT_TRUE(quieter && quieter->contains("data"));
    const QString presets = plat::test::scratchDir() + "/Presets.plist";
    // The layout the menu code reads: a list of presets, each with its title and a list of
    // effects, and each effect given as a unit's class information.
    ASSERT_TRUE(plat::writePropertyListFile(
        presets, QVariantList{QVariantMap{{"localizedName", "Quieter"}, {"effects", QVariantList{*quieter}}}},
        plat::PlistFormat::XML));
    QMenu *effects = submenu(mainMenu(), "effectsMenu");
    ASSERT_TRUE(effects);
    mainController().addEffectsPresetsToMenu(effects, presets);
    // The new preset is appended after the bundled ones, so it is the last action. Its title is
    // checked to make sure.
    QAction *preset = effects->actions().value(effects->actions().size() - 1);
    ASSERT_TRUE(preset && preset->text() == "Quieter");

    const QString source = track("Amplified", 440, 3, 12000);
    QVAudioFileEditor *doc = openDocument(source);
    ASSERT_TRUE(doc);
    QVAudioGraphInspector &inspector = QVAudioGraphInspector::sharedInspector();
    show(effects);
    ASSERT_TRUE(preset->isEnabled()) << "a document is in front";
    preset->trigger();
    ASSERT_TRUE(plat::test::runUntil([&] { return inspector.window()->isVisible(); }, kWait));
    const auto trackGraph = doc->audioFileEditor()->effectsGraph()->graphForTrack(0);
    ASSERT_EQ(inspector.audioGraph(), trackGraph);
    // The preset's units need not be there when the inspector opens, so the graph is polled until
    // it has a node.
    ASSERT_TRUE(plat::test::runUntil([&] { return trackGraph->nodeCount() > 0; }, kWait));
    bool atMinusSix = false;
    // Looks for at least one node whose parameter 0 reads -6. Nodes without a unit, or whose unit
    // does not answer for that parameter, are passed over.
    for (const auto &node : trackGraph->nodes()) {
        float gain = 0;
        if (node->audioUnit() && plat::AudioUnitGetParameter(node->audioUnit(), 0, kAudioUnitScope_Global, 0, &gain) == 0)
            atMinusSix = atMinusSix || std::abs(gain + 6.0f) < 0.01f;
    }
    EXPECT_TRUE(atMinusSix) << "the amplifier came with the preset's gain";

    // Export everything as 16-bit WAV through the export panel.
    doc->editorView()->setSelectedRegion(nullptr);
    // Plain PCM whose sizes must agree with each other: 2 channels of 16 bits make 4 bytes in a
    // frame, and a packet is one frame.
    doc->setFileFormatSettings({{"fileType", qint64(plat::fourcc("WAVE"))},
                                {"encoderSettings", QVariantMap{{"mSampleRate", 48000.0},
                                                                {"mFormatID", qint64(kAudioFormatLinearPCM)},
                                                                {"mChannelsPerFrame", 2},
                                                                {"mBytesPerPacket", 4},
                                                                {"mFramesPerPacket", 1},
                                                                {"mBytesPerFrame", 4},
                                                                {"mBitsPerChannel", 16},
                                                                {"mFormatFlags", qint64(kAudioFormatFlagIsSignedInteger |
                                                                                        kAudioFormatFlagIsPacked)}}}});
    const QString exportFolder = plat::test::scratchDir();
    QMenu *file = documentMenu(doc, "fileMenu");
    ASSERT_TRUE(file);
    show(file);
    item(file, "export:")->trigger();
    ASSERT_TRUE(acceptFileDialog(doc->window(), "exportPanel", exportFolder + "/Quieter.wav"));
    ASSERT_TRUE(plat::test::runUntil([&] { return !doc->exportInProgress() && !filesIn(exportFolder, "*.wav").isEmpty(); }, kWait));
    const QString exported = filesIn(exportFolder, "*.wav").value(0);
    EXPECT_NEAR(probeDuration(exported), 3.0, 0.05);
    // The steady middle: the export fades its ends in and out.
    const double before = rmsOf(source, 1, 1), after = rmsOf(exported, 1, 1);
    // rmsOf answers -1 when it cannot measure, and the logarithm below needs a positive ratio.
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    // The change in level in decibels. A sine of amplitude 12000 has an RMS of about 0.259 of full
    // scale; at -6 dB, a factor of about 0.501, it comes to about 0.130.
    EXPECT_NEAR(20 * std::log10(after / before), -6.0, 0.2);
}

// (d) A colour chosen in the preferences shows at once in an open editor's pixels.
TEST_F(Program, APreferencesColourShowsInAnOpenEditor)
{
    QVAudioFileEditor *doc = openDocument(track("Coloured", 220, 3, 30000));
    ASSERT_TRUE(doc);
    OVLAudioEditorView *view = doc->editorView();
    ASSERT_TRUE(dynamic_cast<QVAudioEditorView *>(view)) << "the program's factory made the view";
    // The editor draws with the settings of this source. It has to be the preferences controller
    // itself, or the change made below would not reach the view.
    ASSERT_EQ(QVEditorSettingsSource::shared(), static_cast<QVEditorSettingsSource *>(app().prefsController()));
    const QColor wanted(255, 0, 255);
    // Draws the view into an image and counts the pixels close to the colour. Every second pixel
    // in each direction is looked at, a quarter of the image, and a channel may be off by up to
    // 23, which lets slightly blended edges count.
    const auto countOf = [&](const QColor &c) {
        const QImage image = view->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) {
                const QColor p = image.pixelColor(x, y);
                if (std::abs(p.red() - c.red()) < 24 && std::abs(p.green() - c.green()) < 24 && std::abs(p.blue() - c.blue()) < 24)
                    ++n;
            }
        return n;
    };
    // Magenta must be absent at first, otherwise the count after the change would prove nothing.
    EXPECT_EQ(countOf(wanted), 0);
    // Starts from the current settings and changes two entries, so the others go back as they
    // were.
    QVariantMap settings = app().prefsController()->editorSettings();
    settings.insert("trackOneColor", wanted);
    settings.insert("trackTwoColor", wanted);
    app().prefsController()->setEditorSettings(settings);
    // More than 50 sampled pixels stand for about 200 in the view, enough to tell a drawn waveform
    // from a few stray dots.
    EXPECT_TRUE(plat::test::runUntil([&] { return countOf(wanted) > 50; }, kWait)) << "the waveform is drawn in the new colour";
}

// Starts a recording from the recorder window's menu of another application's tone; the
// recorder window, recording.
QVRecorderWindow *startRecordingATone(std::unique_ptr<devtest::Player> &player, const char *name)
{
    // The player is handed to the caller, who must keep it for as long as the recording needs its
    // sound. The name serves both for the tone's file and for the player.
    player = std::make_unique<devtest::Player>(toneFile(QString::fromLatin1(name) + ".wav", 1000, 120), "test", name);
    EXPECT_TRUE(plat::test::runUntil([&] { return devtest::hasStreamOf(player->pid); }, kWait));
    QMenu *recording = submenu(mainController().mainMenu(), "recordingMenu");
    show(recording);
    item(recording, "startRecording")->trigger();
    QVRecorderWindow *recorder = mainController().recorderWindow();
    // The recorder is checked first, so a missing one fails the expectation without being used. It
    // is returned in either case, and the callers assert that it is there.
    EXPECT_TRUE(recorder && plat::test::runUntil([&] { return recorder->isRecording(); }, kWait));
    return recorder;
}

void stopRecording(QVRecorderWindow *recorder)
{
    QMenu *recording = submenu(mainController().mainMenu(), "recordingMenu");
    show(recording);
    item(recording, "stopRecording")->trigger();
    // Returns only when the take has been completed, not merely stopped, so that its encoders do
    // not run on into the next test.
    EXPECT_TRUE(plat::test::runUntil(
        [&] { return !recorder->isRecordingOrPending() && recorder->incompleteRecordingCount() == 0; }, kWait));
}

// The scratch folder chosen in the preferences' General pane holds the queues in which a
// recording from the recorder window waits for its encoders, for as long as it records.
TEST_F(Program, TheScratchFolderChosenInThePreferencesHoldsARecordingsQueues)
{
    const QString folder = plat::test::scratchDir() + "/Scratch Disk";
    ASSERT_TRUE(QDir().mkpath(folder));
    QMenu *application = submenu(mainMenu(), "applicationMenu");
    show(application);
    item(application, "showPreferences")->trigger();
    QVPreferencesController *prefs = app().prefsController();
    ASSERT_TRUE(plat::test::runUntil([&] { return prefs->window()->isVisible(); }, kWait));
    // The panes are chosen through the toolbar. The button below must be visible and not just
    // exist, which shows that its pane is the one in front.
    for (QAction *a : prefs->toolbarController()->toolbar()->actions())
        if (a->objectName() == "GENERAL")
            a->trigger();
    auto *choose = prefs->window()->findChild<QPushButton *>("chooseScratchFolder");
    ASSERT_TRUE(choose);
    ASSERT_TRUE(choose->isVisible());
    choose->click();
    QFileDialog *panel = nullptr;
    ASSERT_TRUE(plat::test::runUntil([&] {
        panel = prefs->window()->findChild<QFileDialog *>("scratchFolderPanel");
        return panel && panel->isVisible();
    }, kWait));
    panel->setDirectory(folder);
    // A name left in the field would be taken as the choice when the panel is accepted. With the
    // field cleared, the folder set above is the answer.
    if (auto *name = panel->findChild<QLineEdit *>("fileNameEdit"))
        name->clear();
    // The cast is needed because accept is public in QDialog but protected in QFileDialog. It is
    // virtual, so the file dialog's version still runs.
    static_cast<QDialog *>(panel)->accept();
    EXPECT_EQ(prefs->scratchPath(), folder);
    prefs->window()->hide();

    std::unique_ptr<devtest::Player> player;
    QVRecorderWindow *recorder = startRecordingATone(player, "scratchtone");
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(plat::test::runUntil([&] { return !filesIn(folder, "ringBufferFile*").isEmpty(); }, kWait))
        << "the recording's queues are in the chosen folder";
    stopRecording(recorder);
    // The queue files must go once the take is complete, so the folder holds them only while they
    // are in use.
    EXPECT_TRUE(plat::test::runUntil([&] { return filesIn(folder, "ringBufferFile*").isEmpty(); }, kWait))
        << "and go with the recording";
    // The choice lives in the stored defaults and in RingBufferFile, both of which last beyond
    // this test. Both are undone, or later recordings would keep using this folder.
    plat::Defaults::standard(kQVApplicationDefaultsDomain).remove("QVScratchPath");
    RingBufferFile::setScratchFolder(QString());
}

// The library's own pictures for itself and its groups, wherever a place in it is chosen: the
// preferences' "Save in" pop-up and the session sheet's.
TEST_F(Program, TheLibraryAndItsGroupsShowTheirOwnPicturesWhereAPlaceIsChosen)
{
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    ASSERT_TRUE(library);
    for (const QString &name : {library->libraryIconName(), library->groupIconName()})
        EXPECT_FALSE(QVUtils::artworkNamed(name).isNull()) << name.toStdString();
    // Empties the record of image names that could not be found, so that the check at the end
    // covers only what opening the preferences looks up.
    QVUtils::forgetUnresolvedImageNames();
    QMenu *application = submenu(mainMenu(), "applicationMenu");
    show(application);
    item(application, "showPreferences")->trigger();
    QVPreferencesController *prefs = app().prefsController();
    ASSERT_TRUE(plat::test::runUntil([&] { return prefs->window()->isVisible(); }, kWait));
    prefs->selectPaneWithIdentifier("SAVING");
    auto *saveIn = prefs->window()->findChild<QComboBox *>("mSaveLocationPopUp");
    ASSERT_TRUE(saveIn);
    EXPECT_EQ(saveIn->itemText(0), "Library");
    EXPECT_FALSE(saveIn->itemIcon(0).isNull());
    EXPECT_TRUE(QVUtils::unresolvedImageNames().isEmpty()) << QVUtils::unresolvedImageNames().join(", ").toStdString();
    prefs->window()->hide();
}

// Control+Q from the recorder window when no other window shows: the window takes the keyboard,
// and the key reaches the Quit command, which asks first while a recording runs.
TEST_F(Program, ControlQFromTheRecorderWindowAloneAsksToQuitWhileRecording)
{
    // The key is sent from outside the process through the X server, which the offscreen platform
    // does not have.
    if (QGuiApplication::platformName() != "xcb" || QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "needs the X display and xdotool";
    std::unique_ptr<devtest::Player> player;
    QVRecorderWindow *recorder = startRecordingATone(player, "quittone");
    ASSERT_TRUE(recorder);
    // Hides the other windows that show, so the recorder window is the one left to take the key.
    // Windows of the QVGlareWindow class are left as they are.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != recorder->windowWidget() && w->isVisible() && !qobject_cast<QVGlareWindow *>(w))
            w->hide();
    QWidget *window = recorder->windowWidget();
    ASSERT_TRUE(window && window->isVisible());
    // What a window manager does with a click on it (the display here has none).
    window->activateWindow();
    ASSERT_TRUE(plat::test::runUntil([&] { return QApplication::activeWindow() == window; }, kWait))
        << "the recorder window takes the keyboard";

    QString asked;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        // The box is recognised by its object name, so another dialog that happens to be up is not
        // answered by mistake. The text is noted before Cancel is clicked, while the box is
        // certain to exist.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box->objectName() != "QVQuitAlert")
            return;
        asked = box->informativeText();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == "Cancel")
                b->click();
    });
    // Polls before the key is sent, because the question may hold up the event loop it appears in
    // until somebody answers.
    answer.start(20);
    // The key as the X server delivers it to the window that has the focus.
    QProcess::execute("xdotool", {"key", "--clearmodifiers", "ctrl+q"});
    // By now xdotool has finished, but the key still waits in the X connection. It is handled by
    // the events this wait processes.
    EXPECT_TRUE(plat::test::runUntil([&] { return !asked.isEmpty(); }, kWait)) << "Control+Q reached the Quit command";
    answer.stop();
    EXPECT_EQ(asked, "Quavix Studio cannot quit because there are active recordings in progress.");
    EXPECT_TRUE(recorder->isRecording()) << "Cancel goes on recording";
    stopRecording(recorder);
}

// Quit chosen from the menu during a take, with an editor window open (whose windows the quit
// closes first): the question comes while the take still records, and Cancel keeps it recording.
TEST_F(Program, QuitFromTheMenuAsksBeforeAnythingStopsWhileRecording)
{
    QVAudioFileEditor *doc = openDocument(track("Open While Quitting", 330, 2, 20000));
    ASSERT_TRUE(doc);
    std::unique_ptr<devtest::Player> player;
    QVRecorderWindow *recorder = startRecordingATone(player, "menuquittone");
    ASSERT_TRUE(recorder);
    // The Quit command is tried from the main menu and from the document window's own bar, one
    // after the other within a single take. Cancel in the first round must therefore leave both
    // the recording and the document's menu usable for the second.
    for (QMenu *menu : {submenu(mainMenu(), "applicationMenu"), documentMenu(doc, "applicationMenu")}) {
        if (!menu)
            continue; // the document's menu bar shares the application's menu
        SCOPED_TRACE(menu->title().toStdString());
        ASSERT_TRUE(recorder->isRecording());
        bool asked = false, recordingWhenAsked = false;
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->objectName() != "QVQuitAlert" || asked)
                return;
            // Whether the take runs is read while the question is still up. Read after the
            // trigger, it could not tell a recording that never stopped from one that had stopped
            // before the question.
            asked = true;
            recordingWhenAsked = recorder->isRecording();
            for (QAbstractButton *b : box->buttons())
                if (b->text() == "Cancel")
                    b->click();
        });
        answer.start(20);
        show(menu);
        item(menu, "terminate")->trigger();
        EXPECT_TRUE(plat::test::runUntil([&] { return asked; }, kWait)) << "Quit asked";
        answer.stop();
        EXPECT_TRUE(recordingWhenAsked) << "the take stopped before the question";
        EXPECT_TRUE(recorder->isRecording()) << "Cancel goes on recording";
    }
    stopRecording(recorder);
}

// The program, wired once for the executable: the wiring is process-wide, as in the program.
class ProgramEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        auto *application = QVApplication::shared();
        // A fatal failure here ends the set-up, and GoogleTest then runs none of the tests. That
        // keeps them from using gProgram while it is null.
        ASSERT_TRUE(application);
        ASSERT_EQ(application->instanceRole(), QVInstanceGuard::Role::Primary)
            << "another copy of the application owns its bus name";
        // No welcome screen: it would wait for a click.
        plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue(QStringLiteral("showWelcomeSplash"), false);
        QVProgram::Options options;
        mProgram = std::make_unique<QVProgram>(*application, options);
        gProgram = mProgram.get();
        mProgram->finishLaunching({});
        // Launching goes on after finishLaunching returns. The tests take the recorder window for
        // granted, so they start only when it shows.
        ASSERT_TRUE(plat::test::runUntil([&] {
            auto *r = mProgram->mainController().recorderWindow();
            return r && r->isWindowVisible();
        }, kWait));
    }
    void TearDown() override
    {
        // The set-up may have ended before the program was made, and the tear-down runs all the
        // same.
        if (!mProgram)
            return;
        // The order matters: the shutdown runs while gProgram still points to a living program,
        // then the pointer is cleared, and only then is the object destroyed, so it does not
        // dangle at any point.
        mProgram->shutdown();
        gProgram = nullptr;
        mProgram.reset();
    }

private:
    std::unique_ptr<QVProgram> mProgram;
};

// Made before main runs its tests: a home of its own, where the program files its recordings and
// keeps its defaults and its lock, and the application object of the program.
const bool gInstalled = [] {
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment);
    plat::test::setApplicationMaker([](int &argc, char **argv) -> std::unique_ptr<QApplication> {
        // Listing the tests must not take the application's bus name from a running copy.
        for (int i = 1; i < argc; ++i)
            if (QByteArray(argv[i]).startsWith("--gtest_list_tests"))
                return std::make_unique<QApplication>(argc, argv);
        // The home is switched before the application object exists, so what its construction
        // reads or creates already lies in the new one.
        plat::test::useHomeOfItsOwn();
        // Qt reads this variable while the application object is being made, so setting it later
        // would have no effect. Without a display the tests run offscreen, and those that need X
        // skip themselves.
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
        return std::make_unique<QVApplication>(argc, argv);
    });
    return true;
}();

} // namespace
