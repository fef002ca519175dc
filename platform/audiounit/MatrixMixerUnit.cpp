/*
 * Mixes every input channel into every output channel through a matrix of gains, with volumes per
 * input, per output and for the whole unit, plus optional level meters. Channels of all buses are
 * numbered in one flat run per side, and the gain tables, meters and input pointers share that
 * numbering, which rebuildTables sets up in the constructor and again at initialisation. A render
 * cuts the request into slices, pulls the inputs once per slice time, then sums each output
 * channel from the cached input pointers. Parameters and meter readings are atomics, so they pass
 * between threads without a lock.
 */
#include "MatrixMixerUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat {

namespace {
// Lowest level a meter reports, and the value it shows before any audio is measured or after a
// reset.
constexpr float kSilenceDb = -120.0f;

// Atomics can't be copied as a block, so a resize builds a new array and carries values over one
// by one. Growing from 2 to 4 keeps entries 0 and 1 and gives 2 and 3 the default. At least one
// element is allocated, so the result is never null even with no channels.
std::unique_ptr<std::atomic<float>[]> makeFloats(size_t n, const std::atomic<float> *old,
                                                 size_t oldN, float value)
{
    auto a = std::make_unique<std::atomic<float>[]>(std::max<size_t>(n, 1));
    for (size_t i = 0; i < n; ++i)
        a[i].store(i < oldN && old ? old[i].load() : value);
    return a;
}
} // namespace

MatrixMixerUnit::MatrixMixerUnit(AudioComponent component) : AudioUnitBase(component, 1, 1)
{
    rebuildTables();
}

// Volumes survive by flat channel number, not by bus: if bus 0 gains a channel, later buses'
// channels move up while the stored volumes stay at their old numbers. Meter readings start again
// from silence.
void MatrixMixerUnit::rebuildTables()
{
    // The old sizes have to be taken before the lists are cleared and the counts overwritten,
    // since they bound the copies below and give the old matrix its row length.
    const uint32_t oldIn = mInChannels, oldOut = mOutChannels;
    const size_t oldInBuses = mInFirst.size(), oldOutBuses = mOutFirst.size();
    mInFirst.clear();
    mOutFirst.clear();
    // Each bus records the flat number of its first channel. Input buses of 2, 1 and 2 channels
    // give firsts of 0, 2 and 3 and a total of 5.
    uint32_t n = 0;
    for (uint32_t b = 0; b < inputBusCount(); ++b) {
        mInFirst.push_back(n);
        n += inputFormat(b).mChannelsPerFrame;
    }
    mInChannels = n;
    n = 0;
    for (uint32_t b = 0; b < outputBusCount(); ++b) {
        mOutFirst.push_back(n);
        n += outputFormat(b).mChannelsPerFrame;
    }
    mOutChannels = n;

    mInVolume = makeFloats(mInChannels, mInVolume.get(), oldIn, 1.0f);
    mOutVolume = makeFloats(mOutChannels, mOutVolume.get(), oldOut, 1.0f);
    // New crosspoints start at 0, so a fresh mixer is silent until some are raised, although the
    // input and output volumes start at 1.
    auto cross = makeFloats(size_t(mInChannels) * mOutChannels, nullptr, 0, 0.0f);
    // The matrix is stored by input row, so a change in output count moves its entries and a
    // straight copy would scramble them. Going from 2 outputs to 4, the crosspoint of input 1 and
    // output 1 moves from index 3 to index 5.
    if (mCross) {
        for (uint32_t i = 0; i < std::min(oldIn, mInChannels); ++i)
            for (uint32_t j = 0; j < std::min(oldOut, mOutChannels); ++j)
                cross[size_t(i) * mOutChannels + j].store(mCross[size_t(i) * oldOut + j].load());
    }
    mCross = std::move(cross);
    mInEnable = makeFloats(inputBusCount(), mInEnable.get(), oldInBuses, 1.0f);
    mOutEnable = makeFloats(outputBusCount(), mOutEnable.get(), oldOutBuses, 1.0f);
    mPreAvg = makeFloats(mInChannels, nullptr, 0, kSilenceDb);
    mPrePeak = makeFloats(mInChannels, nullptr, 0, kSilenceDb);
    mPostAvg = makeFloats(mOutChannels, nullptr, 0, kSilenceDb);
    mPostPeak = makeFloats(mOutChannels, nullptr, 0, kSilenceDb);
}

// Sizes everything the render touches, so rendering itself allocates nothing here. The tables come
// first because the buffer sizes depend on their channel totals.
OSStatus MatrixMixerUnit::doInitialize()
{
    rebuildTables();
    // Rounds the slice capacity up to a multiple of 16 frames: 500 becomes 512, and 512 stays 512.
    mStride = ((inputCapacityFrames() + 15) / 16) * 16;
    // Each input channel has a row of its own, because all of them must stay intact until every
    // output channel has been mixed from them.
    mInScratch.assign(size_t(mStride) * mInChannels, 0.0f);
    // Output buses are rendered one at a time and share this scratch, so it only needs rows for
    // the widest bus.
    uint32_t widest = 1;
    for (uint32_t b = 0; b < outputBusCount(); ++b)
        widest = std::max(widest, outputFormat(b).mChannelsPerFrame);
    mOutScratch.assign(size_t(mStride) * widest, 0.0f);
    mInPtr.assign(mInChannels, nullptr);
    mPreMeters.assign(mInChannels, {});
    mPostMeters.assign(mOutChannels, {});
    mPulledValid = false;
    return 0;
}

// Clears the meters and drops the cached inputs, so the next render pulls again even for a time it
// has already seen. Volumes, crosspoints and enables are left alone.
OSStatus MatrixMixerUnit::reset(AudioUnitScope, AudioUnitElement)
{
    std::lock_guard lock(mConfigLock);
    std::fill(mPreMeters.begin(), mPreMeters.end(), Meter{});
    std::fill(mPostMeters.begin(), mPostMeters.end(), Meter{});
    for (uint32_t i = 0; i < mInChannels; ++i) {
        mPreAvg[i].store(kSilenceDb);
        mPrePeak[i].store(kSilenceDb);
    }
    for (uint32_t j = 0; j < mOutChannels; ++j) {
        mPostAvg[j].store(kSilenceDb);
        mPostPeak[j].store(kSilenceDb);
    }
    mPulledValid = false;
    return 0;
}

// ---- Parameters ----------------------------------------------------------------------------------

std::atomic<float> *MatrixMixerUnit::volumeSlot(AudioUnitScope scope, AudioUnitElement element)
{
    if (scope == kAudioUnitScope_Input)
        return element < mInChannels ? &mInVolume[element] : nullptr;
    if (scope == kAudioUnitScope_Output)
        return element < mOutChannels ? &mOutVolume[element] : nullptr;
    if (element == kMatrixMixerMasterElement)
        return &mMaster;
    // 0xFFFF in one half selects the other half's channel volume, so 0xFFFF0003 reaches the same
    // slot as element 3 in output scope. Otherwise it is a crosspoint: 0x00020001 is input 2 to
    // output 1, index 9 with 4 outputs.
    const uint32_t hi = element >> 16, lo = element & 0xFFFF;
    if (hi == 0xFFFF)
        return lo < mOutChannels ? &mOutVolume[lo] : nullptr;
    if (lo == 0xFFFF)
        return hi < mInChannels ? &mInVolume[hi] : nullptr;
    if (hi < mInChannels && lo < mOutChannels)
        return &mCross[size_t(hi) * mOutChannels + lo];
    return nullptr;
}

OSStatus MatrixMixerUnit::getParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                       AudioUnitElement element, float *outValue)
{
    if (!outValue)
        return kAudioParamError;
    if (scope > kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    // The slot stays null when the element is out of range, which becomes the invalid element
    // error after the switch. A scope that can't hold the parameter returns its own error at once.
    std::atomic<float> *slot = nullptr;
    switch (id) {
    case kMatrixMixerParam_Volume:
        slot = volumeSlot(scope, element);
        break;
    case kMatrixMixerParam_Enable:
        if (scope == kAudioUnitScope_Input && element < inputBusCount())
            slot = &mInEnable[element];
        else if (scope == kAudioUnitScope_Output && element < outputBusCount())
            slot = &mOutEnable[element];
        else if (scope == kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        break;
    // Pre meters exist only for input channels and post meters only for output channels. Elements
    // here are flat channel numbers, whereas Enable takes a bus number.
    case kMatrixMixerParam_PreAveragePower:
    case kMatrixMixerParam_PrePeakHoldLevel:
        if (scope != kAudioUnitScope_Input)
            return kAudioUnitErr_InvalidScope;
        if (element < mInChannels)
            slot = id == kMatrixMixerParam_PreAveragePower ? &mPreAvg[element] : &mPrePeak[element];
        break;
    case kMatrixMixerParam_PostAveragePower:
    case kMatrixMixerParam_PostPeakHoldLevel:
        if (scope != kAudioUnitScope_Output)
            return kAudioUnitErr_InvalidScope;
        if (element < mOutChannels)
            slot = id == kMatrixMixerParam_PostAveragePower ? &mPostAvg[element]
                                                            : &mPostPeak[element];
        break;
    default:
        return kAudioUnitErr_InvalidParameter;
    }
    if (!slot)
        return kAudioUnitErr_InvalidElement;
    *outValue = slot->load(std::memory_order_relaxed);
    return 0;
}

OSStatus MatrixMixerUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                       AudioUnitElement element, float value)
{
    if (scope > kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    // A NaN gain would spread into the mix and, with metering on, stay in the post meter's running
    // mean until the meters are cleared.
    if (!std::isfinite(value))
        return kAudioUnitErr_InvalidPropertyValue;
    std::atomic<float> *slot = nullptr;
    if (id == kMatrixMixerParam_Volume) {
        slot = volumeSlot(scope, element);
    } else if (id == kMatrixMixerParam_Enable) {
        // The output enable is multiplied straight into the bus gain, so it must be exactly 0 or
        // 1; a stored 5 would amplify the bus fivefold.
        value = value != 0.0f ? 1.0f : 0.0f;
        if (scope == kAudioUnitScope_Input && element < inputBusCount())
            slot = &mInEnable[element];
        else if (scope == kAudioUnitScope_Output && element < outputBusCount())
            slot = &mOutEnable[element];
        else if (scope == kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
    } else {
        return kAudioUnitErr_InvalidParameter; // meters are read only
    }
    if (!slot)
        return kAudioUnitErr_InvalidElement;
    slot->store(value, std::memory_order_relaxed);
    return 0;
}

OSStatus MatrixMixerUnit::getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                          AudioUnitElement element, uint32_t *outSize,
                                          bool *outWritable)
{
    if (id != kAudioUnitProperty_ParameterList)
        return AudioUnitBase::getPropertyInfo(id, scope, element, outSize, outWritable);
    if (scope > kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    // One 4-byte id for global scope (volume), four for input or output scope. getProperty fills
    // its list to this size, so the two must change together.
    if (outSize)
        *outSize = scope == kAudioUnitScope_Global ? 4 : 16;
    if (outWritable)
        *outWritable = false;
    return 0;
}

OSStatus MatrixMixerUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                      AudioUnitElement element, void *outData, uint32_t *ioSize)
{
    if (id != kAudioUnitProperty_ParameterList)
        return AudioUnitBase::getProperty(id, scope, element, outData, ioSize);
    uint32_t size = 0;
    if (OSStatus s = getPropertyInfo(id, scope, element, &size, nullptr))
        return s;
    // A buffer too small for the whole list is refused rather than given part of it.
    if (!outData || !ioSize || *ioSize < size)
        return kAudioParamError;
    auto *ids = static_cast<AudioUnitParameterID *>(outData);
    ids[0] = kMatrixMixerParam_Volume;
    if (scope != kAudioUnitScope_Global) {
        ids[1] = kMatrixMixerParam_Enable;
        const bool in = scope == kAudioUnitScope_Input;
        ids[2] = in ? kMatrixMixerParam_PreAveragePower : kMatrixMixerParam_PostAveragePower;
        ids[3] = in ? kMatrixMixerParam_PrePeakHoldLevel : kMatrixMixerParam_PostPeakHoldLevel;
    }
    *ioSize = size;
    return 0;
}

OSStatus MatrixMixerUnit::getExtraPropertyInfo(AudioUnitPropertyID id, AudioUnitScope,
                                               AudioUnitElement, uint32_t *outSize, bool *outWritable)
{
    if (id != kAudioUnitProperty_MeteringMode)
        return kAudioUnitErr_InvalidProperty;
    if (outSize)
        *outSize = 4;
    if (outWritable)
        *outWritable = true;
    return 0;
}

OSStatus MatrixMixerUnit::getExtraProperty(AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement,
                                           void *outData, uint32_t *ioSize)
{
    if (id != kAudioUnitProperty_MeteringMode)
        return kAudioUnitErr_InvalidProperty;
    if (!outData || !ioSize || *ioSize < 4)
        return kAudioParamError;
    *static_cast<uint32_t *>(outData) = mMetering.load();
    *ioSize = 4;
    return 0;
}

OSStatus MatrixMixerUnit::setExtraProperty(AudioUnitPropertyID id, AudioUnitScope, AudioUnitElement,
                                           const void *data, uint32_t size)
{
    if (id != kAudioUnitProperty_MeteringMode)
        return kAudioUnitErr_InvalidProperty;
    if (!data || size < 4)
        return kAudioParamError;
    // Any nonzero value turns metering on for the whole unit. When it is turned off the meters are
    // no longer updated, so they keep their last readings instead of falling to silence.
    mMetering.store(*static_cast<const uint32_t *>(data) ? 1 : 0);
    return 0;
}

// ---- Rendering (rendering thread) ----------------------------------------------------------------

void MatrixMixerUnit::meter(const float *x, uint32_t frames, size_t step, Meter &m,
                            std::atomic<float> &avgDb, std::atomic<float> &peakDb, double rate)
{
    // A null signal counts as silence, so the meter of a disabled or unconnected input still
    // decays.
    float sum = 0, peak = 0;
    if (x) {
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = x[i * step];
            sum += v * v;
            peak = std::max(peak, std::fabs(v));
        }
    }
    const float ms = frames ? sum / float(frames) : 0.0f;
    // Average power follows with a 100 ms time constant; peaks fall back with 500 ms.
    const float a = 1.0f - std::exp(-float(frames) / float(0.1 * rate));
    m.meanSquare += a * (ms - m.meanSquare);
    m.peak = std::max(peak, m.peak * std::exp(-float(frames) / float(0.5 * rate)));
    // The inner floor keeps the logarithm away from zero and lies below the reported minimum:
    // 1e-13 gives -130 dB, which is raised to -120. A full-scale sine, with mean square 0.5,
    // settles near -3 dB.
    avgDb.store(std::max(kSilenceDb, 10.0f * std::log10(std::max(m.meanSquare, 1e-13f))),
                std::memory_order_relaxed);
    peakDb.store(std::max(kSilenceDb, 20.0f * std::log10(std::max(m.peak, 1e-7f))),
                 std::memory_order_relaxed);
}

// Fills the input pointer table for one slice, which must not exceed the capacity set at
// initialisation. An error from any bus ends the pull at once, leaving the table partly updated,
// so the caller must not treat it as valid.
OSStatus MatrixMixerUnit::pullInputs(const AudioTimeStamp &ts, uint32_t frames)
{
    const bool metering = mMetering.load(std::memory_order_relaxed);
    for (uint32_t b = 0; b < inputBusCount(); ++b) {
        const AudioStreamBasicDescription &f = inputFormat(b);
        const uint32_t first = mInFirst[b], n = f.mChannelsPerFrame;
        // A disabled bus isn't pulled at all, so its source isn't asked for audio during that
        // time. Its channels get null pointers, which the mix skips.
        const bool live = mInEnable[b].load(std::memory_order_relaxed) != 0.0f && hasInputSource(b);
        AudioBufferList *in = nullptr;
        if (live) {
            if (OSStatus s = pullInput(b, ts, frames, &in))
                return s;
        }
        for (uint32_t c = 0; c < n; ++c) {
            const float *p = nullptr;
            if (in) {
                // Non-interleaved input is used where it lies, without a copy. Interleaved input
                // is spread into the channel's scratch row: in stereo, frame 3 of channel 1 comes
                // from sample 7.
                if (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) {
                    p = static_cast<const float *>(in->mBuffers[c].mData);
                } else {
                    float *dst = mInScratch.data() + size_t(first + c) * mStride;
                    const float *src = static_cast<const float *>(in->mBuffers[0].mData) + c;
                    for (uint32_t i = 0; i < frames; ++i)
                        dst[i] = src[size_t(i) * n];
                    p = dst;
                }
            }
            mInPtr[first + c] = p;
            // Measured before the input volume is applied, so the pre meters show the level as it
            // arrives.
            if (metering)
                meter(p, frames, 1, mPreMeters[first + c], mPreAvg[first + c], mPrePeak[first + c],
                      f.mSampleRate);
        }
    }
    return 0;
}

// Mixes one slice for one output bus. The offset applies only to the caller's buffer; input
// pointers and scratch rows start at frame 0 for every slice.
OSStatus MatrixMixerUnit::renderSlice(const AudioTimeStamp &ts, uint32_t bus, uint32_t frames,
                                      AudioBufferList *out, uint32_t offset)
{
    const bool timed = ts.mFlags & kAudioTimeStampSampleTimeValid;
    // Several output buses rendered for the same sample time and length share one pull; pulling
    // for each would advance the sources more than once. Without a valid sample time there is
    // nothing to match on, so the inputs are pulled on every call.
    if (!(mPulledValid && timed && ts.mSampleTime == mPulledSampleTime && frames == mPulledFrames)) {
        // Cleared before pulling, so that a failed pull can't leave a half-filled table that a
        // later bus would accept.
        mPulledValid = false;
        if (OSStatus s = pullInputs(ts, frames))
            return s;
        mPulledValid = timed;
        mPulledSampleTime = ts.mSampleTime;
        mPulledFrames = frames;
    }
    const AudioStreamBasicDescription &f = outputFormat(bus);
    const uint32_t n = f.mChannelsPerFrame, first = mOutFirst[bus];
    const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const bool metering = mMetering.load(std::memory_order_relaxed);
    const float busGain = mMaster.load(std::memory_order_relaxed) *
                          mOutEnable[bus].load(std::memory_order_relaxed);
    for (uint32_t c = 0; c < n; ++c) {
        const uint32_t j = first + c;
        // Planar output is summed directly in the caller's buffer, interleaved output in a scratch
        // row first. The sum must start from zero, which also gives silence when every input is
        // skipped.
        float *acc = planar ? static_cast<float *>(out->mBuffers[c].mData) + offset
                            : mOutScratch.data() + size_t(c) * mStride;
        std::memset(acc, 0, size_t(frames) * sizeof(float));
        for (uint32_t i = 0; i < mInChannels; ++i) {
            const float *x = mInPtr[i];
            if (!x)
                continue;
            const float g = mInVolume[i].load(std::memory_order_relaxed) *
                            mCross[size_t(i) * mOutChannels + j].load(std::memory_order_relaxed);
            if (g == 0.0f)
                continue;
            for (uint32_t k = 0; k < frames; ++k)
                acc[k] += g * x[k];
        }
        // Applied once to the finished sum rather than per input. A disabled output bus has gain 0
        // and is cleared here, though its inputs have still been pulled.
        const float gain = busGain * mOutVolume[j].load(std::memory_order_relaxed);
        if (gain != 1.0f) {
            for (uint32_t k = 0; k < frames; ++k)
                acc[k] *= gain;
        }
        if (!planar) {
            // Offset counts frames, so it is scaled by the channel count: for stereo, offset 512
            // and channel 1 start at sample 1025.
            float *dst = static_cast<float *>(out->mBuffers[0].mData) + size_t(offset) * n + c;
            for (uint32_t k = 0; k < frames; ++k)
                dst[size_t(k) * n] = acc[k];
        }
        // Measured after all gains, so the post meters show what leaves the unit, including
        // silence from a disabled bus.
        if (metering)
            meter(acc, frames, 1, mPostMeters[j], mPostAvg[j], mPostPeak[j], f.mSampleRate);
    }
    return 0;
}

OSStatus MatrixMixerUnit::renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &ts,
                                    uint32_t bus, uint32_t frames, AudioBufferList *out)
{
    const uint32_t cap = inputCapacityFrames();
    if (frames <= cap)
        return renderSlice(ts, bus, frames, out, 0);
    // Requests beyond the scratch capacity are rendered in pieces, each with its own sample time
    // so that the input cache sees a new slice. With a capacity of 512, 1200 frames become 512,
    // 512 and 176, at offsets 0, 512 and 1024. An error stops the loop with the earlier pieces
    // already written.
    AudioTimeStamp sliceTime = ts;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t chunk = std::min(cap, frames - done);
        sliceTime.mSampleTime = ts.mSampleTime + done;
        if (OSStatus s = renderSlice(sliceTime, bus, chunk, out, done))
            return s;
        done += chunk;
    }
    return 0;
}

} // namespace plat
