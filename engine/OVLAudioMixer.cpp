/*
 * Mixes several audio sources into one by chaining Core Audio units, and can itself be pulled as a
 * source. A render enters at renderFrames, which runs the matrix mixer; the mixer pulls the
 * converter connected to a bus, the converter calls MixerInputRenderProc, and outputMixerCallback
 * finally asks the source for samples. create builds the units and fixes the mix format, and
 * setAudioSource later fits a converter to the format of its source. Configuration and pulls share
 * the source table and one ended flag per input, from which outputMixerCallback decides whether
 * the end of one input ends the mix.
 */
#include "OVLAudioMixer.h"

#include "OVLAudioUnitUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// Render list room; no unit carries more channels than this.
constexpr uint32_t kMaxRenderBuffers = 64;
// Consecutive empty answers a pull accepts before it silences the rest of the block.
constexpr int kMaxEmptyPulls = 3;

} // namespace

// The converter calls this for its own input bus 0, so the bus number says nothing about the mixer
// input; the index comes from the mapper passed as refCon.
OSStatus MixerInputRenderProc(void *refCon, AudioUnitRenderActionFlags *flags,
                              const AudioTimeStamp *timeStamp, uint32_t, uint32_t frames,
                              AudioBufferList *ioData)
{
    auto *mapper = static_cast<OVLAudioMixerMapper *>(refCon);
    return mapper->mixer->outputMixerCallback(flags, timeStamp, mapper->inputIndex, frames, ioData);
}

// Here the caller's bus number is taken as the mixer input index, so a bus at or above the number
// of inputs is answered as silence.
OSStatus MixerRenderProc(void *refCon, AudioUnitRenderActionFlags *flags,
                         const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                         AudioBufferList *ioData)
{
    return static_cast<OVLAudioMixer *>(refCon)->outputMixerCallback(flags, timeStamp, bus, frames,
                                                                      ioData);
}

// A step that fails returns null, and dropping m then runs the destructor on a half-built mixer,
// so the destructor has to cope with a missing mixer unit.
std::shared_ptr<OVLAudioMixer> OVLAudioMixer::create(uint32_t numInputs, uint32_t numOutputs,
                                                     uint32_t,
                                                     const AudioStreamBasicDescription &description)
{
    std::shared_ptr<OVLAudioMixer> m(new OVLAudioMixer);
    m->mNumInputs = numInputs;
    m->mNumOutputs = numOutputs;
    // The converters keep the address of their mapper as callback context, so this vector must not
    // be resized once a source has been attached.
    m->mInputMappers.assign(numInputs, {0, m.get()});
    m->mAudioSources.assign(numInputs, nullptr);
    // The flags start out false, meaning not ended. At least one is allocated, so a mixer without
    // inputs still has a valid array.
    m->mInputErrorArray = std::make_unique<std::atomic<bool>[]>(std::max<uint32_t>(numInputs, 1));
    m->mRenderBufferList = static_cast<AudioBufferList *>(
        std::calloc(1, AudioBufferListSize(kMaxRenderBuffers)));
    if (!m->mRenderBufferList)
        return nullptr;

    m->mOutputMixer =
        OVLAudioUnitUtils::openUnit(kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer);
    if (!m->mOutputMixer ||
        OVLAudioUnitUtils::setUpMatrixMixer(m->mOutputMixer.get(), numInputs, numOutputs) != 0)
        return nullptr;
    for (uint32_t i = 0; i < numInputs; ++i) {
        plat::AudioUnitRef owned = OVLAudioUnitUtils::openUnit(kAudioUnitType_FormatConverter,
                                                            kAudioUnitSubType_AUConverter);
        if (!owned)
            return nullptr;
        AudioUnit conv = owned.get();
        m->mInputConverters.push_back(std::move(owned));
        // The output side gets the mix format now; the input side waits for setAudioSource,
        // because it depends on the source. The matching mixer bus takes the same format, so the
        // two can be connected without another conversion.
        if (OVLAudioUnitUtils::setFormat(conv, kAudioUnitScope_Output, 0, description) != 0 ||
            plat::AudioUnitInitialize(conv) != 0 ||
            OVLAudioUnitUtils::setFormat(m->mOutputMixer.get(), kAudioUnitScope_Input, i,
                                         description) != 0)
            return nullptr;
    }
    // The mixer is initialized after all its bus formats are set, since they determine how many
    // channels the matrix has.
    if (OVLAudioUnitUtils::setFormat(m->mOutputMixer.get(), kAudioUnitScope_Output, 0,
                                     description) != 0 ||
        plat::AudioUnitInitialize(m->mOutputMixer.get()) != 0)
        return nullptr;
    OVLAudioUnitUtils::resetVolumesForMatrixMixer(m->mOutputMixer.get());
    // Kept because setAudioSource applies it again to a converter's output when it attaches a
    // source.
    m->mMixerDesc = description;
    return m;
}

OVLAudioMixer::~OVLAudioMixer()
{
    // The converters are declared after the mixer unit and so are destroyed before it.
    // Uninitializing the mixer first keeps it from being live while the units it pulls from go
    // away.
    if (mOutputMixer)
        plat::AudioUnitUninitialize(mOutputMixer.get());
    std::free(mRenderBufferList);
}

// ---- Sources and end policy -----------------------------------------------------------------------

OSStatus OVLAudioMixer::setAudioSource(OVLAudioSource *source, uint32_t input)
{
    if (input >= mNumInputs)
        return kAudioParamError;
    OSStatus status = 0;
    // Setting the source an input already has skips the rewiring and goes straight to clearing the
    // ended flag below, which lets a rewound source play again in the same slot.
    if (source != mAudioSources[input]) {
        mAudioSources[input] = source;
        if (!source) {
            status = setInputAtIndex(input, false);
        } else {
            AudioUnit conv = mInputConverters[input].get();
            // A failed attachment must not leave the source in the table, or audioSourceForInput
            // would report a source whose converter is not wired up.
            const auto fail = [&](OSStatus s) {
                mAudioSources[input] = nullptr;
                return s;
            };
            AudioStreamBasicDescription busFormat;
            uint32_t size = sizeof(busFormat);
            if (OSStatus s =
                    plat::AudioUnitGetProperty(mOutputMixer.get(), kAudioUnitProperty_StreamFormat,
                                               kAudioUnitScope_Input, input, &busFormat, &size))
                return fail(s);
            // The input is left disabled while its converter is rebuilt, so a failure further down
            // leaves it switched off as well as without a source.
            status = setInputAtIndex(input, true);
            setInputAtIndex(input, false);
            const uint32_t maxFrames = source->maxRequestFrames();
            const AudioStreamBasicDescription sourceFormat = source->audioDescription();
            mInputMappers[input] = {input, this};

            // The converter has to leave its initialized state before its input format and slice
            // limit change; it is initialized again once both are set.
            plat::AudioUnitUninitialize(conv);
            if (OSStatus s =
                    OVLAudioUnitUtils::setFormat(conv, kAudioUnitScope_Input, 0, sourceFormat))
                return fail(s);
            const AURenderCallbackStruct cb{&MixerInputRenderProc, &mInputMappers[input]};
            if (OSStatus s = plat::AudioUnitSetProperty(conv, kAudioUnitProperty_SetRenderCallback,
                                                        kAudioUnitScope_Input, 0, &cb, sizeof(cb)))
                return fail(s);
            // Half the source's largest request, kept within what a unit accepts.
            const uint32_t slice = std::clamp<uint32_t>(maxFrames / 2, 1, 65536);
            // A source limit of 1024 frames gives a slice of 512, a limit of 0 is raised to 1, and
            // 200000 is cut to 65536.
            if (OSStatus s = OVLAudioUnitUtils::setMaxRenderSlice(slice, conv))
                return fail(s);
            if (OSStatus s = plat::AudioUnitInitialize(conv))
                return fail(s);
            if (OSStatus s =
                    OVLAudioUnitUtils::setFormat(conv, kAudioUnitScope_Output, 0, mMixerDesc))
                return fail(s);
            // Output 0 of the converter feeds the mixer bus with the same number as the input, so
            // the mixer pulls the converter directly and needs no callback of its own.
            const AudioUnitConnection link{conv, 0, input};
            if (OSStatus s = plat::AudioUnitSetProperty(
                    mOutputMixer.get(), kAudioUnitProperty_MakeConnection, kAudioUnitScope_Global,
                    input, &link, sizeof(link)))
                return fail(s);
            setInputAtIndex(input, true);
            if (status != 0)
                mAudioSources[input] = nullptr;
        }
    }
    // With this policy a new or repeated source counts as not ended. A cleared input gets the same
    // value, which does no harm because outputMixerCallback skips inputs without a source.
    if (mStopWhenAllInputsFinish)
        mInputErrorArray[input].store(false);
    return status;
}

// Null means either an index out of range or an input without a source.
OVLAudioSource *OVLAudioMixer::audioSourceForInput(uint32_t input) const
{
    return input < mNumInputs ? mAudioSources[input] : nullptr;
}

void OVLAudioMixer::setStopWhenAllInputsFinish(bool stop)
{
    // Returning early keeps the ended flags of a mix in progress when the policy is set to the
    // value it already has.
    if (stop == mStopWhenAllInputsFinish)
        return;
    mStopWhenAllInputsFinish = stop;
    // Flags are also raised while the policy is off, so they are rebuilt here: inputs with a
    // source start as not ended, inputs without one as ended.
    if (stop) {
        for (uint32_t i = 0; i < mNumInputs; ++i)
            mInputErrorArray[i].store(mAudioSources[i] == nullptr);
    }
}

// ---- Volumes and levels ---------------------------------------------------------------------------

OSStatus OVLAudioMixer::setInputAtIndex(uint32_t input, bool enabled)
{
    return plat::AudioUnitSetParameter(mOutputMixer.get(), kMatrixMixerParam_Enable,
                                       kAudioUnitScope_Input, input, enabled ? 1.0f : 0.0f, 0);
}

// The exact comparison works because setInputAtIndex writes exactly 1.0 or 0.0. A failed query
// reads as disabled.
bool OVLAudioMixer::isInputAtIndexEnabled(uint32_t input)
{
    float v = 0;
    return plat::AudioUnitGetParameter(mOutputMixer.get(), kMatrixMixerParam_Enable,
                                       kAudioUnitScope_Input, input, &v) == 0 &&
           v == 1.0f;
}

// A matrix element holds the input channel in its upper 16 bits and the output channel in its
// lower 16. The value 0xFFFF in the upper half addresses the output channel as a whole, so these
// two calls set outputs 0 and 1.
OSStatus OVLAudioMixer::setVolume(float gain)
{
    setVolumeForElement(gain, 0xFFFF0000);
    return setVolumeForElement(gain, 0xFFFF0001);
}

OSStatus OVLAudioMixer::setVolumeForElement(float gain, AudioUnitElement element)
{
    return plat::AudioUnitSetParameter(mOutputMixer.get(), kMatrixMixerParam_Volume,
                                       kAudioUnitScope_Global, element, gain, 0);
}

OSStatus OVLAudioMixer::setVolumeForInput(float gain, uint32_t input)
{
    // Inputs are taken as stereo. Input 1 owns channels 2 and 3, which gives the elements
    // 0x0002FFFF and 0x0003FFFF; 0xFFFF in the lower half addresses the input channel as a whole.
    // The 64-bit type keeps the doubling from wrapping.
    const uint64_t right = 2 * uint64_t(input) + 1;
    if (right + 1 > UINT32_MAX)
        return 0;
    setVolumeForElement(gain, uint32_t((right - 1) << 16) | 0xFFFF);
    return setVolumeForElement(gain, uint32_t(right << 16) | 0xFFFF);
}

// Reads the left channel of the pair, which setVolumeForInput sets to the same gain as the right.
// A failed query gives 0, the same as a muted input.
float OVLAudioMixer::volumeForInput(uint32_t input)
{
    float v = 0;
    if (plat::AudioUnitGetParameter(mOutputMixer.get(), kMatrixMixerParam_Volume,
                                    kAudioUnitScope_Global, ((2 * input) << 16) | 0xFFFF, &v) != 0)
        return 0;
    return v;
}

float OVLAudioMixer::volumeForTrack(uint32_t) { return 0.0f; }

OSStatus OVLAudioMixer::setLevelsEnabled(bool enabled)
{
    const uint32_t on = enabled ? 1 : 0;
    return plat::AudioUnitSetProperty(mOutputMixer.get(), kAudioUnitProperty_MeteringMode,
                                      kAudioUnitScope_Output, 0, &on, sizeof(on));
}

bool OVLAudioMixer::levelsEnabled()
{
    uint32_t on = 0, size = sizeof(on);
    return plat::AudioUnitGetProperty(mOutputMixer.get(), kAudioUnitProperty_MeteringMode,
                                      kAudioUnitScope_Output, 0, &on, &size) == 0 &&
           on == 1;
}

float OVLAudioMixer::level(AudioUnitParameterID parameter, AudioUnitElement element)
{
    float db = 0;
    if (plat::AudioUnitGetParameter(mOutputMixer.get(), parameter, kAudioUnitScope_Output, element,
                                    &db))
        return 0;
    // Turns decibels into a linear level: -20 dB becomes 0.1 less the small offset, and -120 dB
    // comes out as 0.
    return float(std::pow(10.0, double(db) * 0.05) - 0.000001);
}

float OVLAudioMixer::leftPeakLevel() { return level(kMatrixMixerParam_PostPeakHoldLevel, 0); }
float OVLAudioMixer::rightPeakLevel() { return level(kMatrixMixerParam_PostPeakHoldLevel, 1); }
float OVLAudioMixer::leftOutputLevel() { return level(kMatrixMixerParam_PostAveragePower, 0); }
float OVLAudioMixer::rightOutputLevel() { return level(kMatrixMixerParam_PostAveragePower, 1); }

// ---- Rendering --------------------------------------------------------------------------------------

OSStatus OVLAudioMixer::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                     uint32_t *ioRenderFlags, const AudioTimeStamp *timeStamp,
                                     uint32_t busNumber, const void *)
{
    const OSStatus status = plat::AudioUnitRender(mOutputMixer.get(), ioRenderFlags, timeStamp,
                                                  busNumber, *ioFrames, ioData);
    // The status still goes back to the caller, so the end of the mix is seen even though the
    // block is filled with zeros.
    if (status != 0) {
        // An ended or failed mix hands out a silent block.
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            if (ioData->mBuffers[k].mData)
                std::memset(ioData->mBuffers[k].mData, 0, ioData->mBuffers[k].mDataByteSize);
    }
    return status;
}

OSStatus OVLAudioMixer::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                     uint32_t *ioRenderFlags, const AudioTimeStamp *timeStamp,
                                     const void *sender)
{
    return renderFrames(ioFrames, ioData, ioRenderFlags, timeStamp, 0, sender);
}

OSStatus OVLAudioMixer::setMaxRequestFrames(uint32_t frames)
{
    return OVLAudioUnitUtils::setMaxRenderSlice(frames, mOutputMixer.get());
}

// A failed query gives 0, which outputMixerCallback treats as no limit when this mixer is itself
// the source of another.
uint32_t OVLAudioMixer::maxRequestFrames()
{
    uint32_t frames = 0;
    return OVLAudioUnitUtils::getMaxRenderSlice(&frames, mOutputMixer.get()) == 0 ? frames : 0;
}

AudioStreamBasicDescription OVLAudioMixer::audioDescription()
{
    AudioStreamBasicDescription f{};
    uint32_t size = sizeof(f);
    plat::AudioUnitGetProperty(mOutputMixer.get(), kAudioUnitProperty_StreamFormat,
                               kAudioUnitScope_Output, 0, &f, &size);
    return f;
}

// Fills one block for an input, in as many requests as the source needs. A short source is padded
// with silence; the end of a source is either hidden behind that silence or passed up to stop the
// mix, depending on the end policy.
OSStatus OVLAudioMixer::outputMixerCallback(AudioUnitRenderActionFlags *flags,
                                            const AudioTimeStamp *timeStamp, uint32_t bus,
                                            uint32_t numFrames, AudioBufferList *ioData)
{
    OVLAudioSource *source = bus < mNumInputs ? mAudioSources[bus] : nullptr;
    if (!source) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    const uint32_t limit = source->maxRequestFrames();
    const uint32_t bytesPerFrame = source->audioDescription().mBytesPerFrame;
    if (numFrames == 0)
        return 0;
    if (ioData->mNumberBuffers > kMaxRenderBuffers)
        return kAudioParamError;

    AudioBufferList *list = mRenderBufferList;
    list->mNumberBuffers = ioData->mNumberBuffers;
    // A copy, because the time moves forward with the frames delivered while the caller's stamp
    // must stay as it is.
    AudioTimeStamp time = *timeStamp;
    uint32_t done = 0, bytesDelivered = 0;
    int emptyPulls = 0;
    OSStatus status = 0;
    for (;;) {
        // With a limit of 200, a block of 512 frames is asked for as 200, 200 and 112. At 4 bytes
        // per frame the second request writes at byte 800 and the third at byte 1600.
        const uint32_t chunk = limit ? std::min(limit, numFrames - done) : numFrames - done;
        // The pull writes straight into the converter's buffers, after what earlier pulls gave.
        for (uint32_t k = 0; k < list->mNumberBuffers; ++k) {
            list->mBuffers[k].mNumberChannels = ioData->mBuffers[k].mNumberChannels;
            list->mBuffers[k].mData =
                static_cast<uint8_t *>(ioData->mBuffers[k].mData) + size_t(done) * bytesPerFrame;
            // Pointers and sizes are set again for every request, since the source may have
            // changed the size to what it delivered.
            list->mBuffers[k].mDataByteSize = chunk * bytesPerFrame;
        }
        uint32_t frames = chunk;
        status = source->renderFrames(&frames, list, flags, &time, this);
        if (status != 0)
            break;
        done += frames;
        time.mSampleTime += frames;
        bytesDelivered += list->mBuffers[0].mDataByteSize;
        if (done >= numFrames)
            return 0;
        // The count covers consecutive empty answers; a request that brings frames sets it back to
        // 0. Without this bound a source that has run dry would keep the rendering thread in the
        // loop.
        if (frames == 0 && ++emptyPulls >= kMaxEmptyPulls)
            break;
        if (frames != 0)
            emptyPulls = 0;
    }
    // Silence after what was delivered.
    const uint32_t total = ioData->mBuffers[0].mDataByteSize;
    // If 200 of 512 frames of 4 bytes arrived, the 1248 bytes from byte 800 on are cleared. The
    // inner minimum keeps the unsigned subtraction from wrapping when a buffer is smaller than the
    // delivered part.
    if (total > bytesDelivered) {
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            std::memset(static_cast<uint8_t *>(ioData->mBuffers[k].mData) + size_t(done) * bytesPerFrame,
                        0, std::min(total - bytesDelivered,
                                    ioData->mBuffers[k].mDataByteSize -
                                        std::min(ioData->mBuffers[k].mDataByteSize,
                                                 done * bytesPerFrame)));
    }
    if (status == 0)
        return 0; // a source with nothing to give for now: silence for the rest of the block
    if (status == kOVLAudioEndOfStream) {
        // The flag is raised under both policies, but it is read just when all inputs have to
        // finish.
        mInputErrorArray[bus].store(true);
        if (mStopWhenAllInputsFinish) {
            for (uint32_t i = 0; i < mNumInputs; ++i) {
                // Another input with a source is still going, so this one counts as delivered,
                // with silence after its last frames, and the mix continues.
                if (i != bus && mAudioSources[i] && !mInputErrorArray[i].load())
                    return 0;
            }
        }
    }
    // Reached on an error, on the first end under the default policy, or on the last end under the
    // other. The whole block is cleared, and the status travels through the converter and mixer to
    // renderFrames.
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
        std::memset(ioData->mBuffers[k].mData, 0, ioData->mBuffers[k].mDataByteSize);
    return status;
}
