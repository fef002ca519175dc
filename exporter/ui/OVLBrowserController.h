#pragma once
// The remote folder browser of the server and online-disk panels: connects a copy of the
// panel's exporter, shows the server's folders in columns from "/", and keeps the exporter's path
// in step with the chosen folder (and, for a single file, the chosen or typed file name).
// Listings run on a worker thread, one at a time per connection, while the status line says so;
// the panel stays responsive, and Disconnect or Cancel never wait for a stalled server.
// Main thread.
#include "OVLBrowser.h"
#include "OVLDirectoryEntry.h"
#include "OVLServerConnection.h"

#include "NotificationCenter.h"

#include <QColumnView>
#include <QComboBox>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>

class OVLExporterProxy;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStandardItem;
class QStandardItemModel;

// The column browser with type-ahead: printable keys, in the view or in any of its columns, select
// the first folder at or after what was typed; the typed text is forgotten after the key-repeat
// delay.
class OVLBrowserView : public QColumnView {
    Q_OBJECT
public:
    explicit OVLBrowserView(QWidget *parent = nullptr);
    void typeAhead(const QString &characters);
    void clearTypeAheadBuffer() { mTypeAheadBuffer.clear(); }
    QString typeAheadBuffer() const { return mTypeAheadBuffer; }
    // The initial key-repeat delay in 1/30 s (0: unknown, 35 taken), as milliseconds, at most 2 s.
    static int typeAheadClearDelayMs(int initialKeyRepeat);
    int clearDelayMs() const { return mClearTimer.interval(); }
    // The column that shows index among its rows; null when none does.
    QAbstractItemView *columnOf(const QModelIndex &index) const;

signals:
    void typeAheadString(const QString &typed);

protected:
    QAbstractItemView *createColumn(const QModelIndex &rootIndex) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Whether a key types ahead rather than moves (page keys move).
    static bool typesAhead(const QKeyEvent *event);
    static constexpr int kMinColumnWidth = 100;
    // Folders deeper than this get the view's own column width.
    static constexpr int kSizedColumns = 256;
    QString mTypeAheadBuffer;
    QTimer mClearTimer;
};

// The pop-up of the current folder and its ancestors, deepest first.
class OVLDirectoryStackMenu : public QComboBox {
    Q_OBJECT
public:
    explicit OVLDirectoryStackMenu(QWidget *parent = nullptr);
    QString path() const { return mPath; }
    // A path naming a file shows its folder. False (nothing changes) for a null path.
    bool setPath(const QString &path, bool isDir);
    // The path of the first n components.
    QString pathPrefix(int n) const;
    QString homeDir() const { return mHomeDir; }
    void setHomeDir(const QString &home) { mHomeDir = home; }
    QString rootLabel() const { return mRootLabel; }
    void setRootLabel(const QString &label) { mRootLabel = label.isEmpty() ? QStringLiteral("/") : label; }
    void removeAllItems();

signals:
    void directoryChosen(const QString &path);

private:
    QString mPath;
    QString mHomeDir;
    QString mRootLabel = QStringLiteral("/");
};

class OVLBrowserControllerDelegate {
public:
    virtual ~OVLBrowserControllerDelegate() = default;
    virtual void browserDidConnect() = 0;
    virtual void browserDidDisconnect() {}
};

class OVLBrowserController : public QObject {
    Q_OBJECT
public:
    // The browser's widgets are made inside `container` (owned by it).
    OVLBrowserController(QWidget *container, QPushButton *uploadButton);
    ~OVLBrowserController() override;

    OVLExporterProxy *exporterProxy() const { return mExporterProxy; }
    void setExporterProxy(OVLExporterProxy *proxy) { mExporterProxy = proxy; }
    OVLBrowserControllerDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLBrowserControllerDelegate *delegate) { mDelegate = delegate; }
    bool canChooseFiles() const { return mCanChooseFiles; }
    // Turning it off empties the file-name entry.
    void setCanChooseFiles(bool can);
    QString suggestedFilename() const { return mSuggestedFilename; }
    void setSuggestedFilename(const QString &name) { mSuggestedFilename = name; }
    bool isConnected() const { return mConnected; }
    bool isIdle() const { return mIdle; }
    bool isListing() const { return mPendingJobs > 0; }
    // The folder the exporter's path leads into is still being listed: what the user sees of it
    // may change yet (Export waits for it).
    bool isListingChosenFolder() const { return mBeingListed.contains(currentFolder()); }
    QString protocolName() const { return mBrowser ? mBrowser->protocolName() : QString(); }
    // The destination as chosen: null when not connected, or when a file name is needed and
    // none is given; else the chosen folder (a chosen file's folder) with the name in the entry
    // appended. The entry holds a clicked file's name, so that file is the target then.
    QString path() const;
    bool pathIsDir() const { return !mCanChooseFiles; }

    void connectToServer();
    void cancelConnect();
    void disconnectFromServer();
    void newFolder();
    // Creates the folder in the current one on the listing thread, then lists the folder again
    // and selects the new one; a failure beeps. folderMade tells the outcome.
    void makeFolderNamed(const QString &name);
    // The selection's change; with takesFileName, a selected file's name goes into the name
    // entry (a click or an arrow key chooses the file; type-ahead only finds it).
    void browserPathChanged(bool takesFileName = true);
    void selectPath(const QString &absolutePath);

    // Widgets, named as the panels' outlets.
    OVLBrowserView *browserView() const { return mBrowserView; }
    QPushButton *connectButton() const { return mConnectButton; }
    OVLDirectoryStackMenu *directoryStack() const { return mDirectoryStack; }
    QLineEdit *filenameField() const { return mFilename; }
    QLabel *progressMessage() const { return mProgressMessage; }
    QWidget *filenameGroup() const { return mFilenameGroup; }
    // Asked before each connect; false keeps the browser idle (the panel has said why).
    void setConnectValidator(std::function<bool()> validator) { mConnectValidator = std::move(validator); }

    // --- Rules, without widgets ---
    // Without empty names, "." and "..", names holding '/' or NUL, and names beginning with a dot
    // unless they are folders.
    static OVLDirectoryListing visibleEntries(const OVLDirectoryListing &listing);
    // The exporter's path as the columns show it: from "/", or the home folder with the name.
    static QString absolutePath(const QString &exporterPath, const QString &homeDir, const QString &filename);
    // What the connection is asked for a column's path.
    static QString connectionPath(const QString &columnPath, bool dotRelative);
    // The first enabled row whose name sorts at or after typed, case-insensitively; -1 for none.
    static int typeAheadRow(const OVLDirectoryListing &visible, const QString &typed, bool filesEnabled);
    // A new folder's name: not empty, a name (see nameProblem), and no entry of the folder has
    // exactly that name.
    static bool newFolderNameAllowed(const QString &name, const OVLDirectoryListing &listing);
    // Why a typed name cannot name an item of the chosen folder ("/", NUL, "." or ".."), in words
    // for the user; empty when it can (or is empty).
    static QString nameProblem(const QString &name);
    static QString statusText(int code, const QString &details);

signals:
    void pathChanged();
    void connectedChanged(bool connected);
    void folderMade(bool made);
    // A listing has been shown, or the listings were dropped at Disconnect.
    void listingEnded();

private:
    struct Job;
    void browserDidConnect(const plat::Notification &notification);
    void setStatus(int code, const QString &details = QString());
    void setConnectButton(bool connecting);
    // Lists the folders on the worker, then fills the columns of those still shown and runs then,
    // telling it whether the user has chosen nothing since the listing was asked for.
    void listFolders(const QStringList &absolutePaths, std::function<void(bool stillChosen)> then);
    // After rows changed: chosen (a path) is the current row again, or its nearest folder still
    // shown, with the exporter following.
    void keepChosen(const QString &chosen);
    QStandardItem *itemForPath(const QString &absolutePath) const;
    QString selectedPath(bool *isDir) const;
    QString currentFolder() const;
    void fill(QStandardItem *folder, const QString &absolutePath, const OVLDirectoryListing &visible);
    void typeAheadString(const QString &typed);
    // The current row set by this controller, not by the user.
    void setCurrentIndex(const QModelIndex &index);
    void updateExporterPath();
    void showAlert(const QString &title, const QString &text);
    // An SSH server whose host key is not known yet: its key type and fingerprint, and whether to
    // trust it; yes records the key and connects again.
    void askToTrustHostKey(const OVLExportError &error);

    OVLBrowserView *mBrowserView;
    OVLExporterProxy *mExporterProxy = nullptr;
    QPushButton *mConnectButton;
    QPointer<QPushButton> mUploadButton;
    OVLDirectoryStackMenu *mDirectoryStack;
    std::shared_ptr<OVLBrowser> mBrowser;
    std::shared_ptr<std::mutex> mBrowserLock;
    OVLBrowserControllerDelegate *mDelegate = nullptr;
    bool mCanChooseFiles = true;
    QString mSuggestedFilename;
    QLineEdit *mFilename;
    QWidget *mFilenameGroup;
    std::function<bool()> mConnectValidator;
    QProgressBar *mProgressIndicator;
    QLabel *mProgressMessage;
    QTimer mClearStatusTimer;
    bool mConnected = false;
    bool mIdle = true;
    bool mSettingStatus = false;
    QPushButton *mNewFolderButton;
    QStandardItemModel *mModel;
    plat::ObserverGuard mConnectObserver;
    plat::ObserverGuard mConnectingObserver;
    std::shared_ptr<OVLExporter> mConnectingExporter;
    uint64_t mGeneration = 0;
    // Counts the selection's changes: what a listing's follow-up may no longer override.
    uint64_t mChoices = 0;
    int mPendingJobs = 0;
    // Folders filled since the selection last changed.
    QSet<QString> mJustListed;
    // Folders asked for and not yet filled.
    QSet<QString> mBeingListed;
    // Set while this controller changes the current row or the rows.
    bool mChangingRows = false;
};
