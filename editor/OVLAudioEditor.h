#pragma once
// The base engine of non-destructive editing: the edit model (skipped regions and markers, with
// undo) and the mapping between the recording's own frames (absolute) and the edited timeline
// (relative), in which every removed region is cut out and silenced regions keep their length.
// Reading the source is left to a subclass. The engine also plays and scrubs the edited audio
// through its own audio chain (OVLAudioEditorPlayback), exports it (OVLAudioEditorExport) and
// keeps the settings dictionary that stores all of it.
//
// Main thread only, except where a method says otherwise. Undo actions target the engine and are
// removed when it is destroyed. A subclass's factory makes the engine and then calls init().
#include "FourCC.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRegion.h"

#include "OVLActivity.h"
#include "CoreAudioTypes.h"
#include "OVLAudioConverter.h"
#include "OVLAudioEditorExport.h"
#include "OVLAudioEditorPlayback.h"
#include "OVLConverterThreadDelegate.h"
#include "OVLAudioSource.h"
#include "OVLAudioUnitUtils.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {
class UndoManager;
}
class OVLAudioEditor;
class OVLAudioPullRingBuffer;
class OVLMultiAudioGraph;
class OVLAudioFileWriting;
class OVLConverterThread;
class OVLPreviewConverter;
class OVLPullAudioPlayer;
class OVLSlamAudioPlayer;
class OVLFileRef;

// Told about the source's loading (main thread). Not owned by the engine.
class OVLAudioEditorDelegate {
public:
    virtual ~OVLAudioEditorDelegate() = default;
    virtual void editorDidBecomePlayable(OVLAudioEditor *editor) { (void)editor; }
    virtual void editorDidFinishLoading(OVLAudioEditor *editor) { (void)editor; }
    virtual void editorDidBeginLoading(OVLAudioEditor *editor) { (void)editor; }
};

class OVLAudioEditor : public OVLAudioSource,
                       public OVLActivity {
public:
    using Encoders = OVLConverterThreadDelegate::Encoders;
    using FileWriters = OVLConverterThreadDelegate::FileWriters;
    using Regions = std::vector<OVLAudioRegion::Ptr>;
    using Markers = std::vector<OVLAudioMarker::Ptr>;

    // Statuses of the chain and of playback.
    enum : OSStatus {
        kNoMixerErr = plat::fourcc("!mix"), // no matrix mixer component
        kNothingToPlayErr = plat::fourcc("!len"), // the region to play lies wholly in skipped regions
        kNoEncoderErr = plat::fourcc("!enc"),
        kNoWriterErr = plat::fourcc("!wrt"),
        kNoThreadErr = plat::fourcc("!trd"),
        kBusyErr = plat::fourcc("busy"), // an export of this engine is running
        kShortExportErr = plat::fourcc("!sht"), // the export ended before the edited audio did
    };
    enum : uint32_t { kModeIdle = 0, kModePlayback = 1, kModeExtraction = 2 };

    OVLAudioEditor();
    ~OVLAudioEditor() override;
    OVLAudioEditor(const OVLAudioEditor &) = delete;
    OVLAudioEditor &operator=(const OVLAudioEditor &) = delete;

    // The rest of the set-up, once the subclass can answer its virtuals: the default output,
    // the audio chain unless loading, unity peaks and targets, default tags.
    void init();

    // Builds the mixers and rings once and applies the default encode settings; 0 or the first
    // failure, after which the chain stays unbuilt and a later call tries again.
    virtual OSStatus initAudioChain();
    bool audioChainInited() const { return mPlayback->chainInited(); }

    void setDelegate(OVLAudioEditorDelegate *delegate) { mDelegate = delegate; }
    OVLAudioEditorDelegate *delegate() const { return mDelegate; }

    // ---- key-value observation (main thread): called with "playing", "paused",
    // "estimatedFileSize" or "encodeSettings" when that value changed. The token removes it.
    using KeyObserver = std::function<void(const QString &key)>;
    int addKeyObserver(KeyObserver observer);
    void removeKeyObserver(int token);

    // A new dictionary each time: empty title, artist, album, copyright and comments, the genre
    // "Sound Clip", the encoder "Quavix Studio" and the current year (local time).
    static QVariantMap defaultTags();

    // The engine's lock: held by the locked reads below, by moves of the playback location and
    // while the previewers are rebuilt; a playback render only ever tries it. Any thread.
    void lock() { mLock.lock(); }
    void unlock() { mLock.unlock(); }

    void setUndoManager(std::shared_ptr<plat::UndoManager> manager) { mUndoManager = std::move(manager); }
    const std::shared_ptr<plat::UndoManager> &undoManager() const { return mUndoManager; }
    // Rebuilds the list as regions of the new class; a null factory means OVLAudioRegion.
    void setAudioRegionClass(OVLAudioRegionFactory factory);
    const OVLAudioRegionFactory &audioRegionClass() const { return mAudioRegionClass; }
    void setReverting(bool reverting) { mReverting = reverting; }
    bool isReverting() const { return mReverting; }
    void setOriginalIsLossless(bool lossless) { mOriginalIsLossless = lossless; }
    bool originalIsLossless() const { return mOriginalIsLossless; }

    // The live lists: regions in compare order (kept so by the subclass), markers as added.
    Regions &skippedRegions() { return mSkippedRegions; }
    Markers &markers() { return mMarkers; }

    // Replaces the list's contents in the given order.
    void setSkippedRegions(const Regions &regions);
    // As setSkippedRegions, registering the old list (deep-copied) for undo.
    void undoSkippedRegions(const Regions &regions);
    // {"ReplaceMe": region, "ReplaceWith": region} as OVLAudioRegion::Ptr values; the first
    // region equal to "ReplaceMe" is replaced in place.
    void replaceRegionWithRegion(const QVariantMap &replacement);

    // Without undo; an empty list empties it.
    void setMarkers(const Markers &markers);
    Markers sortedMarkers() const;
    // Null while edits are refused (editsRefused). Else adds a marker named "New Marker" at the
    // frame and returns it, even when another marker
    // already sits there (then the list is unchanged).
    OVLAudioMarker::Ptr markLocation(int64_t frame);
    // Refused when a marker sits at its frame.
    void addMarker(const OVLAudioMarker::Ptr &marker);
    // Removes that marker (or, for a copy, the first marker equal to it); undo puts it back
    // where it was. Other markers on its frame stay.
    void removeMarker(const OVLAudioMarker::Ptr &marker);
    // {"ReplaceMe": marker, "ReplaceWith": marker} as OVLAudioMarker::Ptr values; "ReplaceMe" is
    // found as removeMarker finds it.
    void replaceMarkerWithMarker(const QVariantMap &replacement);
    // Moves the marker to the end of the list (drawn last, hit first); nothing to undo.
    void bringMarkerToFront(const OVLAudioMarker::Ptr &marker);

    int64_t absoluteIndexWithRelativeIndex(int64_t relative) const;
    int64_t relativeIndexWithAbsoluteIndex(int64_t absolute) const;
    // The span of the edited timeline that plays the absolute region (clipped to the source):
    // it starts at the first frame not removed and is as long as the playback length.
    OVLAudioRegion::Ptr relativeRegionWithAbsoluteRegion(const OVLAudioRegion &region) const;
    int64_t playbackLengthWithAbsoluteRegion(const OVLAudioRegion &region) const;

    // The engine's own markers inside the region, in list order.
    Markers markersInRegion(const OVLAudioRegion &region) const;
    // New markers at their offset from the region's index.
    Markers markersInAndRelativeToRegion(const OVLAudioRegion &region) const;
    // The engine's own regions of the type (-1 for every type); the region does not narrow it.
    Regions regionsOfType(int32_t type, const OVLAudioRegion &region) const;
    // New regions relative to R: each region of the type cut to R, or a zero-length region at
    // R's edge carrying the part of its fade that reaches into R.
    Regions regionsOfTypeRelativeToRegion(int32_t type, const OVLAudioRegion &region) const;

    // Scales in place the elements of samples that lie under the fade region, then clamps them to
    // -1...1. The count elements are spread evenly over the frames of covered; framesPerSample
    // is not used. Any thread; allocates nothing.
    static void applyFade(const OVLAudioRegion &fade, float *samples, uint32_t count,
                          uint32_t framesPerSample, const OVLAudioRegion &covered);
    // Gain of a fade curve at x in 0...1 (parameter: the constant gain of curve 10).
    static float fadeGain(int32_t curve, float x, float parameter);

    // Per-track level statistics (tracks 0 and 1; others are ignored and read as 0).
    void setSamplesNativeMax(float max, uint32_t track);
    float samplesNativeMaxForTrack(uint32_t track) const;
    void setSum(double sum, uint32_t track);
    double sumForTrack(uint32_t track) const;
    void setSquaredSamplesSum(double sum, uint32_t track);
    double squaredSamplesSumForTrack(uint32_t track) const;
    void setRMS(double rms, uint32_t track);
    double rmsForTrack(uint32_t track) const;
    // The level the track's peak is to reach.
    void setNormalizedMax(float max, uint32_t track);
    float normalizedMaxForTrack(uint32_t track) const;
    // {"track": unsigned number, "normalizedMax": number}.
    void setNormalizedMaxWithDict(const QVariantMap &values);
    // target / native maximum; 1 when normalisation is off, 0 for a silent track.
    float normalizeScaleFactorForTrack(uint32_t track) const;
    float maxAfterNormalizationForTrack(uint32_t track) const;
    void setMaxAfterNormalization(float max, uint32_t track) { setNormalizedMax(max, track); }
    void setAppliesNormalization(bool applies) { mAppliesNormalization = applies; }
    bool appliesNormalization() const { return mAppliesNormalization; }

    // ---- what the subclass's source supplies
    // Reads the next frames of the source from the read location, without edits. Any thread;
    // never two reads at once.
    virtual OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *ioData) = 0;
    // Reads the next frames of the edited audio from the read location; 666 once out of audio,
    // 667 when the source had nothing more within this call. Any thread; allocates nothing.
    virtual OSStatus readPackets(uint32_t *ioFrames, AudioBufferList *ioData,
                                 AudioStreamPacketDescription *packetDescriptions, bool skipAllRegions,
                                 bool applyFade) = 0;
    virtual OSStatus getExtractionAudioDescription(AudioStreamBasicDescription *out) = 0;
    virtual OVLAudioRegion::Ptr absoluteTotalRegion() const = 0;
    virtual OVLAudioRegion::Ptr totalRegionVisible(bool visibleOnly) const = 0;
    virtual int64_t totalLengthVisible(bool visibleOnly) const = 0;
    virtual void setReadLocation(int64_t frame) = 0;
    virtual Markers visibleMarkers() const = 0;

    // One read from the absolute frame *ioLocation under the engine's lock, so that the views,
    // scrubbing and moves of the playback location never move the read location under one
    // another: the read location goes there first when it is elsewhere, and *ioLocation receives
    // where the next read would start. The first form reads the source without edits, the second
    // the edited audio. Any thread but a rendering one (it waits for the lock).
    OSStatus readPacketsAtLocation(int64_t *ioLocation, uint32_t *ioFrames, AudioBufferList *ioData);
    OSStatus readPacketsAtLocation(int64_t *ioLocation, uint32_t *ioFrames, AudioBufferList *ioData,
                                   bool skipAllRegions, bool applyFade);

    virtual std::shared_ptr<OVLFileRef> fileRef() const { return nullptr; }
    virtual int64_t totalSampleCount() const { return 0; }
    virtual int trackCount() const { return 1; }
    virtual bool isLoading() const { return false; }
    virtual bool canPlay() const { return true; }
    int64_t readLocation() const { return mCurReadLocation; }
    float samplesPerSecond();
    void preemptConversion() { mPreemptConversion = true; }

    // ---- effects graph
    const std::shared_ptr<OVLMultiAudioGraph> &effectsGraph() const { return mEffectsGraph; }
    void setEffectsGraph(std::shared_ptr<OVLMultiAudioGraph> graph);
    void setEffectsGraphEnabled(bool enabled) { mEffectsGraphEnabled = enabled; }
    bool effectsGraphEnabled() const { return mEffectsGraphEnabled; }
    float leftOutputLevel();
    float rightOutputLevel();
    void setBuffersRealtimeAudio(bool buffers);
    bool buffersRealtimeAudio() const;

    // ---- playback (main thread), by the playback collaborator
    OVLAudioEditorPlayback &playback() { return *mPlayback; }
    const OVLAudioEditorPlayback &playback() const { return *mPlayback; }
    // The absolute region, or the whole source for null. Refused with kBusyErr while exporting.
    OSStatus playRegion(const OVLAudioRegion *region, bool ignoreLoop = false)
    {
        return mPlayback->playRegion(region, ignoreLoop);
    }
    void stopPlayback() { mPlayback->stopPlayback(); }
    void pausePlayback() { mPlayback->pausePlayback(); }
    void resumePlayback() { mPlayback->resumePlayback(); }
    bool isPlaying() const { return mPlayback->isPlaying(); }
    bool isPaused() const { return mPlayback->isPaused(); }
    int64_t playbackLocation() const { return mPlayback->playbackLocation(); }
    void setPlaybackLocation(int64_t frame) { mPlayback->setPlaybackLocation(frame); }
    int64_t relativePlaybackLocation() const { return mPlayback->relativePlaybackLocation(); }
    void setRelativePlaybackLocation(int64_t frame) { setPlaybackLocation(absoluteIndexWithRelativeIndex(frame)); }
    bool loop() const { return mPlayback->loop(); }
    void setLoop(bool loop) { mPlayback->setLoop(loop); }
    float playbackVolume() const { return mPlayback->playbackVolume(); }
    void setPlaybackVolume(float volume) { mPlayback->setPlaybackVolume(volume); }
    // The sink's name; empty for the default output.
    void setOutputDevice(const QString &uid) { mPlayback->setOutputDevice(uid); }
    QString outputDeviceUID() const { return mPlayback->outputDeviceUID(); }
    void setLivePreviewEnabled(bool enabled) { mPlayback->setLivePreviewEnabled(enabled); }
    bool livePreviewEnabled() const { return mPlayback->livePreviewEnabled(); }
    virtual OSStatus getReadyForExtraction();
    OSStatus beginExternalExtraction();
    void restartPlaybackAtBeginning();
    double relativePlaybackTime();
    double playbackPercentage();
    uint32_t operationMode() const { return mOperationMode.load(); }
    // The first failure of the playback pull since the last playRegion.
    OSStatus inputError() const { return mPlayback->inputError(); }
    const OVLAudioRegion::Ptr &playbackRegion() const { return mPlayback->playbackRegion(); }
    const OVLAudioRegion::Ptr &relativePlaybackRegion() const { return mPlayback->relativePlaybackRegion(); }
    const std::shared_ptr<OVLPullAudioPlayer> &player() const { return mPlayback->player(); }

    // ---- scrubbing (main thread)
    void setScrubs(bool scrubs) { mPlayback->setScrubs(scrubs); }
    bool scrubs() const { return mPlayback->scrubs(); }
    virtual void startScrub() { mPlayback->startScrub(); }
    virtual void scrubAtLocation(int64_t frame) { mPlayback->scrubAtLocation(frame); }
    void endScrub() { mPlayback->endScrub(); }
    bool isScrubing() const { return mPlayback->isScrubing(); }
    void setScrubDuration(float seconds) { mPlayback->setScrubDuration(seconds); }
    float scrubDuration() const { return mPlayback->scrubDuration(); }
    void setMinimumScrubDuration(float seconds) { mPlayback->setMinimumScrubDuration(seconds); }
    float minimumScrubDuration() const { return mPlayback->minimumScrubDuration(); }
    uint32_t scrubDurationFrames() const { return mPlayback->scrubDurationFrames(); }
    const std::shared_ptr<OVLSlamAudioPlayer> &scrubPlayer() const { return mPlayback->scrubPlayer(); }
    static bool getCommonZeroCrossings(int32_t crossings[2], const AudioBufferList *bufferList, uint32_t frames)
    {
        return OVLAudioEditorPlayback::getCommonZeroCrossings(crossings, bufferList, frames);
    }

    // ---- render entries (audio threads)
    OSStatus renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *ioRenderFlags,
                          const AudioTimeStamp *timeStamp, const void *sender) override;
    AudioStreamBasicDescription audioDescription() override;
    uint32_t maxRequestFrames() override { return 0; }
    OSStatus setMaxRequestFrames(uint32_t) override { return 0; }
    int64_t framesAvailable() override { return -1; }

    // ---- settings dictionary, encode settings and tags
    virtual QVariantMap settings();
    virtual void setSettings(const QVariantMap &settings);
    QVariantList serializableRemovedRegions() const;
    void setSerializableRegions(const QVariantList &regions);
    QVariantList serializableMarkers() const;
    void setSerializableMarkers(const QVariantList &markers);
    QVariantList graphSettings();
    void setGraphSettings(const QVariantList &settings);
    QVariantMap encodeSettings();
    // 0, or the failure that left the previous format in place (playback goes on with it).
    OSStatus setEncodeSettings(const QVariantMap &settings);
    uint32_t fileType() const { return mPlayback->fileType(); }
    QString audioSettingsDescription();
    QVariantMap &tags() { return mTags; }
    void setTags(const QVariantMap &tags) { mTags = tags; }
    QVariantMap settingsRelativeToRegion(const OVLAudioRegion &region);
    const std::vector<std::shared_ptr<OVLPreviewConverter>> &trackPreviewers() const
    {
        return mPlayback->trackPreviewers();
    }

    // ---- estimates of the export
    uint32_t estimatedFileSize();
    bool sizeIsExact();
    float duration();
    int64_t exportPacketsReturned() const { return mExportPacketsReturned.load(); }

    // ---- export (main thread), by the export collaborator
    OVLAudioEditorExport &exporter() { return *mExport; }
    // Told on the main thread when an export ends: the engine, 1 when cancelled, the writers.
    using ExportEndHandler = OVLAudioEditorExport::EndHandler;
    // Writes the edited audio of the absolute region (null: the whole source) to path in the format
    // (empty: the current encode settings), continuing in follow-on files every maxSize bytes
    // (0: no limit). 0 when the export started; the end handler is then called once.
    OSStatus exportRegion(const OVLAudioRegion *region, const QString &path, const QVariantMap &settings,
                          uint32_t maxSize, ExportEndHandler onEnd,
                          std::shared_ptr<OVLFileRef> *exportedFileRef = nullptr)
    {
        return mExport->exportRegion(region, path, settings, maxSize, std::move(onEnd), exportedFileRef);
    }
    void cancelExport() { mExport->cancelExport(); }
    // While it runs, the edit list and the read position belong to the export: playback,
    // scrubbing and edits of the regions are refused.
    bool isExporting() const { return mExportRegion != nullptr; }
    // The one gate of every edit of the regions and markers, whoever asks (keys, menus, mouse,
    // undo): shut while the engine exports and while a run of exports holds it (between its
    // files too), so that what is written is the edit that was asked for.
    bool editsRefused() const { return isExporting() || mEditsHeld; }
    void setEditsHeld(bool held) { mEditsHeld = held; }
    int64_t exportLocation() const { return mRelativeExportLocation.load(); }
    float exportProgress() const { return mExport->exportProgress(); }
    float exportRate() { return mExport->exportRate(); }
    // -1 while the rate is still unknown.
    double exportTimeRemaining() { return mExport->exportTimeRemaining(); }
    // How the last export ended: 0, the converter's failure, or '!wrt' when a size split found no
    // free follow-on name (the export then stops after the files written so far).
    OSStatus exportError() const { return mExport->exportError(); }
    const OVLAudioRegion::Ptr &relativeExportRegion() const { return mRelativeExportRegion; }
    void setExportPriority(float priority) { mExport->setExportPriority(priority); }
    float exportPriority() const { return mExport->exportPriority(); }
    void setExportPath(const QString &path) { mExport->setExportPath(path); }
    QString exportPath() const { return mExport->exportPath(); }
    void resetExportRegion() { mExportRegion = absoluteTotalRegion(); }
    std::shared_ptr<OVLAudioConverter> exportEncoder() const { return nullptr; }
    const std::shared_ptr<OVLConverterThread> &exportThread() const { return mExport->exportThread(); }
    // The follow-on name of a size split: trailing digits of the base name replaced by the first
    // free number 0...9999; empty when every one is taken.
    static QString nextSplitPath(const QString &path) { return OVLAudioEditorExport::nextSplitPath(path); }

    // ---- activity shown in the activity panel
    QVariantMap activityStatus() override;
    void cancelActivity() override { cancelExport(); }

    // Stops playback before the region list changes; with no player it leaves the read
    // position alone (the view's peak pass may be reading).
    virtual void stop()
    {
        if (player())
            stopPlayback();
    }

protected:
    OVLAudioRegion::Ptr newRegion() const;
    void notifyKey(const QString &key);
    // The chain's steps; tests replace them to see the guard.
    virtual OSStatus setupInputMixer() { return mPlayback->setupInputMixer(); }
    virtual OSStatus setupOutputMixer() { return mPlayback->setupOutputMixer(); }
    virtual OSStatus setupInputRingBuffers() { return mPlayback->setupInputRingBuffers(); }
    virtual OSStatus setupStereoMatrixMixer() { return mPlayback->setupStereoMatrixMixer(); }
    // Ends every thread that reads through the engine (players, ring producers). A subclass's
    // destructor calls it first, while its reader is still whole. An export it ends removes the
    // files it wrote: it ends only with the engine, and no one is left to be told.
    void stopAudioThreads();
    // Plays through an output unit on the chosen device; tests may hand out a player of their own.
    virtual std::shared_ptr<OVLPullAudioPlayer> makePlayer(const AudioStreamBasicDescription &input);

    // Read state shared with the subclass's reader (the reading thread while a read runs).
    int64_t mCurReadLocation = 0;
    bool mNeedToSetReadLocation = false;
    std::atomic<bool> mOutOfAudio{false};
    std::atomic<uint32_t> mOperationMode{kModeIdle};
    OVLAudioRegion::Ptr mExportRegion;
    bool mEditsHeld = false;
    OVLAudioRegion::Ptr mRelativeExportRegion;
    std::atomic<int64_t> mRelativeExportLocation{0};
    std::atomic<int64_t> mExportPacketsReturned{0};
    std::atomic<int64_t> mExportPacketsRequested{0};

private:
    void replaceRegion(const OVLAudioRegion::Ptr &me, const OVLAudioRegion::Ptr &with);
    void replaceMarker(const OVLAudioMarker::Ptr &me, const OVLAudioMarker::Ptr &with);
    void restoreMarker(const OVLAudioMarker::Ptr &marker, size_t at);
    OVLAudioRegion::Ptr clippedCopy(const OVLAudioRegion &region) const;

    std::recursive_mutex mLock;
    Regions mSkippedRegions;
    Markers mMarkers;
    std::shared_ptr<plat::UndoManager> mUndoManager;
    std::shared_ptr<OVLMultiAudioGraph> mEffectsGraph;
    bool mEffectsGraphEnabled = false;
    std::atomic<bool> mPreemptConversion{false};
    float mSamplesNativeMax[2] = {1.0f, 1.0f};
    double mSamplesSum[2] = {0, 0};
    double mSquaredSamplesSum[2] = {0, 0};
    double mRMS[2] = {0, 0};
    float mNormalizedMax[2] = {1.0f, 1.0f};
    OVLAudioEditorDelegate *mDelegate = nullptr;
    bool mOriginalIsLossless = false;
    OVLAudioRegionFactory mAudioRegionClass;
    QVariantMap mTags;
    bool mReverting = false;
    bool mAppliesNormalization = true;
    std::vector<std::pair<int, KeyObserver>> mKeyObservers;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true); // watched by queued announcements
    int mNextObserverToken = 1;
    // Last: they borrow the lock and the read state, and go first.
    const std::unique_ptr<OVLAudioEditorPlayback> mPlayback;
    const std::unique_ptr<OVLAudioEditorExport> mExport;
};
