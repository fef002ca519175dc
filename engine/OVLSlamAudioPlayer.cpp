/*
 * Loops one short block of audio until the main thread puts in another. slamFrames swaps the block
 * under the ring's lock and zeroes the played count; on the device's thread renderFrames reads
 * from the same ring and adds to that count. initSlam makes the ring after the base player is set
 * up with this object as its own source.
 */
#include "OVLSlamAudioPlayer.h"

std::shared_ptr<OVLSlamAudioPlayer> OVLSlamAudioPlayer::create(
    AudioDeviceID device, OVLAudioSource *, const AudioStreamBasicDescription &inputDescription,
    uint32_t slamAmountFrames)
{
    std::shared_ptr<OVLSlamAudioPlayer> player(new OVLSlamAudioPlayer);
    return player->initSlam(device, inputDescription, slamAmountFrames) ? player : nullptr;
}

bool OVLSlamAudioPlayer::initSlam(AudioDeviceID device,
                                  const AudioStreamBasicDescription &inputDescription,
                                  uint32_t slamAmountFrames)
{
    if (!init(device, this, inputDescription))
        return false;
    mRingBuffer = OVLAudioRingBuffer::create(inputDescription, slamAmountFrames, false);
    return mRingBuffer != nullptr;
}

std::shared_ptr<OVLSlamAudioPlayer> OVLSlamAudioPlayer::createWithDeviceUID(
    const QString &uid, OVLAudioSource *source, const AudioStreamBasicDescription &inputDescription,
    uint32_t slamAmountFrames)
{
    AudioDeviceID device = 0;
    if (!deviceForUID(uid, &device))
        return nullptr;
    return create(device, source, inputDescription, slamAmountFrames);
}

OVLSlamAudioPlayer::~OVLSlamAudioPlayer()
{
    // The output stops while the ring still exists, because renderFrames uses mRingBuffer without
    // a null test.
    stopOutput();
    if (mRingBuffer)
        stop();
}

OSStatus OVLSlamAudioPlayer::slamFrames(uint32_t frames, AudioBufferList *bufferList)
{
    // One step for the output cycle: it never reads a half-replaced snippet.
    mRingBuffer->lock();
    // Emptying comes first, so the new block is not added behind what is left of the old one.
    mRingBuffer->reset();
    setFramesPlayed(0);
    const OSStatus status = mRingBuffer->writeFrames(frames, bufferList);
    mRingBuffer->unlock();
    return status;
}

// Runs on the device's I/O thread.
OSStatus OVLSlamAudioPlayer::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *,
                                          const AudioTimeStamp *, const void *)
{
    const OSStatus status = mRingBuffer->readFrames(ioFrames, ioData);
    mFramesPlayed.fetch_add(*ioFrames);
    return status;
}
