// The media-player panel against a fake "itunesscripts" handler: the browser's columns, the
// exporter the chosen path makes, the retry alert, and the poll after a device change, timed by
// plat::Clock moved by the test.
#include "OVLHandlerRunner.h"
#include "OVLiTunesExporter.h"
#include "OVLiTunesPanelController.h"

#include "Clock.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Runs the media-player panel against a shell script that stands in for the real handler and
// answers from files in a scratch folder. The fixture writes the script and points the handler
// runner at it; a test sets the files, queues its actions with whenModal and then opens the panel,
// which blocks until those actions close it. The queueing has to come first, since nothing after
// the blocking call runs while the dialog is open. Files are read at each request, so a test can
// change the answers while the panel is up.
const QString gHome = plat::test::useHomeOfItsOwn();

// Waits for a visible modal dialog, then runs act once. The timer stops first, because act may
// open or close dialogs and run the event loop again. deleteLater rather than delete is needed, as
// the running lambda, with act inside it, belongs to the timer's connection.
void whenModal(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

QStringList titles(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out.append(list->item(i)->text());
    return out;
}

// Answers from files in its folder: "players" (one name a line), "ready-error" (an error
// number for the readiness check); counts its calls in "calls".
class PlayerPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        mDir = plat::test::scratchDir();
        const QByteArray d = mDir.toUtf8();
        // The shell takes the first pattern that matches, so the playlistsOnSource case for the
        // iPod source must stand before the general one; otherwise "Road" would not be listed.
        // Players are split at line breaks, which keeps a name with spaces whole, and a file
        // holding just a line break gives an empty list, since the shell strips trailing line
        // breaks from $(cat). A request that matches no pattern gets an empty dictionary.
        ASSERT_TRUE(plat::test::writeFile(
            mDir + QStringLiteral("/itunesscripts"),
            "#!/bin/sh\nreq=$(cat)\necho x >> '" + d + "/calls'\n"
            "list() { printf '<plist version=\"1.0\"><dict><key>result</key><array>'; for n in \"$@\"; do "
            "printf '<string>%s</string>' \"$n\"; done; printf '</array></dict></plist>'; }\n"
            "case \"$req\" in\n"
            "*checkIfiTunesIsReady*) if [ -f '" + d + "/ready-error' ]; then printf '<plist version=\"1.0\"><dict>"
            "<key>errorNumber</key><integer>%s</integer><key>errorMessage</key><string>busy</string></dict></plist>' "
            "$(cat '" + d + "/ready-error'); else printf '<plist version=\"1.0\"><dict/></plist>'; fi;;\n"
            "*connectediPods*) IFS='\n'; list $(cat '" + d + "/players' 2>/dev/null);;\n"
            "*'<string>iPod</string>'*playlistsOnSource*) list Road;;\n"
            "*playlistsOnSource*) list Mix ambient;;\n"
            "*tracksInPlaylist*) list 'Track 1' 'Track 2';;\n"
            "*) printf '<plist version=\"1.0\"><dict/></plist>';;\nesac\n",
            true));
        OVLHandlerRunner::setHandlersFolder(mDir);
    }
    void TearDown() override
    {
        // The handlers folder and the fixed clock are shared by the whole process, so both are put
        // back before the next test.
        OVLHandlerRunner::setHandlersFolder(QString());
        plat::Clock::clearFixedNow();
    }
    void setPlayers(const QByteArray &lines) { plat::test::writeFile(mDir + QStringLiteral("/players"), lines); }
    QString mDir;
};

} // namespace

TEST_F(PlayerPanel, TheBrowserListsLibraryPlaylistsAndPlayersAndThePathMakesTheExporter)
{
    setPlayers("Pocket\n");
    OVLiTunesPanelController panel;
    bool checked = false;
    whenModal([&](QWidget *) {
        // The script lists Mix before ambient; the panel sorts without regard to case and places
        // the library's playlists first, then the library itself, then the players.
        EXPECT_EQ(titles(panel.column(0)), (QStringList{"ambient", "Mix", "Music Library", "Pocket"}));
        EXPECT_EQ(panel.path(), (QStringList{"/", "Music Library"})) << "the library is the default source";
        EXPECT_TRUE(panel.sendButton()->isEnabled());

        panel.setPath({"/", "Mix"});
        EXPECT_EQ(titles(panel.column(1)), (QStringList{"Track 1", "Track 2"}));
        EXPECT_FALSE(panel.column(1)->item(0)->flags() & Qt::ItemIsSelectable) << "tracks cannot be chosen";
        EXPECT_EQ(panel.exporter()->sourceType(), OVLLibrarySource);
        EXPECT_EQ(panel.exporter()->playlist(), QStringLiteral("Mix"));

        ASSERT_TRUE(panel.setPath({"/", "Pocket", "Road"}));
        EXPECT_EQ(titles(panel.column(2)), (QStringList{"Track 1", "Track 2"}));
        checked = true;
        QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
        panel.exportPanel()->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/player-panel.png"));
        panel.sendButton()->click();
    });
    auto result = std::dynamic_pointer_cast<OVLiTunesExporter>(panel.runModalWithFiles({"/tmp/a.m4a"}, 10, false));
    ASSERT_TRUE(checked);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sourceType(), OVLiPodSource);
    EXPECT_EQ(result->storedSourceName(), QStringLiteral("Pocket"));
    EXPECT_EQ(result->playlist(), QStringLiteral("Road"));
    EXPECT_EQ(result->destination(), OVLExportDestination::iPodDestination());

    // Opened again with that exporter, the browser shows its path.
    whenModal([&](QWidget *) {
        EXPECT_EQ(panel.path(), (QStringList{"/", "Pocket", "Road"}));
        panel.cancel();
    });
    EXPECT_FALSE(panel.runModalWithFiles({"/tmp/a.m4a"}, 10, result));
}

TEST_F(PlayerPanel, WithoutPlayersThePlayerSourceLeavesSendDisabled)
{
    setPlayers("\n");
    OVLiTunesPanelController panel;
    // With no player to stand for this source, the path stays at the root, which is not a place to
    // send to.
    panel.setDefaultSource(OVLiPodSource);
    whenModal([&](QWidget *) {
        EXPECT_EQ(titles(panel.column(0)), (QStringList{"ambient", "Mix", "Music Library"}));
        EXPECT_EQ(panel.path(), QStringList{"/"});
        EXPECT_FALSE(panel.sendButton()->isEnabled());
        panel.cancel();
    });
    EXPECT_FALSE(panel.runModalWithFiles({"/tmp/a.m4a"}, 10, false));
}

TEST_F(PlayerPanel, ABusyPlayerIsOfferedARetryAndAnUnreachableOneEndsTheRunWithAnAlert)
{
    plat::test::writeFile(mDir + QStringLiteral("/ready-error"), "-1712");
    OVLiTunesPanelController panel;
    QStringList alerts;
    // Retry once, then Cancel: the bridge gives up, the failure is shown, and the panel answers
    // nothing.
    std::function<void(QWidget *)> answer = [&](QWidget *w) {
        alerts.append(w->objectName());
        auto *box = qobject_cast<QMessageBox *>(w);
        ASSERT_TRUE(box);
        // The next answer is queued before this dialog is clicked, because the click may bring up
        // the next one at once. The third alert queues none, so no timer is left waiting after the
        // run.
        if (alerts.size() < 3)
            whenModal(answer);
        for (QAbstractButton *button : box->buttons()) {
            // The first alert gets Retry and the second Cancel. The third may have a button with
            // another text, so a lone button is pressed whatever it says.
            if (button->text() == (alerts.size() == 1 ? QStringLiteral("Retry") : QStringLiteral("Cancel")) ||
                (alerts.size() == 3 && box->buttons().size() == 1))
                return button->click();
        }
        box->reject();
    };
    whenModal(answer);
    EXPECT_FALSE(panel.runModalWithFiles({"/tmp/a.m4a"}, 10, false));
    ASSERT_GE(alerts.size(), 2);
    EXPECT_EQ(alerts[0], QStringLiteral("iTunesRetryAlert"));
    EXPECT_EQ(alerts[1], QStringLiteral("iTunesRetryAlert"));
    // value gives an empty string when there was no third alert, so the check fails instead of
    // reading past the end of the list.
    EXPECT_EQ(alerts.value(2), QStringLiteral("iTunesErrorAlert"));
}

TEST_F(PlayerPanel, ThePollReloadsWhenThePlayerAgreesAndGivesUpAfter15Seconds)
{
    setPlayers("\n");
    OVLiTunesPanelController panel;
    whenModal([&](QWidget *) {
        const QDateTime start = QDateTime::currentDateTime();
        plat::Clock::setFixedNow(start);
        // The kernel reports a player before the media player does: asked until 15 s have passed.
        panel.iPodStatusChanged(1);
        // The clock stands still at start, so the 15 second limit cannot run out however long this
        // takes. Moving it to 15.1 seconds below is what ends the poll.
        plat::test::runFor(std::chrono::milliseconds(600));
        EXPECT_TRUE(panel.isPolling());
        plat::Clock::setFixedNow(start.addMSecs(15100));
        EXPECT_TRUE(plat::test::runUntil([&] { return !panel.isPolling(); }));
        EXPECT_FALSE(titles(panel.column(0)).contains(QStringLiteral("Pocket"))) << "gave up without reloading";

        // Now it agrees: the tree is read again.
        plat::Clock::setFixedNow(start.addMSecs(20000));
        setPlayers("Pocket\n");
        panel.iPodStatusChanged(1);
        EXPECT_TRUE(plat::test::runUntil([&] { return !panel.isPolling(); }));
        EXPECT_TRUE(titles(panel.column(0)).contains(QStringLiteral("Pocket")));
        panel.cancel();
    });
    EXPECT_FALSE(panel.runModalWithFiles({"/tmp/a.m4a"}, 10, false));
}
