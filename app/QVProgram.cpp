#include "QVProgram.h"

#include "AudioCaptureService.h"
#include "IOService.h"
#include "OVLAudioEditorView.h"
#include "OVLAudioUnits.h"
#include "OVLExportBar.h"
#include "OVLExporter.h"
#include "OVLBluetoothPanelController.h"
#include "OVLEmailExporter.h"
#include "OVLEmailPanelController.h"
#include "OVLiTunesPanelController.h"
#include "OVLExportPanel.h"
#include "OVLiPhonePanelController.h"
#include "OVLSummaryView.h"
#include "OVLiDiskExporter.h"
#include "OVLLibraryModel.h"
#include "OVLLibraryPackage.h"
#include "OVLUnfinishedRecordings.h"
#include "QVApplication.h"
#include "QVApplicationScripting.h"
#include "QVAudioEditorView.h"
#include "QVAudioFileEditor.h"
#include "QVMainController.h"
#include "QVPreferencesController.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionsController.h"
#include "QVAudioGraphInspector.h"
#include "QVAudioHardwareForwarder.h"
#include "QVEditorSettings.h"
#include "QVImageWindow.h"
#include "QVLibrary.h"
#include "QVActivityPanel.h"
#include "QVAudioFileEditor.h"
#include "QVDocumentController.h"
#include "QVExportProgressController.h"
#include "QVLibraryActivity.h"
#include "QVLibraryDocuments.h"
#include "QVLibraryOpener.h"
#include "QVLibrarySaveAsPanel.h"

#include "Defaults.h"
#include "FourCC.h"
#include "NotificationCenter.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QMenu>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>


namespace {

// Takes that a dead recording left, finished before the library loaded, get their meta lists in
// it: a recovered take the duration and format a finished one has, an unreadable one the reason,
// which the library window shows on its row. Takes outside the library are left alone.
void fileRecoveredTakes(OVLLibrary &library, const QList<OVLUnfinishedRecordings::Take> &takes)
{
    for (const OVLUnfinishedRecordings::Take &take : takes) {
        const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(take.path, false);
        if (!file)
            continue;
        const std::optional<QVariantMap> stored = library.getMetaForFile(file);
        if (!stored)
            continue;
        // A take recovered at a later start is no longer unreadable.
        QVariantMap meta = *stored;
        meta.remove(QStringLiteral("Unreadable"));
        for (auto it = take.meta.cbegin(); it != take.meta.cend(); ++it)
            meta.insert(it.key(), it.value());
        library.setMetaForFile(meta, file);
    }
}

// The application's documents and quit chain as the library's windows and panels reach them.
class ProgramDocuments : public QVLibraryDocuments {
public:
    ProgramDocuments(QVApplication &app, QVMainController *&main) : mApp(app), mMain(main) {}
    QVAudioFileEditor *documentForFile(const OVLFileRef::Ptr &file) override
    {
        return mApp.documentController()->documentForFile(file);
    }
    QVAudioFileEditor *openDocumentWithContentsOfFile(const QString &path, bool display, plat::Error *error) override
    {
        QVAudioFileEditor *document = mMain ? mMain->openDocumentWithContentsOfFile(path, display) : nullptr;
        if (!document && error) {
            *error = plat::Error::status(int32_t(plat::fourcc("!opn")));
            error->userInfo.insert(plat::kLocalizedDescriptionKey,
                                   QObject::tr("The file \"%1\" could not be opened.").arg(QFileInfo(path).fileName()));
        }
        return document;
    }
    void setActivityPanel(QVTerminationParticipant *panel) override
    {
        mApp.documentController()->setActivityPanel(panel);
    }
    void replyToApplicationShouldTerminate(bool quit) override
    {
        if (quit)
            mApp.completeDeferredQuit();
    }

private:
    QVApplication &mApp;
    QVMainController *&mMain;
};

} // namespace

QVProgram::QVProgram(QVApplication &app, const Options &options) : mApp(app)
{
    mDocuments = std::make_unique<ProgramDocuments>(app, mMainForDocuments);
    QVLibraryDocuments::setShared(mDocuments.get());
    installExportDestinations();
    installViewsAndCapture();
    plat::Defaults &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    openLibrary(options.libraryPath, defaults);
    shareWithViews();
    installSessions(options, defaults);
    installMainController(defaults);
    installQuitAction();
    awakeMainController();
    connectSessionsAndScripting();
}

void QVProgram::installExportDestinations()
{
    // Export history and shortcuts that this program kept in its own domain move to the domain
    // that every exporter of the maker shares.
    InitializeOVLExporterFramework();
    // Exporters show where they go through the panels' summary views.
    OVLInstallSummaryViewFactory();
    // The e-mail destination: its exporter by class name and its panel.
    OVLRegisterEmailDestination();
    // The media-player library and portable-player destinations and their panel.
    OVLRegisterMediaPlayerDestinations();
    // The Bluetooth destination: its exporter by class name and its panel, which the export bar's
    // button opens while a powered adapter is there.
    OVLRegisterBluetoothDestination();
    // Mail clients read attachments after they were handed over, a compose window even after a
    // quit: the copies stay, and those of a day ago go now.
    OVLEmailExporter::removeOldAttachments();
    // Destinations carry the export bar's icons and short titles wherever they show.
    OVLExportBar::initialize();
    // The phone destination's dialog: the phone's ringtones, and the exporter that sends to it.
    OVLExportPanel::registerControllerFactory(OVLExportDestination::iPhoneDestination(),
                                              [] { return std::make_unique<OVLiPhonePanelController>(); });
    // The online-disk destination's panel makes its exporters by this class name.
    OVLiDiskExporter::registerClass();
}

void QVProgram::installViewsAndCapture()
{
    // Every editor view made from here on is the application's.
    OVLAudioEditorView::setFactory([](QWidget *parent) -> OVLAudioEditorView * { return new QVAudioEditorView(parent); });

    // Sessions get their formats, file names and sources from the application's half; without
    // it a session has no format and nothing can be recorded.
    QVSessionAppExtensions::install();

    // Other applications' audio is captured by the service in this process; without it the
    // default source ("AllAudio") could never be recorded.
    plat::IORegistry::shared().registerService(
        std::make_shared<plat::AudioCaptureService>(plat::AudioCaptureService::Backend::Pulse));
}

void QVProgram::openLibrary(const QString &path, plat::Defaults &defaults)
{
    // Recordings keep journals from which the files of a process that died (killed, crashed, the
    // power lost) are finished here, before the library lists them.
    OVLUnfinishedRecordings::setJournalFolder(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                              QStringLiteral("/Quavix Studio/Unfinished Recordings"));
    const QList<OVLUnfinishedRecordings::Take> takes = OVLUnfinishedRecordings::recover();

    installLibrary(path, defaults);
    if (mLibrary)
        fileRecoveredTakes(*mLibrary, takes);
}

void QVProgram::shareWithViews()
{
    QVApplication &app = mApp;
    // The editor views draw in the colours chosen in the preferences, and follow their changes.
    QVEditorSettingsSource::setShared(app.prefsController());
    // The effects inspector follows the document of the main window.
    QVAudioGraphInspector::setDocuments(app.documentController());
    // A double click on the recorder window brings the application forward.
    QVImageWindow::setApplicationActivator([&app](bool allWindows) {
        if (allWindows) {
            app.activateAllWindows();
        } else if (!QApplication::activeWindow()) {
            if (QWidget *clicked = QApplication::widgetAt(QCursor::pos())) {
                clicked->window()->raise();
                clicked->window()->activateWindow();
            }
        }
    });
}

void QVProgram::installSessions(const Options &options, plat::Defaults &defaults)
{
    QVSessionsController::initialize();
    mSessions = std::make_unique<QVSessionsController>(defaults);
    QVSessionsController *sessions = mSessions.get();
    mApp.setSessionsController(sessions);
    QVSessionLauncher::setOpener([sessions](const QString &path) { return sessions->openPath(path); });
    presentSessionSaveAs();

    if (!options.wakeToolPath.isEmpty())
        mApp.prefsController()->setWakeTool(options.wakeToolPath, options.wakeToolChecksum);
    mApp.prefsController()->setBackgroundScheduler([sessions] { sessions->handleBackgroundScheduling(); });
}

void QVProgram::presentSessionSaveAs()
{
    // A session that asks for a name asks with the library's sheet, as the recorder window does.
    mSessions->setSaveAsPresenter([this](QWidget *window, QVSessionRecorder *, QVSessionsController::SaveAsDone done) {
        if (!mSaveAsPanel)
            mSaveAsPanel = new QVLibrarySaveAsPanel(window);
        mSaveAsPanel->setName(QString());
        QPointer<QVLibrarySaveAsPanel> panel = mSaveAsPanel;
        mSaveAsPanel->beginSheetForWindow(window, [panel, done](int code) {
            if (!panel) {
                done(0, {}, nullptr);
                return;
            }
            const std::optional<QVariantMap> group = panel->locationGroup();
            const OVLFileRef::Ptr folder =
                group ? group->value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>() : nullptr;
            done(code, panel->name(), folder);
        });
    });
}

void QVProgram::installMainController(plat::Defaults &defaults)
{
    QVApplication &app = mApp;
    mMain = std::make_unique<QVMainController>(*app.documentController(), *app.prefsController(), mSessions.get(), defaults);
    // Window > Library and the recorder windows reach the library window.
    mMain->setLibrary(mLibraryController.get());
    mMainForDocuments = mMain.get();
    mMain->setTerminatingHandler([&app] { app.setTerminating(true); });
    mMain->setQuitHandler([&app] { app.completeDeferredQuit(); });
    app.documentController()->setMainController(mMain.get());
}

void QVProgram::installQuitAction()
{
    // The application's Quit key, whichever of its windows is active.
    mQuit = std::make_unique<QAction>(QObject::tr("Quit Quavix Studio"));
    mQuit->setObjectName(QStringLiteral("terminate"));
    mQuit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(mQuit.get(), &QAction::triggered, &mApp, &QVApplication::requestQuit);
    mApp.addKeyEquivalent(mQuit.get());
}

void QVProgram::awakeMainController()
{
    mMain->awakeFromNib();
    // A changed port, or a changed list of ports, of an input device is told as a change of the
    // devices; devices that come later are listened to as they come.
    mMain->registerCoreAudioSourcesChangedCallbacks();
    QVMainController *main = mMain.get();
    mDevicesObserver = plat::NotificationCenter::defaultCenter().addObserver(
        kQVAudioHardwareDevicesNotification, nullptr,
        [main](const plat::Notification &) { main->registerCoreAudioSourcesChangedCallbacks(); });
    if (QMenu *menu = mMain->mainMenu(); menu && !menu->actions().isEmpty()) {
        QMenu *first = menu->actions().first()->menu();
        first->addSeparator();
        first->addAction(mQuit.get());
        if (auto *windowMenu = menu->findChild<QMenu *>(QStringLiteral("windowMenu")))
            addActivityItem(*windowMenu);
    }
}

void QVProgram::addActivityItem(QMenu &windowMenu)
{
    // The library's activity panel, beside the library in the Window menu.
    QAction *activity = new QAction(QObject::tr("Activity Viewer"), &windowMenu);
    activity->setObjectName(QStringLiteral("showActivityPanel"));
    QAction *before = nullptr;
    const QList<QAction *> items = windowMenu.actions();
    for (int i = 0; i < items.size(); ++i)
        if (items[i]->objectName() == QLatin1String("showLibrary"))
            before = items.value(i + 1);
    windowMenu.insertAction(before, activity);
    QVLibraryActivity *panels = mLibraryActivity.get();
    QObject::connect(activity, &QAction::triggered, activity, [panels] {
        if (panels)
            panels->showActivityPanel();
    });
}

void QVProgram::connectSessionsAndScripting()
{
    QVApplication &app = mApp;
    QVSessionsController *sessions = mSessions.get();
    // New sessions start from the preferences' session; the scheduler agent is settled at quit.
    sessions->setDefaultSessionProvider([&app] { return app.prefsController()->currentSession(); });
    mSessionsQuit = QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [sessions] { sessions->onQuit(); });
    // Scripts drive the application over the session bus (from the first windows on).
    mScripting = std::make_unique<QVApplicationScripting>(app);

    QObject::connect(&app, &QVApplication::openFilesRequested, &app, &QVApplication::openFiles);
}

QVProgram::~QVProgram()
{
    plat::NotificationCenter::defaultCenter().removeObserver(mDevicesObserver);
    QVImageWindow::setApplicationActivator(nullptr);
    QVAudioGraphInspector::setDocuments(nullptr);
    mScripting.reset();
    mTray.reset();
    if (mLibrary)
        mLibrary->setFileOpener(nullptr);
    mLibraryOpener.reset();
    mLibraryActivity.reset();
    if (mApp.documentController()->mainController() == mMain.get())
        mApp.documentController()->setMainController(nullptr);
    mMainForDocuments = nullptr;
    mMain.reset();
    mApp.setSessionsController(nullptr);
    QObject::disconnect(mSessionsQuit);
    // The preferences outlive the program; they must not reach its sessions controller after it.
    mApp.prefsController()->setBackgroundScheduler(nullptr);
    QVSessionLauncher::setOpener(nullptr);
    mSessions.reset();
    delete mSaveAsPanel.data();
    if (QVEditorSettingsSource::shared() == mApp.prefsController())
        QVEditorSettingsSource::setShared(nullptr);
    if (QVLibraryDocuments::shared() == mDocuments.get())
        QVLibraryDocuments::setShared(nullptr);
}

void QVProgram::installLibrary(const QString &path, plat::Defaults &defaults)
{
    // Made before the first window: it finds or makes the package, asking the user when the
    // stored one is gone or Alt is held.
    mLibraryController = std::make_unique<QVLibrary>(defaults);
    if (!mLibraryController->setupLibrary(path)) {
        mLibraryRefused = true;
        mLibraryController.reset();
        return;
    }
    mLibrary = mLibraryController->library();
    mLibraryPath = mLibrary->fileRef()->path();
    // The editor's Save As names the track with the library's panel; its exports show the
    // library's progress sheet.
    mLibrary->setSaveAsPanelFactory([] { return std::make_unique<QVLibrarySaveAsSheet>(); });
    mLibrary->setExportProgressSheetFactory([] { return std::make_unique<QVExportProgressController>(); });
    // Earlier versions filed recordings in a plain folder of the music folder: its groups and
    // tracks move into the package.
    const QString earlier = QStandardPaths::writableLocation(QStandardPaths::MusicLocation) +
                            QStringLiteral("/Quavix Studio Library");
    if (QFileInfo(earlier).isDir() && mLibrary->adoptFolder(earlier) > 0)
        mLibrary->reload();
    OVLLibrary::setSharedLibrary(mLibrary);
    mLibraryActivity = std::make_unique<QVLibraryActivity>();
    // Exports started from the library window's export bar show in the activity panel.
    mLibraryController->setLibraryActivity(mLibraryActivity.get());
    QVDocumentController *documents = mApp.documentController();
    mLibraryController->setOpenDocumentQuery([documents](const QString &path) {
        for (QVAudioFileEditor *document : documents->documents())
            if (const OVLFileRef::Ptr file = document->fileRef(); file && file->path() == path)
                return true;
        return false;
    });
    mLibraryOpener = std::make_unique<QVLibraryOpener>(mLibrary, nullptr, mLibraryController->cacheMaintainer());
    // Files handed over from outside: packaged tracks are imported by the library window's
    // controller, everything else opens or is asked about.
    QVLibrary *controller = mLibraryController.get();
    QVLibraryOpener *opener = mLibraryOpener.get();
    // The window opens tracks through it and lets go of a playing one first.
    controller->setOpener(opener);
    mLibrary->setFileOpener([controller, opener](const OVLFileRef::Ptr &file, const QString &type) {
        if (!controller->openFile(file, type))
            opener->openFile(file, type);
    });
}

QVCacheMaintainer *QVProgram::cacheMaintainer() const
{
    return mLibraryController ? mLibraryController->cacheMaintainer() : nullptr;
}

QMenu *QVProgram::trayMenu() const { return mTray ? mTray->contextMenu() : nullptr; }

void QVProgram::installTray()
{
    // "Record Session Now" in a tray icon's menu where the desktop has a tray.
    if (mTray || !mSessions || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    mTray = std::make_unique<QSystemTrayIcon>(mApp.windowIcon());
    QMenu *menu = mSessions->dockMenu();
    if (QMenu *appMenu = mMain->mainMenu()) {
        menu->addSeparator();
        for (QAction *item : appMenu->actions())
            menu->addAction(item);
    }
    mTray->setContextMenu(menu);
    mTray->show();
}

void QVProgram::finishLaunching(const QStringList &files)
{
    QVMainController *main = mMain.get();
    QVApplication *app = &mApp;
    // On the main controller: the program may be gone before the main loop runs.
    QTimer::singleShot(0, main, [this, main, app, files] {
        main->finishedLaunching();
        // The bus name last: a later start waits for it, and whoever sees it finds the objects.
        mScripting->start();
        // Asking the desktop for its tray waits on the display: after the first windows.
        installTray();
        if (!files.isEmpty())
            app->openFiles(files);
    });
}

void QVProgram::shutdown()
{
    // The plug-in catalogue's rebuild thread uses the catalogue and the main thread: it stops
    // after the plug-in it reads (keeping what it scanned) before the process's objects go.
    OVLAudioUnits::stopRebuilds();
    if (mLibrary)
        mLibrary->setFileOpener(nullptr);
    mLibraryOpener.reset();
    mLibraryActivity.reset();
    mLibraryController.reset();
    OVLLibrary::setSharedLibrary(nullptr);
    mLibrary.reset();
}
