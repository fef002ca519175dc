// The e-mail destination through the program's own wiring: the program knows the exporter by
// name and serves the destination's panel; an export reaches the preferred client's handler
// with the renamed copies, which outlive the program (a compose window may stay open) until a
// start a day later.
#include "OVLEmailExporter.h"
#include "OVLExportDestination.h"
#include "OVLExportPanel.h"
#include "OVLHandlerRunner.h"
#include "QVApplication.h"
#include "QVProgram.h"
#include "TestSupport.h"

#include "NotificationCenter.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QWidget>

#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using plat::test::runUntil;

// Plants a mail client, a handler script and two leftover export folders on disk, then builds the
// program, exports one file and reads back what the script recorded. The leftovers must exist
// before the program is built, because the test looks for their cleanup right after construction.
// The delegate class supplies the new file name, and the file helper writes everything the test
// plants. The last steps take the program down and only then look for the copy again.
class Renamer : public OVLExporterDelegate {
public:
    QString exporterRemoteNameForLocalPath(OVLExporter &, const QString &) override { return QStringLiteral("Take 1.m4a"); }
};

// Creates the parent folders first, so a path may name folders that do not exist yet; if that
// fails, the open fails and the answer is false. An existing file is overwritten, and a short
// write also counts as failure.
bool writeFile(const QString &path, const QByteArray &data, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    // Adds the owner's execute bit to the permissions the file already has, so it stays readable
    // and writable.
    return !executable || f.setPermissions(f.permissions() | QFile::ExeOwner);
}

} // namespace

TEST(EmailJourney, AnExportFromTheProgramsDestinationsReachesTheClientAndItsCopiesOutliveTheQuit)
{
    auto *app = qobject_cast<QVApplication *>(qApp);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->instanceRole(), QVInstanceGuard::Role::Primary) << "another copy owns the bus name";
    const QString dir = plat::test::scratchDir();
    // The preferred client and its handler, which records the request.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    ASSERT_TRUE(writeFile(config + QStringLiteral("/mimeapps.list"),
                          "[Default Applications]\nx-scheme-handler/mailto=journeymail.desktop\n"));
    // xdg-mime names a client only when its desktop file is installed.
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty())
        data = QDir::homePath() + QStringLiteral("/.local/share");
    ASSERT_TRUE(writeFile(data + QStringLiteral("/applications/journeymail.desktop"),
                          "[Desktop Entry]\nType=Application\nName=Journey Mail\nExec=true %u\n"
                          "MimeType=x-scheme-handler/mailto;\n"));
    // The script saves its whole input to the request file before it prints a reply whose result
    // is true. Its file name, journeymail, is the desktop file's name without the suffix.
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/Handlers/Mail Scripts/journeymail"),
                          "#!/bin/sh\ncat > '" + dir.toUtf8() +
                              "/request'\nprintf '%s' '<plist version=\"1.0\"><dict><key>result</key><true/></dict></plist>'\n",
                          true));
    OVLHandlerRunner::setHandlersFolder(dir + QStringLiteral("/Handlers"));
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/take.m4a"), "audio"));

    // What an earlier run left for its mail client: a day old, and just now.
    const QString kept = OVLEmailExporter::attachmentsFolder();
    // With an empty folder name, the paths below would start at the root of the file system.
    ASSERT_FALSE(kept.isEmpty());
    ASSERT_TRUE(writeFile(kept + QStringLiteral("/export-old/Take.m4a"), "old"));
    ASSERT_TRUE(writeFile(kept + QStringLiteral("/export-new/Take.m4a"), "new"));
    // The first entry is the access time, left as it is; the second is the modification time, set
    // 24 * 3600 + 60 = 86460 seconds back, one minute past a day. It is set after the file is
    // written, since creating a file inside a folder renews that folder's modification time.
    const timespec dayAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 24 * 3600 - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(kept + QStringLiteral("/export-old")).constData(), dayAgo, 0), 0);

    auto program = std::make_unique<QVProgram>(*app, QVProgram::Options{});
    EXPECT_FALSE(QFileInfo::exists(kept + QStringLiteral("/export-old"))) << "a day old: gone at the start";
    EXPECT_TRUE(QFileInfo::exists(kept + QStringLiteral("/export-new/Take.m4a"))) << "recent: kept";
    OVLExportPanel panel(OVLExportDestination::emailDestination());
    EXPECT_TRUE(panel.controllerForDestination(OVLExportDestination::emailDestination()));
    for (OVLExportDestination *player : {OVLExportDestination::iTunesDestination(), OVLExportDestination::iPodDestination()})
        EXPECT_TRUE(panel.controllerForDestination(player));
    EXPECT_TRUE(OVLExporter::newInstanceOfClass(QStringLiteral("OVLiTunesExporter")));
    // The exporter is made from its class name as text, so a null here means the program does not
    // know that name.
    auto exporter = OVLExporter::newInstanceOfClass(QStringLiteral("OVLEmailExporter"));
    ASSERT_TRUE(exporter);
    ASSERT_TRUE(exporter->setLocalFilePaths({dir + QStringLiteral("/take.m4a")}));
    exporter->setValueForKey(QStringList{QStringLiteral("ann@example.org")}, QStringLiteral("recipients"));
    Renamer renamer;
    exporter->setDelegate(&renamer);
    QString end, failure;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    // The observer stores the name of whatever follows the starting notice, so a failure also ends
    // the wait below instead of running it out, and its error text goes into the failed check. The
    // guard is declared after the two strings and so is destroyed before them.
    plat::ObserverGuard guard(center, center.addObserver(QString(), exporter.get(), [&](const plat::Notification &n) {
        if (n.name != OVLExportStartingNotification)
            end = n.name;
        failure = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>().localizedDescription();
    }));
    ASSERT_TRUE(exporter->exportFiles());
    ASSERT_TRUE(runUntil([&] { return !end.isEmpty(); }));
    EXPECT_EQ(end, OVLExportFinishedNotification) << qPrintable(failure);

    QFile request(dir + QStringLiteral("/request"));
    ASSERT_TRUE(request.open(QIODevice::ReadOnly));
    QVariantList args;
    // The decoded arguments are read by position: 0 holds the copied files' paths, 1 the
    // recipients. Reading with value() gives an empty result for a missing entry, so a wrong
    // request fails the comparisons rather than crashing.
    ASSERT_TRUE(OVLHandlerRunner::decodeRequest(request.readAll(), nullptr, &args));
    const QString copy = args.value(0).toStringList().value(0);
    EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("Take 1.m4a"));
    EXPECT_EQ(args.value(1).toStringList(), QStringList{QStringLiteral("ann@example.org")});
    EXPECT_TRUE(QFileInfo::exists(copy));

    EXPECT_TRUE(copy.startsWith(kept + QLatin1Char('/')));

    // Quitting: the will-terminate notice, then the program goes; the client may still read.
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    // Hiding a window sends it no close event, so no close handling runs here.
    for (QWidget *w : QApplication::topLevelWidgets())
        w->hide();
    program->shutdown();
    program.reset();
    // Checked after both the shutdown and the destruction, so a removal in either step would show.
    EXPECT_TRUE(QFileInfo::exists(copy));
    QDir(QFileInfo(copy).path()).removeRecursively();
    QDir(kept + QStringLiteral("/export-new")).removeRecursively();
    // The handlers folder is a static setting, which would otherwise still point into this test's
    // scratch folder for tests that run later in the process.
    OVLHandlerRunner::setHandlersFolder(QString());
}
