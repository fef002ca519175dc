// The phone's dialog against the simulated phone: the framework alerts, the phone's ringtones and
// free space, a removal synced at once, and the exporter handed back on Send.
#include "OVLiPhonePanelController.h"

#include "KBDYDynel.h"
#include "KBDYPhoneManager.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "OVLRingtoneCache.h"
#include "PropertyList.h"
#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

// A namespace-scope initialiser, so the call is made before any test body runs; SetUp stops a test
// at once if it came back empty.
const QString gHome = plat::test::useHomeOfItsOwn();
const QString kListPath = QStringLiteral("/iTunes_Control/iTunes/Ringtones.plist");
const QString kFolder = QStringLiteral("/iTunes_Control/Ringtones/");

// Acts on the application-modal window once it is up and act() says it is done with it.
void whenModal(std::function<bool(QWidget *)> act)
{
    // The timer has no parent and frees itself only after act() has returned true, so every act()
    // must reach a true in the end. The callers' lambdas hold their locals by reference, so those
    // locals have to outlive the timer.
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        // A false from act() means another call about 5 ms later, on whatever window is modal by
        // then. An act() must therefore pass its own checks before it clicks or records anything.
        if (!modal || !modal->isVisible() || !act(modal))
            return;
        timer->stop();
        timer->deleteLater();
    });
    // Callers arm this before they open the dialog: a modal run does not return until the window
    // closes, and the timer fires inside that run's event loop.
    timer->start();
}

// Gives each test a simulated phone backed by a directory, with two ringtones in its list, a
// backend that finds it and an emptied ringtone cache. The phone is not attached here, so a test
// can prepare the cache or the framework hooks first.
class PhonePanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(gHome.isEmpty());
        // The random part gives each test its own phone directory, so a list changed by one test
        // is not seen by the next.
        root = plat::test::scratchDir() + QStringLiteral("/panel-phone-") + QUuid::createUuid().toString(QUuid::Id128);
        device = KBDYSimulatedDevice::create(root);
        // Both folders come before the first write(), because QFile creates a file but not the
        // directories above it.
        QDir().mkpath(root + kFolder);
        QDir().mkpath(root + QStringLiteral("/iTunes_Control/iTunes"));
        write(QStringLiteral("/com.apple.itunes.lock_sync"), {});
        device->setValue({}, QStringLiteral("DeviceName"), QStringLiteral("Alice"));
        // 1572864 bytes are 1.5 * 1024 * 1024, which the panel has to show as "1.5 MB available".
        device->setFreeBytesText(QStringLiteral("1572864"));
        // Two ringtones this system sent, in the phone's own list.
        QVariantMap stored;
        // The list is keyed by file name and the title sits inside the entry: SONG.m4r holds
        // "Song" and "GSong". As the two spellings differ, a test that sees "Song" knows the title
        // was read and not the file name.
        for (const auto &[file, name] : {std::pair{"SONG.m4r", "Song"}, std::pair{"BELL.m4r", "Bell"}}) {
            write(kFolder + QLatin1String(file), "tone");
            stored.insert(QLatin1String(file), QVariantMap{{KBDYRingtoneName, QLatin1String(name)},
                                                           {KBDYFileKey, QStringLiteral("G") + QLatin1String(name)},
                                                           {QStringLiteral("Total Time"), 30000}});
        }
        write(kListPath, plat::dataFromPropertyList(QVariantMap{{KBDYRingtoneKeyName, stored}}, plat::PlistFormat::XML));
        simulator = std::make_shared<KBDYSimulator>();
        KBDYDeviceSetBackend(simulator);
        // The sleep between sync retries does nothing here, so a removal that meets a held lock
        // fails without real waiting.
        KBDYSetSyncRetrySleep([](int) {});
        // These answers let the panel get as far as the phone; the framework test puts its own in
        // their place.
        OVLiPhoneRingtoneExporter::setFrameworkHooks({[] { return 1; }, [] { return 1; }, [] { return false; }});
        // The home is shared by all tests of the process, so the cache of the test before is
        // cleared. The originals folder is made again because a test creates a file straight in
        // it.
        QDir(OVLRingtoneCache::pathForCacheDirectory()).removeRecursively();
        QDir().mkpath(OVLRingtoneCache::pathForOriginalsDirectory());
    }
    void TearDown() override
    {
        // The manager is shut down while the backend and the device still exist, and pending
        // events are run before the backend is taken away. It can be null, as after the framework
        // test, where no phone search began.
        if (auto manager = gKBDYPhoneManager())
            manager->shutdown();
        simulator->detach(device);
        AMDeviceRelease(device);
        plat::test::processPendingEvents();
        KBDYDeviceSetBackend(nullptr);
        KBDYSetSyncRetrySleep(nullptr);
        OVLiPhoneRingtoneExporter::setFrameworkHooks({});
    }
    void write(const QString &phonePath, const QByteArray &data)
    {
        QFile f(root + phonePath);
        // A failed ASSERT leaves only this helper: the test is marked as failed, but the caller
        // carries on with its next line.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }
    QStringList namesOnPhone() const
    {
        QStringList names;
        // Reads the file on the phone's disk and not the panel's model, so it shows what was
        // really synced. A missing or unreadable list gives no names.
        const QVariantMap list =
            plat::readPropertyListFile(root + kListPath).toMap().value(KBDYRingtoneKeyName).toMap();
        for (const QVariant &entry : list)
            names << entry.toMap().value(KBDYRingtoneName).toString();
        names.sort();
        return names;
    }

    QString root;
    KBDYSimulatedDevice *device = nullptr;
    std::shared_ptr<KBDYSimulator> simulator;
};

TEST_F(PhonePanel, FrameworkProblemsAlertAndReturnNothing)
{
    struct Case {
        int init;
        bool playerRunning;
        const char *message;
        const char *informative;
    };
    const Case cases[] = {
        {0, false, "Missing required system framework", "Please make sure iTunes 7.3 or greater is installed."},
        {1, true, "Relaunch iTunes please", "You will need to relaunch iTunes before you can export to the iPhone"},
        {5, false, "Couldn't load iPhone support", "You will need to relaunch iTunes before you can export to the iPhone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The second hook answers 0 in all three cases, so the first answer and the running player
        // decide the alert: 1 with the player running asks for a relaunch, 5 without it reports a
        // failed load.
        OVLiPhoneRingtoneExporter::setFrameworkHooks(
            {[&] { return c.init; }, [] { return 0; }, [&] { return c.playerRunning; }});
        OVLiPhonePanelController controller;
        QString message, informative, button;
        whenModal([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box)
                return false;
            message = box->text();
            informative = box->informativeText();
            button = box->buttons().value(0)->text();
            box->accept();
            return true;
        });
        EXPECT_EQ(controller.runModalWithFiles({QStringLiteral("Song.m4a")}, 10, false), nullptr);
        EXPECT_EQ(message, QLatin1String(c.message));
        EXPECT_EQ(informative, QLatin1String(c.informative));
        EXPECT_EQ(button, "OK");
        EXPECT_EQ(gKBDYPhoneManager(), nullptr) << "no phone search without the framework";
    }
}

TEST_F(PhonePanel, ShowsThePhonesRingtonesAndSpaceRemovesOneAtOnceAndSendsWithTheExporter)
{
    // Both names start with the value 1 and are listed under "Alice", the device name set in
    // SetUp, which ties this cache to the phone.
    ASSERT_TRUE(plat::writePropertyListFile(
        OVLRingtoneCache::pathForCacheDatabase(),
        QVariantMap{{"phones", QVariantMap{{"Alice", QVariantList{"Song", "Bell"}}}},
                    {"ringtones", QVariantMap{{"Song", 1}, {"Bell", 1}}}},
        plat::PlistFormat::XML));
    // An empty file is enough, since only its existence is checked after the removal.
    QFile original(OVLRingtoneCache::pathForOriginalsDirectory() + "/Song.m4a");
    ASSERT_TRUE(original.open(QIODevice::WriteOnly));
    original.close();

    simulator->attach(device);
    OVLiPhonePanelController controller;
    QStringList shown;
    QString space, title, send;
    QStringList afterRemoval;
    whenModal([&](QWidget *w) {
        auto *table = w->findChild<QTableView *>(QStringLiteral("mRingtonesList"));
        // Two rows are the sign that the phone has been found and its list read; until then the
        // dialog is left alone.
        if (!table || table->model()->rowCount() != 2)
            return false;
        for (int row = 0; row < 2; ++row)
            shown << table->model()->index(row, 1).data().toString();
        EXPECT_FALSE(table->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
        space = w->findChild<QLabel *>(QStringLiteral("mSpaceLabel"))->text();
        title = w->windowTitle();
        send = w->findChild<QPushButton *>(QStringLiteral("mSendButton"))->text();
        QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
        w->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/phone-panel.png"));
        auto *remove = w->findChild<QPushButton *>(QStringLiteral("mRemoveButton"));
        EXPECT_FALSE(remove->isEnabled()) << "nothing selected";
        // The row is looked up because the table's order is not taken for granted; for the same
        // reason the names are sorted only after the dialog has closed.
        const int songRow = shown.indexOf("Song");
        table->selectRow(songRow);
        EXPECT_TRUE(remove->isEnabled());
        remove->click();
        // The rows are read right after click() with no wait between, so the removal has to be
        // finished when the click returns.
        for (int row = 0; row < table->model()->rowCount(); ++row)
            afterRemoval << table->model()->index(row, 1).data().toString();
        w->findChild<QPushButton *>(QStringLiteral("mSendButton"))->click();
        return true;
    });
    // The last argument, true, is what turns the title and the button to "Move" and makes the
    // exporter delete the original files.
    const auto exporter = controller.runModalWithFiles({QStringLiteral("Ring.m4a")}, 10, true);
    ASSERT_NE(exporter, nullptr);
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"Bell", "Song"}));
    EXPECT_EQ(space, "1.5 MB available");
    EXPECT_EQ(title, "Move File to iPhone...");
    EXPECT_EQ(send, "Move");
    EXPECT_TRUE(exporter->deletesOriginalFiles());
    EXPECT_EQ(std::static_pointer_cast<OVLiPhoneRingtoneExporter>(exporter)->phoneName(), "Alice");

    // The removal reached the phone, the cache and the original at once.
    EXPECT_EQ(afterRemoval, QStringList{"Bell"});
    EXPECT_EQ(namesOnPhone(), QStringList{"Bell"});
    const QVariantMap db = plat::readPropertyListFile(OVLRingtoneCache::pathForCacheDatabase()).toMap();
    EXPECT_EQ(db.value("phones").toMap().value("Alice").toList(), QVariantList{"Bell"});
    EXPECT_FALSE(db.value("ringtones").toMap().contains("Song"));
    EXPECT_FALSE(original.exists());
    // Once the dialog is over, no connection to the phone may be left open.
    EXPECT_FALSE(device->isConnected());

    // Cancelled, the next run hands back nothing and a fresh exporter stays for later.
    whenModal([&](QWidget *w) {
        w->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
        return true;
    });
    EXPECT_EQ(controller.runModalWithFiles({QStringLiteral("Ring.m4a")}, 10, false), nullptr);
    EXPECT_NE(controller.exporter(), exporter);
}

TEST_F(PhonePanel, AFailedRemovalIsToldAndKeepsTheCache)
{
    ASSERT_TRUE(plat::writePropertyListFile(OVLRingtoneCache::pathForCacheDatabase(),
                                            QVariantMap{{"phones", QVariantMap{{"Alice", QVariantList{"Song"}}}},
                                                        {"ringtones", QVariantMap{{"Song", 1}}}},
                                            plat::PlistFormat::XML));
    simulator->attach(device);
    OVLiPhonePanelController controller;
    QString alert;
    QStringList afterRemoval;
    whenModal([&](QWidget *w) {
        auto *table = w->findChild<QTableView *>(QStringLiteral("mRingtonesList"));
        if (!table || table->model()->rowCount() != 2)
            return false;
        // The lock is taken only after the list has loaded, so it is the removal that meets it and
        // not the first reading.
        device->holdLockElsewhere(QStringLiteral("/com.apple.itunes.lock_sync"));
        table->selectRow(0);
        // Armed before the click, because the alert comes up while the click is still being
        // handled. Until then the active modal window is the panel itself, which the cast turns
        // away.
        whenModal([&](QWidget *box) {
            if (!qobject_cast<QMessageBox *>(box))
                return false;
            alert = static_cast<QMessageBox *>(box)->text();
            static_cast<QMessageBox *>(box)->accept();
            return true;
        });
        w->findChild<QPushButton *>(QStringLiteral("mRemoveButton"))->click();
        // Still two rows: a removal that failed on the phone must not take the ringtone out of the
        // table either.
        afterRemoval << QString::number(table->model()->rowCount());
        w->findChild<QPushButton *>(QStringLiteral("mCancelButton"))->click();
        return true;
    });
    EXPECT_EQ(controller.runModalWithFiles({QStringLiteral("Ring.m4a")}, 10, false), nullptr);
    EXPECT_EQ(alert, "Couldn't remove the ringtone");
    EXPECT_EQ(afterRemoval, QStringList{"2"});
    // The phone's own list and the cache are both read back from disk, to show that the failure
    // changed neither.
    EXPECT_EQ(namesOnPhone(), (QStringList{"Bell", "Song"}));
    const QVariantMap db = plat::readPropertyListFile(OVLRingtoneCache::pathForCacheDatabase()).toMap();
    EXPECT_EQ(db.value("ringtones").toMap().value("Song").toInt(), 1);
}

} // namespace
