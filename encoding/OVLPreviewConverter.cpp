/*
 * Pulls a preview through encoding and straight back to PCM, driven from the output end. Each
 * render asks the decoder for frames; the decoder calls back here for packets, which the encoder
 * is then asked to make, and the encoder calls back here in turn for its PCM. That PCM comes
 * directly from the data source or, for a mono preview, from a matrix mixer whose render callback
 * reads the data source. One callback therefore serves both converters and tells them apart by the
 * caller. Buffers, descriptions and the mixer are set up at creation and reused on every pull.
 */
#include "OVLPreviewConverter.h"

#include "OVLAudioBuffers.h"
#include "OVLAudioUnitUtils.h"
#include "OVLCoreAudioConverter.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Room for 16384 / 4 = 4096 mono float frames, which is also the slice size asked of the mixer.
constexpr uint32_t kMonoMakerBytes = 16384;

// Plain function the mixer can call; refCon is the converter that setupMonoMakerMixer registered.
OSStatus OVLPreviewConverterMixerInputProc(void *refCon, AudioUnitRenderActionFlags *ioActionFlags,
                                           const AudioTimeStamp *inTimeStamp, uint32_t inBusNumber,
                                           uint32_t inNumberFrames, AudioBufferList *ioData)
{
    return static_cast<OVLPreviewConverter *>(refCon)->inputMixerCallback(ioActionFlags, inTimeStamp, inBusNumber,
                                                                           inNumberFrames, ioData);
}

AudioStreamBasicDescription floatStereo(double sampleRate)
{
    AudioStreamBasicDescription d{};
    OVLFillFloatPCMDescription(&d, 2, true);
    // Going through float rounds the rate to single precision; whole rates such as 44100 come
    // through unchanged.
    d.mSampleRate = double(float(sampleRate));
    return d;
}

} // namespace

// Builds the chain in one of two ways: without the mono maker the decoder is the encoder's own
// inverse, while with it the encoder takes mono and a separate decoder turns the result into
// stereo. Any failure drops the half-built object and returns null.
std::shared_ptr<OVLPreviewConverter>
OVLPreviewConverter::initWithPreviewAudioDescription(const AudioStreamBasicDescription &previewIn, uint32_t bitRate,
                                                     uint32_t quality, const AudioStreamBasicDescription &io)
{
    std::shared_ptr<OVLPreviewConverter> p(new OVLPreviewConverter);
    AudioStreamBasicDescription preview = previewIn;
    p->mNeedsMonofication = preview.mChannelsPerFrame == 1 && preview.mFormatID != kAudioFormatMPEGLayer3;
    if (!p->mNeedsMonofication) {
        p->mEncoder = OVLAudioConverter::initWithInputDescription(io, preview, int32_t(bitRate), int32_t(quality));
        if (!p->mEncoder)
            return nullptr;
        p->mDecoder = p->mEncoder->inverseConverter();
        if (!p->mDecoder)
            return nullptr;
    } else {
        AudioStreamBasicDescription mono = io;
        mono.mChannelsPerFrame = 1;
        // The sizes copied from io may count all its channels, so they are cleared before the
        // description is filled in for one.
        mono.mBytesPerPacket = mono.mBytesPerFrame = 0;
        if (OVLCoreAudioConverter::getDefaultDescription(&mono) != 0)
            return nullptr;
        p->mEncoder = OVLAudioConverter::initWithInputDescription(mono, preview, int32_t(bitRate), int32_t(quality));
        // Overwrites preview with what the encoder really puts out, so the decoder below is built
        // for that exact format.
        if (!p->mEncoder || p->mEncoder->getOutputDescription(&preview) != 0)
            return nullptr;
        p->mDecoder = OVLCoreAudioConverter::initWithInputDescription(preview, floatStereo(io.mSampleRate), 0,
                                                                      int32_t(quality));
        if (!p->mDecoder)
            return nullptr;
        void *cookie = nullptr;
        uint32_t size = 0;
        OSStatus s = 0;
        // A missing or empty cookie is no failure; only a decoder that rejects a cookie it is
        // given stops creation.
        if (p->mEncoder->getCompressionMagicCookie(&cookie, &size) == 0 && cookie && size)
            s = p->mDecoder->setDecompressionCookie(cookie, size);
        std::free(cookie);
        if (s)
            return nullptr;
        // Has to come before setupMonoMakerMixer, which derives the mixer's slice size from this
        // buffer.
        p->mMonoMakerBufferList = OVLAllocateAudioBufferList(1, kMonoMakerBytes);
        if (!p->mMonoMakerBufferList || !p->mMonoMakerBufferList->mBuffers[0].mData || p->setupMonoMakerMixer() != 0)
            return nullptr;
    }
    p->mEncoder->setDataSource(p.get());
    p->mDecoder->setDataSource(p.get());
    p->mDecoderInputBufferList = OVLAllocateAudioBufferList(1, p->mDecoderInputDataSize);
    if (!p->mDecoderInputBufferList || !p->mDecoderInputBufferList->mBuffers[0].mData)
        return nullptr;
    p->mDecoderInputBufferList->mBuffers[0].mNumberChannels = 2;
    // One description per 16 bytes of request memory: 262144 / 16 = 16384, the upper bound on
    // packets per request.
    p->mDecoderInputPacketDescs.assign(p->mDecoderInputDataSize / sizeof(AudioStreamPacketDescription), {});
    if (p->mDecoder->getReadyToEncode() != 0 || p->mEncoder->getReadyToEncode() != 0)
        return nullptr;
    bool framed = false;
    // A failed query counts as not framed, and then no packet descriptions are passed to the
    // decoder.
    p->mEncoderOutputIsFramed = p->mEncoder->getOutputIsExternallyFramed(&framed) == 0 && framed;
    return p;
}

// Also runs when creation gives up partway, so either list can still be null here.
OVLPreviewConverter::~OVLPreviewConverter()
{
    OVLFreeAudioBufferList(mMonoMakerBufferList);
    OVLFreeAudioBufferList(mDecoderInputBufferList);
}

OSStatus OVLPreviewConverter::setupMonoMakerMixer()
{
    AudioComponentDescription d{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer, kAudioUnitManufacturer_System, 0, 0};
    AudioComponent c = plat::AudioComponentFindNext(nullptr, &d);
    if (!c)
        return kOVLAudioGenericErr;
    AudioUnit mixer = nullptr;
    if (OSStatus s = plat::AudioComponentInstanceNew(c, &mixer))
        return s;
    // Owned from here on, so the early returns below do not leak the unit.
    mMonoMakerMatrixMixer.reset(mixer);
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(mMonoMakerMatrixMixer.get(), 1, 1))
        return s;
    AudioStreamBasicDescription in{}, out{};
    OVLFillFloatPCMDescription(&in, 2, true);
    OVLFillFloatPCMDescription(&out, 1, true);
    if (OSStatus s = plat::AudioUnitSetProperty(mMonoMakerMatrixMixer.get(), kAudioUnitProperty_StreamFormat,
                                                kAudioUnitScope_Input, 0, &in, sizeof in))
        return s;
    if (OSStatus s = plat::AudioUnitSetProperty(mMonoMakerMatrixMixer.get(), kAudioUnitProperty_StreamFormat,
                                                kAudioUnitScope_Output, 0, &out, sizeof out))
        return s;
    // Formats and slice size are set before AudioUnitInitialize, because an initialized unit does
    // not accept a new slice size.
    if (OSStatus s = OVLAudioUnitUtils::setMaxRenderSlice(mMonoMakerBufferList->mBuffers[0].mDataByteSize / 4,
                                                          mMonoMakerMatrixMixer.get()))
        return s;
    // Read back rather than assumed: the unit's own figure caps every render in converter().
    if (OSStatus s = OVLAudioUnitUtils::getMaxRenderSlice(&mMonoMakerMaxFrames, mMonoMakerMatrixMixer.get()))
        return s;
    if (OSStatus s = plat::AudioUnitInitialize(mMonoMakerMatrixMixer.get()))
        return s;
    AURenderCallbackStruct cb{&OVLPreviewConverterMixerInputProc, this};
    if (OSStatus s = plat::AudioUnitSetProperty(mMonoMakerMatrixMixer.get(),
                                                kAudioUnitProperty_SetRenderCallback,
                                                kAudioUnitScope_Input, 0, &cb, sizeof cb))
        return s;
    // Comes before the output volume is set, so that the halving is the last change made.
    if (OSStatus s = OVLAudioUnitUtils::resetVolumesForMatrixMixer(mMonoMakerMatrixMixer.get()))
        return s;
    // Both input channels feed the one output: halve it, so that it is (left + right) / 2.
    const OSStatus status = plat::AudioUnitSetParameter(mMonoMakerMatrixMixer.get(), kMatrixMixerParam_Volume,
                                                        kAudioUnitScope_Output, 0, 0.5f, 0);
    // Starts at sample 0 with only the sample time valid; converter() advances it after each
    // render.
    mMonoMakerTimeStamp = AudioTimeStamp{};
    mMonoMakerTimeStamp.mFlags = kAudioTimeStampSampleTimeValid;
    return status;
}

OSStatus OVLPreviewConverter::reset()
{
    OSStatus s = mEncoder->reset();
    return s ? s : mDecoder->reset();
}

OSStatus OVLPreviewConverter::getReadyToEncode()
{
    OSStatus s = mEncoder->getReadyToEncode();
    return s ? s : mDecoder->getReadyToEncode();
}

// Any caller other than the decoder is taken to be the encoder. A decoder request re-enters this
// method through the encoder before it returns.
OSStatus OVLPreviewConverter::converter(OVLAudioConverter *caller, uint32_t *ioPackets, AudioBufferList *ioData,
                                        AudioStreamPacketDescription **outPacketDescriptions)
{
    OSStatus result = 0;
    if (caller == mDecoder.get()) {
        // Encoded packets, made by the encoder straight into the decoder's request memory.
        AudioStreamBasicDescription out{};
        result = mEncoder->getOutputDescription(&out);
        uint32_t limit = uint32_t(mDecoderInputPacketDescs.size());
        if (result == 0) {
            if (out.mBytesPerPacket) {
                // Packets must fit both the memory and the description array: at 4 bytes each
                // 65536 would fit, but the limit stays 16384.
                limit = std::min(limit, mDecoderInputDataSize / out.mBytesPerPacket);
            } else {
                uint32_t maxPacket = 0;
                // Variable packets are counted at their largest: with a maximum of 1536 bytes,
                // 262144 / 1536 gives at most 170.
                result = mEncoder->getMaximumOutputPacketSize(&maxPacket);
                // Without a known packet size the description array is the only bound.
                if (result == 0 && maxPacket)
                    limit = std::min(limit, mDecoderInputDataSize / maxPacket);
            }
        }
        if (result == 0) {
            ioData->mBuffers[0].mData = mDecoderInputBufferList->mBuffers[0].mData;
            ioData->mBuffers[0].mDataByteSize = mDecoderInputDataSize;
            *ioPackets = std::min(*ioPackets, limit);
            result = mEncoder->fillComplexBuffer(ioData, mDecoderInputPacketDescs.data(), ioPackets);
            if (mEncoderOutputIsFramed && outPacketDescriptions)
                *outPacketDescriptions = mDecoderInputPacketDescs.data();
        }
    } else if (mNeedsMonofication) {
        ioData->mBuffers[0].mData = mMonoMakerBufferList->mBuffers[0].mData;
        // Never more than the buffer holds or the mixer can render in one go; a request for 10000
        // frames is cut to 4096 if the mixer accepted that slice.
        const uint32_t frames = std::min({mMonoMakerBufferList->mBuffers[0].mDataByteSize / 4, *ioPackets,
                                          mMonoMakerMaxFrames});
        ioData->mBuffers[0].mDataByteSize = frames * 4;
        AudioUnitRenderActionFlags flags = 0;
        result = plat::AudioUnitRender(mMonoMakerMatrixMixer.get(), &flags, &mMonoMakerTimeStamp, 0,
                                       frames, ioData);
        // Keeps the mixer's timeline continuous, so each render begins where the previous one
        // ended.
        mMonoMakerTimeStamp.mSampleTime += frames;
        *ioPackets = frames;
    } else if (mDataSource) {
        result = mDataSource->converter(mEncoder.get(), ioPackets, ioData, outPacketDescriptions);
    } else {
        *ioPackets = 0;
        result = kOVLAudioEndOfStream;
    }
    // The "no data yet" status must reach the caller unchanged; end of stream falls through with
    // the errors and becomes zero packets.
    if (result == 0 || result == kOVLAudioNoDataYet)
        return result;
    *ioPackets = 0;
    ioData->mBuffers[0].mDataByteSize = 0;
    return 0;
}

OSStatus OVLPreviewConverter::inputMixerCallback(AudioUnitRenderActionFlags *, const AudioTimeStamp *, uint32_t,
                                                 uint32_t numFrames, AudioBufferList *ioData)
{
    if (!mDataSource)
        return kOVLAudioEndOfStream;
    // The source may deliver fewer frames than the mixer renders: ask again for the rest, and
    // copy what it points at into the mixer's buffers.
    auto *part = reinterpret_cast<AudioBufferList *>(mPartList);
    // The part list has storage for two buffers, hence the cap.
    const uint32_t buffers = std::min<uint32_t>(ioData->mNumberBuffers, 2);
    uint32_t done = 0;
    // For 512 frames with a source that gives 300, the second pass asks for 212 at offset 300.
    while (done < numFrames) {
        part->mNumberBuffers = buffers;
        // Each pass offers the unfilled rest of the mixer's buffers, so a source may write in
        // place or swap in its own pointers.
        for (uint32_t b = 0; b < buffers; ++b)
            part->mBuffers[b] = {1, (numFrames - done) * 4, static_cast<float *>(ioData->mBuffers[b].mData) + done};
        uint32_t frames = numFrames - done;
        if (OSStatus s = mDataSource->converter(mEncoder.get(), &frames, part, nullptr))
            return s;
        // Without this stop, a source with nothing left would keep the loop running forever.
        if (frames == 0)
            break;
        // Guards the mixer's buffers against a source that reports more frames than it was asked
        // for.
        frames = std::min(frames, numFrames - done);
        for (uint32_t b = 0; b < buffers; ++b) {
            float *dst = static_cast<float *>(ioData->mBuffers[b].mData) + done;
            if (part->mBuffers[b].mData != dst)
                std::copy_n(static_cast<const float *>(part->mBuffers[b].mData), frames, dst);
        }
        done += frames;
    }
    // Pads what the source did not deliver with silence. A source giving zero frames and status 0
    // thus yields a silent slice, not an end.
    std::fill(static_cast<float *>(ioData->mBuffers[0].mData) + done,
              static_cast<float *>(ioData->mBuffers[0].mData) + numFrames, 0.0f);
    if (buffers > 1)
        std::fill(static_cast<float *>(ioData->mBuffers[1].mData) + done,
                  static_cast<float *>(ioData->mBuffers[1].mData) + numFrames, 0.0f);
    return 0;
}

// Starts the whole pull. The output is PCM, so no packet descriptions are requested, and ioFrames
// is handed on for the decoder to update.
OSStatus OVLPreviewConverter::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData, uint32_t *,
                                           const AudioTimeStamp *, const void *)
{
    return mDecoder->fillComplexBuffer(ioData, nullptr, ioFrames);
}

AudioStreamBasicDescription OVLPreviewConverter::audioDescription()
{
    const AudioStreamBasicDescription *d = mDecoder->outputDescription();
    // All zeros when the decoder has no output description.
    return d ? *d : AudioStreamBasicDescription{};
}
