/*
 * Converts PCM between the formats on the two sides of one bus, pulling input on demand while the
 * caller renders. configure() derives the per-format state: planar buffers, the pass-through flag
 * and, when the rates differ, a resampler. renderBus() then takes one of three paths: a direct
 * pull into the caller's buffers, decode, map and encode, or the same with resampling between map
 * and encode. The channel map lives in atomics because the render path reads it without taking the
 * lock, while property calls write it.
 */
#include "FormatConverterUnit.h"

#include "Libav.h"

#include <algorithm>
#include <cmath>

namespace plat {

FormatConverterUnit::FormatConverterUnit(AudioComponent component, bool isOutputUnit)
    : AudioUnitBase(component, 1, 1), mIsOutputUnit(isOutputUnit)
{
    // The entries are consulted only once mChannelMapSize is non-zero; a size of zero means no map
    // is set.
    for (auto &m : mChannelMap)
        m.store(-1);
}

FormatConverterUnit::~FormatConverterUnit() { release(); }

OSStatus FormatConverterUnit::validateFormat(AudioUnitScope, AudioUnitElement,
                                             const AudioStreamBasicDescription &format)
{
    return pcm::isSupported(format) ? 0 : kAudioUnitErr_FormatNotSupported;
}

OSStatus FormatConverterUnit::doInitialize() { return configure(); }

void FormatConverterUnit::doUninitialize() { release(); }

OSStatus FormatConverterUnit::formatChanged(AudioUnitScope, AudioUnitElement)
{
    // Before initialisation there is nothing to rebuild, because doInitialize() runs configure()
    // with whatever formats are set by then.
    return isInitialized() ? configure() : 0;
}

// swr_free() wants the address of the pointer so it can null it; here it nulls the by-value
// parameter, and the unique_ptr clears its own copy.
void FormatConverterUnit::SwrContextFreer::operator()(SwrContext *c) const { swr_free(&c); }

void FormatConverterUnit::release()
{
    mSwr.reset();
    mLatencySeconds = 0;
}

// Rebuilds everything that depends on the formats, and runs at initialisation, on a format change
// and on reset. A null mSwr on success means no rate conversion is needed, which is the test
// renderBus() uses to choose its path.
OSStatus FormatConverterUnit::configure()
{
    release();
    const AudioStreamBasicDescription &in = inputFormat(0), &out = outputFormat(0);
    const uint32_t cap = inputCapacityFrames();
    const uint32_t nIn = in.mChannelsPerFrame, nOut = out.mChannelsPerFrame;
    // The stride rounds the capacity up to a multiple of 16 frames, so 4097 becomes 4112 and 512
    // stays 512. Channel c starts at c * mPlanarStride in both planar buffers.
    mPlanarStride = ((cap + 15) / 16) * 16;
    mInPlanar.assign(size_t(mPlanarStride) * nIn);
    mOutPlanar.assign(size_t(mPlanarStride) * nOut);
    // One plane of silence, shared by all channels without a source and also used to prime the
    // resampler below. It must stay zero, so treat it as read-only.
    mZeros.assign(mPlanarStride);
    mOffsetListMemory.assign(AudioBufferListSize(bufferCountOf(in)), 0);
    // The list lives inside the vector's storage, so this pointer has to be taken again after each
    // assign().
    mOffsetList = reinterpret_cast<AudioBufferList *>(mOffsetListMemory.data());
    mInputSampleTime = 0;

    // With no map the loop doesn't run and the map counts as identity, so equal formats alone are
    // enough for pass-through.
    bool identityMap = true;
    for (uint32_t j = 0; j < mChannelMapSize.load(); ++j)
        identityMap = identityMap && mChannelMap[j].load() == int32_t(j);
    mPassThrough = in == out && identityMap;

    // Rates are compared in whole hertz, as the resampler takes integers: 44100.2 and 44100 need
    // no resampler, though the exact format comparison above still keeps them off the pass-through
    // path.
    const int inRate = int(std::lround(in.mSampleRate));
    const int outRate = int(std::lround(out.mSampleRate));
    if (inRate == outRate)
        return 0;
    // Input and output use the same layout of nOut channels, because the channel map is applied
    // before resampling. The resampler changes the rate and never mixes channels.
    AVChannelLayout layout;
    av_channel_layout_default(&layout, int(nOut));
    SwrContext *made = nullptr; // freed by the library itself when it fails
    int err = swr_alloc_set_opts2(&made, &layout, AV_SAMPLE_FMT_FLTP, outRate, &layout,
                                  AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    mSwr.reset(made);
    // The order of the tests matters: after a failed allocation the pointer is null, and the short
    // circuit keeps swr_init() from being called with it.
    if (err < 0 || swr_init(mSwr.get()) < 0) {
        release();
        return kAudioUnitErr_FailedInitialization;
    }
    // Run the largest blocks through once so that the resampler's internal buffers have their
    // final size before the first real render, then drain the silence it produced.
    std::vector<const uint8_t *> inPtrs(nOut, reinterpret_cast<const uint8_t *>(mZeros.data()));
    std::vector<uint8_t *> outPtrs(nOut);
    for (uint32_t j = 0; j < nOut; ++j)
        outPtrs[j] = reinterpret_cast<uint8_t *>(mOutPlanar.data() + size_t(j) * mPlanarStride);
    swr_convert(mSwr.get(), outPtrs.data(), 0, inPtrs.data(), int(cap));
    swr_convert(mSwr.get(), outPtrs.data(), 0, inPtrs.data(), int(cap));
    // A count of zero with a non-null input pointer asks for buffered output without signalling
    // end of stream, so the resampler can go on taking input afterwards.
    while (swr_convert(mSwr.get(), outPtrs.data(), int(cap), inPtrs.data(), 0) > 0) {
    }
    // The delay is requested in units of 1/1000000 second, so a result of 500 becomes 0.0005
    // seconds. It is measured after draining, leaving what the filter itself holds back.
    mLatencySeconds = double(swr_get_delay(mSwr.get(), 1000000)) / 1e6;
    return 0;
}

double FormatConverterUnit::latencySeconds() const { return mLatencySeconds; }

OSStatus FormatConverterUnit::reset(AudioUnitScope, AudioUnitElement)
{
    // Rebuilding discards the resampler's history and puts the input timeline back to zero. The
    // lock is the one setExtraProperty() holds while it recomputes mPassThrough.
    std::lock_guard lock(mConfigLock);
    return isInitialized() ? configure() : 0;
}

OSStatus FormatConverterUnit::startOutput()
{
    if (!mIsOutputUnit)
        return kAudioUnitErr_InvalidProperty;
    if (!isInitialized())
        return kAudioUnitErr_Uninitialized;
    // Starting just sets the flag that the is-running property reports; rendering still happens
    // when renderBus() is called.
    mRunning.store(true);
    return 0;
}

OSStatus FormatConverterUnit::stopOutput()
{
    if (!mIsOutputUnit)
        return kAudioUnitErr_InvalidProperty;
    mRunning.store(false);
    return 0;
}

// Fills one source pointer per output channel without copying samples. With the map {1, 0} a
// stereo pair is swapped; with no map, stereo into four channels leaves channels 2 and 3 on the
// silent plane. The pointers refer to mInPlanar, so they hold the block decoded last.
void FormatConverterUnit::mappedChannels(const float **mapped) const
{
    const uint32_t nIn = inputFormat(0).mChannelsPerFrame;
    const uint32_t nOut = outputFormat(0).mChannelsPerFrame;
    const uint32_t mapSize = mChannelMapSize.load(std::memory_order_relaxed);
    for (uint32_t j = 0; j < nOut; ++j) {
        int32_t src;
        if (mapSize)
            src = j < mapSize ? mChannelMap[j].load(std::memory_order_relaxed) : -1;
        else
            src = nIn == 1 ? 0 : int32_t(j);
        // Negative entries and entries beyond the input's channel count both select silence, so a
        // map may outlive a change to fewer input channels.
        mapped[j] = (src >= 0 && uint32_t(src) < nIn)
                        ? mInPlanar.data() + size_t(src) * mPlanarStride
                        : mZeros.data();
    }
}

// Runs on the rendering thread.
OSStatus FormatConverterUnit::renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &ts,
                                        uint32_t, uint32_t frames, AudioBufferList *out)
{
    const AudioStreamBasicDescription &inFmt = inputFormat(0), &outFmt = outputFormat(0);
    const uint32_t cap = inputCapacityFrames();
    const uint32_t nIn = inFmt.mChannelsPerFrame, nOut = outFmt.mChannelsPerFrame;
    float *inPtrs[pcm::kMaxChannels];
    for (uint32_t c = 0; c < nIn; ++c)
        inPtrs[c] = mInPlanar.data() + size_t(c) * mPlanarStride;
    const float *mapped[pcm::kMaxChannels];
    AudioTimeStamp pullTime = ts;
    uint32_t done = 0;

    if (!mSwr) {
        // A request larger than the input capacity is split: 1200 frames with a capacity of 512
        // become pulls of 512, 512 and 176, stamped 0, 512 and 1024 frames after the caller's
        // time.
        while (done < frames) {
            const uint32_t chunk = std::min(frames - done, cap);
            pullTime.mSampleTime = ts.mSampleTime + done;
            if (mPassThrough) {
                const uint32_t bpf = bytesPerFramePerBuffer(outFmt);
                // Describes the caller's own memory, shifted past the frames already written, so
                // the source writes straight to its destination. At 8 bytes a frame and 512 frames
                // done, each pointer moves on by 4096 bytes.
                mOffsetList->mNumberBuffers = out->mNumberBuffers;
                for (uint32_t k = 0; k < out->mNumberBuffers; ++k) {
                    mOffsetList->mBuffers[k] = out->mBuffers[k];
                    mOffsetList->mBuffers[k].mData =
                        static_cast<uint8_t *>(out->mBuffers[k].mData) + size_t(done) * bpf;
                }
                if (OSStatus s = pullInputInto(0, pullTime, chunk, mOffsetList))
                    return s;
            } else {
                AudioBufferList *in = nullptr;
                if (OSStatus s = pullInput(0, pullTime, chunk, &in))
                    return s;
                pcm::decode(inFmt, in, 0, chunk, inPtrs);
                mappedChannels(mapped);
                pcm::encode(outFmt, mapped, chunk, out, done);
            }
            done += chunk;
        }
        return 0;
    }

    // Input frames needed per output frame. Going from 44100 to 48000 gives 0.91875, so room for
    // 512 frames asks for ceil(470.4) = 471 input frames.
    const double ratio = inFmt.mSampleRate / outFmt.mSampleRate;
    uint8_t *rsPtrs[pcm::kMaxChannels];
    const float *rsConst[pcm::kMaxChannels];
    for (uint32_t j = 0; j < nOut; ++j) {
        // Two views of the same planes: the resampler writes through byte pointers and
        // pcm::encode() reads floats.
        rsPtrs[j] = reinterpret_cast<uint8_t *>(mOutPlanar.data() + size_t(j) * mPlanarStride);
        rsConst[j] = mOutPlanar.data() + size_t(j) * mPlanarStride;
    }
    int emptyPasses = 0;
    while (done < frames) {
        const int room = int(std::min(frames - done, cap));
        // What the resampler still holds comes first.
        int produced = swr_convert(mSwr.get(), rsPtrs, room, const_cast<const uint8_t **>(rsPtrs), 0);
        if (produced <= 0) {
            const uint32_t want = uint32_t(std::ceil(double(room) * ratio));
            // At least one frame is pulled so that the loop can progress, and at most the capacity
            // the planar buffers were sized for. A short pull merely produces fewer frames, and
            // the loop goes round again.
            const uint32_t pull = std::clamp<uint32_t>(want, 1, cap);
            // The input runs on its own frame count here, since input and output frames no longer
            // correspond one to one. The count advances by what was pulled and restarts at zero in
            // configure().
            pullTime.mSampleTime = mInputSampleTime;
            pullTime.mFlags |= kAudioTimeStampSampleTimeValid;
            AudioBufferList *in = nullptr;
            if (OSStatus s = pullInput(0, pullTime, pull, &in))
                return s;
            mInputSampleTime += pull;
            pcm::decode(inFmt, in, 0, pull, inPtrs);
            mappedChannels(mapped);
            produced = swr_convert(mSwr.get(), rsPtrs, room, reinterpret_cast<const uint8_t **>(mapped),
                                   int(pull));
        }
        if (produced < 0)
            return kAudioUnitErr_FailedInitialization;
        // The filter may swallow a block without giving output, so empty passes are tolerated. The
        // 65th in a row ends the render with an error instead of looping forever on the rendering
        // thread.
        if (produced == 0) {
            if (++emptyPasses > 64)
                return kAudioUnitErr_CannotDoInCurrentContext;
            continue;
        }
        emptyPasses = 0;
        pcm::encode(outFmt, rsConst, uint32_t(produced), out, done);
        done += uint32_t(produced);
    }
    return 0;
}

// ---- Channel map and output-unit properties -------------------------------------------------------

OSStatus FormatConverterUnit::getExtraPropertyInfo(AudioUnitPropertyID id, AudioUnitScope,
                                                   AudioUnitElement, uint32_t *outSize,
                                                   bool *outWritable)
{
    uint32_t size;
    bool writable;
    if (id == kAudioOutputUnitProperty_ChannelMap) {
        const uint32_t n = mChannelMapSize.load();
        // Without a map the size still covers one entry per output channel, for example 8 bytes
        // for stereo, because getExtraProperty() then reports the default routing.
        size = 4 * (n ? n : outputFormat(0).mChannelsPerFrame);
        writable = true;
    } else if (id == kAudioOutputUnitProperty_IsRunning && mIsOutputUnit) {
        size = 4;
        writable = false;
    } else {
        return kAudioUnitErr_InvalidProperty;
    }
    if (outSize)
        *outSize = size;
    if (outWritable)
        *outWritable = writable;
    return 0;
}

OSStatus FormatConverterUnit::getExtraProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                               AudioUnitElement element, void *outData,
                                               uint32_t *ioSize)
{
    uint32_t size = 0;
    if (OSStatus s = getExtraPropertyInfo(id, scope, element, &size, nullptr))
        return s;
    if (!outData || !ioSize || *ioSize < size)
        return kAudioParamError;
    if (id == kAudioOutputUnitProperty_IsRunning) {
        *static_cast<uint32_t *>(outData) = mRunning.load() ? 1 : 0;
    } else {
        const uint32_t n = mChannelMapSize.load();
        const uint32_t nIn = inputFormat(0).mChannelsPerFrame;
        for (uint32_t j = 0; j < size / 4; ++j)
            static_cast<int32_t *>(outData)[j] =
                n ? mChannelMap[j].load() : (nIn == 1 ? 0 : (j < nIn ? int32_t(j) : -1));
    }
    *ioSize = size;
    return 0;
}

OSStatus FormatConverterUnit::setExtraProperty(AudioUnitPropertyID id, AudioUnitScope,
                                               AudioUnitElement, const void *data, uint32_t size)
{
    if (id == kAudioOutputUnitProperty_IsRunning)
        return kAudioUnitErr_PropertyNotWritable;
    if (id != kAudioOutputUnitProperty_ChannelMap)
        return kAudioUnitErr_InvalidProperty;
    // A size of zero is accepted even with null data and removes the map. Otherwise the data must
    // be whole 4-byte entries, no more than kMaxChannels of them.
    if ((size && !data) || size % 4 || size / 4 > pcm::kMaxChannels)
        return kAudioUnitErr_InvalidPropertyValue;
    const uint32_t n = size / 4;
    for (uint32_t j = 0; j < n; ++j)
        mChannelMap[j].store(static_cast<const int32_t *>(data)[j]);
    mChannelMapSize.store(n);
    std::lock_guard lock(mConfigLock);
    bool identity = true;
    for (uint32_t j = 0; j < n; ++j)
        identity = identity && mChannelMap[j].load() == int32_t(j);
    // The flag has to follow the new map, or a render between equal formats would bypass it.
    // Before initialisation it is left false, and configure() works it out later.
    mPassThrough = isInitialized() && inputFormat(0) == outputFormat(0) && identity;
    return 0;
}

} // namespace plat
