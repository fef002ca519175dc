// Files coming into the library window: dropped files, packaged tracks and whole library
// packages, imported on a worker thread behind the progress sheet.
#include "QVLibraryImport.h"
#include "QVLibrary.h"

#include "OVLLibraryFamily.h"
#include "QVExportProgressController.h"
#include "QVPackagedTrack.h"

#include "MainThread.h"

#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QMap>
#include <QTimer>

namespace {

// Deeper folders than this in a dropped package are left where they are (a package is a few
// levels deep; this only stops a pathological one).
constexpr int kMaxImportDepth = 32;

bool isWithin(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

// ---- drops

void QVLibraryImport::handleDroppedFiles(const QStringList &paths)
{
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.exists())
            continue;
        const QString extension = info.suffix().toLower();
        if (!info.isDir()) {
            // A file that only carries a package's extension is none.
            if (extension != QVPackagedTrack::pathExtension() && extension != QLatin1String("qvpl"))
                d.tracks()->addFile(path);
        } else if (extension == QVPackagedTrack::pathExtension()) {
            d.openFile(OVLFileRef::fileRefWithPath(path), kQVPackagedTrackTypeName);
        } else if (extension == QLatin1String("qvpl")) {
            emit d.libraryImportRequested(path);
            beginLibraryImportWithLibrary(path);
        }
    }
    d.exports()->updateExportBar();
}

// ---- library import

void QVLibraryImport::beginLibraryImportWithLibrary(const QString &packagePath)
{
    const std::shared_ptr<OVLLibraryModel> library = d.library();
    if (!library || packagePath.isEmpty())
        return;
    // The library itself, a package inside it or one that holds it would have the import move
    // the library's own files about.
    const QString package = QDir::cleanPath(QFileInfo(packagePath).absoluteFilePath());
    const QString top = QDir::cleanPath(library->fileRef()->path());
    if (isWithin(package, top) || isWithin(top, package))
        return;
    d.sheets()->runWhenFree([this, package] {
        mIsImporting = true;
        mImportCancelled = false;
        if (!mImportProgress)
            mImportProgress = new QVExportProgressController(&d);
        mImportProgress->setMessage(QString());
        std::weak_ptr<int> alive = mAlive;
        // Cancel stops the walk after the family being added; what came in stays.
        mImportProgress->beginSheetForWindow(d.libraryWindow(), [this, alive](int code) {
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
void QVLibraryImport::libraryImportThread(const OVLFileRef::Ptr &package)
{
    const std::shared_ptr<OVLLibraryModel> library = d.library();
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
                    std::optional<QVariantMap> sub = library->groupWithName(entry.fileName(), group);
                    if (!sub)
                        sub = library->createGroupWithName(entry.fileName(), group, false);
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
    std::weak_ptr<int> alive = mAlive;
    plat::performOnMainThread([this, alive] {
        if (!alive.lock())
            return;
        setLibraryImportMessage(QString());
        libraryImportDidEnd();
    });
}

// Runs on the import thread.
void QVLibraryImport::importChildren(const QList<OVLFileRef::Ptr> &children, const QVariantMap &group)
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
    const std::shared_ptr<OVLLibraryModel> library = d.library();
    std::weak_ptr<int> alive = mAlive;
    for (auto it = families.cbegin(); it != families.cend(); ++it) {
        if (mImportCancelled)
            return;
        const Family &family = it.value();
        // The first member in names the family; the others follow its (possibly numbered) name.
        QString base;
        if (family.original)
            if (const OVLFileRef::Ptr added = library->addFile(family.original, group, QString()))
                base = OVLLibraryFamily::baseName(*added);
        if (family.cached) {
            if (!base.isEmpty())
                library->addFile(family.cached, group, base);
            else if (!family.original)
                if (const OVLFileRef::Ptr added = library->addFile(family.cached, group, QString()))
                    base = OVLLibraryFamily::baseName(*added);
        }
        if (family.meta && !base.isEmpty())
            library->addFile(family.meta, group, base);
        const QString name = it.key();
        plat::performOnMainThread([this, alive, name] {
            if (alive.lock())
                setLibraryImportMessage(name);
        });
    }
}

void QVLibraryImport::setLibraryImportMessage(const QString &message)
{
    if (mImportProgress)
        mImportProgress->setMessage(message);
}

void QVLibraryImport::libraryImportDidEnd()
{
    if (mImportThread.joinable())
        mImportThread.join();
    mIsImporting = false;
    if (mImportProgress) {
        mImportProgress->dismiss();
        mImportProgress->deleteLater();
        mImportProgress = nullptr;
    }
    d.library()->postLibraryChangedNotification();
    d.tracks()->updateGroups();
    d.tracks()->updateTracks();
    emit d.libraryImportDidFinish();
    QTimer::singleShot(0, &d, [owner = &d] { owner->sheets()->runNextWaiting(); });
}

void QVLibraryImport::stop()
{
    mImportCancelled = true;
    if (mImportThread.joinable())
        mImportThread.join();
}
