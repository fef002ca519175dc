#pragma once
// One re-encoding of a track: opens the track's original (or its lone cached file) in a file
// editor, exports the edited audio with the track's editor settings and records the result in
// the library. A job with settings of its own exports with them and leaves the track's stored
// meta alone; a duplicate destination gets a copy of the result afterwards.
//
// Main thread only: the queue starts the job there, the editor reports its loading and the end
// of its export there. The job reports its end (completed, possibly with an error, or cancelled)
// to its queue.
#include "OVLAudioEditor.h"
#include "OVLFileRef.h"
#include "OVLJobQueue.h"

#include "FourCC.h"

#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class OVLLibraryModel;
class QVFileEditor;

class QVCacheUpdateJob : public OVLJob, public OVLAudioEditorDelegate {
public:
    // Codes of the errors a job ends with (besides the editor's own), in the status domain.
    static constexpr int32_t kNotEnoughSpaceError = int32_t(plat::fourcc("!spc"));
    static constexpr int32_t kNothingToEncodeError = int32_t(plat::fourcc("shrt"));
    // Stored settings of the wrong shape (or a format the editor refuses).
    static constexpr int32_t kBadSettingsError = -50;

    // Free bytes on the volume of a path, and whether a path lies on the start-up disk.
    struct SpaceSource {
        std::function<uint64_t(const QString &path)> freeBytes;
        std::function<bool(const QString &path)> onStartupDisk;
    };

    // A job over the input file (the track's original, or its cached file when it has none).
    // With an output file the result goes there (its path is kept) and the job runs at
    // priority 0.
    static std::shared_ptr<QVCacheUpdateJob> initWithFileRef(std::shared_ptr<OVLLibraryModel> library,
                                                             OVLFileRef::Ptr input,
                                                             OVLFileRef::Ptr outputFile = nullptr);
    ~QVCacheUpdateJob() override;

    QVariantMap userInfo() const { return mUserInfo; }
    void setUserInfo(const QVariantMap &info) { mUserInfo = info; }

    // While the editor loads: ends cancelled at once. While it exports: stops the export, which
    // then ends the job cancelled (its partial output deleted).
    void cancel() override;
    void start() override;

    QString outputPath() const { return mOutputPath; }
    OVLFileRef::Ptr outputFileRef() const { return mOutputFileRef; }
    OVLFileRef::Ptr fileRef() const { return mFileRef; }
    QString duplicateName() const { return mDuplicateName; }
    OVLFileRef::Ptr duplicateDestination() const { return mDuplicateDestination; }
    void setDuplicateDestination(const OVLFileRef::Ptr &folder, const QString &name);
    // A meta dictionary ({"AudioFileEditorSettings", ...}) used instead of the track's stored one.
    std::optional<QVariantMap> settings() const { return mSettings; }
    void setSettings(const std::optional<QVariantMap> &settings) { mSettings = settings; }
    // Shown in the activity panel while it runs; null before the job starts and after a cancel.
    std::shared_ptr<QVFileEditor> editor() const { return mEditor; }

    // An empty source keeps the volumes' own figures.
    void setSpaceSource(const SpaceSource &source)
    {
        if (source.freeBytes && source.onStartupDisk)
            mSpace = source;
    }
    static bool logCacheUpdates();

    // ---- the editor's messages
    void editorDidFinishLoading(OVLAudioEditor *editor) override;

private:
    QVCacheUpdateJob(std::shared_ptr<OVLLibraryModel> library, OVLFileRef::Ptr input);

    bool prepare();
    void beginExport();
    // The settings given to the editor; false (the job failed) when they have the wrong shape.
    bool loadMeta();
    void exportDidEnd(OVLAudioEditor *editor, int32_t cancelled, const OVLAudioEditor::FileWriters &writers);
    void fail(int32_t code);
    uint64_t estimatedBytesFor(const QString &targetPath);
    uint64_t freeBytes(const QString &path) const;
    bool onStartupDisk(const QString &path) const;

    std::shared_ptr<OVLLibraryModel> mLibrary;
    OVLFileRef::Ptr mFileRef;
    std::shared_ptr<QVFileEditor> mEditor;
    OVLFileRef::Ptr mOutputFileRef;
    QString mOutputPath;
    OVLFileRef::Ptr mDuplicateDestination;
    QString mDuplicateName;
    std::optional<QVariantMap> mSettings;
    QVariantMap mUserInfo;

    // Where a plain cache job writes: the track's cached path with the target type's extension.
    QString mCachedPath;
    // An empty file made only to hold the output's name until the export writes there.
    bool mOutputIsPlaceholder = false;
    SpaceSource mSpace;
};
