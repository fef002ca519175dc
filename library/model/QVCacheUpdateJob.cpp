/*
 * Encodes one track through a QVFileEditor, into its cached file or a file elsewhere, and records
 * the settings used in the track's meta list. start calls prepare, which opens the editor and
 * settles the output; beginExport follows at once, or when the editor reports that it has loaded,
 * and exportDidEnd records the result or clears it away. The recorded settings are emptied before
 * encoding and filled only after success, so a failed run does not leave old settings standing for
 * a file that is gone. A job with settings of its own does not write the meta list. Failures
 * before the encode runs go through fail, which completes the job with its error set.
 */
#include "QVCacheUpdateJob.h"

#include "OVLAudioFileEditor.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioFileWriting.h"
#include "OVLLibraryFamily.h"
#include "OVLLibraryModel.h"
#include "QVFileManager.h"

#include "Defaults.h"
#include "QVIdentity.h"
#include "FileManagerAdditions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kDomain = QStringLiteral(QV_APP_ID);
const QString kEditorSettings = QStringLiteral("AudioFileEditorSettings");
const QString kCachedSettings = QStringLiteral("CachedEditorSettings");
const QString kEncodeSettings = QStringLiteral("EncodeSettings");
const QString kFileType = QStringLiteral("fileType");
// 1 GiB in bytes, which estimatedBytesFor adds for targets on the startup disk.
constexpr uint64_t kStartupDiskMargin = 1073741824ull;

// Only the last extension is replaced: "/m/Song.cached.wav" with "flac" gives
// "/m/Song.cached.flac". A dot at the very start is not taken as one, so "/m/.song" becomes
// "/m/.song.flac".
QString withExtension(const QString &path, const QString &extension)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString folder = info.path();
    return (folder.isEmpty() ? QString() : folder + QLatin1Char('/')) + stem + QLatin1Char('.') + extension;
}

// A bool or a string of digits is refused although QVariant could convert it, so targetFileType
// treats such a file type as bad settings.
bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
    case QMetaType::Double: case QMetaType::Long: case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

// The file type the settings ask for: 0 when they name none; nothing when a level has the wrong
// type.
std::optional<uint32_t> targetFileType(const QVariantMap &meta)
{
    if (!meta.contains(kEditorSettings))
        return 0u;
    const QVariant editor = meta.value(kEditorSettings);
    if (editor.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap editorMap = editor.toMap();
    if (!editorMap.contains(kEncodeSettings))
        return 0u;
    const QVariant encode = editorMap.value(kEncodeSettings);
    if (encode.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap encodeMap = encode.toMap();
    if (!encodeMap.contains(kFileType))
        return 0u;
    const QVariant type = encodeMap.value(kFileType);
    if (!isNumber(type))
        return std::nullopt;
    return uint32_t(type.toULongLong());
}

void removeFile(const QString &path)
{
    // The result is ignored: callers also pass paths where there may be no file.
    if (!path.isEmpty())
        QFile::remove(path);
}

} // namespace

std::shared_ptr<QVCacheUpdateJob> QVCacheUpdateJob::initWithFileRef(std::shared_ptr<OVLLibraryModel> library,
                                                                    OVLFileRef::Ptr input,
                                                                    OVLFileRef::Ptr outputFile)
{
    if (!library || !input)
        return nullptr;
    std::shared_ptr<QVCacheUpdateJob> job(new QVCacheUpdateJob(std::move(library), std::move(input)));
    if (outputFile) {
        job->mOutputFileRef = std::move(outputFile);
        job->mOutputPath = job->mOutputFileRef->path();
        // An empty file made to reserve the name: the writer, which never replaces a file, makes
        // its own there.
        const QFileInfo given(job->mOutputPath);
        // Only an empty regular file counts as a placeholder, which beginExport and cancel may
        // delete; a file with content is not marked.
        job->mOutputIsPlaceholder = given.isFile() && given.size() == 0;
        job->setPriority(0.0f);
    }
    return job;
}

QVCacheUpdateJob::QVCacheUpdateJob(std::shared_ptr<OVLLibraryModel> library, OVLFileRef::Ptr input)
    : mLibrary(std::move(library)), mFileRef(std::move(input))
{
    mSpace.freeBytes = &QVFileManager::freeSpaceOnVolumeWithPath;
    mSpace.onStartupDisk = &QVFileManager::isPathOnStartupDisk;
}

QVCacheUpdateJob::~QVCacheUpdateJob()
{
    // The delegate goes first, so that cancelling cannot call back into an object being destroyed.
    // The export's own callback holds a weak pointer, which has expired by now.
    if (mEditor) {
        mEditor->setDelegate(nullptr);
        if (mEditor->isExporting())
            mEditor->cancelExport();
    }
}

bool QVCacheUpdateJob::logCacheUpdates()
{
    return plat::Defaults::standard(kDomain).boolValue(QStringLiteral("LogCacheUpdates"));
}

void QVCacheUpdateJob::setDuplicateDestination(const OVLFileRef::Ptr &folder, const QString &name)
{
    mDuplicateDestination = folder;
    mDuplicateName = name;
}

uint64_t QVCacheUpdateJob::freeBytes(const QString &path) const
{
    // Without a source the answer is 0, and the space test in beginExport then ends the job with
    // kNotEnoughSpaceError.
    return mSpace.freeBytes ? mSpace.freeBytes(path) : 0;
}

bool QVCacheUpdateJob::onStartupDisk(const QString &path) const
{
    return mSpace.onStartupDisk && mSpace.onStartupDisk(path);
}

void QVCacheUpdateJob::start()
{
    // An editor means the job has already begun.
    if (mEditor)
        return;
    // beginExport can run inside prepare and end the job itself, so only a job still Running is
    // failed here. It keeps the error prepare set, or gets -43 when there is none.
    if (!prepare() && currentState() == Running)
        fail(error().isNull() ? int32_t(-43) : int32_t(error().code));
}

void QVCacheUpdateJob::cancel()
{
    // A running export ends through exportDidEnd, which removes the files and reports the cancel;
    // reporting here as well would end the job twice.
    if (mEditor && mEditor->isExporting()) {
        mEditor->cancelExport();
        return;
    }
    if (mEditor)
        mEditor->setDelegate(nullptr);
    mEditor.reset();
    // Nothing has been encoded yet, so the reserved name is all there is to give back.
    if (mOutputIsPlaceholder) {
        removeFile(mOutputPath);
        mOutputIsPlaceholder = false;
    }
    jobDidCancel();
}

// False means the editor could not be set up and the job is still to be failed. True says only
// that the editor opened: the job may already be over if the export began and failed in here.
bool QVCacheUpdateJob::prepare()
{
    const QString inputPath = mFileRef->path();
    if (inputPath.isEmpty())
        return false;
    if (logCacheUpdates())
        qInfo("starting cache update: %s", qPrintable(inputPath));

    // Read before the rename below, so that it still holds the cached name, where the new file is
    // to go.
    mCachedPath = mLibrary->cachedPathForFile(mFileRef);
    QVariantMap meta = mSettings ? *mSettings : mLibrary->getMetaForFile(mFileRef).value_or(QVariantMap());
    // Tested before anything on disk or in the meta list changes, so bad settings leave the track
    // as it was.
    const std::optional<uint32_t> fileType = targetFileType(meta);
    if (!fileType) {
        setError(plat::Error::status(kBadSettingsError));
        return false;
    }

    // A track whose only file is its cached one: that file becomes the original, and a new
    // cached file is made from it.
    if (!mCachedPath.isEmpty() && inputPath == mCachedPath && !mLibrary->originalFileForFile(mFileRef)) {
        // Only the inner part of the name changes; base and extension stay, so the file remains in
        // the same family.
        const OVLLibraryFamily::Name parts = OVLLibraryFamily::split(mFileRef->name());
        if (mFileRef->renameWithName(
                OVLLibraryFamily::join(parts.base, OVLLibraryFamily::kOriginal, parts.extension)))
            mLibrary->noteNewFile(mFileRef);
    }

    // Stored before the old cached file is removed below: if the program ends in between, the meta
    // list no longer claims that the file matches.
    meta.insert(kCachedSettings, QVariantMap());
    if (!mSettings)
        mLibrary->setMetaForFile(meta, mFileRef);

    plat::Error openError;
    mEditor = QVFileEditor::initWithFileRef(mFileRef, &openError);
    if (!mEditor) {
        setError(openError.isNull() ? plat::Error::status(-43) : plat::Error::status(int32_t(openError.code)));
        return false;
    }
    // Needed before the loading test below, since an editor that is still loading starts the
    // export through editorDidFinishLoading.
    mEditor->setDelegate(this);
    mEditor->setExportPriority(priority());

    const QString extension = OVLAudioFileWriterCatalogue::pathExtensionForFileType(*fileType);
    if (!extension.isEmpty() && !mDuplicateName.isEmpty())
        mDuplicateName = withExtension(mDuplicateName, extension);

    // The settings may ask for another format. Going from wav to flac, "Song.cached.wav" and any
    // "Song.cached.flac" are both removed, so the writer finds its name free and the track does
    // not end up with two cached files.
    if (!mSettings && !mCachedPath.isEmpty()) {
        const QString oldCached = mCachedPath;
        if (!extension.isEmpty())
            mCachedPath = withExtension(mCachedPath, extension);
        // The output given by the caller and the input itself must survive this, for instance when
        // the input still bears the cached name because the rename failed.
        for (const QString &path : {oldCached, mCachedPath})
            if (path != mOutputPath && path != mFileRef->path())
                removeFile(path);
    }

    // A job with settings of its own never writes over the track's cached file: it gets a
    // numbered file of its own beside the input.
    const bool loading = mEditor->isLoading();
    // An editor that is still loading gets its output now too, so that outputFileRef has an answer
    // before the export begins.
    if (!mOutputFileRef && (loading || mSettings)) {
        const QFileInfo input(inputPath);
        const QString ext = extension.isEmpty() ? input.suffix() : extension;
        const QString wanted = OVLLibrary::baseNameOfName(input.fileName()) + QStringLiteral(".cached.") + ext;
        const QString name = plat::enumeratedName(wanted, input.path(), 100);
        // Without a free name the output stays unset: beginExport then falls back to the cached
        // path, or fails if the job has settings of its own.
        if (!name.isEmpty()) {
            mOutputPath = input.path() + QLatin1Char('/') + name;
            mOutputFileRef = OVLFileRef::fileRefWithPath(mOutputPath);
            mOutputIsPlaceholder = true;
        }
    }
    if (!loading)
        beginExport();
    return true;
}

void QVCacheUpdateJob::editorDidFinishLoading(OVLAudioEditor *editor)
{
    // Passes over a report that comes after the job has ended or while the export already runs.
    if (editor == mEditor.get() && currentState() == Running && !mEditor->isExporting())
        beginExport();
}

bool QVCacheUpdateJob::loadMeta()
{
    // Read again and not carried over from prepare, because the meta list may have changed while
    // the editor was loading.
    QVariantMap meta = mSettings ? *mSettings : mLibrary->getMetaForFile(mFileRef).value_or(QVariantMap());
    const std::optional<uint32_t> fileType = targetFileType(meta);
    if (!fileType)
        return false;
    meta.insert(kCachedSettings, QVariantMap());
    if (!mSettings)
        mLibrary->setMetaForFile(meta, mFileRef);
    const QVariant editorSettings = meta.value(kEditorSettings);
    if (editorSettings.typeId() == QMetaType::QVariantMap)
        mEditor->setSettings(editorSettings.toMap());
    // The editor keeps its previous format when it cannot make the one asked for: that would
    // write a cache of another format under the settings' name.
    return *fileType == 0 || mEditor->fileType() == *fileType;
}

uint64_t QVCacheUpdateJob::estimatedBytesFor(const QString &targetPath)
{
    uint64_t estimate = mEditor->estimatedFileSize();
    // An inexact estimate is raised by half: 100,000,000 bytes count as 150,000,000, and as
    // 1,223,741,824 on the startup disk.
    if (!mEditor->sizeIsExact())
        estimate = estimate + estimate / 2;
    if (onStartupDisk(QFileInfo(targetPath).path()))
        estimate += kStartupDiskMargin;
    return estimate;
}

void QVCacheUpdateJob::beginExport()
{
    if (!loadMeta()) {
        fail(kBadSettingsError);
        return;
    }
    // A reserved output comes first. A job with its own settings and no output gets an empty
    // target, and so fails, rather than writing to the track's cached path.
    QString target = mOutputFileRef && !mOutputPath.isEmpty() ? mOutputPath : mSettings ? QString() : mCachedPath;
    if (target.isEmpty()) {
        fail(-43);
        return;
    }

    const uint64_t available = mOutputFileRef ? freeBytes(mOutputPath) : mLibrary->spaceAvailable();
    if (available < estimatedBytesFor(target) && mDuplicateDestination && !mDuplicateName.isEmpty() &&
        !mDuplicateDestination->path().isEmpty()) {
        // Too little room here: write straight to where the copy would have gone.
        if (mOutputIsPlaceholder)
            removeFile(mOutputPath);
        // Dropping the flag, the output and the destination makes the copy's path the only target,
        // and keeps exportDidEnd from copying the file onto itself.
        mOutputIsPlaceholder = false;
        mOutputFileRef.reset();
        target = mDuplicateDestination->path() + QLatin1Char('/') + mDuplicateName;
        mDuplicateDestination.reset();
        mDuplicateName.clear();
    }
    // Asked again because the target may have just moved to another volume. Room equal to the
    // estimate is not enough.
    if (estimatedBytesFor(target) >= freeBytes(QFileInfo(target).path())) {
        fail(kNotEnoughSpaceError);
        return;
    }
    // A missing or empty region, or no visible length, would give the writer nothing to encode.
    const auto whole = mEditor->absoluteTotalRegion();
    if (!whole || whole->length() <= 0 || mEditor->totalLengthVisible(false) <= 0) {
        fail(kNothingToEncodeError);
        return;
    }

    // The placeholder only held the name: the writer makes its own file there.
    if (mOutputIsPlaceholder && target == mOutputPath)
        removeFile(mOutputPath);
    mOutputIsPlaceholder = false;
    mOutputPath = target;
    // The job owns the editor, and the editor is given this callback; a strong pointer in it could
    // keep the two alive for ever.
    std::weak_ptr<OVLJob> weak = weak_from_this();
    const OSStatus status = mEditor->exportRegion(
        nullptr, target, QVariantMap(), 0,
        [weak](OVLAudioEditor *editor, int32_t cancelled, const OVLAudioEditor::FileWriters &writers) {
            if (auto self = std::static_pointer_cast<QVCacheUpdateJob>(weak.lock()))
                self->exportDidEnd(editor, cancelled, writers);
        },
        &mOutputFileRef);
    if (status != 0) {
        // Nothing of ours is at the target: a failed start must not delete what was there.
        mOutputFileRef.reset();
        mOutputPath.clear();
        fail(status);
    }
}

// Ends the job as completed, not cancelled, with the error set. The output is removed unless it is
// the input, which must never be lost to a failed encode.
void QVCacheUpdateJob::fail(int32_t code)
{
    setError(plat::Error::status(code));
    if (mOutputFileRef) {
        const QString path = mOutputFileRef->path();
        if (!path.isEmpty() && path != mFileRef->path())
            removeFile(path);
    }
    mOutputIsPlaceholder = false;
    if (mEditor)
        mEditor->setDelegate(nullptr);
    // Comes last, because the maintainer lets go of its reference to the job when it hears of the
    // end.
    jobDidComplete();
}

void QVCacheUpdateJob::exportDidEnd(OVLAudioEditor *editor, int32_t cancelled,
                                    const OVLAudioEditor::FileWriters &writers)
{
    const int32_t failure = editor ? editor->exportError() : 0;
    if (logCacheUpdates())
        qInfo("cache update did end: %s, %d", qPrintable(mOutputPath), int(cancelled ? 1 : failure));
    mOutputFileRef = OVLFileRef::fileRefWithPath(mOutputPath);

    if (cancelled || failure) {
        // Whatever the writers left is no cached file.
        removeFile(mOutputPath);
        // A writer may have put its file somewhere other than mOutputPath, so each writer's own
        // file is removed too.
        for (const auto &w : writers)
            if (OVLFileRef::Ptr f = w ? w->file() : nullptr)
                removeFile(f->path());
        // Cleared so that outputFileRef does not name a file that has just been removed.
        mOutputFileRef.reset();
        if (mEditor)
            mEditor->setDelegate(nullptr);
        // A cancel outranks an error: when both are set, the job counts as cancelled and carries
        // no error from here.
        if (cancelled) {
            jobDidCancel();
        } else {
            setError(plat::Error::status(failure));
            jobDidComplete();
        }
        return;
    }

    if (!mSettings) {
        QVariantMap meta = mLibrary->getMetaForFile(mFileRef).value_or(QVariantMap());
        const QVariant stored = meta.value(kEditorSettings);
        const QVariantMap settings =
            stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : (editor ? editor->settings() : QVariantMap());
        meta.insert(kCachedSettings, settings);
        // A track never edited gets the editor's settings under both keys, so
        // isCacheUpToDateForFile has two equal sides to compare.
        if (!meta.contains(kEditorSettings))
            meta.insert(kEditorSettings, settings);
        mLibrary->setMetaForFile(meta, mFileRef);
    }
    if (mDuplicateDestination && !mDuplicateName.isEmpty()) {
        const QString folder = mDuplicateDestination->path();
        const QString copy = folder + QLatin1Char('/') + mDuplicateName;
        // The copy asks for more than twice the estimate: for 50 MB, over 100 MB must be free.
        // With less the copy is left out and the job still completes without an error.
        const uint64_t needed = 2ull * (editor ? editor->estimatedFileSize() : 0);
        if (!folder.isEmpty() && freeBytes(folder) > needed) {
            removeFile(copy);
            // The library hears of the copy only if it was made, and not from a job with settings
            // of its own.
            if (plat::copyItem(mOutputPath, copy) && !mSettings)
                mLibrary->noteNewFile(OVLFileRef::fileRefWithPath(copy));
        }
    } else if (!mSettings) {
        // The first writer's file is preferred, since it is the one really written; the reference
        // made from mOutputPath stands in when there is none.
        OVLFileRef::Ptr written = !writers.empty() && writers.front() ? writers.front()->file() : mOutputFileRef;
        mLibrary->noteNewFile(written ? written : mOutputFileRef);
    }
    if (mEditor)
        mEditor->setDelegate(nullptr);
    jobDidComplete();
}
