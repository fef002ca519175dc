#include "QVLibrary.h"

#include "OVLLibraryModel.h"
#include "QVPackagedTrack.h"
#include "QVProgressPanel.h"

#include "LocalizedString.h"
#include "MainThread.h"
#include "NotificationCenter.h"

#include <QDialog>
#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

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

QVLibrary::QVLibrary(std::shared_ptr<OVLLibraryModel> library, QWidget *window, QObject *parent)
    : QObject(parent), mLibrary(std::move(library)), mWindow(window)
{
    if (mLibrary) {
        std::weak_ptr<int> alive = mLifeToken;
        mLibrary->setFileOpener([this, alive](const OVLFileRef::Ptr &file, const QString &type) {
            if (alive.lock())
                openFile(file, type);
        });
    }
}

QVLibrary::~QVLibrary()
{
    mLifeToken.reset();
    mExports.reset();
    if (sSharedLibrary == this)
        sSharedLibrary = nullptr;
    for (uint64_t token : mObservers)
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    QObject::disconnect(mQuitConnection);
    if (mUpdateThread.joinable())
        mUpdateThread.join();
    mImport->stop();
    if (mCacheMaintainer)
        mCacheMaintainer->setDelegate(nullptr);
    mCacheMaintainer.reset();
    if (mLibrary) {
        mLibrary->setFileOpener(nullptr);
        mLibrary->setDelegate(nullptr);
        mLibrary->setWindowHooks(nullptr, nullptr);
    }
    // Playback's controls live in the window: it stops before they go.
    mPlayback.reset();
    delete mSharePanel.data();
    delete mAlert.data();
    delete mImportWindow.data();
    delete mSheet.data();
    delete mProgressPanel.data();
    delete mMainWindow.data();
    mTracks.reset();
}

void QVLibrary::setImportingMessage(const QString &message)
{
    if (message == mImportingMessage)
        return;
    mImportingMessage = message;
    if (mImportLabel)
        mImportLabel->setText(message);
    emit importingMessageChanged(message);
}

void QVLibrary::setImporting(bool importing)
{
    if (importing == mImporting)
        return;
    mImporting = importing;
    emit importingChanged(importing);
}

// ---- the progress sheet

void QVLibrary::showSheet(const QString &prefix, const QString &path)
{
    const QString message = prefix + nameWithoutExtension(path);
    if (!mImportWindow) {
        auto *sheet = new QDialog(mWindow);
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
    mImportWindow->setWindowModality(mWindow ? Qt::WindowModal : Qt::NonModal);
    mImportWindow->open();
    setImporting(true);
    setImportingMessage(message);
}

void QVLibrary::endSheet()
{
    if (mImportWindow)
        mImportWindow->done(QDialog::Accepted);
    setImporting(false);
    // What waited for the sheet comes after whatever the end of this one starts.
    QTimer::singleShot(0, this, [this] { runNextWaiting(); });
}

void QVLibrary::beginPackagedTrackImport(const QString &path) { showSheet(localized("Importing: "), path); }

void QVLibrary::endPackagedTrackImport(const OVLFileRef::Ptr &file)
{
    endSheet();
    if (!file || !mLibrary)
        return;
    if (const std::optional<QVariantMap> track = mLibrary->infoForFile(file))
        emit trackImported(*track);
}

void QVLibrary::beginPackagedTrackExport(const QString &path) { showSheet(localized("Exporting: "), path); }

void QVLibrary::endPackagedTrackExport() { endSheet(); }

// ---- opening packaged tracks

bool QVLibrary::openFile(const OVLFileRef::Ptr &file, const QString &typeName)
{
    const QString path = file ? file->path() : QString();
    const bool packaged = typeName == kQVPackagedTrackTypeName || isBundlePath(path);
    if (!packaged || path.isEmpty() || !mLibrary)
        return false;
    runWhenFree([this, file, path] {
        beginPackagedTrackImport(path);
        std::weak_ptr<int> alive = mLifeToken;
        std::thread([this, alive, library = mLibrary, file] {
            const OVLFileRef::Ptr added = QVPackagedTrack::importPackagedTrack(*library, file);
            plat::performOnMainThread([this, alive, added] {
                if (alive.lock())
                    endPackagedTrackImport(added);
            });
        }).detach();
    });
    return true;
}

// ---- one sheet at a time

bool QVLibrary::isBusy() const { return mImporting || mSharePanel || !mExportRecordingPath.isEmpty() || mImport->isImportingLibrary(); }

void QVLibrary::runWhenFree(std::function<void()> work)
{
    mWaiting.append(std::move(work));
    runNextWaiting();
}

void QVLibrary::runNextWaiting()
{
    if (isBusy() || mWaiting.isEmpty())
        return;
    const std::function<void()> work = mWaiting.takeFirst();
    work();
}

// ---- sharing

void QVLibrary::shareTrack(const QVariantMap &track)
{
    OVLFileRef::Ptr file = track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
    if (!file)
        file = track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
    if (!file || file->path().isEmpty())
        return;
    // Several selected tracks are shared one after another.
    runWhenFree([this, file] { showSharePanel(file); });
}

void QVLibrary::showSharePanel(const OVLFileRef::Ptr &file)
{
    if (file->path().isEmpty()) {
        runNextWaiting();
        return;
    }
    auto *panel = new QVSharePanel(mWindow);
    panel->setObjectName(QStringLiteral("sharePanel"));
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setNameFilter(localized("Packaged Track (*.qvpt)"));
    panel->setDefaultSuffix(QVPackagedTrack::pathExtension());
    panel->setDirectory(QDir::homePath());
    panel->selectFile(OVLLibrary::baseName(file) + QLatin1Char('.') + QVPackagedTrack::pathExtension());
    panel->setWindowModality(mWindow ? Qt::WindowModal : Qt::ApplicationModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    mSharePanel = panel;
    connect(panel, &QFileDialog::finished, this, [this, panel, file](int result) {
        mSharePanel = nullptr;
        shareTrackPanelDidEnd(result, panel->chosenPath(), file);
        windowDidEndSheet();
    });
    panel->open();
}

void QVLibrary::shareTrackPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file)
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

void QVLibrary::windowDidEndSheet()
{
    if (!mExportRecordingPath.isEmpty() && mExportBaseFile && !mImporting)
        runPendingExport();
    else
        runNextWaiting();
}

void QVLibrary::runPendingExport()
{
    const QString path = std::exchange(mExportRecordingPath, QString());
    const OVLFileRef::Ptr file = std::exchange(mExportBaseFile, nullptr);
    beginPackagedTrackExport(path);
    std::weak_ptr<int> alive = mLifeToken;
    std::thread([this, alive, library = mLibrary, file, path] {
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
    }).detach();
}

QString QVLibrary::unexpectedErrorText(int64_t code)
{
    return QStringLiteral("%1 %2").arg(localized("Unexpected error: ")).arg(code);
}

void QVLibrary::showError(const plat::Error &error)
{
    delete mAlert.data();
    auto *alert = new QMessageBox(QMessageBox::Warning, localized("Library"), unexpectedErrorText(error.code),
                                  QMessageBox::Ok, mWindow);
    alert->setObjectName(QStringLiteral("unexpectedErrorAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(mWindow ? Qt::WindowModal : Qt::ApplicationModal);
    mAlert = alert;
    alert->open();
}
