#pragma once
// Everything the program quavix-studio installs into a process: the editor view factory, the
// sessions' application half, the capture service, the library, the sessions controller, the
// main controller with its menus, the Quit command, the tray and scripting. main and the tests
// that run the program's journeys both build it, so that they run exactly what users run.
#include "NotificationCenter.h"

#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace plat {
class Defaults;
}

class QAction;
class OVLLibraryModel;
class QVLibrary;
class QMenu;
class QSystemTrayIcon;
class QVApplication;
class QVApplicationScripting;
class QVCacheMaintainer;
class QVLibraryActivity;
class QVLibraryDocuments;
class QVLibraryOpener;
class QVLibrarySaveAsPanel;
class QVMainController;
class QVSessionsController;

class QVProgram {
public:
    struct Options {
        // The wake program trusted for automatic start-up and the checksum the build recorded.
        QString wakeToolPath;
        uint32_t wakeToolChecksum = 0;
        // A library package to use as it is (made when missing); empty for the stored
        // "LibraryPath", else "Quavix Studio Library.qvpl" in the user's documents folder, asking
        // the user when the stored one is gone or Alt is held.
        QString libraryPath;
    };

    // app must be the primary instance and outlive the program.
    QVProgram(QVApplication &app, const Options &options);
    ~QVProgram();
    QVProgram(const QVProgram &) = delete;
    QVProgram &operator=(const QVProgram &) = delete;

    // Finishes the launch from the main loop and opens the files given on the command line.
    void finishLaunching(const QStringList &files);
    // After the main loop has ended: lets background work that uses the process's objects end.
    void shutdown();

    QVApplication &application() const { return mApp; }
    QVMainController &mainController() const { return *mMain; }
    QVSessionsController &sessionsController() const { return *mSessions; }
    QAction &quitAction() const { return *mQuit; }
    // The library package in use; empty when none could be had.
    QString libraryPath() const { return mLibraryPath; }
    // The user chose Quit at the library's alerts, or no library could be opened: the program
    // ends without running.
    bool libraryRefused() const { return mLibraryRefused; }
    QVLibrary *libraryController() const { return mLibraryController.get(); }
    // The tray icon's menu; null where the desktop has no tray, and until the launch has finished.
    QMenu *trayMenu() const;
    QSystemTrayIcon *trayIcon() const { return mTray.get(); }
    // The library window's activity panel side; null without a library.
    QVLibraryActivity *libraryActivity() const { return mLibraryActivity.get(); }
    QVLibraryOpener *libraryOpener() const { return mLibraryOpener.get(); }
    QVCacheMaintainer *cacheMaintainer() const;

private:
    // The steps of construction, in their order.
    void installExportDestinations();
    void installViewsAndCapture();
    // Finishes what dead recordings left, then opens the library and files their takes in it.
    void openLibrary(const QString &path, plat::Defaults &defaults);
    void shareWithViews();
    void installSessions(const Options &options, plat::Defaults &defaults);
    void presentSessionSaveAs();
    void installMainController(plat::Defaults &defaults);
    void installQuitAction();
    // The main controller's windows and menus, with Quit and the activity panel in them.
    void awakeMainController();
    void addActivityItem(QMenu &windowMenu);
    void connectSessionsAndScripting();
    void installLibrary(const QString &path, plat::Defaults &defaults);
    void installTray();

    QVApplication &mApp;
    QString mLibraryPath;
    std::shared_ptr<OVLLibraryModel> mLibrary;
    bool mLibraryRefused = false;
    // The library window; it keeps the cached encodes current and takes packaged tracks. It goes
    // before the library.
    std::unique_ptr<QVLibrary> mLibraryController;
    // The activity panel's owner until the library window takes it.
    std::unique_ptr<QVLibraryActivity> mLibraryActivity;
    // Opening tracks and outside files, until the library window takes it.
    std::unique_ptr<QVLibraryOpener> mLibraryOpener;
    // What the library's windows reach of the documents and the quit chain.
    std::unique_ptr<QVLibraryDocuments> mDocuments;
    QVMainController *mMainForDocuments = nullptr;
    std::unique_ptr<QVSessionsController> mSessions;
    std::unique_ptr<QVMainController> mMain;
    std::unique_ptr<QAction> mQuit;
    std::unique_ptr<QSystemTrayIcon> mTray;
    std::unique_ptr<QVApplicationScripting> mScripting;
    // The sessions' save-as sheet, made on first use.
    QPointer<QVLibrarySaveAsPanel> mSaveAsPanel;
    plat::NotificationCenter::Token mDevicesObserver = 0;
    // The application outlives the program: its quit notice must not reach the program's
    // sessions controller after it.
    QMetaObject::Connection mSessionsQuit;
};
