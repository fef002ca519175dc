/*
 * Runs the life cycle of a capture session: it creates the session, attaches an audio source in
 * callback or store form, and starts, stops and closes that source along with an optional screen
 * side reached through hooks. A new session is recording but stopped. Start and Stop flip the
 * stopped state, while Close clears recording, after which Start and Stop return at once and a
 * second Close gives a parameter error.
 */
#include "AVCapture.h"
#include "AVCaptureIndex.h"
#include "AVCaptureQuavix.h"
#include "AVCaptureStore.h"

#include "AudioCaptureService.h"
#include "HostTime.h"
#include "IOService.h"

#include <thread>

uint64_t AVCaptureNowMicroseconds()
{
    return plat::hostTimeNow() / 1000;
}

AVCapture::AVCapture(int32_t f) : flags(f)
{
    // The library may report 0 when the processor count is unknown, so 1 is the floor.
    const unsigned n = std::thread::hardware_concurrency();
    cpuCount = n ? n : 1;
}

// A session still recording is closed first, so its hooks run while its fields are intact. The
// last reset covers a source that Close did not release, and does nothing if it is already gone.
AVCapture::~AVCapture()
{
    if (recording)
        Close();
    if (screenHooks && screenHooks->destroy)
        screenHooks->destroy(this);
    audioSource.reset();
}

uint32_t AVCapture::KextStatus()
{
    const auto services = plat::IORegistry::shared().matching(plat::kAudioCaptureServiceClass);
    if (services.empty())
        return 0;
    // A version that is missing or not a number leaves ok false and counts as an old service,
    // giving 1.
    bool ok = false;
    const int version = services.front()->property(QStringLiteral("version")).toInt(&ok);
    return (ok && version >= 2) ? 3 : 1;
}

int32_t AVCapture::CreateKextInput(AVCapture **out, AVCaptureAudioProc callback, void *refcon,
                                   const AudioStreamBasicDescription *description,
                                   const QStringList *devices, const QVariantList *processes,
                                   int32_t flags, const QStringList *applications)
{
    *out = nullptr;
    // The smart pointer owns the session until setup succeeds, so an error return destroys it and
    // leaves the caller's pointer null.
    auto session = std::make_unique<AVCapture>(flags);
    session->audio.hasAudio = true;
    if (const int32_t err = session->AddAudio(callback, refcon, description, devices, processes, applications))
        return err;
    *out = session.release();
    return 0;
}

// A null callback selects store mode. The source receives the addresses of refcon, audio and flags
// rather than copies, so these members must stay in place while it exists.
int32_t AVCapture::AddAudio(AVCaptureAudioProc callback, void *rc,
                            const AudioStreamBasicDescription *description,
                            const QStringList *devices, const QVariantList *processes,
                            const QStringList *applications)
{
    audio.description = *description;
    refcon = rc;
    AVCaptureQuavix *source = nullptr;
    const int32_t err =
        callback ? AVCaptureQuavix::CreateForCallback(&source, callback, &refcon, &audio, devices,
                                                      processes, &flags, false, applications)
                 : AVCaptureQuavix::CreateForStore(
                       &source, &refcon, store.get(), &audio, index.get(), devices, processes, &flags, false,
                       screenHooks ? screenHooks->writeAudioRecord : nullptr, applications);
    audioSource.reset(source);
    return err;
}

void AVCapture::Start()
{
    if (!recording || !stopped)
        return;
    // The frame clock starts afresh on each start, so time spent stopped is not counted from the
    // old frame time.
    lastFrameTime = AVCaptureNowMicroseconds();
    nextFrameTime = 0;
    stopped = false;
    // With video, this method does not start the audio thread itself; it only calls the start
    // hook.
    if (audio.hasAudio && audioSource && !hasVideo)
        audioSource->StartThread();
    if (hasVideo && screenHooks && screenHooks->start)
        screenHooks->start(this);
}

void AVCapture::Stop()
{
    if (!recording || stopped)
        return;
    stopped = true;
    if (audio.hasAudio && audioSource)
        audioSource->StopThread();
    if (hasVideo && screenHooks && screenHooks->stop)
        screenHooks->stop(this);
}

int32_t AVCapture::Close()
{
    if (!recording)
        return kAVCaptureParamErr;
    // The audio source goes before the screen side is closed, so no more audio arrives while the
    // last records are being completed.
    if (audio.hasAudio)
        audioSource.reset();
    if (hasVideo && screenHooks && screenHooks->close)
        screenHooks->close(this);
    recording = false;
    if (screenHooks && screenHooks->finish)
        return screenHooks->finish(this);
    return 0;
}

int32_t AVCapture::SetSystemAudioAudible(uint32_t audible)
{
    if (recording && audio.hasAudio && audioSource)
        return audioSource->SetSystemAudioAudible(audible);
    // Without a live audio source the request is simply handed back as the result.
    return int32_t(audible);
}

int32_t AVCapture::AudioStatus() const
{
    return audioSource ? audioSource->Status() : 0;
}

uint64_t AVCapture::AudioDeliveryHostTime() const
{
    return audioSource ? audioSource->DeliveryHostTime() : 0;
}

uint16_t AVCapture::GetInfo(AVCaptureInfo *info) const
{
    info->hasAudio = audio.hasAudio;
    info->audio = audio.description;
    info->audioFrames = audio.framesDelivered;
    info->audioBytes = audio.bytesDelivered;
    info->hasVideo = hasVideo;
    info->x = captureRect.x;
    info->y = captureRect.y;
    info->width = captureRect.width;
    info->height = captureRect.height;
    info->frameRate = frameRate;
    info->keyInterval = keyInterval;
    info->codedBytes = codedBytes;
    info->rawBytes = rawBytes;
    info->frameTimeMicros = frameTimeMicros;
    info->framesCaptured = framesCaptured;
    info->streamCount = streamCount;
    return streamCount;
}
