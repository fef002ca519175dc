// The library window's sheets and panels, one at a time, and the packaged tracks they go with.
#include "QVLibrarySheets.h"

#include "OVLLibraryModel.h"
#include "QVPackagedTrack.h"

#include "BackgroundWork.h"
#include "LocalizedString.h"
#include "MainThread.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

QString nameWithoutExtension(const QString &path) { return QFileInfo(path).completeBaseName(); }

bool isBundlePath(const QString &path)
{
    return QFileInfo(path).suffix().compare(QVPackagedTrack::pathExtension(), Qt::CaseInsensitive) == 0;
}

// A save panel that takes an existing bundle (a folder) as the file it is, after asking, rather
// than opening it.
class QVSharePanel : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        const QString path = selectedFiles().value(0);
        const QFileInfo info(path);
        if (!info.isDir() || !isBundlePath(path)) {
            QFileDialog::accept();
            return;
        }
        auto *question = new QMessageBox(
            QMessageBox::Warning, windowTitle(),
            localized("\"%1\" already exists. Do you want to replace it?").arg(info.fileName()),
            QMessageBox::Yes | QMessageBox::Cancel, this);
        question->setObjectName(QStringLiteral("replaceQuestion"));
        question->setDefaultButton(QMessageBox::Cancel);
        question->setAttribute(Qt::WA_DeleteOnClose);
        question->setWindowModality(Qt::WindowModal);
        connect(question, &QMessageBox::finished, this, [this, path](int answer) {
            if (answer == QMessageBox::Yes) {
                mChosen = path;
                done(QDialog::Accepted);
            }
        });
        question->open();
    }

    QString chosenPath() const { return mChosen.isEmpty() ? selectedFiles().value(0) : mChosen; }

private:
    QString mChosen;
};

} // namespace

QVLibrarySheets::QVLibrarySheets(Owner &owner, std::weak_ptr<int> alive, QObject *parent)
    : QObject(parent), mOwner(owner), mAlive(std::move(alive))
{
}

QVLibrarySheets::~QVLibrarySheets()
{
    delete mSharePanel.data();
    delete mAlert.data();
    delete mImportWindow.data();
    delete mSheet.data();
}

QWidget *QVLibrarySheets::window() const { return mOwner.sheetWindow(); }

// ---- the question sheet

void QVLibrarySheets::showSheetOnWindow(const QString &message, const QString &informative, const QStringList &buttons,
                                        std::function<void(int)> didEnd)
{
    if (mSheet)
        return;
    QMainWindow *window = mOwner.libraryWindow();
    auto *sheet = new QMessageBox(QMessageBox::Warning, localized("Library"), message, QMessageBox::NoButton, window);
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
    sheet->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QMessageBox::finished, this, [sheet, added, didEnd] {
        const int button = int(added.indexOf(sheet->clickedButton()));
        if (didEnd)
            didEnd(button < 0 ? int(added.size()) - 1 : button);
    });
    mSheet = sheet;
    sheet->open();
}

// ---- the importing state

void QVLibrarySheets::setImportingMessage(const QString &message)
{
    if (message == mImportingMessage)
        return;
    mImportingMessage = message;
    if (mImportLabel)
        mImportLabel->setText(message);
    emit importingMessageChanged(message);
}

void QVLibrarySheets::setImporting(bool importing)
{
    if (importing == mImporting)
        return;
    mImporting = importing;
    emit importingChanged(importing);
}

// ---- the progress sheet

void QVLibrarySheets::showSheet(const QString &prefix, const QString &path)
{
    const QString message = prefix + nameWithoutExtension(path);
    QWidget *window = mOwner.sheetWindow();
    if (!mImportWindow) {
        auto *sheet = new QDialog(window);
        sheet->setObjectName(QStringLiteral("QVImportWindow"));
        sheet->setWindowTitle(localized("Library"));
        auto *layout = new QVBoxLayout(sheet);
        mImportLabel = new QLabel(sheet);
        mImportLabel->setObjectName(QStringLiteral("importingMessage"));
        mImportLabel->setMinimumWidth(320);
        layout->addWidget(mImportLabel);
        auto *bar = new QProgressBar(sheet);
        bar->setObjectName(QStringLiteral("progress"));
        bar->setRange(0, 0); // indeterminate: a copy has no steps worth showing
        layout->addWidget(bar);
        mImportWindow = sheet;
    }
    mImportLabel->setText(message);
    mImportWindow->setWindowModality(window ? Qt::WindowModal : Qt::NonModal);
    mImportWindow->open();
    setImporting(true);
    setImportingMessage(message);
}

void QVLibrarySheets::endSheet()
{
    if (mImportWindow)
        mImportWindow->done(QDialog::Accepted);
    setImporting(false);
    // What waited for the sheet comes after whatever the end of this one starts.
    QTimer::singleShot(0, this, [this] { runNextWaiting(); });
}

void QVLibrarySheets::beginPackagedTrackImport(const QString &path) { showSheet(localized("Importing: "), path); }

void QVLibrarySheets::endPackagedTrackImport(const OVLFileRef::Ptr &file)
{
    endSheet();
    const std::shared_ptr<OVLLibraryModel> library = mOwner.library();
    if (!file || !library)
        return;
    if (const std::optional<QVariantMap> track = library->infoForFile(file))
        emit trackImported(*track);
}

void QVLibrarySheets::beginPackagedTrackExport(const QString &path) { showSheet(localized("Exporting: "), path); }

void QVLibrarySheets::endPackagedTrackExport() { endSheet(); }

// ---- opening packaged tracks

bool QVLibrarySheets::openFile(const OVLFileRef::Ptr &file, const QString &typeName)
{
    const QString path = file ? file->path() : QString();
    const bool packaged = typeName == kQVPackagedTrackTypeName || isBundlePath(path);
    if (!packaged || path.isEmpty() || !mOwner.library())
        return false;
    runWhenFree([this, file, path] {
        beginPackagedTrackImport(path);
        std::weak_ptr<int> alive = mAlive;
        plat::runInBackground([this, alive, library = mOwner.library(), file] {
            const OVLFileRef::Ptr added = QVPackagedTrack::importPackagedTrack(*library, file);
            plat::performOnMainThread([this, alive, added] {
                if (alive.lock())
                    endPackagedTrackImport(added);
            });
        });
    });
    return true;
}

// ---- one sheet at a time

bool QVLibrarySheets::isBusy() const
{
    return mImporting || mSharePanel || !mExportRecordingPath.isEmpty() || mOwner.isImportingLibrary();
}

void QVLibrarySheets::runWhenFree(std::function<void()> work)
{
    mWaiting.append(std::move(work));
    runNextWaiting();
}

void QVLibrarySheets::runNextWaiting()
{
    if (isBusy() || mWaiting.isEmpty())
        return;
    const std::function<void()> work = mWaiting.takeFirst();
    work();
}

// ---- sharing

void QVLibrarySheets::shareTrack(const QVariantMap &track)
{
    OVLFileRef::Ptr file = track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
    if (!file)
        file = track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
    if (!file || file->path().isEmpty())
        return;
    // Several selected tracks are shared one after another.
    runWhenFree([this, file] { showSharePanel(file); });
}

void QVLibrarySheets::showSharePanel(const OVLFileRef::Ptr &file)
{
    if (file->path().isEmpty()) {
        runNextWaiting();
        return;
    }
    QWidget *window = mOwner.sheetWindow();
    auto *panel = new QVSharePanel(window);
    panel->setObjectName(QStringLiteral("sharePanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setNameFilter(localized("Packaged Track (*.qvpt)"));
    panel->setDefaultSuffix(QVPackagedTrack::pathExtension());
    panel->setDirectory(QDir::homePath());
    panel->selectFile(OVLLibrary::baseName(file) + QLatin1Char('.') + QVPackagedTrack::pathExtension());
    panel->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    mSharePanel = panel;
    connect(panel, &QFileDialog::finished, this, [this, panel, file](int result) {
        mSharePanel = nullptr;
        shareTrackPanelDidEnd(result, panel->chosenPath(), file);
        windowDidEndSheet();
    });
    panel->open();
}

void QVLibrarySheets::shareTrackPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file)
{
    if (returnCode != QDialog::Accepted || path.isEmpty() || !file) {
        mExportRecordingPath.clear();
        mExportBaseFile.reset();
        return;
    }
    // The bundle must carry its extension to be opened as one.
    QString target = path;
    if (!isBundlePath(target))
        target += QLatin1Char('.') + QVPackagedTrack::pathExtension();
    // What is at the path stays until the new bundle is whole: the writer replaces it then.
    mExportRecordingPath = target;
    mExportBaseFile = file;
}

void QVLibrarySheets::windowDidEndSheet()
{
    if (!mExportRecordingPath.isEmpty() && mExportBaseFile && !mImporting)
        runPendingExport();
    else
        runNextWaiting();
}

void QVLibrarySheets::runPendingExport()
{
    const QString path = std::exchange(mExportRecordingPath, QString());
    const OVLFileRef::Ptr file = std::exchange(mExportBaseFile, nullptr);
    beginPackagedTrackExport(path);
    std::weak_ptr<int> alive = mAlive;
    plat::runInBackground([this, alive, library = mOwner.library(), file, path] {
        plat::Error error;
        const OVLFileRef::Ptr bundle = QVPackagedTrack::exportFile(*library, file, path, &error);
        plat::performOnMainThread([this, alive, bundle, error] {
            if (!alive.lock())
                return;
            endPackagedTrackExport();
            if (!error.isNull())
                showError(error);
            emit shareEnded(bundle, error);
        });
    });
}

QString QVLibrarySheets::unexpectedErrorText(int64_t code)
{
    return QStringLiteral("%1 %2").arg(localized("Unexpected error: ")).arg(code);
}

void QVLibrarySheets::showError(const plat::Error &error)
{
    delete mAlert.data();
    QWidget *window = mOwner.sheetWindow();
    auto *alert = new QMessageBox(QMessageBox::Warning, localized("Library"), unexpectedErrorText(error.code),
                                  QMessageBox::Ok, window);
    alert->setObjectName(QStringLiteral("unexpectedErrorAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    mAlert = alert;
    alert->open();
}
