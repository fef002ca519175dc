#pragma once
// The library window's exports: the export bar under the lists, the files it sends (current
// encodes first), the panels it runs, the exports it shows in the activity panel, the ringtone
// copies of a phone export, and the tracks written into folders by the menu and by drags out of
// the window. Owned by the window's controller, which forwards its commands here.
//
// Main thread only; the cache maintainer's answers from other threads are handed over.
#include "OVLExportBar.h"
#include "OVLFileRef.h"
#include "QVCacheMaintainer.h"

#include "NotificationCenter.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

class QAction;
class QMenu;
class QMessageBox;
class QMimeData;
class QVLibrary;
class QVLibraryActivity;

namespace plat {
class Defaults;
}

class QVLibraryExports : public QObject,
                         public OVLExportBarDelegate,
                         public OVLExporterDelegate,
                         public QVCacheMaintainerDelegate {
    Q_OBJECT
public:
    explicit QVLibraryExports(QVLibrary &window);
    ~QVLibraryExports() override;

    // Makes the bar at the bottom of the window's central widget; defaults: where the program
    // keeps whether it ever quit (null: as if it had).
    void loadExportBar(QWidget *central, const plat::Defaults *defaults);
    // "Save to Folder..." in the library menu.
    void addExportCommands(QMenu *menu);
    OVLExportBar *exportBar() const { return mExportBar; }
    void updateExportBar();
    void setLibraryActivity(QVLibraryActivity *activity);
    // Shows the export's item in the activity panel and starts it; false when it did not start
    // (the item then shows why).
    bool runOVLExporter(const OVLExporter::Ptr &exporter);

    QStringList selectedFilesForExportBar(OVLExportBar *bar) override;
    void exportBarPanelShouldRun(OVLExportBar *bar, OVLExportPanel *panel, const QStringList &paths) override;
    void exportBarFilesSentToShortcut(OVLExportBar *bar, const QStringList &paths,
                                      const OVLExportShortcut::Ptr &shortcut) override;
    void showProgressDetails() override {}

    // The paths to send for library files: a current cache, else the output of the file's cache
    // job (shown in the activity panel), else the file itself; paths naming no file are skipped.
    QStringList exportFiles(const QStringList &paths);
    // Whether no cache job still writes one of the export's local files.
    bool allAudioExportsDoneForOVLExporter(const OVLExporter::Ptr &exporter) const;
    void cancelAudioExportsRelatedTo(const QStringList &paths);
    // Exports handed over and waiting for cache jobs, in the order they came.
    QList<OVLExporter::Ptr> pendingExporters() const { return mPendingOVLExporters; }
    // The track's name with the sent file's extension (".m4r" for a phone).
    QString exporterRemoteNameForLocalPath(OVLExporter &exporter, const QString &localPath) override;
    QString remoteNameForLocalPath(const OVLExporter *exporter, const QString &localPath) const;

    // ---- formats a portable player or a phone takes
    bool isFileCompatibleWithiPod(const QString &path) const;
    bool isFileCompatibleWithiPhone(const QString &path) const;
    bool filesAreCompatibleWithiPod(const QStringList &paths) const;
    bool filesAreCompatibleWithiPhone(const QStringList &paths) const;
    // The "System Alert Sounds" shortcut to $XDG_DATA_HOME/sounds, unless one of that name exists.
    static void createSystemSoundsShortcut();

    // ---- writing tracks into folders
    // The track's encoded form written into the folder under a free name: a copy of a current
    // cache, else the output of a new cache job (with settings: a meta dictionary to encode by).
    // Null when nothing can be written there.
    OVLFileRef::Ptr exportFileToDirectory(const OVLFileRef::Ptr &file, const OVLFileRef::Ptr &directory,
                                          const std::optional<QVariantMap> &settings = std::nullopt);
    // The first free name among "Song.aif", "Song 1.aif" ... "Song 99.aif" (family words
    // dropped); empty when all are taken.
    static QString enumeratedName(const QString &name, const QString &directory, int maxTries = 100);
    // The menu command: a folder chooser, then each selected track written into the folder.
    void saveToFolder();
    void saveSelectedFilesToFolder(const QString &folder);
    QAction *saveToFolderAction() const { return mSaveToFolderAction; }
    // The drag of the selected tracks, files written on demand for text/uri-list.
    QMimeData *trackDragMimeData();
    // The files of a drop on a folder outside, written there; their new names.
    QStringList handlePromisedFilesToDestination(const QString &directory);
    QList<OVLFileRef::Ptr> lastExportFiles() const { return mLastExportFiles; }

    void cacheMaintainerDidCompleteJob(QVCacheMaintainer *, QVCacheUpdateJob *job) override;
    void cacheMaintainerDidCancelJob(QVCacheMaintainer *, QVCacheUpdateJob *job) override;

private:
    void observeExporters();
    void endExports();
    void exporterFinished(const plat::Notification &notification);
    void removeJob(QVCacheUpdateJob *job);
    void runPendingExporters();
    void showIncompatibleFormat(OVLExportDestination *destination);
    // The ringtone copies a phone export sends, encoded into the ringtone cache; empty when that
    // cache or the encoder is missing.
    std::optional<QStringList> phoneCopies(const QStringList &paths);
    QString writerExtensionForFile(const QString &path) const;
    QVCacheMaintainer *maintainer() const;

    QVLibrary &mOwner;
    OVLExportBar *mExportBar = nullptr;
    QPointer<QVLibraryActivity> mActivity;
    QList<OVLExporter::Ptr> mPendingOVLExporters;
    QHash<const void *, OVLExporter::Ptr> mRunningExporters;
    QList<uint64_t> mExportObservers;
    QList<OVLFileRef::Ptr> mPromisedFiles;
    QList<OVLFileRef::Ptr> mLastExportFiles;
    QAction *mSaveToFolderAction = nullptr;
    QPointer<QMessageBox> mUpdateAlert;
    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);
};
