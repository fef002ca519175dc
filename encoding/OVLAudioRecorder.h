#pragma once
// The recording controller: turns source dictionaries into a capture engine, takes the mixed and
// per-track blocks its feeder thread delivers, applies the trim and split rules, writes the blocks
// into the scratch files of the current converter set (one converter thread per file set), names
// the output files, keeps the recorded-files list and tells observers when a recording begins
// and ends. It also plays the captured audio through (play-through) or through the chosen encoder
// and back (live preview) on one push player.
//
// Threads. Everything is main-thread only, except: the two audioInput() block operations (the
// engine's feeder thread, real-time: no allocation, no locks but the scratch files' own), the
// live-preview delegate operations (a converter thread), and deviceRemoved() (any thread). Work
// decided off the main thread (splits by duration or silence, a trailing-silence stop, a lost
// device) is handed to the main thread through an event descriptor, never waited for.
//
// Subclasses (the session recorder, the recorder window's recorder) override the virtual
// operations below and call the base implementation; the base class calls them on itself, so an
// override takes effect everywhere the base uses the operation.
//
// Ownership. The recorder owns its capture engine, effects graph, push player and every converter
// set until that set's thread has reported that it finished. A converter thread keeps itself
// alive while it runs. The delegate slot (mDelegate) is not owned and never used by this class.
// It holds them through collaborators: OVLAudioRecorderInput (the capture engine and its making),
// OVLAudioRecorderSets (the converter sets and their threads), OVLAudioRecorderPlayer (the push
// player) and OVLAudioRecorderKeyObservers (who observes its keys).
#include "FourCC.h"
#include "OVLAudioConverter.h"
#include "OVLAudioFileWriting.h"
#include "OVLAudioInputReceiving.h"
#include "OVLAudioRecorderInput.h"
#include "OVLAudioRecorderKeyObservers.h"
#include "OVLAudioRecorderPlayer.h"
#include "OVLAudioRecorderRules.h"
#include "OVLAudioRecorderSets.h"
#include "OVLChosenProcesses.h"
#include "OVLConverterThreadDelegate.h"
#include "OVLConverterThreadLivePreviewDelegate.h"
#include "OVLFileRef.h"
#include "QVIdentity.h"
#include "QVScriptElement.h"

#include "AudioHardware.h"
#include "Error.h"
#include "NotificationCenter.h"

#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class OVLAudioGraph;
class OVLAudioInput;
class OVLConverterThread;
class OVLPushAudioPlayer;
class QWidget;
namespace plat { class MainThreadDoorbell; }
class RingBufferFile;

inline const QString kOVLAudioRecorderDidBeginNotification =
    QStringLiteral("OVLAudioRecorderDidBeginNotification");
inline const QString kOVLAudioRecorderFinishedNotification =
    QStringLiteral("OVLAudioRecorderFinishedNotification");
inline const QString kOVLAudioRecorderSettingsChangedNotification =
    QStringLiteral("OVLAudioRecorderSettingsChangedNotification");
inline const QString kOVLRecorderAudioDeviceRemovedNotification =
    QStringLiteral("OVLRecorderAudioDeviceRemoved");
inline const QString kQVPlayThroughDeviceChangedNotification =
    QStringLiteral("QVPlayThroughDeviceChanged");
inline const QString kOVLRecorderDefaultsDomain = QStringLiteral(QV_APP_ID);
inline const QString kOVLPlayThruDeviceUIDKey = QStringLiteral("PlayThruDeviceUID");
inline const QString kOVLResumeFramesKey = QStringLiteral("ResumeFrames");

enum : uint32_t {
    kOVLRecorderStateFinishing = plat::fourcc("Kfin"),
    kOVLRecorderStatePaused = plat::fourcc("Kpas"),
    kOVLRecorderStateRecording = plat::fourcc("Krec"),
    kOVLRecorderStateIdle = plat::fourcc("Kidl"),
};

enum : OSStatus {
    // No source of the list could be captured: nothing to record.
    kOVLRecorderNoSourceErr = -200,
    // A size split could not open the next file of every writer ('!wrt'); the recording stops.
    kOVLRecorderSplitWriterErr = plat::fourcc("!wrt"),
    // A process chosen by number is no longer running ('!prc'); the error names it.
    kOVLRecorderProcessEndedErr = plat::fourcc("!prc"),
};

// The base of what a recorder subclass tells its owner; each subclass's delegate derives from it.
class OVLAudioRecorderDelegate {
public:
    virtual ~OVLAudioRecorderDelegate() = default;
};

class OVLAudioRecorder : public QVScriptElement,
                         public OVLAudioInputReceiving,
                         public OVLConverterThreadDelegate,
                         public OVLConverterThreadLivePreviewDelegate {
public:
    // Main thread. createAudioInputNow builds the capture engine at once (a failure is ignored).
    OVLAudioRecorder(const QVariantList &sources, bool recordLossless, bool createAudioInputNow);
    // Leaves preview, stops, unregisters and releases everything.
    ~OVLAudioRecorder() override;
    OVLAudioRecorder(const OVLAudioRecorder &) = delete;
    OVLAudioRecorder &operator=(const OVLAudioRecorder &) = delete;

    // ---- sources and capture engine
    QVariantList sources() const { return mSources; }
    void setSources(const QVariantList &sources);
    OSStatus createAudioInput();
    // Keeps the sources made (connected, not yet running) while no take runs, and makes them
    // again after each take, so that Record only starts them: what plays at the press is in the
    // take rather than lost to the connecting. Application sources capture nothing until then:
    // they are made at the press, for the processes running then. Sources that no longer fit
    // (another default device, a device gone) are made anew at the press.
    void setKeepsInputReady(bool keep);
    // Makes the sources now when no take or preview runs (a failure is left for the press to
    // report).
    void prepareInput();
    OVLAudioInput *audioInput() const { return mInput.engine(); }
    void setRealtimeKext(bool realtime) { mInput.setRealtimeKext(realtime); }
    bool recordLossless() const { return mRecordLossless; }
    void setRecordLossless(bool lossless) { mRecordLossless = lossless; }
    bool losslessIsMultiTrack() const { return mMultiTrack; }

    // ---- effects
    std::shared_ptr<OVLAudioGraph> graph() const { return mGraph; }
    void setGraph(std::shared_ptr<OVLAudioGraph> graph);
    void setRecordingGraphSettings(const QVariantList &settings);
    void setBypassGraph(bool bypass);

    // ---- recorded files: one entry per file set, oldest first. "original" and "cached" hold
    // OVLFileRef::Ptr values (see fileRefOfEntry).
    QVariantList recordedFiles() const { return mRecordedFiles; }
    void reset() { mRecordedFiles.clear(); }
    static QVariantMap recordingDictWithOriginal(const OVLFileRef::Ptr &original,
                                                 const OVLFileRef::Ptr &cached, bool isSplit);
    static OVLFileRef::Ptr fileRefOfEntry(const QVariantMap &entry, const QString &key);
    // The library's base name of the first entry's "original", else its "cached"; null without
    // an entry.
    QString recordingsBaseName() const;

    // ---- format settings ("fileType", "encoderSettings")
    QVariantMap settings() const;
    void setSettings(const QVariantMap &settings);
    uint32_t fileType() const;
    OSStatus setFileType(uint32_t fileType);
    void beginSettingsChange() { ++mSettingsChangeDepth; }
    void endSettingsChange();
    QWidget *settingsView();
    bool isSettingsViewEnabled() const;
    void setSettingsViewEnabled(bool enabled);
    std::shared_ptr<OVLAudioConverter> converter() const;
    std::shared_ptr<OVLAudioFileWriting> fileWriter() const;

    // ---- converter sets
    QVariantList standardConverterSettingsIsSplit(bool isSplit);
    std::shared_ptr<OVLConverterThread> createStandardConverterSplit(bool isSplit);
    std::shared_ptr<OVLConverterThread> createConverterWithSettings(const QVariantList &settingsList);
    std::shared_ptr<OVLConverterThread> createConverterWithSettings(const QVariantMap &settings,
                                                                    const QString &path,
                                                                    bool multiTrack, bool lossless);

    // ---- file naming
    QString baseRecordingPath() const { return mBasePath; }
    void setBaseRecordingPath(const QString &path) { mBasePath = path; }
    // The full path of the next main (cache) file, extension included, or null.
    virtual QString nextOriginalPathWithExtension(const QString &extension, bool isSplit);
    virtual QString nextCachePathWithExtension(const QString &extension, bool isSplit);
    QString splitPathWithExtension(const QString &extension) const;
    QString nextRecordingPathWithExtension(const QString &extension) const;

    // ---- running (statuses: 0, a platform or engine status, 1 when an engine or converter
    // thread could not be made, the stored error's code, kOVLRecorderNoSourceErr)
    virtual OSStatus startAudioInput();
    virtual OSStatus startRecording();
    virtual OSStatus split();
    OSStatus split(double durationSeconds);
    OSStatus pause();
    OSStatus resume();
    virtual OSStatus stop();
    OSStatus stopWithoutEndingPlaythrough();

    bool isPaused() const { return mPaused.load(); }
    // Observers hear "paused" when it changes on the main thread.
    void setPaused(bool paused);
    bool isRunning() const { return mRunning.load(); }
    void setRunning(bool running) { mRunning = running; }
    bool isRecordPending() const { return mRecordPending; }
    void setRecordPending(bool pending);
    bool isRecording() const { return mRecording.load(); }
    void setRecording(bool recording);
    bool isRecordingOrPending() const { return mRecordPending || mRecording.load(); }

    // ---- key-value observation (main thread): called with the key whose value changed:
    // "recording", "recordPending", and "recordingOrPending" whenever either of those changes;
    // "previewMode" whenever the preview mode changes.
    // The token removes the observer.
    using KeyObserver = std::function<void(const QString &key)>;
    int addKeyObserver(KeyObserver observer) { return mKeyObservers.add(std::move(observer)); }
    void removeKeyObserver(int token) { mKeyObservers.remove(token); }
    bool isFinishing() const { return mFinishing; }
    void setFinishing(bool finishing);
    virtual uint32_t currentState();

    // ---- statistics
    int64_t samplesCaptured() const { return mBlock.mSamplesCaptured.load(); }
    int64_t totalSamplesCaptured() const { return mBlock.mTotalSamplesCaptured.load(); }
    double duration() const;
    // The time of the take so far, as its clock shows it: duration() and what the sources have
    // captured that the feeder has not passed on yet. Main thread.
    double recordingTime() const;
    int64_t amountWritten() const;
    // Bytes waiting in the scratch files of every running converter thread (the first file of
    // each), as an unsigned 32-bit sum.
    uint32_t amountLeftToEncode() const;
    uint32_t dataRate() const;
    float compressionFactor() const;
    void resetStats();
    QDateTime splitStartDate() const { return mSplitStartDate; }

    std::optional<plat::Error> error() const { return mError; }
    void setError(const std::optional<plat::Error> &error) { mError = error; }
    // What stopped the last recording before it was asked to stop (a full disk, a writer or
    // encoder failing); 0 when it ran until its stop. Known when the finished notice comes.
    OSStatus failureStatus() const { return mFailureStatus; }

    // ---- trim and split parameters (set before a recording starts)
    OVLTrimMode trimMode() const { return mBlock.mTrimMode; }
    void setTrimMode(OVLTrimMode mode) { mBlock.mTrimMode = mode; }
    float trimSilenceLevel() const { return mBlock.mTrimSilenceLevel; }
    void setTrimSilenceLevel(float level) { mBlock.mTrimSilenceLevel = level; }
    double trimMinSilenceDuration() const { return mTrimSilenceMinDuration; }
    void setTrimMinSilenceDuration(double seconds) { mTrimSilenceMinDuration = seconds; }
    OVLSplitMode splitMode() const { return mBlock.mSplitMode; }
    void setSplitMode(OVLSplitMode mode) { mBlock.mSplitMode = mode; }
    float splitSilenceLevel() const { return mBlock.mSplitSilenceLevel; }
    void setSplitSilenceLevel(float level) { mBlock.mSplitSilenceLevel = level; }
    double splitMinSilenceDuration() const { return mSplitSilenceMinDuration; }
    void setSplitMinSilenceDuration(double seconds) { mSplitSilenceMinDuration = seconds; }
    double splitDuration() const { return mSplitDuration; }
    void setSplitDuration(double seconds) { mSplitDuration = seconds; }
    uint32_t splitSize() const { return mSplitSize; }
    void setSplitSize(uint32_t bytes) { mSplitSize = bytes; }

    // ---- capture engine's blocks. Runs on the feeder thread.
    void audioInput(OVLAudioInput *input, AudioBufferList *mixedBuffer, uint32_t numFrames) override;
    void audioInput(OVLAudioInput *input, AudioBufferList *buffer, uint32_t numFrames,
                    uint32_t track) override;

    // ---- converter threads (main thread)
    FileWriters nextAudioFilesForConverters(const Encoders &encoders,
                                            const FileWriters &fileWriters) override;
    void addFileWriters(const FileWriters &) override {}
    void converterFinished(OVLConverterThread *thread) override;
    virtual void recordingFinished();
    std::shared_ptr<OVLAudioFileWriting> nextFileWriterWithEncoder(
        const std::shared_ptr<OVLAudioConverter> &encoder,
        const std::shared_ptr<OVLAudioFileWriting> &prevFileWriter);
    // Index into recordedFiles of the entry whose "original" or "cached" is file; -1 when none.
    int recordingEntryForFile(const OVLFileRef::Ptr &file) const;

    // ---- device loss and captured applications
    void deviceRemoved(); // any thread; carried out on the main thread
    void deviceRemovedOnMainThread();
    void applicationTerminated(const plat::Notification &notification);
    virtual void applicationLaunched(const plat::Notification &) {}

    // ---- play-through and live preview (main thread unless marked)
    void setPreviewMode(OVLPreviewMode mode);
    OVLPreviewMode previewMode() const { return mPreviewMode.load(); }
    bool isPlayingThru() const { return mPreviewMode.load() == OVLPreviewMode::PlayThrough; }
    bool isLivePreviewEnabled() const { return mPreviewMode.load() == OVLPreviewMode::LivePreview; }
    OSStatus startPlayThru();
    OSStatus stopPlayThru();
    OSStatus startPlayThrough();
    void saveResumeFrames() { mPlayThru.saveResumeFrames(); }
    void setMuted(bool muted);
    bool muted() const { return mMuted; }
    OVLPushAudioPlayer *player() const { return mPlayThru.player(); }

    bool isLivePreviewing() override { return mPreviewMode.load() == OVLPreviewMode::LivePreview; }
    OSStatus startLivePreview() override;
    OSStatus stopLivePreview() override;
    // Converter thread.
    void writePreviewBufferList(AudioBufferList *bufferList, uint32_t numPackets) override
    {
        if (isLivePreviewEnabled())
            mPlayThru.pushEncoded(bufferList, numPackets);
    }
    void converterThread(OVLConverterThread *, bool) override { mPlayThru.bypassGraphAfterCurrentFrames(); }
    void beginSwitch(uint32_t framesInFlight) override { mPlayThru.beginSwitch(framesInFlight); }
    void finishSwitch(int32_t frameDifference) override { mPlayThru.finishSwitch(frameDifference); }
    uint32_t readBufferFrames() override { return mPlayThru.readBufferFrames(); }

    // The subclasses' delegate slot (not owned); never used here.
    OVLAudioRecorderDelegate *delegate() const { return mDelegate; }
    void setDelegate(OVLAudioRecorderDelegate *delegate) { mDelegate = delegate; }

    // The current converter thread (null when none) and every started one not yet finished.
    std::shared_ptr<OVLConverterThread> currentConverter() const;
    size_t runningConverterCount() const { return mSets.running().size(); }

protected:
    std::shared_ptr<OVLConverterThread>
    createConverterSet(const std::vector<OVLAudioRecorderSets::FileSpec> &files);

    double captureSampleRate() const;
    AudioStreamBasicDescription encoderInputDescription(const AudioStreamBasicDescription &output) const;
    void postMainThreadRequest();
    void serviceMainThreadRequests();
    void releaseFinishedSets();
    void writeBlock(RingBufferFile *receiver, AudioBufferList *block, uint32_t frames, bool mark);
    // The thread of the set a split opens: the spare, or one made now.
    std::shared_ptr<OVLConverterThread> nextSetThread(bool *switchedByFeeder);
    // Makes thread report here (and to the live preview while there is one), with the effects.
    void attachConverter(OVLConverterThread &thread);
    // thread takes over from old as the converter recorded into; old finishes.
    void handOver(const std::shared_ptr<OVLConverterThread> &thread,
                  const std::shared_ptr<OVLConverterThread> &old, bool switchedByFeeder);
    // The sources run: the rules start over, the first set opens and the feeder starts.
    OSStatus beginTake();
    void prepareSpareSet();
    // Tells the observers of the recording flags what changed since they were last told; a flag
    // the feeder cleared is announced when the main thread next looks.
    void announceRecordingState();
    // Stores the preview mode and tells the key observers when it changed.
    void storePreviewMode(OVLPreviewMode mode);
    void announcePreviewMode() { mKeyObservers.tell(QStringLiteral("previewMode")); }
    // Keeps the current converter's first writer for amountWritten once the converter is gone.
    void keepLastFirstWriter();

    uint32_t mFileType = 0;
    QVariantList mSources;
    OVLChosenProcesses mChosenProcesses;
    std::shared_ptr<OVLConverterThread> mCurConverter;
    AudioStreamBasicDescription mInputDescription{};
    QVariantMap mCachedSettings;
    QVariantList mCachedGraphSettings;
    QVariantList mRecordedFiles;
    QString mBasePath;
    std::atomic<bool> mPaused{false};
    std::atomic<bool> mRunning{false};
    bool mRecordPending = false;
    std::atomic<bool> mRecording{false};
    bool mFinishing = false;
    bool mRecordLossless = false;
    bool mMultiTrack = false;
    std::atomic<OVLPreviewMode> mPreviewMode{OVLPreviewMode::None};
    bool mSwitchingPreviewMode = false; // main thread: inside setPreviewMode
    QDateTime mSplitStartDate;
    bool mMixedAudioRecorded = false;   // feeder thread
    bool mMixedAudioMarkedEnd = false;  // feeder thread
    OVLAudioRecorderDelegate *mDelegate = nullptr;
    std::shared_ptr<OVLAudioGraph> mGraph;
    int32_t mSettingsChangeDepth = 0;
    // Trim and split parameters and frame counters.
    OVLRecorderBlockState mBlock;
    double mTrimSilenceMinDuration = 0;
    uint32_t mSplitSize = 0;
    double mSplitDuration = 0;
    double mSplitSilenceMinDuration = 0;
    std::atomic<bool> mSplitPending{false};
    bool mMuted = false;
    std::optional<plat::Error> mError;
    OSStatus mFailureStatus = 0;
    std::optional<double> mUseThisDuration;
    bool mStartingTake = false; // in startRecording: the sources run, the files are being made
    // The first file writer of the recording's last converter: amountWritten after the end.
    std::shared_ptr<OVLAudioFileWriting> mLastFirstWriter;

private:
    OVLAudioRecorderPlayer mPlayThru;
    OVLAudioRecorderSets mSets;
    // Requests from the feeder and hardware threads, served on the main thread.
    std::unique_ptr<plat::MainThreadDoorbell> mRequestBell;
    std::atomic<bool> mStopRequested{false};
    // The capture engine: made from mSources, it sets mInputDescription.
    OVLAudioRecorderInput mInput;
    std::atomic<bool> mSplitRequested{false};
    std::atomic<double> mRequestedSplitDuration{0};
    std::atomic<bool> mDeviceRemovedRequested{false};
    OVLAudioRecorderKeyObservers mKeyObservers;
};
