/*
 * Shows the media player's library, playlists and connected players in a three-column browser and
 * writes the choice into an exporter. A tree of nodes stands behind the columns: column 0 is
 * fetched at the start of a run, deeper levels when a column first needs them. Choosing a row
 * reloads the columns to its right, then selectionChangedInBrowser copies the choice to mExporter
 * and switches the Send button. When devices change or the application becomes active, the tree is
 * fetched again and the earlier path is restored by title. Columns must be filled from left to
 * right, since each depends on the choices before it.
 */
#include "OVLiTunesPanelController.h"

#include "OVLAttachmentsView.h"
#include "OVLShortcutsController.h"
#include "OVLiTunesExporter.h"

#include "Clock.h"
#include "Defaults.h"
#include "LocalizedString.h"
#include "NotificationCenter.h"

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

const QString kAutosaveName = QStringLiteral("iTunes Panel");
// Serves both as the title of a row in column 0 and as the path element that selects it, so both
// uses must stay the same.
const QString kMusicLibrary = QStringLiteral("Music Library");
constexpr int kPollIntervalMs = 250;
// With a poll every 250 ms this allows about 60 attempts after a device change.
constexpr int64_t kPollLimitMs = 15000;

} // namespace

// One entry of the browser tree. The root's children are the rows of column 0; a player holds
// playlists, and a playlist holds track titles instead of children. Pointers to nodes last only
// until the list that holds them grows or mBrowserRoot is replaced, so they are looked up again
// each time.
struct OVLiTunesPanelController::Node {
    QString name;
    QString type; // "musicLibrary", "playlist" or "iPod"
    // Tells a player or playlist that turned out to be empty from one that has not been asked yet.
    bool loaded = false;
    QList<Node> children; // playlists of a player, or the rows of column 0
    QStringList tracks;   // a playlist's tracks
    // Marks a playlist whose tracks were requested, even if there are none; nodeForColumn goes no
    // deeper than such a node.
    bool hasTracks = false;
    Node *child(const QString &title)
    {
        auto it = std::find_if(children.begin(), children.end(), [&](const Node &n) { return n.name == title; });
        return it == children.end() ? nullptr : &*it;
    }
    QStringList titles() const
    {
        // Tracks keep the order in which they were delivered. Other titles are sorted without
        // regard to case, so "b", "A", "c" become "A", "b", "c"; the sort works on a copy and
        // leaves the children in place.
        if (hasTracks)
            return tracks;
        QStringList out;
        for (const Node &n : children)
            out.append(n.name);
        std::sort(out.begin(), out.end(), [](const QString &a, const QString &b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        return out;
    }
};

// Both destinations use the same controller class. They differ only in the default source, which
// decides the row selected at first when the exporter names no source.
void OVLRegisterMediaPlayerDestinations()
{
    OVLiTunesExporterRegister();
    OVLExportPanel::registerControllerFactory(OVLExportDestination::iTunesDestination(), [] {
        auto c = std::make_unique<OVLiTunesPanelController>();
        c->setDefaultSource(OVLLibrarySource);
        return c;
    });
    OVLExportPanel::registerControllerFactory(OVLExportDestination::iPodDestination(), [] {
        auto c = std::make_unique<OVLiTunesPanelController>();
        c->setDefaultSource(OVLiPodSource);
        return c;
    });
}

OVLiTunesPanelController::OVLiTunesPanelController()
{
    // Makes a command that times out ask through iTunesCommandsShouldRetryAfterTimeout.
    miTunes.setDelegate(this);
    mShortcutsController = new OVLShortcutsController(this);

    mExportPanel = new QDialog;
    mExportPanel->setObjectName(QStringLiteral("mExportPanel"));
    mExportPanel->setWindowModality(Qt::ApplicationModal);
    auto *layout = new QVBoxLayout(mExportPanel);
    auto *top = new QHBoxLayout;
    mFilesView = new OVLAttachmentsView(mExportPanel);
    mFilesView->setObjectName(QStringLiteral("mFilesView"));
    mFilesView->setMinimumSize(300, 36);
    top->addWidget(mFilesView, 1);
    auto *add = new QPushButton(loc("Add Shortcut..."), mExportPanel);
    add->setObjectName(QStringLiteral("mAddShortcutButton"));
    connect(add, &QPushButton::clicked, this, &OVLiTunesPanelController::addShortcut);
    top->addWidget(add, 0, Qt::AlignTop);
    layout->addLayout(top);

    auto *browser = new QHBoxLayout;
    for (int i = 0; i < 3; ++i) {
        mColumns[i] = new QListWidget(mExportPanel);
        mColumns[i]->setObjectName(QStringLiteral("mBrowserColumn%1").arg(i));
        mColumns[i]->setMinimumSize(160, 200);
        browser->addWidget(mColumns[i]);
        connect(mColumns[i], &QListWidget::currentRowChanged, this, [this, i] {
            // Clearing and filling a list also moves its current row. Without this guard a reload
            // would set off further reloads and write half-built selections into the exporter.
            if (mReloading)
                return;
            // Goes from left to right because the content of a column is found by walking the
            // current items of all columns before it.
            for (int later = i + 1; later < 3; ++later)
                reloadColumn(later);
            selectionChangedInBrowser();
        });
    }
    layout->addLayout(browser, 1);

    const ButtonRow row = addCancelOKRow(mExportPanel, layout, loc("Send"), QStringLiteral("mSendButton"));
    mCancelButton = row.cancel;
    mSendButton = row.ok;
    connect(mSendButton, &QPushButton::clicked, this, &OVLiTunesPanelController::ok);
    connect(mCancelButton, &QPushButton::clicked, this, &OVLiTunesPanelController::cancel);
    // The user may have changed playlists in the player while it was in front, so the browser is
    // read again on return, but only while the dialog is visible.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && mExportPanel && mExportPanel->isVisible())
            appDidBecomeActive();
    });

    miPodPollTimer = new QTimer(this);
    miPodPollTimer->setInterval(kPollIntervalMs);
    connect(miPodPollTimer, &QTimer::timeout, this, &OVLiTunesPanelController::polliTunesForiPodChange);
}

OVLiTunesPanelController::~OVLiTunesPanelController()
{
    miPodPollTimer->stop();
    delete mExportPanel;
}

// --- Running ---

OVLExporter::Ptr OVLiTunesPanelController::runModalWithFiles(const QStringList &names, int64_t size, bool isMove)
{
    mExporter = OVLExporter::make<OVLiTunesExporter>();
    mExporter->setDeletesOriginalFiles(isMove);
    return _runModalWithFiles(names, size);
}

OVLExporter::Ptr OVLiTunesPanelController::runModalWithFiles(const QStringList &names, int64_t size,
                                                             const OVLExporter::Ptr &exporter)
{
    // An exporter of another kind ends the call with null before any dialog is shown.
    const auto given = std::dynamic_pointer_cast<OVLiTunesExporter>(exporter);
    if (!given)
        return nullptr;
    // The browser writes its choices into this very object; accepting the dialog returns a copy of
    // it.
    mExporter = given;
    return _runModalWithFiles(names, size);
}

OVLExporter::Ptr OVLiTunesPanelController::_runModalWithFiles(const QStringList &names, int64_t size)
{
    mObserver = OVLIODeviceObserver::initWithIOServiceNames(
        {QStringLiteral("com_apple_driver_iPodSBCNub"), QStringLiteral("com_apple_driver_iPodNub"),
         QStringLiteral("iPhone"), QStringLiteral("iPod")});
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    std::optional<plat::ObserverGuard> devices;
    if (mObserver) {
        // The callback keeps a plain pointer to the observer, so after the dialog the registration
        // is dropped before the observer is.
        OVLIODeviceObserver *observer = mObserver.get();
        devices.emplace(center, center.addObserver(OVLNumberOfDevicesDidChangeNotification, observer,
                                                   [this, observer](const plat::Notification &) {
                                                       iPodStatusChanged(observer->numberOfConnectedDevices());
                                                   }));
    }

    const bool moving = mExporter->deletesOriginalFiles();
    mExportPanel->setWindowTitle(moving ? loc("Move File to iTunes...") : loc("Send File to iTunes..."));
    mSendButton->setText(moving ? loc("Move") : loc("Send"));
    mSendButton->setDefault(true);
    mFilesView->setEstimatedTotalSize(size);
    mFilesView->setFiles(names);

    // A player that cannot be reached ends the run with an alert (MPD is a service the user runs:
    // nothing is launched for it here).
    mBrowserRoot.reset();
    QVariantMap error;
    // Fetched before the dialog opens, so that a failure can be told in an alert instead of
    // showing an empty browser.
    if (!_createColumnZero(&error)) {
        mObserver.reset();
        showScriptError(error);
        return nullptr;
    }
    reloadColumn(0);
    reloadColumn(1);
    reloadColumn(2);
    // An exporter with a source type already has a destination to show; one without gets the
    // controller's default.
    if (mExporter->sourceType().isEmpty())
        _setupDefaultPanel();
    else
        _setPathFromExporter(*mExporter);
    // Brings the exporter and the Send button in line with the initial selection, also when
    // selecting moved no row and so sent no signal.
    selectionChangedInBrowser();

    const int code = OVLRunPanelWithSavedFrame(mExportPanel, kAutosaveName);
    // A device change shortly before closing may have left the polling active.
    miPodPollTimer->stop();
    devices.reset();
    mObserver.reset();
    mExportPanel->hide();
    // The caller gets a copy, so later changes to mExporter do not reach an export already handed
    // out.
    return code == 1 ? mExporter->copy() : nullptr;
}

void OVLiTunesPanelController::showScriptError(const QVariantMap &error)
{
    QMessageBox alert(QMessageBox::Warning, loc("iTunes"),
                      OVLExportError::appleScriptExportError(error).localizedDescription(), QMessageBox::Ok);
    alert.setObjectName(QStringLiteral("iTunesErrorAlert"));
    alert.exec();
}

std::optional<bool> OVLiTunesPanelController::iTunesCommandsShouldRetryAfterTimeout(OVLiTunesCommands &)
{
    QMessageBox alert(QMessageBox::Warning, loc("iTunes"), loc("iTunes needs your attention"), QMessageBox::NoButton);
    alert.setObjectName(QStringLiteral("iTunesRetryAlert"));
    alert.setInformativeText(loc("This should only take a moment"));
    QPushButton *retry = alert.addButton(loc("Retry"), QMessageBox::AcceptRole);
    alert.addButton(loc("Cancel"), QMessageBox::RejectRole);
    alert.exec();
    // The answer is always given: true for Retry, false for Cancel or for closing the alert.
    return alert.clickedButton() == retry;
}

void OVLiTunesPanelController::ok()
{
    mExportPanel->done(1);
}

void OVLiTunesPanelController::cancel()
{
    mExportPanel->done(0);
}

void OVLiTunesPanelController::addShortcut()
{
    // mExporter is null until the first run. After that it carries the current browser selection,
    // which is what the shortcut is made from.
    if (mExporter)
        mShortcutsController->addShortcutForExporter(mExporter, mExporter->destination(), mExportPanel);
}

// --- The browser ---

bool OVLiTunesPanelController::_createColumnZero(QVariantMap *error)
{
    // Built aside and moved into mBrowserRoot only when both queries have succeeded. On failure
    // the member stays as it was, which is null for callers that reset it first.
    auto root = std::make_unique<Node>();
    root->loaded = true;
    root->children.append(Node{kMusicLibrary, QStringLiteral("musicLibrary"), false, {}, {}, false});
    QStringList players, playlists;
    // The playlists are not requested when the players cannot be read, so the error comes from the
    // query that failed first.
    if (!miTunes.connectediPods(&players, error) ||
        !miTunes.playlistsOnSource(QString(), OVLLibrarySource, &playlists, error))
        return false;
    for (const QString &player : players)
        root->children.append(Node{player, QStringLiteral("iPod"), false, {}, {}, false});
    for (const QString &playlist : playlists)
        root->children.append(Node{playlist, QStringLiteral("playlist"), false, {}, {}, false});
    mBrowserRoot = std::move(root);
    return true;
}

// Finds the node whose titles belong in a column by following the current items of the columns
// before it, fetching content on the way. For column 2 with player A and playlist B chosen it goes
// from the root to A, loads A's playlists, then goes to B and loads its tracks. Column 0 gives the
// root. Null with an empty error means that nothing is chosen further left or that there is no
// deeper level.
OVLiTunesPanelController::Node *OVLiTunesPanelController::nodeForColumn(int column, QVariantMap *error)
{
    if (!mBrowserRoot && !_createColumnZero(error))
        return nullptr;
    Node *node = mBrowserRoot.get();
    Node *player = nullptr;
    for (int c = 0; c < column; ++c) {
        QListWidgetItem *item = mColumns[c]->currentItem();
        if (!item || node->hasTracks)
            return nullptr;
        node = node->child(item->text());
        if (!node)
            return nullptr;
        // Remembered for the next step: a playlist below a player is read from that player, one in
        // column 0 from the library.
        if (node->type == QLatin1String("iPod"))
            player = node;
        if (!node->loaded) {
            // A library playlist or a player's playlist shows its tracks, a player its playlists.
            QStringList names;
            bool ok = false;
            if (node->type == QLatin1String("iPod")) {
                ok = miTunes.playlistsOnSource(node->name, OVLiPodSource, &names, error);
                for (const QString &name : names)
                    node->children.append(Node{name, QStringLiteral("playlist"), false, {}, {}, false});
            } else if (node->type == QLatin1String("playlist")) {
                ok = player ? miTunes.tracksInPlaylist(node->name, player->name, OVLiPodSource, &names, error)
                            : miTunes.tracksInPlaylist(node->name, QString(), OVLLibrarySource, &names, error);
                node->tracks = names;
                node->hasTracks = true;
            } else {
                // The music library row has nothing to fetch and so leaves the next column empty.
                ok = true;
            }
            // loaded stays false after a failure, so the next walk through this node asks again.
            if (!ok)
                return nullptr;
            node->loaded = true;
        }
    }
    return node;
}

void OVLiTunesPanelController::reloadColumn(int index)
{
    mReloading = true;
    QListWidget *list = mColumns[index];
    // Also drops the current item, so columns further right find no choice until a new one is made
    // here.
    list->clear();
    QVariantMap error;
    if (Node *node = nodeForColumn(index, &error)) {
        const bool tracks = node->hasTracks;
        for (const QString &title : node->titles()) {
            auto *item = new QListWidgetItem(title, list);
            // Tracks are shown, never chosen.
            if (tracks)
                item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
        }
    } else if (!error.isEmpty()) {
        qWarning("%s", qPrintable(OVLExportError::appleScriptExportError(error).localizedDescription()));
    }
    mReloading = false;
}

// Gives "/" followed by the chosen titles, for example "/", player, playlist. It stops at the
// first column without a selectable current item, so a track never becomes part of a path.
QStringList OVLiTunesPanelController::path() const
{
    QStringList p{QStringLiteral("/")};
    for (QListWidget *list : mColumns) {
        QListWidgetItem *item = list->currentItem();
        if (!item || !(item->flags() & Qt::ItemIsSelectable))
            break;
        p.append(item->text());
    }
    return p;
}

bool OVLiTunesPanelController::setPath(const QStringList &path)
{
    // The leading "/" is optional and takes no column.
    const QStringList titles = path.mid(path.value(0) == QLatin1String("/") ? 1 : 0);
    for (int c = 0; c < 3; ++c) {
        if (c >= titles.size()) {
            // Columns beyond the end of the path lose their selection: a path of "/" and one title
            // selects in column 0 and clears columns 1 and 2.
            mColumns[c]->setCurrentRow(-1);
            continue;
        }
        const QList<QListWidgetItem *> found = mColumns[c]->findItems(titles[c], Qt::MatchExactly);
        // A title that is gone or cannot be selected ends the search; columns already set keep
        // their new selection.
        if (found.isEmpty() || !(found.first()->flags() & Qt::ItemIsSelectable))
            return false;
        // Changing the row reloads the later columns before this call returns, so the next round
        // searches the new content.
        mColumns[c]->setCurrentItem(found.first());
    }
    return true;
}

void OVLiTunesPanelController::_setupDefaultPanel()
{
    if (mDefaultSource == OVLLibrarySource) {
        setPath({QStringLiteral("/"), kMusicLibrary});
    } else if (mDefaultSource == OVLiPodSource && mBrowserRoot) {
        // Takes the first player in the order in which they were reported, not the order shown.
        // With none connected nothing is selected and Send stays disabled.
        for (const Node &n : mBrowserRoot->children) {
            if (n.type == QLatin1String("iPod")) {
                setPath({QStringLiteral("/"), n.name});
                break;
            }
        }
    }
    selectionChangedInBrowser();
}

void OVLiTunesPanelController::_setPathFromExporter(const OVLiTunesExporter &exporter)
{
    // A library playlist is a row of column 0 and takes one path element, like the library itself.
    // A playlist on a player takes two: the player, then the playlist.
    QStringList p{QStringLiteral("/")};
    if (exporter.sourceType() == OVLLibrarySource)
        p << (exporter.playlist().isEmpty() ? kMusicLibrary : exporter.playlist());
    else if (exporter.sourceType() == OVLiPodSource) {
        p << exporter.storedSourceName();
        if (!exporter.playlist().isEmpty())
            p << exporter.playlist();
    }
    setPath(p);
}

void OVLiTunesPanelController::selectionChangedInBrowser()
{
    Node *selected = nullptr;
    if (mBrowserRoot) {
        // Column 0 alone decides the kind of source; column 1 only adds the playlist when a player
        // is chosen.
        if (QListWidgetItem *item = mColumns[0]->currentItem())
            selected = mBrowserRoot->child(item->text());
    }
    if (selected && mExporter) {
        if (selected->type == QLatin1String("musicLibrary")) {
            // All three values are set in each case, so a player's name or playlist from an
            // earlier choice does not remain. With no choice the exporter is left alone and Send
            // is disabled.
            mExporter->setSourceType(OVLLibrarySource);
            mExporter->setSourceName(QString());
            mExporter->setPlaylist(QString());
        } else if (selected->type == QLatin1String("playlist")) {
            mExporter->setSourceType(OVLLibrarySource);
            mExporter->setSourceName(QString());
            mExporter->setPlaylist(selected->name);
        } else if (selected->type == QLatin1String("iPod")) {
            mExporter->setSourceType(OVLiPodSource);
            mExporter->setSourceName(selected->name);
            QListWidgetItem *playlist = mColumns[1]->currentItem();
            // A player without a chosen playlist gives an empty one, standing for the player
            // itself.
            mExporter->setPlaylist(playlist ? playlist->text() : QString());
        }
    }
    mSendButton->setEnabled(selected && !selected->type.isEmpty());
}

void OVLiTunesPanelController::appDidBecomeActive()
{
    // Read before the reloads, which clear the selection it is taken from.
    const QStringList previous = path();
    mBrowserRoot.reset();
    QVariantMap error;
    _createColumnZero(&error);
    for (int c = 0; c < 3; ++c)
        reloadColumn(c);
    // When the earlier choice no longer exists, Send is disabled until the user chooses again.
    if (!setPath(previous))
        mSendButton->setEnabled(false);
    else
        selectionChangedInBrowser();
}

// --- Players coming and going ---

void OVLiTunesPanelController::iPodStatusChanged(int32_t expectedCount)
{
    // The system's count of devices becomes the target, and the poll waits until the media player
    // lists as many. Each further change sets a new target and starts the 15 seconds again.
    mExpectedCount = expectedCount;
    mTimeoutAt = plat::Clock::nowMSecs() + kPollLimitMs;
    miPodPollTimer->start();
}

bool OVLiTunesPanelController::isPolling() const
{
    return miPodPollTimer->isActive();
}

void OVLiTunesPanelController::polliTunesForiPodChange()
{
    QStringList players;
    // A failed query counts as not ready yet and is repeated at the next tick, without an alert
    // for its error. Only the number of players is compared, not their names.
    if (miTunes.connectediPods(&players) && players.size() == mExpectedCount) {
        miPodPollTimer->stop();
        const QStringList previous = path();
        mBrowserRoot.reset();
        QVariantMap error;
        _createColumnZero(&error);
        reloadColumn(0);
        reloadColumn(1);
        reloadColumn(2);
        setPath(previous);
        // If the player that was chosen has been disconnected, column 0 is left without a
        // selection and this disables Send.
        selectionChangedInBrowser();
        return;
    }
    // Checked after the query, so the tick that reaches the limit still gets its attempt. Giving
    // up leaves the browser as it was.
    if (plat::Clock::nowMSecs() >= mTimeoutAt)
        miPodPollTimer->stop();
}
