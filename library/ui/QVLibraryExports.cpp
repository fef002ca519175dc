// The library window's side of the export bar: the files it sends (current encodes first), the
// panels it runs, the exports it shows in the activity panel, the ringtone copies of a phone
// export, and the tracks written into folders by the menu and by drags out of the window.
#include "QVLibraryExports.h"
#include "QVLibrary.h"

#include "OVLActivityView.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLCoreAudioConverter.h"
#include "OVLDraggedFiles.h"
#include "OVLExportActivityItem.h"
#include "OVLExportDestination.h"
#include "OVLExportPanel.h"
#include "OVLExportShortcut.h"
#include "OVLLibraryModel.h"
#include "OVLLocalExporter.h"
#include "QVActivityPanel.h"
#include "QVLibraryActivity.h"
#include "QVLibraryDrops.h"
#include "QVUtils.h"

#include "Defaults.h"
#include "FileManagerAdditions.h"
#include "FourCC.h"
#include "LocalizedString.h"
#include "MainThread.h"

#include <QAction>
#include <QBoxLayout>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>

namespace {

// Turns the window's selection into files an exporter, a folder or a drag receiver can use. Stale
// tracks are encoded through the cache maintainer's jobs, so a path may be handed out while its
// file is still being written; runOVLExporter parks such an exporter, and the end of a job tries
// the parked ones again. The list of local paths travels in the exporter's user info, where the
// waiting check, the start and the ringtone cleanup read it back. Started exporters are held in a
// map until a notification reports their end, and a life token keeps late callbacks off a
// destroyed object.
const QString kExportBarDestinationsKey = QStringLiteral("ExportBarDestinations2");
// Key of the path list in an exporter's user info. It must be set before runOVLExporter, which
// otherwise sees no list to wait for or check and uses the exporter's own file references.
const QString kLocalFilePathsKey = QStringLiteral("localFilePaths");
const QString kSystemSoundsShortcutName = QStringLiteral("System Alert Sounds");
const QString kFailureReasonKey = QStringLiteral("NSLocalizedFailureReason");
constexpr uint32_t kM4AFileType = plat::fourcc("m4af");

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text), QStringLiteral("Library")); }

// Gives an empty list when the user info is no map or lacks the key, so callers can loop over the
// result without a check.
QStringList localFilePathsOf(const OVLExporter &exporter)
{
    return exporter.userInfo().toMap().value(kLocalFilePathsKey).toStringList();
}

bool isPhone(const OVLExporter &exporter)
{
    return exporter.destination() == OVLExportDestination::iPhoneDestination();
}

// Only the last suffix is exchanged: "Song.v2.m4a" with "m4r" becomes "Song.v2.m4r". A name
// without a suffix gets one added, so "Song" becomes "Song.m4r".
QString replacingExtension(const QString &name, const QString &extension)
{
    const QFileInfo info(name);
    const QString suffix = info.suffix();
    const QString stem = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    return stem + QLatin1Char('.') + extension;
}

// Removes the ringtone copies an export made in the ringtone cache, and what the phone road
// converted from them; anything outside "Originals" (the library's own files) stays.
void removeRingtoneCopies(const QStringList &paths)
{
    // canonicalPath resolves symbolic links and is empty for a folder that does not exist, in
    // which case there is nothing to remove. Both sides of the comparison below must be canonical,
    // or a linked cache folder would never match.
    const QString originals = QDir(QVLibrary::belvineCachePath(true)).canonicalPath();
    const QString modified = QVLibrary::belvineCachePath(false);
    if (originals.isEmpty())
        return;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // This check protects the user's tracks: the list may hold library files when no ringtone
        // copies could be made, and those lie in another folder. Only regular files directly
        // inside the cache folder pass, not files in its subfolders.
        if (QDir(info.absolutePath()).canonicalPath() != originals || !info.isFile())
            continue;
        // For a copy "Song.m4a" three files go: the copy itself, "Song.m4r" beside it, and
        // "Song.m4r" in the other cache folder. A missing one only makes QFile::remove return
        // false.
        const QString m4r = replacingExtension(info.fileName(), QStringLiteral("m4r"));
        QFile::remove(path);
        QFile::remove(originals + QLatin1Char('/') + m4r);
        if (!modified.isEmpty())
            QFile::remove(modified + QLatin1Char('/') + m4r);
    }
}

// A drag of library tracks: the private lists, and files written on demand for text/uri-list.
// The track list's drag of this process runs its own loop; a receiver that asks for the files
// waits while stale tracks are encoded.
class QVTrackDragMimeData : public OVLFilesPromiseMimeData {
public:
    QVTrackDragMimeData(QVLibraryExports *exports) : mExports(exports) {}

protected:
    // The receiver chooses when this runs, possibly long after the drag was built. The files come
    // from the list remembered by trackDragMimeData, not from the selection at that moment.
    QStringList writePromisedFiles(const QString &folder) const override
    {
        return mExports ? mExports->handlePromisedFilesToDestination(folder) : QStringList();
    }

private:
    // A guarded pointer, because the mime data can outlive the exports object; it then turns null
    // and the drag yields no files.
    QPointer<QVLibraryExports> mExports;
};

// The job writing that path. The writer replaces a placeholder with a file of its own, so a
// reference made before the export began no longer names the output: paths are compared too.
std::shared_ptr<QVCacheUpdateJob> jobWritingPath(const QVCacheMaintainer &maintainer, const QString &path)
{
    if (path.isEmpty())
        return nullptr;
    // The reference lookup comes first; the loop below catches jobs whose output was replaced
    // under the same path.
    if (auto job = maintainer.jobForOutputFile(OVLFileRef::fileRefWithPath(path)))
        return job;
    for (const auto &job : maintainer.jobs())
        if (job->outputPath() == path)
            return job;
    return nullptr;
}

} // namespace

QVLibraryExports::QVLibraryExports(QVLibrary &window) : QObject(&window), mOwner(window) {}

QVLibraryExports::~QVLibraryExports()
{
    // The token goes first, so that a main-thread call already queued by a job or an observer
    // finds it expired and does not touch this object.
    mLifeToken.reset();
    endExports();
}

QVCacheMaintainer *QVLibraryExports::maintainer() const { return mOwner.cacheMaintainer(); }

void QVLibraryExports::loadExportBar(QWidget *central, const plat::Defaults *defaults)
{
    mExportBar = new OVLExportBar(central);
    mExportBar->setDelegate(this);
    // The bar's own destinations with every device destination, in the window's order; a stored
    // choice then replaces them.
    const bool neverQuit = defaults && !defaults->value(QStringLiteral("LastVersionLaunched")).isValid();
    // The bar's identifiers pass through the window's ordering function and are turned back into
    // destinations; an identifier that names no known destination is left out.
    QStringList identifiers;
    for (OVLExportDestination *destination : mExportBar->destinationTypes())
        identifiers << destination->identifier();
    QList<OVLExportDestination *> types;
    for (const QString &identifier : QVLibrary::exportBarDestinations(identifiers, false))
        if (OVLExportDestination *destination = OVLExportDestination::destinationWithIdentifier(identifier))
            types << destination;
    mExportBar->setDestinationTypes(types);
    // Must follow setDestinationTypes: the name brings in the stored choice, which would otherwise
    // be overwritten by the default list. The types are read again below for the same reason.
    mExportBar->setDestinationsAutosaveName(kExportBarDestinationsKey);
    // Until the program has quit once, the phone is always offered.
    types = mExportBar->destinationTypes();
    if (neverQuit && !types.contains(OVLExportDestination::iPhoneDestination())) {
        types << OVLExportDestination::iPhoneDestination();
        mExportBar->setDestinationTypes(types);
    }
    // The bar already belongs to central as its parent; it is placed in the layout only when that
    // is a box layout.
    if (auto *box = qobject_cast<QBoxLayout *>(central->layout()))
        box->addWidget(mExportBar);
    connect(&mOwner, &QVLibrary::trackSelectionChanged, this, &QVLibraryExports::updateExportBar);
    // The signal reports later changes only, so the state for the present selection is set once
    // here.
    updateExportBar();
    observeExporters();
}

void QVLibraryExports::addExportCommands(QMenu *menu)
{
    // A second call adds nothing: the first menu keeps the one action.
    if (!menu || mSaveToFolderAction)
        return;
    mSaveToFolderAction = menu->addAction(localized("Save to Folder..."), this, &QVLibraryExports::saveToFolder);
    mSaveToFolderAction->setObjectName(QStringLiteral("saveToFolder"));
}

void QVLibraryExports::setLibraryActivity(QVLibraryActivity *activity) { mActivity = activity; }

void QVLibraryExports::updateExportBar()
{
    if (mExportBar)
        mExportBar->setEnabled(!mOwner.selectedTracks().isEmpty());
}

// Gives one path per selected track, in selection order: the original when there is one, else the
// cached file. Tracks with neither, or with an empty path, are left out, so the list can be
// shorter than the selection.
QStringList QVLibraryExports::selectedFilesForExportBar(OVLExportBar *)
{
    QStringList paths;
    for (const QVariantMap &track : mOwner.selectedTracks()) {
        OVLFileRef::Ptr file = track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
        if (!file)
            file = track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
        if (file && !file->path().isEmpty())
            paths << file->path();
    }
    return paths;
}

// ---- formats

QString QVLibraryExports::writerExtensionForFile(const QString &path) const
{
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
    const std::optional<QVariantMap> meta = file && mOwner.library() ? mOwner.library()->getMetaForFile(file) : std::nullopt;
    // Once a track has editor settings, its file name no longer counts. Settings without a
    // positive numeric file type give an empty string, which both compatibility tests below
    // refuse.
    if (meta && meta->contains(QStringLiteral("AudioFileEditorSettings"))) {
        const QVariant type = meta->value(QStringLiteral("AudioFileEditorSettings"))
                                  .toMap()
                                  .value(QStringLiteral("EncodeSettings"))
                                  .toMap()
                                  .value(QStringLiteral("fileType"));
        bool ok = false;
        const qlonglong code = type.toLongLong(&ok);
        return ok && code > 0 ? OVLAudioFileWriterCatalogue::pathExtensionForFileType(uint32_t(code)) : QString();
    }
    return QFileInfo(path).suffix();
}

bool QVLibraryExports::isFileCompatibleWithiPod(const QString &path) const
{
    const QString extension = writerExtensionForFile(path).toLower();
    return extension == QLatin1String("mp3") || extension == QLatin1String("m4a") || extension == QLatin1String("m4b");
}

bool QVLibraryExports::isFileCompatibleWithiPhone(const QString &path) const
{
    return writerExtensionForFile(path).toLower() == QLatin1String("m4a");
}

bool QVLibraryExports::filesAreCompatibleWithiPod(const QStringList &paths) const
{
    // An empty list counts as compatible, as all_of is true for no elements; the phone version
    // behaves alike.
    return std::all_of(paths.cbegin(), paths.cend(), [this](const QString &p) { return isFileCompatibleWithiPod(p); });
}

bool QVLibraryExports::filesAreCompatibleWithiPhone(const QStringList &paths) const
{
    return std::all_of(paths.cbegin(), paths.cend(), [this](const QString &p) { return isFileCompatibleWithiPhone(p); });
}

void QVLibraryExports::showIncompatibleFormat(OVLExportDestination *destination)
{
    // The window must have its sheets object here, as it is used without a check. A sheet still
    // standing is deleted before the new one is made, so that only one is up at a time.
    QVLibrarySheets &sheets = *mOwner.sheets();
    mOwner.showWindow();
    delete sheets.sheet();
    auto *sheet = new QMessageBox(QMessageBox::Warning, localized("Incompatible Format"), localized("Incompatible Format"),
                                  QMessageBox::NoButton, sheets.window());
    sheet->setObjectName(QStringLiteral("incompatibleFormatSheet"));
    sheet->setInformativeText(localized("The selected format is incompatible with %1.")
                                  .arg(destination ? destination->description() : QString()));
    QImage icon;
    if (destination && icon.loadFromData(destination->icon()))
        sheet->setIconPixmap(QPixmap::fromImage(icon).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    sheet->addButton(localized("OK"), QMessageBox::AcceptRole)->setObjectName(QStringLiteral("OK"));
    // The sheet deletes itself when closed, and open() returns at once, so the caller goes on
    // while the message still stands.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(sheets.window() ? Qt::WindowModal : Qt::ApplicationModal);
    sheets.setSheet(sheet);
    sheet->open();
}

// ---- current encodes

QStringList QVLibraryExports::exportFiles(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths) {
        const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
        if (!file)
            continue;
        // This request may itself start an encode, so it has to come before the job lookup below.
        const OVLFileRef::Ptr answered = maintainer() ? maintainer()->updateCacheForFile(file, true) : nullptr;
        std::shared_ptr<QVCacheUpdateJob> job;
        if (maintainer() && mOwner.library()) {
            // Jobs are looked up by their input, which is the original where the library has one,
            // else the cached file. Asking with the selected file alone could miss a job that runs
            // for the same track.
            OVLFileRef::Ptr input = mOwner.library()->originalFileForFile(file);
            if (!input)
                input = mOwner.library()->cachedFileForFile(file);
            job = maintainer()->jobForInputFile(input ? input : file);
        }
        if (job && !job->outputPath().isEmpty()) {
            if (mActivity)
                mActivity->showCacheJob(job);
            out << job->outputPath();
        } else if (!answered && maintainer() && !maintainer()->isCacheUpToDateForFile(file)) {
            // Its encode has already failed (the failure is reported by the job's end): the
            // unedited file would go out in place of the edited one.
            continue;
        } else {
            const QString answeredPath = answered ? answered->path() : QString();
            out << (answeredPath.isEmpty() ? path : answeredPath);
        }
    }
    return out;
}

// Looks for jobs in two ways, by the listed paths and by the exporter's own file references,
// because an exporter may carry either. Without an exporter or a maintainer there is nothing to
// wait for and the answer is true.
bool QVLibraryExports::allAudioExportsDoneForOVLExporter(const OVLExporter::Ptr &exporter) const
{
    if (!exporter || !maintainer())
        return true;
    for (const QString &path : localFilePathsOf(*exporter))
        if (jobWritingPath(*maintainer(), path))
            return false;
    for (const OVLFileRef::Ptr &file : exporter->localFileRefs())
        if (maintainer()->jobForOutputFile(file))
            return false;
    return true;
}

// Paths that no job is writing are passed over, so finished files stay where they are and the
// whole list of a dismissed panel can be given.
void QVLibraryExports::cancelAudioExportsRelatedTo(const QStringList &paths)
{
    if (!maintainer())
        return;
    for (const QString &path : paths)
        if (const auto job = jobWritingPath(*maintainer(), path))
            if (job->fileRef())
                maintainer()->cancelUpdateForFile(job->fileRef());
}

void QVLibraryExports::removeJob(QVCacheUpdateJob *job)
{
    // Only a panel that already exists is asked, since there is nothing to take out of one that
    // was never made. The editor's address identifies the entry, which is why a job without an
    // editor has none to remove.
    if (!job || !mActivity || !mActivity->existingActivityPanel())
        return;
    if (const std::shared_ptr<QVFileEditor> editor = job->editor())
        mActivity->existingActivityPanel()->view()->removeActivity(editor.get());
}

void QVLibraryExports::cacheMaintainerDidCancelJob(QVCacheMaintainer *, QVCacheUpdateJob *job)
{
    // The maintainer answers on the main thread; a job reporting from elsewhere is handed over.
    if (!plat::isMainThread()) {
        // The queued call holds the job by a shared pointer, so it lives until the main thread
        // gets to it, but this object only by the weak token, so it may go in the meantime. The
        // maintainer argument is not used and is passed as null.
        std::weak_ptr<int> alive = mLifeToken;
        auto keep = job->shared_from_this();
        plat::performOnMainThread([this, alive, keep] {
            if (alive.lock())
                cacheMaintainerDidCancelJob(nullptr, static_cast<QVCacheUpdateJob *>(keep.get()));
        });
        return;
    }
    removeJob(job);
    // A cancelled job can be the last one an export waited for. Trying all of them either starts
    // that export or drops it because its file is gone.
    runPendingExporters();
}

void QVLibraryExports::cacheMaintainerDidCompleteJob(QVCacheMaintainer *, QVCacheUpdateJob *job)
{
    if (!plat::isMainThread()) {
        std::weak_ptr<int> alive = mLifeToken;
        auto keep = job->shared_from_this();
        plat::performOnMainThread([this, alive, keep] {
            if (alive.lock())
                cacheMaintainerDidCompleteJob(nullptr, static_cast<QVCacheUpdateJob *>(keep.get()));
        });
        return;
    }
    // The activity entry goes whatever the result; the error is looked at only afterwards.
    removeJob(job);
    const plat::Error error = job->error();
    if (error.isNull()) {
        runPendingExporters();
        return;
    }
    // The waiting exports stay for the next job's end: their file was not written.
    if (error.domain == plat::kStatusErrorDomain && error.code == QVCacheUpdateJob::kNotEnoughSpaceError)
        return;
    // Domain and code are copied without the job's user info, and the reason naming the track is
    // put in, so that the alert's detail text is built from this reason.
    plat::Error shown{error.domain, error.code, {}};
    const QString reason = localized("Unable to update: %1").arg(OVLLibrary::baseName(job->fileRef()));
    shown.userInfo.insert(kFailureReasonKey, reason);
    // A later failure replaces the alert still on screen, so a run of failing jobs does not pile
    // up modal boxes.
    delete mUpdateAlert.data();
    auto *alert = new QMessageBox(QMessageBox::Warning, localized("Library"), reason, QMessageBox::Ok);
    alert->setObjectName(QStringLiteral("cacheUpdateAlert"));
    alert->setInformativeText(shown.localizedDescription());
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::ApplicationModal);
    mUpdateAlert = alert;
    alert->open();
}

void QVLibraryExports::runPendingExporters()
{
    // The loop runs over a copy, because runOVLExporter removes exporters from the member list
    // while it works.
    const QList<OVLExporter::Ptr> waiting = mPendingOVLExporters;
    for (const OVLExporter::Ptr &exporter : waiting)
        runOVLExporter(exporter);
}

// ---- the export bar

std::optional<QStringList> QVLibraryExports::phoneCopies(const QStringList &paths)
{
    AudioStreamBasicDescription aac{};
    const QString originals = QVLibrary::belvineCachePath(true);
    const OVLFileRef::Ptr folder = originals.isEmpty() ? nullptr : OVLFileRef::fileRefWithPath(originals);
    if (OVLCoreAudioConverter::defaultOutputDescription(&aac, kM4AFileType) != 0 || !folder)
        return std::nullopt;
    const QVariantMap encode{{QStringLiteral("encoderSettings"), OVLAudioConverter::dictionaryWithASBD(aac)},
                             {QStringLiteral("fileType"), kM4AFileType}};
    QStringList local;
    for (const QString &path : paths) {
        const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
        if (!file)
            continue;
        // Only the encode settings are replaced; the track's other metadata and editor settings
        // stay in this changed copy, so edits still apply to the ringtone.
        QVariantMap meta = mOwner.library()->getMetaForFile(file).value_or(QVariantMap());
        QVariantMap editor = meta.value(QStringLiteral("AudioFileEditorSettings")).toMap();
        editor.insert(QStringLiteral("EncodeSettings"), encode);
        meta.insert(QStringLiteral("AudioFileEditorSettings"), editor);
        // Passing settings makes exportFileToDirectory encode even when the track's cache is
        // current, as it copies files only when called without them.
        const OVLFileRef::Ptr copy = exportFileToDirectory(file, folder, meta);
        if (copy && !copy->path().isEmpty())
            local << copy->path();
    }
    return local;
}

void QVLibraryExports::exportBarPanelShouldRun(OVLExportBar *, OVLExportPanel *panel, const QStringList &paths)
{
    if (!panel)
        return;
    OVLExportDestination *destination = panel->destination();
    if (destination == OVLExportDestination::iPodDestination() && !filesAreCompatibleWithiPod(paths)) {
        showIncompatibleFormat(destination);
        return;
    }
    std::optional<QStringList> copies;
    if (destination == OVLExportDestination::iPhoneDestination())
        copies = phoneCopies(paths);
    // Remembered because a dismissed panel must delete ringtone copies, while the files from
    // exportFiles belong to the library and must stay.
    const bool copied = copies.has_value();
    // The encodes start before the panel opens and go on while the user fills it in, so part of
    // the waiting is over by the time an exporter is returned.
    const QStringList local = copied ? *copies : exportFiles(paths);

    QStringList names;
    for (const QString &path : std::as_const(local)) {
        const QString name = remoteNameForLocalPath(nullptr, path);
        if (!name.isNull())
            names << name;
    }
    panel->setLocalFileDisplayNames(names);
    // A required type makes sense for a single file only; with several, each name keeps its own
    // suffix.
    if (names.size() == 1)
        panel->setRequiredFileType(QFileInfo(names.first()).suffix());
    panel->setLocalFilePaths(local);
    panel->setEstimatedTotalBytes(OVLDontShowByteCount);
    plat::Error error;
    const OVLExporter::Ptr exporter = panel->runModal(&error);
    // No exporter means the panel was cancelled or failed. The encodes are cancelled before the
    // copies are removed, so that no job goes on writing them; an error without a domain is taken
    // as a plain cancel and not shown.
    if (!exporter) {
        cancelAudioExportsRelatedTo(local);
        if (copied)
            removeRingtoneCopies(local);
        if (!error.domain.isEmpty())
            mOwner.sheets()->showError(error);
        return;
    }
    exporter->setUserInfo(QVariantMap{{kLocalFilePathsKey, local}});
    runOVLExporter(exporter);
}

void QVLibraryExports::exportBarFilesSentToShortcut(OVLExportBar *, const QStringList &paths, const OVLExportShortcut::Ptr &shortcut)
{
    const OVLExporter::Ptr exporter = shortcut ? shortcut->exporter() : nullptr;
    if (!exporter)
        return;
    if (exporter->destination() == OVLExportDestination::iPodDestination() && !filesAreCompatibleWithiPod(paths)) {
        showIncompatibleFormat(exporter->destination());
        return;
    }
    // The format check above comes before this line because exportFiles may start encodes, which
    // would be wasted on a refused export.
    exporter->setUserInfo(QVariantMap{{kLocalFilePathsKey, exportFiles(paths)}});
    runOVLExporter(exporter);
}

// Called for a new exporter and again at job ends for each waiting one. False means one of three
// things: it still waits, it was dropped because a file is missing or empty, or exportFiles
// refused to start. Only the last shows an error.
bool QVLibraryExports::runOVLExporter(const OVLExporter::Ptr &exporter)
{
    if (!exporter)
        return false;
    if (!allAudioExportsDoneForOVLExporter(exporter)) {
        // Each job end brings a waiting exporter back here, so without this check it would be
        // listed several times.
        if (!mPendingOVLExporters.contains(exporter))
            mPendingOVLExporters << exporter;
        return false;
    }
    // A waiting export whose file went (a failed or cancelled job removes its output) never
    // starts; exporters handed over without the list keep the files they have.
    const QVariant listed = exporter->userInfo().toMap().value(kLocalFilePathsKey);
    QList<OVLFileRef::Ptr> refs;
    if (listed.isValid()) {
        for (const QString &path : listed.toStringList()) {
            const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path);
            // One bad file drops the whole export: with three paths of which the second is empty,
            // refs ends up empty and nothing is sent. Size zero counts as missing because a
            // placeholder that was never written has no content.
            if (!file || !QFileInfo(path).isFile() || QFileInfo(path).size() == 0) {
                refs.clear();
                break;
            }
            refs << file;
        }
    } else {
        refs = exporter->localFileRefs();
    }
    // Leaves the waiting list before the outcome is known, so an export that cannot run is not
    // tried again at every later job end.
    mPendingOVLExporters.removeAll(exporter);
    if (refs.isEmpty())
        return false;
    exporter->setLocalFileRefs(refs);
    exporter->setDelegate(this);

    QImage icon;
    if (OVLExportDestination *destination = exporter->destination())
        icon.loadFromData(destination->icon());
    auto *item = new OVLExportActivityItem(exporter, icon);
    if (mActivity)
        mActivity->activityPanel()->view()->addActivityItem(item);
    // Registered before the start, so that an end reported from within exportFiles finds its
    // exporter; the map also keeps it alive while it runs.
    mRunningExporters.insert(exporter.get(), exporter);
    plat::Error error;
    const bool started = exporter->exportFiles(&error);
    if (!started) {
        mRunningExporters.remove(exporter.get());
        exporter->setDelegate(nullptr);
        if (isPhone(*exporter))
            removeRingtoneCopies(localFilePathsOf(*exporter));
        item->displayError(error.localizedDescription());
    }
    if (mActivity)
        mActivity->showActivityPanelForWork();
    else if (!started)
        delete item;
    return started;
}

QString QVLibraryExports::exporterRemoteNameForLocalPath(OVLExporter &exporter, const QString &localPath)
{
    return remoteNameForLocalPath(&exporter, localPath);
}

// Builds the name from the library's base name and the local file's own extension. Only an
// exporter bound for the phone turns the extension into "m4r"; the panel passes no exporter, so it
// shows the extension unchanged, for example "m4a" for a ringtone copy.
QString QVLibraryExports::remoteNameForLocalPath(const OVLExporter *exporter, const QString &localPath) const
{
    const bool phone = exporter && isPhone(*exporter);
    const OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(localPath);
    const QString extension = QFileInfo(localPath).suffix();
    QString name;
    if (file) {
        name = OVLLibrary::baseName(file);
        if (!extension.isEmpty())
            name += QLatin1Char('.') + extension;
    } else {
        name = QFileInfo(localPath).fileName();
    }
    return phone ? replacingExtension(name, QStringLiteral("m4r")) : name;
}

// ---- the ends of exports

void QVLibraryExports::observeExporters()
{
    // Observers are registered once; a second set would handle each notification twice.
    if (!mExportObservers.isEmpty())
        return;
    std::weak_ptr<int> alive = mLifeToken;
    for (const QString &name : {OVLExportFinishedNotification, OVLExportFailedNotification, OVLExportAbortedNotification})
        mExportObservers << plat::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [this, alive](const plat::Notification &n) {
                if (alive.lock())
                    exporterFinished(n);
            });
}

void QVLibraryExports::exporterFinished(const plat::Notification &notification)
{
    // Notifications from exporters not started here find no entry and are ignored. Taking the
    // entry out also makes a second notification for the same export harmless.
    const OVLExporter::Ptr exporter = mRunningExporters.take(notification.object);
    if (!exporter)
        return;
    exporter->setDelegate(nullptr);
    // A finished phone export leaves its ringtone copies in the cache; only a failed or aborted
    // one has them removed.
    if (notification.name != OVLExportFinishedNotification && isPhone(*exporter))
        removeRingtoneCopies(localFilePathsOf(*exporter));
}

void QVLibraryExports::endExports()
{
    for (uint64_t token : std::as_const(mExportObservers))
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    mExportObservers.clear();
    // The delegate is cleared only where it is still this object, as an exporter may have been
    // given another one since.
    for (const OVLExporter::Ptr &exporter : std::as_const(mRunningExporters))
        if (exporter->delegate() == this)
            exporter->setDelegate(nullptr);
    mRunningExporters.clear();
    mPendingOVLExporters.clear();
}

void QVLibraryExports::createSystemSoundsShortcut()
{
    const QString support = QVUtils::systemPath(plat::fourcc("asup"));
    if (support.isEmpty())
        return;
    const QString sounds = support + QStringLiteral("/sounds");
    // Runs before the name check, so the folder is made again if it was deleted while the shortcut
    // remained.
    QDir().mkpath(sounds);
    if (OVLExportShortcut::shortcutNamesFromPrefs().contains(kSystemSoundsShortcutName))
        return;
    auto exporter = OVLExporter::make<OVLLocalExporter>();
    exporter->setPath(sounds);
    exporter->setPathIsDir(true);
    const OVLExportShortcut::Ptr shortcut = OVLExportShortcut::shortcutForExporter(exporter, kSystemSoundsShortcutName);
    if (!shortcut)
        return;
    // Owner and availability are set before the shortcut is stored, so that what goes into the
    // preferences is already limited to this application.
    shortcut->setOwningApplication(OVLExporterApplicationIdentifier());
    shortcut->setAvailableToAllApps(false);
    shortcut->addToPrefs();
}

// ---- tracks written into folders

QString QVLibraryExports::enumeratedName(const QString &name, const QString &directory, int maxTries)
{
    QString base = name;
    QString extension;
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    // A dot in first place is part of the name, so ".hidden" has no extension.
    if (dot > 0) {
        extension = base.mid(dot + 1);
        base.truncate(dot);
    }
    for (const char *word : {".original", ".cached"})
        if (base.endsWith(QLatin1String(word)) && base.size() > int(qstrlen(word))) {
            base.chop(int(qstrlen(word)));
            break;
        }
    const QDir dir(directory);
    for (int i = 0; i < maxTries; ++i) {
        QString candidate = i == 0 ? base : base + QStringLiteral(" %1").arg(i);
        if (!extension.isEmpty())
            candidate += QLatin1Char('.') + extension;
        const QFileInfo info(dir.filePath(candidate));
        // exists() follows links and is false for a broken one, so links are asked about
        // separately; otherwise a name held by a broken link would count as free.
        if (!info.exists() && !info.isSymLink())
            return candidate;
    }
    return {};
}

// Puts one track into a folder, by copying it when no settings are given and its cache is current,
// else by an encode job. In the second case it returns while the job may still be writing, so the
// caller must wait for the job before reading the file. Null means that nothing was placed.
OVLFileRef::Ptr QVLibraryExports::exportFileToDirectory(const OVLFileRef::Ptr &file, const OVLFileRef::Ptr &directory,
                                                 const std::optional<QVariantMap> &settings)
{
    if (!file || !directory || !directory->isDirectory() || !mOwner.library())
        return nullptr;
    const QString folder = directory->path();
    const QVariantMap meta = settings ? *settings : mOwner.library()->getMetaForFile(file).value_or(QVariantMap());
    QString extension = QFileInfo(file->name()).suffix();
    const QVariant type = meta.value(QStringLiteral("AudioFileEditorSettings"))
                              .toMap()
                              .value(QStringLiteral("EncodeSettings"))
                              .toMap()
                              .value(QStringLiteral("fileType"));
    // The extension follows the format to be written: "Song.wav" with an M4A file type is named
    // with the writer's extension for that type. The source's suffix stays when there is no file
    // type or the catalogue knows no extension for it.
    if (type.isValid()) {
        const QString writer = OVLAudioFileWriterCatalogue::pathExtensionForFileType(uint32_t(type.toLongLong()));
        if (!writer.isEmpty())
            extension = writer;
    }
    QString name = OVLLibrary::baseName(file);
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    const QString freeName = enumeratedName(name, folder, 1000);
    if (freeName.isEmpty())
        return nullptr;

    if (!settings && (!maintainer() || maintainer()->isCacheUpToDateForFile(file))) {
        // The cached file comes first because it holds the edits; the original is right only when
        // there is no cached version, and the file itself when the library knows neither.
        OVLFileRef::Ptr source = mOwner.library()->cachedFileForFile(file);
        if (!source || source->path().isEmpty())
            source = mOwner.library()->originalFileForFile(file);
        if (!source || source->path().isEmpty())
            source = file;
        // copyItem never replaces: a name taken meanwhile moves on to the next free one.
        for (int i = 0; i < 100; ++i) {
            const QString target = enumeratedName(freeName, folder, 100);
            if (target.isEmpty())
                return nullptr;
            if (plat::copyItem(source->path(), folder + QLatin1Char('/') + target))
                return OVLFileRef::fileRefWithPath(folder + QLatin1Char('/') + target);
            // If the copy failed and the name is still free, the cause was no collision, and
            // another name would not help.
            if (!QFileInfo::exists(folder + QLatin1Char('/') + target))
                return nullptr;
        }
        return nullptr;
    }

    OVLFileRef::Ptr input = mOwner.library()->originalFileForFile(file);
    if (!input)
        input = mOwner.library()->cachedFileForFile(file);
    if (!input)
        input = file;
    // An update already running for this input is stopped first; the job started below does the
    // encode in its place.
    maintainer()->cancelUpdateForFile(input);
    const OVLFileRef::Ptr output = directory->createChildWithName(freeName, false);
    if (!output)
        return nullptr;
    auto job = QVCacheUpdateJob::initWithFileRef(mOwner.library(), input, output);
    if (!job) {
        // The file was created just above to hold the name; without a job nobody would fill it, so
        // it is taken away again.
        QFile::remove(output->path());
        return nullptr;
    }
    job->setSettings(settings);
    job->setPriority(1.0f);
    if (!settings) {
        // The same encode renews the track's own stale cache.
        const QString cachedPath = mOwner.library()->cachedPathForFile(input);
        // The second copy goes beside the input under the name of the cached file. With settings
        // of the caller's own this is left out, since their result is not what the track's cache
        // should hold.
        if (!cachedPath.isEmpty())
            job->setDuplicateDestination(input->parent(), QFileInfo(cachedPath).fileName());
    }
    maintainer()->startJobNow(job);
    if (mActivity)
        mActivity->showCacheJob(job);
    // Once the export has begun the writer's own file stands under the name.
    const OVLFileRef::Ptr result = job->outputFileRef();
    return result ? result : output;
}

void QVLibraryExports::saveToFolder()
{
    QWidget *window = mOwner.sheets()->window();
    auto *panel = new QFileDialog(window);
    panel->setObjectName(QStringLiteral("saveToFolderPanel"));
    panel->setFileMode(QFileDialog::Directory);
    panel->setOption(QFileDialog::ShowDirsOnly);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setLabelText(QFileDialog::Accept, localized("Choose"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    // The panel does not block: the folder arrives through this signal, and the selection is read
    // then, not when the panel opens. A cancelled panel sends no signal.
    connect(panel, &QFileDialog::fileSelected, this, [this](const QString &folder) { saveSelectedFilesToFolder(folder); });
    panel->open();
}

void QVLibraryExports::saveSelectedFilesToFolder(const QString &folder)
{
    const OVLFileRef::Ptr directory = OVLFileRef::fileRefWithPath(folder);
    if (!directory || !directory->isDirectory())
        return;
    for (const QString &path : selectedFilesForExportBar(mExportBar))
        exportFileToDirectory(OVLFileRef::fileRefWithPath(path), directory);
}

// Paths and file references are collected together: the paths go into the drag now, the references
// wait in mPromisedFiles until a receiver asks for files. Each new drag replaces that list, even
// when it ends up empty and null is returned. The data has no parent, so it belongs to the caller.
QMimeData *QVLibraryExports::trackDragMimeData()
{
    QStringList paths;
    mPromisedFiles.clear();
    for (const QVariantMap &track : mOwner.selectedTracks()) {
        OVLFileRef::Ptr file = track.value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
        if (!file)
            file = track.value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
        if (file && !file->path().isEmpty()) {
            paths << file->path();
            mPromisedFiles << file;
        }
    }
    if (paths.isEmpty())
        return nullptr;
    auto *data = new QVTrackDragMimeData(this);
    data->setData(kQVLocalLibraryFilePathsType, QVLibraryDrops::encodeLibraryFilePaths(paths));
    data->setData(OVLExportFilenamesPboardType, OVLDraggedFiles::encodePaths(paths));
    if (mExportBar)
        mExportBar->setEnabled(true);
    return data;
}

QStringList QVLibraryExports::handlePromisedFilesToDestination(const QString &directory)
{
    QStringList names;
    const OVLFileRef::Ptr folder = OVLFileRef::fileRefWithPath(directory);
    if (!folder || !folder->isDirectory()) {
        // trackDragMimeData switched the bar on for the drag; each way out of this method sets it
        // back to what the selection calls for.
        updateExportBar();
        return names;
    }
    QStringList written;
    bool whole = true;
    for (const OVLFileRef::Ptr &file : std::as_const(mPromisedFiles)) {
        const OVLFileRef::Ptr copy = exportFileToDirectory(file, folder);
        // The first track that cannot be placed ends the round. Those already placed are still
        // waited for and named, but the drop no longer counts as whole.
        if (!copy) {
            whole = false;
            break;
        }
        if (!copy->path().isEmpty())
            written << copy->path();
    }
    // The receiver reads the files as soon as it has their names: it waits here while the cache
    // jobs write them. A job that fails or is cancelled removes its output, which then is no
    // file of the drop.
    if (maintainer()) {
        // A nested loop keeps the main thread handling events, which the jobs need to report their
        // ends; a blocking wait here could hold them up.
        QEventLoop loop;
        QTimer poll;
        auto writing = [&] {
            for (const QString &path : std::as_const(written))
                if (jobWritingPath(*maintainer(), path))
                    return true;
            return false;
        };
        connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!writing())
                loop.quit();
        });
        // Checked once before the loop is entered: plain copies have no job, so a drop made of
        // them returns at once. Otherwise the timer looks every 20 milliseconds until no listed
        // path is being written.
        if (writing()) {
            poll.start(20);
            loop.exec();
        }
    }
    QList<OVLFileRef::Ptr> finished;
    for (const QString &path : std::as_const(written)) {
        // Read from disk after the wait, so only files that exist and have content are named to
        // the receiver.
        if (QFileInfo(path).isFile() && QFileInfo(path).size() > 0)
            if (OVLFileRef::Ptr file = OVLFileRef::fileRefWithPath(path)) {
                names << QFileInfo(path).fileName();
                finished << file;
            }
    }
    // After a drop that broke off, the files remembered from the last whole one are kept.
    if (whole)
        mLastExportFiles = finished;
    updateExportBar();
    return names;
}
