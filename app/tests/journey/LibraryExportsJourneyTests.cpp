// Tracks leaving the library window through the program's own wiring: an edited track whose
// cache is stale is sent from the bar's Local button and arrives encoded under its track's name;
// Library > Save to Folder writes the same; a drag of a track dropped on the "System Alert
// Sounds" shortcut of Local's pop-up lands in the user's sounds folder; dropped on Server it goes
// by SFTP to a private sshd whose unknown host key the user accepts once, and by FTP leaving its
// password nowhere but in the keyring.
#include "JourneySupport.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioRegion.h"
#include "OVLBrowserController.h"
#include "OVLExportActivityItem.h"
#include "OVLExportBar.h"
#include "OVLExportButton.h"
#include "OVLExporterCell.h"
#include "OVLExportShortcut.h"
#include "OVLFileDropMatrix.h"
#include "QVActivityPanel.h"
#include "QVApplication.h"
#include "QVLibrary.h"
#include "QVLibraryActivity.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "QVTrackTableView.h"
#include "SMBTestServer.h"
#include "SSHTestWorld.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "Defaults.h"
#include "FourCC.h"
#include "OVLActivityView.h"
#include "OVLLibrary.h"
#include "OVLServerExporter.h"

#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using journey::chooseFolder;
using journey::whileModal;
using plat::test::runUntil;

// Asks ffprobe for the file's streams as JSON and answers the codec name of the first one. A
// failed run gives "<unreadable>", and JSON without streams gives an empty string, since Qt's JSON
// getters answer empty values for missing keys and indexes. Either way the comparison in the test
// fails with a value that can be read.
QString codecOf(const QString &path)
{
    QByteArray json;
    if (!plat::test::runTool("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path}, &json))
        return "<unreadable>";
    return QJsonDocument::fromJson(json).object().value("streams").toArray().at(0).toObject().value("codec_name").toString();
}

// SetUp only clears the disk and the settings. Each test calls launchWithTracks itself, so it can
// first skip, or change a server's default port, before the program exists.
class LibraryExportsJourney : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = qobject_cast<QVApplication *>(qApp);
        ASSERT_TRUE(app);
        ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
        // A track left in the package by an earlier test would make a third row, and
        // launchWithTracks waits for exactly two.
        QDir(package).removeRecursively();
        for (const char *key : {"LibraryPath", "LibraryAlias", "LibraryVisible", "ExportBarDestinations2", "FirstLaunch"})
            defaults.remove(key);
        defaults.setValue("showWelcomeSplash", false);
        // Only the exports encode: the launch walk would renew the cache before the test sends it.
        defaults.setValue("AutoCacheUpdateEnabled", false);
    }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            w->hide();
        // No program exists when SetUp failed or when the test skipped before its launch, and
        // TearDown runs in those cases too.
        if (program) {
            // The application object goes on living from test to test, so the quit notice is
            // emitted by hand. The direct connection runs its receivers before shutdown() begins.
            QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
            program->shutdown();
        }
        // controller was obtained from the program and must not be used after this.
        program.reset();
        // Put back only once the program is gone, so that no running program sees automatic
        // encoding allowed again.
        defaults.remove("AutoCacheUpdateEnabled");
    }

    // The program launched with the library window showing Alpha (as recorded) and Talk, edited
    // to AAC after its last encode.
    void launchWithTracks()
    {
        program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
        ASSERT_TRUE(program->libraryController());
        program->finishLaunching({});
        controller = program->libraryController();
        ASSERT_TRUE(runUntil([&] { return controller->libraryWindow() && controller->libraryWindow()->isVisible(); }));
        const QString tone = plat::test::toneFile(440, 2, 8000, 44100);
        // Both tracks are copies of one tone, so any difference in how they arrive comes from the
        // edits made to Talk below. The files are copied in from outside the library, hence each
        // is announced to it.
        for (const char *name : {"/Alpha.original.wav", "/Talk.original.wav"}) {
            ASSERT_TRUE(QFile::copy(tone, program->libraryPath() + name));
            OVLLibrary::sharedLibrary()->noteNewFile(OVLFileRef::fileRefWithPath(program->libraryPath() + name));
        }
        auto editor = OVLAudioFileEditor::initWithPath(program->libraryPath() + "/Talk.original.wav");
        ASSERT_TRUE(editor);
        editor->repairEdits();
        ASSERT_TRUE(editor->addSkippedRegion(OVLAudioRegion::regionAtIndex(0, 22049)));
        // This file type is why Talk leaves as Talk.m4a with AAC inside, while Alpha, which gets
        // no settings, leaves as a WAVE file.
        ASSERT_EQ(editor->setEncodeSettings({{"fileType", plat::fourcc("m4af")}}), 0);
        // The new settings are stored beside an empty set of cached ones, so the track's record
        // shows no encode that matches its edits.
        ASSERT_TRUE(OVLLibrary::sharedLibrary()->setMetaForFile(
            {{"AudioFileEditorSettings", editor->settings()}, {"CachedEditorSettings", QVariantMap()}},
            OVLFileRef::fileRefWithPath(program->libraryPath() + "/Talk.original.wav")));
        ASSERT_TRUE(runUntil([&] { return controller->tracksModel()->rowCount() == 2; }));
    }
    // Compares the text shown in the first column, which is the track's name without
    // ".original.wav". The answer is -1 when no row has the name. Callers hand the result straight
    // to selectRows, so they must ask after launchWithTracks has seen both rows.
    int rowOf(const QString &name) const
    {
        for (int row = 0; row < controller->tracksModel()->rowCount(); ++row)
            if (controller->tracksModel()->index(row, 0).data().toString() == name)
                return row;
        return -1;
    }

    QVApplication *app = nullptr;
    plat::Defaults &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    // SetUp deletes this folder with all it holds, so these tests must run with a home folder of
    // their own.
    QString package = QDir::homePath() + "/Documents/Quavix Studio Library.qvpl";
    std::unique_ptr<QVProgram> program;
    QVLibrary *controller = nullptr;
};

// Sends the same two tracks twice. The Local button finds Talk's cache stale and has to bring
// about the encode; the menu command then finds the cache already renewed.
TEST_F(LibraryExportsJourney, AStaleTrackLeavesByLocalAndSaveToFolderEncoded)
{
    launchWithTracks();
    controller->tracksTable()->selectRows({0, 1});
    OVLExportButton *local = controller->exportBar()->buttonForDestination(OVLExportDestination::localDestination());
    ASSERT_TRUE(local);
    // A click on a disabled button does nothing in Qt, so the test waits until the selection has
    // enabled it.
    ASSERT_TRUE(runUntil([&] { return local->isEnabled(); }));

    const QString out = plat::test::scratchDir() + "/local-out";
    QDir().mkpath(out);
    // Arranged before the click, because the folder chooser to be answered comes up as a result of
    // it.
    chooseFolder(out);
    local->click();
    // Talk must have bytes in it, not just a name in the folder. A new QFileInfo is made on each
    // pass because one object caches what it has read of the file.
    ASSERT_TRUE(runUntil([&] { return QFileInfo(out + "/Talk.m4a").size() > 0 && QFileInfo::exists(out + "/Alpha.wav"); }));
    ASSERT_TRUE(runUntil([&] { return controller->cacheMaintainer()->jobs().isEmpty(); }));
    EXPECT_EQ(codecOf(out + "/Talk.m4a"), "aac");
    // Alpha was never edited and keeps its recorded form, 16-bit little-endian PCM.
    EXPECT_EQ(codecOf(out + "/Alpha.wav"), "pcm_s16le");
    // Automatic cache updates are off, so only the export can have renewed the cache.
    EXPECT_TRUE(controller->cacheMaintainer()->isCacheUpToDateForFile(
        OVLFileRef::fileRefWithPath(program->libraryPath() + "/Talk.original.wav")));

    // Library > Save to Folder, from the window's menu bar.
    const QString saved = plat::test::scratchDir() + "/saved";
    QDir().mkpath(saved);
    QMenu *menu = controller->libraryMenu();
    ASSERT_TRUE(menu);
    QAction *save = menu->findChild<QAction *>("saveToFolder");
    // findChild sees only actions that the menu owns. An action can be shown in a menu while
    // belonging to another object, so the menu's own list is searched as well.
    if (!save)
        for (QAction *a : menu->actions())
            if (a->objectName() == "saveToFolder")
                save = a;
    ASSERT_TRUE(save);
    // The menu is never opened here, so the item is validated by hand before its state and text
    // are checked.
    controller->validateMenuItem(save);
    ASSERT_TRUE(save->isEnabled());
    EXPECT_EQ(save->text(), "Save to Folder...");
    chooseFolder(saved);
    save->trigger();
    // The two files are Talk and Alpha. Any further visible file would keep the count from being 2
    // and make the wait fail.
    ASSERT_TRUE(runUntil([&] { return QDir(saved).entryList(QDir::Files).size() == 2; }));
    EXPECT_EQ(codecOf(saved + "/Talk.m4a"), "aac");
}

TEST_F(LibraryExportsJourney, ATrackDroppedOnSystemAlertSoundsLandsInTheSoundsFolder)
{
    launchWithTracks();
    const QString sounds = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/sounds";
    // Checked before the test empties the folder, since afterwards it exists by the test's own
    // doing.
    EXPECT_TRUE(QFileInfo(sounds).isDir());
    QDir(sounds).removeRecursively();
    QDir().mkpath(sounds);
    // A count of exactly one catches a shortcut listed twice as well as a missing one.
    EXPECT_EQ(OVLExportShortcut::shortcutNamesFromPrefs().count("System Alert Sounds"), 1);

    controller->tracksTable()->selectRows({rowOf("Talk")});
    std::unique_ptr<QMimeData> drag(controller->trackDragMimeData());
    ASSERT_TRUE(drag);
    OVLExportButton *local = controller->exportBar()->buttonForDestination(OVLExportDestination::localDestination());
    ASSERT_TRUE(local);
    OVLFileDropMatrix *matrix = local->menuView()->matrix();
    int row = -1;
    // Cells without a shortcut are passed over. The search is repeated until the row turns up,
    // because the matrix may not be filled at the first look.
    ASSERT_TRUE(runUntil([&] {
        for (int r = 0; r < matrix->numberOfRows(); ++r)
            if (matrix->cellAtRow(r)->shortcut() && matrix->cellAtRow(r)->shortcut()->name() == "System Alert Sounds")
                row = r;
        return row >= 0;
    }));
    // The centre of the cell's frame stands for the mouse position and so chooses the shortcut
    // that receives the track.
    matrix->performDrop(drag.get(), matrix->cellFrame(row).center(), true);
    ASSERT_TRUE(runUntil([&] { return QFileInfo(sounds + "/Talk.m4a").size() > 0 && controller->cacheMaintainer()->jobs().isEmpty(); }));
    EXPECT_EQ(codecOf(sounds + "/Talk.m4a"), "aac");
    // Exactly one file: neither the original recording nor a leftover of the copying may lie
    // beside the encoded track.
    EXPECT_EQ(QDir(sounds).entryList(QDir::Files), QStringList{"Talk.m4a"});
}

// Drops the selected Talk on the Server button and fills the panel as a user does: protocol,
// host, login, Connect, then Save into the folder it opens on (or, given whenConnected, whatever
// that does once connected; it answers whether the panel's run is over). The count of host-key
// questions, each answered with Trust, goes on while the panel runs (it comes up a pass after the
// drop).
std::shared_ptr<int> sendTalkToServer(QVLibrary *controller, int protocolNumber, const QString &user, const QString &password,
                                      std::function<bool(QWidget *, OVLBrowserController *)> whenConnected = {})
{
    std::unique_ptr<QMimeData> drag(controller->trackDragMimeData());
    EXPECT_TRUE(drag);
    OVLExportButton *server = controller->exportBar()->buttonForDestination(OVLExportDestination::serverDestination());
    EXPECT_TRUE(server);
    // The counters live on the heap and are captured by value, because the handler goes on running
    // after this function has returned.
    auto asked = std::make_shared<int>(0);
    // The checks above only record a failure and let the function go on, so null pointers are
    // turned away here.
    if (!drag || !server)
        return asked;
    auto step = std::make_shared<int>(0);
    whileModal([asked, step, protocolNumber, user, password, whenConnected](QWidget *modal) {
        // The host-key question is a message box too. It must be recognised before the branch
        // below, which takes any other message box for a failure.
        if (auto *box = qobject_cast<QMessageBox *>(modal); box && box->objectName() == "mHostKeyQuestion") {
            ++*asked;
            QTest::mouseClick(box->findChild<QPushButton *>("mTrustHostKeyButton"), Qt::LeftButton);
            return false;
        }
        auto *browser = modal->findChild<OVLBrowserController *>();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            ADD_FAILURE() << "unexpected alert: " << box->text().toStdString() << ": " << box->informativeText().toStdString();
            // Closing the alert lets its modal loop end, so the test goes on to fail instead of
            // standing still.
            box->done(QMessageBox::Cancel);
            return false;
        }
        if (!browser)
            return false;
        // The handler is called again and again while the panel is up; the step makes sure the
        // form is filled in and Connect clicked only once.
        if (*step == 0) {
            auto *protocol = modal->findChild<QComboBox *>("mProtocol");
            protocol->setFocus();
            // The wanted protocol may lie on either side of the current one, so the keys go down
            // first and then up. With entries A, B, C, B current and A wanted, the Downs end on C
            // and two Ups reach A. The count bounds both loops if the protocol is not in the list.
            for (int i = 0; i < protocol->count() && protocol->currentData().toInt() != protocolNumber; ++i)
                QTest::keyClick(protocol, Qt::Key_Down);
            for (int i = 0; i < protocol->count() && protocol->currentData().toInt() != protocolNumber; ++i)
                QTest::keyClick(protocol, Qt::Key_Up);
            EXPECT_EQ(protocol->currentData().toInt(), protocolNumber);
            auto *host = modal->findChild<QComboBox *>("mHostnameField");
            host->lineEdit()->selectAll();
            QTest::keyClicks(host->lineEdit(), "127.0.0.1");
            // The last login is filled in: the user types over it.
            for (auto [field, text] : {std::pair{"mUsernameField", user}, {"mPasswordField", password}}) {
                auto *edit = modal->findChild<QLineEdit *>(field);
                edit->selectAll();
                QTest::keyClick(edit, Qt::Key_Backspace);
                QTest::keyClicks(edit, text);
            }
            QTest::mouseClick(modal->findChild<QPushButton *>("mConnectButton"), Qt::LeftButton);
            *step = 1;
            return false;
        }
        // Being connected is not enough: the folder must also have been listed before Save is
        // clicked or the caller's function looks at the browser.
        if (browser->isConnected() && !browser->isListing()) {
            // As long as the caller's function answers false, it is called again on later passes.
            if (whenConnected)
                return whenConnected(modal, browser);
            QTest::mouseClick(modal->findChild<QPushButton *>("mSaveButton"), Qt::LeftButton);
            return true;
        }
        return false;
    });
    // The handler has to be in place before the drop. The panel comes up only afterwards, so the
    // count returned below is still 0 and means something only once the transfer has ended.
    EXPECT_TRUE(server->performDrop(drag.get(), true));
    return asked;
}

TEST_F(LibraryExportsJourney, ATrackDroppedOnServerGoesBySftpAndTheHostKeyIsAcceptedOnce)
{
    exporter_test::World &w = exporter_test::world();
    // Skips before the default port is changed or the program launched, so nothing has to be
    // undone.
    if (!w.skipReason.isEmpty())
        GTEST_SKIP() << w.skipReason.toStdString();
    // The panel is given no port, so the test server is reached by changing the protocol's
    // default. That value outlasts the test and has to be restored.
    const uint16_t oldPort = OVLServerDefaultPort(kOVLServerProtocolSFTP);
    OVLSetServerDefaultPort(kOVLServerProtocolSFTP, w.sftp.port);
    // A Talk.m4a from an earlier run would satisfy the wait below at once.
    QFile::remove(w.home + "/Talk.m4a");
    launchWithTracks();
    controller->tracksTable()->selectRows({rowOf("Talk")});
    const std::shared_ptr<int> asked = sendTalkToServer(controller, kOVLServerProtocolSFTP, w.user, w.password);
    // The result is kept rather than asserted, so that the default port is restored even when the
    // file never arrives.
    const bool arrived = runUntil([&] { return QFileInfo(w.home + "/Talk.m4a").size() > 0 && controller->cacheMaintainer()->jobs().isEmpty(); },
                                  std::chrono::seconds(120));
    OVLSetServerDefaultPort(kOVLServerProtocolSFTP, oldPort);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(*asked, 1);
    // The whole file: the export started only once the encode had ended.
    ASSERT_TRUE(runUntil([&] {
        // The file has a size as soon as its first bytes are there; an empty activity list tells
        // that the transfer is over. The panel may not exist yet, hence the null check.
        return program->libraryActivity()->existingActivityPanel() &&
               program->libraryActivity()->existingActivityPanel()->view()->activityItems().isEmpty();
    }));
    EXPECT_EQ(codecOf(w.home + "/Talk.m4a"), "aac");
    QFile known(QDir::homePath() + "/.ssh/known_hosts");
    ASSERT_TRUE(known.open(QIODevice::ReadOnly));
    EXPECT_TRUE(known.readAll().contains(QString("[127.0.0.1]:%1").arg(w.sftp.port).toUtf8()));

    // A file made on the server since: the next panel connects on the pooled connection and its
    // browser lists the folder as it is now.
    {
        // An empty file will do, as only its name is looked for in the listing.
        QFile other(w.home + "/Other.m4a");
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    }
    OVLSetServerDefaultPort(kOVLServerProtocolSFTP, w.sftp.port);
    QStringList listed;
    bool done = false;
    // The function captures listed and done by reference, so the test must not leave their scope
    // before the panel's run is over.
    sendTalkToServer(controller, kOVLServerProtocolSFTP, w.user, w.password, [&](QWidget *modal, OVLBrowserController *browser) {
        auto *model = browser->browserView()->model();
        // Finds the home folder's row anywhere in the tree by its path, stopping at the first
        // match. If there is none, the list stays empty and the checks below fail.
        const QModelIndexList home = model->match(model->index(0, 0), Qt::UserRole + 1, w.home, 1, Qt::MatchExactly | Qt::MatchRecursive);
        for (int row = 0; !home.isEmpty() && row < model->rowCount(home[0]); ++row)
            listed << model->index(row, 0, home[0]).data().toString();
        // Cancel, since this panel is opened only to read the listing.
        QTest::mouseClick(modal->findChild<QPushButton *>("mCancelButton"), Qt::LeftButton);
        done = true;
        return true;
    });
    const bool ran = runUntil([&] { return done; });
    OVLSetServerDefaultPort(kOVLServerProtocolSFTP, oldPort);
    ASSERT_TRUE(ran);
    EXPECT_TRUE(listed.contains("Talk.m4a")) << listed.join(',').toStdString();
    EXPECT_TRUE(listed.contains("Other.m4a")) << listed.join(',').toStdString();
}

TEST_F(LibraryExportsJourney, ATrackDroppedOnServerGoesByFtpAndItsPasswordStaysInTheKeyring)
{
    // The exporter's FTP test server: one account on a folder of its own.
    const QString ftpUser = "ann", ftpPassword = "s3cret pass";
    // Declared before the server process, so it is destroyed after it: the folder is removed once
    // the server has stopped.
    QTemporaryDir ftpRoot;
    QProcess ftpServer;
    ftpServer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ftpServer.start("/usr/bin/python3", {QV_FTP_TEST_SERVER, "--root", ftpRoot.path(), "--user", ftpUser, "--password", ftpPassword});
    // The server prints its port as its first line. Text that is no number would become 0, which
    // the check after it catches. Its error output goes to the test's own, so it cannot mix with
    // this line.
    ASSERT_TRUE(runUntil([&] { return ftpServer.canReadLine(); }, std::chrono::seconds(60))) << "the FTP test server did not start";
    const auto ftpPort = uint16_t(ftpServer.readLine().trimmed().toUInt());
    ASSERT_NE(ftpPort, 0);
    // Ends the server on every way out of the test from here on, failed assertions included.
    struct Stop {
        QProcess &p;
        ~Stop()
        {
            p.kill();
            p.waitForFinished();
        }
    } stop{ftpServer};
    struct {
        QString root() const { return dir; }
        QString dir;
        uint16_t port;
    } ftp{ftpRoot.path(), ftpPort};
    const uint16_t oldPort = OVLServerDefaultPort(kOVLServerProtocolFTP);
    OVLSetServerDefaultPort(kOVLServerProtocolFTP, ftp.port);
    launchWithTracks();
    controller->tracksTable()->selectRows({rowOf("Talk")});
    const std::shared_ptr<int> asked =
        sendTalkToServer(controller, kOVLServerProtocolFTP, ftpUser, ftpPassword);
    // Both conditions are needed: the activity list is also empty before the export begins, and
    // the file already has a size while it is being sent.
    const bool arrived = runUntil([&] {
        return program->libraryActivity()->existingActivityPanel() &&
               program->libraryActivity()->existingActivityPanel()->view()->activityItems().isEmpty() &&
               QFileInfo(ftp.root() + "/Talk.m4a").size() > 0;
    }, std::chrono::seconds(120));
    OVLSetServerDefaultPort(kOVLServerProtocolFTP, oldPort);
    ASSERT_TRUE(arrived);
    // FTP has no host keys, so the question must not come up.
    EXPECT_EQ(*asked, 0);
    EXPECT_EQ(codecOf(ftp.root() + "/Talk.m4a"), "aac");
    // History, shortcuts and the program's settings keep the login without its password.
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    // The quit notice comes before the search so that whatever the program saves on quitting is
    // searched too. Hidden files are included because settings usually lie in dot folders.
    for (QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        // The keyring is the one place where the password may be. Files above 4 MiB (4194304
        // bytes) are skipped, as each file is read into memory whole.
        if (path.contains("/keyrings/") || QFileInfo(path).size() > 4 * 1024 * 1024)
            continue;
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            EXPECT_FALSE(f.readAll().contains(ftpPassword.toUtf8())) << qPrintable(path);
        }
    }
}

TEST_F(LibraryExportsJourney, ATrackDroppedOnServerGoesBySmbIntoTheShare)
{
    // Belongs to this test alone and lives until its end, so the share is still there when the
    // arrived file is examined.
    exporter_test::SMBServer smb;
    if (!smb.skipReason.isEmpty())
        GTEST_SKIP() << smb.skipReason.toStdString();
    const uint16_t oldPort = OVLServerDefaultPort(kOVLServerProtocolSMB);
    OVLSetServerDefaultPort(kOVLServerProtocolSMB, smb.port);
    launchWithTracks();
    controller->tracksTable()->selectRows({rowOf("Talk")});
    const std::shared_ptr<int> asked = sendTalkToServer(controller, kOVLServerProtocolSMB, smb.user, smb.password);
    const QString arrived = smb.shareFolder + "/Talk.m4a";
    const bool done = runUntil([&] {
        // As with FTP, an idle panel and a file with content together mean that the transfer has
        // ended.
        return program->libraryActivity()->existingActivityPanel() &&
               program->libraryActivity()->existingActivityPanel()->view()->activityItems().isEmpty() &&
               QFileInfo(arrived).size() > 0;
    }, std::chrono::seconds(120));
    OVLSetServerDefaultPort(kOVLServerProtocolSMB, oldPort);
    ASSERT_TRUE(done);
    EXPECT_EQ(*asked, 0);
    EXPECT_EQ(codecOf(arrived), "aac");
}

} // namespace
