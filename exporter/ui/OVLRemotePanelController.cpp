/*
 * Runs the modal dialog for exports to a remote place and returns a copy of the exporter the user
 * settled on, or null. The proxy's content is the shared state: edited fields write into it, the
 * browser and the history are given the proxy, and a change of content refills the fields. A run
 * puts an exporter into the proxy, shows the dialog and reads the proxy again once it has closed.
 * Accepting may first have to wait for a folder listing, and it disconnects the browser before the
 * dialog ends. The dialog is built once and reused, so state left by one run has to be undone for
 * the next.
 */
#include "OVLRemotePanelController.h"

#include "OVLAttachmentsView.h"
#include "OVLExporterProxy.h"
#include "OVLShortcutsController.h"
#include "OVLSummaryView.h"

#include "Defaults.h"
#include "LocalizedString.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}
} // namespace

OVLRemotePanelController::OVLRemotePanelController(OVLExportDestination *destination, const QString &autosaveName,
                                                   const QString &moveTitle, const QString &title)
    : mSaveButtonTitle(loc("Export")), mDestination(destination), mAutosaveName(autosaveName), mMoveTitle(moveTitle),
      mTitle(title)
{
    // Created before the widgets, because the history controller, the path view and the browser
    // are all handed this proxy.
    mExporterProxy = new OVLExporterProxy(this);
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
    mHistoryController = new OVLHistoryController(mExporterProxy, mExportPanel);
    mHistoryController->setDelegate(this);
    top->addWidget(mHistoryController->button(), 0, Qt::AlignTop);
    auto *add = new QPushButton(loc("Add Shortcut..."), mExportPanel);
    add->setObjectName(QStringLiteral("mAddShortcutButton"));
    connect(add, &QPushButton::clicked, this, &OVLRemotePanelController::addShortcut);
    top->addWidget(add, 0, Qt::AlignTop);
    layout->addLayout(top);

    mSettingsAndBrowserGroup = new QGroupBox(mExportPanel);
    mSettingsAndBrowserGroup->setObjectName(QStringLiteral("mSettingsAndBrowserGroup"));
    auto *group = new QVBoxLayout(mSettingsAndBrowserGroup);
    mSettingsForm = new QFormLayout;
    group->addLayout(mSettingsForm);
    mPathView = new OVLPathObserverView(mSettingsAndBrowserGroup);
    mPathView->setObjectName(QStringLiteral("mPathView"));
    mPathView->setMinimumHeight(18);
    // The view reads the path again when pathChanged is emitted. Code that sets the path on the
    // exporter itself therefore has to call notePathChanged() afterwards.
    mPathView->observeKeyPath(QStringLiteral("selection.path"), mExporterProxy, &OVLExporterProxy::pathChanged,
                              [](OVLExporterProxy &proxy) { return proxy.selectionPath(); });
    group->addWidget(mPathView);
    auto *browserBox = new QWidget(mSettingsAndBrowserGroup);
    group->addWidget(browserBox, 1);
    layout->addWidget(mSettingsAndBrowserGroup, 1);

    const ButtonRow row = addCancelOKRow(mExportPanel, layout, loc("Export"), QStringLiteral("mSaveButton"));
    mCancelButton = row.cancel;
    mSaveButton = row.ok;

    mBrowserController = new OVLBrowserController(browserBox, mSaveButton);
    mBrowserController->setExporterProxy(mExporterProxy);
    mBrowserController->setDelegate(this);
    // The virtual is looked up when the validator runs, not here in the constructor, so a
    // subclass's override takes effect.
    mBrowserController->setConnectValidator([this] { return validateBeforeConnect(); });
    connect(mSaveButton, &QPushButton::clicked, this, &OVLRemotePanelController::ok);
    connect(mCancelButton, &QPushButton::clicked, this, &OVLRemotePanelController::cancel);
    // Covers Escape and the window's close button, which do not pass through cancel(). The done(0)
    // in cancel() emits rejected too, and the test then leaves a disconnected, idle browser alone.
    connect(mExportPanel, &QDialog::rejected, this, [this] {
        if (mBrowserController->isConnected() || !mBrowserController->isIdle())
            mBrowserController->cancelConnect();
    });
    connect(mExporterProxy, &OVLExporterProxy::contentChanged, this, &OVLRemotePanelController::reloadFields);
    mHistoryController->setDestination(destination);
}

OVLRemotePanelController::~OVLRemotePanelController()
{
    // The dialog has no parent, so it is owned here. It goes while the proxy, a child of this
    // object, still exists.
    delete mExportPanel;
}

QLineEdit *OVLRemotePanelController::addBoundField(const QString &label, const QString &key, bool secret,
                                                   bool clearsPath)
{
    auto *field = new QLineEdit(mSettingsAndBrowserGroup);
    // The key "username" gives the object name "mUsernameField".
    field->setObjectName(QStringLiteral("m%1Field").arg(key.left(1).toUpper() + key.mid(1)));
    if (secret)
        field->setEchoMode(QLineEdit::Password);
    mSettingsForm->addRow(label, field);
    mBoundFields.append({field, key});
    // textEdited is emitted for the user's typing but not for setText(), so refilling the fields
    // in reloadFields() neither writes back nor clears the path. The content is looked up at each
    // edit, so the text goes to the exporter current at that moment.
    connect(field, &QLineEdit::textEdited, this, [this, key, clearsPath](const QString &text) {
        if (const auto exporter = mExporterProxy->content())
            exporter->setValueForKey(text, key);
        if (clearsPath)
            clearPath();
    });
    return field;
}

void OVLRemotePanelController::reloadFields()
{
    const auto exporter = mExporterProxy->content();
    for (const auto &[field, key] : mBoundFields) {
        // An invalid value means the exporter offers nothing for this key: the field is emptied
        // and disabled.
        const QVariant value = exporter ? exporter->valueForKey(key) : QVariant();
        field->setEnabled(value.isValid());
        // Setting equal text again would move the cursor and drop the undo history.
        if (field->text() != value.toString())
            field->setText(value.toString());
    }
}

void OVLRemotePanelController::clearPath()
{
    if (const auto p = mExporterProxy->pathExporter()) {
        // pathIsDir is left as it was. For a single file, settleTargetKind() resets it when it
        // finds the path empty.
        p->setPath(QString());
        mExporterProxy->notePathChanged();
    }
}

void OVLRemotePanelController::setMultipleFiles(bool multiple)
{
    // The file-name row goes away for a folder target; the browser takes its room.
    mBrowserController->filenameGroup()->setVisible(!multiple);
    mBrowserController->setCanChooseFiles(!multiple);
    mMultipleFiles = multiple;
}

OVLExporter::Ptr OVLRemotePanelController::runModalWithFiles(const QStringList &names, int64_t size, bool isMove)
{
    // The order matters: the class name decides what newContent() makes, and the history may then
    // replace that content.
    mExporterProxy->setObjectClassName(freshClassName());
    if (!mExporterProxy->newContent()) {
        QMessageBox::critical(nullptr, loc("This kind of export is not available."), freshClassName());
        return nullptr;
    }
    mExporterProxy->content()->setUsesKeychain(true);
    mHistoryController->loadMostRecentExporter();
    // The content is fetched again, since the history may have put in another exporter. Set this
    // late, isMove wins over the flag stored with that entry.
    mExporterProxy->content()->setDeletesOriginalFiles(isMove);
    prepareFreshExporter();
    return runDialog(names, size);
}

OVLExporter::Ptr OVLRemotePanelController::runModalWithFiles(const QStringList &names, int64_t size,
                                                             const OVLExporter::Ptr &exporter)
{
    // The copy keeps the caller's exporter unchanged, whatever the user does in the dialog.
    mExporterProxy->setContent(exporter->copy());
    mExporterProxy->content()->setUsesKeychain(true);
    // Passing true marks the load as not made by the user, so that it does not connect by itself;
    // the timer below does that.
    didLoadExporter(mExporterProxy->content(), true);
    // The browser connects as soon as the dialog is up.
    QPointer<OVLBrowserController> browser = mBrowserController;
    // runDialog() blocks until the dialog closes, so the timer fires inside the dialog's event
    // loop. The idle test leaves alone a connection that has been started by then.
    QTimer::singleShot(100, mBrowserController, [browser] {
        if (browser && browser->isIdle())
            browser->connectToServer();
    });
    return runDialog(names, size);
}

OVLExporter::Ptr OVLRemotePanelController::runDialog(const QStringList &names, int64_t size)
{
    const bool moving = mExporterProxy->content()->deletesOriginalFiles();
    mExportPanel->setWindowTitle(moving ? mMoveTitle : mTitle);
    mSaveButton->setText(moving ? loc("Move") : mSaveButtonTitle);
    mSaveButton->setDefault(true);
    // Takes what follows the last slash: "/home/a/report.pdf" suggests "report.pdf".
    if (names.size() == 1)
        mBrowserController->setSuggestedFilename(names.first().section(QLatin1Char('/'), -1));
    mFilesView->setEstimatedTotalSize(size);
    mFilesView->setFiles(names);

    // Has to precede settleTargetKind(), which reads the flag set here.
    setMultipleFiles(names.size() > 1);
    settleTargetKind();
    const int code = OVLRunPanelWithSavedFrame(mExportPanel, mAutosaveName);
    mExportPanel->hide();
    // Only ok() closes the dialog with 1.
    if (code != 1)
        return nullptr;
    const auto exporter = mExporterProxy->pathExporter();
    if (!exporter)
        return nullptr;
    // Settled a second time because the exporter or its path may have changed while the dialog
    // ran.
    settleTargetKind();
    return exporter->copy();
}

void OVLRemotePanelController::settleTargetKind()
{
    const auto exporter = mExporterProxy->pathExporter();
    if (!exporter)
        return;
    // One file and a path: a folder stays a folder unless the browser picked a file. Taken for
    // the file's name, a history entry's or shortcut's folder would be replaced by the file.
    if (mMultipleFiles) {
        // Has to come before the flag is set: it skips a target already marked as a folder, and
        // "/srv/in/a.txt" would then be used as a folder name.
        turnFileTargetIntoItsFolder();
        exporter->setPathIsDir(true);
    } else if (exporter->path().isEmpty()) {
        exporter->setPathIsDir(false);
    }
}

void OVLRemotePanelController::turnFileTargetIntoItsFolder()
{
    const auto exporter = mExporterProxy->pathExporter();
    if (!exporter || exporter->pathIsDir() || exporter->path().isEmpty())
        return;
    const QString path = exporter->path();
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    // "/srv/in/a.txt" becomes "/srv/in". Both "/a.txt" (slash at 0) and "a.txt" (no slash, -1)
    // become "/".
    exporter->setPath(slash <= 0 ? QStringLiteral("/") : path.left(slash));
    exporter->setPathIsDir(true);
    mExporterProxy->notePathChanged();
}

void OVLRemotePanelController::ok()
{
    // The export goes where the columns show once they show it: a folder still being listed may
    // yet lose the row chosen in it.
    if (mBrowserController->isConnected() && mBrowserController->isListingChosenFolder()) {
        // The flag keeps the signal from being connected twice if ok() is called again during the
        // wait.
        if (!mWaitingForListing) {
            mWaitingForListing = true;
            mSaveButton->setEnabled(false);
            connect(mBrowserController, &OVLBrowserController::listingEnded, this, &OVLRemotePanelController::listingEnded);
        }
        return;
    }
    // The file name field takes a name; a path typed there would fail on the server in its terms.
    if (mBrowserController->isConnected() && !mMultipleFiles) {
        if (const QString problem = OVLBrowserController::nameProblem(mBrowserController->filenameField()->text());
            !problem.isEmpty()) {
            showAlert(loc("The name can't be used."), problem);
            return;
        }
    }
    // Tells browserDidDisconnect() that this disconnect ends the dialog. Otherwise it would turn
    // the chosen file target into its folder and the file name would be lost.
    mDialogWillFinish = true;
    mBrowserController->disconnectFromServer();
    mDialogWillFinish = false;
    mExportPanel->done(1);
}

void OVLRemotePanelController::listingEnded()
{
    // The signal may come while the chosen folder is still being listed; the wait then goes on.
    if (!mWaitingForListing || mBrowserController->isListingChosenFolder())
        return;
    mWaitingForListing = false;
    // Dropped before ok() is called, since ok() may find another listing under way and connect the
    // signal again.
    disconnect(mBrowserController, &OVLBrowserController::listingEnded, this, &OVLRemotePanelController::listingEnded);
    mSaveButton->setEnabled(true);
    // A Disconnect meanwhile leaves nothing to wait for: the panel stays up as it was.
    if (mBrowserController->isConnected())
        ok();
}

void OVLRemotePanelController::cancel()
{
    // Ends a pending wait. The dialog is reused, so the next run would otherwise start with a
    // disabled button and a late listing could still call ok().
    if (mWaitingForListing) {
        mWaitingForListing = false;
        disconnect(mBrowserController, &OVLBrowserController::listingEnded, this, &OVLRemotePanelController::listingEnded);
        mSaveButton->setEnabled(true);
    }
    mBrowserController->cancelConnect();
    mExportPanel->done(0);
}

void OVLRemotePanelController::browserDidDisconnect()
{
    // When the user disconnects and the dialog stays up, a file target falls back to the folder
    // holding it.
    if (!mDialogWillFinish)
        turnFileTargetIntoItsFolder();
    // A subclass may have hidden the path view on connecting; without a connection it shows the
    // target again.
    mPathView->show();
}

void OVLRemotePanelController::addShortcut()
{
    if (const auto exporter = mExporterProxy->content())
        mShortcutsController->addShortcutForExporter(exporter, mDestination, mExportPanel);
}

void OVLRemotePanelController::showAlert(const QString &title, const QString &text)
{
    // The title goes in the alert's text only: a window manager clips a title wider than the
    // narrow alert ("Coul… nect").
    auto *alert = new QMessageBox(QMessageBox::Critical, QString(), title, QMessageBox::Ok, mExportPanel);
    alert->setInformativeText(text);
    alert->setWindowModality(Qt::WindowModal);
    // open() returns at once and nothing keeps the pointer, so the alert has to delete itself.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}
