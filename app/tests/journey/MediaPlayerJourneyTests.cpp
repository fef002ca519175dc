// The media-player destination through the program's own wiring, against the user's MPD (a
// private one): the bar's button opens the panel, which lists MPD's stored playlists beside the
// music library; a track sent to one lands in MPD's music folder, its database and that playlist.
#include "JourneySupport.h"
#include "MPDTestServer.h"
#include "OVLExportBar.h"
#include "OVLExportButton.h"
#include "QVApplication.h"
#include "QVLibrary.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "QVTrackTableView.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "Defaults.h"
#include "OVLLibrary.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

using journey::whileModal;
using plat::test::runUntil;

} // namespace

// One test runs from a clean start to quitting. It starts MPD with two playlists of one track
// each, then the program, and puts one file in the program's library and selects it. The click on
// the bar's button is answered from inside the panel, which leaves what it saw in two local
// variables for the checks after it. What arrived is then read back from MPD and its music folder,
// not from the program.
TEST(MediaPlayerJourney, ThePanelListsMPDsPlaylistsAndATrackSentToOneLandsInIt)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
    plat::Defaults &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    // A library left by an earlier run could bring tracks of its own, and the wait below for
    // exactly one row would then never end well.
    QDir(QDir::homePath() + "/Documents/Quavix Studio Library.qvpl").removeRecursively();
    for (const char *key : {"LibraryPath", "LibraryAlias", "LibraryVisible", "ExportBarDestinations2"})
        defaults.remove(key);
    defaults.setValue("showWelcomeSplash", false);
    defaults.setValue("AutoCacheUpdateEnabled", false);

    // The user's MPD, with two stored playlists.
    qunsetenv("MPD_HOST");
    // MPD clients commonly take their server from these two variables, so values inherited from
    // the shell could lead past the server started here.
    qunsetenv("MPD_PORT");
    exporter_test::MPDServer mpd;
    ASSERT_TRUE(mpd.start(plat::test::scratchDir())) << "mpd (Debian package mpd) missing or not started";
    ASSERT_TRUE(mpd.becomeUsersMPD());
    const QString tone = plat::test::toneFile(440, 1, 8000, 44100);
    ASSERT_TRUE(QFile::copy(tone, mpd.musicFolder + "/Intro.wav"));
    mpd.command("update");
    // MPD answers "update" before the scan is done, so the file is polled for: playlistadd needs
    // it in the database.
    ASSERT_TRUE(runUntil([&] { return mpd.command("lsinfo \"Intro.wav\"").startsWith("file: Intro.wav"); }));
    // playlistadd makes the playlist if there is none; a reply ending in OK, not ACK, means it was
    // accepted.
    ASSERT_TRUE(mpd.command("playlistadd \"Evening Mix\" \"Intro.wav\"").endsWith("OK\n"));
    ASSERT_TRUE(mpd.command("playlistadd \"Podcasts\" \"Intro.wav\"").endsWith("OK\n"));

    auto program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    ASSERT_TRUE(program->libraryController());
    program->finishLaunching({});
    QVLibrary *controller = program->libraryController();
    ASSERT_TRUE(runUntil([&] { return controller->libraryWindow() && controller->libraryWindow()->isVisible(); }));
    ASSERT_TRUE(QFile::copy(tone, program->libraryPath() + "/Alpha.original.wav"));
    // The file was copied in behind the library's back, so the library is told of it.
    OVLLibrary::sharedLibrary()->noteNewFile(OVLFileRef::fileRefWithPath(program->libraryPath() + "/Alpha.original.wav"));
    ASSERT_TRUE(runUntil([&] { return controller->tracksModel()->rowCount() == 1; }));
    controller->tracksTable()->selectRows({0});
    OVLExportButton *player = controller->exportBar()->buttonForDestination(OVLExportDestination::iTunesDestination());
    ASSERT_TRUE(player);
    // A click on a disabled button does nothing, so the panel would not open.
    ASSERT_TRUE(runUntil([&] { return player->isEnabled(); }));

    QStringList listed;
    bool sent = false;
    // Set up before the click, which may not return until the panel is closed. False means that
    // this widget is not the panel with its list.
    whileModal([&](QWidget *w) {
        auto *panel = qobject_cast<QDialog *>(w);
        auto *column = panel ? panel->findChild<QListWidget *>("mBrowserColumn0") : nullptr;
        if (!column)
            return false;
        for (int row = 0; row < column->count(); ++row)
            listed << column->item(row)->text();
        // Chosen by title, not by row, so a wrong order fails only the check of the order.
        const QList<QListWidgetItem *> mix = column->findItems("Evening Mix", Qt::MatchExactly);
        if (!mix.isEmpty())
            column->setCurrentItem(mix.first());
        if (const QByteArray dir = qgetenv("QV_SCREENSHOT_DIR"); !dir.isEmpty())
            panel->grab().save(QString::fromLocal8Bit(dir) + "/media-player-panel.png");
        // The panel is closed on both paths, by Send or by reject, so that the test goes on; a
        // missing or disabled Send is reported afterwards through `sent`.
        auto *send = panel->findChild<QPushButton *>("mSendButton");
        sent = send && send->isEnabled();
        if (sent)
            send->click();
        else
            panel->reject();
        return true;
    });
    player->click();
    ASSERT_TRUE(runUntil([&] { return !listed.isEmpty(); }));
    // Rows in the order of their titles, the library among them.
    EXPECT_EQ(listed, (QStringList{"Evening Mix", "Music Library", "Podcasts"}));
    ASSERT_TRUE(sent) << "a playlist chosen enables Send";

    // The track goes under its own name, into the music folder, the database and the playlist.
    ASSERT_TRUE(runUntil([&] { return mpd.command("listplaylist \"Evening Mix\"") == "file: Intro.wav\nfile: Alpha.wav\nOK\n"; }))
        << mpd.command("listplaylist \"Evening Mix\"").constData();
    EXPECT_TRUE(mpd.command("lsinfo \"Alpha.wav\"").startsWith("file: Alpha.wav\n"));
    // "Alpha.original.wav" arrives as "Alpha.wav", with as many bytes as the tone it was copied
    // from.
    EXPECT_EQ(QFileInfo(mpd.musicFolder + "/Alpha.wav").size(), QFileInfo(tone).size());
    // The playlist that was not chosen keeps its one track.
    EXPECT_EQ(mpd.command("listplaylist \"Podcasts\""), "file: Intro.wav\nOK\n");

    for (QWidget *w : QApplication::topLevelWidgets())
        w->hide();
    // The application object outlives this test and does not really quit, so its signal is sent by
    // hand, before the program is shut down.
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    program->shutdown();
    program.reset();
    defaults.remove("AutoCacheUpdateEnabled");
}
