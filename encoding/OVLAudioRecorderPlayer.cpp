/*
 * Holds the push player behind play-through and live preview and feeds it sound. make has to
 * succeed first: until then pushes, switches and stop do nothing, and the buffer count reads 0.
 * Captured blocks are split from interleaved stereo into one reused two-buffer list, while encoded
 * blocks are passed on as they come. The device choice and the resume frames are kept in the
 * recorder's defaults, so they outlast this object.
 */
#include "OVLAudioRecorderPlayer.h"

#include "AudioUtil.h"
#include "Defaults.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioRecorder.h"
#include "OVLAudioUnitUtils.h"
#include "OVLPushAudioPlayer.h"

#include <algorithm>

namespace {

plat::Defaults &defaults() { return plat::Defaults::standard(kOVLRecorderDefaultsDomain); }

} // namespace

OVLAudioRecorderPlayer::OVLAudioRecorderPlayer()
    : mDeinterleaved(OVLAllocateAudioBufferList(2, kDeinterleavedBytes))
{
}

OVLAudioRecorderPlayer::~OVLAudioRecorderPlayer()
{
    OVLFreeAudioBufferList(mDeinterleaved);
}

bool OVLAudioRecorderPlayer::make(double sampleRate)
{
    // A player already made is kept, and sampleRate is then not looked at.
    if (mPlayer)
        return true;
    AudioStreamBasicDescription in = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    in.mSampleRate = sampleRate;
    const QString uid = defaults().stringValue(kOVLPlayThruDeviceUIDKey);
    mPlayer = uid.isEmpty() ? OVLPushAudioPlayer::create(nullptr, in)
                            : OVLPushAudioPlayer::createWithDeviceUID(uid, nullptr, in);
    return mPlayer != nullptr;
}

void OVLAudioRecorderPlayer::followDeviceChoice()
{
    // startPlayThrough calls this at each start; the flag keeps it to one observer, so a device
    // change is handled once.
    if (mObservingDevice)
        return;
    mObservingDevice = true;
    plat::NotificationCenter &c = plat::NotificationCenter::defaultCenter();
    mDeviceObserver = plat::ObserverGuard(
        c, c.addObserver(kQVPlayThroughDeviceChangedNotification, nullptr,
                         [this](const plat::Notification &) { useChosenDevice(); }));
}

void OVLAudioRecorderPlayer::useChosenDevice()
{
    const QString uid = defaults().stringValue(kOVLPlayThruDeviceUIDKey);
    // With no device stored, the player stays on the one it has.
    if (!uid.isEmpty() && mPlayer)
        mPlayer->setDeviceUID(uid);
}

void OVLAudioRecorderPlayer::stop()
{
    if (mPlayer)
        mPlayer->stop();
}

uint64_t OVLAudioRecorderPlayer::storedResumeFrames()
{
    // A missing value converts to 0, which startLivePreview replaces with its own default.
    return defaults().value(kOVLResumeFramesKey).toULongLong();
}

void OVLAudioRecorderPlayer::saveResumeFrames()
{
    if (mPlayer)
        defaults().setValue(kOVLResumeFramesKey, qulonglong(mPlayer->resumeFrames()));
}

void OVLAudioRecorderPlayer::pushCaptured(const AudioBufferList *block)
{
    if (!mPlayer || !mDeinterleaved || !block || block->mNumberBuffers == 0)
        return;
    // Capped at what the two channel buffers hold together, so each half fits its buffer. For
    // example, 4096 bytes give 2048 for each channel, which is 512 float frames.
    const uint32_t bytes = std::min(block->mBuffers[0].mDataByteSize, 2 * kDeinterleavedBytes);
    const uint32_t half = bytes / 2;
    if (AudioUtilDeinterleave(static_cast<const float *>(block->mBuffers[0].mData), bytes,
                              static_cast<float *>(mDeinterleaved->mBuffers[0].mData),
                              static_cast<float *>(mDeinterleaved->mBuffers[1].mData)) != 0)
        return;
    // The list is reused, so the sizes are set for each block; a short one would otherwise carry
    // the size of the block before.
    mDeinterleaved->mBuffers[0].mDataByteSize = half;
    mDeinterleaved->mBuffers[1].mDataByteSize = half;
    mPlayer->pushFrames(half / sizeof(float), mDeinterleaved);
}

void OVLAudioRecorderPlayer::pushEncoded(AudioBufferList *bufferList, uint32_t numPackets)
{
    if (mPlayer)
        mPlayer->pushFrames(numPackets, bufferList);
}

void OVLAudioRecorderPlayer::bypassGraphAfterCurrentFrames()
{
    if (mPlayer)
        mPlayer->bypassGraphAfterCurrentFrames();
}

void OVLAudioRecorderPlayer::beginSwitch(uint32_t framesInFlight)
{
    if (mPlayer)
        mPlayer->beginSwitch(framesInFlight);
}

void OVLAudioRecorderPlayer::finishSwitch(int32_t frameDifference)
{
    // A negative difference keeps its bits: -3 is passed as 4294967293, which in 32-bit unsigned
    // addition still takes 3 away.
    if (mPlayer)
        mPlayer->finishSwitch(uint32_t(frameDifference));
}

uint32_t OVLAudioRecorderPlayer::readBufferFrames() const
{
    return mPlayer ? mPlayer->readBufferFrameCount() : 0;
}
