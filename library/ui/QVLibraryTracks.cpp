// The library window: its views, the groups outline and the track list, the description bar,
// the answers to the library's messages, and the commands on groups, tracks and lossless
// originals.
#include "QVLibrary.h"
#include "QVUtils.h"

#include "OVLAudioFileWriterCatalogue.h"
#include "OVLFileRefIcon.h"
#include "OVLMovie.h"
#include "QVLibraryDrops.h"
#include "QVLibraryItemModels.h"
#include "QVLibraryOpener.h"
#include "QVLibrarySplitView.h"
#include "QVImages.h"
#include "QVPackagedTrack.h"

#include "Defaults.h"
#include "FileManagerAdditions.h"
#include "LocalizedString.h"
#include "OVLFormatters.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

const QString kFrameKey = QStringLiteral("NSWindow Frame Library");
const QString kColumnsKey = QStringLiteral("NSTableView Columns QVTrackTableView");

OVLFileRef::Ptr refOf(const QVariantMap &entry, const char *key) { return entry.value(QLatin1String(key)).value<OVLFileRef::Ptr>(); }

QString pathOfRef(const OVLFileRef::Ptr &ref) { return ref ? ref->path() : QString(); }

QString groupFolderPath(const QVariantMap &group) { return pathOfRef(refOf(group, "FileRef")); }

// The group of that folder in a fresh copy of the tree.
std::optional<QVariantMap> findGroup(const QVariantMap &group, const QString &folderPath)
{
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
    if (!icon.availableSizes().isEmpty())
        return icon;
    return QApplication::style()->standardIcon(fallback);
}

} // namespace

// ---- the window

QWidget *QVLibrary::window()
{
    if (!mWindow && mLibrary && mDefaults)
        loadWindow();
    return mWindow;
}

QAbstractItemModel *QVLibrary::tracksModel() const { return mTracksController; }

void QVLibrary::loadWindow()
{
    if (mMainWindow || !mLibrary)
        return;
    auto *w = new QMainWindow;
    w->setObjectName(QStringLiteral("QVLibrary"));
    auto *central = new QWidget(w);
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The playback controls, the filter and the readouts come here.
    mControlsArea = new QWidget(central);
    mControlsArea->setObjectName(QStringLiteral("mControlsArea"));
    auto *controls = new QHBoxLayout(mControlsArea);
    controls->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mControlsArea);

    mSplitView = new QVLibrarySplitView(central);
    auto *groupsPane = new QWidget(mSplitView);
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
    mTracksTableView = new QVTrackTableView(mSplitView);
    mTracksTableView->setObjectName(QStringLiteral("mTracksTableView"));
    mSplitView->addWidget(groupsPane);
    mSplitView->addWidget(mTracksTableView);
    mSplitView->setStretchFactor(0, 0);
    mSplitView->setStretchFactor(1, 1);
    mSplitView->setSizes({kGroupsDefaultWidth, 520});
    layout->addWidget(mSplitView, 1);

    mDescriptionBar = new QLabel(central);
    mDescriptionBar->setObjectName(QStringLiteral("mDescriptionBar"));
    mDescriptionBar->setContentsMargins(8, 3, 8, 3);
    mDescriptionBar->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(mDescriptionBar);
    loadExportBar(central);
    w->setCentralWidget(central);

    mLibraryMenu = w->menuBar()->addMenu(localized("Library"));
    mLibraryMenu->setObjectName(QStringLiteral("libraryMenu"));
    mAddGroupAction = mLibraryMenu->addAction(localized("New Group"), this, &QVLibrary::addGroup);
    mAddGroupAction->setObjectName(QStringLiteral("addGroup"));
    mAddGroupAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    mDeleteAction = mLibraryMenu->addAction(localized("Delete"), this, [this] {
        // The list with the focus decides what goes.
        if (mGroupsTableView->hasFocus())
            deleteGroups();
        else
            deleteTracks();
    });
    mDeleteAction->setObjectName(QStringLiteral("delete"));
    mDeleteOriginalAction = mLibraryMenu->addAction(localized("Remove Original Lossless"), this, &QVLibrary::deleteOriginal);
    mDeleteOriginalAction->setObjectName(QStringLiteral("deleteOriginal"));
    connect(mLibraryMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction *item : mLibraryMenu->actions())
            validateMenuItem(item);
    });
    mTracksTableView->setContextMenu(mLibraryMenu);
    addExportCommands();

    connect(mAddGroupButton, &QPushButton::clicked, this, &QVLibrary::addGroup);
    connect(mDeleteGroupButton, &QPushButton::clicked, this, &QVLibrary::deleteGroups);

    mMainWindow = w;
    if (!mWindow)
        mWindow = w;
    awakeFromNib();
    loadPlayback();
    loadLayout();
}

void QVLibrary::loadPlayback()
{
    mPlayback = new QVLibraryPlayback(this, mLibrary.get(), this);
    mControlsArea->layout()->addWidget(mPlayback->controlsView());

    // The filter is the list's; the playing track shows its indicator instead of its icon.
    connect(mPlayback, &QVLibraryPlayback::filterChanged, this, [this](const QString &filter) {
        if (filter.isEmpty())
            mTracksController->setFilter(nullptr);
        else
            mTracksController->setFilter([filter](const QVariantMap &track) {
                return QVLibraryPlayback::trackMatchesFilter(track, filter);
            });
    });
    QVLibraryPlayback *playback = mPlayback;
    mTracksModel->iconOverride = [playback](const QVariantMap &track) {
        const QString name = playback->iconForTrack(track);
        const QImage picture = name.isEmpty() ? QImage() : QVImages::imageNamed(name);
        return picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture));
    };
    connect(mPlayback, &QVLibraryPlayback::trackIconChanged, this, [this](const QVariantMap &track) {
        mTracksModel->iconChanged(QVTracksItemModel::trackPath(track));
    });
    // A track leaving the library stops playing first.
    connect(this, &QVLibrary::trackWillBeRemoved, mPlayback, [playback](const QVariantMap &track) {
        playback->releaseFile(track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>(),
                              track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>());
    });
    // An arrow key let go ends its hold as a button's release does.
    mTracksTableView->installEventFilter(this);

    mLibraryMenu->addSeparator();
    mEditAction = mLibraryMenu->addAction(localized("Edit"), this, [this] {
        if (mOpener)
            mOpener->editTracks(selectedTracks());
    });
    mEditAction->setObjectName(QStringLiteral("editTracks"));
    mShareAction = mLibraryMenu->addAction(localized("Share..."), this, [this] {
        const QList<QVariantMap> tracks = selectedTracks();
        if (tracks.size() == 1)
            shareTrack(tracks.first());
    });
    mShareAction->setObjectName(QStringLiteral("shareTracks"));
    mLibraryMenu->addSeparator();
    for (QAction *action : mPlayback->actions()) {
        mLibraryMenu->addAction(action);
        // The window's keys reach them wherever its focus is.
        action->setShortcutContext(Qt::WindowShortcut);
    }
    if (mOpener)
        setOpener(mOpener);
}

void QVLibrary::setOpener(QVLibraryOpener *opener)
{
    mOpener = opener;
    if (!opener || !mMainWindow)
        return;
    opener->setWindow(mMainWindow);
    QPointer<QVLibraryPlayback> playback = mPlayback;
    opener->setPlaybackReleaser([playback](const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &cached) {
        if (playback)
            playback->releaseFile(original, cached);
    });
    std::weak_ptr<int> alive = mLifeToken;
    opener->setSelectedGroupProvider([this, alive]() -> std::optional<QVariantMap> {
        if (!alive.lock())
            return std::nullopt;
        const QList<QVariantMap> groups = selectedGroups();
        if (groups.isEmpty())
            return std::nullopt;
        return groups.first();
    });
}

QList<QVariantMap> QVLibrary::arrangedTracks() const
{
    QList<QVariantMap> tracks;
    if (!mTracksController)
        return tracks;
    for (int row = 0; row < mTracksController->rowCount(); ++row)
        tracks << mTracksController->index(row, 0).data(kQVEntryRole).toMap();
    return tracks;
}

void QVLibrary::tableViewShouldOpenSelectedRows(QVTrackTableView *)
{
    if (mOpener)
        mOpener->editTracks(selectedTracks());
}

void QVLibrary::tableViewDoubleClicked(QVTrackTableView *view, int column, int row)
{
    (void)column;
    if (row >= 0)
        tableViewShouldOpenSelectedRows(view);
}

bool QVLibrary::tableViewKeyDown(QVTrackTableView *, QKeyEvent *event)
{
    return mPlayback && mPlayback->tableViewKeyDown(event->key());
}

bool QVLibrary::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mTracksTableView && mPlayback && event->type() == QEvent::KeyRelease) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!key->isAutoRepeat() && key->key() == Qt::Key_Left)
            mPlayback->prevTrack(QVLibraryPlayback::ControlEvent::Release);
        else if (!key->isAutoRepeat() && key->key() == Qt::Key_Right)
            mPlayback->nextTrack(QVLibraryPlayback::ControlEvent::Release);
    }
    return QObject::eventFilter(watched, event);
}

void QVLibrary::awakeFromNib()
{
    mGroupsTableView->setDelegate(this);
    mTracksTableView->setDelegate(this);
    QPalette palette = mGroupsTableView->palette();
    palette.setColor(QPalette::Base, QColor::fromRgbF(0.83f, 0.85f, 0.89f, 1.0f));
    mGroupsTableView->setPalette(palette);

    auto *groups = new QVGroupsItemModel(this);
    groups->rename = [this](const QVariantMap &group, const QString &name) { renameGroup(group, name); };
    mGroupsModel = groups;
    mGroupsTableView->setModel(mGroupsModel);
    connect(mGroupsTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!mReloadingGroups) {
            updateTracks();
            updateDeleteGroupButton();
            updateGroupButtons();
        }
    });

    mTracksModel = new QVTracksItemModel(this);
    mTracksModel->rename = [this](const QVariantMap &track, const QString &name) { renameTrack(track, name); };
    mTracksController = new QVTracksSortModel(this);
    mTracksController->setSourceModel(mTracksModel);
    mTracksTableView->setModel(mTracksController);
    connect(mTracksTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        updateSelectionDescription();
        emit trackSelectionChanged();
    });

    plat::Defaults &defaults = *mDefaults;
    const QVariant columns = defaults.value(kColumnsKey);
    if (columns.typeId() != QMetaType::QByteArray || !mTracksTableView->horizontalHeader()->restoreState(columns.toByteArray())) {
        mTracksTableView->setColumnWidth(QVTracksItemModel::Name, 180);
        mTracksTableView->setColumnWidth(QVTracksItemModel::Date, 150);
        mTracksTableView->setColumnWidth(QVTracksItemModel::Duration, 80);
    }
    setSortDescriptors(mPendingSort.isEmpty() ? QList<QVSortDescriptor>{{QStringLiteral("creationDate"), true}} : mPendingSort);
    const QVariant frame = defaults.value(kFrameKey);
    if (frame.typeId() != QMetaType::QByteArray || !mMainWindow->restoreGeometry(frame.toByteArray())) {
        // Placed, not left to the window manager, which would push it into a free corner of the
        // screen, up against its edges.
        mMainWindow->resize(760, 460);
        mOpensAtDefaultFrame = true;
        QVUtils::centreOnScreen(mMainWindow);
    } else {
        mMainWindow->setGeometry(QVUtils::frameOnScreen(mMainWindow->geometry()));
    }

    updateGroups();
    updateTracks();
    updateGroupButtons();
    updateDeleteGroupButton();
    updateSelectionDescription();
    QString title = mLibrary->fileRef()->displayName();
    if (title.endsWith(QLatin1String(".qvpl"), Qt::CaseInsensitive))
        title.chop(5);
    mMainWindow->setWindowTitle(title);
}

void QVLibrary::persistWindowFrame()
{
    if (!mMainWindow || !mDefaults)
        return;
    mDefaults->setValue(kFrameKey, mMainWindow->saveGeometry());
    mDefaults->setValue(kColumnsKey, mTracksTableView->horizontalHeader()->saveState());
}

void QVLibrary::showWindow()
{
    if (!window() || !mMainWindow)
        return;
    const bool first = !mHasBeenShown;
    if (first)
        firstShowing();
    mHasBeenShown = true;
    mMainWindow->show();
    // The panes have their widths only once the window is laid out on the screen.
    if (first)
        fitWindowToMinimumWidth();
    mMainWindow->raise();
    mMainWindow->activateWindow();
}

void QVLibrary::cancelCacheUpdateForFile(const OVLFileRef::Ptr &file)
{
    if (mCacheMaintainer && file)
        mCacheMaintainer->cancelUpdateForFile(file);
}

// ---- sort order

QList<QVSortDescriptor> QVLibrary::sortDescriptors() const
{
    if (!mTracksController || mTracksController->sortColumn() < 0)
        return mPendingSort;
    const QString key = QVTracksItemModel::keyOfColumn(mTracksController->sortColumn());
    if (key.isEmpty())
        return mPendingSort;
    return {{key, mTracksController->sortOrder() == Qt::AscendingOrder}};
}

void QVLibrary::setSortDescriptors(const QList<QVSortDescriptor> &descriptors)
{
    mPendingSort = descriptors;
    if (!mTracksTableView || descriptors.isEmpty())
        return;
    const int column = QVTracksItemModel::columnOfKey(descriptors.first().key);
    if (column >= 0)
        mTracksTableView->sortByColumn(column, descriptors.first().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

// ---- groups

QVariantMap QVLibrary::groupAtRow(int row) const
{
    if (!mGroupsTableView)
        return {};
    return mGroupsTableView->indexForRow(row).data(kQVEntryRole).toMap();
}

int QVLibrary::rowOfGroupFolder(const QString &folderPath) const
{
    if (!mGroupsTableView || folderPath.isEmpty())
        return -1;
    for (int row = 0, rows = mGroupsTableView->numberOfRows(); row < rows; ++row)
        if (mGroupsTableView->indexForRow(row).data(kQVPathRole).toString() == folderPath)
            return row;
    return -1;
}

QList<QVariantMap> QVLibrary::groups() const
{
    QList<QVariantMap> list;
    if (!mLibrary)
        return list;
    const QVariantMap head = mLibrary->head();
    list << head;
    for (const QVariant &g : head.value(QStringLiteral("Groups")).toMap())
        list << g.toMap();
    return list;
}

QList<QVariantMap> QVLibrary::selectedGroups() const
{
    QList<QVariantMap> list;
    if (!mGroupsTableView || !mLibrary)
        return list;
    const QVariantMap head = mLibrary->head();
    QList<QPair<int, QString>> rows;
    for (const QModelIndex &i : mGroupsTableView->selectionModel()->selectedRows())
        rows << qMakePair(mGroupsTableView->rowForIndex(i), i.data(kQVPathRole).toString());
    std::sort(rows.begin(), rows.end());
    for (const auto &[row, path] : rows)
        if (auto group = findGroup(head, path))
            list << *group;
    return list;
}

QList<QVariantMap> QVLibrary::tracksForGroup(const QVariantMap &group)
{
    QList<QVariantMap> tracks;
    for (const QVariant &sub : group.value(QStringLiteral("Groups")).toMap())
        tracks << tracksForGroup(sub.toMap());
    for (const QVariant &t : group.value(QStringLiteral("Files")).toMap())
        tracks << t.toMap();
    return tracks;
}

void QVLibrary::updateGroups()
{
    if (!mGroupsTableView || !mLibrary)
        return;
    if (mShouldUpdateLibraryUI) {
        const QString selected = mGroupsTableView->currentIndex().data(kQVPathRole).toString();
        QStringList expanded;
        for (int row = 0, rows = mGroupsTableView->numberOfRows(); row < rows; ++row) {
            const QModelIndex i = mGroupsTableView->indexForRow(row);
            if (mGroupsTableView->isExpanded(i))
                expanded << i.data(kQVPathRole).toString();
        }
        mReloadingGroups = true;
        static_cast<QVGroupsItemModel *>(mGroupsModel)
            ->reload(mLibrary->head(), imageNamed(QStringLiteral("library_icon"), QStyle::SP_DirHomeIcon),
                     imageNamed(QStringLiteral("group_icon"), QStyle::SP_DirIcon));
        for (const QString &path : expanded)
            if (const int row = rowOfGroupFolder(path); row >= 0)
                mGroupsTableView->expand(mGroupsTableView->indexForRow(row));
        const int row = rowOfGroupFolder(selected);
        mGroupsTableView->selectRow(row >= 0 ? row : 0);
        mReloadingGroups = false;
        // Another group than before: its tracks are the list's now.
        if (row < 0 && !selected.isEmpty())
            updateTracks();
    }
    if (mGroupsTableView->selectedRow() < 0)
        mGroupsTableView->selectRow(0);
    updateDeleteGroupButton();
}

void QVLibrary::updateGroupButtons()
{
    if (!mAddGroupButton)
        return;
    mAddGroupButton->setEnabled(true);
    const int row = mGroupsTableView->selectedRow();
    mDeleteGroupButton->setEnabled(row != 0 && row != -1);
}

void QVLibrary::updateDeleteGroupButton()
{
    if (mDeleteGroupButton)
        mDeleteGroupButton->setEnabled(mGroupsTableView->selectedRow() >= 1);
}

void QVLibrary::renameGroup(const QVariantMap &group, const QString &name)
{
    const OVLFileRef::Ptr folder = refOf(group, "FileRef");
    const QString trimmed = name.trimmed();
    // A name no folder can carry, or one taken in the same parent, is dropped.
    bool usable = folder && !trimmed.isEmpty() && trimmed != QLatin1String(".") && trimmed != QLatin1String("..") &&
                  !trimmed.contains(QLatin1Char('/')) && trimmed != folder->name();
    for (const QChar c : trimmed)
        if (c.category() == QChar::Other_Control)
            usable = false;
    if (usable && !QFileInfo::exists(QFileInfo(folder->path()).absolutePath() + QLatin1Char('/') + trimmed))
        mLibrary->setGroupName(group, trimmed);
    updateGroups();
}

void QVLibrary::addGroup()
{
    if (!mLibrary || !window())
        return;
    mGroupsTableView->endEditing();
    const std::optional<QVariantMap> group = mLibrary->createGroupWithName(localized("Untitled"), QVariantMap());
    if (!group)
        return;
    updateGroups();
    const int row = rowOfGroupFolder(groupFolderPath(*group));
    if (row < 0)
        return;
    mGroupsTableView->selectRow(row);
    mGroupsTableView->setFocus();
    mGroupsTableView->edit(mGroupsTableView->indexForRow(row));
}

void QVLibrary::deleteGroups()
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
    showWindow();
    showSheetOnWindow(localized("Are you sure you want to remove the group \"%1\"?")
                          .arg(groups.first().value(QStringLiteral("name")).toString()),
                      localized("The group and its contents will be moved to the trash."),
                      {localized("Remove"), localized("Cancel")}, [this, groups, row](int button) {
                          if (button != 0)
                              return;
                          for (const QVariantMap &group : groups)
                              mLibrary->removeGroup(group);
                          if (row == 1)
                              mGroupsTableView->selectRow(mGroupsTableView->numberOfRows() >= 2 ? 1 : 0);
                          else
                              mGroupsTableView->selectRow(row - 1);
                      });
}

void QVLibrary::outlineViewShouldDeleteSelectedRows(QVGroupsOutlineView *) { deleteGroups(); }

// ---- tracks

void QVLibrary::setCurrentTracks(const QList<QVariantMap> &tracks)
{
    mCurrentTracks = tracks;
    if (mTracksModel)
        mTracksModel->setTracks(tracks);
}

QList<QVariantMap> QVLibrary::selectedTracks() const
{
    QList<QVariantMap> tracks;
    if (!mTracksTableView)
        return tracks;
    for (int row : mTracksTableView->selectedRowNumbers())
        tracks << mTracksController->index(row, 0).data(kQVEntryRole).toMap();
    return tracks;
}

QVariantMap QVLibrary::displayKeysForTrack(const QVariantMap &track) const
{
    return mDisplayKeys.value(QVTracksItemModel::trackPath(track));
}

void QVLibrary::updateTracks()
{
    if (!mShouldUpdateLibraryUI || !mTracksTableView || !mLibrary)
        return;
    QList<QVariantMap> groups = selectedGroups();
    if (groups.isEmpty()) {
        mReloadingGroups = true;
        mGroupsTableView->selectRow(0);
        mReloadingGroups = false;
        groups = selectedGroups();
    }
    QStringList selected;
    for (const QVariantMap &track : selectedTracks())
        selected << QVTracksItemModel::trackPath(track);
    QList<QVariantMap> tracks;
    for (const QVariantMap &group : groups)
        for (QVariantMap track : tracksForGroup(group)) {
            const QVariantMap keys = mDisplayKeys.value(QVTracksItemModel::trackPath(track));
            for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                track.insert(it.key(), it.value());
            tracks << track;
        }
    setCurrentTracks(tracks);
    QList<int> rows;
    for (int row = 0, n = mTracksController->rowCount(); row < n; ++row)
        if (selected.contains(mTracksController->index(row, 0).data(kQVPathRole).toString()))
            rows << row;
    mTracksTableView->selectRows(rows);
    updateSelectionDescription();
}

void QVLibrary::setSelectionDescription(const QString &text)
{
    mSelectionDescription = text;
    if (mDescriptionBar)
        mDescriptionBar->setText(text);
}

void QVLibrary::updateSelectionDescription()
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
    OVLFileRef::Ptr file = refOf(tracks.first(), "Original");
    if (!file)
        file = refOf(tracks.first(), "Cached");
    if (!file)
        return;
    const std::optional<QVariantMap> meta = mLibrary->getMetaForFile(file);
    setSelectionDescription(meta ? meta->value(QStringLiteral("Description")).toString() : QString());
}

void QVLibrary::renameTrack(const QVariantMap &track, const QString &name)
{
    const QString trimmed = name.trimmed();
    bool usable = !trimmed.isEmpty() && !trimmed.contains(QLatin1Char('/')) &&
                  trimmed != track.value(QStringLiteral("name")).toString();
    for (const QChar c : trimmed)
        if (c.category() == QChar::Other_Control)
            usable = false;
    if (usable)
        mLibrary->setTrackName(track, trimmed);
}

bool QVLibrary::isTrackOpen(const QVariantMap &track) const
{
    if (!mIsDocumentOpen)
        return false;
    for (const char *key : {"Original", "Cached"})
        if (const QString path = pathOfRef(refOf(track, key)); !path.isEmpty() && mIsDocumentOpen(path))
            return true;
    return false;
}

void QVLibrary::deleteTracks()
{
    if (!mTracksTableView)
        return;
    mTracksTableView->endEditing();
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty())
        return;
    for (const QVariantMap &track : tracks)
        if (isTrackOpen(track)) {
            showWindow();
            showSheetOnWindow(localized("Open Tracks Can Not Be Deleted"),
                              localized("Close the selected tracks before deleting."), {localized("OK")}, nullptr);
            return;
        }
    if (modifiers().testFlag(Qt::AltModifier)) {
        deleteSelectedTracks();
        return;
    }
    showWindow();
    showSheetOnWindow(localized("Are you sure you want to remove the selected tracks?"),
                      localized("The selected tracks will be moved to the trash. Hold Alt to skip this confirmation."),
                      {localized("Remove"), localized("Cancel")}, [this](int button) {
                          if (button == 0)
                              deleteSelectedTracks();
                      });
}

void QVLibrary::tableViewShouldDeleteSelectedRows(QVTrackTableView *) { deleteTracks(); }

void QVLibrary::deleteSelectedTracks()
{
    const QList<int> rows = mTracksTableView->selectedRowNumbers();
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty())
        return;
    // One refresh at the end, not one per track.
    mShouldUpdateLibraryUI = false;
    for (const QVariantMap &track : tracks) {
        cancelCachedUpdateForTrack(track);
        emit trackWillBeRemoved(track);
        mLibrary->removeFile(track);
    }
    mShouldUpdateLibraryUI = true;
    updateGroups();
    updateTracks();
    const int row = std::max(rows.first() - 1, 0);
    mTracksTableView->selectRows({row});
    if (row < mTracksController->rowCount())
        mTracksTableView->scrollTo(mTracksController->index(row, 0));
}

void QVLibrary::cancelCachedUpdateForTrack(const QVariantMap &track)
{
    for (const char *key : {"Original", "Cached"})
        cancelCacheUpdateForFile(refOf(track, key));
}

void QVLibrary::removeDocumentsForFile(const QVariantMap &track)
{
    for (const QVariant &v : track)
        if (const auto file = v.value<OVLFileRef::Ptr>())
            cancelCacheUpdateForFile(file);
}

void QVLibrary::removeDocumentsForGroup(const QVariantMap &group)
{
    for (const QVariant &sub : group.value(QStringLiteral("Groups")).toMap())
        removeDocumentsForGroup(sub.toMap());
    for (const QVariant &t : group.value(QStringLiteral("Files")).toMap())
        removeDocumentsForFile(t.toMap());
}

void QVLibrary::deleteOriginal()
{
    if (!mTracksTableView)
        return;
    mTracksTableView->endEditing();
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty())
        return;
    showWindow();
    showSheetOnWindow(
        localized("Are you sure you want to remove the lossless original for the selected tracks?"),
        localized("The selected lossless originals will be moved to the trash."), {localized("Remove"), localized("Cancel")},
        [this, tracks](int button) {
            if (button != 0)
                return;
            bool changed = false;
            for (const QVariantMap &track : tracks) {
                const OVLFileRef::Ptr original = refOf(track, "Original");
                const OVLFileRef::Ptr meta = refOf(track, "Meta");
                const OVLFileRef::Ptr cached = refOf(track, "Cached");
                if (!original)
                    continue;
                const QString originalPath = original->path();
                const bool current = mCacheMaintainer && mCacheMaintainer->isCacheUpToDateForFile(original);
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
                emit trackWillBeRemoved(track);
                if (plat::trashItem(originalPath).isNull())
                    continue;
                if (meta)
                    plat::trashItem(meta->path());
                if (cached) {
                    const QString cachedPath = cached->path();
                    const QString target = QFileInfo(cachedPath).absolutePath() + QLatin1Char('/') + newName;
                    if (!QFileInfo::exists(target))
                        QFile::rename(cachedPath, target);
                }
                changed = true;
            }
            if (changed)
                mLibrary->reload();
            updateGroups();
            updateTracks();
        });
}

void QVLibrary::validateMenuItem(QAction *item) const
{
    if (!item)
        return;
    const QString action = item->objectName();
    const QList<QVariantMap> tracks = selectedTracks();
    const bool single = tracks.size() == 1;
    if (action == QLatin1String("saveOriginal")) {
        item->setEnabled(single);
    } else if (action == QLatin1String("deleteOriginal")) {
        const QString title = localized("Remove Original Lossless");
        bool enabled = false;
        qint64 size = 0;
        if (single) {
            const OVLFileRef::Ptr original = refOf(tracks.first(), "Original");
            const OVLFileRef::Ptr cached = refOf(tracks.first(), "Cached");
            enabled = original && cached && mCacheMaintainer && mCacheMaintainer->isCacheUpToDateForFile(original);
            if (enabled)
                size = QFileInfo(original->path()).size();
        }
        item->setEnabled(enabled);
        item->setText(size > 0 ? title + QStringLiteral(" (%1)...").arg(OVLByteCountFormatter().stringForObjectValue(size))
                               : title);
    } else if (action == QLatin1String("editTracks")) {
        item->setEnabled(!tracks.isEmpty() && mOpener);
    } else if (action == QLatin1String("shareTracks")) {
        item->setEnabled(single && !isTrackOpen(tracks.first()));
    } else if (action == QLatin1String("saveToFolder")) {
        bool open = false;
        for (const QVariantMap &track : tracks)
            open = open || isTrackOpen(track);
        item->setEnabled(!tracks.isEmpty() && !open);
    } else {
        item->setEnabled(true);
    }
}

// ---- sheets

void QVLibrary::showSheetOnWindow(const QString &message, const QString &informative, const QStringList &buttons,
                                  std::function<void(int)> didEnd)
{
    if (mSheet)
        return;
    auto *sheet = new QMessageBox(QMessageBox::Warning, localized("Library"), message, QMessageBox::NoButton, mMainWindow);
    sheet->setObjectName(QStringLiteral("QVLibrarySheet"));
    sheet->setInformativeText(informative);
    QList<QAbstractButton *> added;
    for (int i = 0; i < buttons.size(); ++i) {
        QPushButton *b = sheet->addButton(buttons.at(i), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        added << b;
        if (i == 0)
            sheet->setDefaultButton(b);
    }
    if (added.size() > 1)
        sheet->setEscapeButton(added.last());
    sheet->setWindowModality(mMainWindow ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QMessageBox::finished, this, [sheet, added, didEnd] {
        const int button = int(added.indexOf(sheet->clickedButton()));
        if (didEnd)
            didEnd(button < 0 ? int(added.size()) - 1 : button);
    });
    mSheet = sheet;
    sheet->open();
}

// ---- the library's messages

void QVLibrary::libraryFileInfoLoaded(OVLLibraryModel *, const QVariantMap &track)
{
    const OVLFileRef::Ptr metaFile = refOf(track, "Meta");
    if (!metaFile || !QFileInfo::exists(metaFile->path()))
        return;
    const std::optional<QVariantMap> meta = mLibrary->getMetaForFile(metaFile);
    if (!meta)
        return;
    const QVariantMap settings = meta->value(QStringLiteral("AudioFileEditorSettings")).toMap();
    if (settings.isEmpty())
        return;
    const QString path = QVTracksItemModel::trackPath(track);
    QVariantMap keys = mDisplayKeys.value(path);
    const uint32_t fileType = uint32_t(settings.value(QStringLiteral("EncodeSettings")).toMap().value(QStringLiteral("fileType")).toLongLong());
    QString extension;
    if (fileType != 0) {
        if (const QString format = OVLAudioFileWriterCatalogue::formatNameForFileType(fileType); !format.isEmpty())
            keys.insert(QStringLiteral("fileFormat"), format);
        extension = OVLAudioFileWriterCatalogue::pathExtensionForFileType(fileType);
    }
    QIcon icon = mFileTypeIcons.value(extension);
    if (icon.isNull()) {
        // The icon of a file of that kind in the track, at 16 x 16, kept per extension.
        OVLFileRef::Ptr sample;
        for (const char *key : {"Cached", "Original"})
            if (const OVLFileRef::Ptr f = refOf(track, key);
                f && (extension.isEmpty() || QFileInfo(f->path()).suffix().compare(extension, Qt::CaseInsensitive) == 0))
                sample = f;
        if (!sample)
            sample = refOf(track, "Original");
        if (sample)
            icon = QIcon(sample->icon().pixmap(16, 16));
        if (icon.isNull())
            icon = QIcon(QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(16, 16));
        if (!extension.isEmpty() && !icon.isNull())
            mFileTypeIcons.insert(extension, icon);
    }
    if (!icon.isNull())
        keys.insert(QStringLiteral("Icon"), icon);
    if (settings.contains(QStringLiteral("duration")))
        keys.insert(QStringLiteral("duration"), settings.value(QStringLiteral("duration")));
    mDisplayKeys.insert(path, keys);
    if (mTracksModel) {
        for (int row = 0; row < mCurrentTracks.size(); ++row)
            if (QVTracksItemModel::trackPath(mCurrentTracks.at(row)) == path) {
                for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                    mCurrentTracks[row].insert(it.key(), it.value());
                mTracksModel->updateTrack(row, mCurrentTracks.at(row));
            }
    }
}

void QVLibrary::libraryFileAdded(OVLLibraryModel *, const QVariantMap &)
{
    if (!mIsImporting)
        updateTracks();
}

void QVLibrary::libraryFileWillBeRenamed(OVLLibraryModel *, const QVariantMap &track)
{
    cancelCachedUpdateForTrack(track);
    const QString path = QVTracksItemModel::trackPath(track);
    mRenamingSelectedTrack = false;
    for (const QVariantMap &selected : selectedTracks())
        if (QVTracksItemModel::trackPath(selected) == path)
            mRenamingSelectedTrack = true;
}

void QVLibrary::libraryFileRenamed(OVLLibraryModel *library, const QVariantMap &track)
{
    // The row's icon, duration and format are kept by path, and the family's paths have changed.
    libraryFileInfoLoaded(library, track);
    updateTracks();
    if (std::exchange(mRenamingSelectedTrack, false) && mTracksTableView) {
        QList<int> rows = mTracksTableView->selectedRowNumbers();
        const QString path = QVTracksItemModel::trackPath(track);
        for (int row = 0, n = mTracksController->rowCount(); row < n; ++row)
            if (mTracksController->index(row, 0).data(kQVPathRole).toString() == path && !rows.contains(row))
                rows << row;
        mTracksTableView->selectRows(rows);
    }
}

void QVLibrary::libraryGroupRenamed(OVLLibraryModel *, const QVariantMap &group)
{
    updateGroups();
    const QString path = groupFolderPath(group);
    QTimer::singleShot(0, this, [this, path] {
        if (const int row = rowOfGroupFolder(path); row >= 0) {
            updateGroups();
            mGroupsTableView->selectRow(row);
        }
    });
}

void QVLibrary::libraryFileRemoved(OVLLibraryModel *, const QVariantMap &track)
{
    removeDocumentsForFile(track);
    updateGroups();
    updateTracks();
}

void QVLibrary::libraryGroupRemoved(OVLLibraryModel *, const QVariantMap &group)
{
    removeDocumentsForGroup(group);
    updateGroups();
    updateTracks();
}

void QVLibrary::libraryFileMoved(OVLLibraryModel *library, const QVariantMap &track)
{
    libraryFileInfoLoaded(library, track);
    updateGroups();
    updateTracks();
}

// ---- drops

bool QVLibrary::containsFile(const QString &path)
{
    if (!mLibrary)
        return false;
    const QString top = mLibrary->fileRef()->path();
    const QString clean = QDir::cleanPath(path);
    return clean.startsWith(top + QLatin1Char('/')) && mLibrary->infoForFile(OVLFileRef::fileRefWithPath(clean)).has_value();
}

bool QVLibrary::acceptFileAsDropOnRow(const QString &path, int row)
{
    const QVariantMap target = groupAtRow(row);
    const QString targetFolder = groupFolderPath(target);
    if (targetFolder.isEmpty() || QFileInfo(path).isDir())
        return false;
    // Tracks move into another group only, never onto their own.
    return QFileInfo(path).absolutePath() != targetFolder;
}

bool QVLibrary::isOpenableFile(const QString &path) { return QVLibraryDrops::isOpenableType(path, openableFileTypes()); }

void QVLibrary::moveFileToGroup(const QString &path, const QModelIndex &group)
{
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
    const std::optional<QVariantMap> track = file ? mLibrary->infoForFile(file) : std::nullopt;
    if (!track)
        return;
    const bool top = mGroupsTableView->rowForIndex(group) == 0;
    const std::optional<QVariantMap> target = findGroup(mLibrary->head(), group.data(kQVPathRole).toString());
    if (!target)
        return;
    mLibrary->moveFile(*track, top ? QVariantMap() : *target);
}

void QVLibrary::addFile(const QString &path)
{
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
    if (!file)
        return;
    const QList<QVariantMap> groups = selectedGroups();
    const bool top = groups.isEmpty() || mGroupsTableView->selectedRow() == 0;
    mLibrary->addFile(file, top ? QVariantMap() : groups.first(), QString());
}

QString QVLibrary::tableViewContainerExtension() { return mLibrary ? mLibrary->containerFileExtension() : QString(); }

QMimeData *QVLibrary::tableViewMimeDataForSelectedRows(QVTrackTableView *) { return trackDragMimeData(); }
