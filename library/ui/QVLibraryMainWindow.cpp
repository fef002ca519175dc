// The library window: its frame, its menu and the wiring of the lists, playback and the export
// bar, the sheets on it, and the state of the menu's commands.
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

// Read by awakeFromNib() and written by persistWindowFrame(). Both must use the same key, or a
// saved frame is never found again.
const QString kFrameKey = QStringLiteral("NSWindow Frame Library");

// A key that is absent, or that holds some other type, yields a null pointer, so callers test the
// result before using it.
OVLFileRef::Ptr refOf(const QVariantMap &entry, const char *key) { return entry.value(QLatin1String(key)).value<OVLFileRef::Ptr>(); }

} // namespace

// ---- the window

QWidget *QVLibrary::window()
{
    // The window is built on the first request. Without a library or defaults the result stays
    // null, and a later call tries again. The check on mDefaults matters because awakeFromNib()
    // dereferences it.
    if (!mWindow && mLibrary && mDefaults)
        loadWindow();
    return mWindow;
}

// This is the sorting and filtering model, so its rows are the rows as shown and not those of
// itemModel().
QAbstractItemModel *QVLibrary::tracksModel() const { return mTracks->sortModel(); }

// Builds the views and the menu first, then runs the three steps that fill and rearrange them. A
// second call returns at once, because mMainWindow is set by then.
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
    // The list views must be in the split view before loadLayout() runs, which replaces the widget
    // at index 1 with a pane of its own.
    mTracks->loadViews(mSplitView, kGroupsDefaultWidth);
    layout->addWidget(mSplitView, 1);

    // The description bar sits in this layout only for the moment: loadLayout() takes it out and
    // puts it under the track list.
    layout->addWidget(mTracks->loadDescriptionBar(central));
    mExports->loadExportBar(central, mDefaults);
    w->setCentralWidget(central);

    mLibraryMenu = w->menuBar()->addMenu(localized("Library"));
    mLibraryMenu->setObjectName(QStringLiteral("libraryMenu"));
    mAddGroupAction = mLibraryMenu->addAction(localized("New Group"), mTracks.get(), &QVLibraryTracks::addGroup);
    mAddGroupAction->setObjectName(QStringLiteral("addGroup"));
    mAddGroupAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    // Focus is looked up when the command runs. With the focus anywhere but in the groups list,
    // the selected tracks are what gets deleted.
    mDeleteAction = mLibraryMenu->addAction(localized("Delete"), this, [this] {
        // The list with the focus decides what goes.
        if (mTracks->groupsOutline()->hasFocus())
            mTracks->deleteGroups();
        else
            mTracks->deleteTracks();
    });
    mDeleteAction->setObjectName(QStringLiteral("delete"));
    mDeleteOriginalAction = mLibraryMenu->addAction(localized("Remove Original Lossless"), mTracks.get(),
                                                     &QVLibraryTracks::deleteOriginal);
    mDeleteOriginalAction->setObjectName(QStringLiteral("deleteOriginal"));
    // States are worked out afresh at each opening of the menu and not when the selection changes.
    // The object names given to the actions are what validateMenuItem() matches on, so renaming
    // one changes its rule.
    connect(mLibraryMenu, &QMenu::aboutToShow, this, [this] {
        for (QAction *item : mLibraryMenu->actions())
            validateMenuItem(item);
    });
    mTracks->tracksTable()->setContextMenu(mLibraryMenu);
    mExports->addExportCommands(mLibraryMenu);

    // Set before the three calls below, which all work on mMainWindow or on views inside it.
    mMainWindow = w;
    if (!mWindow)
        mWindow = w;
    // The order counts: awakeFromNib() sets the frame and fills the lists, loadPlayback() puts its
    // controls into mControlsArea and its commands into the menu, and loadLayout() then hides that
    // area and regroups the finished views.
    awakeFromNib();
    loadPlayback();
    loadLayout();
}

void QVLibrary::loadPlayback()
{
    mPlayback = std::make_unique<QVLibraryPlayback>(this, mLibrary.get(), this);
    mControlsArea->layout()->addWidget(mPlayback->controlsView());

    // The filter is the list's; the playing track shows its indicator instead of its icon.
    connect(mPlayback.get(), &QVLibraryPlayback::filterChanged, this, [this](const QString &filter) {
        // A null function removes the filter altogether. Otherwise the text is captured by value,
        // since the predicate goes on being called after this signal has returned.
        if (filter.isEmpty())
            mTracks->sortModel()->setFilter(nullptr);
        else
            mTracks->sortModel()->setFilter([filter](const QVariantMap &track) {
                return QVLibraryPlayback::trackMatchesFilter(track, filter);
            });
    });
    QVLibraryPlayback *playback = mPlayback.get();
    // An empty name, or a name without a picture, gives a null icon, which stands for no override.
    mTracks->itemModel()->iconOverride = [playback](const QVariantMap &track) {
        const QString name = playback->iconForTrack(track);
        const QImage picture = name.isEmpty() ? QImage() : QVImages::imageNamed(name);
        return picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture));
    };
    connect(mPlayback.get(), &QVLibraryPlayback::trackIconChanged, this, [this](const QVariantMap &track) {
        mTracks->itemModel()->iconChanged(QVTracksItemModel::trackPath(track));
    });
    // A track leaving the library stops playing first.
    connect(this, &QVLibrary::trackWillBeRemoved, playback, [playback](const QVariantMap &track) {
        // Either file may be the one being played, so both are handed over.
        playback->releaseFile(track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>(),
                              track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>());
    });
    // An arrow key let go ends its hold as a button's release does.
    mTracks->tracksTable()->installEventFilter(this);

    mLibraryMenu->addSeparator();
    // mOpener is read when the command runs, so an opener set after the menu was built still
    // works.
    mEditAction = mLibraryMenu->addAction(localized("Edit"), this, [this] {
        if (mOpener)
            mOpener->editTracks(selectedTracks());
    });
    mEditAction->setObjectName(QStringLiteral("editTracks"));
    mShareAction = mLibraryMenu->addAction(localized("Share..."), this, [this] {
        // The count is checked again here because the enabled state dates from the last opening of
        // the menu.
        const QList<QVariantMap> tracks = selectedTracks();
        if (tracks.size() == 1)
            mSheets->shareTrack(tracks.first());
    });
    mShareAction->setObjectName(QStringLiteral("shareTracks"));
    mLibraryMenu->addSeparator();
    for (QAction *action : mPlayback->actions()) {
        mLibraryMenu->addAction(action);
        // The window's keys reach them wherever its focus is.
        action->setShortcutContext(Qt::WindowShortcut);
    }
    // An opener given before the window existed was only stored. Now that the window and the
    // playback are there, the same call completes its wiring.
    if (mOpener)
        setOpener(mOpener);
}

// May be called before or after the window is built. Before, it just keeps the pointer, and
// loadPlayback() calls it again later.
void QVLibrary::setOpener(QVLibraryOpener *opener)
{
    mOpener = opener;
    if (!opener || !mMainWindow)
        return;
    opener->setWindow(mMainWindow);
    // The QPointer turns null when the playback is destroyed, so a releaser still held by the
    // opener then does nothing.
    QPointer<QVLibraryPlayback> playback = mPlayback.get();
    opener->setPlaybackReleaser([playback](const OVLFileRef::Ptr &original, const OVLFileRef::Ptr &cached) {
        if (playback)
            playback->releaseFile(original, cached);
    });
    // The provider captures a plain this and may be called after this object is gone. The weak
    // token fails to lock once mLifeToken is released, and the provider answers with no group
    // before touching a member.
    std::weak_ptr<int> alive = mLifeToken;
    opener->setSelectedGroupProvider([this, alive]() -> std::optional<QVariantMap> {
        if (!alive.lock())
            return std::nullopt;
        const QList<QVariantMap> groups = mTracks->selectedGroups();
        if (groups.isEmpty())
            return std::nullopt;
        return groups.first();
    });
}

bool QVLibrary::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == tracksTable() && mPlayback && event->type() == QEvent::KeyRelease) {
        auto *key = static_cast<QKeyEvent *>(event);
        // While a key is held, the system's repeats arrive as release events too, marked as
        // auto-repeat. Acting on those would end the hold early, so just the real release counts.
        if (!key->isAutoRepeat() && key->key() == Qt::Key_Left)
            mPlayback->prevTrack(QVLibraryPlayback::ControlEvent::Release);
        else if (!key->isAutoRepeat() && key->key() == Qt::Key_Right)
            mPlayback->nextTrack(QVLibraryPlayback::ControlEvent::Release);
    }
    // The event is passed on in any case, so the track list still handles the key itself.
    return QObject::eventFilter(watched, event);
}

void QVLibrary::awakeFromNib()
{
    mTracks->awake(*mDefaults);
    // A missing value fails the type check, and unreadable data makes restoreGeometry() return
    // false. Both lead to the default frame.
    const QVariant frame = mDefaults->value(kFrameKey);
    if (frame.typeId() != QMetaType::QByteArray || !mMainWindow->restoreGeometry(frame.toByteArray())) {
        // Placed, not left to the window manager, which would push it into a free corner of the
        // screen, up against its edges.
        mMainWindow->resize(760, 460);
        // firstShowing() widens the window only when this is set, so a size restored from the
        // defaults is not widened to the default pane widths.
        mOpensAtDefaultFrame = true;
        QVUtils::centreOnScreen(mMainWindow);
    } else {
        mMainWindow->setGeometry(QVUtils::frameOnScreen(mMainWindow->geometry()));
    }

    mTracks->updateGroups();
    mTracks->updateTracks();
    mTracks->updateGroupButtons();
    mTracks->updateDeleteGroupButton();
    mTracks->updateSelectionDescription();
    // The extension is dropped whatever its case: "Music.QVPL" becomes "Music", as ".qvpl" has
    // five characters.
    QString title = mLibrary->fileRef()->displayName();
    if (title.endsWith(QLatin1String(".qvpl"), Qt::CaseInsensitive))
        title.chop(5);
    mMainWindow->setWindowTitle(title);
}

void QVLibrary::persistWindowFrame()
{
    // If the window was never built there is no frame to save, and the stored one is left as it
    // is.
    if (!mMainWindow || !mDefaults)
        return;
    mDefaults->setValue(kFrameKey, mMainWindow->saveGeometry());
    mTracks->persistColumns(*mDefaults);
}

void QVLibrary::showWindow()
{
    // window() builds what is needed. Both are tested because mWindow can be set without a main
    // window behind it.
    if (!window() || !mMainWindow)
        return;
    // Kept in a local, since mHasBeenShown is already true by the time the second fitting below
    // asks. Later calls just show and raise the window.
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

// Picks the rule by the action's object name. An action whose name isn't listed ends up enabled.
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
            // The original may go only if an up-to-date cached file stays behind. The null tests
            // come first, so the maintainer is never asked about a null file.
            enabled = original && cached && mCacheMaintainer && mCacheMaintainer->isCacheUpToDateForFile(original);
            if (enabled)
                size = QFileInfo(original->path()).size();
        }
        item->setEnabled(enabled);
        // The text is rebuilt from the plain title each time, so sizes don't pile up. A size of 0,
        // as for a disabled command or a file that is gone, shows the title alone.
        item->setText(size > 0 ? title + QStringLiteral(" (%1)...").arg(OVLByteCountFormatter().stringForObjectValue(size))
                               : title);
    } else if (action == QLatin1String("editTracks")) {
        item->setEnabled(!tracks.isEmpty() && mOpener);
    } else if (action == QLatin1String("shareTracks")) {
        item->setEnabled(single && !mTracks->isTrackOpen(tracks.first()));
    } else if (action == QLatin1String("saveToFolder")) {
        bool open = false;
        // One open track is enough to block the command: with three selected and one of them open,
        // it is disabled for all three.
        for (const QVariantMap &track : tracks)
            open = open || mTracks->isTrackOpen(track);
        item->setEnabled(!tracks.isEmpty() && !open);
    } else {
        item->setEnabled(true);
    }
}
