/*
 * Resamples by moving a fractional read position through a per-channel work buffer. Each pass of
 * renderBus works out how many input frames the next stretch of output needs, pulls them in behind
 * a few frames of history, interpolates at the read positions, then shifts the newest frames down
 * as history and renumbers the position to match. The position, the history and the count of input
 * frames pulled carry over from one render to the next, which keeps block boundaries seamless;
 * doInitialize and reset start them afresh.
 */
#include "VarispeedUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat {

namespace {

// Indices into the parameter list, in the order in which the constructor defines it.
enum : size_t { kRateIndex = 0, kCentsIndex = 1 };

// One channel of the pulled input into the work buffer at w. Render thread.
void copyChannel(const AudioBufferList *in, uint32_t c, uint32_t channels, bool planar, uint32_t frames, float *w)
{
    if (planar) {
        std::memcpy(w, in->mBuffers[c].mData, size_t(frames) * 4);
        return;
    }
    const float *src = static_cast<const float *>(in->mBuffers[0].mData) + c;
    for (uint32_t i = 0; i < frames; ++i)
        w[i] = src[size_t(i) * channels];
}

// Four-point cubic interpolation of one channel at the read positions (whole part in index,
// fraction in fraction), every step floats apart in o. Render thread.
void interpolate(const float *w, const uint32_t *index, const float *fraction, uint32_t frames, float *o,
                 size_t step)
{
    // Reads w[i - 1] to w[i + 2], so each index must be at least 1 with two frames filled after
    // it. A fraction of 0 gives x0 exactly; 0.5 weights the four points -1/16, 9/16, 9/16 and
    // -1/16.
    for (uint32_t k = 0; k < frames; ++k) {
        const uint32_t i = index[k];
        const float t = fraction[k];
        const float xm1 = w[i - 1], x0 = w[i], x1 = w[i + 1], x2 = w[i + 2];
        o[k * step] = x0 + 0.5f * t *
                               (x1 - xm1 +
                                t * (2.0f * xm1 - 5.0f * x0 + 4.0f * x1 - x2 +
                                     t * (3.0f * (x0 - x1) + x2 - xm1)));
    }
}

} // namespace

VarispeedUnit::VarispeedUnit(AudioComponent component) : AudioUnitBase(component, 1, 1)
{
    defineParameters({{kVarispeedParam_PlaybackRate, "Playback Rate", kAudioUnitParameterUnit_Rate,
                       0.25f, 4.0f, 1.0f},
                      {kVarispeedParam_PlaybackCents, "Playback Cents",
                       kAudioUnitParameterUnit_Cents, -2400.0f, 2400.0f, 0.0f}});
}

// Real-time safe: keeps the two forms of the setting in step.
void VarispeedUnit::parameterChanged(size_t index)
{
    // 1200 cents are one octave, a doubling of the rate: rate 2 sets 1200 cents, and -1200 cents
    // sets rate 0.5. The limits of the two parameters agree, as 0.25 and 4 are two octaves either
    // way.
    if (index == kRateIndex)
        setParameterValue(kCentsIndex, float(1200.0 * std::log2(double(parameterValue(kRateIndex)))));
    else
        setParameterValue(kRateIndex, float(std::exp2(double(parameterValue(kCentsIndex)) / 1200.0)));
}

OSStatus VarispeedUnit::doInitialize()
{
    // Channels are processed one to one, with no mixing between them.
    if (inputFormat(0).mChannelsPerFrame != outputFormat(0).mChannelsPerFrame)
        return kAudioUnitErr_FormatNotSupported;
    mWorkStride = kHistory + inputCapacityFrames() + 4;
    mWork.assign(size_t(mWorkStride) * inputFormat(0).mChannelsPerFrame, 0.0f);
    mIndex.assign(inputCapacityFrames() + 1, 0);
    mFraction.assign(inputCapacityFrames() + 1, 0.0f);
    clearState();
    return 0;
}

void VarispeedUnit::clearState()
{
    std::fill(mWork.begin(), mWork.end(), 0.0f);
    // The first output frame is the first input frame; two frames are read ahead.
    mPosition = kHistory;
    mInputSampleTime = 0;
}

OSStatus VarispeedUnit::reset(AudioUnitScope, AudioUnitElement)
{
    std::lock_guard lock(mConfigLock);
    // The work buffer gets its size in doInitialize, which clears the state itself, so there is
    // nothing to do before that.
    if (isInitialized())
        clearState();
    return 0;
}

// Runs on the rendering thread.
OSStatus VarispeedUnit::renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &ts,
                                  uint32_t, uint32_t frames, AudioBufferList *out)
{
    const AudioStreamBasicDescription &inFmt = inputFormat(0), &outFmt = outputFormat(0);
    const uint32_t channels = inFmt.mChannelsPerFrame;
    const bool inPlanar = inFmt.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const bool outPlanar = outFmt.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    const uint32_t cap = inputCapacityFrames();
    // Input frames consumed per output frame: 48000 Hz in and 44100 Hz out at playback rate 1
    // gives about 1.088.
    const double rate =
        double(parameterValue(kRateIndex)) * inFmt.mSampleRate / outFmt.mSampleRate;
    AudioTimeStamp pullTime = ts;
    pullTime.mFlags |= kAudioTimeStampSampleTimeValid;

    uint32_t done = 0;
    while (done < frames) {
        // Limits the stretch so that its input fits the capacity, but to no less than one frame so
        // that the loop advances. With capacity 512, position 4 and rate 2 it is 254 frames, whose
        // last position 510 needs 509 new frames.
        const uint32_t chunk = std::min<uint32_t>(
            frames - done, std::max<uint32_t>(1, uint32_t((double(cap) - mPosition) / rate)));
        const int64_t lastIndex = int64_t(std::floor(mPosition + double(chunk - 1) * rate));
        // The last position reads up to lastIndex + 2 and new input starts at index kHistory, so
        // lastIndex + 2 - 4 + 1 frames are needed. At rate 1 a first block of 512 pulls 514 and
        // later ones 512.
        const uint32_t need = uint32_t(std::max<int64_t>(0, lastIndex - 1));
        if (need > 0) {
            AudioBufferList *in = nullptr;
            // Input time advances by the frames pulled, not by the output's clock, as the two run
            // at different speeds.
            pullTime.mSampleTime = mInputSampleTime;
            if (OSStatus s = pullInput(0, pullTime, need, &in))
                return s;
            mInputSampleTime += need;
            for (uint32_t c = 0; c < channels; ++c)
                copyChannel(in, c, channels, inPlanar, need, mWork.data() + size_t(c) * mWorkStride + kHistory);
        }
        // Rate 1 alone is not enough for a plain copy: an earlier rate may have left the position
        // between two frames, and the fraction then stays and needs interpolation.
        const bool exact = rate == 1.0 && mPosition == std::floor(mPosition);
        if (!exact) {
            // Read positions once for all channels.
            for (uint32_t k = 0; k < chunk; ++k) {
                const double pos = mPosition + double(k) * rate;
                const uint32_t i = uint32_t(pos);
                mIndex[k] = i;
                mFraction[k] = float(pos - double(i));
            }
        }
        for (uint32_t c = 0; c < channels; ++c) {
            const float *w = mWork.data() + size_t(c) * mWorkStride;
            float *o;
            size_t step;
            if (outPlanar) {
                o = static_cast<float *>(out->mBuffers[c].mData) + done;
                step = 1;
            } else {
                o = static_cast<float *>(out->mBuffers[0].mData) + size_t(done) * channels + c;
                step = channels;
            }
            if (exact) {
                const float *src = w + size_t(mPosition);
                for (uint32_t k = 0; k < chunk; ++k)
                    o[k * step] = src[k];
                continue;
            }
            interpolate(w, mIndex.data(), mFraction.data(), chunk, o, step);
        }
        // Keep the last frames as history for the next block.
        for (uint32_t c = 0; c < channels; ++c) {
            float *w = mWork.data() + size_t(c) * mWorkStride;
            // The regions overlap when need is below kHistory, hence memmove.
            std::memmove(w, w + need, kHistory * sizeof(float));
        }
        // The shift lowered every index by need, so the position follows. After a pull it is 1 +
        // rate plus the old fraction, which keeps the frame before it available to the
        // interpolation.
        mPosition = mPosition + double(chunk) * rate - double(need);
        done += chunk;
    }
    return 0;
}

} // namespace plat
