#pragma once
// The engine's export: the edited audio of a region written through a converter thread, with
// follow-on files at a size limit, its progress and how it ended. The engine owns it and lends it
// the read state its reader shares with an export; everything else it reads through the engine's
// public interface.
//
// Main thread only, except where a method says otherwise.
#include "CoreAudioTypes.h"
#include "OVLAudioRegion.h"
#include "OVLConverterThreadDelegate.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class OVLAudioEditor;
class OVLFileRef;

class OVLAudioEditorExport : public OVLConverterThreadDelegate {
public:
    // Told on the main thread when an export ends: the engine, 1 when cancelled, the writers.
    using EndHandler = std::function<void(OVLAudioEditor *editor, int32_t cancelled, const FileWriters &writers)>;
    // The engine's read state that an export sets and its reader advances, and the engine's
    // region factory.
    struct Shared {
        OVLAudioRegion::Ptr &region; // absolute; set while an export runs
        OVLAudioRegion::Ptr &relativeRegion;
        std::atomic<int64_t> &relativeLocation;
        std::atomic<int64_t> &packetsReturned;
        std::atomic<int64_t> &packetsRequested;
        std::atomic<uint32_t> &operationMode;
        std::function<OVLAudioRegion::Ptr()> newRegion;
    };

    OVLAudioEditorExport(OVLAudioEditor &editor, Shared shared);
    ~OVLAudioEditorExport() override;
    OVLAudioEditorExport(const OVLAudioEditorExport &) = delete;
    OVLAudioEditorExport &operator=(const OVLAudioEditorExport &) = delete;

    OSStatus exportRegion(const OVLAudioRegion *region, const QString &path, const QVariantMap &settings,
                          uint32_t maxSize, EndHandler onEnd, std::shared_ptr<OVLFileRef> *exportedFileRef);
    void cancelExport();
    // Ends a running export with the engine: its thread stops and the files it wrote go, told to
    // no one.
    void abandon();
    float exportProgress() const;
    float exportRate();
    double exportTimeRemaining();
    OSStatus exportError() const { return mError; }
    void setExportPriority(float priority) { mPriority = priority; }
    float exportPriority() const { return mPriority; }
    void setExportPath(const QString &path) { mPath = path; }
    QString exportPath() const { return mPath; }
    const std::shared_ptr<OVLConverterThread> &exportThread() const { return mThread; }
    static QString nextSplitPath(const QString &path);

    FileWriters nextAudioFilesForConverters(const Encoders &encoders, const FileWriters &fileWriters) override;
    void addFileWriters(const FileWriters &writers) override;
    void converterFinished(OVLConverterThread *thread) override;

private:
    // The steps of exportRegion, in order.
    OSStatus beginSpan(const OVLAudioRegion *region);
    std::shared_ptr<OVLAudioConverter> makeEncoder(const QVariantMap &format, AudioStreamBasicDescription *out);
    OSStatus openFirstFile(const QString &path, const QVariantMap &format, const AudioStreamBasicDescription &out,
                           std::shared_ptr<OVLFileRef> *exportedFileRef, std::shared_ptr<OVLAudioFileWriting> *writer);
    OSStatus startThread(const std::shared_ptr<OVLAudioConverter> &encoder,
                         const std::shared_ptr<OVLAudioFileWriting> &writer, uint32_t maxSize);
    void conversionFinished();

    OVLAudioEditor &mEditor;
    const Shared mShared;
    QString mPath;
    std::shared_ptr<OVLConverterThread> mThread;
    std::shared_ptr<OVLFileRef> mFirstFile;
    QString mFirstPath;
    std::vector<std::shared_ptr<OVLFileRef>> mFiles;
    FileWriters mWriters;
    EndHandler mEnd;
    bool mCancelled = false;
    OSStatus mError = 0;
    float mPriority = 0.5f;
    double mStartTime = 0;
};
