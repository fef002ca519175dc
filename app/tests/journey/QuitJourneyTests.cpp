// A quit through the program's own wiring while an upload waits on a server that stopped reading
// (it took the STOR and the first megabyte, and nothing more): the end of the event loop stops the
// upload at once rather than when the stall's time-out comes, its partial file goes from the
// server, and nothing is left for the process to wait for.
#include "OVLExporter.h"
#include "OVLPathExporter.h"
#include "QVApplication.h"
#include "QVProgram.h"
#include "TestSupport.h"

#include "BackgroundWork.h"
#include "NotificationCenter.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using plat::test::runUntil;

TEST(QuitJourney, AQuitDuringAStalledUploadStopsItAndItsPartialFileGoes)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";

    QTemporaryDir root, local;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start("/usr/bin/python3", {QV_FTP_TEST_SERVER, "--root", root.path(), "--user", "ann", "--password", "pw",
                                      "--stall-stor-after", "1048576"});
    while (!server.canReadLine() && server.waitForReadyRead(60000)) {
    }
    const int port = server.readLine().trimmed().toInt();
    ASSERT_GT(port, 0);

    auto program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    program->finishLaunching({});

    auto exporter = std::dynamic_pointer_cast<OVLPathExporter>(OVLExporter::newInstanceOfClass(QStringLiteral("OVLFTPExporter")));
    ASSERT_TRUE(exporter) << "the program knows the FTP exporter";
    exporter->setValueForKey(QStringLiteral("127.0.0.1"), QStringLiteral("host"));
    exporter->setValueForKey(port, QStringLiteral("port"));
    exporter->setValueForKey(QStringLiteral("ann"), QStringLiteral("username"));
    exporter->setValueForKey(QStringLiteral("pw"), QStringLiteral("password"));
    exporter->setPath(QStringLiteral("/"));
    // More than every socket buffer between the two ends holds.
    const QString file = local.filePath(QStringLiteral("Long Take.wav"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(48) << 20));
    }
    ASSERT_TRUE(exporter->setLocalFilePaths({file}));
    QString end;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
        if (n.name == OVLExportFinishedNotification || n.name == OVLExportFailedNotification || n.name == OVLExportAbortedNotification)
            end = n.name;
    }));
    ASSERT_TRUE(exporter->exportFiles());
    QDir served(root.path());
    const auto partialSize = [&] {
        const QFileInfoList parts = served.entryInfoList({QStringLiteral(".qv-part-*")}, QDir::Files | QDir::Hidden);
        return parts.isEmpty() ? qint64(0) : parts.first().size();
    };
    ASSERT_TRUE(runUntil([&] { return partialSize() >= (1 << 20); }, 60000ms)) << "the server stalls the upload";

    // The event loop ends (Quit, and the answer to abort the task).
    QElapsedTimer quitting;
    quitting.start();
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    // Far less than the stall's time-out (60 s), which ended the upload before.
    EXPECT_TRUE(plat::waitForBackgroundWork(std::chrono::milliseconds(20000))) << "the upload still runs";
    EXPECT_LT(quitting.elapsed(), 10000);
    EXPECT_TRUE(runUntil([&] { return !end.isEmpty(); }));
    EXPECT_EQ(end, OVLExportAbortedNotification);
    EXPECT_EQ(served.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{})
        << "the partial file went";
    program->shutdown();
    program.reset();
    server.kill();
    server.waitForFinished();
}

} // namespace
