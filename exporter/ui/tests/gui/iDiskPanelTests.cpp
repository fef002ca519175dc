// The online disk's panel over the exporter the program registers: a fresh export starts with the
// stored login and its placeholder, and switching the login shows the typed member's settings; a
// typed login connects to a WebDAV server (`rclone serve webdav` over HTTPS), a folder is picked and the
// exporter the panel gives sends the files there.
#include "OVLBrowserController.h"
#include "OVLExportPanel.h"
#include "OVLExporterProxy.h"
#include "OVLiDiskPanelController.h"

#include "NotificationCenter.h"
#include "OVLExportDestination.h"
#include "OVLPathExporter.h"

#include "OVLiDiskConnection.h"
#include "OVLiDiskExporter.h"
#include "TestHome.h"
#include "TestSupport.h"
#include "WebDAVTestServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Operates the online disk's panel as a user would, from a repeating timer, because running the
// panel blocks the test until the dialog closes. Each test registers the exporter class and clears
// the saved export history before it creates the panel, so that neither earlier exports nor the
// other test decide what appears. The first test cancels and checks the login fields; the second
// goes on to save, runs the returned exporter and looks in the server's folder. The stored
// settings are shared by both tests.
const QString gHome = plat::test::useHomeOfItsOwn();

TEST(iDiskPanel, AFreshExportShowsTheStoredLoginAndFollowsItsSwitch)
{
    OVLiDiskExporter::registerClass();
    OVLExporterDefaults().remove(kOVLExportHistoryKey);
    OVLExporterDefaults().setValue(kOVLiDiskMemberNameKey, QStringLiteral("stored member"));
    OVLiDiskPanelController panel;
    // A cancelled run returns the same result whether or not the fields were checked, so this flag
    // proves that the timer reached the dialog and found them.
    bool seen = false;
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped before the clicks, so that a click that runs the event loop cannot start this
        // handler a second time.
        timer->stop();
        timer->deleteLater();
        auto *member = modal->findChild<QLineEdit *>(QStringLiteral("mUsernameField"));
        auto *password = modal->findChild<QLineEdit *>(QStringLiteral("mPasswordField"));
        auto *stored = modal->findChild<QCheckBox *>(QStringLiteral("mUseSystemLoginCheckbox"));
        if (member && password && stored) {
            EXPECT_EQ(member->text(), QStringLiteral("stored member"));
            EXPECT_EQ(password->text(), QStringLiteral("xxxxxxxx"));
            EXPECT_TRUE(stored->isChecked());
            stored->click();
            EXPECT_EQ(password->text(), QString()) << "no keyring item for the member";
            EXPECT_FALSE(panel.exporterProxy()->content()->valueForKey(QStringLiteral("useStoredLogin")).toBool());
            // Without a stored member the box cannot be turned on again.
            OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
            stored->click();
            EXPECT_FALSE(stored->isChecked());
            seen = true;
        }
        // Cancel is pressed even when a field was not found. The dialog then closes and the test
        // fails on seen instead of waiting for an answer.
        if (auto *cancel = modal->findChild<QPushButton *>(QStringLiteral("mCancelButton")))
            cancel->click();
    });
    timer->start();
    EXPECT_FALSE(panel.runModalWithFiles({QStringLiteral("take.mp3")}, 1000, false));
    EXPECT_TRUE(seen);
    EXPECT_EQ(panel.exporterProxy()->content()->className(), OVLiDiskExporter::kClassName);
}

TEST(iDiskPanel, ATypedLoginConnectsPicksAFolderAndTheExportArrives)
{
    OVLiDiskExporter::registerClass();
    OVLExporterDefaults().remove(kOVLExportHistoryKey);
    OVLExporterDefaults().remove(kOVLiDiskMemberNameKey);
    QTemporaryDir local;
    exporter_test::WebDAVServer disk(QStringLiteral("ann"), QStringLiteral("pw"));
    ASSERT_FALSE(disk.url.isEmpty()) << disk.output.constData();
    QDir(disk.root()).mkpath(QStringLiteral("Music"));
    QDir(disk.root()).mkpath(QStringLiteral("Movies"));
    OVLExporterDefaults().setValue(kOVLiDiskServerURLKey, disk.url);

    QStringList files;
    for (const char *name : {"one.mp3", "two.mp3"}) {
        files << local.filePath(QString::fromLatin1(name));
        QFile f(files.last());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, name[0]));
    }
    OVLExportPanel panel(OVLExportDestination::iDiskDestination());
    ASSERT_TRUE(panel.setLocalFilePaths(files));
    // The handler runs every 5 ms and step records how far it has come: 0 fills in the login and
    // connects, 1 waits for the connection and the first listing before picking /Music, 2 waits
    // for that folder's listing before saving. Going ahead during a listing would act on a browser
    // that is still loading.
    int step = 0;
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        QWidget *w = QApplication::activeModalWidget();
        auto *controller = w ? w->findChild<OVLBrowserController *>() : nullptr;
        if (!controller || !w->isVisible())
            return;
        if (step == 0) {
            for (const auto &[name, text] : {std::pair{"mUsernameField", "ann"}, {"mPasswordField", "pw"}}) {
                auto *field = w->findChild<QLineEdit *>(QString::fromLatin1(name));
                ASSERT_TRUE(field) << name;
                field->setText(QString::fromLatin1(text));
                // setText does not emit textEdited, which Qt keeps for changes made by the user.
                // Sending it by hand lets the panel treat the text as typed.
                emit field->textEdited(field->text());
            }
            w->findChild<QPushButton *>(QStringLiteral("mConnectButton"))->click();
            step = 1;
        } else if (step == 1 && controller->isConnected() && !controller->isListing()) {
            controller->selectPath(QStringLiteral("/Music"));
            step = 2;
        } else if (step == 2 && !controller->isListing()) {
            QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
            w->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/idisk-panel.png"));
            w->findChild<QPushButton *>(QStringLiteral("mSaveButton"))->click();
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
    const auto result = std::dynamic_pointer_cast<OVLPathExporter>(panel.runModal());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->className(), OVLiDiskExporter::kClassName);
    EXPECT_EQ(result->path(), QStringLiteral("/Music"));
    EXPECT_EQ(result->valueForKey(QStringLiteral("username")).toString(), QStringLiteral("ann"));

    QString end;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Registered before the export starts, so that an early end is not missed. The handler keeps
    // just the three names that end an export; other notifications from the exporter leave the
    // wait below running.
    plat::ObserverGuard guard(center, center.addObserver(QString(), result.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification || n.name == OVLExportAbortedNotification)
            end = n.name;
    }));
    ASSERT_TRUE(result->exportFiles());
    ASSERT_TRUE(plat::test::runUntil([&] { return !end.isEmpty(); }));
    EXPECT_EQ(end, OVLExportFinishedNotification);
    // entryList sorts by name unless told otherwise, so the order is fixed. Comparing the whole
    // list also catches an extra file left in the folder.
    EXPECT_EQ(QDir(disk.root() + QStringLiteral("/Music")).entryList(QDir::Files), (QStringList{QStringLiteral("one.mp3"), QStringLiteral("two.mp3")}));
    OVLExporterDefaults().remove(kOVLiDiskServerURLKey);
}

} // namespace
