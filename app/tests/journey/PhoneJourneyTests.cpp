// A ringtone sent to a phone through the program's own wiring: the phone destination's dialog
// opens from the export panel, shows the phone, and Send's exporter puts the ringtone on it. The
// phone is the simulated one, served as the phone framework's device backend (the seam on top of
// the wiring); the framework starts for real, installing its plug-in from the built archive.
#include "QVApplication.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "QVSessionAppExtensions.h"
#include "TestSupport.h"

#include "KBDYDynel.h"
#include "KBDYPhoneManager.h"
#include "KBDYSimulatedDevice.h"
#include "KBDYTestSeams.h"
#include "Defaults.h"
#include "NotificationCenter.h"
#include "OVLExportDestination.h"
#include "OVLExportPanel.h"
#include "OVLiPhoneRingtoneExporter.h"
#include "PropertyList.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

// One test follows a ringtone from a local file to the simulated phone's folder and property list.
// The simulator takes the backend's place before the program starts, and the phone is attached
// once the program is up. A timer presses Send inside the modal dialog; the exporter this returns
// is started by the test and followed through its notifications. The end takes things down in
// order: manager, phone, program, and last the overrides.
TEST(PhoneJourney, TheRingtoneReachesThePhoneFromThePhoneDestinationsDialog)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    plat::Defaults::standard(kQVApplicationDefaultsDomain).setValue("showWelcomeSplash", false);
    // A folder of its own for each run, so the counts of one ringtone below cannot include an
    // earlier run's.
    const QString root = plat::test::scratchDir() + "/journey-phone-" + QUuid::createUuid().toString(QUuid::Id128);
    KBDYSimulatedDevice *device = KBDYSimulatedDevice::create(root + "/phone");
    QDir().mkpath(device->root() + "/iTunes_Control/Ringtones");
    QDir().mkpath(device->root() + "/iTunes_Control/iTunes");
    // Opening for writing is enough to create the empty file; the temporary QFile closes it at the
    // end of the statement.
    QFile(device->root() + "/com.apple.itunes.lock_sync").open(QIODevice::WriteOnly);
    // This name comes back in the dialog's label, which is how the timer knows that the phone is
    // shown.
    device->setValue({}, "DeviceName", "Alice");
    auto simulator = std::make_shared<KBDYSimulator>();
    KBDYSetBackendOverride(simulator);
    // Other tests on this machine may run programs with the plug-in loaded: none is this
    // session's media player.
    OVLiPhoneRingtoneExporter::setFrameworkHooks({{}, {}, [] { return false; }});
    QFile tone(root + "/Ring.m4r");
    ASSERT_TRUE(tone.open(QIODevice::WriteOnly));
    // Plain bytes, not audio: the checks below look at the ringtone's name and the number of
    // files, not at the sound.
    tone.write(QByteArray(4096, 'r'));
    // Closing writes out what QFile still buffers, before the exporter reads the file by its path.
    tone.close();

    auto program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    program->finishLaunching({});
    ASSERT_TRUE(runUntil([&] { return program->mainController().mainMenu() != nullptr; }));
    simulator->attach(device);

    OVLExportPanel panel(OVLExportDestination::iPhoneDestination());
    ASSERT_TRUE(panel.setLocalFilePaths({root + "/Ring.m4r"}));
    QString shownPhone;
    // runModal blocks this function, so the dialog is answered by a timer that ticks in the
    // dialog's own event loop.
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        QWidget *modal = QApplication::activeModalWidget();
        auto *label = modal ? modal->findChild<QLabel *>("mPhoneLabel") : nullptr;
        // Until the dialog is up and names the phone, each tick does nothing and the next one
        // looks again.
        if (!label || !label->text().contains("Alice"))
            return;
        // Stopped before the click, so that no later tick can press Send a second time;
        // deleteLater because the timer is still sending its signal. The label is read before the
        // click closes the dialog.
        timer->stop();
        timer->deleteLater();
        shownPhone = label->text();
        modal->findChild<QPushButton *>("mSendButton")->click();
    });
    timer->start();
    plat::Error error;
    const OVLExporter::Ptr exporter = panel.runModal(&error);
    ASSERT_TRUE(exporter) << error.localizedDescription().toStdString();
    EXPECT_EQ(shownPhone, "Ringtones on Alice");
    EXPECT_TRUE(QFileInfo(KBDYPluginBundlePath() + "/Contents/Info.plist").isFile())
        << "the framework installed its plug-in from the program's archive";

    QString end;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // Observing starts before the export does, so an early end is not missed. Failure and abort
    // count as ends too: the wait then stops at once and the check shows which one came.
    plat::ObserverGuard guard(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification ||
            n.name == OVLExportAbortedNotification)
            end = n.name;
    }));
    ASSERT_TRUE(exporter->exportFiles());
    ASSERT_TRUE(runUntil([&] { return !end.isEmpty(); }));
    EXPECT_EQ(end, OVLExportFinishedNotification);
    const QVariantMap list = plat::readPropertyListFile(device->root() + "/iTunes_Control/iTunes/Ringtones.plist")
                                 .toMap()
                                 .value(KBDYRingtoneKeyName)
                                 .toMap();
    // Fatal, because first() on an empty map is not allowed.
    ASSERT_EQ(list.size(), 1);
    // The name is the file's without its extension: "Ring.m4r" gives "Ring".
    EXPECT_EQ(list.first().toMap().value(KBDYRingtoneName).toString(), "Ring");
    EXPECT_EQ(QDir(device->root() + "/iTunes_Control/Ringtones").entryList(QDir::Files).size(), 1);

    ASSERT_TRUE(runUntil([&] { return simulator->subscriptions() == 0; }));
    if (auto manager = gKBDYPhoneManager())
        manager->shutdown();
    simulator->detach(device);
    // The test created the device, so it gives it up here, after the simulator has let it go.
    AMDeviceRelease(device);
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    program->shutdown();
    program.reset();
    // Both overrides are global to the process and would otherwise reach the tests that run after
    // this one.
    KBDYSetBackendOverride(nullptr);
    OVLiPhoneRingtoneExporter::setFrameworkHooks({});
}

} // namespace
