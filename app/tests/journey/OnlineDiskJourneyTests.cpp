// The online disk through the program's own wiring: the exporter its destination's panel makes
// sends a file to a WebDAV server (`rclone serve webdav` over HTTPS on 127.0.0.1), and quitting ends the
// kept session on the server and the Bluetooth thread.
#include "OVLBluetoothConnection.h"
#include "OVLExportDestination.h"
#include "OVLExporter.h"
#include "OVLPathExporter.h"
#include "OVLiDiskConnection.h"
#include "QVApplication.h"
#include "QVMainController.h"
#include "QVProgram.h"
#include "TestSupport.h"
#include "WebDAVTestServer.h"

#include "NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

// Established connections of this machine to the port, as the kernel lists them.
int connectionsTo(uint16_t port)
{
    int n = 0;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // sl local rem st ...: the remote address ends in ":PORT" (hex), state 01 is established.
            if (fields.size() > 3 && fields[3] == "01" && fields[2].endsWith(':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0')))
                ++n;
        }
    }
    return n;
}

TEST(OnlineDiskJourney, AnExportFromTheDestinationReachesTheServerAndQuitEndsTheSession)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";

    QTemporaryDir local;
    exporter_test::WebDAVServer disk(QStringLiteral("ann"), QStringLiteral("pw"));
    ASSERT_FALSE(disk.url.isEmpty()) << disk.output.constData();
    const uint16_t port = disk.port;

    auto program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    program->finishLaunching({});
    ASSERT_TRUE(runUntil([&] { return program->mainController().mainMenu() != nullptr; }));

    // What the online-disk panel does: a fresh exporter of its class, the typed login.
    OVLExporterDefaults().setValue(kOVLiDiskServerURLKey, disk.url);
    auto exporter = std::dynamic_pointer_cast<OVLPathExporter>(OVLExporter::newInstanceOfClass(QStringLiteral("OVLiDiskExporter")));
    ASSERT_TRUE(exporter) << "the program registers the online disk's exporter";
    EXPECT_EQ(exporter->destination(), OVLExportDestination::iDiskDestination());
    exporter->setValueForKey(false, QStringLiteral("useStoredLogin"));
    exporter->setValueForKey(QStringLiteral("ann"), QStringLiteral("username"));
    exporter->setValueForKey(QStringLiteral("pw"), QStringLiteral("password"));
    exporter->setPath(QStringLiteral("/"));
    const QString file = local.filePath(QStringLiteral("take.mp3"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(200000, 'q'));
    }
    ASSERT_TRUE(exporter->setLocalFilePaths({file}));
    QString end;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification || n.name == OVLExportAbortedNotification)
            end = n.name;
    }));
    ASSERT_TRUE(exporter->exportFiles());
    ASSERT_TRUE(runUntil([&] { return !end.isEmpty(); }, 60000ms));
    EXPECT_EQ(end, OVLExportFinishedNotification);
    QFile sent(disk.root() + QStringLiteral("/take.mp3"));
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    EXPECT_EQ(sent.readAll(), QByteArray(200000, 'q'));

    // The export bar's first availability check starts the Bluetooth thread.
    OVLBluetoothConnection::bluetoothAvailable();
    EXPECT_TRUE(OVLBluetoothProxy::threadRunning());

    // The finished export's connection is kept for the next one; quitting closes it and ends
    // the Bluetooth thread.
    EXPECT_TRUE(runUntil([&] { return connectionsTo(port) == 1; }));
    plat::test::processPendingEvents();
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    program->shutdown();
    program.reset();
    EXPECT_TRUE(runUntil([&] { return connectionsTo(port) == 0; })) << "the session ended at quit";
    EXPECT_FALSE(OVLBluetoothProxy::threadRunning()) << "no Bluetooth thread is left";
    OVLExporterDefaults().remove(kOVLiDiskServerURLKey);
}

} // namespace
