// Quavix Studio: the application program.
#include "AudioCaptureService.h"
#include "IOService.h"
#include "OVLFolderLibraryDouble.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioUnits.h"
#include "QVApplication.h"
#include "QVApplicationScripting.h"
#include "QVAudioEditorView.h"
#include "QVMainController.h"
#include "QVPreferencesController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "WakeToolChecksum.h"

#include "Defaults.h"
#include "NotificationCenter.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    // Every editor view made from here on is the application's.
    OVLAudioEditorView::setFactory([](QWidget *parent) -> OVLAudioEditorView * { return new QVAudioEditorView(parent); });

    QVApplication app(argc, argv);
    switch (app.instanceRole()) {
    case QVInstanceGuard::Role::HandedOff:
        return 0;
    case QVInstanceGuard::Role::Refused:
        std::fprintf(stderr, "quavix-studio: %s\n", qPrintable(app.instanceMessage()));
        return 1;
    case QVInstanceGuard::Role::Primary:
        break;
    }
    app.setApplicationVersion(QStringLiteral(QV_VERSION));
    // Sessions get their formats, file names and sources from the application's half; without
    // it a session has no format and nothing can be recorded.
    QVSessionAppExtensions::install();

    // Other applications' audio is captured by the service in this process; without it the
    // default source ("AllAudio") could never be recorded.
    plat::IORegistry::shared().registerService(
        std::make_shared<plat::AudioCaptureService>(plat::AudioCaptureService::Backend::Pulse));

    plat::Defaults &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);

    // Recordings are filed in a plain folder until the recording library exists.
    const QString libraryFolder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation)
                                  + QStringLiteral("/Quavix Studio Library");
    OVLLibrary::setSharedLibrary(OVLFolderLibraryDouble::create(libraryFolder));

    QVSessionsController::initialize();
    QVSessionsController sessions(defaults);
    app.setSessionsController(&sessions);
    QVSessionLauncher::setOpener([&sessions](const QString &path) { return sessions.openPath(path); });

    app.prefsController()->setWakeTool(QStringLiteral(QV_WAKE_TOOL_PATH), kWakeToolChecksum);
    app.prefsController()->setBackgroundScheduler([&sessions] { sessions.handleBackgroundScheduling(); });

    QVMainController main(*app.documentController(), *app.prefsController(), &sessions, defaults);
    main.setTerminatingHandler([&app] { app.setTerminating(true); });
    main.setQuitHandler([&app] { app.completeDeferredQuit(); });
    app.documentController()->setMainController(&main);

    // The application's Quit key, whichever of its windows is active.
    QAction quit(QObject::tr("Quit Quavix Studio"));
    quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(&quit, &QAction::triggered, &app, &QVApplication::requestQuit);
    app.addKeyEquivalent(&quit);

    main.awakeFromNib();
    if (QMenu *menu = main.mainMenu(); menu && !menu->actions().isEmpty()) {
        QMenu *first = menu->actions().first()->menu();
        first->addSeparator();
        first->addAction(&quit);
    }

    // New sessions start from the preferences' session; the scheduler agent is settled at quit.
    sessions.setDefaultSessionProvider([&app] { return app.prefsController()->currentSession(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&sessions] { sessions.onQuit(); });
    // "Record Session Now" in a tray icon's menu where the desktop has a tray.
    std::unique_ptr<QSystemTrayIcon> tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = std::make_unique<QSystemTrayIcon>(app.windowIcon());
        QMenu *menu = sessions.dockMenu();
        if (QMenu *appMenu = main.mainMenu()) {
            menu->addSeparator();
            for (QAction *item : appMenu->actions())
                menu->addAction(item);
        }
        tray->setContextMenu(menu);
        tray->show();
    }

    // Scripts drive the application over the session bus.
    QVApplicationScripting scripting(app);
    scripting.start();

    QObject::connect(&app, &QVApplication::openFilesRequested, &app, &QVApplication::openFiles);
    const QStringList files = app.arguments().mid(1);
    QTimer::singleShot(0, &app, [&main, &app, files] {
        main.finishedLaunching();
        if (!files.isEmpty())
            app.openFiles(files);
    });
    const int status = app.exec();
    // The plug-in catalogue's rebuild thread uses the catalogue and the main thread: let it end
    // before the process's objects go.
    QElapsedTimer waited;
    waited.start();
    while (OVLAudioUnits::sharedAudioUnits().isLoading() && waited.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    OVLLibrary::setSharedLibrary(nullptr);
    return status;
}
