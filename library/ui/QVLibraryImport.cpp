// Files coming into the library window: dropped files, packaged tracks and whole library
// packages (imported on a worker thread behind the progress sheet), and Save Original, which
// writes a track's own file where the user chooses.
#include "QVLibrary.h"

#include "OVLLibraryFamily.h"
#include "QVExportProgressController.h"
#include "QVPackagedTrack.h"

#include "FileManagerAdditions.h"
#include "LocalizedString.h"
#include "MainThread.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMap>
#include <QMenu>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// Deeper folders than this in a dropped package are left where they are (a package is a few
// levels deep; this only stops a pathological one).
constexpr int kMaxImportDepth = 32;

bool isWithin(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

// ---- drops

void QVLibrary::tableViewHandleDroppedFiles(QVTrackTableView *, const QStringList &paths)
{
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.exists())
            continue;
        const QString extension = info.suffix().toLower();
        if (!info.isDir()) {
            // A file that only carries a package's extension is none.
            if (extension != QVPackagedTrack::pathExtension() && extension != QLatin1String("qvpl"))
                mTracks->addFile(path);
        } else if (extension == QVPackagedTrack::pathExtension()) {
            openFile(OVLFileRef::fileRefWithPath(path), kQVPackagedTrackTypeName);
        } else if (extension == QLatin1String("qvpl")) {
            emit libraryImportRequested(path);
            beginLibraryImportWithLibrary(path);
        }
    }
    updateExportBar();
}

// ---- library import

void QVLibrary::beginLibraryImportWithLibrary(const QString &packagePath)
{
    if (!mLibrary || packagePath.isEmpty())
        return;
    // The library itself, a package inside it or one that holds it would have the import move
    // the library's own files about.
    const QString package = QDir::cleanPath(QFileInfo(packagePath).absoluteFilePath());
    const QString top = QDir::cleanPath(mLibrary->fileRef()->path());
    if (isWithin(package, top) || isWithin(top, package))
        return;
    runWhenFree([this, package] {
        mIsImporting = true;
        mImportCancelled = false;
        if (!mImportProgress)
            mImportProgress = new QVExportProgressController(this);
        mImportProgress->setMessage(QString());
        std::weak_ptr<int> alive = mLifeToken;
        // Cancel stops the walk after the family being added; what came in stays.
        mImportProgress->beginSheetForWindow(mMainWindow, [this, alive](int code) {
            if (alive.lock() && code == 0)
                mImportCancelled = true;
        });
        if (mImportThread.joinable())
            mImportThread.join();
        const OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(package);
        mImportThread = std::thread([this, ref] { libraryImportThread(ref); });
    });
}

// Runs on the import thread. The library model guards itself; the window is reached only
// through the main thread.
void QVLibrary::libraryImportThread(const OVLFileRef::Ptr &package)
{
    std::function<void(const QString &, const QVariantMap &, int)> walk =
        [&](const QString &folder, const QVariantMap &group, int depth) {
            QList<OVLFileRef::Ptr> files;
            const QFileInfoList entries =
                QDir(folder).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
            for (const QFileInfo &entry : entries) {
                if (mImportCancelled)
                    return;
                // Links are not followed: a package's members are its own files, and a link could
                // lead anywhere on the disk or back into the package.
                if (entry.isSymLink())
                    continue;
                if (entry.isDir()) {
                    if (depth >= kMaxImportDepth)
                        continue;
                    std::optional<QVariantMap> sub = mLibrary->groupWithName(entry.fileName(), group);
                    if (!sub)
                        sub = mLibrary->createGroupWithName(entry.fileName(), group, false);
                    if (sub)
                        walk(entry.filePath(), *sub, depth + 1);
                } else if (entry.isFile()) {
                    if (OVLFileRef::Ptr ref = OVLFileRef::fileRefWithPath(entry.filePath()))
                        files << ref;
                }
            }
            importChildren(files, group);
        };
    if (package)
        walk(package->path(), QVariantMap(), 0);
    std::weak_ptr<int> alive = mLifeToken;
    plat::performOnMainThread([this, alive] {
        if (!alive.lock())
            return;
        setLibraryImportMessage(QString());
        libraryImportDidEnd();
    });
}

// Runs on the import thread.
void QVLibrary::importChildren(const QList<OVLFileRef::Ptr> &children, const QVariantMap &group)
{
    struct Family {
        OVLFileRef::Ptr original, cached, meta;
    };
    QMap<QString, Family> families;
    for (const OVLFileRef::Ptr &file : children) {
        const QString base = OVLLibraryFamily::baseName(*file);
        if (OVLLibraryFamily::isOriginal(*file))
            families[base].original = file;
        else if (OVLLibraryFamily::isCached(*file))
            families[base].cached = file;
        else if (OVLLibraryFamily::isMeta(*file))
            families[base].meta = file;
    }
    std::weak_ptr<int> alive = mLifeToken;
    for (auto it = families.cbegin(); it != families.cend(); ++it) {
        if (mImportCancelled)
            return;
        const Family &family = it.value();
        // The first member in names the family; the others follow its (possibly numbered) name.
        QString base;
        if (family.original)
            if (const OVLFileRef::Ptr added = mLibrary->addFile(family.original, group, QString()))
                base = OVLLibraryFamily::baseName(*added);
        if (family.cached) {
            if (!base.isEmpty())
                mLibrary->addFile(family.cached, group, base);
            else if (!family.original)
                if (const OVLFileRef::Ptr added = mLibrary->addFile(family.cached, group, QString()))
                    base = OVLLibraryFamily::baseName(*added);
        }
        if (family.meta && !base.isEmpty())
            mLibrary->addFile(family.meta, group, base);
        const QString name = it.key();
        plat::performOnMainThread([this, alive, name] {
            if (alive.lock())
                setLibraryImportMessage(name);
        });
    }
}

void QVLibrary::setLibraryImportMessage(const QString &message)
{
    if (mImportProgress)
        mImportProgress->setMessage(message);
}

void QVLibrary::libraryImportDidEnd()
{
    if (mImportThread.joinable())
        mImportThread.join();
    mIsImporting = false;
    if (mImportProgress) {
        mImportProgress->dismiss();
        mImportProgress->deleteLater();
        mImportProgress = nullptr;
    }
    mLibrary->postLibraryChangedNotification();
    updateGroups();
    updateTracks();
    emit libraryImportDidFinish();
    QTimer::singleShot(0, this, [this] { runNextWaiting(); });
}

// ---- Save Original

void QVLibrary::loadSaveOriginalMenu()
{
    mSaveOriginalAction = new QAction(localized("Save Original..."), this);
    mSaveOriginalAction->setObjectName(QStringLiteral("saveOriginal"));
    connect(mSaveOriginalAction, &QAction::triggered, this, &QVLibrary::saveOriginal);
    // Beside Save to Folder, the other command that writes tracks out to a place the user picks.
    const QList<QAction *> items = mLibraryMenu->actions();
    const qsizetype saveToFolder = saveToFolderAction() ? items.indexOf(saveToFolderAction()) : -1;
    mLibraryMenu->insertAction(saveToFolder >= 0 ? items.value(saveToFolder + 1) : nullptr, mSaveOriginalAction);
}

void QVLibrary::saveOriginal()
{
    const QList<QVariantMap> tracks = selectedTracks();
    if (tracks.isEmpty() || mSaveOriginalPanel)
        return;
    OVLFileRef::Ptr file = tracks.first().value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
    if (!file)
        file = tracks.first().value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
    if (!file)
        return;
    const QString extension = QFileInfo(file->path()).suffix();
    auto *panel = new QFileDialog(mMainWindow, localized("Save Original"));
    panel->setObjectName(QStringLiteral("QVSaveOriginalPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    if (!extension.isEmpty()) {
        panel->setDefaultSuffix(extension);
        panel->setNameFilter(QStringLiteral("*.") + extension);
    }
    panel->selectFile(OVLLibraryFamily::baseName(*file) + (extension.isEmpty() ? QString() : QLatin1Char('.') + extension));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    connect(panel, &QFileDialog::finished, this, [this, panel, file](int result) {
        saveOriginalPanelDidEnd(result == QDialog::Accepted ? 1 : 0, panel->selectedFiles().value(0), file);
    });
    mSaveOriginalPanel = panel;
    panel->open();
}

bool QVLibrary::saveOriginalPanelDidEnd(int returnCode, const QString &path, const OVLFileRef::Ptr &file)
{
    if (returnCode != 1 || path.isEmpty() || !file)
        return false;
    // The copy is made under a private name in the chosen folder and renamed over what is there
    // only once whole: a failed copy leaves the old file as it was (the panel asked about
    // replacing it, not about losing it).
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    static std::atomic<int> serial{0};
    QString temporary;
    for (int i = 0; i < 100; ++i) {
        temporary = folder + QStringLiteral("/.qvsave-%1-%2").arg(::getpid()).arg(++serial);
        if (!QFileInfo::exists(temporary) && !QFileInfo(temporary).isSymLink())
            break;
    }
    if (!plat::copyItem(file->path(), temporary)) {
        qWarning("library: %s could not be copied to %s", qPrintable(file->path()), qPrintable(path));
        return false;
    }
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        qWarning("library: %s could not be replaced", qPrintable(path));
        QFile::remove(temporary);
        return false;
    }
    return true;
}
