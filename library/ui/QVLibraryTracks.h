#pragma once
// The library window's groups and tracks: the groups outline with its buttons, the track list
// and its description bar; the answers to the library's messages, the commands on groups,
// tracks and lossless originals, and drops on the lists. Owned by the window's controller,
// which forwards its commands here and lends its sheets, opener, playback and exports.
//
// Main thread only.
#include "OVLFileRef.h"
#include "OVLLibraryModel.h"
#include "QVGroupsOutlineView.h"
#include "QVTrackTableView.h"

#include <QHash>
#include <QIcon>
#include <QObject>
#include <QVariantMap>

#include <functional>

class QLabel;
class QPushButton;
class QStandardItemModel;
class QVLibrary;
class QVLibrarySplitView;
class QVTracksItemModel;
class QVTracksSortModel;

namespace plat {
class Defaults;
}

// One sort key of the track list as it is archived ("NSSortDescriptor": key, ascending, selector).
struct QVSortDescriptor {
    QString key;
    bool ascending = true;
    QString selector = QStringLiteral("compare:");
    friend bool operator==(const QVSortDescriptor &, const QVSortDescriptor &) = default;
};

class QVLibraryTracks : public QObject,
                        public OVLLibraryModelDelegate,
                        public QVGroupsOutlineViewDelegate,
                        public QVTrackTableViewDelegate {
    Q_OBJECT
public:
    explicit QVLibraryTracks(QVLibrary &window);

    // The groups pane and the track list as the split view's two panes; the description bar
    // under them.
    void loadViews(QVLibrarySplitView *split, int groupsWidth);
    QLabel *loadDescriptionBar(QWidget *parent);
    // The models, the column widths kept in the defaults, the sort order and the first fill.
    void awake(plat::Defaults &defaults);
    void persistColumns(plat::Defaults &defaults) const;

    QVGroupsOutlineView *groupsOutline() const { return mGroupsTableView; }
    QVTrackTableView *tracksTable() const { return mTracksTableView; }
    QVTracksItemModel *itemModel() const { return mTracksModel; }
    QVTracksSortModel *sortModel() const { return mTracksController; }
    QLabel *descriptionBar() const { return mDescriptionBar; }

    // The lists follow the library once it has loaded; until then they stay as they are.
    void setShouldUpdate(bool update) { mShouldUpdateLibraryUI = update; }
    void setPendingSort(const QList<QVSortDescriptor> &descriptors);
    QList<QVSortDescriptor> sortDescriptors() const;
    void setSortDescriptors(const QList<QVSortDescriptor> &descriptors);

    QList<QVariantMap> groups() const;
    QList<QVariantMap> selectedGroups() const;
    static QList<QVariantMap> tracksForGroup(const QVariantMap &group);
    QList<QVariantMap> currentTracks() const { return mCurrentTracks; }
    void setCurrentTracks(const QList<QVariantMap> &tracks);
    QList<QVariantMap> arrangedTracks() const;
    QList<QVariantMap> selectedTracks() const;
    void updateGroups();
    void updateTracks();
    void updateGroupButtons();
    void updateDeleteGroupButton();
    void updateSelectionDescription();
    QString selectionDescription() const { return mSelectionDescription; }
    void setSelectionDescription(const QString &text);
    void addGroup();
    void deleteGroups();
    void deleteTracks();
    void deleteSelectedTracks();
    void deleteOriginal();
    // Whether a track's original or cached file is open in an editor.
    bool isTrackOpen(const QVariantMap &track) const;
    // The display keys a track gained when its info loaded ("Icon", "fileFormat", "duration").
    QVariantMap displayKeysForTrack(const QVariantMap &track) const;

    void setOpenDocumentQuery(std::function<bool(const QString &path)> query) { mIsDocumentOpen = std::move(query); }
    // Whether a file opens as a movie (the original of a stale cache may only go when not).
    void setMovieCheck(std::function<bool(const QString &path)> opens) { mMovieOpens = std::move(opens); }

    // ---- the outline's delegate
    bool containsFile(const QString &path) override;
    bool acceptFileAsDropOnRow(const QString &path, int row) override;
    bool isOpenableFile(const QString &path) override;
    void moveFileToGroup(const QString &path, const QModelIndex &group) override;
    void addFile(const QString &path) override;
    void outlineViewShouldDeleteSelectedRows(QVGroupsOutlineView *) override;

protected:
    // ---- the model's delegate
    void libraryFileInfoLoaded(OVLLibraryModel *, const QVariantMap &track) override;
    void libraryFileAdded(OVLLibraryModel *, const QVariantMap &track) override;
    void libraryFileWillBeRenamed(OVLLibraryModel *, const QVariantMap &track) override;
    void libraryFileRenamed(OVLLibraryModel *, const QVariantMap &track) override;
    void libraryGroupRenamed(OVLLibraryModel *, const QVariantMap &group) override;
    void libraryFileRemoved(OVLLibraryModel *, const QVariantMap &track) override;
    void libraryGroupRemoved(OVLLibraryModel *, const QVariantMap &group) override;
    void libraryFileMoved(OVLLibraryModel *, const QVariantMap &track) override;

    // ---- the list's delegate
    void tableViewShouldDeleteSelectedRows(QVTrackTableView *) override;
    void tableViewShouldOpenSelectedRows(QVTrackTableView *) override;
    void tableViewDoubleClicked(QVTrackTableView *, int column, int row) override;
    bool tableViewKeyDown(QVTrackTableView *, QKeyEvent *event) override;
    QMimeData *tableViewMimeDataForSelectedRows(QVTrackTableView *) override;
    bool tableViewIsOpenableFile(const QString &path) override { return isOpenableFile(path); }
    QString tableViewContainerExtension() override;
    void tableViewHandleDroppedFiles(QVTrackTableView *, const QStringList &paths) override;

private:
    QIcon iconForExtension(const QVariantMap &track, const QString &extension);
    // Trashes each track's lossless original the cache stands for; whether any went.
    bool removeOriginals(const QList<QVariantMap> &tracks);
    void renameGroup(const QVariantMap &group, const QString &name);
    void renameTrack(const QVariantMap &track, const QString &name);
    void removeDocumentsForFile(const QVariantMap &track);
    void removeDocumentsForGroup(const QVariantMap &group);
    void cancelCachedUpdateForTrack(const QVariantMap &track);
    QVariantMap groupAtRow(int row) const;
    int rowOfGroupFolder(const QString &folderPath) const;
    OVLLibraryModel *library() const;

    QVLibrary &mOwner;
    QVTrackTableView *mTracksTableView = nullptr;
    QVGroupsOutlineView *mGroupsTableView = nullptr;
    QStandardItemModel *mGroupsModel = nullptr;
    QVTracksItemModel *mTracksModel = nullptr;
    QVTracksSortModel *mTracksController = nullptr;
    QPushButton *mAddGroupButton = nullptr;
    QPushButton *mDeleteGroupButton = nullptr;
    QLabel *mDescriptionBar = nullptr;
    QList<QVariantMap> mCurrentTracks;
    QString mSelectionDescription;
    QHash<QString, QVariantMap> mDisplayKeys;
    // Whether the track being renamed was selected: the list finds its rows by path.
    bool mRenamingSelectedTrack = false;
    QHash<QString, QIcon> mFileTypeIcons;
    QList<QVSortDescriptor> mPendingSort;
    bool mShouldUpdateLibraryUI = false;
    bool mReloadingGroups = false;
    std::function<bool(const QString &)> mIsDocumentOpen;
    std::function<bool(const QString &)> mMovieOpens;
};
