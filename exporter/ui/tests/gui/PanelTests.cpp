// The export panel with the local folder's controller, the History/Shortcuts pull-down and the
// add-shortcut sheet, driven as a user would through the real dialogs, against the shared
// domain in a private home.
#include "OVLAttachmentsView.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLHistoryController.h"
#include "OVLLocalPanelController.h"
#include "OVLShortcutsController.h"
#include "OVLSummaryView.h"

#include "NotificationCenter.h"
#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"
#include "OVLLocalExporter.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QLocale>
#include <QScrollBar>
#include <QTreeView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Set during static initialisation, so the history and shortcuts that these tests clear and
// rewrite are those of the private home. Panels::SetUp asserts that the path is not empty before
// it removes anything.
const QString gHome = plat::test::useHomeOfItsOwn();

// isDir tells whether the path is a folder that receives the files or the full name of a single
// target file. Nothing here looks at the disk, so tests of menus and preferences can use invented
// paths such as /h/newest.
std::shared_ptr<OVLLocalExporter> localExporter(const QString &path, bool isDir = true)
{
    auto e = OVLExporter::make<OVLLocalExporter>();
    e->setPath(path);
    e->setPathIsDir(isDir);
    return e;
}

// Acts on the next application-modal window once it is up (polled, never a fixed wait).
void whenModal(std::function<void(QWidget *)> act)
{
    // On the heap because it has to outlive this function: callers arrange the answer first and
    // then enter runModal, whose event loop makes the timer fire.
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped before act runs. If act enters an event loop of its own, a timer still running
        // would call it a second time.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

// Types a name into the file dialog (or none, for a folder) and presses OK, or cancels.
void answerFileDialog(const QString &folder, const QString &name, bool ok = true)
{
    // Captured by value, since the lambda runs after this function has returned.
    whenModal([folder, name, ok](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(dialog, nullptr);
        if (!ok) {
            dialog->reject();
            return;
        }
        // The folder is set before the name, so that a bare name such as "Song" is taken relative
        // to it.
        dialog->setDirectory(folder);
        if (auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            edit->setText(name);
        // QFileDialog makes accept() protected while QDialog has it public. The call is virtual,
        // so the file dialog's own version still runs, with its checks of the chosen name.
        static_cast<QDialog *>(dialog)->accept();
    });
}

// Gives each test a folder of its own with two real source files and an empty folder "out" as the
// target, and starts it without history or shortcuts.
class Panels : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(gHome.isEmpty());
        // The preferences outlast a single test, and an earlier export would change where a dialog
        // opens and what the history menu holds.
        OVLExporterDefaults().remove(kOVLExportHistoryKey);
        OVLExporterDefaults().remove(kOVLExportShortcutsKey);
        mDir = plat::test::scratchDir() + QLatin1Char('/') +
               QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Creates mDir on the way, which the two files below need.
        QDir().mkpath(mDir + QStringLiteral("/out"));
        // Real files, because setLocalFilePaths refuses a path that does not exist.
        for (const char *name : {"one.aif", "two.aif"}) {
            QFile f(mDir + QLatin1Char('/') + QLatin1String(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("data");
        }
    }
    QString file(const char *name) const { return mDir + QLatin1Char('/') + QLatin1String(name); }
    QString out() const { return mDir + QStringLiteral("/out"); }

    QString mDir;
};

TEST_F(Panels, TemplateRunReturnsACopyWithTheFilesAndTellsHowItEnded)
{
    const auto shortcutExporter = localExporter(out());
    // The move flag has to travel from the template to the panel, then to the dialog's title, and
    // last to the result; each stage is checked below.
    shortcutExporter->setDeletesOriginalFiles(true);
    auto panel = OVLExportPanel::initWithTemplate(shortcutExporter);
    EXPECT_EQ(panel->destination(), OVLExportDestination::localDestination());
    EXPECT_TRUE(panel->deletesOriginalFiles());
    ASSERT_TRUE(panel->setLocalFilePaths({file("one.aif"), file("two.aif")}));
    // The names run parallel to the paths: the dialog shows "First Song" for one.aif, while the
    // result still holds the real path.
    panel->setLocalFileDisplayNames({QStringLiteral("First Song"), QStringLiteral("Second Song")});

    // Declared before the guard, so the list is still there for as long as the observer can write
    // to it.
    QList<bool> canceled;
    auto &center = plat::NotificationCenter::defaultCenter();
    // The guard removes the observer when the test ends. Giving the panel as sender keeps the
    // notifications of other panels out of the list.
    plat::ObserverGuard guard(center, center.addObserver(OVLExportPanelFinishedNotification, panel.get(),
                                                         [&](const plat::Notification &n) {
                                                             canceled << n.userInfo.value(QStringLiteral("userCanceled")).toBool();
                                                         }));
    QStringList shownNames;
    QString title;
    whenModal([&](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        ASSERT_NE(dialog, nullptr);
        // Values are collected while the dialog exists and checked after runModal, when it may be
        // gone.
        shownNames = dialog->findChild<OVLAttachmentsView *>(QStringLiteral("mFileView"))->files();
        title = dialog->windowTitle();
        QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
        dialog->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/local-panel.png"));
        // Accepted without touching the folder, so the path in the result can come from nowhere
        // but the template.
        static_cast<QDialog *>(dialog)->accept();
    });
    const auto result = std::dynamic_pointer_cast<OVLLocalExporter>(panel->runModal());
    ASSERT_NE(result, nullptr);
    // The run works on a copy. Changing the result's path further down must not reach the
    // template, and the template must not have picked up the files of this run.
    EXPECT_NE(result.get(), shortcutExporter.get());
    EXPECT_EQ(shownNames, (QStringList{QStringLiteral("First Song"), QStringLiteral("Second Song")}));
    EXPECT_EQ(title, QStringLiteral("Move To..."));
    EXPECT_EQ(result->localFilePaths(), (QStringList{file("one.aif"), file("two.aif")}));
    EXPECT_EQ(result->path(), out());
    EXPECT_TRUE(result->pathIsDir());
    EXPECT_TRUE(result->deletesOriginalFiles());
    result->setPath(QStringLiteral("/elsewhere"));
    EXPECT_EQ(shortcutExporter->path(), out());
    EXPECT_TRUE(shortcutExporter->localFileRefs().isEmpty());

    // The same panel is run a second time, this time canceled.
    answerFileDialog(out(), QString(), false);
    EXPECT_EQ(panel->runModal(), nullptr);
    // One notification for each run, in order: the accepted run reports false and the canceled one
    // true.
    EXPECT_EQ(canceled, (QList<bool>{false, true}));
}

TEST_F(Panels, LocalTargetsAndTheRequiredType)
{
    // The required type is added unless the name already ends in it: "Song" becomes Song.m4a,
    // "Song.aif" becomes Song.aif.m4a because the foreign ending counts as part of the name, and
    // "Song.m4a" stays. With two files the target is a folder, and the type leaves its path alone.
    struct Case {
        QStringList files;
        QString typed;
        QString expectedPath;
        bool expectedIsDir;
    } cases[] = {
        {{file("one.aif")}, QStringLiteral("Song"), QStringLiteral("/out/Song.m4a"), false},
        {{file("one.aif")}, QStringLiteral("Song.aif"), QStringLiteral("/out/Song.aif.m4a"), false},
        {{file("one.aif")}, QStringLiteral("Song.m4a"), QStringLiteral("/out/Song.m4a"), false},
        {{file("one.aif"), file("two.aif")}, QString(), QStringLiteral("/out"), true},
    };
    for (const Case &c : cases) {
        OVLExportPanel panel(OVLExportDestination::localDestination());
        ASSERT_TRUE(panel.setLocalFilePaths(c.files));
        panel.setRequiredFileType(QStringLiteral("m4a"));
        // Arranged before runModal, which does not return until the dialog is closed.
        answerFileDialog(out(), c.typed);
        const auto result = std::dynamic_pointer_cast<OVLLocalExporter>(panel.runModal());
        ASSERT_NE(result, nullptr) << c.typed.toStdString();
        EXPECT_EQ(result->path(), mDir + c.expectedPath) << c.typed.toStdString();
        EXPECT_EQ(result->pathIsDir(), c.expectedIsDir) << c.typed.toStdString();
        // A single file goes to a name picked in the dialog and replaces what is there. With a
        // folder target the policy is left unchecked.
        if (c.files.size() == 1) {
            EXPECT_EQ(result->replacementPolicy(), kOVLReplace);
        }
        // The next panel starts where this export went.
        result->addToHistory();
    }
}

// With no earlier export the dialog opens in the user's Music, else Documents, else home folder,
// never in the program's working folder; every column of its list shows whole.
TEST_F(Panels, AFirstLocalPanelOpensInTheUsersFolderWithItsColumnsWhole)
{
    // The working folder is moved to a place different from the home, so a dialog that fell back
    // to it would be noticed; the next assertion makes sure that the two really differ.
    ASSERT_TRUE(QDir::setCurrent(mDir));
    const QString home = QDir::homePath();
    ASSERT_NE(QDir(home).canonicalPath(), QDir(mDir).canonicalPath());
    // Music wins when both folders exist, Documents is taken when it stands alone, and the empty
    // ending stands for the home folder itself.
    const struct {
        QStringList folders;
        const char *opens;
    } cases[] = {{{QStringLiteral("Music"), QStringLiteral("Documents")}, "/Music"},
                 {{QStringLiteral("Documents")}, "/Documents"},
                 {{}, ""}};
    for (const auto &c : cases) {
        // Clears what the previous case created. This deletes both folders with their content, so
        // the home has to be the private one.
        for (const char *name : {"Music", "Documents"})
            QDir(home + QLatin1Char('/') + QLatin1String(name)).removeRecursively();
        for (const QString &name : c.folders)
            ASSERT_TRUE(QDir().mkpath(home + QLatin1Char('/') + name));
        QString opened;
        // Both count missing pixels: a positive value means that something is cut off, zero or
        // less that it fits.
        int shortBy = -1, dateShortBy = -1;
        auto *timer = new QTimer;
        timer->setInterval(5);
        QElapsedTimer waited;
        waited.start();
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            auto *tree = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
            // The dialog can be visible before its list exists; the next tick looks again.
            if (!tree)
                return;
            QHeaderView *header = tree->header();
            // Day, month and hour all have two digits, which makes this one of the longer texts
            // the short format can give.
            const QString date = QLocale().toString(QDateTime(QDate(2000, 12, 28), QTime(22, 58, 58)), QLocale::ShortFormat);
            // The columns, the scroll bar and the frame's two edges have to fit into the list's
            // width. With columns of 400, a bar of 14, an edge of 1 and a width of 420 the result
            // is 400 + 14 + 2 - 420 = -4, which fits.
            shortBy = header->length() + tree->verticalScrollBar()->sizeHint().width() + 2 * tree->frameWidth() - tree->width();
            // The last column is taken as the one that holds the dates.
            dateShortBy = tree->fontMetrics().horizontalAdvance(date) - header->sectionSize(header->count() - 1);
            // After ten seconds the test goes on with the bad values, so that a layout which never
            // fits ends in a failure giving the pixels instead of a hang.
            if ((shortBy > 0 || dateShortBy > 0) && waited.elapsed() < 10000)
                return; // not laid out yet
            opened = dialog->directory().absolutePath();
            QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
            dialog->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/local-panel.png"));
            timer->stop();
            timer->deleteLater();
            dialog->reject();
        });
        timer->start();
        // Created after the timer was started, which is no race: the timer cannot fire before
        // runModal enters the event loop.
        OVLExportPanel panel(OVLExportDestination::localDestination());
        ASSERT_TRUE(panel.setLocalFilePaths({file("one.aif")}));
        EXPECT_EQ(panel.runModal(), nullptr);
        EXPECT_EQ(opened, home + QLatin1String(c.opens));
        EXPECT_LE(shortBy, 0) << "the columns are cut off by " << shortBy << " pixels";
        EXPECT_LE(dateShortBy, 0) << "the dates are cut off by " << dateShortBy << " pixels";
    }
}

// A controller that targets a folder with a single file, as a device's controller does.
struct FolderController : OVLExportPanelController {
    explicit FolderController(QString folder) : folder(std::move(folder)) {}
    // Answers at once without a window and returns a folder target, although the test hands over a
    // single file.
    OVLExporter::Ptr runModalWithFiles(const QStringList &, int64_t, bool) override { return localExporter(folder); }
    OVLExporter::Ptr runModalWithFiles(const QStringList &, int64_t, const OVLExporter::Ptr &) override
    {
        // A panel made from a destination is expected to use the other overload. If a run came
        // here, its null result would fail the test's first assertion on the result.
        return nullptr;
    }
    QString folder;
};

TEST_F(Panels, AFolderTargetGivesTheSingleFileTheRequiredTypeThroughItsRemoteName)
{
    const QString folder = out();
    // The factories are kept for the whole program and not for one panel. The lambda holds its own
    // copy of the folder, so it does not depend on this test's variables.
    OVLExportPanel::registerControllerFactory(OVLExportDestination::iPhoneDestination(),
                                              [folder] { return std::make_unique<FolderController>(folder); });
    OVLExportPanel panel(OVLExportDestination::iPhoneDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({file("one.aif")}));
    panel.setRequiredFileType(QStringLiteral("m4a"));
    const auto result = std::dynamic_pointer_cast<OVLLocalExporter>(panel.runModal());
    // Unregistered directly after the run and before the assertions, since a failed ASSERT leaves
    // the function and would otherwise keep the factory in place for later tests.
    OVLExportPanel::registerControllerFactory(OVLExportDestination::iPhoneDestination(), nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->path(), out());
    // The path is still the plain folder, so the required type cannot be carried by it; the result
    // has to come with a delegate.
    ASSERT_NE(result->delegate(), nullptr);
    ASSERT_TRUE(result->exportFiles());
    // exportFiles merely starts the work. The event loop has to run until the exporter reports its
    // end, and the files are looked at after that.
    ASSERT_TRUE(plat::test::runUntil([&] { return result->hasEnded(); }));
    // The type is added to the whole source name, one.aif plus .m4a, and no second copy under the
    // plain name may appear. The source itself stays, since this is a copy.
    EXPECT_TRUE(QFile::exists(out() + QStringLiteral("/one.aif.m4a")));
    EXPECT_FALSE(QFile::exists(out() + QStringLiteral("/one.aif")));
    EXPECT_TRUE(QFile::exists(file("one.aif")));
}

TEST_F(Panels, ADestinationWithoutControllerIsAnError)
{
    OVLExportPanel panel(OVLExportDestination::bluetoothDestination());
    plat::Error error;
    EXPECT_EQ(panel.runModal(&error), nullptr);
    // The message carries the destination's name, so the missing controller can be told from the
    // text.
    EXPECT_EQ(error.localizedDescription(), QStringLiteral("Unknown OVLExportDestination OVLBluetoothDestination"));
    OVLExportPanel local(OVLExportDestination::localDestination());
    // One bad path refuses the whole list: one.aif exists, yet the panel keeps no paths at all.
    EXPECT_FALSE(local.setLocalFilePaths({file("one.aif"), mDir + QStringLiteral("/missing")}, &error));
    // Compared up to the bad path; the explanation that follows it is left open.
    EXPECT_TRUE(error.localizedDescription().startsWith(QStringLiteral("Bad input path ") + mDir + QStringLiteral("/missing. ")));
    EXPECT_TRUE(local.localFilePaths().isEmpty());
}

// Keeps each loaded exporter with its flag, so a load made by the program (true) can be told from
// a choice in the menu (false).
struct RecordingDelegate : OVLHistoryControllerDelegate {
    void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) override
    {
        loads << qMakePair(exporter, programatically);
    }
    QList<QPair<OVLExporter::Ptr, bool>> loads;
};

TEST_F(Panels, HistoryMenuListsNewestFirstThenShortcuts)
{
    // The stored list runs from oldest to newest, the reverse of the order expected in the menu.
    OVLExporter::_setHistory({localExporter(QStringLiteral("/h/oldest")), localExporter(QStringLiteral("/h/middle")),
                              localExporter(QStringLiteral("/h/newest"))});
    OVLExportShortcut::shortcutForExporter(localExporter(QStringLiteral("/s/a")), QStringLiteral("Alpha"))->addToPrefs();
    OVLExportShortcut::shortcutForExporter(localExporter(QStringLiteral("/s/b")), QStringLiteral("Beta"))->addToPrefs();

    QWidget window;
    // Declared before the controller that is given its address, so it is destroyed after it.
    OVLExporterProxy proxy;
    OVLHistoryController history(&proxy, &window);
    RecordingDelegate delegate;
    history.setDelegate(&delegate);
    // The stored entries are all local, so for the server destination nothing remains and the
    // button is disabled. Switching back to the local destination has to fill the menu again.
    history.setDestination(OVLExportDestination::serverDestination());
    EXPECT_TRUE(history.isEmpty());
    EXPECT_FALSE(history.button()->isEnabled());
    history.setDestination(OVLExportDestination::localDestination());
    EXPECT_FALSE(history.isEmpty());

    const auto actions = history.menu()->actions();
    QStringList titles;
    for (QAction *a : actions)
        titles << a->text();
    // Eight items: 0 is a hidden one without text, 1 and 5 are headings that cannot be chosen, 2
    // to 4 are the history and 6 and 7 the shortcuts. The index checks below rely on these
    // positions.
    EXPECT_EQ(titles, (QStringList{QString(), QStringLiteral("History"), QStringLiteral("/h/newest"),
                                   QStringLiteral("/h/middle"), QStringLiteral("/h/oldest"), QStringLiteral("Shortcuts"),
                                   QStringLiteral("Alpha"), QStringLiteral("Beta")}));
    EXPECT_FALSE(actions[0]->isVisible());
    EXPECT_FALSE(actions[1]->isEnabled());
    EXPECT_FALSE(actions[5]->isEnabled());
    EXPECT_TRUE(actions[2]->isEnabled());

    history.loadMostRecentExporter();
    // Item 6 is Alpha. Triggering it stands for the user's choice, so the second load carries
    // false, and the proxy now shows /s/a in place of /h/newest.
    actions[6]->trigger();
    ASSERT_EQ(delegate.loads.size(), 2);
    EXPECT_TRUE(delegate.loads[0].second);
    EXPECT_EQ(std::dynamic_pointer_cast<OVLLocalExporter>(delegate.loads[0].first)->path(), QStringLiteral("/h/newest"));
    EXPECT_FALSE(delegate.loads[1].second);
    EXPECT_EQ(proxy.selectionPath(), QStringLiteral("/s/a"));
    EXPECT_TRUE(proxy.content()->usesKeychain());

    // A change announced on an export's worker thread is taken up on the main thread: at once
    // while the panel shows, else when it next becomes key.
    window.show();
    // Joined at once, so the new history is stored before the polling starts. The menu itself
    // still has to wait until the main thread handles its events.
    std::thread([] { OVLExporter::_setHistory({localExporter(QStringLiteral("/h/worker"))}); }).join();
    // The hidden item, the History heading and the worker's entry, then the Shortcuts heading with
    // Alpha and Beta.
    ASSERT_TRUE(plat::test::runUntil([&] { return history.menu()->actions().size() == 3 + 3; }));
    EXPECT_EQ(history.menu()->actions()[2]->text(), QStringLiteral("/h/worker"));
    window.hide();
    OVLExporter::_setHistory({});
    plat::test::processPendingEvents();
    // With the window hidden the change is merely noted: the flag is set while the menu keeps its
    // six old items.
    EXPECT_TRUE(history.needsToLoadContents());
    EXPECT_EQ(history.menu()->actions().size(), 6);
    history.dialogBecameKey();
    // Six less the worker's entry and a heading: the hidden item, the Shortcuts heading and the
    // two shortcuts remain, since an empty history gets no heading.
    EXPECT_EQ(history.menu()->actions().size(), 4);
}

TEST_F(Panels, HistoryEntriesMissingKeysAreSkipped)
{
    // Three kinds of bad entry: a map that names its class but has no path, a map without keys,
    // and a value that is no map.
    OVLExporterDefaults().setValue(kOVLExportHistoryKey,
                                   QVariantList{QVariantMap{{QStringLiteral("class"), OVLLocalExporter::kClassName}},
                                                QVariantMap{}, QStringLiteral("junk")});
    QWidget window;
    OVLExporterProxy proxy;
    OVLHistoryController history(&proxy, &window);
    history.setDestination(OVLExportDestination::localDestination());
    // Building the menu and loading the newest entry both have to get through the bad list. The
    // test passes by coming back from these calls and makes no statement about what was loaded.
    history.loadMostRecentExporter();
    SUCCEED();
}

TEST_F(Panels, AddShortcutSheetStoresAFolderNeverAMoveUnderAFreeName)
{
    // Takes "x" and "x 1", so the first free name for a target in the folder x is "x 2".
    for (const char *name : {"x", "x 1"})
        OVLExportShortcut::shortcutForExporter(localExporter(QStringLiteral("/s")), QString::fromLatin1(name))->addToPrefs();
    QWidget window;
    window.show();
    OVLShortcutsController shortcuts;
    // A single file as target, set to move and to skip existing files. The stored shortcut is
    // expected to differ in the first two and, without the option, to keep the third.
    const auto exporter = localExporter(QStringLiteral("/music/x/Song.m4a"), false);
    exporter->setDeletesOriginalFiles(true);
    exporter->setReplacementPolicy(kOVLSkip);
    // Returns while the sheet is still showing, so the test can work the sheet directly and needs
    // no timer.
    shortcuts.addShortcutForExporter(exporter, OVLExportDestination::localDestination(), &window);
    // The sheet and the fields found in it are used again after later calls, so the controller has
    // to keep one sheet and not build a new one each time.
    QDialog *sheet = shortcuts.sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    auto *name = sheet->findChild<QLineEdit *>(QStringLiteral("mNameField"));
    auto *add = sheet->findChild<QPushButton *>(QStringLiteral("mAddButton"));
    EXPECT_EQ(name->text(), QStringLiteral("x 2"));
    QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
    sheet->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/add-shortcut.png"));
    EXPECT_TRUE(add->isEnabled());
    // Names differ by case, so "X 1" is free while "x 1" is taken; an empty name is refused. The
    // order matters: "Mine" comes last, stays in the field and is the name stored by the click
    // below.
    const struct {
        const char *name;
        bool enabled;
    } names[] = {{"x 1", false}, {"X 1", true}, {"", false}, {"x", false}, {"Mine", true}};
    for (const auto &n : names) {
        name->setText(QString::fromLatin1(n.name));
        EXPECT_EQ(add->isEnabled(), n.enabled) << n.name;
    }
    // Overrides the exporter's skip policy in the stored shortcut.
    sheet->findChild<QCheckBox *>(QStringLiteral("mAlwaysReplaceOption"))->setChecked(true);
    add->click();
    EXPECT_FALSE(sheet->isVisible());

    const auto stored = OVLExportShortcut::shortcutsFromPrefs();
    // The two shortcuts from the start and the new one, which is added at the end.
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored.last()->name(), QStringLiteral("Mine"));
    const auto kept = std::dynamic_pointer_cast<OVLLocalExporter>(stored.last()->exporter());
    ASSERT_NE(kept, nullptr);
    // The file name is cut off /music/x/Song.m4a, which leaves the folder, and the move flag is
    // cleared, so using the shortcut later cannot delete originals.
    EXPECT_EQ(kept->path(), QStringLiteral("/music/x"));
    EXPECT_TRUE(kept->pathIsDir());
    EXPECT_FALSE(kept->deletesOriginalFiles());
    EXPECT_EQ(kept->replacementPolicy(), kOVLReplace);
    // The changes were made to a copy; the exporter handed in still targets its single file.
    EXPECT_FALSE(exporter->pathIsDir());

    // Without the option the exporter's own policy stays; Cancel stores nothing.
    shortcuts.addShortcutForExporter(exporter, OVLExportDestination::localDestination(), &window);
    name->setText(QStringLiteral("Kept Policy"));
    add->click();
    // The option was checked in the first round. Getting skip here shows that the sheet clears it
    // each time it opens.
    EXPECT_EQ(OVLExportShortcut::shortcutsFromPrefs().last()->exporter()->replacementPolicy(), kOVLSkip);
    shortcuts.addShortcutForExporter(exporter, OVLExportDestination::localDestination(), &window);
    sheet->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
    // The two from the start, "Mine" and "Kept Policy"; the canceled sheet adds no fifth.
    EXPECT_EQ(OVLExportShortcut::shortcutsFromPrefs().size(), 4);
}

} // namespace
