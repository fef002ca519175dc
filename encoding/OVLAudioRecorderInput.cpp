/*
 * Makes the engine that captures a take's sources, watches for a source going away, and can have
 * an engine waiting before Record is pressed. create() adds application and device sources to a
 * new engine, then builds its graph at the highest rate met. startForTake() takes an idle engine
 * that still matches the default devices, or makes one; stopForEnd() ends it and asks for the
 * next. Everything turns on mEngine: null means nothing is made, and one that isn't running is
 * treated as made ahead. Losses and main thread requests leave through the callbacks in mOwner.
 */
#include "OVLAudioRecorderInput.h"

#include "OVLAudioInput.h"
#include "OVLAudioRecorder.h"
#include "OVLAudioRecorderRules.h"
#include "OVLAudioUnitUtils.h"
#include "ProcessNotifier.h"
#include "ProcessTable.h"
#include "QVIdentity.h"

#include <algorithm>

OVLAudioRecorderInput::OVLAudioRecorderInput(const void *recorder, const QVariantList &sources,
                                             const bool &sendTracks,
                                             AudioStreamBasicDescription &description, Owner owner)
    : mRecorder(recorder), mSources(sources), mSendTracks(sendTracks), mDescription(description),
      mOwner(std::move(owner))
{
}

OVLAudioRecorderInput::~OVLAudioRecorderInput() = default;

// ---- making the engine

OSStatus OVLAudioRecorderInput::create()
{
    startOver();
    AudioDeviceID output = 0;
    if (OSStatus s = plat::defaultOutputDevice(output))
        return s;
    // Kept for stillFits(): once the default output is another device, an idle engine made for
    // this one is dropped.
    mMadeForOutput = output;
    double outputRate = 0;
    if (OSStatus s = plat::deviceNominalSampleRate(output, outputRate))
        return s;
    // One format serves the whole loop. It starts at the output's rate, and its rate is read back
    // after each source is added.
    AudioStreamBasicDescription format = OVLAudioUnitUtils::canonicalASBD();
    format.mSampleRate = outputRate;
    double highestRate = 0;
    for (const QVariant &v : mSources) {
        const QVariantMap source = v.toMap();
        const QString type = source.value(QStringLiteral("InputType")).toString();
        OSStatus s = 0;
        if (type == QLatin1String("KEXT")) {
            // A source that can't be captured here is passed over and the others still record. If
            // it was the only one, highestRate stays 0 and the result is kOVLRecorderNoSourceErr.
            if (!OVLAudioInput::kextAvailable())
                continue;
            s = addApplicationSource(source, &format);
        } else if (type == QLatin1String("Device")) {
            s = addDeviceSource(source, &format);
        } else {
            continue;
        }
        if (s)
            return s;
        // With sources at 44100 and 48000 the graph is built at 48000, whichever comes first in
        // the list.
        highestRate = std::max(highestRate, format.mSampleRate);
    }
    // Without any source there is nothing to record, and no rate to build the graph at.
    if (highestRate <= 0)
        return kOVLRecorderNoSourceErr;
    return buildGraph(highestRate);
}

// Forgets the previous engine and what it was made for.
void OVLAudioRecorderInput::startOver()
{
    OSStatus lastFailure = 0;
    removeDeviceListeners(&lastFailure);
    mEngine.reset();
    mProcessWatch.reset();
    mEngine = std::make_unique<OVLAudioInput>();
    // The setting is handed over only here, as an engine is made, so a change to it needs a new
    // engine; see setRealtimeKext().
    mEngine->setRealtimeKext(mRealtimeKext);
    mMadeForOutput = mMadeForInput = 0;
    mApplications.clear();
    mDevices.clear();
}

void OVLAudioRecorderInput::observeProcesses()
{
    plat::ProcessNotifier *notifier = plat::ProcessNotifier::sharedNotifier();
    if (!notifier)
        return;
    plat::NotificationCenter &c = notifier->notificationCenter();
    mTerminateObserver = plat::ObserverGuard(
        c, c.addObserver(plat::kProcessDidTerminateNotification, nullptr,
                         [this](const plat::Notification &n) { mOwner.applicationTerminated(n); }));
    mLaunchObserver = plat::ObserverGuard(
        c, c.addObserver(plat::kProcessDidLaunchNotification, nullptr,
                         [this](const plat::Notification &n) { mOwner.applicationLaunched(n); }));
}

OSStatus OVLAudioRecorderInput::addApplicationSource(const QVariantMap &source,
                                                     AudioStreamBasicDescription *format)
{
    observeProcesses();
    const QVariantList applications = OVLRecorderApplicationList(source);
    // One watch serves all application sources of an engine: the first with a non-empty list takes
    // it, and startOver() gives it up before the next engine.
    if (!applications.isEmpty() && !mProcessWatch)
        if (plat::ProcessNotifier *notifier = plat::ProcessNotifier::sharedNotifier())
            mProcessWatch = notifier->watch();
    int32_t slot = -1;
    if (OSStatus s = mEngine->addKEXTInput(applications, format, &slot))
        return s;
    CapturedApplication captured;
    // A string names a program, which may have several processes; anything else is read as a
    // single process id. capturedApplicationQuit() judges the two differently.
    for (const QVariant &v : applications) {
        if (v.typeId() == QMetaType::QString)
            captured.programs.append(v.toString());
        else
            captured.processes.append(v.toLongLong());
    }
    if (!captured.processes.isEmpty() || !captured.programs.isEmpty())
        mApplications.append(captured);
    return 0;
}

// For a process listed by id, its own end is enough. For programs, the ended process must belong
// to one of them and none of the source's programs may have a process left: with two programs in
// one source, the end of the first doesn't count while the second runs.
bool OVLAudioRecorderInput::capturedApplicationQuit(const QVariantMap &ended) const
{
    const qint64 pid = ended.value(plat::kAppProcessIdentifier).toLongLong();
    // Applied to both sides of the comparison, so "player.desktop" in the source matches a notice
    // for "player", and the other way round. The suffix is 8 characters with its dot.
    const auto withoutSuffix = [](QString id) {
        if (id.endsWith(QLatin1String(".desktop")))
            id.chop(8);
        return id;
    };
    const QString id = withoutSuffix(ended.value(plat::kAppBundleIdentifier).toString());
    const QString path = ended.value(plat::kAppPath).toString();
    for (const CapturedApplication &a : mApplications) {
        if (pid > 0 && a.processes.contains(pid))
            return true;
        // The empty checks keep a notice without an identifier or path from matching a program
        // stored as an empty string.
        const bool ofProgram = std::any_of(a.programs.begin(), a.programs.end(), [&](const QString &p) {
            return (!id.isEmpty() && withoutSuffix(p) == id) || (!path.isEmpty() && p == path);
        });
        // An application has many processes: it has quit only when none of them is left, as
        // they run now (the one that ended is gone from the table by its notice).
        if (ofProgram) {
            QVariantList programs;
            for (const QString &p : a.programs)
                programs.append(p);
            if (!plat::pidsFromAppIDs(programs))
                return true;
        }
    }
    return false;
}

OSStatus OVLAudioRecorderInput::addDeviceSource(const QVariantMap &source,
                                                AudioStreamBasicDescription *format)
{
    const QString uid = source.value(QStringLiteral("AudioDeviceUID")).toString();
    const uint32_t dataSource = source.value(QStringLiteral("AudioDeviceSourceID")).toUInt();
    int32_t slot = -1;
    if (OSStatus s = mEngine->addAudioInputWithUID(uid, dataSource, format, &slot))
        return s;
    AudioDeviceID device = 0;
    const bool isDefault = uid == QLatin1String(QV_DEFAULT_DEVICE_UID);
    if (OSStatus s = isDefault ? plat::defaultInputDevice(device) : plat::deviceForUID(uid, device))
        return s;
    // Set only for a source that follows the default input. A device chosen by its UID leaves it
    // alone, so a change of default doesn't make the engine stale on its account.
    if (isDefault)
        mMadeForInput = device;
    listenForLoss(device);
    mDevices.append(source);
    return 0;
}

void OVLAudioRecorderInput::listenForLoss(AudioDeviceID device)
{
    // Removed before it is added, so a device used by two sources, or listened to already, has one
    // registration. The removal's status is ignored because usually there is nothing to remove.
    plat::removeDevicePropertyListener(device, 0, true, kAudioDevicePropertyDeviceIsAlive,
                                       &OVLAudioRecorderInput::deviceAliveListener, this);
    plat::addDevicePropertyListener(device, 0, true, kAudioDevicePropertyDeviceIsAlive,
                                    &OVLAudioRecorderInput::deviceAliveListener, this);
    if (!mListenedDevices.contains(device))
        mListenedDevices.append(device);
    if (!mObservingDeviceRemoved) {
        mObservingDeviceRemoved = true;
        plat::NotificationCenter &c = plat::NotificationCenter::defaultCenter();
        mDeviceRemovedObserver = plat::ObserverGuard(
            c, c.addObserver(kOVLRecorderAudioDeviceRemovedNotification, mRecorder,
                             [this](const plat::Notification &) { mOwner.deviceRemovedOnMainThread(); }));
    }
}

OSStatus OVLAudioRecorderInput::buildGraph(double sampleRate)
{
    AudioStreamBasicDescription format = OVLAudioUnitUtils::canonicalASBD();
    format.mSampleRate = sampleRate;
    if (OSStatus s = mEngine->createGraph(format))
        return s;
    mEngine->setSendIndividualTracks(mSendTracks);
    // Updated only after the graph was made: a failed createGraph() leaves the earlier description
    // in place.
    mDescription = format;
    return 0;
}

// Unlike drop(), leaves the device listeners registered; the next startOver() or drop() removes
// them through mListenedDevices.
void OVLAudioRecorderInput::release()
{
    mEngine.reset();
}

void OVLAudioRecorderInput::drop()
{
    removeDeviceListeners(nullptr);
    mEngine.reset();
}

void OVLAudioRecorderInput::removeDeviceListeners(OSStatus *lastFailure)
{
    for (AudioDeviceID device : std::as_const(mListenedDevices)) {
        OSStatus s = plat::removeDevicePropertyListener(device, 0, true,
                                                        kAudioDevicePropertyDeviceIsAlive,
                                                        &OVLAudioRecorderInput::deviceAliveListener, this);
        // A failure doesn't end the loop: the other devices are still tried, and the caller gets
        // the last failure, or passes null when it has no use for it.
        if (s && lastFailure)
            *lastFailure = s;
    }
    mListenedDevices.clear();
}

// Runs on the device layer's notification thread.
OSStatus OVLAudioRecorderInput::deviceAliveListener(AudioDeviceID, uint32_t, bool, uint32_t,
                                                    void *clientData)
{
    // Only passes the news on. The engine belongs to the main thread's work and isn't touched from
    // here.
    static_cast<OVLAudioRecorderInput *>(clientData)->mOwner.deviceRemoved();
    return 0;
}

void OVLAudioRecorderInput::stopObserving()
{
    mTerminateObserver.reset();
    mLaunchObserver.reset();
    mProcessWatch.reset();
    mDeviceRemovedObserver.reset();
}

void OVLAudioRecorderInput::setRealtimeKext(bool realtime)
{
    mRealtimeKext = realtime;
    // An idle engine was made with the old setting, so it goes and the next create() applies the
    // new one. A running engine is kept, and the change waits for its successor.
    if (mEngine && !mEngine->isRunning())
        mEngine.reset();
}

// ---- making ahead of the press

void OVLAudioRecorderInput::setKeepReady(bool keep)
{
    mKeepReady = keep;
    if (keep)
        requestPrepared();
}

void OVLAudioRecorderInput::requestPrepared()
{
    if (!mKeepReady)
        return;
    // Nothing is made in this call; it leaves a flag and wakes the owner, so stopForEnd() can ask
    // without waiting for new sources.
    mPrepareRequested = true;
    mOwner.postMainThreadRequest();
}

void OVLAudioRecorderInput::prepareAhead()
{
    const OSStatus status = create();
    // Half-made sources would be taken for ready ones: the press makes them anew and says why.
    if (status)
        drop();
}

void OVLAudioRecorderInput::dropIdle()
{
    if (mEngine && !mEngine->isRunning())
        drop();
}

bool OVLAudioRecorderInput::stillFits() const
{
    AudioDeviceID output = 0;
    // A failed query counts as a misfit: making the engine again costs time, while keeping one for
    // the wrong device would record or play through it.
    if (plat::defaultOutputDevice(output) || output != mMadeForOutput)
        return false;
    // Zero means that no source follows the default input, so the input isn't compared.
    if (mMadeForInput) {
        AudioDeviceID input = 0;
        if (plat::defaultInputDevice(input) || input != mMadeForInput)
            return false;
    }
    return true;
}

void OVLAudioRecorderInput::dropStale()
{
    if (mEngine && !mEngine->isRunning() && !stillFits())
        drop();
}

// ---- a take

OSStatus OVLAudioRecorderInput::startForTake(const std::function<OSStatus()> &startSources)
{
    dropStale();
    // Read after dropStale() and before create(), so it is true only for an engine that was
    // waiting. One made during this press gets no second attempt when its start fails.
    const bool madeAhead = mEngine && !mEngine->isRunning();
    OSStatus status = mEngine ? 0 : create();
    // The status test must come first: after a failure mEngine may be unusable, while a zero
    // status means it exists. An engine already running with its feeder needs no start.
    if (status || (mEngine->isRunning() && mEngine->feederThreadRunning()))
        return status;
    // The sources start as Record is pressed: their rings keep what they capture while the
    // converters and files are made, which takes up to seconds, and the feeder takes it from
    // there once they are ready.
    mHoldFeeder = true;
    status = startSources();
    if (status && madeAhead) {
        // Sources made ahead can have lost their server since: once more with new ones.
        if (mEngine)
            mEngine->stopAllInput();
        drop();
        status = create();
        if (!status)
            status = startSources();
    }
    // Cleared on success and failure alike, after the retry too, so the hold never outlasts this
    // call.
    mHoldFeeder = false;
    return status;
}

void OVLAudioRecorderInput::stopForEnd(const std::atomic<bool> &recording, OSStatus *captureStatus,
                                       OSStatus *feederStatus)
{
    // Without an engine both statuses keep what the caller put in them, and no new engine is
    // requested.
    if (!mEngine)
        return;
    // What the sources captured until the stop is recorded: they stop first, once they have
    // captured what was played until the press (what was still on its way then), and the feeder
    // takes what their rings still hold, which is seconds when Stop comes as the start
    // returns (the sources start before the converters and files are made).
    *captureStatus = recording.load() ? mEngine->finishAllInput(std::chrono::seconds(1))
                                      : mEngine->stopAllInput();
    // Draining comes between stopping the sources and stopping the output: earlier, the rings
    // could still be filling; later, nothing would take what they hold. Outside a recording there
    // is nothing to save, so it is skipped.
    if (recording.load())
        mEngine->drainOutput(std::chrono::seconds(2));
    *feederStatus = mEngine->stopOutput();
    mEngine.reset();
    // Comes after the reset, so the request finds no finished engine in the way of a new one.
    requestPrepared();
}
