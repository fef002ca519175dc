/*
 * Connects to a remote server, shows its folders in columns and keeps the exporter's path in step
 * with the chosen row and typed name. A connect runs on a copy of the exporter and ends in
 * browserDidConnect; listings and new folders run in the background under the connection's lock
 * and report back on the main thread. Clicks, keys, the pop-up and typing ahead lead to
 * browserPathChanged. mGeneration drops results of a closed connection, mChoices tells whether the
 * choice has changed since a job began, and mChangingRows keeps the code's own row changes from
 * counting as the user's.
 */
#include "OVLBrowserController.h"

#include "OVLExporterProxy.h"
#include "OVLSummaryView.h"

#include "BackgroundWork.h"
#include "LocalizedString.h"
#include "MainThread.h"
#include "OVLPathExporter.h"
#include "OVLRemotePath.h"
#include "OVLSSHSession.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <X11/XKBlib.h>
// Xlib names its events as Qt does.
#undef KeyPress

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

// fill stores a row's absolute path and folder flag under these roles, and selectedPath reads them
// back. The model's root item carries neither, so code that may meet the root has to treat it
// apart.
constexpr int kPathRole = Qt::UserRole + 1;
constexpr int kIsDirRole = Qt::UserRole + 2;
constexpr int kListedRole = Qt::UserRole + 3;

// The root already ends in a slash: \"/\" and \"a\" give \"/a\", while \"/a\" and \"b\" give
// \"/a/b\". An empty name means the folder itself.
QString joined(const QString &folder, const QString &name)
{
    if (name.isEmpty())
        return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// \"/a/b\" gives \"/a\". \"/a\", \"/\" and a path without a slash all give \"/\", so walking
// upwards with this function always ends at the root.
QString parentOf(const QString &path)
{
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The character after the prefix must be a slash: \"/a\" leads to \"/a/b\" but not to \"/ab\".
// Equal paths are answered first, so that character exists when it is read.
bool isSameOrAncestor(const QString &folder, const QString &path)
{
    if (folder == QLatin1String("/") || folder == path)
        return true;
    return path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/');
}

// A folder counts as having rows before its listing arrives: the column view then gives it a
// column of its own that the listing fills. Otherwise it shows its preview column, which stays
// empty in place of the folder's rows when they come.
class BrowserModel : public QStandardItemModel {
public:
    using QStandardItemModel::QStandardItemModel;
    bool hasChildren(const QModelIndex &parent) const override
    {
        return (parent.isValid() && parent.data(kIsDirRole).toBool()) || QStandardItemModel::hasChildren(parent);
    }
};

} // namespace

// --- Browser view ---

namespace {

// The X server's delay before a held key repeats, in 1/30 s; 0 when there is no X display.
int initialKeyRepeat()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    unsigned int delayMs = 0, intervalMs = 0;
    if (!display || !XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delayMs, &intervalMs) || delayMs == 0)
        return 0;
    // A delay of 660 ms gives 660 * 30 / 1000 = 19. Very short delays would round down to 0, which
    // stands for an unknown delay, hence the lower bound of 1.
    return std::max(1, int(delayMs * 30 / 1000));
}

} // namespace

OVLBrowserView::OVLBrowserView(QWidget *parent) : QColumnView(parent)
{
    mClearTimer.setSingleShot(true);
    mClearTimer.setInterval(typeAheadClearDelayMs(initialKeyRepeat()));
    connect(&mClearTimer, &QTimer::timeout, this, &OVLBrowserView::clearTypeAheadBuffer);
}

// An index names a row, so its column is the one whose root is the index's parent. Gives null when
// no visible column shows that folder.
QAbstractItemView *OVLBrowserView::columnOf(const QModelIndex &index) const
{
    for (QObject *child : viewport()->children()) {
        auto *column = qobject_cast<QAbstractItemView *>(child);
        if (column && !column->isHidden() && column->model() == model() && column->rootIndex() == index.parent())
            return column;
    }
    return nullptr;
}

void OVLBrowserView::resizeEvent(QResizeEvent *event)
{
    // Two columns share the width: the chosen folder's and its contents. The view scrolls to show
    // an item's column and the next; wider columns would hide the start of the chosen one.
    const int width = std::max(kMinColumnWidth, viewport()->width() / 2);
    // A viewport 600 wide gives 300 for each column, unless kMinColumnWidth is larger. The widths
    // are set before the base class lays the columns out.
    setColumnWidths(QList<int>(kSizedColumns, width));
    QColumnView::resizeEvent(event);
}

// Turns thirtieths of a second into milliseconds: 15 gives 500. An unknown repeat counts as 35,
// which gives 1166, and anything from 60 up is held at 2000.
int OVLBrowserView::typeAheadClearDelayMs(int initialKeyRepeat)
{
    const int repeat = initialKeyRepeat > 0 ? initialKeyRepeat : 35;
    return std::min(2000, repeat * 1000 / 30);
}

// Collects keys until the timer runs out, and each key starts it anew. Typing \"d\" and then \"o\"
// in time emits \"d\" and then \"do\", so the search narrows with every key.
void OVLBrowserView::typeAhead(const QString &characters)
{
    mTypeAheadBuffer += characters;
    mClearTimer.start();
    emit typeAheadString(QString(mTypeAheadBuffer));
}

// Tells text meant for the search from keys that steer the view. Arrows carry no text and Return's
// is not printable, so they go to the normal handling, as do Control combinations.
bool OVLBrowserView::typesAhead(const QKeyEvent *event)
{
    const QString text = event->text();
    const bool printable = !text.isEmpty() && text.at(0).isPrint() && !(event->modifiers() & Qt::ControlModifier);
    return printable && event->key() != Qt::Key_PageUp && event->key() != Qt::Key_PageDown;
}

void OVLBrowserView::keyPressEvent(QKeyEvent *event)
{
    if (!typesAhead(event)) {
        QColumnView::keyPressEvent(event);
        return;
    }
    typeAhead(event->text());
}

QAbstractItemView *OVLBrowserView::createColumn(const QModelIndex &rootIndex)
{
    QAbstractItemView *column = QColumnView::createColumn(rootIndex);
    // The filter goes on as the column is made, so keys typed into a clicked column reach
    // eventFilter before the column handles them.
    column->installEventFilter(this);
    return column;
}

bool OVLBrowserView::eventFilter(QObject *watched, QEvent *event)
{
    // A clicked column has the keyboard: its own search would pick rows by other rules (a file
    // that cannot be chosen, a prefix only).
    if (event->type() == QEvent::KeyPress && qobject_cast<QAbstractItemView *>(watched)) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (typesAhead(key)) {
            typeAhead(key->text());
            // True stops the event here; otherwise the column's own keyboard search would move the
            // row as well.
            return true;
        }
    }
    return QColumnView::eventFilter(watched, event);
}

// --- Folder pop-up ---

OVLDirectoryStackMenu::OVLDirectoryStackMenu(QWidget *parent) : QComboBox(parent)
{
    // activated comes only from the user's choice, not from the setCurrentIndex in setPath, so the
    // two do not call each other. Item 0 is the deepest folder: for \"/a/b/c\" n is 4, and
    // choosing item 1 takes pathPrefix(3), \"/a/b\".
    connect(this, &QComboBox::activated, this, [this](int index) {
        const int n = int(mPath.split(QLatin1Char('/'), Qt::SkipEmptyParts).size()) + 1;
        const QString chosen = pathPrefix(n - index);
        setPath(chosen, true);
        emit directoryChosen(chosen);
    });
}

// n counts the root as the first part: for \"/a/b\", 1 gives \"/\", 2 gives \"/a\" and 3 gives
// \"/a/b\".
QString OVLDirectoryStackMenu::pathPrefix(int n) const
{
    const QStringList names = mPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (n <= 1)
        return QStringLiteral("/");
    return QLatin1Char('/') + names.mid(0, n - 1).join(QLatin1Char('/'));
}

// Rebuilds the menu from the deepest folder up to the root, which shows mRootLabel. A file's path
// is shown as its folder. Only a null path is refused, and the menu then stays as it was.
bool OVLDirectoryStackMenu::setPath(const QString &path, bool isDir)
{
    if (path.isNull()) {
        qWarning("Tried to set nil path");
        return false;
    }
    mPath = isDir ? path : parentOf(path);
    removeAllItems();
    const QStringList names = mPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QIcon folder = style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon home = style()->standardIcon(QStyle::SP_DirHomeIcon);
    for (int i = int(names.size()); i >= 0; --i) {
        const QString upTo = pathPrefix(i + 1);
        // The home icon needs an exact match with mHomeDir; a home of \"/\" keeps the plain folder
        // icon.
        const bool isHome = !mHomeDir.isEmpty() && mHomeDir != QStringLiteral("/") && upTo == mHomeDir;
        addItem(isHome ? home : folder, i == 0 ? mRootLabel : names[i - 1]);
    }
    setCurrentIndex(0);
    return true;
}

void OVLDirectoryStackMenu::removeAllItems()
{
    clear();
}

// --- Rules ---

OVLDirectoryListing OVLBrowserController::visibleEntries(const OVLDirectoryListing &listing)
{
    OVLDirectoryListing visible;
    for (const auto &entry : listing) {
        const QString name = entry ? entry->name() : QString();
        // A name holding '/' would take the column, and the exporter's path, out of the folder.
        if (!OVLRemotePath::isItemName(name))
            continue;
        // Files whose names start with a dot are left out, but folders such as \".config\" stay,
        // since an export can go into them.
        if (name.startsWith(QLatin1Char('.')) && !entry->isDirectory())
            continue;
        visible << entry;
    }
    return visible;
}

// Brings an exporter's path into the rooted form the rows use: \"./docs\" and \"docs\" both become
// \"/docs\", and \"/docs\" stays. An empty path means the home folder, or \"/\" without one;
// filename counts only in that case.
QString OVLBrowserController::absolutePath(const QString &exporterPath, const QString &homeDir, const QString &filename)
{
    if (exporterPath.isEmpty())
        return joined(homeDir.isEmpty() ? QStringLiteral("/") : homeDir, filename);
    if (exporterPath.size() >= 2 && exporterPath.startsWith(QStringLiteral("./")))
        return exporterPath.mid(1);
    if (exporterPath.size() >= 2 && !exporterPath.startsWith(QLatin1Char('/')))
        return QLatin1Char('/') + exporterPath;
    return exporterPath;
}

// The way back from the rows' form to what the server is asked for. With dotRelative, \"/\"
// becomes \".\" and \"/docs\" becomes \"./docs\"; absolutePath undoes the latter.
QString OVLBrowserController::connectionPath(const QString &columnPath, bool dotRelative)
{
    if (!dotRelative)
        return columnPath;
    return columnPath == QStringLiteral("/") ? QStringLiteral(".") : QLatin1Char('.') + columnPath;
}

// Finds the first row at or after the typed text, not a prefix match, so it relies on the rows
// being sorted without regard to case. Among \"Apps\", \"docs\" and \"src\", \"d\" finds \"docs\"
// and \"e\" finds \"src\"; \"z\" finds nothing and gives -1. Files are passed over unless they may
// be chosen.
int OVLBrowserController::typeAheadRow(const OVLDirectoryListing &visible, const QString &typed, bool filesEnabled)
{
    for (int row = 0; row < visible.size(); ++row) {
        const auto &entry = visible[row];
        if ((entry->isDirectory() || filesEnabled) && QString::compare(entry->name(), typed, Qt::CaseInsensitive) >= 0)
            return row;
    }
    return -1;
}

// Returns the text to show the user, or an empty string when the name can be used. An empty name
// is no problem here; newFolderNameAllowed tests for that itself.
QString OVLBrowserController::nameProblem(const QString &name)
{
    if (name.contains(QLatin1Char('/')))
        return OVLFormatObjects(loc("\"%@\" is not a name: a name cannot contain \"/\". Choose the folder in the list "
                                    "and type only the name."),
                                {name});
    if (name.contains(QChar(0)))
        return loc("A name cannot contain a null character.");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return OVLFormatObjects(loc("\"%@\" is not a name. Choose the folder in the list and type only the name."), {name});
    return QString();
}

// The comparison with the listing is exact, so \"Docs\" is allowed beside \"docs\". A file of the
// same name blocks the folder too.
bool OVLBrowserController::newFolderNameAllowed(const QString &name, const OVLDirectoryListing &listing)
{
    if (name.isEmpty() || !nameProblem(name).isEmpty())
        return false;
    for (const auto &entry : listing)
        if (entry && entry->name() == name)
            return false;
    return true;
}

// Code 1 with details \"SFTP\" gives \"Trying SFTP\" and an ellipsis. Codes 0 and 2 mean that work
// has ended; setStatus never asks for their text.
QString OVLBrowserController::statusText(int code, const QString &details)
{
    switch (code) {
    case 1:
        return details.isEmpty() ? loc("Connecting")
                                 : loc("Trying %@%C").replace(QStringLiteral("%@"), details).replace(QStringLiteral("%C"), QString(QChar(0x2026)));
    case 3:
        return loc("Getting listing");
    case 4:
        return loc("Making directory");
    case 5:
        return loc("Disconnecting");
    default:
        return QString();
    }
}

// --- Controller ---

OVLBrowserController::OVLBrowserController(QWidget *container, QPushButton *uploadButton)
    : QObject(container), mUploadButton(uploadButton)
{
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *top = new QHBoxLayout;
    mDirectoryStack = new OVLDirectoryStackMenu(container);
    mDirectoryStack->setObjectName(QStringLiteral("mDirectoryStack"));
    mDirectoryStack->setMinimumWidth(180);
    top->addWidget(mDirectoryStack, 1);
    mNewFolderButton = new QPushButton(loc("New Folder"), container);
    mNewFolderButton->setObjectName(QStringLiteral("mNewFolderButton"));
    top->addWidget(mNewFolderButton);
    mConnectButton = new QPushButton(loc("Connect"), container);
    mConnectButton->setObjectName(QStringLiteral("mConnectButton"));
    top->addWidget(mConnectButton);
    layout->addLayout(top);
    mBrowserView = new OVLBrowserView(container);
    mBrowserView->setObjectName(QStringLiteral("mBrowserView"));
    mBrowserView->setMinimumHeight(180);
    mBrowserView->setSelectionMode(QAbstractItemView::SingleSelection);
    mModel = new BrowserModel(this);
    mBrowserView->setModel(mModel);
    layout->addWidget(mBrowserView, 1);
    mFilenameGroup = new QWidget(container);
    mFilenameGroup->setObjectName(QStringLiteral("mFilenameGroup"));
    auto *nameRow = new QHBoxLayout(mFilenameGroup);
    nameRow->setContentsMargins(0, 0, 0, 0);
    nameRow->addWidget(new QLabel(loc("File name:"), mFilenameGroup));
    mFilename = new QLineEdit(mFilenameGroup);
    mFilename->setObjectName(QStringLiteral("mFilename"));
    nameRow->addWidget(mFilename, 1);
    layout->addWidget(mFilenameGroup);
    auto *status = new QHBoxLayout;
    mProgressIndicator = new QProgressBar(container);
    mProgressIndicator->setObjectName(QStringLiteral("mProgressIndicator"));
    // A range of 0 to 1 shows a bar at rest. setStatus switches to 0 to 0, which Qt draws as a
    // busy bar without a known end.
    mProgressIndicator->setRange(0, 1);
    mProgressIndicator->setMaximumWidth(60);
    mProgressIndicator->setTextVisible(false);
    status->addWidget(mProgressIndicator);
    mProgressMessage = new QLabel(container);
    mProgressMessage->setObjectName(QStringLiteral("mProgressMessage"));
    status->addWidget(mProgressMessage, 1);
    layout->addLayout(status);

    mClearStatusTimer.setSingleShot(true);
    // A finished status stays up for a third of a second, so a step that follows at once replaces
    // its text without the line going blank in between.
    mClearStatusTimer.setInterval(333);
    connect(&mClearStatusTimer, &QTimer::timeout, this, [this] {
        mProgressMessage->clear();
        mProgressIndicator->setRange(0, 1);
    });
    setConnectButton(false);
    mNewFolderButton->setEnabled(false);
    // One button serves three states: connected, connecting and idle. While connecting, mConnected
    // is still false and only mIdle tells that there is an attempt to cancel.
    connect(mConnectButton, &QPushButton::clicked, this, [this] {
        if (mConnected)
            disconnectFromServer();
        else if (!mIdle)
            cancelConnect();
        else
            connectToServer();
    });
    connect(mNewFolderButton, &QPushButton::clicked, this, &OVLBrowserController::newFolder);
    // A click on the chosen folder lists it again; a change of row by key, or by the columns'
    // own handling, is followed as a click is.
    connect(mBrowserView, &QColumnView::clicked, this, [this] { browserPathChanged(); });
    // A row reached by stepping into its folder (the Right arrow lands on the folder's first
    // entry) is not chosen as a file: the name typed for the export stays.
    connect(mBrowserView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current, const QModelIndex &previous) {
                // mChangingRows is set while the code itself moves the current row or edits the
                // model; without this test each of those moves would count as a choice and could
                // start a listing.
                if (!mChangingRows)
                    browserPathChanged(current.parent() != previous);
            });
    // A scroll the view started before the top folder was chosen runs on to where the columns
    // of the folders left were, and would take the top column out of view.
    connect(mBrowserView->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        // Setting 0 sends valueChanged once more, and the test for a value other than 0 ends it
        // there.
        if (value != 0 && mConnected && !mBrowserView->currentIndex().isValid())
            mBrowserView->horizontalScrollBar()->setValue(0);
    });
    connect(mBrowserView, &OVLBrowserView::typeAheadString, this, &OVLBrowserController::typeAheadString);
    connect(mDirectoryStack, &OVLDirectoryStackMenu::directoryChosen, this, &OVLBrowserController::selectPath);
    // textEdited is sent for the user's typing only, so the name that browserPathChanged puts in
    // the field does not come back here.
    connect(mFilename, &QLineEdit::textEdited, this, [this] {
        bool isDir = true;
        const QString selected = selectedPath(&isDir);
        // Typing over a chosen file's name means a new name in the same folder: the file is
        // deselected and its folder chosen, while the typed text stays.
        if (!isDir && !mFilename->text().isEmpty())
            selectPath(parentOf(selected));
        updateExporterPath();
    });
}

OVLBrowserController::~OVLBrowserController()
{
    ++mGeneration;
}

// With files off the name is emptied, so path() gives the bare folder. Rows already listed keep
// their look, because fill decides that when it creates a row.
void OVLBrowserController::setCanChooseFiles(bool can)
{
    mCanChooseFiles = can;
    if (!can)
        mFilename->clear();
    mFilename->setEnabled(can);
}

// busy covers connecting as well as being connected. The upload button becomes the default by
// mConnected, so callers must set that flag before calling this.
void OVLBrowserController::setConnectButton(bool busy)
{
    mConnectButton->setText(busy ? loc("Disconnect") : loc("Connect"));
    mConnectButton->setDefault(!busy);
    if (mUploadButton)
        mUploadButton->setDefault(mConnected);
}

// mSettingStatus turns away a call that arrives while another is still changing the widgets.
void OVLBrowserController::setStatus(int code, const QString &details)
{
    if (mSettingStatus)
        return;
    mSettingStatus = true;
    if (code == 0 || code == 2) {
        // The old text stays until the timer fires. Disconnecting sets code 5 and then 0, so
        // \"Disconnecting\" can still be read for that moment.
        mClearStatusTimer.start();
    } else {
        mClearStatusTimer.stop();
        mProgressIndicator->setRange(0, 0);
        mProgressMessage->setText(statusText(code, details));
    }
    mSettingStatus = false;
}

// Starts an attempt and returns; the outcome arrives as a notification. Without an exporter, or
// when the validator refuses, nothing changes.
void OVLBrowserController::connectToServer()
{
    if (!mExporterProxy || !mExporterProxy->pathExporter())
        return;
    if (mConnectValidator && !mConnectValidator())
        return;
    // The attempt works on a copy, so the proxy keeps its own exporter until browserDidConnect
    // puts the copy in its place.
    auto copy = std::dynamic_pointer_cast<OVLPathExporter>(mExporterProxy->content()->copy());
    if (!copy)
        return;
    mConnectingExporter = copy;
    auto &center = plat::NotificationCenter::defaultCenter();
    QPointer<OVLBrowserController> self(this);
    // Both observers are in place before browse is called, so no notification of this attempt can
    // be missed. They name the copy as the sender, which sets it apart from other exporters.
    mConnectObserver = plat::ObserverGuard(
        center, center.addObserver(OVLBrowserConnectedNotification, copy.get(), [self](const plat::Notification &n) {
            if (self)
                self->browserDidConnect(n);
        }));
    mConnectingObserver = plat::ObserverGuard(
        center, center.addObserver(QStringLiteral("OVLConnectingNotification"), copy.get(), [self](const plat::Notification &n) {
            if (self)
                self->setStatus(1, n.userInfo.value(QStringLiteral("protocol")).toString());
        }));
    copy->browse();
    // From here until the result the controller is neither idle nor connected, and the button
    // cancels.
    mIdle = false;
    setConnectButton(true);
    setStatus(1);
}

// Ends an attempt, whether it worked or not: a notification without a browser is the failure and
// carries the error. With a browser, the folders down to the exporter's path are listed before the
// delegate is told.
void OVLBrowserController::browserDidConnect(const plat::Notification &n)
{
    mConnectObserver.reset();
    mConnectingObserver.reset();
    // The local reference keeps the exporter alive once the member is let go. A null one means
    // there is no attempt to finish.
    const auto exporter = mConnectingExporter;
    mConnectingExporter.reset();
    if (!exporter)
        return;
    exporter->setUsesKeychain(true);
    mExporterProxy->setContent(exporter);
    mBrowser = n.userInfo.value(QStringLiteral("browser")).value<std::shared_ptr<OVLBrowser>>();
    if (!mBrowser) {
        mIdle = true;
        setConnectButton(false);
        setStatus(2);
        const OVLExportError error = n.userInfo.value(QStringLiteral("error")).value<OVLExportError>();
        // Only an unknown key is offered; a changed one is shown as the error it is.
        if (OVLSSHKnownHosts::isUnknownHostKeyError(error))
            askToTrustHostKey(error);
        else
            showAlert(loc("Couldn't connect"), error.localizedDescription());
        return;
    }
    // Each connection has its own mutex, so a listing still running on an earlier connection
    // cannot hold up this one.
    mBrowserLock = std::make_shared<std::mutex>();
    // Set before setConnectButton, which reads it to make the upload button the default.
    mConnected = true;
    mIdle = false;
    {
        const QScopedValueRollback changing(mChangingRows, true);
        mModel->clear();
    }
    mNewFolderButton->setEnabled(true);
    setConnectButton(true);
    emit connectedChanged(true);
    if (mCanChooseFiles)
        mFilename->setText(mSuggestedFilename);
    const auto pathExporter = std::dynamic_pointer_cast<OVLPathExporter>(exporter);
    const QString home = mBrowser->homeDir();
    // An exporter without a path starts in the home folder.
    const QString target = absolutePath(pathExporter->path(), home, QString());
    mDirectoryStack->setHomeDir(home);
    mDirectoryStack->setRootLabel(mBrowser->rootLabel());
    // Every folder from "/" down to the target's is listed, so the columns can show it.
    QStringList folders{QStringLiteral("/")};
    // For the file \"/home/u/a.txt\" this is \"/home/u\", and the list becomes \"/\", \"/home\",
    // \"/home/u\". Parents must come first: a folder has no row to fill until its parent's listing
    // is in the model.
    const QString folderOfTarget = pathExporter->pathIsDir() || pathExporter->path().isEmpty() ? target : parentOf(target);
    QString walk;
    for (const QString &name : folderOfTarget.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        folders << (walk += QLatin1Char('/') + name);
    // Reached only with a working browser, so a password that failed to connect is not stored
    // here. A failure to store it is logged and the connection goes on.
    if (!exporter->savePasswordToKeychain())
        qWarning("Failed to save password to keychain");
    listFolders(folders, [this, target, home](bool stillChosen) {
        // A target that is not on the server gives way to the home folder, and selectPath falls
        // back to the top if that has no row either. If the user chose something during the
        // listing, that choice stands.
        if (stillChosen)
            selectPath(itemForPath(target) ? target : home);
        mBrowserView->setFocus();
        if (mDelegate)
            mDelegate->browserDidConnect();
    });
}

// With the observers and the exporter let go, a result that comes later has nobody to act on it.
// The rest is the same clean-up as for a live connection.
void OVLBrowserController::cancelConnect()
{
    mConnectObserver.reset();
    mConnectingObserver.reset();
    mConnectingExporter.reset();
    disconnectFromServer();
}

void OVLBrowserController::disconnectFromServer()
{
    setStatus(5);
    // A listing still running keeps its own reference; the connection goes to the idle pool
    // when it ends.
    ++mGeneration;
    // Jobs of the old generation return before they count themselves down, so the counter is reset
    // here.
    mPendingJobs = 0;
    ++mChoices;
    mBrowser.reset();
    mBrowserLock.reset();
    const bool was = mConnected;
    // Cleared before the delegate and the signals run: path() then gives a null string and
    // updateExporterPath leaves the exporter's path as it was.
    mConnected = false;
    mIdle = true;
    if (mDelegate)
        mDelegate->browserDidDisconnect();
    // Dropped results no longer remove their paths, and a path left here would keep that folder
    // from being listed on the next connection.
    mBeingListed.clear();
    {
        const QScopedValueRollback changing(mChangingRows, true);
        mModel->clear();
    }
    mFilename->clear();
    mDirectoryStack->removeAllItems();
    mNewFolderButton->setEnabled(false);
    setConnectButton(false);
    if (was)
        emit connectedChanged(false);
    emit pathChanged();
    emit listingEnded();
    setStatus(0);
}

// Lists the folders in one background job and fills their rows in one turn of the main thread.
// Paths must be in order from parent to child. then is told whether the choice is still the one
// made when the job began; it is not called when the connection has ended meanwhile.
void OVLBrowserController::listFolders(const QStringList &paths, std::function<void(bool)> then)
{
    if (!mBrowser)
        return;
    setStatus(3);
    ++mPendingJobs;
    // Marked before the job starts, so that choosing the folder again during the listing does not
    // ask for it twice.
    for (const QString &p : paths)
        mBeingListed.insert(p);
    auto browser = mBrowser;
    auto lock = mBrowserLock;
    const bool dotRelative = browser->useDotRelativePath();
    // Both numbers are taken on the main thread now and compared when the results come back.
    const uint64_t generation = mGeneration;
    const uint64_t choice = mChoices;
    QPointer<OVLBrowserController> self(this);
    plat::runInBackground([self, browser, lock, paths, dotRelative, generation, choice, then] {
        struct Result {
            QString path;
            std::shared_ptr<OVLDirectoryListing> listing;
            OVLExportError error;
        };
        QList<Result> results;
        {
            // Jobs on the same browser take turns. The lock spans the whole list, so a new folder
            // waits until all these folders are done.
            std::lock_guard guard(*lock);
            for (const QString &p : paths) {
                auto listing = browser->contentsOfDirectory(connectionPath(p, dotRelative));
                // The error is read under the same lock, before another job can use the browser. A
                // null listing marks the failure.
                results.append(Result{p, listing, listing ? OVLExportError() : browser->lastError()});
            }
        }
        plat::performOnMainThread([self, results, generation, choice, then] {
            // Checked before the counters are touched: after a disconnect they belong to a new
            // connection or to none.
            if (!self || self->mGeneration != generation)
                return;
            --self->mPendingJobs;
            bool isDir = true;
            // Remembered before any row changes, because filling can move the view's current row;
            // keepChosen puts it back afterwards.
            const QString chosen = self->selectedPath(&isDir);
            const QString chosenFolder = isDir ? chosen : parentOf(chosen);
            for (const Result &r : results) {
                self->mBeingListed.remove(r.path);
                // Only the chosen folder and those leading to it are in the columns: a listing of
                // one the user has left since would change rows nobody looks at, or take the
                // selection with them.
                if (self->mChoices != choice && !isSameOrAncestor(r.path, chosenFolder))
                    continue;
                // If \"/home\" could not be listed, \"/home/u\" has no row and is passed over, so
                // one failure does not bring an alert for each folder below it.
                QStandardItem *item = self->itemForPath(r.path);
                if (!item)
                    continue;
                if (!r.listing) {
                    self->showAlert(loc("Couldn't get directory listing."), r.error.localizedDescription());
                    item->setData(true, kListedRole);
                    continue;
                }
                self->fill(item, r.path, visibleEntries(*r.listing));
                // Lets browserPathChanged see that the folder has just been filled, so that
                // selecting it from then does not list it again.
                self->mJustListed.insert(r.path);
            }
            self->keepChosen(chosen);
            self->setStatus(2);
            if (then)
                then(self->mChoices == choice);
            emit self->listingEnded();
        });
    }, [browser] {
        // The application quits: a listing that waits on the server gives up.
        if (const OVLServerConnection::Ptr connection = browser->connection())
            connection->abort();
    });
}

void OVLBrowserController::keepChosen(const QString &chosen)
{
    bool isDir = true;
    if (selectedPath(&isDir) == chosen)
        return;
    // Rows that went or came moved the current row; the chosen item is chosen again, or the
    // nearest folder still shown that led to it, so the columns and the exporter agree.
    QString path = chosen;
    // Ends at the latest at \"/\". If \"/a/b\" is gone but \"/a\" is still there, \"/a\" is
    // chosen.
    while (path != QStringLiteral("/") && !itemForPath(path))
        path = parentOf(path);
    if (path == chosen && itemForPath(path) != mModel->invisibleRootItem()) {
        const QModelIndex index = itemForPath(path)->index();
        // Done without selectPath, which would count as a new choice: then would hear that the
        // user had moved on, and the folder could be listed again.
        setCurrentIndex(index);
        mBrowserView->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
        updateExporterPath();
        return;
    }
    // The chosen item is gone, or it is the root. This does count as a new choice, so then gets
    // false.
    selectPath(path);
}

// Brings the folder's rows into line with the listing in one pass. With rows a, b, d and the
// listing a, c, d: a stays, b is removed, c is inserted before d, and d stays with whatever lies
// below it.
void OVLBrowserController::fill(QStandardItem *folder, const QString &path, const OVLDirectoryListing &visible)
{
    const QScopedValueRollback changing(mChangingRows, true);
    // Merged into the rows already there: a row that stays keeps its listed sub-folders and the
    // selection that may lie in them.
    const auto key = [](const QString &name, bool isDir) { return name + (isDir ? QLatin1Char('/') : QLatin1Char(' ')); };
    QSet<QString> wanted;
    for (const auto &entry : visible)
        wanted.insert(key(entry->name(), entry->isDirectory()));
    const QIcon dirIcon = mBrowserView->style()->standardIcon(QStyle::SP_DirIcon);
    const QIcon fileIcon = mBrowserView->style()->standardIcon(QStyle::SP_FileIcon);
    int row = 0;
    for (const auto &entry : visible) {
        const QString entryKey = key(entry->name(), entry->isDirectory());
        while (row < folder->rowCount()) {
            QStandardItem *old = folder->child(row);
            const QString oldKey = key(old->text(), old->data(kIsDirRole).toBool());
            // An old row that a later entry still wants is left where it is, and the new row goes
            // in before it.
            if (oldKey == entryKey || wanted.contains(oldKey))
                break;
            folder->removeRow(row);
        }
        if (row < folder->rowCount() && key(folder->child(row)->text(), folder->child(row)->data(kIsDirRole).toBool()) == entryKey) {
            // Taken out of the set once placed, so a second old row with the same key counts as
            // unwanted and is removed.
            wanted.remove(entryKey);
            ++row;
            continue;
        }
        auto *item = new QStandardItem(entry->isDirectory() ? dirIcon : fileIcon, entry->name());
        item->setData(joined(path, entry->name()), kPathRole);
        item->setData(entry->isDirectory(), kIsDirRole);
        item->setData(false, kListedRole);
        item->setEditable(false);
        // Files can be picked only as the one file a single export replaces.
        if (!entry->isDirectory() && !mCanChooseFiles) {
            // Shown dimmed and never chosen. Not disabled: the column view would draw a disabled
            // row as if it were selected.
            item->setFlags(Qt::ItemIsEnabled);
            item->setForeground(mBrowserView->palette().color(QPalette::Disabled, QPalette::Text));
        }
        folder->insertRow(row++, item);
        wanted.remove(entryKey);
    }
    // What remains after the last entry is no longer in the listing, or was placed anew further up
    // because the order changed.
    if (folder->rowCount() > row)
        folder->removeRows(row, folder->rowCount() - row);
    folder->setData(true, kListedRole);
}

// Follows the names down from the root, comparing exactly. \"/\" gives the model's invisible root
// item, which has no valid index; null means that some part of the path has no row, perhaps
// because its parent has not been listed.
QStandardItem *OVLBrowserController::itemForPath(const QString &path) const
{
    QStandardItem *item = mModel->invisibleRootItem();
    for (const QString &name : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QStandardItem *next = nullptr;
        for (int row = 0; row < item->rowCount(); ++row) {
            if (item->child(row)->text() == name) {
                next = item->child(row);
                break;
            }
        }
        if (!next)
            return nullptr;
        item = next;
    }
    return item;
}

// The root has no row of its own, so no current row means that \"/\" is chosen.
QString OVLBrowserController::selectedPath(bool *isDir) const
{
    const QModelIndex current = mBrowserView->currentIndex();
    if (!current.isValid()) {
        *isDir = true;
        return QStringLiteral("/");
    }
    *isDir = current.data(kIsDirRole).toBool();
    return current.data(kPathRole).toString();
}

QString OVLBrowserController::currentFolder() const
{
    bool isDir = true;
    const QString selected = selectedPath(&isDir);
    return isDir ? selected : parentOf(selected);
}

// The path the export would go to. It is null while disconnected, and also when a file name is
// needed but the field is empty. With \"/home/u\" chosen and \"a.txt\" typed it gives
// \"/home/u/a.txt\".
QString OVLBrowserController::path() const
{
    if (!mConnected)
        return QString();
    if (mCanChooseFiles && mFilename->text().isEmpty())
        return QString();
    bool isDir = true;
    const QString selected = selectedPath(&isDir);
    // The entry, not the selection, names the file: a file found by typing leaves the name the
    // user typed in place.
    return joined(isDir ? selected : parentOf(selected), mFilename->text());
}

// Moves the view to the path and then reports it once through browserPathChanged; the steps in
// between are muted by setCurrentIndex. A path without a row chooses the top folder.
void OVLBrowserController::selectPath(const QString &absolutePath)
{
    QStandardItem *item = itemForPath(absolutePath);
    if (!item || item == mModel->invisibleRootItem()) {
        setCurrentIndex(QModelIndex());
        mBrowserView->selectionModel()->clearSelection();
        // The columns of the folders left stay up until the view is set back to the top, scrolled
        // back first: the new top column would be laid out where the view was scrolled to.
        const QScopedValueRollback changing(mChangingRows, true);
        mBrowserView->horizontalScrollBar()->setValue(0);
        mBrowserView->setRootIndex(QModelIndex());
    } else {
        // Stepped down from the top: set at once, the columns before the last would mark the
        // row whose number the chosen item has, not the row that leads to it. Every column
        // then shows which of its rows leads to the chosen item.
        QList<QModelIndex> steps;
        QItemSelection chain;
        for (QModelIndex i = item->index(); i.isValid(); i = i.parent()) {
            steps.prepend(i);
            // The rows leading to the item are selected with it; SingleSelection limits what the
            // user can select, not what is set through the selection model.
            chain.select(i, i);
        }
        // Scrolled once, to the chosen item: the view ignores scrolls asked for while the scroll
        // the first step started still runs, and stayed at the top folder.
        const bool autoScroll = mBrowserView->hasAutoScroll();
        mBrowserView->setAutoScroll(false);
        for (const QModelIndex &i : steps)
            setCurrentIndex(i);
        mBrowserView->setAutoScroll(autoScroll);
        mBrowserView->scrollTo(item->index());
        mBrowserView->selectionModel()->select(chain, QItemSelectionModel::ClearAndSelect);
    }
    browserPathChanged();
}

// Every way of choosing a row meets here. takesFileName is false when the row was reached by
// typing or by stepping into a folder, which must leave the name field alone.
void OVLBrowserController::browserPathChanged(bool takesFileName)
{
    bool isDir = true;
    QString selected = selectedPath(&isDir);
    if (!isDir && !mCanChooseFiles) {
        // A click on a dimmed file leaves the folder chosen.
        setCurrentIndex(mBrowserView->currentIndex().parent());
        selected = selectedPath(&isDir);
    }
    if (!isDir && takesFileName)
        mFilename->setText(selected.section(QLatin1Char('/'), -1));
    // Raised before listFolders below, so the listing started here carries the new number while
    // earlier ones see that the choice has changed.
    ++mChoices;
    // A folder chosen again is listed again: the server may have changed since. One that a
    // listing has just filled is not asked twice.
    QStandardItem *item = itemForPath(selected);
    const bool fresh = mJustListed.contains(selected);
    // Being just listed excuses only the first choice after the listing; choosing the folder once
    // more asks the server again.
    mJustListed.clear();
    // A folder is asked for once, however many ways (press and click) it was chosen.
    if (isDir && item && !fresh && !mBeingListed.contains(selected))
        listFolders({selected}, nullptr);
    updateExporterPath();
}

// Writes to the exporter only while connected, and lets the pop-up follow the path the proxy then
// reports. pathChanged is emitted in either case.
void OVLBrowserController::updateExporterPath()
{
    if (mExporterProxy && mConnected)
        mExporterProxy->setSelectionPath(path(), pathIsDir());
    if (mConnected)
        mDirectoryStack->setPath(absolutePath(mExporterProxy->selectionPath(), QStringLiteral("/"), QString()), pathIsDir());
    emit pathChanged();
}

void OVLBrowserController::typeAheadString(const QString &typed)
{
    // The column that holds the selection (the top column when nothing is selected).
    bool isDir = true;
    const QString selected = selectedPath(&isDir);
    // For the chosen row \"/a/b\" this is the item of \"/a\", whose children are the rows beside
    // \"b\"; the search stays in that column.
    QStandardItem *column = mBrowserView->currentIndex().isValid() ? itemForPath(parentOf(selected))
                                                                    : mModel->invisibleRootItem();
    if (!column)
        return;
    OVLDirectoryListing rows;
    for (int r = 0; r < column->rowCount(); ++r)
        rows << OVLDirectoryEntry::entryWithName(column->child(r)->text(), column->child(r)->data(kIsDirRole).toBool());
    const int row = typeAheadRow(rows, typed, mCanChooseFiles);
    // Nothing at or after the typed text: the choice goes to the folder that holds the column, or
    // to the top when the column is the first one.
    if (row < 0)
        setCurrentIndex(column == mModel->invisibleRootItem() ? QModelIndex() : column->index());
    else
        setCurrentIndex(column->child(row)->index());
    // False keeps the typed export name even if the search lands on a file.
    browserPathChanged(false);
}

// For moves made by the code: the currentChanged handler stays quiet, so the caller has to call
// browserPathChanged or updateExporterPath itself when the move is done.
void OVLBrowserController::setCurrentIndex(const QModelIndex &index)
{
    const QScopedValueRollback changing(mChangingRows, true);
    mBrowserView->setCurrentIndex(index);
}

// Creates the folder in the background, lists its parent again and then selects the new folder.
// folderMade reports the outcome, unless the connection ended in the meantime.
void OVLBrowserController::makeFolderNamed(const QString &name)
{
    if (!mBrowser)
        return;
    // Read now and carried along, so the folder is made where the user asked even if the selection
    // moves during the job.
    const QString folder = currentFolder();
    setStatus(4);
    auto browser = mBrowser;
    auto lock = mBrowserLock;
    const QString target = joined(folder, name);
    // The server gets its own form of the path, while target keeps the rows' form for selecting
    // the new row later.
    const QString asked = connectionPath(target, browser->useDotRelativePath());
    const uint64_t generation = mGeneration;
    QPointer<OVLBrowserController> self(this);
    plat::runInBackground([self, browser, lock, asked, folder, target, generation] {
        bool made;
        {
            std::lock_guard guard(*lock);
            made = browser->makeDirectoryAtPath(asked);
        }
        plat::performOnMainThread([self, made, folder, target, generation] {
            if (!self || self->mGeneration != generation)
                return;
            if (!made) {
                QApplication::beep();
                self->setStatus(2);
                emit self->folderMade(false);
                return;
            }
            if (QStandardItem *column = self->itemForPath(folder))
                column->setData(false, kListedRole);
            self->listFolders({folder}, [self, target](bool stillChosen) {
                // The new row exists only after the listing. A user who has chosen something else
                // since is not pulled back to it.
                if (stillChosen)
                    self->selectPath(target);
                emit self->folderMade(true);
            });
        });
    });
}

// Opens the sheet without blocking; the work starts from its finished signal. OK begins disabled
// because the name is still empty.
void OVLBrowserController::newFolder()
{
    if (!mBrowser)
        return;
    auto *sheet = new QDialog(mBrowserView->window());
    sheet->setObjectName(QStringLiteral("mNewFolderSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(loc("Name of new folder:"), sheet));
    auto *name = new QLineEdit(sheet);
    name->setObjectName(QStringLiteral("mNewFolderName"));
    layout->addWidget(name);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, sheet);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("mNewFolderOK"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("mNewFolderCancel"));
    ok->setEnabled(false);
    layout->addWidget(buttons);
    OVLDirectoryListing listing;
    if (QStandardItem *column = itemForPath(currentFolder()))
        for (int r = 0; r < column->rowCount(); ++r)
            listing << OVLDirectoryEntry::entryWithName(column->child(r)->text(), column->child(r)->data(kIsDirRole).toBool());
    // The rows are copied when the sheet opens, so the check as the user types needs neither the
    // model nor the server.
    connect(name, &QLineEdit::textChanged, ok, [ok, listing](const QString &text) {
        ok->setEnabled(newFolderNameAllowed(text, listing));
    });
    connect(buttons, &QDialogButtonBox::accepted, sheet, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    // The field can still be read here, since a dialog that deletes itself on close does so later,
    // from the event loop.
    connect(sheet, &QDialog::finished, this, [this, name](int code) {
        if (code == QDialog::Accepted)
            makeFolderNamed(name->text());
    });
    sheet->open();
}

// Shows the fingerprint from the error and lets the user decide. Accepting stores the key and
// starts a whole new connect, validator included; Cancel leaves the controller idle.
void OVLBrowserController::askToTrustHostKey(const OVLExportError &error)
{
    const QVariantMap info = error.userInfo();
    const QString host = info.value(OVLSSHHostKeyEntryErrorKey).toString();
    auto *question = new QMessageBox(QMessageBox::Question, loc("Trust this server?"),
                                     loc("The server \u201c%1\u201d is not known yet.").arg(host), QMessageBox::NoButton,
                                     mBrowserView->window());
    question->setObjectName(QStringLiteral("mHostKeyQuestion"));
    question->setInformativeText(
        loc("Its %1 host key has the fingerprint\n%2\n\nConnect only if this is the fingerprint the server's "
            "administrator gave you.")
            .arg(info.value(OVLSSHHostKeyTypeErrorKey).toString(), info.value(OVLSSHHostKeyFingerprintErrorKey).toString()));
    QPushButton *trust = question->addButton(loc("Trust and Connect"), QMessageBox::AcceptRole);
    trust->setObjectName(QStringLiteral("mTrustHostKeyButton"));
    question->addButton(QMessageBox::Cancel);
    // Return or Escape must not accept a key by accident, so trusting takes a deliberate click on
    // the other button.
    question->setDefaultButton(QMessageBox::Cancel);
    question->setWindowModality(Qt::WindowModal);
    question->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<OVLBrowserController> self(this);
    connect(question, &QMessageBox::buttonClicked, this, [self, trust, error](QAbstractButton *button) {
        if (!self || button != trust)
            return;
        QString failure;
        // Without the key stored, a new attempt would end in the same question, so the failure is
        // shown instead.
        if (!OVLSSHKnownHosts::addHostKeyOfError(error, &failure)) {
            self->showAlert(loc("Couldn't connect"), failure);
            return;
        }
        self->connectToServer();
    });
    question->open();
}

void OVLBrowserController::showAlert(const QString &title, const QString &text)
{
    // The title goes in the alert's text only: a window manager clips a title wider than the
    // narrow alert ("Coul… nect").
    auto *alert = new QMessageBox(QMessageBox::Critical, QString(), title, QMessageBox::Ok, mBrowserView->window());
    alert->setInformativeText(text);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // open returns at once, so callers go on while the alert is up; the box deletes itself when
    // closed.
    alert->open();
}
