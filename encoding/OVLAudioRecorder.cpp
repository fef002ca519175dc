/*
 * Drives a take from the first start to the closing of its last file set. startRecording starts
 * the sources and calls beginTake, which opens the first converter set through split(). The feeder
 * thread then enters audioInput(), writes blocks into that set's receivers and decides when to
 * split or stop. It changes atomic flags and rings the doorbell, and serviceMainThreadRequests
 * turns the flags into split() or stop() on the main thread. Both threads share the atomic flags,
 * the frame counters in mBlock and the sets in mSets. A set must be attached and made current
 * before the feeder can fill it, and the feeder must stop before the last set is closed.
 */
#include "OVLAudioRecorder.h"

#include "MainThread.h"
#include "MainThreadDoorbell.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioGraph.h"
#include "OVLAudioInput.h"
#include "OVLAudioRecorderNaming.h"
#include "OVLConverterThread.h"
#include "OVLPushAudioPlayer.h"
#include "ProcessNotifier.h"
#include "QVIdentity.h"
#include "RingBufferFile.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>

namespace {

// The recording entry of a converter set's files: the last writer's file is the original, the
// first the cached one when there are two.
QVariantMap entryOfSet(const OVLConverterThread &thread, bool isSplit)
{
    // With no writers both file arguments are null, and the entry then carries just its "split"
    // flag.
    const auto writers = thread.fileWriters();
    return OVLAudioRecorder::recordingDictWithOriginal(
        writers.empty() ? nullptr : writers.back()->file(),
        writers.size() >= 2 ? writers.front()->file() : nullptr, isSplit);
}

} // namespace

// ---- creation

OVLAudioRecorder::OVLAudioRecorder(const QVariantList &sources, bool recordLossless,
                                   bool createAudioInputNow)
    : mSources(sources), mRecordLossless(recordLossless),
      mMultiTrack(recordLossless && sources.size() > 1),
      mInput(this, mSources, mRecordLossless, mInputDescription,
             {[this](const plat::Notification &n) { applicationTerminated(n); },
              [this](const plat::Notification &n) { applicationLaunched(n); },
              [this] { deviceRemoved(); }, [this] { deviceRemovedOnMainThread(); },
              [this] { postMainThreadRequest(); }})
{
    mChosenProcesses.note(mSources);
    mGraph = OVLAudioGraph::create();
    // The doorbell is made before any engine, because the callbacks handed to mInput and the
    // feeder's blocks ring it through postMainThreadRequest without a null check.
    mRequestBell = std::make_unique<plat::MainThreadDoorbell>([this] { serviceMainThreadRequests(); });
    if (createAudioInputNow)
        createAudioInput();
}

// The order matters: preview and capture end first, then observers and engine go, and the doorbell
// is destroyed last because the earlier stages can still ring it. The stop() call is qualified
// since subclass parts are already gone here and their overrides can no longer run.
OVLAudioRecorder::~OVLAudioRecorder()
{
    mInput.setKeepReady(false);
    setPreviewMode(OVLPreviewMode::None);
    OVLAudioRecorder::stop();
    mInput.stopObserving();
    mPlayThru.stopObserving();
    mInput.release();
    // Threads still draining finish their files on their own; they must not call back.
    for (const auto &t : mSets.running()) {
        t->setDelegate(nullptr);
        t->setLivePreviewDelegate(nullptr);
    }
    mPlayThru.stop();
    mRequestBell.reset();
}

// ---- sources and capture engine

void OVLAudioRecorder::setSources(const QVariantList &sources)
{
    mSources = sources;
    mChosenProcesses.note(mSources);
    // The old engine is dropped before the new one is made from the changed list. The creation
    // status is not passed on; if there is still no engine at the next start, startAudioInput
    // tries again and returns the status.
    mInput.release();
    createAudioInput();
}

OSStatus OVLAudioRecorder::createAudioInput()
{
    return mInput.create();
}

void OVLAudioRecorder::setKeepsInputReady(bool keep)
{
    mInput.setKeepReady(keep);
    // Idle sources are dropped only when neither a take, a starting take nor a preview is using
    // them; otherwise just the setting changes.
    if (!keep && !mRecording.load() && !mStartingTake && mPreviewMode.load() == OVLPreviewMode::None)
        mInput.dropIdle();
}

void OVLAudioRecorder::prepareInput()
{
    if (audioInput() || mRecording.load() || mRunning.load() || mStartingTake
        || mPreviewMode.load() != OVLPreviewMode::None)
        return;
    mInput.prepareAhead();
}

double OVLAudioRecorder::captureSampleRate() const
{
    // The live engine's output rate wins; the stored description serves while there is no engine
    // or it reports no rate yet. The result can be 0, so callers that divide by it have to check.
    if (audioInput() && audioInput()->outputDescription().mSampleRate > 0)
        return audioInput()->outputDescription().mSampleRate;
    return mInputDescription.mSampleRate;
}

// ---- effects

void OVLAudioRecorder::setGraph(std::shared_ptr<OVLAudioGraph> graph)
{
    // The graph is replaced only while nothing runs; a call during a run leaves the present graph
    // in place without notice.
    if (!mRunning)
        mGraph = std::move(graph);
}

void OVLAudioRecorder::setRecordingGraphSettings(const QVariantList &settings)
{
    // The settings go to three places: the running converter for immediate effect, the graph that
    // attachConverter serializes for later sets, and the cache that attachConverter falls back on
    // when there is no graph.
    if (mCurConverter)
        mCurConverter->setGraphSettings(settings);
    if (mGraph)
        mGraph->setWithArray(settings);
    mCachedGraphSettings = settings;
}

void OVLAudioRecorder::setBypassGraph(bool)
{
    if (mCurConverter)
        mCurConverter->setBypassGraph(true);
}

// ---- recorded files

QVariantMap OVLAudioRecorder::recordingDictWithOriginal(const OVLFileRef::Ptr &original,
                                                        const OVLFileRef::Ptr &cached, bool isSplit)
{
    QVariantMap entry;
    // A missing file leaves its key out instead of storing a null reference, so fileRefOfEntry
    // gives a default-constructed pointer for it.
    if (original)
        entry.insert(QStringLiteral("original"), QVariant::fromValue(original));
    if (cached)
        entry.insert(QStringLiteral("cached"), QVariant::fromValue(cached));
    entry.insert(QStringLiteral("split"), isSplit);
    return entry;
}

OVLFileRef::Ptr OVLAudioRecorder::fileRefOfEntry(const QVariantMap &entry, const QString &key)
{
    return entry.value(key).value<OVLFileRef::Ptr>();
}

QString OVLAudioRecorder::recordingsBaseName() const
{
    if (mRecordedFiles.isEmpty())
        return {};
    const QVariantMap entry = mRecordedFiles.first().toMap();
    OVLFileRef::Ptr file = fileRefOfEntry(entry, QStringLiteral("original"));
    if (!file)
        file = fileRefOfEntry(entry, QStringLiteral("cached"));
    return OVLLibraryBaseName(file);
}

// ---- format settings

QVariantMap OVLAudioRecorder::settings() const
{
    // Without a converter the remembered settings are the answer. With one, the values are read
    // back from its first writer and first encoder, so they show what is in use rather than what
    // was asked for.
    if (!mCurConverter)
        return mCachedSettings;
    QVariantMap s;
    const auto writers = mCurConverter->fileWriters();
    s.insert(QStringLiteral("fileType"), writers.empty() ? mFileType : writers.front()->fileType());
    const auto encoders = mCurConverter->encoders();
    if (!encoders.empty())
        s.insert(QStringLiteral("encoderSettings"), encoders.front()->settings());
    return s;
}

uint32_t OVLAudioRecorder::fileType() const
{
    const QVariant t = settings().value(QStringLiteral("fileType"));
    // The cached map may lack a file type or hold 0; both cases fall back to mFileType.
    return t.isValid() && t.toUInt() ? t.toUInt() : mFileType;
}

OSStatus OVLAudioRecorder::setFileType(uint32_t type)
{
    if (type == mFileType)
        return 0;
    // Only a change into or out of MP3 needs another encoder, so that branch builds default
    // encoder settings for the new type. Between two types that are both not MP3, the encoder
    // settings stay and just the type is replaced.
    if ((type == kOVLFileTypeMP3) != (mFileType == kOVLFileTypeMP3)) {
        beginSettingsChange();
        AudioStreamBasicDescription d{};
        OVLAudioConverter::defaultOutputDescription(&d, type);
        QVariantMap s{{QStringLiteral("encoderSettings"), OVLAudioConverter::dictionaryWithASBD(d)}};
        mFileType = type; // setSettings must not come back here
        setSettings(s);
        s.insert(QStringLiteral("fileType"), type);
        // setSettings has just cached a map without a file type, so the cache is written again
        // with the type in it, then refreshed with the settings the encoder really holds.
        mCachedSettings = s;
        if (mCurConverter && !mCurConverter->encoders().empty())
            mCachedSettings.insert(QStringLiteral("encoderSettings"),
                                   mCurConverter->encoders().front()->settings());
        endSettingsChange();
    } else {
        mFileType = type;
        mCachedSettings.insert(QStringLiteral("fileType"), type);
        endSettingsChange();
    }
    return 0;
}

AudioStreamBasicDescription
OVLAudioRecorder::encoderInputDescription(const AudioStreamBasicDescription &output) const
{
    return OVLAudioRecorderSets::encoderInput(output, captureSampleRate());
}

void OVLAudioRecorder::setSettings(const QVariantMap &newSettings)
{
    beginSettingsChange();
    if (player())
        player()->setIgnoreEmpty(true);
    // A map without a file type reads as 0 here, which means that the current type is kept.
    const uint32_t type = newSettings.value(QStringLiteral("fileType")).toUInt();
    if (type != 0 && type != mFileType)
        setFileType(type);
    const QVariant enc = newSettings.value(QStringLiteral("encoderSettings"));
    // Comparing with the settings in use avoids building and swapping an encoder when nothing
    // about it changed. The comparison comes after the file type change, which may itself have
    // replaced the encoder.
    if (enc.isValid() && enc.toMap() != settings().value(QStringLiteral("encoderSettings")).toMap()) {
        const QVariantMap encMap = enc.toMap();
        const AudioStreamBasicDescription out = OVLAudioConverter::asbdWithDictionary(encMap);
        auto encoder = OVLAudioConverter::initWithInputDescription(
            encoderInputDescription(out), out, encMap.value(QStringLiteral("bitRate")).toInt(),
            encMap.value(QStringLiteral("quality")).toInt());
        // If no encoder can be made for the settings, the running one stays in place, though the
        // new map is still cached below.
        if (encoder && mCurConverter) {
            mCurConverter->swapMainEncoder(encoder);
            if (player())
                player()->setIgnoreEmpty(true);
        }
    }
    if (&newSettings != &mCachedSettings)
        mCachedSettings = newSettings;
    endSettingsChange();
}

void OVLAudioRecorder::endSettingsChange()
{
    // Nested changes share one notification: at depth 2 the first call goes to 1 and stays silent,
    // the second reaches 0 and posts. setFileType can also end a change that was not begun, so the
    // depth is pulled back to 0 rather than left negative.
    if (--mSettingsChangeDepth <= 0) {
        mSettingsChangeDepth = 0;
        plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(
            kOVLAudioRecorderSettingsChangedNotification, this);
    }
}

QWidget *OVLAudioRecorder::settingsView()
{
    auto c = converter();
    return c ? c->settingsView() : nullptr;
}

bool OVLAudioRecorder::isSettingsViewEnabled() const
{
    auto c = converter();
    return c && c->isSettingsViewEnabled();
}

void OVLAudioRecorder::setSettingsViewEnabled(bool enabled)
{
    if (auto c = converter())
        c->setSettingsViewEnabled(enabled);
}

std::shared_ptr<OVLAudioConverter> OVLAudioRecorder::converter() const
{
    if (!mCurConverter || mCurConverter->encoders().empty())
        return nullptr;
    return mCurConverter->encoders().front();
}

std::shared_ptr<OVLAudioFileWriting> OVLAudioRecorder::fileWriter() const
{
    if (!mCurConverter || mCurConverter->fileWriters().empty())
        return nullptr;
    return mCurConverter->fileWriters().front();
}

std::shared_ptr<OVLConverterThread> OVLAudioRecorder::currentConverter() const { return mCurConverter; }
// ---- running

OSStatus OVLAudioRecorder::startAudioInput()
{
    // Each stage is skipped when it is already done, so this also works on an engine that a
    // preview has running. A failing stage returns its status at once and leaves undoing the
    // earlier ones to the caller; startRecording does that with stop().
    if (!audioInput()) {
        if (OSStatus s = createAudioInput())
            return s;
    }
    if (!audioInput()->isRunning()) {
        if (OSStatus s = audioInput()->startAllInput())
            return s;
    }
    // While mInput holds the feeder, it is not started here; beginTake starts it once the first
    // set can receive blocks.
    if (!mInput.holdsFeeder() && !audioInput()->feederThreadRunning()) {
        if (OSStatus s = audioInput()->startOutput(this, nullptr))
            return s;
    }
    setRunning(true);
    return 0;
}

OSStatus OVLAudioRecorder::startRecording()
{
    mFailureStatus = 0;
    mRecordedFiles.clear();
    // A chosen process that has ended fails the start before any source is touched. The error
    // stays in mError for the caller to read, and is cleared below on a later attempt that gets
    // past this test.
    if (std::optional<plat::Error> ended = mChosenProcesses.ended()) {
        mError = ended;
        return kOVLRecorderProcessEndedErr;
    }
    if (mError && mError->code == kOVLRecorderProcessEndedErr)
        mError.reset();
    // This flag makes recordingTime count audio waiting in the sources before mRecording is set,
    // and keeps setKeepsInputReady and prepareInput away from the engine. The scope guard clears
    // it on success and failure alike.
    mStartingTake = true;
    const auto started = qScopeGuard([this] { mStartingTake = false; });
    OSStatus status = mInput.startForTake([this] { return startAudioInput(); });
    if (status)
        stop();
    else
        status = beginTake();
    if (mPreviewMode.load() == OVLPreviewMode::None && audioInput())
        audioInput()->setSystemAudioMuted(mMuted);
    return status;
}

OSStatus OVLAudioRecorder::beginTake()
{
    const double r = captureSampleRate();
    // A negative minimum is raised to 0 before the block rules are given it.
    mTrimSilenceMinDuration = std::max(0.0, mTrimSilenceMinDuration);
    mBlock.startTake(r, mTrimSilenceMinDuration, mSplitSilenceMinDuration, mSplitDuration);
    // The first set of a take is opened by the same virtual split() as later ones. As mRecording
    // is normally still false here, its entry is not marked as a split.
    OSStatus status = split();
    if (status) {
        stop();
        return status;
    }
    setRecording(true);
    // The statistics reset inside split() clears the count of the current file but not this total
    // for the whole take.
    mBlock.mTotalSamplesCaptured = 0;
    setRunning(true);
    plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(
        kOVLAudioRecorderDidBeginNotification, this);
    // The feeder starts after split() has made the set current, so its first block finds
    // receivers. With a preview it may be running already.
    if (!audioInput()->feederThreadRunning()) {
        status = audioInput()->startOutput(this, nullptr);
        if (status)
            stop();
    }
    return status;
}

OSStatus OVLAudioRecorder::split(double durationSeconds)
{
    // The duration travels in a member because the overridable split() takes no argument. The
    // feeder measured it at the split point, while the live counter may have moved on before the
    // main thread gets here. It is cleared afterwards so that a plain split() measures for itself.
    mUseThisDuration = durationSeconds;
    const OSStatus s = split();
    mUseThisDuration.reset();
    return s;
}

OSStatus OVLAudioRecorder::split()
{
    // Read before the switch, since the counter is reset for the new set further down.
    const double closingDuration = duration();
    std::shared_ptr<OVLConverterThread> old = mCurConverter;
    if (!audioInput()) {
        if (OSStatus s = createAudioInput())
            return s;
    }
    bool switchedByFeeder = false;
    const std::shared_ptr<OVLConverterThread> thread = nextSetThread(&switchedByFeeder);
    // A stored error ends the split even if a thread was returned, so an error left behind by an
    // earlier step blocks later splits too. The old converter is still current at this point.
    if (mError)
        return OSStatus(mError->code);
    if (!thread)
        return kOVLAudioGenericErr;
    attachConverter(*thread);
    // The duration belongs to the set being closed, so it goes into the last entry before the new
    // one is appended. The first set of a take finds the list empty and skips this.
    if (!mRecordedFiles.isEmpty()) {
        QVariantMap last = mRecordedFiles.last().toMap();
        last.insert(QStringLiteral("duration"), mUseThisDuration.value_or(closingDuration));
        mRecordedFiles.last() = last;
    }
    mRecordedFiles.append(entryOfSet(*thread, mRecording.load() || mSplitPending.load()));
    // A split also ends a pause; otherwise the feeder would go on dropping blocks meant for the
    // new set.
    resume();
    handOver(thread, old, switchedByFeeder);
    old.reset();

    if (mPreviewMode.load() == OVLPreviewMode::None) {
        if (player())
            player()->setAudioGraph(std::shared_ptr<OVLAudioPlayerGraph>());
    } else if (!mRecording.load()) {
        thread->setEnableGraphOnNextCycle(true);
    }
    if (switchedByFeeder) {
        // The feeder has been counting the new set's frames since the split point.
        if (auto c = converter())
            c->resetStats();
        mSplitStartDate = QDateTime::currentDateTime();
    } else {
        resetStats();
    }
    setRunning(true);
    setRecording(true);
    releaseFinishedSets();
    // These splits are decided on the feeder thread, which cannot build converters or files
    // itself, so the next set is made ahead. A size limit is instead given to the converter thread
    // in nextSetThread.
    if (mBlock.mSplitMode == OVLSplitMode::ByDuration || mBlock.mSplitMode == OVLSplitMode::BySilence)
        prepareSpareSet();
    return 0;
}

std::shared_ptr<OVLConverterThread> OVLAudioRecorder::nextSetThread(bool *switchedByFeeder)
{
    // The prepared set: taken by the feeder at the split point, or switched to here.
    if (mSets.hasSpare() && mRecording.load())
        return mSets.adoptSpare(switchedByFeeder);
    // A spare is prepared as a continuation of a running take, so outside recording it is thrown
    // away and a fresh set is made.
    mSets.discardSpare();
    auto thread = createStandardConverterSplit(mRecording.load());
    if (thread && mBlock.mSplitMode == OVLSplitMode::BySize)
        thread->setMaxEncodeAmount(mSplitSize);
    return thread;
}

void OVLAudioRecorder::attachConverter(OVLConverterThread &thread)
{
    thread.setDelegate(this);
    if (mPreviewMode.load() != OVLPreviewMode::None)
        thread.setLivePreviewDelegate(this);
    thread.setGraphSettings(mGraph ? mGraph->serializableArray() : mCachedGraphSettings);
}

void OVLAudioRecorder::handOver(const std::shared_ptr<OVLConverterThread> &thread,
                                const std::shared_ptr<OVLConverterThread> &old, bool switchedByFeeder)
{
    // The new thread is registered and started before blocks are directed to it, and the old one
    // finishes last, so capture has somewhere to go throughout. If the feeder has already switched
    // sets, its choice is left alone and the old set is merely marked as replaced.
    mSets.startReplacing(thread, old, old && isLivePreviewEnabled() && old->livePreviewDelegate() == this);
    mSplitPending = false;
    mCurConverter = thread;
    if (switchedByFeeder)
        mSets.markReplaced(old.get());
    else
        mSets.setCurrent(mSets.ofThread(thread.get()));
    if (old)
        mSets.finish(old);
}

void OVLAudioRecorder::prepareSpareSet()
{
    if (mSets.hasSpare())
        return;
    // The previous error is restored on failure because split() returns any stored error, and a
    // failed preparation would otherwise make the next split fail without trying.
    const std::optional<plat::Error> previousError = mError;
    auto thread = createStandardConverterSplit(true);
    if (!thread) {
        // Not fatal here: the split itself will make the set, and fail, when its time comes.
        mError = previousError;
        return;
    }
    attachConverter(*thread);
    mSets.keepSpare(thread.get());
}

void OVLAudioRecorder::releaseFinishedSets()
{
    // The feeder works with plain pointers to sets, so releasing takes into account whether it is
    // still running as well as which converter is current.
    mSets.releaseFinished(audioInput() && audioInput()->feederThreadRunning(), mCurConverter);
}

OSStatus OVLAudioRecorder::pause()
{
    setPaused(true);
    return 0;
}

OSStatus OVLAudioRecorder::resume()
{
    setPaused(false);
    return 0;
}

void OVLAudioRecorder::setPaused(bool paused)
{
    // exchange() stores the new value whatever the outcome, so the feeder sees it even when no
    // observer is told. Observers are skipped if nothing changed or the call is off the main
    // thread.
    if (mPaused.exchange(paused) == paused || !plat::isMainThread())
        return;
    mKeyObservers.tell(QStringLiteral("paused"));
}

OSStatus OVLAudioRecorder::stop()
{
    OSStatus listenerStatus = 0;
    mInput.removeDeviceListeners(&listenerStatus);
    setPreviewMode(OVLPreviewMode::None);
    OSStatus feederStatus = 0, captureStatus = 0;
    // Capture and feeder stop before the sets are examined, because until then the feeder could
    // still switch to the spare.
    mInput.stopForEnd(mRecording, &captureStatus, &feederStatus);
    // The feeder switched to the prepared set just before the stop: it is the current one.
    if (OVLAudioRecorderSets::Set *cur = mSets.takeSpareSwitchedTo()) {
        // Two converters need closing here: the one the main thread still knows is finished now,
        // and the one the feeder moved to becomes current, gets its own entry and is finished
        // below.
        if (mCurConverter)
            mCurConverter->finishConversion();
        mCurConverter = cur->thread;
        mSets.startRunning(cur->thread);
        mRecordedFiles.append(entryOfSet(*cur->thread, true));
    }
    mSets.discardSpare();
    mSets.setCurrent(nullptr);
    if (mCurConverter) {
        // The finishing flag is set before conversion is told to end and before
        // setRecording(false), which would otherwise enable the settings view while files are
        // still being completed.
        setFinishing(mCurConverter->isRunning() || mSets.isRunning(mCurConverter));
        keepLastFirstWriter();
        mCurConverter->finishConversion();
        mCurConverter.reset();
    }
    setPaused(false);
    mRunning = false;
    setRecording(false);
    releaseFinishedSets();
    // One status can be returned, and a capture failure comes before a feeder failure, which comes
    // before a listener failure.
    if (captureStatus)
        return captureStatus;
    if (feederStatus)
        return feederStatus;
    return listenerStatus;
}

OSStatus OVLAudioRecorder::stopWithoutEndingPlaythrough()
{
    // Unlike stop(), this ends the converter with stopConversion, does not enter the finishing
    // state and leaves the device listeners registered. The feeder is halted before the current
    // set is cleared.
    storePreviewMode(OVLPreviewMode::None);
    mPlayThru.stop();
    saveResumeFrames();
    OSStatus feederStatus = 0, captureStatus = 0;
    if (audioInput()) {
        feederStatus = audioInput()->stopOutput();
        captureStatus = audioInput()->stopAllInput();
    }
    mSets.setCurrent(nullptr);
    if (mCurConverter) {
        keepLastFirstWriter();
        mCurConverter->stopConversion();
        mCurConverter.reset();
    }
    setPaused(false);
    mRunning = false;
    setRecording(false);
    return captureStatus ? captureStatus : feederStatus;
}

void OVLAudioRecorder::setRecording(bool recording)
{
    mRecording = recording;
    // The settings view is enabled again only when no recording is pending, running or finishing;
    // setFinishing does it later if files were still being completed.
    if (!mRecordPending && !recording && !mFinishing)
        setSettingsViewEnabled(true);
    announceRecordingState();
}

void OVLAudioRecorder::setRecordPending(bool pending)
{
    mRecordPending = pending;
    announceRecordingState();
}

void OVLAudioRecorder::storePreviewMode(OVLPreviewMode mode)
{
    // The mode is stored by exchange() even when this returns early. No notice goes out for an
    // unchanged mode, during a switch in progress, or off the main thread.
    if (mPreviewMode.exchange(mode) == mode || mSwitchingPreviewMode || !plat::isMainThread())
        return;
    announcePreviewMode();
}

void OVLAudioRecorder::announceRecordingState()
{
    if (!plat::isMainThread())
        return;
    mKeyObservers.tellRecordingState(mRecording.load(), mRecordPending);
}

void OVLAudioRecorder::setFinishing(bool finishing)
{
    mFinishing = finishing;
    if (!mRecording.load() && !finishing)
        setSettingsViewEnabled(true);
}

uint32_t OVLAudioRecorder::currentState()
{
    // Finishing is tested first, since stop() has already cleared the recording flag while the
    // last files are being completed.
    if (mFinishing)
        return kOVLRecorderStateFinishing;
    if (mRecording.load() && mRunning.load())
        return mPaused.load() ? kOVLRecorderStatePaused : kOVLRecorderStateRecording;
    return kOVLRecorderStateIdle;
}

// ---- statistics

double OVLAudioRecorder::duration() const
{
    const double rate = mInputDescription.mSampleRate > 0 ? mInputDescription.mSampleRate
                                                          : captureSampleRate();
    // For example, 96000 captured frames at 48000 per second give 2.0 seconds. With no known rate
    // the result is 0 instead of a division by zero.
    return rate > 0 ? double(mBlock.mSamplesCaptured.load()) / rate : 0;
}

double OVLAudioRecorder::recordingTime() const
{
    // The take runs from the press: what the sources hold for the feeder is part of it already,
    // and until the converters and files are ready (up to a second) that is all of it.
    if ((mRecording.load() || mStartingTake) && !mPaused.load() && audioInput())
        return duration() + audioInput()->pendingSeconds();
    return duration();
}

void OVLAudioRecorder::keepLastFirstWriter()
{
    if (mCurConverter && !mCurConverter->fileWriters().empty())
        mLastFirstWriter = mCurConverter->fileWriters().front();
}

int64_t OVLAudioRecorder::amountWritten() const
{
    // The sources are tried in order: the current converter, then the most recently listed running
    // one, then the writer that keepLastFirstWriter saved before the converter was released. With
    // none of them the amount is 0.
    std::shared_ptr<OVLConverterThread> t = mCurConverter;
    if (!t && !mSets.running().empty())
        t = mSets.running().back();
    if (!t)
        return mLastFirstWriter ? mLastFirstWriter->amountWritten() : 0;
    if (t->fileWriters().empty())
        return 0;
    return t->fileWriters().front()->amountWritten();
}

uint32_t OVLAudioRecorder::amountLeftToEncode() const
{
    uint32_t sum = 0;
    for (const auto &t : mSets.running())
        sum += t->amountLeftToEncode();
    return sum;
}

uint32_t OVLAudioRecorder::dataRate() const
{
    auto c = converter();
    if (!c)
        return 0;
    double d = duration();
    // At zero duration the amount is divided by one second instead. As an example, 160000 bytes
    // over 10 seconds give 16000.
    if (d == 0)
        d = 1;
    const double rate = double(c->convertedAmount()) / d;
    if (rate <= 0)
        return 0;
    // Converting a double beyond the 32-bit range to uint32_t is undefined in C++, so large rates
    // are held at the maximum.
    return rate >= 4294967295.0 ? 4294967295u : uint32_t(rate);
}

float OVLAudioRecorder::compressionFactor() const
{
    auto c = converter();
    if (!c)
        return 0;
    // A zero input amount becomes 1 to avoid dividing by zero. With 1000000 in and 250000 out the
    // result is 25, a percentage of the input size.
    const double in = c->amountConverted() ? double(c->amountConverted()) : 1.0;
    return float(100.0 * double(c->convertedAmount()) / in);
}

void OVLAudioRecorder::resetStats()
{
    if (auto c = converter())
        c->resetStats();
    mSplitStartDate = QDateTime::currentDateTime();
    mBlock.mSamplesCaptured = 0;
}

// ---- the feeder's blocks

void OVLAudioRecorder::writeBlock(RingBufferFile *receiver, AudioBufferList *block, uint32_t frames,
                                  bool mark)
{
    // The frame count is passed by pointer, so a local copy is used. The end mark is placed after
    // the writing, so that it falls behind this block's frames.
    uint32_t n = frames;
    receiver->writeFrames(&n, block, nullptr, 0, this);
    if (mark)
        receiver->markEnd();
}

// Runs on the feeder thread.
void OVLAudioRecorder::audioInput(OVLAudioInput *, AudioBufferList *block, uint32_t frames)
{
    // One set is chosen per cycle, and its first receiver takes the mix. The two flags cleared
    // below tell the per-track calls that follow whether the mix was written and whether it ended
    // with a mark.
    OVLAudioRecorderSets::Set *set = mSets.beginCycle();
    RingBufferFile *r0 = set && !set->receivers.empty() ? set->receivers.front().get() : nullptr;
    mMixedAudioRecorded = false;
    mMixedAudioMarkedEnd = false;

    // The correction is taken and zeroed in one atomic step, so it is applied once even if another
    // thread adds to it meanwhile.
    if (int64_t d = mBlock.mSamplesCapturedDiscrepancy.exchange(0))
        mBlock.mSamplesCaptured -= d;

    const OVLPreviewMode mode = mPreviewMode.load();
    // Play-through gets the block before the pause test, so monitoring continues during a pause.
    // Paused blocks are neither judged by the rules nor counted.
    if (mode == OVLPreviewMode::PlayThrough)
        mPlayThru.pushCaptured(block);
    if (mPaused.load())
        return;

    const float peak = mBlock.needsPeak() ? OVLRecorderBlockPeak(block, frames) : 0.0f;
    const bool recording = mRecording.load();
    const OVLRecorderBlockDecision d =
        OVLRecorderDecideBlock(mBlock, peak, frames, captureSampleRate(), recording);
    // The tail is discarded in the mix and in each track receiver, which keeps the files of a set
    // lined up.
    if (d.burnTail && set)
        for (const auto &r : set->receivers)
            r->burnTailToEnd();
    if (d.stop && recording) {
        // Clearing the flag here stops file recording with this very block, without waiting for
        // the main thread. The request then has the main thread carry out the full stop().
        mRecording = false;
        mStopRequested = true;
        postMainThreadRequest();
    }
    OVLAudioRecorderSets::Set *switchTo = nullptr;
    if (d.split) {
        switchTo = mSets.takeSpareForFeeder();
        if (switchTo && d.silenceSplit) {
            // The block is dropped: the next set takes over at once, and recording goes on.
            mSets.switchFeederTo(switchTo);
            switchTo = nullptr;
        } else if (!switchTo && d.silenceSplit) {
            // Without a spare there is nowhere to record after the silence, so recording is
            // suspended. mSplitPending lets serviceMainThreadRequests carry out the split although
            // mRecording is false.
            mRecording = false;
            mSplitPending = true;
        }
        // A duration split still writes its block into the closing set: count it there.
        const bool blockCloses = !d.silenceSplit && d.write && mRecording.load() && r0;
        // When the block still goes into the closing set, its length is added: 9.99 seconds plus
        // 480 frames at 48000 gives 10.00. The duration is stored before the request flag, so the
        // main thread cannot see the flag with an older duration.
        mRequestedSplitDuration = d.splitDuration + (blockCloses ? frames / captureSampleRate() : 0.0);
        mSplitRequested = true;
        postMainThreadRequest();
    }
    // Live preview needs the block in the scratch file even when nothing is being recorded. If a
    // duration split found no spare, blocks keep going into the present set until the main thread
    // switches.
    if (d.write && (mRecording.load() || mode == OVLPreviewMode::LivePreview) && r0) {
        mMixedAudioRecorded = true;
        writeBlock(r0, block, frames, d.mark);
        mMixedAudioMarkedEnd = d.mark;
        mBlock.mTotalSamplesCaptured += frames;
        mBlock.mSamplesCaptured += frames;
        // Without individual tracks to follow, the block is all the set gets this cycle.
        if (d.mark && set->receivers.size() == 1)
            set->thread->wake();
    }
    if (switchTo) {
        // A duration split: this block closed the set; the next block opens the new one.
        mSets.switchFeederTo(switchTo);
        // Counting for the new set starts here, which is why split() leaves this counter alone
        // when the feeder made the switch.
        mBlock.mSamplesCaptured = 0;
    }
}

// Runs on the feeder thread.
void OVLAudioRecorder::audioInput(OVLAudioInput *, AudioBufferList *block, uint32_t frames,
                                  uint32_t track)
{
    if (!mMixedAudioRecorded || mPaused.load() || !mRecording.load())
        return;
    OVLAudioRecorderSets::Set *set = mSets.cycleSet();
    // Receiver 0 is the mix, so tracks are shifted by one. With three receivers, tracks 0 and 1 go
    // to receivers 1 and 2, and track 2 is ignored because 3 is not below 3.
    if (!set || track + 1 >= set->receivers.size())
        return;
    writeBlock(set->receivers[track + 1].get(), block, frames, mMixedAudioMarkedEnd);
    // The thread is woken after the last track so that each receiver has its end mark by then.
    // With three receivers that is track 1, as 1 + 2 equals 3.
    if (mMixedAudioMarkedEnd && track + 2 == set->receivers.size())
        set->thread->wake(); // the last track of the cycle
}

// ---- main-thread requests

void OVLAudioRecorder::postMainThreadRequest()
{
    mRequestBell->ring();
}

void OVLAudioRecorder::serviceMainThreadRequests()
{
    // The feeder clears mRecording without telling observers, so the change is announced here
    // first. One ring may stand for several requests, and each flag is cleared as it is read.
    announceRecordingState();
    if (mDeviceRemovedRequested.exchange(false))
        deviceRemovedOnMainThread();
    if (mInput.takePrepareRequest())
        prepareInput();
    if (mStopRequested.exchange(false)) {
        // A stop outranks a split requested in the meantime, which would open a new set for a
        // recording that is ending.
        mSplitRequested = false;
        stop();
        return;
    }
    // The request is consumed even if the other conditions fail, so a split that arrives after
    // recording has ended cannot take effect in a later take.
    if (mSplitRequested.exchange(false) && audioInput() && (mRecording.load() || mSplitPending.load()))
        split(mRequestedSplitDuration.load());
}
