/*
 * Asks where on the local disk the files should go and returns an exporter that carries the
 * answer, or null when the dialog is not accepted. Both entry points build a new dialog, put an
 * exporter into the proxy and then run the dialog modally. The proxy's content is the shared
 * state: the history pull-down, the add-shortcut button and the final result all work on it. The
 * dialog has to exist before an exporter is loaded, because loading also points the dialog at that
 * exporter's path.
 */
#include "OVLLocalPanelController.h"

#include "OVLAttachmentsView.h"
#include "OVLExporterProxy.h"
#include "OVLShortcutsController.h"

#include "LocalizedString.h"
#include "OVLLocalExporter.h"
#include "QVFilePanels.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QToolButton>

namespace {
QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}
} // namespace

OVLLocalPanelController::OVLLocalPanelController()
{
    mExporterProxy = new OVLExporterProxy(this);
    mExporterProxy->setObjectClassName(OVLLocalExporter::kClassName);
    mExporterProxy->newContent();
    mShortcutsController = new OVLShortcutsController(this);
}

OVLLocalPanelController::~OVLLocalPanelController()
{
    // Both members are QPointers. Deleting the dialog also deletes the accessory, its child, so
    // the second delete then sees null.
    delete mSavePanel;
    delete mAccessoryView;
}

void OVLLocalPanelController::setUpSavePanel(int nameCount)
{
    // A fresh dialog per run; the accessory and the history pull-down go with the old one.
    delete mSavePanel;
    mSavePanel = new QFileDialog;
    mSavePanel->setObjectName(QStringLiteral("mSavePanel"));
    // The accessory is placed in the dialog's own grid layout further down, and a native dialog
    // would not show it.
    mSavePanel->setOption(QFileDialog::DontUseNativeDialog);
    // Several files need a folder to go into. A count of zero takes the save branch, like a single
    // file.
    if (nameCount > 1) {
        mSavePanel->setAcceptMode(QFileDialog::AcceptOpen);
        mSavePanel->setFileMode(QFileDialog::Directory);
        mSavePanel->setOption(QFileDialog::ShowDirsOnly);
    } else {
        mSavePanel->setAcceptMode(QFileDialog::AcceptSave);
        mSavePanel->setFileMode(QFileDialog::AnyFile);
    }

    // The accessory: the files being sent, the History/Shortcuts pull-down, add-shortcut.
    mAccessoryView = new QWidget(mSavePanel);
    mAccessoryView->setObjectName(QStringLiteral("mAccessoryView"));
    auto *row = new QHBoxLayout(mAccessoryView);
    row->setContentsMargins(0, 0, 0, 0);
    mFileView = new OVLAttachmentsView(mAccessoryView);
    mFileView->setObjectName(QStringLiteral("mFileView"));
    mFileView->setMinimumSize(240, 36);
    row->addWidget(mFileView, 1);
    mHistoryController = new OVLHistoryController(mExporterProxy, mAccessoryView);
    mHistoryController->setDelegate(this);
    row->addWidget(mHistoryController->button());
    auto *add = new QPushButton(loc("Add Shortcut..."), mAccessoryView);
    add->setObjectName(QStringLiteral("mAddShortcutButton"));
    connect(add, &QPushButton::clicked, this, &OVLLocalPanelController::addShortcut);
    row->addWidget(add);
    if (auto *grid = qobject_cast<QGridLayout *>(mSavePanel->layout()))
        grid->addWidget(mAccessoryView, grid->rowCount(), 0, 1, grid->columnCount());
    mHistoryController->setDestination(OVLExportDestination::localDestination());
}

void OVLLocalPanelController::pointSavePanelAt(const QString &path, bool isDir)
{
    if (!mSavePanel || path.isEmpty())
        return;
    // A file target opens the folder that holds it: "/home/a/b.txt" gives "/home/a".
    mSavePanel->setDirectory(isDir ? path : QFileInfo(path).path());
}

OVLExporter::Ptr OVLLocalPanelController::runModalWithFiles(const QStringList &names, int64_t size, bool isMove)
{
    // Comes first because it creates the history controller and the dialog that the next steps
    // use.
    setUpSavePanel(int(names.size()));
    mExporterProxy->newContent();
    mHistoryController->loadMostRecentExporter();
    // Set after the history has been loaded: loading can replace the content, and the old entry's
    // own move flag would otherwise decide.
    mExporterProxy->content()->setDeletesOriginalFiles(isMove);
    return runDialog(names, size);
}

OVLExporter::Ptr OVLLocalPanelController::runModalWithFiles(const QStringList &names, int64_t size,
                                                            const OVLExporter::Ptr &exporter)
{
    setUpSavePanel(int(names.size()));
    // Works on a copy, so that what is changed in the dialog does not reach the caller's exporter.
    mExporterProxy->setContent(exporter->copy());
    if (const auto p = mExporterProxy->pathExporter())
        pointSavePanelAt(p->path(), p->pathIsDir());
    return runDialog(names, size);
}

void OVLLocalPanelController::didLoadExporter(const OVLExporter::Ptr &exporter, bool)
{
    mExporterProxy->setContent(exporter);
    if (const auto p = mExporterProxy->pathExporter())
        pointSavePanelAt(p->path(), p->pathIsDir());
}

OVLExporter::Ptr OVLLocalPanelController::runDialog(const QStringList &names, int64_t size)
{
    // Without a path exporter there is nowhere to store the answer, so the dialog is not shown.
    const auto exporter = mExporterProxy->pathExporter();
    if (!exporter)
        return nullptr;
    if (exporter->deletesOriginalFiles()) {
        mSavePanel->setLabelText(QFileDialog::Accept, loc("Move"));
        mSavePanel->setLabelText(QFileDialog::FileName, loc("Move To:"));
        mSavePanel->setWindowTitle(loc("Move To..."));
    } else {
        mSavePanel->setLabelText(QFileDialog::Accept, loc("Save"));
        mSavePanel->setLabelText(QFileDialog::FileName, loc("Save As:"));
        mSavePanel->setWindowTitle(loc("Save As..."));
    }
    mFileView->setEstimatedTotalSize(size);
    mFileView->setFiles(names);

    // The dialog opens in a folder even if the exporter names a file: "/home/a/old.pdf" with
    // pathIsDir false gives "/home/a". The name proposed below is that of the file being sent, not
    // "old.pdf".
    QString folder = exporter->path();
    if (!folder.isEmpty() && !exporter->pathIsDir())
        folder = QFileInfo(folder).path();
    mSavePanel->setDirectory(QVFilePanels::folderOr(folder));
    QVFilePanels::showDetailsWhole(mSavePanel);
    if (names.size() == 1)
        mSavePanel->selectFile(QFileInfo(names.first()).fileName());

    mSavePanel->setWindowModality(Qt::ApplicationModal);
    const int code = mSavePanel->exec();
    // The dialog can be destroyed while its event loop runs. The pointer then reads null and the
    // run ends as if cancelled.
    QPointer<QFileDialog> panel = mSavePanel;
    if (code != QDialog::Accepted || !panel || panel->selectedFiles().isEmpty())
        return nullptr;
    // The exporter may have been replaced from the history while the dialog ran.
    const auto chosen = mExporterProxy->pathExporter();
    // The cleaned form has no trailing slash or doubled separators, which the comparison with the
    // dialog's folder below depends on.
    const QString path = QDir::cleanPath(panel->selectedFiles().first());
    chosen->setPath(path);
    if (names.size() == 1) {
        // The dialog has already asked about an existing file.
        chosen->setReplacementPolicy(kOVLReplace);
        // Choosing the folder on show means "into this folder". With "/home/a" open, "/home/a"
        // gives true and "/home/a/b.txt" gives false.
        chosen->setPathIsDir(QDir::cleanPath(panel->directory().absolutePath()) == path);
    } else {
        chosen->setPathIsDir(true);
    }
    // The caller gets its own copy, independent of the content that stays in the proxy.
    return chosen->copy();
}

void OVLLocalPanelController::addShortcut()
{
    const auto exporter = mExporterProxy->pathExporter();
    if (!exporter || !mSavePanel)
        return;
    const QStringList selected = mSavePanel->selectedFiles();
    // With nothing selected, the folder on show is the target. The path is written to the live
    // exporter, not to a copy, so the running dialog's exporter changes as well.
    const QString current = selected.isEmpty() ? mSavePanel->directory().absolutePath() : QDir::cleanPath(selected.first());
    exporter->setPath(current);
    exporter->setPathIsDir(QDir::cleanPath(mSavePanel->directory().absolutePath()) == current);
    mShortcutsController->addShortcutForExporter(exporter, OVLExportDestination::localDestination(), mSavePanel);
}
