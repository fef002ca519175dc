/*
 * Checks the document's pure rules without a window, then drives its commands on recordings that
 * sox makes for each test. CommandFixture gives every test a fresh library folder and opens a
 * document in it; the tests trigger window actions, keys or delegate calls and compare the engine,
 * the undo manager and the controls. A typical check runs a command, looks at the edit, undoes it
 * and expects the starting state back. Opening waits for loading to end, because the silence
 * commands depend on the complete envelope.
 */
#include "QVAudioFileEditor.h"

#include "OVLAudioFileEditor.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"
#include "OVLAudioSettingsView.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLMultiAudioGraph.h"
#include "QVAudioEditorOverView.h"
#include "QVAudioFileEditorWindow.h"
#include "QVAudioGraphInspector.h"
#include "QVEditorDrawerView.h"
#include "QVEditorSilencePanel.h"

#include "FourCC.h"
#include "PropertyList.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QTest>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Both the recordings and the expected sample positions use this rate, so one second is 44100
// samples on either side of a comparison.
constexpr int kRate = 44100;

// A library double in a scratch folder with recordings made by sox, and a document over one.
class CommandFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points the configuration folder into the scratch directory, so what is looked up through
        // this variable does not come from the user's own settings.
        qputenv("XDG_CONFIG_HOME", (plat::test::scratchDir() + "/config").toUtf8());
        // The counter gives each test of the run its own folder, so recordings of the same name
        // cannot meet.
        mRoot = plat::test::scratchDir() + "/library-cmd-" + QString::number(++sCounter);
        QDir().mkpath(mRoot);
        mLibrary = OVLFolderLibraryDouble::create(mRoot);
        ASSERT_TRUE(mLibrary);
        OVLLibrary::setSharedLibrary(mLibrary);
    }
    void TearDown() override
    {
        if (mDoc) {
            mDoc->close();
            // The QPointer turns null when the document is destroyed. Waiting for that here keeps
            // the shared library in place until the document is gone.
            plat::test::runUntil([&] {
                // deleteLater only posts an event; delivering it explicitly lets the deletion
                // happen inside this wait.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return mDoc.isNull();
            }, 10s);
        }
        OVLLibrary::setSharedLibrary(nullptr);
    }

    // Writes a 16-bit stereo file without an input file; the effects generate the sound. A failing
    // sox is recorded as a test failure, but the path is still returned.
    QString sox(const QString &name, const QStringList &effects)
    {
        const QString path = mRoot + "/" + name + ".original.wav";
        QStringList args = {"-n", "-r", QString::number(kRate), "-c", "2", "-b", "16", path};
        EXPECT_TRUE(plat::test::runTool("sox", args + effects));
        return path;
    }
    // Silence 2 s, tone 2 s, silence 3 s, tone 2 s, silence 2 s.
    QString makeSilences(const QString &name)
    {
        // The pad positions count in the unpadded 4 s tone: 2 s of silence at 0, 3 s at second 2,
        // and a bare 2 at the end. That gives 2 + 2 + 3 + 2 + 2 = 11 s.
        return sox(name, {"synth", "4", "sine", "440", "vol", "0.5", "pad", "2@0", "3@2", "2"});
    }
    QString makeTone(const QString &name, double seconds)
    {
        return sox(name, {"synth", QString::number(seconds), "sine", "440", "vol", "0.5"});
    }

    // Opens the document and waits for its peak pass.
    QVAudioFileEditor *open(const QString &path)
    {
        mDoc = new QVAudioFileEditor(path, std::nullopt);
        EXPECT_TRUE(mDoc->audioFileEditor());
        mDoc->showWindows();
        // Commands and readouts are tested only after loading has ended; the generous limit covers
        // slow machines.
        EXPECT_TRUE(plat::test::runUntil([&] { return !mDoc->isLoading(); }, 60s));
        return mDoc;
    }
    QAction *action(const QString &name) const
    {
        return mDoc && mDoc->window() ? mDoc->window()->findChild<QAction *>(name) : nullptr;
    }
    // Validates as the menu does before it shows.
    QAction *validated(const QString &name) const
    {
        QAction *a = action(name);
        if (a)
            mDoc->validateUserInterfaceItem(a);
        return a;
    }
    QVFileEditor &engine() const { return *mDoc->audioFileEditor(); }
    plat::UndoManager &undo() const { return *engine().undoManager(); }
    // In samples. Deleting a stretch shortens this length, silencing one leaves it as it is, and
    // the tests use that to tell the two apart.
    int64_t editedLength() const { return engine().totalLengthVisible(false); }
    // A selection on the view's timeline, in seconds.
    void select(double from, double to) const
    {
        // The second argument is a length, not an end: 1.0 to 3.0 gives index 44100 and length
        // 88200. Equal times give an empty region, which is not the same call as clearing the
        // selection with null.
        mDoc->editorView()->setSelectedRegion(
            OVLAudioRegion::regionAtIndexWithLength(int64_t(from * kRate), int64_t((to - from) * kRate)));
    }
    // Lists the skipped regions apart from the two end regions, as pairs of first and last sample.
    // A silenced region counts too, although it removes no time.
    std::vector<std::pair<int64_t, int64_t>> removed() const
    {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto &r : engine().skippedRegions())
            if (!r->endRegion())
                out.emplace_back(r->index(), r->end());
        return out;
    }
    // The sheet appears some time after the command, so this waits until it is visible. The panel
    // comes from the document and is returned for the test to fill in and end.
    QVEditorSilencePanel *openSilenceSheet(const QString &command)
    {
        action(command)->trigger();
        QVEditorSilencePanel *panel = mDoc->silencePanel();
        EXPECT_TRUE(plat::test::runUntil([&] { return panel->window()->isVisible(); }, 30s));
        return panel;
    }

    static inline int sCounter = 0;
    QString mRoot;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    QPointer<QVAudioFileEditor> mDoc;
};

// Dismisses the next modal alert and keeps its text.
struct AlertCatcher {
    QString text;
    bool seen = false;
    QTimer timer;
    // Arm this before the step that raises the alert. A modal alert can hold up the calling code,
    // but its event loop still runs this timer, which finds the box and accepts it.
    void arm()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                text = box->text() + "\n" + box->informativeText();
                seen = true;
                // Stopping after the first box leaves any later alert standing, so an unexpected
                // second one is not silently dismissed.
                timer.stop();
                box->accept();
            }
        });
        timer.start();
    }
};

} // namespace

// ---- pure rules

TEST(DocumentRules, MenuValidationTable)
{
    struct Case {
        const char *action;
        bool canSave, selection, markers;
        bool enabled;
        const char *title;
    };
    // In the delete rows selected markers win over a selected region, and with neither the item is
    // disabled but still reads "Delete Audio". An empty title is expected for the commands whose
    // name does not depend on the state.
    const Case cases[] = {
        {"saveDocument:", true, false, false, true, ""},
        {"saveDocument:", false, true, true, false, ""},
        {"export:", false, false, false, true, "Export..."},
        {"export:", false, true, false, true, "Export Selection..."},
        {"saveDocumentAs:", true, false, true, false, ""},
        {"saveDocumentAs:", true, true, false, true, ""},
        {"cropToSelection:", true, false, true, false, ""},
        {"cropToSelection:", true, true, false, true, ""},
        {"silence:", true, false, true, false, ""},
        {"silence:", true, true, false, true, ""},
        {"delete:", true, false, true, true, "Delete Marker(s)"},
        {"delete:", true, true, true, true, "Delete Marker(s)"},
        {"delete:", true, true, false, true, "Delete Audio"},
        {"delete:", true, false, false, false, "Delete Audio"},
        {"printDocument:", true, true, true, false, ""},
        {"runPageLayout:", true, true, true, false, ""},
        {"mark:", false, false, false, true, ""},
        {"deleteSilence:", false, false, false, true, ""},
    };
    for (const Case &c : cases) {
        // Names the row in the failure message, since all rows share the same two expectations.
        SCOPED_TRACE(QString("%1 save %2 selection %3 markers %4").arg(c.action).arg(c.canSave).arg(c.selection).arg(c.markers).toStdString());
        const auto v = QVAudioFileEditor::validationForAction(c.action, c.canSave, c.selection, c.markers);
        EXPECT_EQ(v.enabled, c.enabled);
        EXPECT_EQ(v.title, QString(c.title));
    }
}

TEST(DocumentRules, SilenceMarkerNamesShowHoursWithDots)
{
    // Fractions of a second are cut, not rounded: 3725.9 s is 1 h 2 min 5.9 s and gives 1.02.05,
    // and 59.99 stays at 59 instead of becoming a minute.
    const std::pair<float, const char *> cases[] = {
        {75.5f, "Silence 0.01.15"}, {0.0f, "Silence 0.00.00"}, {3725.9f, "Silence 1.02.05"}, {59.99f, "Silence 0.00.59"}};
    for (const auto &[seconds, name] : cases)
        EXPECT_EQ(QVAudioFileEditor::silenceMarkerName(seconds), name) << seconds;
}

// The resource holds the table as the developer command writes it; what is not a list of names
// gives none, and names of other kinds are skipped.
TEST(DocumentRules, GenreResourceAndBadLists)
{
    const QString resource = ":/quavix-studio/genres.plist";
    const QStringList stored = QVAudioFileEditor::genresFromResource(resource);
    EXPECT_EQ(stored, QVAudioFileEditor::genreTable());
    ASSERT_EQ(stored.size(), 80);
    EXPECT_EQ(stored.first(), "Blues");
    // Pins the table's own spelling at index 67; a corrected spelling in either the resource or
    // the code would fail here.
    EXPECT_EQ(stored[67], "Psychadelic");
    EXPECT_EQ(stored.last(), "Hard Rock");

    const QString dir = plat::test::scratchDir();
    // The file is closed when the lambda returns, so its bytes are on disk before
    // genresFromResource opens it by the returned name.
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    EXPECT_TRUE(QVAudioFileEditor::genresFromResource(dir + "/missing.plist").isEmpty());
    EXPECT_TRUE(QVAudioFileEditor::genresFromResource(write("garbage.plist", "\x00\x01garbage<plist")).isEmpty());
    // A well-formed property list whose top level is a dictionary still gives no names.
    EXPECT_TRUE(QVAudioFileEditor::genresFromResource(
                    write("dict.plist", plat::dataFromPropertyList(QVariantMap{{"a", "b"}}, plat::PlistFormat::XML)))
                    .isEmpty());
    // Written in the binary format, so this also covers reading that one. The number and the
    // dictionary drop out and the two names keep their order.
    EXPECT_EQ(QVAudioFileEditor::genresFromResource(write(
                  "mixed.plist", plat::dataFromPropertyList(QVariantList{"Jazz", 7, QVariantMap{}, "Bass"},
                                                            plat::PlistFormat::Binary))),
              QStringList({"Jazz", "Bass"}));
}

// The developer command writes the table to the desktop folder that the user's folder settings
// name; plistlib reads the 80 names back in order.
TEST(DocumentRules, GenresFileGoesToTheDesktopFolder)
{
    const QString config = plat::test::scratchDir() + "/genres-config";
    const QString desktop = plat::test::scratchDir() + "/Schreibtisch";
    QDir().mkpath(config);
    QDir().mkpath(desktop);
    QFile dirs(config + "/user-dirs.dirs");
    ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
    // QStandardPaths reads the desktop folder from this entry of user-dirs.dirs in the
    // configuration folder. The folder has a name other than Desktop, so a hard-coded one would
    // not pass.
    dirs.write(("XDG_DESKTOP_DIR=\"" + desktop + "\"\n").toUtf8());
    // Must be closed before the command runs, or the entry might still sit in the write buffer.
    dirs.close();
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    const bool written = QVAudioFileEditor::writeGenresFileToDesktop();
    // Restored before the assertion below, because a failed ASSERT leaves the test at once and
    // would keep the changed folder for the tests after it.
    qputenv("XDG_CONFIG_HOME", saved);
    ASSERT_TRUE(written);
    QByteArray out;
    // Reading the file with Python's plistlib checks the format independently of the project's own
    // reader.
    ASSERT_TRUE(plat::test::runTool("python3", {"-c", "import plistlib,sys; print('\\n'.join(plistlib.load(open(sys.argv[1],'rb'))))",
                                                 desktop + "/genres.plist"},
                                    &out));
    EXPECT_EQ(QString::fromUtf8(out).trimmed().split('\n'), QVAudioFileEditor::genreTable());
}

// ---- the drawer's background

TEST(DrawerView, EdgesSpanTheWidthOverTheBackground)
{
    // One wide and one very narrow view, so that the edges are tested under quite different
    // horizontal scaling.
    for (const QSize size : {QSize(400, 120), QSize(12, 40)}) {
        SCOPED_TRACE(size.width());
        QVEditorDrawerView view;
        ASSERT_FALSE(view.edgeTop().isNull());
        ASSERT_FALSE(view.edgeBottom().isNull());
        QImage background(8, 8, QImage::Format_ARGB32);
        background.fill(QColor(20, 200, 40));
        // A plain colour, so that scaling the small image cannot change what the middle of the
        // view should show.
        view.setImage(background);
        view.setScalesToFit(true);
        view.resize(size);
        const QImage shot = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const int top = view.edgeTop().height(), bottom = view.edgeBottom().height();
        const QImage t = view.edgeTop().convertToFormat(QImage::Format_ARGB32);
        const QImage b = view.edgeBottom().convertToFormat(QImage::Format_ARGB32);
        // Takes the reference colour from the middle of the edge image, which the view keeps at
        // its own height and scales only in width.
        const QColor topColour = t.pixelColor(t.width() / 2, top / 2);
        const QColor bottomColour = b.pixelColor(b.width() / 2, bottom / 2);
        // Allows a difference below 12 in each channel, because smooth scaling and blending may
        // shift a colour slightly.
        auto near = [](QColor a, QColor b) {
            return std::abs(a.red() - b.red()) < 12 && std::abs(a.green() - b.green()) < 12 &&
                   std::abs(a.blue() - b.blue()) < 12;
        };
        // Both edges reach across the whole width, at their own heights; the background shows
        // between them.
        for (int x : {0, size.width() / 2, size.width() - 1}) {
            EXPECT_TRUE(near(shot.pixelColor(x, top / 2), topColour)) << x;
            // Counts up from the last row, mirroring the top check: with height 40 and an edge 6
            // high it samples row 36.
            EXPECT_TRUE(near(shot.pixelColor(x, size.height() - 1 - bottom / 2), bottomColour)) << x;
            EXPECT_TRUE(near(shot.pixelColor(x, size.height() / 2), QColor(20, 200, 40))) << x;
        }
    }
}

// ---- the document's commands on real files

TEST_F(CommandFixture, MenuItemsFollowSelectionAndMarkers)
{
    open(makeTone("Validate", 4));
    // Items as any menu of the window names them.
    std::map<QString, std::unique_ptr<QAction>> items;
    // Makes one action per name and validates it again on each call. Because the map keeps the
    // action alive, the pointer held in del shows the result of every later validation. The object
    // name is what tells the document which command it is.
    auto item = [&](const char *name) {
        auto &a = items[name];
        if (!a) {
            a = std::make_unique<QAction>();
            a->setObjectName(name);
        }
        mDoc->validateUserInterfaceItem(a.get());
        return a.get();
    };
    QAction *del = item("delete:");
    EXPECT_EQ(del->text(), "Delete Audio");
    EXPECT_FALSE(del->isEnabled());

    // With no region selected, a selected marker alone is enough to enable Delete and rename it.
    engine().markLocation(kRate)->setSelected(true);
    item("delete:");
    EXPECT_EQ(del->text(), "Delete Marker(s)");
    EXPECT_TRUE(del->isEnabled());
    // Leaves no marker selected, so the checks that follow depend on the region alone.
    engine().clearSelectedMarkers();

    // A region of no length must count as no selection: the commands stay disabled and Export
    // keeps its plain title.
    select(1.0, 1.0);
    for (const char *name : {"cropToSelection:", "silence:", "saveDocumentAs:", "delete:"})
        EXPECT_FALSE(item(name)->isEnabled()) << name;
    EXPECT_EQ(item("export:")->text(), "Export...");

    select(1.0, 2.0);
    for (const char *name : {"cropToSelection:", "silence:", "saveDocumentAs:", "delete:", "saveDocument:"})
        EXPECT_TRUE(item(name)->isEnabled()) << name;
    EXPECT_EQ(item("export:")->text(), "Export Selection...");
    EXPECT_FALSE(item("printDocument:")->isEnabled());
    EXPECT_FALSE(item("runPageLayout:")->isEnabled());

    // The window's own File and Edit menus validate before they show, a menu added later too.
    auto *edit = mDoc->window()->findChild<QMenu *>("editMenu");
    auto *file = mDoc->window()->findChild<QMenu *>("fileMenu");
    ASSERT_TRUE(edit);
    ASSERT_TRUE(file);
    QStringList fileItems;
    for (QAction *a : file->actions())
        if (!a->isSeparator())
            fileItems << a->objectName();
    // Checks the order as well as the set of commands; separators were left out above.
    EXPECT_EQ(fileItems, (QStringList{"saveDocument:", "saveDocumentAs:", "export:", "split:", "revertDocumentToSaved:"}));
    EXPECT_EQ(action("saveDocument:")->shortcut(), QKeySequence(QKeySequence::Save));
    mDoc->editorView()->setSelectedRegion(nullptr);
    // Emitting the signal stands in for the user opening the menu, which is when the window
    // validates its items.
    emit file->aboutToShow();
    EXPECT_EQ(action("export:")->text(), "Export...");
    EXPECT_FALSE(action("saveDocumentAs:")->isEnabled());
    EXPECT_TRUE(mDoc->isDocumentEdited());
    EXPECT_TRUE(action("revertDocumentToSaved:")->isEnabled());
    // Saving makes the current state the saved one, so Revert must go from enabled to disabled.
    ASSERT_TRUE(mDoc->saveDocument());
    emit file->aboutToShow();
    EXPECT_FALSE(action("revertDocumentToSaved:")->isEnabled()) << "nothing to revert";
    select(1.0, 2.0);
    emit file->aboutToShow();
    EXPECT_EQ(action("export:")->text(), "Export Selection...");
    EXPECT_TRUE(action("saveDocumentAs:")->isEnabled());
    // Added after the window was built, so it shows that validation is not limited to the menus
    // that existed then.
    QMenu *later = mDoc->window()->menuBar()->addMenu("More");
    QAction *print = later->addAction("Print...");
    print->setObjectName("printDocument:");
    // Enabled by hand first, so that finding it disabled afterwards proves the validation ran.
    print->setEnabled(true);
    emit later->aboutToShow();
    EXPECT_FALSE(print->isEnabled());
    mDoc->editorView()->setSelectedRegion(nullptr);
    emit edit->aboutToShow();
    EXPECT_TRUE(action("deleteSilence:")->isEnabled());
}

// Undo and Redo in the Edit menu: named after the step, enabled by the undo manager, with the
// usual keys; never while a gesture is under way.
TEST_F(CommandFixture, UndoAndRedoFromTheEditMenu)
{
    open(makeTone("Undo", 4));
    QAction *undoItem = action("undo:");
    QAction *redoItem = action("redo:");
    ASSERT_TRUE(undoItem && redoItem);
    EXPECT_EQ(undoItem->shortcut(), QKeySequence(QKeySequence::Undo));
    EXPECT_EQ(redoItem->shortcut(), QKeySequence(QKeySequence::Redo));
    // Starts from an empty undo stack, so the first check sees a disabled item and the next step
    // is the only one.
    undo().removeAllActions();
    auto *edit = mDoc->window()->findChild<QMenu *>("editMenu");
    emit edit->aboutToShow();
    EXPECT_FALSE(undoItem->isEnabled());
    EXPECT_EQ(undoItem->text(), "Undo");

    const int64_t total = editedLength();
    select(1.0, 2.0);
    emit edit->aboutToShow();
    action("delete:")->trigger();
    // No menu has been shown since the deletion, so the enabled state must come from the undo
    // manager itself. The title is checked only after the next aboutToShow.
    EXPECT_TRUE(undoItem->isEnabled()) << "follows the undo manager without the menu showing";
    emit edit->aboutToShow();
    EXPECT_EQ(undoItem->text(), "Undo Delete Audio");
    EXPECT_FALSE(redoItem->isEnabled());
    EXPECT_TRUE(mDoc->isDocumentEdited());

    undoItem->trigger();
    EXPECT_EQ(editedLength(), total);
    // Undoing the single step returns to the state that was loaded, so the document no longer
    // counts as edited.
    EXPECT_FALSE(mDoc->isDocumentEdited());
    EXPECT_TRUE(redoItem->isEnabled());
    emit edit->aboutToShow();
    EXPECT_EQ(redoItem->text(), "Redo Delete Audio");
    redoItem->trigger();
    // One second of 44100 samples is gone again. The margin of 2 samples allows for rounding at
    // the region's ends.
    EXPECT_NEAR(double(editedLength()), double(total - kRate), 2.0);

    // A press on the view opens the gesture's step: Undo now would undo half a gesture.
    OVLAudioEditorView *view = mDoc->editorView();
    const QPoint inside(view->width() / 2, view->height() / 2);
    // Pressed without a release, so the undo group stays open while the next checks run.
    QTest::mousePress(view, Qt::LeftButton, {}, inside);
    EXPECT_GT(undo().groupingLevel(), 0);
    emit edit->aboutToShow();
    EXPECT_FALSE(undoItem->isEnabled());
    // Calls the document directly, past the disabled menu item, so the document itself has to
    // refuse during a gesture.
    mDoc->undo();
    EXPECT_NEAR(double(editedLength()), double(total - kRate), 2.0) << "nothing undone mid-gesture";
    // The release closes the group; from here on the gesture is a complete step and Undo is
    // available again.
    QTest::mouseRelease(view, Qt::LeftButton, {}, inside);
    EXPECT_EQ(undo().groupingLevel(), 0);
    emit edit->aboutToShow();
    EXPECT_TRUE(undoItem->isEnabled());
    // Goes back through every step, including whatever the click itself added, so the full length
    // must return.
    while (undo().canUndo())
        undoItem->trigger();
    EXPECT_EQ(editedLength(), total);
}

// The desktop's keys of Delete Audio, as a key reaches the window, whatever the menu last
// showed; the duration and size readouts follow the step and its undo; the Close key closes
// the window as its close box does.
TEST_F(CommandFixture, DeleteAndBackspaceKeysAndTheReadoutsFollowingUndo)
{
    open(makeTone("Keys", 6));
    // Shortcuts reach only the active window, and the test cannot rely on a window system to
    // activate it.
    QApplication::setActiveWindow(mDoc->window());
    OVLAudioEditorView *view = mDoc->editorView();
    view->setFocus();
    auto *duration = mDoc->window()->findChild<QLabel *>("mDurationTextField");
    auto *size = mDoc->window()->findChild<QLabel *>("readableFileSizeField");
    ASSERT_TRUE(duration && size);
    // Kept as texts, so the later checks compare what the user reads and not just the engine's
    // numbers.
    const QString wholeDuration = duration->text(), wholeSize = size->text();
    const int64_t total = editedLength();
    // The Edit menu last showed with nothing selected: its Delete item was disabled then.
    auto *edit = mDoc->window()->findChild<QMenu *>("editMenu");
    emit edit->aboutToShow();
    // This stale disabled state is the point of the test: the keys below must still delete, judged
    // by the selection at the time of the press.
    ASSERT_FALSE(action("delete:")->isEnabled());
    const struct {
        Qt::Key key;
        const char *name;
    } keys[] = {{Qt::Key_Delete, "Delete"}, {Qt::Key_Backspace, "Backspace"}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.name);
        select(1.0, 3.0);
        QTest::keyClick(view, k.key);
        // Seconds 1 to 3 hold 88200 samples, which must be missing from the total.
        EXPECT_NEAR(double(editedLength()), double(total - 2 * kRate), 2.0);
        EXPECT_NE(duration->text(), wholeDuration);
        EXPECT_NE(size->text(), wholeSize);
        EXPECT_EQ(undo().undoActionName(), "Delete Audio");
        // Undoes through the keyboard, which covers the shortcut as well as the step.
        QTest::keyClick(view, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(editedLength(), total);
        EXPECT_EQ(duration->text(), wholeDuration);
        EXPECT_EQ(size->text(), wholeSize);
    }
    // A marker selected on its own: the same keys take it.
    view->setSelectedRegion(nullptr);
    // Clearing the region first matters, because the key is now meant to take the marker and leave
    // the audio length alone.
    engine().markLocation(kRate)->setSelected(true);
    QTest::keyClick(view, Qt::Key_Delete);
    EXPECT_TRUE(engine().markers().empty());
    EXPECT_EQ(editedLength(), total);

    // The desktop's Close key: an edited document asks first, and Cancel keeps it open.
    ASSERT_TRUE(mDoc->isDocumentEdited());
    QString asked;
    QTimer answer;
    // The alert holds up the key call below until it is answered, so a repeating timer has to find
    // it and press Cancel. The object name is kept to prove that it was the close question.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            asked = box->objectName();
            box->button(QMessageBox::Cancel)->click();
        }
    });
    answer.start(10);
    QTest::keySequence(view, QKeySequence::Close);
    answer.stop();
    EXPECT_EQ(asked, "closeAlert");
    // The QPointer would be null had the document closed in spite of Cancel.
    ASSERT_TRUE(mDoc);
    EXPECT_TRUE(mDoc->window()->isVisible());
    ASSERT_TRUE(mDoc->saveDocument());
    // The alert had the keyboard; it goes back to the window, as a window system gives it.
    QApplication::setActiveWindow(mDoc->window());
    QTest::keySequence(view, QKeySequence::Close);
    EXPECT_TRUE(plat::test::runUntil([&] {
        // Closing ends in a deferred deletion, so it is delivered here until the pointer turns
        // null.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return mDoc.isNull();
    }, 30s)) << "a saved document closes at once";
}

// Delete, Silence, Crop to Selection and Mark through the menu: each changes the engine's list
// and what the view shows, and undoes in one step.
TEST_F(CommandFixture, EditCommandsChangeTheEditAndUndoInOneStep)
{
    open(makeTone("Edit", 6));
    const int64_t total = editedLength();
    // Compared as a whole list after undo, which would also reveal a region restored at the wrong
    // place.
    const auto initialRemoved = removed();

    select(1.0, 2.0);
    action("delete:")->trigger();
    EXPECT_NEAR(double(editedLength()), double(total - kRate), 2.0);
    EXPECT_EQ(removed().size(), initialRemoved.size() + 1);
    EXPECT_FALSE(mDoc->editorView()->isSelected());
    // The view's timeline lost the second too.
    EXPECT_NEAR(double(mDoc->editorView()->relativeIndexWithAbsoluteIndex(total - 1)), double(total - 1 - kRate), 2.0);
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(editedLength(), total);
    EXPECT_EQ(removed(), initialRemoved);
    // With nothing removed, positions on the view's timeline equal those in the file again.
    EXPECT_EQ(mDoc->editorView()->relativeIndexWithAbsoluteIndex(total - 1), total - 1);

    // Without a selection Delete takes the selected markers (undo brought the selection back).
    mDoc->editorView()->setSelectedRegion(nullptr);
    engine().markLocation(kRate)->setSelected(true);
    // A second marker stays unselected, so the test can tell deleting the selected ones from
    // deleting all of them.
    engine().markLocation(2 * kRate);
    // Drops the steps that added the markers. Only the deletion is left to undo, so an empty stack
    // after one undo shows it was a single step.
    undo().removeAllActions();
    action("delete:")->trigger();
    ASSERT_EQ(engine().markers().size(), 1u);
    EXPECT_EQ(engine().markers()[0]->location(), 2 * kRate);
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(engine().markers().size(), 2u);
    EXPECT_FALSE(undo().canUndo());
    // Iterates over a copy, because removeMarker changes the engine's list during the loop.
    for (const auto &m : std::vector(engine().markers()))
        engine().removeMarker(m);
    undo().removeAllActions();

    select(1.0, 2.0);
    action("silence:")->trigger();
    // A second, overlapping silence merges with the first and stays silenced.
    select(1.5, 2.5);
    action("silence:")->trigger();
    // Silenced audio still takes up its time, so the length must not change.
    EXPECT_EQ(editedLength(), total);
    std::vector<OVLAudioRegion::Ptr> silences;
    for (const auto &r : engine().skippedRegions())
        if (!r->endRegion())
            silences.push_back(r);
    // 1.0 to 2.0 and 1.5 to 2.5 overlap by half a second and must end as one region from 1.0 to
    // 2.5.
    ASSERT_EQ(silences.size(), 1u);
    EXPECT_EQ(silences[0]->type(), uint32_t(OVLAudioRegion::kTypeSilenced));
    EXPECT_NEAR(double(silences[0]->index()), 1.0 * kRate, 2.0);
    EXPECT_NEAR(double(silences[0]->end() + 1), 2.5 * kRate, 2.0);
    // The merged region came from two commands, so it takes two undos to get back.
    ASSERT_TRUE(undo().undo());
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(removed(), initialRemoved);
    mDoc->editorView()->setSelectedRegion(nullptr);

    select(1.0, 3.0);
    action("cropToSelection:")->trigger();
    // Keeping seconds 1 to 3 of the 6 s tone leaves 2 s, or 88200 samples.
    EXPECT_NEAR(double(editedLength()), double(2 * kRate), 2.0);
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(editedLength(), total);

    mDoc->editorView()->setSelectedRegion(nullptr);
    engine().setPlaybackLocation(3 * kRate);
    // Counts what is there already, so the check measures only what Mark adds.
    const size_t markers = engine().markers().size();
    action("mark:")->trigger();
    ASSERT_EQ(engine().markers().size(), markers + 1);
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(engine().markers().size(), markers);
    EXPECT_FALSE(undo().canUndo());
}

// The three silence sheets over silence 2 s, tone 2 s, silence 3 s, tone 2 s, silence 2 s.
TEST_F(CommandFixture, SilenceSheetsCropDeleteAndMark)
{
    open(makeSilences("Silences"));
    const int64_t total = editedLength();
    ASSERT_NEAR(double(total), 11.0 * kRate, 2.0);
    // The number of samples that one envelope bucket stands for. Silence is found from the
    // buckets, so its edges are exact only to about this much, and the tolerances below are built
    // from it.
    const double bucket = double(total) / mDoc->editorView()->numHighLevelSamples();

    struct Sheet {
        const char *command, *title;
        bool durationEnabled;
    };
    for (const Sheet &s : {Sheet{"cropSilence:", "Crop Audio", false}, Sheet{"deleteSilence:", "Delete Silence", true},
                           Sheet{"markSilence:", "Mark Silence", true}}) {
        SCOPED_TRACE(s.command);
        QVEditorSilencePanel *panel = openSilenceSheet(s.command);
        EXPECT_EQ(panel->title(), s.title);
        EXPECT_EQ(panel->window()->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(panel->window()->findChild<QDoubleSpinBox *>("silenceLimitField")->isEnabled());
        // Crop works without a minimum duration, so its sheet shows that field disabled.
        EXPECT_EQ(panel->window()->findChild<QDoubleSpinBox *>("durationLimitField")->isEnabled(), s.durationEnabled);
        // Cancel changes nothing; what was typed comes back next time.
        QLineEdit *level = panel->window()->findChild<QDoubleSpinBox *>("silenceLimitField")->findChild<QLineEdit *>();
        // Selecting all first makes the insertion replace the old value instead of adding to it.
        level->selectAll();
        level->insert("0.02");
        panel->window()->findChild<QPushButton *>("cancelButton")->click();
        EXPECT_EQ(editedLength(), total);
        EXPECT_FALSE(undo().canUndo());
        openSilenceSheet(s.command);
        EXPECT_FLOAT_EQ(panel->silenceLimit(), 0.02f);
        // The reopened field shows the kept value with four decimals, so the typed 0.02 comes back
        // as 0.0200.
        EXPECT_EQ(level->text(), "0.0200");
        panel->cancel();
    }

    // Delete Silence removes the three silences.
    QVEditorSilencePanel *panel = openSilenceSheet("deleteSilence:");
    // The tones peak near 0.5, far above this limit, and each silence lasts at least 2 s, twice
    // the minimum set next. So all three silences qualify and no part of a tone should.
    panel->setSilenceLimit(0.01f);
    panel->setDurationLimit(1.0);
    panel->window()->findChild<QPushButton *>("okButton")->click();
    // The silences at either end join the end regions.
    const std::pair<double, double> silences[] = {{0, 2}, {4, 7}, {9, 11}};
    const auto &spans = engine().skippedRegions();
    // The first and last silence merge with the regions at the ends, so there are three spans in
    // all and not five.
    ASSERT_EQ(spans.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(double(spans[i]->index()), silences[i].first * kRate, bucket) << i;
        EXPECT_NEAR(double(spans[i]->end() + 1), silences[i].second * kRate, bucket) << i;
    }
    // The silences take 2 + 3 + 2 = 7 of the 11 s, which leaves 4 s. Each of the three spans may
    // be off by a bucket, hence three buckets of tolerance.
    EXPECT_NEAR(double(editedLength()), 4.0 * kRate, 3 * bucket);
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(editedLength(), total);
    EXPECT_TRUE(removed().empty());

    // Mark Silence: a marker in each, named after its time.
    openSilenceSheet("markSilence:")->ok();
    ASSERT_EQ(engine().markers().size(), 3u);
    // The middles of the silences: 0 to 2 gives 1.0, 4 to 7 gives 5.5 and 9 to 11 gives 10.0.
    const double expected[] = {1.0, 5.5, 10.0};
    for (size_t i = 0; i < 3; ++i) {
        const auto &m = engine().markers()[i];
        EXPECT_NEAR(double(m->location()) / kRate, expected[i], 2 * bucket / kRate) << i;
        // The name is derived from where the marker really lies, so a shift by a bucket cannot
        // make the two disagree.
        EXPECT_EQ(m->name(), QVAudioFileEditor::silenceMarkerName(float(double(m->location()) / kRate))) << i;
        EXPECT_TRUE(m->name().startsWith("Silence 0.00.")) << m->name().toStdString();
    }
    // The marker near 5.5 s carries the whole second, 05.
    EXPECT_EQ(engine().markers()[1]->name(), "Silence 0.00.05");
    ASSERT_TRUE(undo().undo());
    EXPECT_TRUE(engine().markers().empty());

    // Crop Audio keeps both tones whole: from the first loud bucket to the end of the last one.
    openSilenceSheet("cropSilence:")->ok();
    // What is left lies between the two end regions.
    ASSERT_EQ(engine().skippedRegions().size(), 2u);
    const int64_t first = engine().skippedRegions().front()->end() + 1;
    const int64_t last = engine().skippedRegions().back()->index() - 1;
    // The first kept sample may lie before the tone's start at 88200, by up to about one bucket,
    // but never after it, or the tone would lose its beginning. The checks on the last sample
    // mirror this at 9 s.
    EXPECT_LE(first, 2 * kRate);
    EXPECT_GT(double(first), 2.0 * kRate - bucket - 1);
    EXPECT_GE(last, 9 * kRate - 1);
    EXPECT_LT(double(last), 9.0 * kRate + bucket + 1);
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(editedLength(), total);
}

// Without a complete envelope the silence commands neither run nor show as available.
// A silence sheet opened over a lit control darkens it at once and keeps anything from lighting
// while it is up; once it ends the view tracks the pointer again.
TEST_F(CommandFixture, ASheetOverALitControlDarkensIt)
{
    open(makeTone("Lit", 4));
    // Gives the view a silenced stretch, so that there is a control on it to light.
    engine().silenceRegion(*OVLAudioRegion::regionAtIndex(kRate, 2 * kRate));
    OVLAudioEditorView *view = mDoc->editorView();
    // The tracking rectangles count y from the bottom and Qt counts it from the top, so y is
    // flipped: 30 in a view 200 high becomes 170.
    const auto moveTo = [view](QPointF bottomLeft) {
        const QPointF pos(bottomLeft.x(), view->height() - bottomLeft.y());
        QMouseEvent move(QEvent::MouseMove, pos, view->mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
    };
    // Draws the view at once, so the tracking regions are read after a paint and not before the
    // first one.
    view->grab();
    ASSERT_FALSE(view->trackingRegions().isEmpty());
    const QPointF over = view->trackingRegions().first().rect.center();
    moveTo(over);
    ASSERT_EQ(view->mouseOverCount(), 1) << "lit under the pointer";

    QVEditorSilencePanel *panel = openSilenceSheet("markSilence:");
    EXPECT_FALSE(view->trackingRectsEnabled());
    EXPECT_EQ(view->mouseOverCount(), 0) << "dark under the sheet";
    // Moves the pointer again, since the first darkening alone would not show that new moves are
    // ignored as well.
    moveTo(over);
    EXPECT_EQ(view->mouseOverCount(), 0) << "nothing lights while the sheet is up";

    panel->cancel();
    // Tracking comes back when the sheet has ended, so the test waits until it is hidden.
    ASSERT_TRUE(plat::test::runUntil([&] { return !panel->window()->isVisible(); }, 10s));
    EXPECT_TRUE(view->trackingRectsEnabled());
    view->grab();
    moveTo(over);
    EXPECT_EQ(view->mouseOverCount(), 1) << "lights again once the sheet has ended";
}

TEST_F(CommandFixture, SilenceCommandsNeedTheWholeEnvelope)
{
    open(makeSilences("NoBuckets"));
    const int64_t total = editedLength();
    QVEditorSilencePanel *panel = mDoc->silencePanel();
    mDoc->editorView()->setSamplesCache(QByteArray(), 0, true); // forget every bucket
    for (const char *command : {"cropSilence:", "deleteSilence:", "markSilence:"})
        EXPECT_FALSE(validated(command)->isEnabled()) << command;
    // Calls the end of the sheet directly with an accepting result, past the disabled menu items.
    // The handler has to notice the lacking envelope by itself and leave the edit alone.
    for (const char *context : {"crop", "delete", "mark"})
        mDoc->silenceSheetDidEnd(1, context);
    EXPECT_EQ(editedLength(), total);
    EXPECT_TRUE(engine().markers().empty());
    EXPECT_FALSE(undo().canUndo());
    (void)panel;
}

TEST_F(CommandFixture, TagsUndoAndTheGenreList)
{
    open(makeTone("Tags", 1));
    const QVariantMap before = mDoc->tags();
    QVariantMap changed = before;
    changed["title"] = "Evening";
    mDoc->setTags(changed);
    EXPECT_EQ(engine().tags().value("title"), "Evening");
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(engine().tags(), before);
    ASSERT_TRUE(undo().redo());
    EXPECT_EQ(engine().tags().value("title"), "Evening");
    // The same tags again register nothing.
    mDoc->setTags(changed);
    // A single undo reaches the original tags, so the repeated call cannot have added a step of
    // its own.
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(engine().tags(), before);

    QStringList sorted = QVAudioFileEditor::genreTable();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(mDoc->genres(), QVAudioFileEditor::genreTable());
    // Each case pairs a genre with the expected list size. A name from the table, an empty string
    // and values that are not strings leave 80 names; an unknown name makes 81. "Acapella" comes
    // last because the pop-up checks below rely on it.
    const QVariantList cases[] = {{"Sound Clip", 80}, {"", 80}, {7, 80}, {QVariantMap{}, 80}, {"Zydeco", 81}, {"Acapella", 81}};
    for (const QVariantList &c : cases) {
        SCOPED_TRACE(c[0].toString().toStdString());
        QVariantMap tags = changed;
        tags["genre"] = c[0];
        mDoc->setTags(tags);
        const QStringList list = mDoc->orderedGenres();
        EXPECT_EQ(list.size(), c[1].toInt());
        // An added name must land in its sorted place and not at the end.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        if (c[1].toInt() == 81) {
            EXPECT_TRUE(list.contains(c[0].toString()));
        }
    }
    // The pop-up shows the sorted list.
    auto *popUp = mDoc->window()->findChild<QComboBox *>("mGenrePopUpButton");
    ASSERT_TRUE(popUp);
    QStringList shown;
    for (int i = 0; i < popUp->count(); ++i)
        shown << popUp->itemText(i);
    EXPECT_EQ(shown, mDoc->orderedGenres());
    EXPECT_EQ(popUp->currentText(), "Acapella");
    // A choice in the pop-up is the tags' genre, undoably.
    const int jazz = popUp->findText("Jazz");
    popUp->setCurrentIndex(jazz);
    // Setting the index in code does not emit activated, so the signal is sent by hand to act as
    // the user's choice.
    emit popUp->activated(jazz);
    EXPECT_EQ(engine().tags().value("genre"), "Jazz");
    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(engine().tags().value("genre"), "Acapella");
    // Undo restores the tags through setTags, whose change signal refills the pop-up and selects
    // the old genre again.
    EXPECT_EQ(popUp->currentText(), "Acapella");
}

// A format chosen in the drawer reaches the engine; undo and redo move view and engine together,
// and the presets pop-up follows.
TEST_F(CommandFixture, FormatChangesUndoInViewAndEngine)
{
    open(makeTone("Format", 1));
    auto *view = mDoc->window()->findChild<OVLAudioSettingsView *>("mAudioSettingsView");
    auto *presets = mDoc->window()->findChild<QComboBox *>("mFormatAccessoryPresetPopup");
    ASSERT_TRUE(view && presets);
    const auto fileType = [](const QVariantMap &m) { return m.value("fileType").toUInt(); };
    const uint32_t before = fileType(engine().encodeSettings());
    const QString beforeName = presets->currentText();
    // The user picks the WAVE or AIFF preset, whichever is not in force.
    const uint32_t other = before == plat::fourcc("AIFF") ? plat::fourcc("WAVE") : plat::fourcc("AIFF");
    const QString otherName = other == plat::fourcc("AIFF") ? "AIFF" : "WAVE";
    const int index = presets->findText(otherName);
    ASSERT_GE(index, 0);
    presets->setCurrentIndex(index);
    // The index change alone is silent on this signal, so the user's choice is imitated here.
    emit presets->activated(index);
    ASSERT_EQ(fileType(engine().encodeSettings()), other);
    EXPECT_EQ(fileType(view->settings()), other);
    EXPECT_EQ(presets->currentText(), otherName);
    EXPECT_TRUE(mDoc->isDocumentEdited());

    ASSERT_TRUE(undo().undo());
    EXPECT_EQ(fileType(view->settings()), before);
    EXPECT_EQ(fileType(engine().encodeSettings()), before);
    EXPECT_EQ(presets->currentText(), beforeName);
    ASSERT_TRUE(undo().redo());
    EXPECT_EQ(fileType(view->settings()), other);
    EXPECT_EQ(fileType(engine().encodeSettings()), other);
    EXPECT_EQ(presets->currentText(), otherName);
    // One step each way, whatever the view announced on the way.
    ASSERT_TRUE(undo().undo());
    // The stack is empty after a single undo, so the change must have been recorded as one step
    // even though view and engine both took part.
    EXPECT_FALSE(undo().canUndo());
    EXPECT_EQ(mDoc->selectedPresetForPresetController(nullptr), view->settings());
}

// A format the engine cannot use (here a stored preset of a type this system does not write)
// leaves the drawer showing the format in force, adds no undo step and says so.
TEST_F(CommandFixture, RefusedFormatRevertsTheDrawerAndAlerts)
{
    open(makeTone("Refused", 1));
    auto *view = mDoc->window()->findChild<OVLAudioSettingsView *>("mAudioSettingsView");
    auto *presets = mDoc->window()->findChild<QComboBox *>("mFormatAccessoryPresetPopup");
    ASSERT_TRUE(view && presets);
    const QVariantMap before = engine().encodeSettings();
    ASSERT_FALSE(before.isEmpty());
    const QString presetBefore = presets->currentText();
    const bool editedBefore = mDoc->isDocumentEdited();
    // Hands the preset to the document as the presets controller would. The type code is made up,
    // so the engine has to refuse it.
    mDoc->presetsController(nullptr, {{"fileType", plat::fourcc("Qv?!")}, {"encoderSettings", QVariantMap()}});

    EXPECT_EQ(engine().encodeSettings(), before);
    EXPECT_EQ(view->settings().value("fileType").toUInt(), before.value("fileType").toUInt());
    EXPECT_EQ(presets->currentText(), presetBefore);
    EXPECT_FALSE(undo().canUndo());
    // Compared with the earlier value, because what matters is that the refusal itself does not
    // mark the document as edited.
    EXPECT_EQ(mDoc->isDocumentEdited(), editedBefore);
    auto *alert = mDoc->window()->findChild<QMessageBox *>();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->text().contains("cannot use")) << alert->text().toStdString();
    // The alert must also describe the format that stays in force, using the engine's own
    // description.
    EXPECT_TRUE(alert->informativeText().contains(engine().audioSettingsDescription()))
        << alert->informativeText().toStdString();
    alert->accept();
}

TEST_F(CommandFixture, InspectorSeesTheEnginesTracks)
{
    open(makeTone("Inspect", 1));
    const auto &graph = engine().effectsGraph();
    ASSERT_TRUE(graph);
    const uint32_t tracks = mDoc->numTracksForGraphInspector(nullptr);
    EXPECT_EQ(tracks, graph->inputTracks());
    EXPECT_EQ(mDoc->graphInspectorGraphForTrack(nullptr, 0), graph->graphForTrack(0));
    // A track number beyond the last one falls back to the graph of track 0.
    EXPECT_EQ(mDoc->graphInspectorGraphForTrack(nullptr, tracks + 3), graph->graphForTrack(0));
    mDoc->graphInspectorSetSelectedTrack(nullptr, 1);
    EXPECT_EQ(mDoc->selectedTrackForGraphInspector(nullptr), 1u);
    EXPECT_EQ(mDoc->graphInspectorSelectedRowForTrack(nullptr, 0), 0u);
    // The selected row is remembered per track: row 4 of track 0 has to survive setting row 2 for
    // track 1.
    mDoc->graphInspectorSetSelectedRow(nullptr, 4, 0);
    mDoc->graphInspectorSetSelectedRow(nullptr, 2, 1);
    EXPECT_EQ(mDoc->graphInspectorSelectedRowForTrack(nullptr, 0), 4u);
    EXPECT_EQ(mDoc->graphInspectorSelectedRowForTrack(nullptr, 1), 2u);

}

// Another file through the open sheet replaces the engine once; a later sheet does not open it
// again; a file that is not audio keeps the engine and alerts.
TEST_F(CommandFixture, OpenAnotherFileThroughTheSheet)
{
    open(makeTone("First", 1));
    const QString second = makeTone("Second", 2);
    // Holds a shared reference and not just an address. The old engine stays alive, so a new one
    // cannot appear at the same address and pass for it.
    auto first = mDoc->audioFileEditor();
    auto choose = [&](const QString &path, bool accept) {
        action("chooseFile:")->trigger();
        QFileDialog *panel = nullptr;
        EXPECT_TRUE(plat::test::runUntil([&] {
            panel = mDoc->window()->findChild<QFileDialog *>("openPanel");
            return panel && panel->isVisible();
        }, 30s));
        if (!panel)
            return;
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        if (accept) {
            panel->selectFile(path);
            // accept is a protected slot of QFileDialog, so it is called by name through the
            // meta-object system.
            QMetaObject::invokeMethod(panel, "accept");
        } else {
            panel->reject();
        }
        // Waits until this sheet is destroyed; otherwise the next call could find the old one by
        // its name.
        plat::test::runUntil([&] { return !mDoc->window()->findChild<QFileDialog *>("openPanel"); }, 10s);
    };
    choose(second, false);
    plat::test::processPendingEvents();
    // Cancelling must keep the very same engine object, not load the first file again.
    EXPECT_EQ(mDoc->audioFileEditor(), first);

    choose(second, true);
    ASSERT_TRUE(plat::test::runUntil([&] { return mDoc->audioFileEditor() != first; }, 30s));
    const auto replaced = mDoc->audioFileEditor();
    // The second recording lasts 2 s and the first only 1 s, so the length shows which file was
    // loaded.
    EXPECT_NEAR(double(replaced->totalLengthVisible(false)), 2.0 * kRate, 2.0);
    // A silence sheet ending afterwards opens nothing.
    ASSERT_TRUE(plat::test::runUntil([&] { return !mDoc->isLoading(); }, 60s));
    openSilenceSheet("markSilence:")->cancel();
    // The chosen file was used up when it was opened, so asking again returns false and the engine
    // stays.
    EXPECT_FALSE(mDoc->openChosenFile());
    plat::test::processPendingEvents();
    EXPECT_EQ(mDoc->audioFileEditor(), replaced);

    QFile text(mRoot + "/notes.txt");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio\n");
    text.close();
    AlertCatcher alert;
    // Armed before the choice, because the alert may already appear while choose is still waiting
    // for the sheet to go.
    alert.arm();
    choose(text.fileName(), true);
    ASSERT_TRUE(plat::test::runUntil([&] { return alert.seen; }, 30s));
    EXPECT_TRUE(alert.text.contains("notes.txt")) << alert.text.toStdString();
    EXPECT_EQ(mDoc->audioFileEditor(), replaced);
}
