#include "OVLConverterThreadLivePreview.h"

#include "OVLAudioBuffers.h"

#include <algorithm>
#include <cstring>

namespace {

// One decoding step's block.
constexpr uint32_t kStepFrames = 512;

void setSizes(AudioBufferList *list, uint32_t bytes)
{
    for (uint32_t b = 0; b < list->mNumberBuffers; ++b)
        list->mBuffers[b].mDataByteSize = bytes;
}

int64_t framesPerPacket(OVLAudioConverter &encoder)
{
    const AudioStreamBasicDescription *out = encoder.outputDescription();
    return out && out->mFramesPerPacket ? out->mFramesPerPacket : 1;
}

} // namespace

AudioStreamBasicDescription OVLConverterThreadLivePreview::format(double sampleRate)
{
    AudioStreamBasicDescription d{};
    OVLFillFloatPCMDescription(&d, 2, true);
    d.mSampleRate = double(float(sampleRate));
    return d;
}

std::unique_ptr<OVLConverterThreadLivePreview> OVLConverterThreadLivePreview::create(double inputSampleRate)
{
    std::unique_ptr<OVLConverterThreadLivePreview> p(new OVLConverterThreadLivePreview);
    p->mDecoderInputBufferList = OVLMakeAudioBufferList(1, kPacketBufferBytes);
    if (!p->mDecoderInputBufferList)
        return nullptr;
    p->mDecoderInputBufferList->mBuffers[0].mNumberChannels = 2;
    // Three seconds in flight at most.
    const AudioStreamBasicDescription preview = format(inputSampleRate);
    const double frames = preview.mSampleRate * 3;
    p->mLimboRingBuffer = OVLAudioRingBuffer::create(
        preview, !(frames > 0) ? 0 : frames >= 4294967295.0 ? UINT32_MAX : uint32_t(frames));
    if (!p->mLimboRingBuffer)
        return nullptr;
    return p;
}

void OVLConverterThreadLivePreview::setDelegate(OVLConverterThreadLivePreviewDelegate *delegate)
{
    mDelegate = delegate;
    mResetCounters = true; // zeroed by the conversion thread, which owns the counters
}

OSStatus OVLConverterThreadLivePreview::prepare(uint32_t bufferBytes, OVLAudioConverter &mainEncoder)
{
    mDecodedBufferList = OVLMakeAudioBufferList(2, bufferBytes);
    if (!mDecodedBufferList)
        return kOVLAudioGenericErr;
    mDecoderLeadFrames = mPreviewSkipFrames = mainEncoder.decodedLeadingFrames();
    return 0;
}

OVLConverterThreadLivePreviewDelegate *OVLConverterThreadLivePreview::beginCycle(OVLAudioConverter &mainEncoder,
                                                                                 bool mainEncoderRunning)
{
    OVLConverterThreadLivePreviewDelegate *preview = mDelegate.load();
    if (mResetCounters.exchange(false)) {
        // The decoder starts afresh with the main encoder's next packet: after its start-up
        // output, its audio is that packet's position in the encoder's input. Frames the
        // encoder took before (its input counter runs on) are in flight already.
        mDecoderOutputFramesCount = mMainPacketsOut * framesPerPacket(mainEncoder);
        mSwitchExtraInputFrames = 0;
        mPreviewSkipFrames = mDecoderLeadFrames;
    }
    // A bridge ends when the limbo ring is drained; a main encoder that has finished ends it.
    if (mIsSwitching && !mainEncoderRunning) {
        mIsSwitching = false;
        if (preview)
            endSwitch(preview);
    }
    return preview;
}

OSStatus OVLConverterThreadLivePreview::step(OVLConverterThreadLivePreviewDelegate *preview,
                                             OVLAudioConverter &decoder, OVLAudioConverter &mainEncoder,
                                             uint32_t *outFrames)
{
    AudioBufferList *list = mDecodedBufferList.get();
    list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = kStepFrames * 4;
    uint32_t frames = kStepFrames;
    mEncodeError = 0;
    OSStatus result;
    {
        OVLAudioConverterLocker decoderLock(&decoder);
        OVLAudioConverterLocker encoderLock(&mainEncoder);
        result = decoder.fillComplexBuffer(list, nullptr, &frames);
    }
    if (mEncodeError)
        result = mEncodeError;
    if (frames)
        deliver(preview, list, frames);
    if (mIsSwitching && mLimboRingBuffer->amountFrames() == 0 &&
        mEncoderInputFramesCount >= mDecoderOutputFramesCount)
        endSwitch(preview);
    *outFrames = frames;
    return result;
}

void OVLConverterThreadLivePreview::mainEncoderStepped()
{
    if (mIsSwitching && mLimboRingBuffer->amountFrames() == 0)
        mIsSwitching = false;
}

// Hands decoded frames to the preview, less the decoder's start-up output and anything past the
// input fed so far (the padding of a drained encoder's last packet).
void OVLConverterThreadLivePreview::deliver(OVLConverterThreadLivePreviewDelegate *preview, AudioBufferList *list,
                                            uint32_t frames)
{
    uint32_t skip = std::min(frames, mPreviewSkipFrames);
    mPreviewSkipFrames -= skip;
    const int64_t fed = std::max<int64_t>(0, mEncoderInputFramesCount - mDecoderOutputFramesCount);
    const uint32_t audio = uint32_t(std::min<int64_t>(frames - skip, fed));
    if (!audio)
        return;
    mDecoderOutputFramesCount += audio;
    if (skip) {
        for (uint32_t b = 0; b < list->mNumberBuffers; ++b) {
            auto *p = static_cast<uint8_t *>(list->mBuffers[b].mData);
            std::memmove(p, p + size_t(skip) * 4, size_t(audio) * 4);
        }
    }
    setSizes(list, audio * 4);
    preview->writePreviewBufferList(list, audio);
}

void OVLConverterThreadLivePreview::endSwitch(OVLConverterThreadLivePreviewDelegate *preview)
{
    mIsSwitching = false;
    // Frames fed again from the bridge that have not come out as audio yet (negative when the
    // new decoder is ahead): with the in-flight count of the begin, the player finds in the new
    // stream the frame that follows the last one the old stream delivered.
    preview->finishSwitch(int32_t(uint32_t(uint64_t(mEncoderInputFramesCount - mSwitchExtraInputFrames -
                                                    mDecoderOutputFramesCount))));
}

// The frames the old decoder has made from packets it already holds reach the preview before it
// is replaced: they are audio the listener has not heard yet.
void OVLConverterThreadLivePreview::drainDecoder(OVLConverterThreadLivePreviewDelegate *preview,
                                                 OVLAudioConverter *decoder)
{
    if (!decoder || !mDecodedBufferList)
        return;
    AudioBufferList *list = mDecodedBufferList.get();
    mDrainingDecoder = true;
    for (;;) {
        list->mBuffers[0].mDataByteSize = list->mBuffers[1].mDataByteSize = kStepFrames * 4;
        uint32_t frames = kStepFrames;
        {
            OVLAudioConverterLocker decoderLock(decoder);
            decoder->fillComplexBuffer(list, nullptr, &frames);
        }
        if (!frames)
            break;
        deliver(preview, list, frames);
    }
    mDrainingDecoder = false;
}

uint32_t OVLConverterThreadLivePreview::beginSwap(OVLConverterThreadLivePreviewDelegate *preview,
                                                  OVLAudioConverter &previous, OVLAudioConverter &next)
{
    // Fed to the previous encoder but not yet in its file (nor heard): with a preview, what the
    // drained decoder has not delivered; else what its packets do not cover yet.
    int64_t covered = mDecoderOutputFramesCount;
    if (!preview)
        covered = std::max<int64_t>(0, mMainPacketsOut * framesPerPacket(previous) - int64_t(mDecoderLeadFrames));
    const uint32_t held = mLimboRingBuffer->amountFrames();
    const uint32_t inFlight =
        uint32_t(std::clamp<int64_t>(mEncoderInputFramesCount - covered, 0, int64_t(held)));
    // Only those are fed again; older frames in the ring would repeat.
    if (held > inFlight)
        mLimboRingBuffer->consumeFrames(held - inFlight);
    mDecoderLeadFrames = mPreviewSkipFrames = next.decodedLeadingFrames();
    // The new encoder starts where the file ends: its priming packets stay out of the file where
    // packets decode on their own (AAC); MP3 frames borrow bytes from earlier ones, so all stay.
    const AudioStreamBasicDescription *out = next.outputDescription();
    mFilePacketsToSkip = out && out->mFormatID == kAudioFormatMPEG4AAC && out->mFramesPerPacket
                             ? mDecoderLeadFrames / out->mFramesPerPacket
                             : 0;
    mMainPacketsOut = 0;
    if (preview)
        preview->beginSwitch(inFlight);
    mIsSwitching = inFlight > 0 || preview;
    mDecoderOutputFramesCount = mEncoderInputFramesCount = mSwitchExtraInputFrames = 0;
    return inFlight;
}

void OVLConverterThreadLivePreview::restart(OVLAudioConverter &mainEncoder)
{
    mLimboRingBuffer->reset();
    mIsSwitching = false;
    mEncoderInputFramesCount = mDecoderOutputFramesCount = mSwitchExtraInputFrames = mMainPacketsOut = 0;
    mDecoderLeadFrames = mPreviewSkipFrames = mainEncoder.decodedLeadingFrames();
    mFilePacketsToSkip = 0;
}

uint32_t OVLConverterThreadLivePreview::bridgeFrames() const
{
    return mIsSwitching ? mLimboRingBuffer->amountFrames() : 0;
}

uint32_t OVLConverterThreadLivePreview::readBridge(uint32_t maxFrames, AudioBufferList *list)
{
    uint32_t frames = std::min(maxFrames, bridgeFrames());
    if (!frames)
        return 0;
    mLimboRingBuffer->readFrames(&frames, list);
    mDidPullFromLimbo = true;
    return frames;
}

void OVLConverterThreadLivePreview::keepForBridge(uint32_t frames, AudioBufferList *list)
{
    if (frames && list->mNumberBuffers == 2)
        mLimboRingBuffer->writeFrames(frames, list);
}

OSStatus OVLConverterThreadLivePreview::endPull(bool isMain, bool keep, uint32_t count, AudioBufferList *list,
                                                OSStatus result)
{
    if (isMain)
        mEncoderInputFramesCount += count;
    if (mIsSwitching) {
        if (!mDidPullFromLimbo)
            mSwitchExtraInputFrames += count;
        if (count == 0)
            result = kOVLAudioNoDataYet;
    } else if (keep) {
        keepForBridge(count, list);
    }
    return result;
}

uint32_t OVLConverterThreadLivePreview::takeFilePacketsToSkip(uint32_t packets)
{
    const uint32_t skip = std::min(packets, mFilePacketsToSkip);
    mFilePacketsToSkip -= skip;
    return skip;
}
