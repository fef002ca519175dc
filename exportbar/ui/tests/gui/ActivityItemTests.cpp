// The export activity item over real local exports: what it shows while an export runs, the
// duplicate question answered (and for all), Cancel in the question, and a failure shown until
// OK; and the shortcut editor over the shared list of shortcuts.
#include "ExportBarTestSupport.h"
#include "OVLExportActivityItem.h"
#include "OVLExportShortcutEditor.h"

#include "OVLActivityView.h"
#include "OVLAttachmentsView.h"
#include "OVLSummaryView.h"

#include "NotificationCenter.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Set while the program's globals are initialized, before any test runs, so the preferences the
// tests write don't land in the user's own home.
const QString gHome = plat::test::useHomeOfItsOwn();

// Each test starts with three new source files and an out folder already holding old versions of
// one.aif and two.aif. Exporting those two therefore meets a duplicate, while three.aif does not.
// The view is a member and so outlives the test body's local observers and exporter pointers.
class ExportActivity : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Ends the set-up before any preference is removed if the home of its own could not be
        // made.
        ASSERT_FALSE(gHome.isEmpty());
        OVLInstallSummaryViewFactory();
        // The shortcuts are shared by the whole process, so those left by an earlier test would
        // otherwise show up in the editor test.
        OVLExporterDefaults().remove(kOVLExportShortcutsKey);
        // The test's own name keeps the folders of different tests apart.
        dir = plat::test::scratchDir() + QLatin1Char('/') +
              QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
        QDir().mkpath(dir + QStringLiteral("/out"));
        write(dir + "/one.aif", "new one");
        write(dir + "/two.aif", "new two");
        write(dir + "/three.aif", "new three");
        write(dir + "/out/one.aif", "old");
        write(dir + "/out/two.aif", "old");
    }
    // A failed ASSERT leaves only this helper; the failure is recorded, but the caller goes on.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A file that can't be opened reads as empty, so a comparison with expected content fails
    // without a separate existence check.
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::shared_ptr<OVLLocalExporter> exporterTo(const QString &folder, const QStringList &files)
    {
        auto e = OVLExporter::make<OVLLocalExporter>();
        e->setPath(folder);
        e->setPathIsDir(true);
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value.
        EXPECT_TRUE(e->setLocalFilePaths(files));
        return e;
    }
    // The item in a view, as the activity panel holds it; the view drops it when it ends.
    OVLExportActivityItem *itemFor(const OVLExporter::Ptr &exporter)
    {
        QImage icon;
        icon.loadFromData(OVLExportDestination::localDestination()->icon());
        auto *item = new OVLExportActivityItem(exporter, icon);
        view.addActivityItem(item);
        return item;
    }
    // Gives null for an unknown name, and the callers use the result unchecked, so a renamed
    // button crashes the test instead of failing it.
    QPushButton *button(OVLExportActivityItem *item, const char *name)
    {
        return item->findChild<QPushButton *>(QString::fromLatin1(name));
    }

    QString dir;
    OVLActivityView view;
};

TEST_F(ExportActivity, ShowsTheExportAndAsksAboutDuplicatesApplyingTheAnswerToAll)
{
    OVLExportBar::initialize();
    // Two of the three files collide, so without the answer for all a second question would be
    // due.
    const auto exporter = exporterTo(dir + "/out", {dir + "/one.aif", dir + "/two.aif", dir + "/three.aif"});
    // A guarded pointer, because the item is deleted when the export is done; the waits below test
    // it before they use it.
    QPointer<OVLExportActivityItem> item = itemFor(exporter);
    EXPECT_TRUE(item->isActive());
    EXPECT_TRUE(qobject_cast<OVLLocalSummaryView *>(item->summaryView())) << "where the export goes";
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator.
    EXPECT_EQ(item->progressBar()->maximum(), 0) << "indeterminate until told";
    QList<QString> ends;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard finished(center, center.addObserver(OVLExportFinishedNotification, exporter.get(),
                                                            [&](const plat::Notification &n) { ends << n.name; }));
    // The export goes on after this returns; the runUntil() calls below let it proceed and wait
    // for its effects.
    ASSERT_TRUE(exporter->exportFiles(nullptr));
    EXPECT_EQ(item->findChild<OVLAttachmentsView *>("mLocalFilenames")->files(),
              (QStringList{"one.aif", "two.aif", "three.aif"}));

    EXPECT_EQ(item->findChild<OVLAttachmentsView *>("mLocalFilenames")->totalSize(), exporter->totalBytes());
    // Taken before the question appears, to be compared with the icon during it and after the
    // answer.
    const QImage destinationIcon = item->shownIcon();
    EXPECT_FALSE(destinationIcon.isNull());
    ASSERT_TRUE(plat::test::runUntil([&] { return item && item->needsUserInput(); }));
    EXPECT_NE(item->shownIcon(), destinationIcon) << "the caution icon while it asks";
    EXPECT_EQ(item->accessoryView(), item->findChild<QWidget *>("mReplacePrompt"));
    QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
    view.resize(520, view.sizeHint().height());
    view.grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/activity-item-question.png"));
    EXPECT_TRUE(item->findChild<QLabel *>("mReplacePromptText")->text().contains("\"one.aif\""));
    // isHidden() tells what was hidden explicitly. isVisible() would be false for the whole tree
    // here, as the view is never shown.
    EXPECT_TRUE(item->findChild<QProgressBar *>("mProgressBar")->isHidden()) << "the question replaces the progress row";
    // Called directly so that the text is current without waiting for a periodic update.
    item->updateItem();
    EXPECT_TRUE(QRegularExpression("^.+ of .+ \\(.+/sec\\)$").match(item->progressText()).hasMatch())
        << item->progressText().toStdString();
    // Ticked before the click, since the answer is taken at the click.
    item->findChild<QCheckBox *>("mReplaceApplyAll")->setChecked(true);
    button(item, "replacePromptYes")->click();
    EXPECT_EQ(exporter->replacementPolicy(), kOVLReplace);
    // Checked straight after the click with no event loop in between: the question has to go at
    // once, not when the export next reports.
    EXPECT_FALSE(item->needsUserInput());
    EXPECT_FALSE(item->findChild<QProgressBar *>("mProgressBar")->isHidden());
    EXPECT_EQ(item->shownIcon(), destinationIcon);

    ASSERT_TRUE(plat::test::runUntil([&] { return !ends.isEmpty(); }));
    EXPECT_EQ(read(dir + "/out/one.aif"), "new one");
    // Only one click was made, so new content in the second file shows that the answer was carried
    // over.
    EXPECT_EQ(read(dir + "/out/two.aif"), "new two") << "replaced without a second question";
    EXPECT_EQ(read(dir + "/out/three.aif"), "new three");
    // The guarded pointer turns null only when the item is really deleted, not merely taken out of
    // the view.
    EXPECT_TRUE(plat::test::runUntil([&] { return !item; })) << "a finished export leaves the panel";
}

TEST_F(ExportActivity, CancelInTheQuestionRemovesTheItemAtOnceAndTheExportEndsAborted)
{
    const auto exporter = exporterTo(dir + "/out", {dir + "/one.aif", dir + "/three.aif"});
    QPointer<OVLExportActivityItem> item = itemFor(exporter);
    QList<QString> ends;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard any(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
        // The start is no ending and is left out. Other names are collected, so the exact
        // comparison below also fails if a second ending follows the abort.
        if (n.name != OVLExportStartingNotification)
            ends << n.name;
    }));
    ASSERT_TRUE(exporter->exportFiles(nullptr));
    ASSERT_TRUE(plat::test::runUntil([&] { return item && item->needsUserInput(); }));
    button(item, "replacePromptCancel")->click();
    // No events have been processed since the click, so this can't be the result of the export's
    // own ending.
    EXPECT_TRUE(item->isFinished()) << "gone before the export has ended";
    EXPECT_FALSE(view.activityItems().contains(item.data()));
    ASSERT_TRUE(plat::test::runUntil([&] { return !ends.isEmpty(); }));
    // The abort is reported only later, after the item has already left the view.
    EXPECT_EQ(ends, QList<QString>{OVLExportAbortedNotification});
    EXPECT_EQ(read(dir + "/out/one.aif"), "old");
}

TEST_F(ExportActivity, TheReplaceQuestionSaysWhetherTheItemIsCopiedOrMoved)
{
    const struct {
        bool move;
        const char *verb;
    } cases[] = {{false, "copying"}, {true, "moving"}};
    // Both passes use the same files. That works because Cancel leaves source and destination
    // untouched, so the second pass meets the same duplicate.
    for (const auto &c : cases) {
        const auto exporter = exporterTo(dir + "/out", {dir + "/one.aif"});
        exporter->setDeletesOriginalFiles(c.move);
        QPointer<OVLExportActivityItem> item = itemFor(exporter);
        // Declared before the guard, so the observer is gone before the flag it writes to.
        bool ended = false;
        auto &center = plat::NotificationCenter::defaultCenter();
        plat::ObserverGuard any(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
            if (n.name != OVLExportStartingNotification)
                ended = true;
        }));
        ASSERT_TRUE(exporter->exportFiles(nullptr));
        ASSERT_TRUE(plat::test::runUntil([&] { return item && item->needsUserInput(); }));
        EXPECT_EQ(item->findChild<QLabel *>("mReplacePromptText")->text(),
                  QStringLiteral("An item named \"one.aif\" already exists in this location. Do you want to replace it "
                                 "with the one you are %1?").arg(QLatin1String(c.verb)));
        button(item, "replacePromptCancel")->click();
        // Waits for the end before the next pass starts another export on the same files.
        ASSERT_TRUE(plat::test::runUntil([&] { return ended; }));
        // Matters most in the moving pass, where a completed export would have deleted the
        // original.
        EXPECT_EQ(read(dir + "/one.aif"), "new one") << "the original stays where it was";
        EXPECT_EQ(read(dir + "/out/one.aif"), "old");
    }
}

TEST_F(ExportActivity, AFailureShowsItsMessageUntilOK)
{
    // The destination folder lies under a file: the export cannot write there.
    const auto exporter = exporterTo(dir + "/one.aif/out", {dir + "/three.aif"});
    // one.aif is an ordinary file, so no folder named out can be made beneath it.
    QPointer<OVLExportActivityItem> item = itemFor(exporter);
    bool failed = false;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(OVLExportFailedNotification, exporter.get(),
                                                         [&](const plat::Notification &) { failed = true; }));
    // The exporter may refuse to start or may fail later. A refusal is shown by hand here, so both
    // ways lead to the same error view and the checks below hold for either.
    if (exporter->exportFiles(nullptr))
        ASSERT_TRUE(plat::test::runUntil([&] { return failed; }));
    else
        item->displayError(QStringLiteral("The export could not start."));
    ASSERT_TRUE(plat::test::runUntil([&] { return item && item->accessoryView(); }));
    EXPECT_EQ(item->accessoryView(), item->findChild<QWidget *>("mErrorView"));
    EXPECT_FALSE(item->findChild<QLabel *>("mErrorText")->text().isEmpty());
    // Inactive is not finished: the item has stopped working but stays listed until it is
    // acknowledged.
    EXPECT_FALSE(item->isActive());
    // Runs the event loop for a while, so that a delayed removal would have its chance to happen
    // before the next check.
    plat::test::runFor(std::chrono::milliseconds(600));
    ASSERT_TRUE(item) << "stays until acknowledged";
    EXPECT_TRUE(view.activityItems().contains(item.data()));
    button(item, "mErrorOKButton")->click();
    // Only the click on OK finishes the item and takes it out of the view.
    EXPECT_TRUE(item->isFinished());
    EXPECT_FALSE(view.activityItems().contains(item.data()));
}

TEST_F(ExportActivity, AProgressThatIsNoNumberKeepsTheBarIndeterminate)
{
    // No counts are set and no export is started, so the item has only the test exporter's initial
    // values to show.
    auto exporter = OVLExporter::make<TestExporter>();
    ASSERT_TRUE(exporter->setLocalFilePaths({dir + "/one.aif"}));
    OVLExportActivityItem *item = itemFor(exporter);
    item->updateItem();
    // A maximum of 0 keeps the busy indicator, yet the progress text must still say something.
    EXPECT_EQ(item->progressBar()->maximum(), 0);
    EXPECT_FALSE(item->progressText().isEmpty());
    // The stop button aborts: a test exporter has nothing to abort, the item stays.
    item->cancel();
    EXPECT_TRUE(item->isActive());
}

TEST_F(ExportActivity, TheProgressTextShowsSentTotalAndRateEachInItsPlace)
{
    // Sent and total differ in most rows, so swapped fields would be noticed. The units step by
    // 1024: 2048 bytes read as 2 KB and 3 × 1024 × 1024 as 3 MB, and a count of 1 takes the
    // singular.
    struct Case {
        uint64_t sent, total;
        const char *text;
    };
    // One sample gives no rate yet: the third field reads 0 whatever was sent.
    const Case cases[] = {
        {3, 7, "3 bytes of 7 bytes (0 bytes/sec)"},
        {1, 1, "1 byte of 1 byte (0 bytes/sec)"},
        {2048, 3u * 1024 * 1024, "2 KB of 3 MB (0 bytes/sec)"},
        {0, 2048, "0 bytes of 2 KB (0 bytes/sec)"},
    };
    // Each case gets a new exporter and item; an item used again would have an earlier sample and
    // could show a rate.
    for (const Case &c : cases) {
        auto exporter = OVLExporter::make<TestExporter>();
        ASSERT_TRUE(exporter->setLocalFilePaths({dir + "/one.aif"}));
        exporter->setCounts(c.sent, c.total);
        OVLExportActivityItem *item = itemFor(exporter);
        item->updateItem();
        EXPECT_EQ(item->progressText(), QString::fromUtf8(c.text));
    }

    // A later sample gives a rate of its own, neither the sent nor the total count.
    auto exporter = OVLExporter::make<TestExporter>();
    ASSERT_TRUE(exporter->setLocalFilePaths({dir + "/one.aif"}));
    // The first sample is 0 sent, the starting point for the rate.
    exporter->setCounts(0, 100u * 1024 * 1024);
    OVLExportActivityItem *item = itemFor(exporter);
    item->updateItem();
    QElapsedTimer clock;
    clock.start();
    // Lets at least 20 ms pass, so that the two samples are measurably apart in time.
    ASSERT_TRUE(plat::test::runUntil([&] { return clock.elapsed() >= 20; }));
    // 50 MB in roughly 20 ms is about 2500 MB a second; a plain quotient would come to 50 MB only
    // if a full second had passed.
    exporter->setCounts(50u * 1024 * 1024, 100u * 1024 * 1024);
    item->updateItem();
    // The pattern fixes the sent and total fields and leaves only the rate open, because it
    // depends on the machine's timing.
    const auto match = QRegularExpression("^50 MB of 100 MB \\((.+)/sec\\)$").match(item->progressText());
    ASSERT_TRUE(match.hasMatch()) << item->progressText().toStdString();
    EXPECT_NE(match.captured(1), "0 bytes");
    EXPECT_NE(match.captured(1), "50 MB");
}

TEST_F(ExportActivity, TheShortcutEditorListsRenamesAndRemovesVisibleShortcuts)
{
    // The editor is shared by the process and outlives this test, while its sheet is a child of
    // the local window and goes with it.
    OVLExportShortcutEditor *editor = OVLExportShortcutEditor::sharedEditor();
    QMainWindow window;
    window.show();
    editor->runEditorModalForWindow(&window);
    // Empty because SetUp() removed the stored shortcuts.
    EXPECT_EQ(editor->shortcuts().size(), 0);
    EXPECT_FALSE(editor->canEdit());
    // Remove or Rename with nothing selected does nothing.
    editor->remove();
    editor->rename();

    addLocalShortcut("Desk", dir + "/out");
    // Owned by another program and not offered to all, so it is stored but not visible here. It
    // sits between the two visible ones, which makes rows and stored positions differ.
    auto hidden = OVLExportShortcut::shortcutForExporter(exporterTo(dir + "/out", {}), "Elsewhere");
    hidden->setOwningApplication("org.example.other");
    hidden->setAvailableToAllApps(false);
    hidden->addToPrefs();
    addLocalShortcut("Desk", dir, false);
    // No event loop runs after the additions, so the editor must have reloaded during the calls
    // themselves.
    EXPECT_EQ(editor->shortcuts().size(), 2) << "reloaded on the change; another program's own is not listed";
    EXPECT_TRUE(editor->canEdit());
    QTableView *table = editor->tableView();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(table->model()->index(0, 1).data().toString(), "Desk");
    editor->sheet()->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/shortcut-editor.png"));

    // Renaming in place replaces the first stored shortcut of the old name only.
    table->selectRow(0);
    editor->rename();
    // Focus depends on the platform making the window active; where it does not, the field is
    // looked up inside the table.
    auto *field = qobject_cast<QLineEdit *>(QApplication::focusWidget());
    if (!field)
        field = table->findChild<QLineEdit *>();
    ASSERT_TRUE(field) << "the name is edited in place";
    field->setText("Studio");
    // Setting the text commits nothing. Closing the sheet does, by handing the open field's text
    // to the model.
    editor->close();
    const QStringList names = OVLExportShortcut::shortcutNamesFromPrefs();
    // The renamed entry keeps its place, and both the hidden shortcut and the second Desk are
    // unchanged.
    EXPECT_EQ(names, (QStringList{"Studio", "Elsewhere", "Desk"}));

    // Removing the last ones leaves nothing to edit.
    editor->runEditorModalForWindow(&window);
    // The sheet is reused for the same window, so the table pointer is still good. Each removal
    // reloads the list and clears the selection, so row 0 is selected again; the loop ends only
    // because of those reloads.
    while (!editor->shortcuts().isEmpty()) {
        table->selectRow(0);
        editor->remove();
    }
    EXPECT_FALSE(editor->canEdit());
    // Removing all the listed shortcuts must leave the other program's one in the store.
    EXPECT_EQ(OVLExportShortcut::shortcutNamesFromPrefs(), QStringList{"Elsewhere"});
    editor->close();
    // Closed, it no longer follows the list.
    addLocalShortcut("Later", dir);
    // Later is stored and would be visible, so an empty list shows that the observer ended with
    // the sheet.
    EXPECT_TRUE(editor->shortcuts().isEmpty());
}

} // namespace
