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

inline const QString kQVPackagedTrackTypeName = QStringLiteral("Quavix Studio Packaged Track");

inline const QString kQVLibraryVisibleKey = QStringLiteral("LibraryVisible");
inline const QString kQVLibraryPathKey = QStringLiteral("LibraryPath");
inline const QString kQVLibraryAliasKey = QStringLiteral("LibraryAlias");
inline const QString kQVAutoCacheUpdateKey = QStringLiteral("AutoCacheUpdateEnabled");
inline const QString kQVSortDescriptorsKey = QStringLiteral("QVTrackTableView SortDescriptorsData");
inline const QString kQVLibraryPackageName = QStringLiteral("Quavix Studio Library.qvpl");

class QVLibrary : public QObject, public QVLibraryWindow, public QVLibraryPlaybackHost {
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
    QMainWindow *libraryWindow() const;
    void setWindow(QWidget *window) { mWindow = window; }

    // ---- start-up, upgrade and quit
    // Finds the package ("LibraryPath", else its alias, else the alerts), or makes
    // "Quavix Studio Library.qvpl" in the documents folder at the first start, and loads the
    // model. path: a package to use as it is (made when missing), bypassing the search. False
    // when the user chose Quit or no model could be made: the program must end.
    bool setupLibrary(const QString &path = {});
    std::shared_ptr<OVLLibraryModel> library() const { return mLibrary; }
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
    QList<QVSortDescriptor> sortDescriptors() const { return mTracks->sortDescriptors(); }
    void setSortDescriptors(const QList<QVSortDescriptor> &descriptors) { mTracks->setSortDescriptors(descriptors); }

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
    QVLibraryTracks *tracks() const { return mTracks; }
    QList<QVariantMap> groups() const { return mTracks->groups(); }
    QList<QVariantMap> selectedGroups() const { return mTracks->selectedGroups(); }
    static QList<QVariantMap> tracksForGroup(const QVariantMap &group) { return QVLibraryTracks::tracksForGroup(group); }
    QList<QVariantMap> currentTracks() const { return mTracks->currentTracks(); }
    void setCurrentTracks(const QList<QVariantMap> &tracks) { mTracks->setCurrentTracks(tracks); }
    void updateGroups() { mTracks->updateGroups(); }
    void updateTracks() { mTracks->updateTracks(); }
    void updateGroupButtons() { mTracks->updateGroupButtons(); }
    void updateDeleteGroupButton() { mTracks->updateDeleteGroupButton(); }
    void updateSelectionDescription() { mTracks->updateSelectionDescription(); }
    QString selectionDescription() const { return mTracks->selectionDescription(); }
    void setSelectionDescription(const QString &text) { mTracks->setSelectionDescription(text); }
    void addGroup() { mTracks->addGroup(); }
    void deleteGroups() { mTracks->deleteGroups(); }
    void deleteTracks() { mTracks->deleteTracks(); }
    void deleteSelectedTracks() { mTracks->deleteSelectedTracks(); }
    void deleteOriginal() { mTracks->deleteOriginal(); }
    // The menu item's state for the current selection (enabled and title).
    void validateMenuItem(QAction *item) const;
    // Whether a track's original or cached file is open in an editor.
    bool isTrackOpen(const QVariantMap &track) const { return mTracks->isTrackOpen(track); }

    // The display keys a track gained when its info loaded ("Icon", "fileFormat", "duration").
    QVariantMap displayKeysForTrack(const QVariantMap &track) const { return mTracks->displayKeysForTrack(track); }

    // The views and the window's commands (tests and the window's layout find them).
    QVGroupsOutlineView *groupsOutline() const { return mTracks->groupsOutline(); }
    QVTrackTableView *tracksTable() const { return mTracks->tracksTable(); }
    QAbstractItemModel *tracksModel() const;
    QAction *addGroupAction() const { return mAddGroupAction; }
    QAction *deleteAction() const { return mDeleteAction; }
    QAction *deleteOriginalAction() const { return mDeleteOriginalAction; }
    QMenu *libraryMenu() const { return mLibraryMenu; }
    QMessageBox *sheet() const { return mSheet; }
    // Where the playback controls, filter and readouts go, above the lists.
    QWidget *controlsArea() const { return mControlsArea; }

    // ---- playback and opening tracks
    // The playback above the list; made with the window.
    QVLibraryPlayback *playback() const { return mPlayback; }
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
    QVLibraryExports *exports() const { return mExports; }
    OVLExportBar *exportBar() const { return mExports->exportBar(); }
    void updateExportBar() { mExports->updateExportBar(); }
    // The activity panel that shows the exports started here (not owned; the program's).
    void setLibraryActivity(QVLibraryActivity *activity) { mExports->setLibraryActivity(activity); }
    // Shows the export's item in the activity panel and starts it; false when it did not start
    // (the item then shows why).
    bool runOVLExporter(const OVLExporter::Ptr &exporter) { return mExports->runOVLExporter(exporter); }
    QStringList selectedFilesForExportBar(OVLExportBar *bar) { return mExports->selectedFilesForExportBar(bar); }
    void exportBarPanelShouldRun(OVLExportBar *bar, OVLExportPanel *panel, const QStringList &paths)
    {
        mExports->exportBarPanelShouldRun(bar, panel, paths);
    }
    void exportBarFilesSentToShortcut(OVLExportBar *bar, const QStringList &paths, const OVLExportShortcut::Ptr &shortcut)
    {
        mExports->exportBarFilesSentToShortcut(bar, paths, shortcut);
    }
    // The paths to send for library files: a current cache, else the output of the file's cache
    // job (shown in the activity panel), else the file itself; paths naming no file are skipped.
    QStringList exportFiles(const QStringList &paths) { return mExports->exportFiles(paths); }
    // Whether no cache job still writes one of the export's local files.
    bool allAudioExportsDoneForOVLExporter(const OVLExporter::Ptr &exporter) const
    {
        return mExports->allAudioExportsDoneForOVLExporter(exporter);
    }
    void cancelAudioExportsRelatedTo(const QStringList &paths) { mExports->cancelAudioExportsRelatedTo(paths); }
    // Exports handed over and waiting for cache jobs, in the order they came.
    QList<OVLExporter::Ptr> pendingExporters() const { return mExports->pendingExporters(); }
    // The track's name with the sent file's extension (".m4r" for a phone).
    QString exporterRemoteNameForLocalPath(OVLExporter &exporter, const QString &localPath)
    {
        return mExports->exporterRemoteNameForLocalPath(exporter, localPath);
    }
    QString remoteNameForLocalPath(const OVLExporter *exporter, const QString &localPath) const
    {
        return mExports->remoteNameForLocalPath(exporter, localPath);
    }
    // ---- formats a portable player or a phone takes
    bool isFileCompatibleWithiPod(const QString &path) const { return mExports->isFileCompatibleWithiPod(path); }
    bool isFileCompatibleWithiPhone(const QString &path) const { return mExports->isFileCompatibleWithiPhone(path); }
    bool filesAreCompatibleWithiPod(const QStringList &paths) const { return mExports->filesAreCompatibleWithiPod(paths); }
    bool filesAreCompatibleWithiPhone(const QStringList &paths) const
    {
        return mExports->filesAreCompatibleWithiPhone(paths);
    }
    // The "System Alert Sounds" shortcut to $XDG_DATA_HOME/sounds, unless one of that name exists.
    static void createSystemSoundsShortcut() { QVLibraryExports::createSystemSoundsShortcut(); }
    // ---- writing tracks into folders
    // The track's encoded form written into the folder under a free name: a copy of a current
    // cache, else the output of a new cache job (with settings: a meta dictionary to encode by).
    // Null when nothing can be written there.
    OVLFileRef::Ptr exportFileToDirectory(const OVLFileRef::Ptr &file, const OVLFileRef::Ptr &directory,
                                          const std::optional<QVariantMap> &settings = std::nullopt)
    {
        return mExports->exportFileToDirectory(file, directory, settings);
    }
    // The first free name among "Song.aif", "Song 1.aif" ... "Song 99.aif" (family words
    // dropped); empty when all are taken.
    static QString enumeratedName(const QString &name, const QString &directory, int maxTries = 100)
    {
        return QVLibraryExports::enumeratedName(name, directory, maxTries);
    }
    // The menu command: a folder chooser, then each selected track written into the folder.
    void saveToFolder() { mExports->saveToFolder(); }
    void saveSelectedFilesToFolder(const QString &folder) { mExports->saveSelectedFilesToFolder(folder); }
    QAction *saveToFolderAction() const { return mExports->saveToFolderAction(); }
    // The drag of the selected tracks, files written on demand for text/uri-list.
    QMimeData *trackDragMimeData() { return mExports->trackDragMimeData(); }
    // The files of a drop on a folder outside, written there; their new names.
    QStringList handlePromisedFilesToDestination(const QString &directory)
    {
        return mExports->handlePromisedFilesToDestination(directory);
    }
    QList<OVLFileRef::Ptr> lastExportFiles() const { return mExports->lastExportFiles(); }

    // ---- seams the program installs
    // Whether a file is open in an editor (the document controller knows).
    void setOpenDocumentQuery(std::function<bool(const QString &path)> query) { mTracks->setOpenDocumentQuery(std::move(query)); }
    // The modifier keys held now (tests press none or Alt).
    void setModifierSource(std::function<Qt::KeyboardModifiers()> source) { mModifiers = std::move(source); }
    // Whether a file opens as a movie (the original of a stale cache may only go when not).
    void setMovieCheck(std::function<bool(const QString &path)> opens) { mTracks->setMovieCheck(std::move(opens)); }

    QString importingMessage() const { return mImportingMessage; }
    void setImportingMessage(const QString &message);
    bool isImporting() const { return mImporting; }
    void setImporting(bool importing);

    // The sheet with "Importing: " / "Exporting: " and the file's name without extension.
    void beginPackagedTrackImport(const QString &path);
    // Ends the sheet; with a file, the new track is announced (trackImported).
    void endPackagedTrackImport(const OVLFileRef::Ptr &file);
    void beginPackagedTrackExport(const QString &path);
    void endPackagedTrackExport();

    // Runs the pending share once a sheet on the window has ended.
    void windowDidEndSheet();
    // The save panel's end: with OK (1), the chosen path and the track's file become the
    // pending share.
    void shareTrackPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file);
    // The save panel for the track ({"Original", "Cached", ...}), proposing its name with the
    // extension "qvpt".
    void shareTrack(const QVariantMap &track);

    // A file handed to the library from outside: a packaged track is imported into the top
    // group (after the imports and shares before it); false for what the library does not take.
    bool openFile(const OVLFileRef::Ptr &file, const QString &typeName);

    // The widgets while they show (tests and the window's own layout find them).
    QDialog *importSheet() const { return mImportWindow; }
    QFileDialog *sharePanel() const { return mSharePanel; }
    QMessageBox *alert() const { return mAlert; }

    // The text shown for a failed share: "Unexpected error: " and the code.
    static QString unexpectedErrorText(int64_t code);

    // ---- toolbar and layout
    // The toolbar "library_toolbar" (items below), made once on the first showing; the user's
    // configuration is kept under "NSToolbar Configuration library_toolbar".
    static inline const QString kToolbarIdentifier = QStringLiteral("library_toolbar");
    void setupToolbar() { mToolbar->setupToolbar(); }
    QToolBar *toolbar() const { return mToolbar->toolbar(); }
    QVToolbarCustomizer *toolbarCustomizer() const { return mToolbar->customizer(); }
    // The same item each time; null for an unknown identifier.
    QAction *toolbarItem(const QString &identifier) const { return mToolbar->item(identifier); }
    QStringList toolbarAllowedItemIdentifiers() const { return mToolbar->allowedItemIdentifiers(); }
    QStringList toolbarDefaultItemIdentifiers() const { return mToolbar->defaultItemIdentifiers(); }
    void toolbarAction(const QString &identifier) { mToolbar->action(identifier); }
    bool validateToolbarItem(const QAction *item) const { return mToolbar->validateItem(item); }
    void validateToolbarItems() { mToolbar->validateItems(); }
    // The window's size held to its minimum width (the groups pane, the divider and the export
    // bar's preferred width); the height stands.
    QSize windowWillResize(const QSize &proposed) const;
    // Bounds of the split view's dividers: the first between 125 and the smaller of 300 and the
    // split view's width less the export bar's preferred width; the others as proposed.
    int splitViewConstrainMinCoordinate(int proposed, int divider) const;
    int splitViewConstrainMaxCoordinate(int proposed, int divider) const;
    QVLibrarySplitView *splitView() const { return mSplitView; }

    // ---- library import and Save Original
    // Imports a dropped library package on a worker thread behind the progress sheet: its groups
    // merge by name with the library's top-level groups, each track family keeps one base name.
    void beginLibraryImportWithLibrary(const QString &packagePath) { mImport->beginLibraryImportWithLibrary(packagePath); }
    bool isImportingLibrary() const { return mImport->isImportingLibrary(); }
    QVExportProgressController *libraryImportProgress() const { return mImport->progress(); }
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
    void updateProgress();
    void showSheetOnWindow(const QString &message, const QString &informative, const QStringList &buttons,
                           std::function<void(int button)> didEnd);
    Qt::KeyboardModifiers modifiers() const;
    void persistWindowFrame();
    // Toolbar, split view and first showing (the window's layout).
    void loadLayout();
    void firstShowing();
    void fitWindowToMinimumWidth();
    void loadSaveOriginalMenu();

    // ---- sheets and panels
    // The sheets and the panel come one at a time; later requests wait their turn.
    bool isBusy() const;
    void runWhenFree(std::function<void()> work);
    void runNextWaiting();
    void showSharePanel(const OVLFileRef::Ptr &file);
    void showSheet(const QString &prefix, const QString &path);
    void endSheet();
    void runPendingExport();
    friend class QVLibraryExports;
    friend class QVLibraryTracks;
    friend class QVLibraryImport;
    friend class QVLibraryToolbar;
    QVLibraryExports *mExports = nullptr;
    QVLibraryTracks *mTracks = nullptr;
    void showError(const plat::Error &error);

    std::shared_ptr<OVLLibraryModel> mLibrary;
    std::unique_ptr<QVCacheMaintainer> mCacheMaintainer;
    plat::Defaults *mDefaults = nullptr;
    QPointer<QWidget> mWindow;
    QPointer<QMainWindow> mMainWindow;
    QVLibrarySplitView *mSplitView = nullptr;
    QWidget *mControlsArea = nullptr;
    QVLibraryPlayback *mPlayback = nullptr;
    QPointer<QVLibraryOpener> mOpener;
    QAction *mEditAction = nullptr;
    QAction *mShareAction = nullptr;
    QMenu *mLibraryMenu = nullptr;
    QAction *mAddGroupAction = nullptr;
    QAction *mDeleteAction = nullptr;
    QAction *mDeleteOriginalAction = nullptr;
    QPointer<QMessageBox> mSheet;
    bool mHasBeenShown = false;
    bool mOpensAtDefaultFrame = false; // no frame kept from an earlier run
    static constexpr int kGroupsDefaultWidth = 180;
    // The upgrade.
    QPointer<QVProgressPanel> mProgressPanel;
    std::atomic<int> mFilesUpdated{0};
    int mFileCountToUpdate = 0;
    QTimer *mProgressUpdateTimer = nullptr;
    std::thread mUpdateThread;
    std::function<Qt::KeyboardModifiers()> mModifiers;
    QList<uint64_t> mObservers;
    QMetaObject::Connection mQuitConnection;
    static QVLibrary *sSharedLibrary;
    QPointer<QDialog> mImportWindow;
    QLabel *mImportLabel = nullptr;
    bool mImporting = false;
    QString mImportingMessage;
    QString mExportRecordingPath;
    OVLFileRef::Ptr mExportBaseFile;
    QPointer<QFileDialog> mSharePanel;
    QPointer<QMessageBox> mAlert;
    QList<std::function<void()>> mWaiting;
    // Toolbar and layout.
    std::unique_ptr<QVLibraryToolbar> mToolbar = std::make_unique<QVLibraryToolbar>(*this);
    QWidget *mTracksPane = nullptr;
    // Save Original.
    QPointer<QFileDialog> mSaveOriginalPanel;
    QAction *mSaveOriginalAction = nullptr;
    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);
    // Declared last: its thread stops before the members it reaches go.
    std::unique_ptr<QVLibraryImport> mImport = std::make_unique<QVLibraryImport>(*this);
};
