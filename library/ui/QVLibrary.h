#pragma once
// The library window's controller and the program's front end to the recording library: finds or
// makes the library package at start, upgrades an older one behind a progress panel, shows the
// groups outline and the track list, creates, renames and removes groups, removes tracks and
// lossless originals, and stores what the window showed at quit. Also packaged tracks (the share
// command's save panel, the progress sheet around writing and reading bundles, the alert when a
// share fails) and the files handed to the library from outside.
//
// Main thread only. The upgrade, bundles and the cache loader work on threads of their own;
// results come back to the main thread.
#include "OVLExportBar.h"
#include "OVLFileRef.h"
#include "OVLLibraryModel.h"
#include "QVCacheMaintainer.h"
#include "QVExportProgressController.h"
#include "QVGroupsOutlineView.h"
#include "QVLibraryExports.h"
#include "QVLibraryImport.h"
#include "QVLibraryOpener.h"
#include "QVLibraryPlayback.h"
#include "QVLibrarySheets.h"
#include "QVLibraryToolbar.h"
#include "QVLibraryTracks.h"
#include "QVLibraryWindow.h"
#include "QVTrackTableView.h"

#include "Error.h"
#include "NotificationCenter.h"

#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QToolBar>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

class QAction;
class QMainWindow;
class QMenu;
class QMimeData;
class QPushButton;
class QSplitter;
class QStandardItem;
class QStandardItemModel;
class QTimer;
class QVLibraryActivity;
class QVLibrarySplitView;
class QVToolbarCustomizer;
class QVProgressPanel;
class QVTracksItemModel;
class QVTracksSortModel;

namespace plat {
class Defaults;
}

inline const QString kQVLibraryVisibleKey = QStringLiteral("LibraryVisible");
inline const QString kQVLibraryPathKey = QStringLiteral("LibraryPath");
inline const QString kQVLibraryAliasKey = QStringLiteral("LibraryAlias");
inline const QString kQVAutoCacheUpdateKey = QStringLiteral("AutoCacheUpdateEnabled");
inline const QString kQVSortDescriptorsKey = QStringLiteral("QVTrackTableView SortDescriptorsData");
inline const QString kQVLibraryPackageName = QStringLiteral("Quavix Studio Library.qvpl");

class QVLibrary : public QObject,
                  public QVLibraryWindow,
                  public QVLibraryPlaybackHost,
                  public QVLibrarySheets::Owner {
    Q_OBJECT
public:
    // The sheets' controller over a given library: window may be null (the sheets then come up
    // as windows of their own). Installs itself as the library's opener of outside files.
    QVLibrary(std::shared_ptr<OVLLibraryModel> library, QWidget *window, QObject *parent = nullptr);
    // The program's controller: nothing is found yet; setupLibrary() does that. Becomes the
    // shared instance.
    explicit QVLibrary(plat::Defaults &defaults, QObject *parent = nullptr);
    ~QVLibrary() override;

    // The program's instance while it lives.
    static QVLibrary *sharedLibrary();

    // The library window, made on first use (a controller over a given window answers that one).
    QWidget *window();
    QMainWindow *libraryWindow() const override;
    void setWindow(QWidget *window) { mWindow = window; }

    // ---- start-up, upgrade and quit
    // Finds the package ("LibraryPath", else its alias, else the alerts), or makes
    // "Quavix Studio Library.qvpl" in the documents folder at the first start, and loads the
    // model. path: a package to use as it is (made when missing), bypassing the search. False
    // when the user chose Quit or no model could be made: the program must end.
    bool setupLibrary(const QString &path = {});
    std::shared_ptr<OVLLibraryModel> library() const override { return mLibrary; }
    QVCacheMaintainer *cacheMaintainer() const { return mCacheMaintainer.get(); }
    // Makes the package folder (or takes the one there) with its PkgInfo; null on failure.
    static OVLFileRef::Ptr createLibraryInDirectory(const OVLFileRef::Ptr &directory, const QString &name);
    void writeLibraryVersion();
    // On the launch notice: shows the window (unless it was hidden at the last quit) and checks
    // the version, upgrading an older library before the cache jobs load.
    void didFinishLaunching();
    void updateLibrary();
    bool updating() const;
    // The upgrade's progress panel while it shows.
    QDialog *progressPanel() const;
    // On the application's will-terminate notice.
    void onQuit();
    static bool autoUpdateCacheFiles();
    // The ringtone cache's "Originals" (true) or "Modified" folder, made when missing.
    static QString belvineCachePath(bool originals);

    // Sort descriptors archived as the defaults keep them; nothing for a damaged archive.
    static QByteArray archivedSortDescriptors(const QList<QVSortDescriptor> &descriptors);
    static std::optional<QList<QVSortDescriptor>> unarchivedSortDescriptors(const QByteArray &data);

    // The destination identifiers the window gives the export bar: the bar's own types with the
    // media-player library, the portable player, Bluetooth and the phone added, local, server,
    // online disk, e-mail, Bluetooth, portable player, media-player library and phone first (each
    // once), the others after them in their order. neverQuit: the program never quit before
    // (the phone is then always among them).
    static QStringList exportBarDestinations(const QStringList &barTypes, bool neverQuit);

    // The openable types: the accepted extensions and quoted type codes.
    static QStringList openableFileTypes();

    // ---- QVLibraryWindow
    void cancelCacheUpdateForFile(const OVLFileRef::Ptr &file) override;
    void showWindow() override;

    // ---- groups and tracks (the lists, their models and the commands on them)
    QVLibraryTracks *tracks() const { return mTracks.get(); }
    // The menu item's state for the current selection (enabled and title).
    void validateMenuItem(QAction *item) const;

    // The views and the window's commands (tests and the window's layout find them).
    QVTrackTableView *tracksTable() const { return mTracks->tracksTable(); }
    QAbstractItemModel *tracksModel() const;
    QAction *addGroupAction() const { return mAddGroupAction; }
    QAction *deleteAction() const { return mDeleteAction; }
    QAction *deleteOriginalAction() const { return mDeleteOriginalAction; }
    QMenu *libraryMenu() const { return mLibraryMenu; }
    QMessageBox *sheet() const { return mSheets->sheet(); }
    // Where the playback controls, filter and readouts go, above the lists.
    QWidget *controlsArea() const { return mControlsArea; }

    // ---- playback and opening tracks
    // The playback above the list; made with the window.
    QVLibraryPlayback *playback() const { return mPlayback.get(); }
    // Opens tracks for the window (double click, Return, Edit) and lets the window's playback go
    // of a track that opens elsewhere. Not owned; may go before the window.
    void setOpener(QVLibraryOpener *opener);
    QVLibraryOpener *opener() const { return mOpener; }
    QAction *editAction() const { return mEditAction; }
    QAction *shareAction() const { return mShareAction; }
    // ---- QVLibraryPlaybackHost
    QList<QVariantMap> arrangedTracks() const override { return mTracks->arrangedTracks(); }
    QList<QVariantMap> selectedTracks() const override { return mTracks->selectedTracks(); }

    // ---- exports (the export bar, the files it sends and the tracks written into folders)
    QVLibraryExports *exports() const { return mExports.get(); }
    OVLExportBar *exportBar() const { return mExports->exportBar(); }
    // The activity panel that shows the exports started here (not owned; the program's).
    void setLibraryActivity(QVLibraryActivity *activity) { mExports->setLibraryActivity(activity); }
    // The drag of the selected tracks, files written on demand for text/uri-list.
    QMimeData *trackDragMimeData() { return mExports->trackDragMimeData(); }

    // ---- seams the program installs
    // Whether a file is open in an editor (the document controller knows).
    void setOpenDocumentQuery(std::function<bool(const QString &path)> query) { mTracks->setOpenDocumentQuery(std::move(query)); }
    // The modifier keys held now (tests press none or Alt).
    void setModifierSource(std::function<Qt::KeyboardModifiers()> source) { mModifiers = std::move(source); }
    Qt::KeyboardModifiers modifiers() const;

    // ---- sheets, panels and packaged tracks
    // The sheets and panels on the window, one at a time, with the packaged tracks' share and
    // import.
    QVLibrarySheets *sheets() const { return mSheets.get(); }
    // A file handed to the library from outside: a packaged track is imported into the top
    // group (after the imports and shares before it); false for what the library does not take.
    bool openFile(const OVLFileRef::Ptr &file, const QString &typeName) { return mSheets->openFile(file, typeName); }

    // ---- toolbar and layout
    // The toolbar "library_toolbar" (items below), made once on the first showing; the user's
    // configuration is kept under "NSToolbar Configuration library_toolbar".
    static inline const QString kToolbarIdentifier = QStringLiteral("library_toolbar");
    QVLibraryToolbar *toolbarController() const { return mToolbar.get(); }
    QToolBar *toolbar() const { return mToolbar->toolbar(); }
    // The window's size held to its minimum width (the groups pane, the divider and the export
    // bar's preferred width); the height stands.
    QSize windowWillResize(const QSize &proposed) const;
    // Bounds of the split view's dividers: the first between 125 and the smaller of 300 and the
    // split view's width less the export bar's preferred width; the others as proposed.
    int splitViewConstrainMinCoordinate(int proposed, int divider) const;
    int splitViewConstrainMaxCoordinate(int proposed, int divider) const;
    QVLibrarySplitView *splitView() const { return mSplitView; }

    // ---- library import and Save Original
    // Dropped files and library packages coming in.
    QVLibraryImport *importer() const { return mImport.get(); }
    // The save panel for the first selected track's original (else its cached file).
    void saveOriginal();
    // The panel's end: with OK (1) the file is copied to path, replacing what is there only once
    // the copy is whole. False when nothing was written.
    bool saveOriginalPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file);
    QFileDialog *saveOriginalPanel() const { return mSaveOriginalPanel; }
    QAction *saveOriginalAction() const { return mSaveOriginalAction; }

signals:
    // Before a track leaves the library from this window (playback lets go of it).
    void trackWillBeRemoved(const QVariantMap &track);
    // The selection of tracks changed.
    void trackSelectionChanged();
    // The upgrade ended (the panel is gone, the version written).
    void libraryUpdateDidFinish();
    // A library package dropped on the track list, to be imported.
    void libraryImportRequested(const QString &packagePath);
    // The library import ended (its sheet is gone, the window refreshed).
    void libraryImportDidFinish();
    void importingChanged(bool importing);
    void importingMessageChanged(const QString &message);
    // After an import, with the new track's entry (the window selects it).
    void trackImported(const QVariantMap &track);
    // A share ended; null error on success (also for a track that had nothing to share).
    void shareEnded(const OVLFileRef::Ptr &bundle, const plat::Error &error);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void loadPlayback();
    enum class LocateReason { Lost, Choose };
    // The alert of a lost or chosen library until a package is had; null when the user quits.
    OVLFileRef::Ptr askForLibrary(LocateReason reason, const OVLFileRef::Ptr &defaultLocation, bool *created);
    // The package the defaults name (or its alias finds), else a new one in the documents
    // folder (null when it cannot be made), else the user's choice; nothing when the user quits.
    std::optional<OVLFileRef::Ptr> findLibrary(plat::Defaults &defaults, bool *created);
    void loadWindow();
    void awakeFromNib();
    void updateLibraryThread();
    void updateGroup(const QVariantMap &group);
    void libraryUpdateFinished();
    // Takes the panel away and lets the window follow the library again; a complete update
    // writes its version and says so.
    void endUpdate(bool complete);
    void updateProgress();
    void persistWindowFrame();
    // Toolbar, split view and first showing (the window's layout).
    void loadLayout();
    void firstShowing();
    void fitWindowToMinimumWidth();
    void loadSaveOriginalMenu();

    // ---- QVLibrarySheets::Owner
    QWidget *sheetWindow() const override { return mWindow; }
    bool isImportingLibrary() const override { return mImport && mImport->isImportingLibrary(); }

    std::shared_ptr<OVLLibraryModel> mLibrary;
    plat::Defaults *mDefaults = nullptr;
    QPointer<QWidget> mWindow;
    QPointer<QMainWindow> mMainWindow;
    QVLibrarySplitView *mSplitView = nullptr;
    QWidget *mControlsArea = nullptr;
    QPointer<QVLibraryOpener> mOpener;
    QAction *mEditAction = nullptr;
    QAction *mShareAction = nullptr;
    QMenu *mLibraryMenu = nullptr;
    QAction *mAddGroupAction = nullptr;
    QAction *mDeleteAction = nullptr;
    QAction *mDeleteOriginalAction = nullptr;
    bool mHasBeenShown = false;
    bool mOpensAtDefaultFrame = false; // no frame kept from an earlier run
    static constexpr int kGroupsDefaultWidth = 180;
    // The upgrade.
    QPointer<QVProgressPanel> mProgressPanel;
    std::atomic<int> mFilesUpdated{0};
    int mFileCountToUpdate = 0;
    QTimer *mProgressUpdateTimer = nullptr;
    std::thread mUpdateThread;
    // The update ends early, its version unwritten (the window goes, or the application quits).
    std::atomic<bool> mStopUpdate{false};
    std::function<Qt::KeyboardModifiers()> mModifiers;
    QList<uint64_t> mObservers;
    QMetaObject::Connection mQuitConnection;
    static QVLibrary *sSharedLibrary;
    QWidget *mTracksPane = nullptr;
    // Save Original.
    QPointer<QFileDialog> mSaveOriginalPanel;
    QAction *mSaveOriginalAction = nullptr;
    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);

    // The collaborators in teardown order: the destructor lets each go before those declared above
    // it. The lists answer the window's views, so they go after the window.
    std::unique_ptr<QVLibraryTracks> mTracks = std::make_unique<QVLibraryTracks>(*this);
    std::unique_ptr<QVLibraryToolbar> mToolbar = std::make_unique<QVLibraryToolbar>(*this);
    std::unique_ptr<QVLibrarySheets> mSheets = std::make_unique<QVLibrarySheets>(*this, mLifeToken, this);
    // Made with the window; its controls live in the window, so it stops before the window goes.
    std::unique_ptr<QVLibraryPlayback> mPlayback;
    // Made with the library.
    std::unique_ptr<QVCacheMaintainer> mCacheMaintainer;
    // Its thread stops before the library and the lists it reaches go.
    std::unique_ptr<QVLibraryImport> mImport = std::make_unique<QVLibraryImport>(*this, mLifeToken);
    std::unique_ptr<QVLibraryExports> mExports = std::make_unique<QVLibraryExports>(*this);
};
