/*
 * Creates, starts, stops and disposes of the source that feeds each slot: a recorder on an input
 * device, or a capture session on the output of applications. The audio itself does not pass
 * through here; each source is given a callback and its slot's entry in the callback maps. Calls
 * that take a slot look at which of the two it holds, and start and stop report an error for an
 * empty one. The mute choice is shared by all sessions and remembered for those added later.
 */
#include "OVLAudioInputSources.h"

#include "AVCapture.h"
#include "AudioUtil.h"
#include "DesktopEntry.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioDevice.h"
#include "OVLAudioInput.h"
#include "ProcessTable.h"

#include <QFileInfo>

#include <unistd.h>

OVLAudioInputSources::OVLAudioInputSources(QVCallbackMap *callbackMaps, OVLAudioInput *engine)
    : mCallbackMaps(callbackMaps), mEngine(engine)
{
}

OVLAudioInputSources::~OVLAudioInputSources() = default;

// Turns desktop IDs and paths into program names without duplicates. An application with a desktop
// entry can give up to three: the command's file name, the TryExec file name and the entry's name.
QVariantList OVLAudioInputSources::programNamesOf(const QVariantList &applications)
{
    // Names of wrappers, not of the application they run. For a command starting with env, the
    // first word is skipped and only TryExec and the entry's name can contribute.
    static const QStringList kLaunchers{QStringLiteral("env"),  QStringLiteral("sh"),  QStringLiteral("bash"),
                                        QStringLiteral("dash"), QStringLiteral("zsh"), QStringLiteral("flatpak")};
    QStringList names;
    const auto add = [&names](const QString &name) {
        if (!name.isEmpty() && !kLaunchers.contains(name) && !names.contains(name))
            names.append(name);
    };
    for (const QVariant &v : applications) {
        if (v.typeId() != QMetaType::QString || v.toString().isEmpty())
            continue;
        const QString id = v.toString();
        const bool isPath = id.startsWith(QLatin1Char('/'));
        const std::optional<plat::DesktopEntry> entry = isPath ? plat::desktopEntryForPath(id) : plat::desktopEntryForID(id);
        // Without a desktop entry a path still gives its last part, so /opt/player/player-bin adds
        // player-bin, while an unknown ID adds nothing.
        if (!entry) {
            if (isPath)
                add(QFileInfo(id).fileName());
            continue;
        }
        QStringList words;
        if (plat::splitExec(entry->exec, &words))
            add(QFileInfo(words.first()).fileName());
        add(QFileInfo(entry->tryExec).fileName());
        add(entry->name);
    }
    QVariantList out;
    for (const QString &n : std::as_const(names))
        out.append(n);
    return out;
}

// ---- Adding ---------------------------------------------------------------------------------------

OSStatus OVLAudioInputSources::addDevice(int32_t slot, AudioDeviceID device, uint32_t source,
                                         AudioStreamBasicDescription *format)
{
    AudioRecord *record = nullptr;
    const OSStatus s = AudioRecordCreate(&record, device, source, format, InputSlotDeviceDataProc,
                                         &mCallbackMaps[slot]);
    // Ownership is taken before the status is checked, so a record left behind by a failed create
    // is still owned.
    mRecorders[slot].reset(record);
    if (s)
        return s;
    AudioRecordSetCallback(record, InputSlotFormatChangedProc, mEngine);
    return 0;
}

OSStatus OVLAudioInputSources::addApplications(int32_t slot, const QVariantList &applications,
                                               const AudioStreamBasicDescription &format)
{
    // Kept in a member because the session is given the format's address, and the caller's
    // reference may not outlive this call.
    mKextFormats[slot] = format;
    const uint32_t status = AVCapture::KextStatus();
    if (status == 0)
        return kOVLAudioGenericErr;
    QVariantList processes;
    QStringList programs; // applications whose every process is taken, later ones too
    // Without this bit the requested applications are not looked at, and both lists reach the
    // session empty.
    if (status & 2) {
        for (const QVariant &v : applications)
            if (v.typeId() == QMetaType::QString && !v.toString().isEmpty())
                programs.append(v.toString());
        // Running applications are passed as process IDs plus names; named ones that are not
        // running, as names only. With no usable name in the request, the list holds just this
        // process's negated ID, for example -4242 for process 4242.
        const auto pids = plat::pidsFromAppIDs(applications);
        if (pids && !pids->isEmpty())
            processes = *pids + programNamesOf(applications);
        else if (!programs.isEmpty()) // none of them runs yet
            processes = programNamesOf(applications);
        else // every application but this one
            processes = {QVariant(-qint64(getpid()))};
    }
    QStringList devices;
    for (const auto &d : OVLAudioDevice::outputAudioDevices())
        if (const QString uid = d->uid(); !uid.isEmpty())
            devices.append(uid);
    AVCapture *session = nullptr;
    const OSStatus s = AVCapture::CreateKextInput(&session, InputSlotDriverDataProc,
                                                  &mCallbackMaps[slot], &mKextFormats[slot], &devices,
                                                  &processes, AVCapture::kFlagLowLatency, &programs);
    mAVCaptureContexts[slot].reset(session);
    if (s)
        return s;
    // Holds no value until setSystemAudioMuted is first called; until then a new session's
    // audibility is left untouched.
    if (mSystemAudioMuted)
        session->SetSystemAudioAudible(*mSystemAudioMuted ? 0 : 1);
    return 0;
}

// ---- Inspection -----------------------------------------------------------------------------------

bool OVLAudioInputSources::holds(int32_t slot) const
{
    return mRecorders[slot] || mAVCaptureContexts[slot];
}

int32_t OVLAudioInputSources::count() const
{
    int32_t n = 0;
    for (int32_t s = 0; s < kSlotCount; ++s)
        n += (mRecorders[s] || mAVCaptureContexts[s]) ? 1 : 0;
    return n;
}

int32_t OVLAudioInputSources::slotOf(const AudioRecord *record) const
{
    // The null test is needed because an empty slot's pointer is null too: without it, a null
    // record would match the first slot that has no recorder.
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (record && mRecorders[s].get() == record)
            return s;
    return -1;
}

// ---- Starting and stopping ------------------------------------------------------------------------

OSStatus OVLAudioInputSources::start(int32_t slot)
{
    if (mAVCaptureContexts[slot]) {
        // The 0 that follows says only that the session was told to start; isRunning asks for its
        // actual state. A recorder's own status is passed on instead.
        mAVCaptureContexts[slot]->Start();
        return 0;
    }
    if (mRecorders[slot])
        return AudioRecordStart(mRecorders[slot].get());
    return kOVLAudioGenericErr;
}

OSStatus OVLAudioInputSources::stop(int32_t slot)
{
    if (mAVCaptureContexts[slot]) {
        // A session that has already stopped is left alone, so stopping it twice is harmless and
        // still returns 0.
        if (!mAVCaptureContexts[slot]->IsStopped())
            mAVCaptureContexts[slot]->Stop();
        return 0;
    }
    if (mRecorders[slot])
        return AudioRecordStop(mRecorders[slot].get());
    return kOVLAudioGenericErr;
}

bool OVLAudioInputSources::isRunning(int32_t slot) const
{
    if (mAVCaptureContexts[slot])
        return !mAVCaptureContexts[slot]->IsStopped();
    return mRecorders[slot] && AudioRecordIsRunning(mRecorders[slot].get());
}

uint64_t OVLAudioInputSources::deliveryHostTime(int32_t slot) const
{
    // A slot with a recorder, or with nothing, gives 0, so 0 must be read as no delivery time.
    return mAVCaptureContexts[slot] ? mAVCaptureContexts[slot]->AudioDeliveryHostTime() : 0;
}

// ---- Gain and muting ------------------------------------------------------------------------------

bool OVLAudioInputSources::supportsGain(int32_t slot) const
{
    return mRecorders[slot] && AudioUtilDeviceHasVolume(AudioRecordGetDevice(mRecorders[slot].get()));
}

OSStatus OVLAudioInputSources::setGain(float gainDb, int32_t slot)
{
    // A slot without a recorder reports success though nothing was set; supportsGain tells whether
    // a gain can take effect.
    if (!mRecorders[slot])
        return 0;
    // The volume is changed on the device itself, not on the samples that this slot receives.
    return AudioUtilSetVolume(AudioRecordGetDevice(mRecorders[slot].get()), gainDb, false);
}

void OVLAudioInputSources::setSystemAudioMuted(bool muted)
{
    // Stored even when no session exists, so that addApplications can apply it to sessions made
    // later.
    mSystemAudioMuted = muted;
    for (const auto &session : mAVCaptureContexts)
        if (session)
            session->SetSystemAudioAudible(muted ? 0 : 1);
}

OSStatus OVLAudioInputSources::destroy()
{
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (mRecorders[s]) {
            AudioRecord *record = mRecorders[s].release();
            // A failure here ends the walk, and the slots after this one keep their sources.
            if (OSStatus e = AudioRecordDispose(&record))
                return e;
        }
        if (mAVCaptureContexts[s]) {
            // The session is closed while it still exists and only then deleted.
            mAVCaptureContexts[s]->Close();
            mAVCaptureContexts[s].reset();
        }
    }
    return 0;
}
