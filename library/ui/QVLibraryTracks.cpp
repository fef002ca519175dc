// The library window's groups and tracks: the outline and the list with their models, the
// description bar, the answers to the library's messages, the commands on groups, tracks and
// lossless originals, and drops on the lists.
#include "QVLibraryTracks.h"

#include "OVLAudioFileWriterCatalogue.h"
#include "OVLMovie.h"
#include "QVLibrary.h"
#include "QVLibraryDrops.h"
#include "QVLibraryItemModels.h"
#include "QVLibrarySplitView.h"

#include "Defaults.h"
#include "FileManagerAdditions.h"
#include "LocalizedString.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// The header's saved state lies under this key as a byte array; persistColumns writes it and awake
// reads it.
const QString kColumnsKey = QStringLiteral("NSTableView Columns QVTrackTableView");

// Gives a null reference when the entry lacks the key or holds something else under it, so callers
// test the result.
OVLFileRef::Ptr refOf(const QVariantMap &entry, const char *key) { return entry.value(QLatin1String(key)).value<OVLFileRef::Ptr>(); }

QString pathOfRef(const OVLFileRef::Ptr &ref) { return ref ? ref->path() : QString(); }

// The folder path is what identifies a group here. Entries are copies that go stale when the tree
// changes, while the path can be looked up again in a new tree.
QString groupFolderPath(const QVariantMap &group) { return pathOfRef(refOf(group, "FileRef")); }

// The group of that folder in a fresh copy of the tree.
std::optional<QVariantMap> findGroup(const QVariantMap &group, const QString &folderPath)
{
    // Depth first, the group itself before its subgroups; the first match ends the search.
    if (groupFolderPath(group) == folderPath)
        return group;
    for (const QVariant &sub : group.value(QStringLiteral("Groups")).toMap())
        if (auto found = findGroup(sub.toMap(), folderPath))
            return found;
    return std::nullopt;
}

QIcon imageNamed(const QString &name, QStyle::StandardPixmap fallback)
{
    const QIcon icon(QStringLiteral(":/images/%1.png").arg(name));
    // An icon made from a missing file is not null, so its sizes are asked for instead: none means
    // that there was no picture to load.
    if (!icon.availableSizes().isEmpty())
        return icon;
    return QApplication::style()->standardIcon(fallback);
}

} // namespace

// Made a child of the window's controller, which therefore owns it; mOwner is a plain reference
// and relies on that.
QVLibraryTracks::QVLibraryTracks(QVLibrary &window) : QObject(&window), mOwner(window) {}

// Null while the controller has no library. The pointer is fetched on each call and not kept, so a
// library set later is picked up.
OVLLibraryModel *QVLibraryTracks::library() const { return mOwner.library().get(); }

// Builds the two panes. The models and the delegate come later, in awake, which needs both tables
// made here.
void QVLibraryTracks::loadViews(QVLibrarySplitView *split, int groupsWidth)
{
    auto *groupsPane = new QWidget(split);
    auto *groupsLayout = new QVBoxLayout(groupsPane);
    groupsLayout->setContentsMargins(0, 0, 0, 0);
    groupsLayout->setSpacing(0);
    mGroupsTableView = new QVGroupsOutlineView(groupsPane);
    mGroupsTableView->setObjectName(QStringLiteral("mGroupsTableView"));
    groupsLayout->addWidget(mGroupsTableView);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(4, 2, 4, 2);
    mAddGroupButton = new QPushButton(QStringLiteral("+"), groupsPane);
    mAddGroupButton->setObjectName(QStringLiteral("mAddGroupButton"));
    mAddGroupButton->setToolTip(localized("New Group"));
    mDeleteGroupButton = new QPushButton(QStringLiteral("\u2212"), groupsPane);
    mDeleteGroupButton->setObjectName(QStringLiteral("mDeleteGroupButton"));
    mDeleteGroupButton->setToolTip(localized("Delete Group"));
    for (QPushButton *b : {mAddGroupButton, mDeleteGroupButton}) {
        b->setFixedSize(28, 22);
        buttons->addWidget(b);
    }
    buttons->addStretch();
    groupsLayout->addLayout(buttons);
    mTracksTableView = new QVTrackTableView(split);
    mTracksTableView->setObjectName(QStringLiteral("mTracksTableView"));
    // The order of the two calls fixes the pane indices: groups at 0, tracks at 1. The stretch
    // factors and sizes below refer to them.
    split->addWidget(groupsPane);
    split->addWidget(mTracksTableView);
    // With factors 0 and 1 the extra width of a growing window goes to the track list, and the
    // groups pane keeps its own.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({groupsWidth, 520});
    connect(mAddGroupButton, &QPushButton::clicked, this, &QVLibraryTracks::addGroup);
    connect(mDeleteGroupButton, &QPushButton::clicked, this, &QVLibraryTracks::deleteGroups);
}

QLabel *QVLibraryTracks::loadDescriptionBar(QWidget *parent)
{
    mDescriptionBar = new QLabel(parent);
    mDescriptionBar->setObjectName(QStringLiteral("mDescriptionBar"));
    mDescriptionBar->setContentsMargins(8, 3, 8, 3);
    mDescriptionBar->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return mDescriptionBar;
}

// Call after loadViews, as both tables are used without a check. Sets the delegates, the models
// and their rename callbacks, then restores the columns and the sort order.
void QVLibraryTracks::awake(plat::Defaults &defaults)
{
    mGroupsTableView->setDelegate(this);
    mTracksTableView->setDelegate(this);
    QPalette palette = mGroupsTableView->palette();
    palette.setColor(QPalette::Base, QColor::fromRgbF(0.83f, 0.85f, 0.89f, 1.0f));
    mGroupsTableView->setPalette(palette);

    auto *groups = new QVGroupsItemModel(this);
    // A name edited in place comes back through this callback; renameGroup decides whether it is
    // taken.
    groups->rename = [this](const QVariantMap &group, const QString &name) { renameGroup(group, name); };
    mGroupsModel = groups;
    mGroupsTableView->setModel(mGroupsModel);
    // Connected after setModel, because the view gets a new selection model with each model it is
    // given.
    connect(mGroupsTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // updateGroups and updateTracks change the selection themselves while this flag is set.
        // Without it, updateTracks choosing a row would call itself again from here.
        if (!mReloadingGroups) {
            updateTracks();
            updateDeleteGroupButton();
            updateGroupButtons();
        }
    });

    mTracksModel = new QVTracksItemModel(this);
    mTracksModel->rename = [this](const QVariantMap &track, const QString &name) { renameTrack(track, name); };
    mTracksController = new QVTracksSortModel(this);
    // The table shows the sort model, so its row numbers are sorted rows. Entries for a view row
    // must be read through mTracksController, not taken from mCurrentTracks at the same position.
    mTracksController->setSourceModel(mTracksModel);
    mTracksTableView->setModel(mTracksController);
    connect(mTracksTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateSelectionDescription();
        emit mOwner.trackSelectionChanged();
    });

    const QVariant columns = defaults.value(kColumnsKey);
    // Default widths are set when nothing was stored, when the value is not a byte array, or when
    // the header rejects the state.
    if (columns.typeId() != QMetaType::QByteArray || !mTracksTableView->horizontalHeader()->restoreState(columns.toByteArray())) {
        mTracksTableView->setColumnWidth(QVTracksItemModel::Name, 180);
        mTracksTableView->setColumnWidth(QVTracksItemModel::Date, 150);
        mTracksTableView->setColumnWidth(QVTracksItemModel::Duration, 80);
    }
    // Runs once the model is in place, as there is no column to sort before that. With no order
    // remembered the list is sorted by creation date, ascending.
    setSortDescriptors(mPendingSort.isEmpty() ? QList<QVSortDescriptor>{{QStringLiteral("creationDate"), true}} : mPendingSort);
}

void QVLibraryTracks::persistColumns(plat::Defaults &defaults) const
{
    // Before the views are loaded there is no header to ask, and the stored value stays as it is.
    if (mTracksTableView)
        defaults.setValue(kColumnsKey, mTracksTableView->horizontalHeader()->saveState());
}

// Only remembers the order for awake to apply; setSortDescriptors also sorts the table at once.
void QVLibraryTracks::setPendingSort(const QList<QVSortDescriptor> &descriptors) { mPendingSort = descriptors; }

void QVLibraryTracks::tableViewHandleDroppedFiles(QVTrackTableView *, const QStringList &paths)
{
    mOwner.importer()->handleDroppedFiles(paths);
}

QList<QVariantMap> QVLibraryTracks::arrangedTracks() const
{
    QList<QVariantMap> tracks;
    if (!mTracksController)
        return tracks;
    // Walks the sort model, so the tracks come in the order the user sees, not in the library's
    // order.
    for (int row = 0; row < mTracksController->rowCount(); ++row)
        tracks << mTracksController->index(row, 0).data(kQVEntryRole).toMap();
    return tracks;
}

void QVLibraryTracks::tableViewShouldOpenSelectedRows(QVTrackTableView *)
{
    if (mOwner.opener())
        mOwner.opener()->editTracks(selectedTracks());
}

void QVLibraryTracks::tableViewDoubleClicked(QVTrackTableView *view, int column, int row)
{
    (void)column;
    // A double click that hit no row arrives with a negative row and opens nothing. On a row it
    // opens the whole selection, not just the track clicked.
    if (row >= 0)
        tableViewShouldOpenSelectedRows(view);
}

bool QVLibraryTracks::tableViewKeyDown(QVTrackTableView *, QKeyEvent *event)
{
    // True when the playback has used the key; false when it has not or when there is no playback.
    return mOwner.playback() && mOwner.playback()->tableViewKeyDown(event->key());
}


QList<QVSortDescriptor> QVLibraryTracks::sortDescriptors() const
{
    // Until the table sorts by a column, the remembered order is the answer, so an order set early
    // is not lost if it is read back before awake.
    if (!mTracksController || mTracksController->sortColumn() < 0)
        return mPendingSort;
    const QString key = QVTracksItemModel::keyOfColumn(mTracksController->sortColumn());
    if (key.isEmpty())
        return mPendingSort;
    // The table sorts by one column at a time, so the list has a single descriptor, even if more
    // were set.
    return {{key, mTracksController->sortOrder() == Qt::AscendingOrder}};
}

void QVLibraryTracks::setSortDescriptors(const QList<QVSortDescriptor> &descriptors)
{
    mPendingSort = descriptors;
    // An empty list clears the remembered order but leaves the table sorted as it is.
    if (!mTracksTableView || descriptors.isEmpty())
        return;
    // Just the first descriptor counts for the table. A key without a column gives a negative
    // number and changes nothing there.
    const int column = QVTracksItemModel::columnOfKey(descriptors.first().key);
    if (column >= 0)
        mTracksTableView->sortByColumn(column, descriptors.first().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

QVariantMap QVLibraryTracks::groupAtRow(int row) const
{
    if (!mGroupsTableView)
        return {};
    // An invalid index has no data and turns into an empty map, which callers see as a group
    // without a folder.
    return mGroupsTableView->indexForRow(row).data(kQVEntryRole).toMap();
}

int QVLibraryTracks::rowOfGroupFolder(const QString &folderPath) const
{
    if (!mGroupsTableView || folderPath.isEmpty())
        return -1;
    // Compares the paths row by row, in the outline's present state. Row numbers shift when rows
    // are expanded or reloaded, so the result should be used at once and not kept.
    for (int row = 0, rows = mGroupsTableView->numberOfRows(); row < rows; ++row)
        if (mGroupsTableView->indexForRow(row).data(kQVPathRole).toString() == folderPath)
            return row;
    return -1;
}

QList<QVariantMap> QVLibraryTracks::groups() const
{
    QList<QVariantMap> list;
    if (!library())
        return list;
    const QVariantMap head = library()->head();
    list << head;
    // The head comes first, then its direct subgroups; groups nested deeper are not listed.
    for (const QVariant &g : head.value(QStringLiteral("Groups")).toMap())
        list << g.toMap();
    return list;
}

QList<QVariantMap> QVLibraryTracks::selectedGroups() const
{
    QList<QVariantMap> list;
    if (!mGroupsTableView || !library())
        return list;
    const QVariantMap head = library()->head();
    QList<QPair<int, QString>> rows;
    for (const QModelIndex &i : mGroupsTableView->selectionModel()->selectedRows())
        rows << qMakePair(mGroupsTableView->rowForIndex(i), i.data(kQVPathRole).toString());
    // The selection model gives its rows in no promised order. Sorting by row number makes
    // groups.first() the topmost selected group, on which addFile and deleteGroups rely.
    std::sort(rows.begin(), rows.end());
    for (const auto &[row, path] : rows)
        if (auto group = findGroup(head, path))
            list << *group;
    return list;
}

QList<QVariantMap> QVLibraryTracks::tracksForGroup(const QVariantMap &group)
{
    QList<QVariantMap> tracks;
    // Goes down first: the tracks of all subgroups, in key order, then the group's own. A group
    // with subgroups A and B and a file x gives A's tracks, B's tracks, x. Selecting the head
    // therefore lists the whole library.
    for (const QVariant &sub : group.value(QStringLiteral("Groups")).toMap())
        tracks << tracksForGroup(sub.toMap());
    for (const QVariant &t : group.value(QStringLiteral("Files")).toMap())
        tracks << t.toMap();
    return tracks;
}

void QVLibraryTracks::updateGroups()
{
    if (!mGroupsTableView || !library())
        return;
    // While a batch of removals runs the tree is not reloaded; the batch calls this again when it
    // is done.
    if (mShouldUpdateLibraryUI) {
        // The current group and the expanded ones are remembered by path, because the reload makes
        // the old indexes useless.
        const QString selected = mGroupsTableView->currentIndex().data(kQVPathRole).toString();
        QStringList expanded;
        for (int row = 0, rows = mGroupsTableView->numberOfRows(); row < rows; ++row) {
            const QModelIndex i = mGroupsTableView->indexForRow(row);
            if (mGroupsTableView->isExpanded(i))
                expanded << i.data(kQVPathRole).toString();
        }
        // Held from the reload until a row is selected again, so that the passing selection
        // changes don't rebuild the track list.
        mReloadingGroups = true;
        static_cast<QVGroupsItemModel *>(mGroupsModel)
            ->reload(library()->head(), imageNamed(QStringLiteral("library_icon"), QStyle::SP_DirHomeIcon),
                     imageNamed(QStringLiteral("group_icon"), QStyle::SP_DirIcon));
        // The paths were gathered from top to bottom, so a parent is expanded before its subgroups
        // are looked for. Each row is looked up anew, as every expansion moves the rows below it.
        for (const QString &path : expanded)
            if (const int row = rowOfGroupFolder(path); row >= 0)
                mGroupsTableView->expand(mGroupsTableView->indexForRow(row));
        const int row = rowOfGroupFolder(selected);
        // If the group is gone, the library's own row is selected instead.
        mGroupsTableView->selectRow(row >= 0 ? row : 0);
        mReloadingGroups = false;
        // Another group than before: its tracks are the list's now.
        if (row < 0 && !selected.isEmpty())
            updateTracks();
    }
    // Outside the guarded part on purpose of effect: if this selects a row, the selection handler
    // runs and fills the track list.
    if (mGroupsTableView->selectedRow() < 0)
        mGroupsTableView->selectRow(0);
    updateDeleteGroupButton();
}

void QVLibraryTracks::updateGroupButtons()
{
    if (!mAddGroupButton)
        return;
    mAddGroupButton->setEnabled(true);
    const int row = mGroupsTableView->selectedRow();
    // Row 0 is the library itself and -1 means no selection; neither can be deleted.
    mDeleteGroupButton->setEnabled(row != 0 && row != -1);
}

void QVLibraryTracks::updateDeleteGroupButton()
{
    if (mDeleteGroupButton)
        mDeleteGroupButton->setEnabled(mGroupsTableView->selectedRow() >= 1);
}

void QVLibraryTracks::renameGroup(const QVariantMap &group, const QString &name)
{
    // The entry's folder is needed for the checks below; without one the name is refused.
    const OVLFileRef::Ptr folder = refOf(group, "FileRef");
    const QString trimmed = name.trimmed();
    // A name no folder can carry, or one taken in the same parent, is dropped.
    bool usable = folder && !trimmed.isEmpty() && trimmed != QLatin1String(".") && trimmed != QLatin1String("..") &&
                  !trimmed.contains(QLatin1Char('/')) && trimmed != folder->name();
    // Control characters, such as a line break pasted into the field, make the name unusable too.
    for (const QChar c : trimmed)
        if (c.category() == QChar::Other_Control)
            usable = false;
    // Looks for anything of that name beside the group's folder, a file as well as a group.
    if (usable && !QFileInfo::exists(QFileInfo(folder->path()).absolutePath() + QLatin1Char('/') + trimmed))
        library()->setGroupName(group, trimmed);
    // Runs for a refused name too, so that the outline shows the group's real name again instead
    // of the typed one.
    updateGroups();
}

void QVLibraryTracks::addGroup()
{
    if (!library() || !mOwner.window())
        return;
    // Ends an edit still open in the outline before the tree is rebuilt under it.
    mGroupsTableView->endEditing();
    // The empty map stands for the top of the library: the new group is made there, whichever
    // group is selected.
    const std::optional<QVariantMap> group = library()->createGroupWithName(localized("Untitled"), QVariantMap());
    if (!group)
        return;
    // The new group has no row until the outline is reloaded, so this comes before the lookup by
    // path. The row is then selected and opened for editing, for the user to type the name.
    updateGroups();
    const int row = rowOfGroupFolder(groupFolderPath(*group));
    if (row < 0)
        return;
    mGroupsTableView->selectRow(row);
    mGroupsTableView->setFocus();
    mGroupsTableView->edit(mGroupsTableView->indexForRow(row));
}

void QVLibraryTracks::deleteGroups()
{
    if (!mGroupsTableView)
        return;
    mGroupsTableView->endEditing();
    const int row = mGroupsTableView->selectedRow();
    // The library itself is never removed.
    if (row < 1)
        return;
    const QList<QVariantMap> groups = selectedGroups();
    if (groups.isEmpty())
        return;
    mOwner.showWindow();
    // The answer comes back through a callback, so the groups and the row are captured by value as
    // they were when the question was asked.
    mOwner.sheets()->showSheetOnWindow(localized("Are you sure you want to remove the group \"%1\"?")
                          .arg(groups.first().value(QStringLiteral("name")).toString()),
                      localized("The group and its contents will be moved to the trash."),
                      {localized("Remove"), localized("Cancel")}, [this, groups, row](int button) {
                          // The number is the position in the button list above: 0 is Remove, 1 is
                          // Cancel.
                          if (button != 0)
                              return;
                          for (const QVariantMap &group : groups)
                              library()->removeGroup(group);
                          // The row above the deleted one is selected: from row 3 it is row 2.
                          // From row 1 that would be the library itself, so the group that moved
                          // up to row 1 is taken, and row 0 only when no group is left.
                          if (row == 1)
                              mGroupsTableView->selectRow(mGroupsTableView->numberOfRows() >= 2 ? 1 : 0);
                          else
                              mGroupsTableView->selectRow(row - 1);
                      });
}

void QVLibraryTracks::outlineViewShouldDeleteSelectedRows(QVGroupsOutlineView *) { deleteGroups(); }

void QVLibraryTracks::setCurrentTracks(const QList<QVariantMap> &tracks)
{
    // The list is kept here in the order handed to the model, so a position in mCurrentTracks is a
    // row of mTracksModel. libraryFileInfoLoaded depends on the two staying in step.
    mCurrentTracks = tracks;
    if (mTracksModel)
        mTracksModel->setTracks(tracks);
}

QList<QVariantMap> QVLibraryTracks::selectedTracks() const
{
    QList<QVariantMap> tracks;
    if (!mTracksTableView)
        return tracks;
    // The rows are those of the sorted table and are read through the sort model for that reason.
    for (int row : mTracksTableView->selectedRowNumbers())
        tracks << mTracksController->index(row, 0).data(kQVEntryRole).toMap();
    return tracks;
}

QVariantMap QVLibraryTracks::displayKeysForTrack(const QVariantMap &track) const
{
    // What libraryFileInfoLoaded gathered for the track's path; empty if nothing has been loaded
    // for it.
    return mDisplayKeys.value(QVTracksItemModel::trackPath(track));
}

void QVLibraryTracks::updateTracks()
{
    // Refreshes asked for during deleteSelectedTracks end here; it calls again itself once the
    // flag is back.
    if (!mShouldUpdateLibraryUI || !mTracksTableView || !library())
        return;
    QList<QVariantMap> groups = selectedGroups();
    // With no group selected the library's row is chosen, so the list shows all tracks. The flag
    // keeps the selection handler from calling this method again in the middle of its work.
    if (groups.isEmpty()) {
        mReloadingGroups = true;
        mGroupsTableView->selectRow(0);
        mReloadingGroups = false;
        groups = selectedGroups();
    }
    // The selected tracks are remembered by path, since their row numbers mean nothing once the
    // list is replaced and sorted.
    QStringList selected;
    for (const QVariantMap &track : selectedTracks())
        selected << QVTracksItemModel::trackPath(track);
    QList<QVariantMap> tracks;
    for (const QVariantMap &group : groups)
        for (QVariantMap track : tracksForGroup(group)) {
            // The library's entries lack the icon, format and duration found in the meta list, so
            // these are laid over each fresh copy. A display value replaces an entry's value of
            // the same key.
            const QVariantMap keys = mDisplayKeys.value(QVTracksItemModel::trackPath(track));
            for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                track.insert(it.key(), it.value());
            tracks << track;
        }
    setCurrentTracks(tracks);
    QList<int> rows;
    // Tracks that are no longer listed simply drop out of the selection.
    for (int row = 0, n = mTracksController->rowCount(); row < n; ++row)
        if (selected.contains(mTracksController->index(row, 0).data(kQVPathRole).toString()))
            rows << row;
    mTracksTableView->selectRows(rows);
    updateSelectionDescription();
}

void QVLibraryTracks::setSelectionDescription(const QString &text)
{
    mSelectionDescription = text;
    // The text is kept even while there is no bar to show it.
    if (mDescriptionBar)
        mDescriptionBar->setText(text);
}

void QVLibraryTracks::updateSelectionDescription()
{
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.size() > 1) {
        setSelectionDescription(localized("Multiple Selection"));
        return;
    }
    if (tracks.isEmpty()) {
        setSelectionDescription(localized("No Selection"));
        return;
    }
    // The description is looked up by the original, or by the cached file for a track that has no
    // original.
    OVLFileRef::Ptr file = refOf(tracks.first(), "Original");
    if (!file)
        file = refOf(tracks.first(), "Cached");
    if (!file)
        return;
    const std::optional<QVariantMap> meta = library()->getMetaForFile(file);
    // A file without a meta list shows an empty description.
    setSelectionDescription(meta ? meta->value(QStringLiteral("Description")).toString() : QString());
}

void QVLibraryTracks::renameTrack(const QVariantMap &track, const QString &name)
{
    const QString trimmed = name.trimmed();
    // An empty name, one with a slash and the present name are dropped without a message. The
    // track's file paths follow its name, as libraryFileRenamed has to allow for.
    bool usable = !trimmed.isEmpty() && !trimmed.contains(QLatin1Char('/')) &&
                  trimmed != track.value(QStringLiteral("name")).toString();
    for (const QChar c : trimmed)
        if (c.category() == QChar::Other_Control)
            usable = false;
    if (usable)
        library()->setTrackName(track, trimmed);
}

bool QVLibraryTracks::isTrackOpen(const QVariantMap &track) const
{
    // Without this callback there is nobody to ask, and no track counts as open.
    if (!mIsDocumentOpen)
        return false;
    // A document may have been opened from either file of the track, so both paths are asked
    // about.
    for (const char *key : {"Original", "Cached"})
        if (const QString path = pathOfRef(refOf(track, key)); !path.isEmpty() && mIsDocumentOpen(path))
            return true;
    return false;
}

void QVLibraryTracks::deleteTracks()
{
    if (!mTracksTableView)
        return;
    // Done before the selection is read, so that a name still being edited is settled first.
    mTracksTableView->endEditing();
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty())
        return;
    // One open track stops the whole deletion: with five selected and one open, none is removed
    // and the user is told to close it.
    for (const QVariantMap &track : tracks)
        if (isTrackOpen(track)) {
            mOwner.showWindow();
            mOwner.sheets()->showSheetOnWindow(localized("Open Tracks Can Not Be Deleted"),
                              localized("Close the selected tracks before deleting."), {localized("OK")}, nullptr);
            return;
        }
    // Holding Alt skips the question, but not the check for open tracks above.
    if (mOwner.modifiers().testFlag(Qt::AltModifier)) {
        deleteSelectedTracks();
        return;
    }
    mOwner.showWindow();
    mOwner.sheets()->showSheetOnWindow(localized("Are you sure you want to remove the selected tracks?"),
                      localized("The selected tracks will be moved to the trash. Hold Alt to skip this confirmation."),
                      {localized("Remove"), localized("Cancel")}, [this](int button) {
                          if (button == 0)
                              deleteSelectedTracks();
                      });
}

void QVLibraryTracks::tableViewShouldDeleteSelectedRows(QVTrackTableView *) { deleteTracks(); }

void QVLibraryTracks::deleteSelectedTracks()
{
    // Both are read before anything is removed; the rows are needed afterwards to place the
    // selection.
    const QList<int> rows = mTracksTableView->selectedRowNumbers();
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty())
        return;
    // One refresh at the end, not one per track.
    mShouldUpdateLibraryUI = false;
    for (const QVariantMap &track : tracks) {
        // Pending cache work is stopped and listeners are told while the files are still in place;
        // removeFile comes last.
        cancelCachedUpdateForTrack(track);
        emit mOwner.trackWillBeRemoved(track);
        library()->removeFile(track);
    }
    mShouldUpdateLibraryUI = true;
    updateGroups();
    updateTracks();
    // Selects the row above the first removed one: after deleting rows 4 to 6 that is row 3, and
    // after deleting row 0 it is row 0 again.
    const int row = std::max(rows.first() - 1, 0);
    mTracksTableView->selectRows({row});
    // The list may be empty now, and then there is no row to scroll to.
    if (row < mTracksController->rowCount())
        mTracksTableView->scrollTo(mTracksController->index(row, 0));
}

void QVLibraryTracks::cancelCachedUpdateForTrack(const QVariantMap &track)
{
    // Either reference can be null, as a track need not have both files; the null is passed on as
    // it is.
    for (const char *key : {"Original", "Cached"})
        mOwner.cancelCacheUpdateForFile(refOf(track, key));
}

void QVLibraryTracks::removeDocumentsForFile(const QVariantMap &track)
{
    // Goes over every value of the entry and stops the cache update of each one that holds a file
    // reference, whatever its key. Other values convert to null and are skipped.
    for (const QVariant &v : track)
        if (const auto file = v.value<OVLFileRef::Ptr>())
            mOwner.cancelCacheUpdateForFile(file);
}

void QVLibraryTracks::removeDocumentsForGroup(const QVariantMap &group)
{
    // Covers the nested groups as well, since removing a group takes its whole subtree with it.
    for (const QVariant &sub : group.value(QStringLiteral("Groups")).toMap())
        removeDocumentsForGroup(sub.toMap());
    for (const QVariant &t : group.value(QStringLiteral("Files")).toMap())
        removeDocumentsForFile(t.toMap());
}

// Trashes the originals and lets the cached files take their names. It works on the disk behind
// the library's back, so a true result means that the caller must reload the library.
bool QVLibraryTracks::removeOriginals(const QList<QVariantMap> &tracks)
{
    bool changed = false;
    for (const QVariantMap &track : tracks) {
        const OVLFileRef::Ptr original = refOf(track, "Original");
        const OVLFileRef::Ptr meta = refOf(track, "Meta");
        const OVLFileRef::Ptr cached = refOf(track, "Cached");
        if (!original)
            continue;
        const QString originalPath = original->path();
        // Counts as stale when there is no cache maintainer to ask.
        const bool current = mOwner.cacheMaintainer() && mOwner.cacheMaintainer()->isCacheUpToDateForFile(original);
        // mMovieOpens, when set, answers instead of really opening the file.
        const bool opens = mMovieOpens ? mMovieOpens(originalPath) : OVLMovie::initWithPath(originalPath) != nullptr;
        // An original that still plays while its cache is stale is all there is of the
        // current edit: it stays.
        if (!current && opens)
            continue;
        // The cached file takes the original's name with its own extension
        // (base.original.aif and base.cached.m4a give base.original.m4a).
        QString newName = QFileInfo(originalPath).completeBaseName();
        if (cached && !QFileInfo(cached->path()).suffix().isEmpty())
            newName += QLatin1Char('.') + QFileInfo(cached->path()).suffix();
        cancelCachedUpdateForTrack(track);
        emit mOwner.trackWillBeRemoved(track);
        // An empty result means that the file could not be moved to the trash. The track is then
        // left whole: its meta list and cached file are not touched.
        if (plat::trashItem(originalPath).isNull())
            continue;
        if (meta)
            plat::trashItem(meta->path());
        if (cached) {
            const QString cachedPath = cached->path();
            const QString target = QFileInfo(cachedPath).absolutePath() + QLatin1Char('/') + newName;
            // An existing file of that name is not replaced; the cached file then keeps its own
            // name.
            if (!QFileInfo::exists(target))
                QFile::rename(cachedPath, target);
        }
        // Set as soon as an original is in the trash, whether or not the renaming worked, because
        // the library's picture of the disk is out of date either way.
        changed = true;
    }
    return changed;
}

void QVLibraryTracks::deleteOriginal()
{
    if (!mTracksTableView)
        return;
    mTracksTableView->endEditing();
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty())
        return;
    mOwner.showWindow();
    mOwner.sheets()->showSheetOnWindow(
        localized("Are you sure you want to remove the lossless original for the selected tracks?"),
        localized("The selected lossless originals will be moved to the trash."), {localized("Remove"), localized("Cancel")},
        [this, tracks](int button) {
            if (button != 0)
                return;
            // The files were changed directly, so the library has to read its folder again before
            // the lists are refreshed from it.
            if (removeOriginals(tracks))
                library()->reload();
            updateGroups();
            updateTracks();
        });
}

QIcon QVLibraryTracks::iconForExtension(const QVariantMap &track, const QString &extension)
{
    // An empty extension is never stored below, so it finds nothing here and the icon is made from
    // the track's files each time.
    QIcon icon = mFileTypeIcons.value(extension);
    if (!icon.isNull())
        return icon;
    // The icon of a file of that kind in the track, at 16 x 16, kept per extension.
    OVLFileRef::Ptr sample;
    // The loop runs to the end, so when both files match, the original is the one used. With no
    // extension given, any file matches; otherwise case is ignored, and "M4A" matches "m4a".
    for (const char *key : {"Cached", "Original"})
        if (const OVLFileRef::Ptr f = refOf(track, key);
            f && (extension.isEmpty() || QFileInfo(f->path()).suffix().compare(extension, Qt::CaseInsensitive) == 0))
            sample = f;
    if (!sample)
        sample = refOf(track, "Original");
    if (sample)
        icon = QIcon(sample->icon().pixmap(16, 16));
    // The style's plain file icon stands in when the track has no file to ask or its icon gives no
    // picture.
    if (icon.isNull())
        icon = QIcon(QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(16, 16));
    if (!extension.isEmpty() && !icon.isNull())
        mFileTypeIcons.insert(extension, icon);
    return icon;
}

void QVLibraryTracks::libraryFileInfoLoaded(OVLLibraryModel *, const QVariantMap &track)
{
    // Without a meta file on disk there is nothing to show beyond the library's own entry, and
    // what was stored before stays.
    const OVLFileRef::Ptr metaFile = refOf(track, "Meta");
    if (!metaFile || !QFileInfo::exists(metaFile->path()))
        return;
    const std::optional<QVariantMap> meta = library()->getMetaForFile(metaFile);
    if (!meta)
        return;
    const QVariantMap settings = meta->value(QStringLiteral("AudioFileEditorSettings")).toMap();
    // A take that a dead recording left unreadable says so in its list.
    const QString unreadable = meta->value(QStringLiteral("Unreadable")).toString();
    if (settings.isEmpty() && unreadable.isEmpty())
        return;
    const QString path = QVTracksItemModel::trackPath(track);
    // Starts from what is already known for this path, so values that the meta list lacks this
    // time are kept.
    QVariantMap keys = mDisplayKeys.value(path);
    // Written even when empty, so that a mark left by an earlier load is cleared.
    keys.insert(QVTracksItemModel::kUnreadableKey, unreadable);
    if (!unreadable.isEmpty())
        keys.insert(QStringLiteral("fileFormat"), localized("Unreadable"));
    const uint32_t fileType = uint32_t(settings.value(QStringLiteral("EncodeSettings")).toMap().value(QStringLiteral("fileType")).toLongLong());
    QString extension;
    // 0, which is also what missing settings give, means that no type is known. The extension then
    // stays empty, and the icon is taken from the track's own files.
    if (fileType != 0) {
        if (const QString format = OVLAudioFileWriterCatalogue::formatNameForFileType(fileType); !format.isEmpty())
            keys.insert(QStringLiteral("fileFormat"), format);
        extension = OVLAudioFileWriterCatalogue::pathExtensionForFileType(fileType);
    }
    const QIcon icon = iconForExtension(track, extension);
    if (!icon.isNull())
        keys.insert(QStringLiteral("Icon"), icon);
    if (settings.contains(QStringLiteral("duration")))
        keys.insert(QStringLiteral("duration"), settings.value(QStringLiteral("duration")));
    // Kept for later too: updateTracks lays these keys over the entries each time it builds the
    // list.
    mDisplayKeys.insert(path, keys);
    if (mTracksModel) {
        // Updates the rows in place, without a rebuild, so the selection stays. The row counted
        // here is one of the unsorted model, which is what updateTrack takes.
        for (int row = 0; row < mCurrentTracks.size(); ++row)
            if (QVTracksItemModel::trackPath(mCurrentTracks.at(row)) == path) {
                for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                    mCurrentTracks[row].insert(it.key(), it.value());
                mTracksModel->updateTrack(row, mCurrentTracks.at(row));
            }
    }
}

void QVLibraryTracks::libraryFileAdded(OVLLibraryModel *, const QVariantMap &)
{
    // During the import of a library the list is not rebuilt for each file added.
    if (!mOwner.importer()->isImportingLibrary())
        updateTracks();
}

void QVLibraryTracks::libraryFileWillBeRenamed(OVLLibraryModel *, const QVariantMap &track)
{
    // Must happen while the track still has its old paths, under which the cache work was started.
    cancelCachedUpdateForTrack(track);
    const QString path = QVTracksItemModel::trackPath(track);
    // Set afresh for each rename, then noted if the track is selected. Once it is renamed its old
    // path can't be found in the list any more.
    mRenamingSelectedTrack = false;
    for (const QVariantMap &selected : selectedTracks())
        if (QVTracksItemModel::trackPath(selected) == path)
            mRenamingSelectedTrack = true;
}

void QVLibraryTracks::libraryFileRenamed(OVLLibraryModel *library, const QVariantMap &track)
{
    // The row's icon, duration and format are kept by path, and the family's paths have changed.
    libraryFileInfoLoaded(library, track);
    // Comes after the display keys are stored under the new path; the other way round the rebuilt
    // row would lack them.
    updateTracks();
    // updateTracks restores the selection by path and so loses the renamed track. Its new row is
    // added here to those still selected, and the flag is cleared in the same step.
    if (std::exchange(mRenamingSelectedTrack, false) && mTracksTableView) {
        QList<int> rows = mTracksTableView->selectedRowNumbers();
        const QString path = QVTracksItemModel::trackPath(track);
        for (int row = 0, n = mTracksController->rowCount(); row < n; ++row)
            if (mTracksController->index(row, 0).data(kQVPathRole).toString() == path && !rows.contains(row))
                rows << row;
        mTracksTableView->selectRows(rows);
    }
}

void QVLibraryTracks::libraryGroupRenamed(OVLLibraryModel *, const QVariantMap &group)
{
    updateGroups();
    const QString path = groupFolderPath(group);
    // Selecting waits for the next pass of the event loop. The path is captured by value, the row
    // is looked up only then, and the call is dropped if this object is gone by that time.
    QTimer::singleShot(0, this, [this, path] {
        if (const int row = rowOfGroupFolder(path); row >= 0) {
            updateGroups();
            mGroupsTableView->selectRow(row);
        }
    });
}

void QVLibraryTracks::libraryFileRemoved(OVLLibraryModel *, const QVariantMap &track)
{
    // Takes the entry as it was before the removal, as its file references are what name the cache
    // updates to stop.
    removeDocumentsForFile(track);
    updateGroups();
    updateTracks();
}

void QVLibraryTracks::libraryGroupRemoved(OVLLibraryModel *, const QVariantMap &group)
{
    // The removed group's entry still carries its subgroups and files, so the cache updates of all
    // its tracks can be stopped from it.
    removeDocumentsForGroup(group);
    updateGroups();
    updateTracks();
}

void QVLibraryTracks::libraryFileMoved(OVLLibraryModel *library, const QVariantMap &track)
{
    // The move changes the track's paths, so its display keys are stored under the new one before
    // the list is rebuilt.
    libraryFileInfoLoaded(library, track);
    updateGroups();
    updateTracks();
}

bool QVLibraryTracks::containsFile(const QString &path)
{
    if (!library())
        return false;
    const QString top = library()->fileRef()->path();
    // Folds "." and ".." and doubled slashes first, so that the comparison below is made on a
    // plain path.
    const QString clean = QDir::cleanPath(path);
    // The slash added to the library's path keeps a neighbour out: with the library at /a/Lib, the
    // file /a/Lib2/x does not match. Being inside the folder is not enough; the library must also
    // know the file as a track.
    return clean.startsWith(top + QLatin1Char('/')) && library()->infoForFile(OVLFileRef::fileRefWithPath(clean)).has_value();
}

bool QVLibraryTracks::acceptFileAsDropOnRow(const QString &path, int row)
{
    const QVariantMap target = groupAtRow(row);
    const QString targetFolder = groupFolderPath(target);
    // Refuses a drop on no group at all, and refuses folders, as only single files are moved
    // between groups.
    if (targetFolder.isEmpty() || QFileInfo(path).isDir())
        return false;
    // Tracks move into another group only, never onto their own.
    return QFileInfo(path).absolutePath() != targetFolder;
}

bool QVLibraryTracks::isOpenableFile(const QString &path) { return QVLibraryDrops::isOpenableType(path, QVLibrary::openableFileTypes()); }

void QVLibraryTracks::moveFileToGroup(const QString &path, const QModelIndex &group)
{
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
    // Anything the library does not know as a track is ignored here; files from outside come in
    // through addFile.
    const std::optional<QVariantMap> track = file ? library()->infoForFile(file) : std::nullopt;
    if (!track)
        return;
    // Row 0 is the library itself, for which moveFile gets an empty map, as createGroupWithName
    // does for a new group at the top.
    const bool top = mGroupsTableView->rowForIndex(group) == 0;
    const std::optional<QVariantMap> target = findGroup(library()->head(), group.data(kQVPathRole).toString());
    if (!target)
        return;
    library()->moveFile(*track, top ? QVariantMap() : *target);
}

void QVLibraryTracks::addFile(const QString &path)
{
    // A link from outside is added as itself, so that the track takes the name the user dropped;
    // the library copies its file's data. Inside the package the link's file is the track.
    const QFileInfo dropped(path);
    // Empty when the library has no folder reference; a link then counts as coming from outside.
    const QString package = library()->fileRef() ? library()->fileRef()->path() : QString();
    // All three must hold: a link, to an existing file, lying outside the package. The link's own
    // location counts, not that of the file it points to.
    const bool outsideLink =
        dropped.isSymLink() && dropped.isFile() &&
        (package.isEmpty() || !QDir::cleanPath(dropped.absoluteFilePath()).startsWith(package + QLatin1Char('/')));
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path, !outsideLink);
    if (!file)
        return;
    const QList<QVariantMap> groups = selectedGroups();
    // The file goes to the topmost selected group, or to the top of the library when none is
    // selected or the library's row is.
    const bool top = groups.isEmpty() || mGroupsTableView->selectedRow() == 0;
    const OVLFileRef::Ptr added = library()->addFile(file, top ? QVariantMap() : groups.first(), QString());
    // The new track's settings (its format and duration among them) come from an editor that
    // reads it in the background; the list shows them once they are in its meta list.
    if (added && mOwner.opener())
        mOwner.opener()->loadInitialDataForFile(added);
}

// Empty while there is no library.
QString QVLibraryTracks::tableViewContainerExtension() { return library() ? library()->containerFileExtension() : QString(); }

QMimeData *QVLibraryTracks::tableViewMimeDataForSelectedRows(QVTrackTableView *) { return mOwner.exports()->trackDragMimeData(); }

