// The export bar in the library window, through the program's own wiring: two tracks sent to a
// folder from the bar's Local button show their export in the activity panel, which asks about
// a file already there; while it asks, quitting is refused with "Tasks need attention"; the
// answer lets the export end and its item go.
#include "JourneySupport.h"
#include "OVLExportActivityItem.h"
#include "OVLExportBar.h"
#include "OVLExportButton.h"
#include "QVActivityPanel.h"
#include "QVApplication.h"
#include "QVDocumentController.h"
#include "QVLibrary.h"
#include "QVLibraryActivity.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "QVTrackTableView.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "Defaults.h"
#include "OVLActivityView.h"
#include "OVLFormatters.h"
#include "OVLLibrary.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using journey::chooseFolder;
using journey::whileModal;
using plat::test::runUntil;

// Drives the library window as a user would: it starts the program, adds two tracks, selects them,
// clicks a destination and answers the questions that follow. The fixture clears what earlier runs
// stored before each start and takes the windows and program down afterwards. Between steps the
// test waits on conditions, because much of the program's work happens as events are handled.
// Modal dialogs hold up the code that opens them, so their answers are scheduled beforehand on
// timers.
class ExportBarJourney : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = qobject_cast<QVApplication *>(qApp);
        ASSERT_TRUE(app);
        ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
        // The library starts without an earlier run's tracks; the wait for exactly two rows
        // depends on that.
        QDir(package).removeRecursively();
        // Stored values would otherwise carry over, while the test expects the export bar of a
        // first start.
        for (const char *key : {"LibraryPath", "LibraryAlias", "LibraryVisible", "ExportBarDestinations2"})
            defaults.remove(key);
        defaults.setValue("showWelcomeSplash", false);
        defaults.setValue("AutoCacheUpdateEnabled", false);
    }
    void TearDown() override
    {
        // This also runs when an assertion has stopped the test early, with windows still open and
        // the program alive. After a full run the program is already gone and the reset does
        // nothing.
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
        program.reset();
        defaults.remove("AutoCacheUpdateEnabled");
    }

    QVApplication *app = nullptr;
    plat::Defaults &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    QString package = QDir::homePath() + "/Documents/Quavix Studio Library.qvpl";
    // Held by the fixture, not the test body, so that the teardown can still destroy it after a
    // failed assertion.
    std::unique_ptr<QVProgram> program;
};

TEST_F(ExportBarJourney, ALocalExportFromTheBarShowsItsItemAndQuitWaitsForItsQuestion)
{
    program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    ASSERT_TRUE(program->libraryController());
    program->finishLaunching({});
    ASSERT_TRUE(runUntil([&] { return program->mainController().mainMenu() != nullptr; }));
    QVLibrary *controller = program->libraryController();
    // The window pointer is tested first, since it may still be null while the program is
    // launching.
    ASSERT_TRUE(runUntil([&] { return controller->libraryWindow() && controller->libraryWindow()->isVisible(); }));

    // The bar sits in the window, under the lists, with the destinations' icons and titles.
    OVLExportBar *bar = controller->exportBar();
    ASSERT_TRUE(bar);
    EXPECT_TRUE(controller->libraryWindow()->isAncestorOf(bar));
    EXPECT_TRUE(bar->isVisible());
    // At the first start the window offers every destination, in its order.
    QStringList shown;
    // Comparing the identifiers as one list checks their order as well as their presence.
    for (OVLExportDestination *destination : bar->destinationTypes())
        shown << destination->identifier();
    EXPECT_EQ(shown, (QStringList{OVLLocalDestination, OVLServerDestination, OVLiDiskDestination, OVLEmailDestination,
                                  OVLBluetoothDestination, OVLiPodDestination, OVLiTunesDestination, OVLiPhoneDestination}));
    OVLExportButton *local = bar->buttonForDestination(OVLExportDestination::localDestination());
    ASSERT_TRUE(local);
    EXPECT_EQ(OVLExportDestination::localDestination()->description(), "Local");
    EXPECT_FALSE(local->isEnabled()) << "nothing selected";

    const QString tone = plat::test::toneFile(440, 1, 8000);
    // The doubled suffix tells a library file's name from its track's name: Alpha.original.wav is
    // exported as Alpha.wav, which the last checks rely on.
    for (const char *name : {"/Alpha.original.wav", "/Beta.original.wav"}) {
        ASSERT_TRUE(QFile::copy(tone, program->libraryPath() + name));
        OVLLibrary::sharedLibrary()->noteNewFile(OVLFileRef::fileRefWithPath(program->libraryPath() + name));
    }
    // Rows 0 and 1 can be selected only once the model has taken in both files.
    ASSERT_TRUE(runUntil([&] { return controller->tracksModel()->rowCount() == 2; }));
    controller->tracksTable()->selectRows({0, 1});
    ASSERT_TRUE(runUntil([&] { return local->isEnabled(); })) << "a selection turns the bar on";

    const QString out = plat::test::scratchDir() + "/bar-out";
    QDir().mkpath(out);
    {
        // Only Alpha has a file in its way, so Beta raises no question. The old content is 3 bytes
        // long, which lets the size check at the end tell a replaced file from an untouched one.
        // The inner block closes the file before the export starts.
        QFile existing(out + "/Alpha.wav");
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("old");
    }
    // The local panel asks for a folder.
    chooseFolder(out);
    // The folder's answer is already waiting on its timer, so it can act while the dialog opened
    // by this click is running.
    local->click();

    QVActivityPanel *panel = nullptr;
    OVLExportActivityItem *item = nullptr;
    // The panel may not exist at first, so each pass looks for it again. The item is taken from
    // the panel's list by type, and the wait ends only when it has a question.
    ASSERT_TRUE(runUntil([&] {
        panel = program->libraryActivity()->existingActivityPanel();
        if (!panel)
            return false;
        for (OVLActivityItem *i : panel->view()->activityItems())
            if (auto *e = qobject_cast<OVLExportActivityItem *>(i))
                item = e;
        return item && item->needsUserInput();
    })) << "the export's item asks about Alpha";
    // The item may be deleted once the export ends. This pointer then becomes null, whereas the
    // plain one must not be used after the question is answered.
    QPointer<OVLExportActivityItem> watched = item;
    EXPECT_TRUE(panel->window()->isVisible());
    EXPECT_EQ(item->exporter()->destination(), OVLExportDestination::localDestination());
    EXPECT_TRUE(bar->spinner()->isAnimating());
    if (const QByteArray dir = qgetenv("QV_SCREENSHOT_DIR"); !dir.isEmpty())
        panel->window()->grab().save(QString::fromLocal8Bit(dir) + "/export-activity.png");
    // A copy is asked about as a copy; the progress line has sent, total and rate in their places.
    EXPECT_TRUE(item->findChild<QLabel *>("mReplacePromptText")->text().endsWith("the one you are copying?"))
        << item->findChild<QLabel *>("mReplacePromptText")->text().toStdString();
    item->updateItem();
    // For example, "1 KB of 32 KB (1 KB/sec)" gives "32 KB" as the second capture, which is
    // compared with the exporter's total put through the same formatter.
    const QRegularExpressionMatch progress = QRegularExpression("^(.+) of (.+) \\((.+)/sec\\)$").match(item->progressText());
    ASSERT_TRUE(progress.hasMatch()) << item->progressText().toStdString();
    EXPECT_EQ(progress.captured(2),
              OVLByteCountFormatter().stringForObjectValue(QVariant::fromValue<qulonglong>(item->exporter()->totalBytes())));

    // Quitting now is refused: the task needs the user.
    QString asked;
    // Set up before the quit request, which waits for the alert to be answered. Any other modal
    // window gets false and is left alone, and the polling goes on. If the alert never appears,
    // the text stays empty and the check below fails.
    whileModal([&asked](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || box->objectName() != "QVTasksNeedAttentionAlert")
            return false;
        asked = box->text();
        box->buttons().first()->click();
        return true;
    });
    EXPECT_EQ(app->documentController()->applicationShouldTerminate(), QVTerminateReply::Cancel);
    EXPECT_EQ(asked, "Tasks need attention");
    ASSERT_TRUE(watched && watched->needsUserInput()) << "the question still waits";

    item->findChild<QPushButton *>("replacePromptYes")->click();
    // Either outcome counts as the end: the item has been deleted, or it still exists and reports
    // itself finished.
    ASSERT_TRUE(runUntil([&] { return !watched || watched->isFinished(); })) << "the export ended and its item went";
    // Each file arrives under its track's name.
    EXPECT_EQ(QFileInfo(out + "/Alpha.wav").size(), QFileInfo(tone).size());
    EXPECT_TRUE(QFileInfo::exists(out + "/Beta.wav"));
    EXPECT_FALSE(QFileInfo::exists(out + "/Beta.original.wav"));
    // The spinner may stop a little after the item goes, so this is waited for, not checked at
    // once.
    EXPECT_TRUE(runUntil([&] { return !bar->spinner()->isAnimating(); }));

    // Invoking the signal by name runs its directly connected slots at once, without ending the
    // application object the tests share.
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    program->shutdown();
    program.reset();
}

} // namespace
