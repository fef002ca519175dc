/*
 * Implements what units have in common: bus formats, input sources, buffers, parameters, presets,
 * properties and the frame around rendering. A render call is checked, announced to the notifies
 * and handed to renderBus, or with bypass straight to the input; pullInput fetches a bus from
 * another unit's render or from a callback, so chains of units recurse through these two.
 * Configuration goes through setProperty, which uses getPropertyInfo to check scope, element and
 * writability before dispatching. mConfigLock serialises configuration, while render does not take
 * it. Initialising allocates the input buffers and must come before rendering.
 */
#include "AudioUnitBase.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <cmath>

namespace plat {

namespace {
// Lower bound for the input buffers: a slice limit of 512 still gets room for 4096 frames, while a
// limit of 8192 gets 8192.
constexpr uint32_t kMinCapacityFrames = 4096;
constexpr uint32_t kMaxBuses = 1024;

// Copies by assignment, so for object types such as QVariantMap or AUPreset out must point at a
// constructed object, not raw memory. Too small a buffer fails without writing anything; on
// success *ioSize becomes the exact size.
template <class T>
OSStatus copyOut(const T &value, void *out, uint32_t *ioSize)
{
    if (!out || !ioSize || *ioSize < sizeof(T))
        return kAudioParamError;
    *static_cast<T *>(out) = value;
    *ioSize = sizeof(T);
    return 0;
}

// Gives a view into the caller's memory, valid only during the call. A size larger than T is
// accepted; null data or a smaller size gives null, which callers turn into an error.
template <class T>
const T *valueIn(const void *data, uint32_t size)
{
    return (data && size >= sizeof(T)) ? static_cast<const T *>(data) : nullptr;
}
} // namespace

// Non-interleaved audio has one buffer per channel, interleaved audio one buffer for all channels:
// stereo gives 2 or 1.
uint32_t bufferCountOf(const AudioStreamBasicDescription &f)
{
    return (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? f.mChannelsPerFrame : 1;
}

// mBytesPerFrame already counts one buffer's share: 4 for non-interleaved float stereo, 8 for
// interleaved.
uint32_t bytesPerFramePerBuffer(const AudioStreamBasicDescription &f) { return f.mBytesPerFrame; }

bool isNativeFloat32(const AudioStreamBasicDescription &f)
{
    // The rate test is written as !(rate > 0) so that NaN fails as well as zero and negative
    // rates.
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat) ||
        (f.mFormatFlags & kAudioFormatFlagIsBigEndian) || f.mBitsPerChannel != 32 ||
        f.mChannelsPerFrame == 0 || f.mFramesPerPacket != 1 || !(f.mSampleRate > 0))
        return false;
    // The sizes must be exactly packed. Interleaved stereo needs 8 bytes per frame, and
    // non-interleaved needs 4 whatever the channel count, so padded layouts are refused.
    const uint32_t perBuffer = (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved)
                                   ? 4
                                   : 4 * f.mChannelsPerFrame;
    return f.mBytesPerFrame == perBuffer && f.mBytesPerPacket == perBuffer;
}

// Builds non-interleaved packed float. The byte sizes stay 4 for any channel count because they
// describe a single buffer.
AudioStreamBasicDescription canonicalUnitFormat(double sampleRate, uint32_t channels)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

AudioUnitBase::AudioUnitBase(AudioComponent component, uint32_t inputBuses, uint32_t outputBuses)
    : mComponent(component)
{
    // Every bus starts as 44.1 kHz stereo. The formats, sources and buffers of the inputs are
    // parallel vectors indexed by bus and must keep the same length; setElementCount keeps them
    // so.
    mInputFormats.assign(inputBuses, canonicalUnitFormat(44100, 2));
    mOutputFormats.assign(outputBuses, canonicalUnitFormat(44100, 2));
    // Each source is held by pointer, so growing the vector does not move the published object.
    for (uint32_t i = 0; i < inputBuses; ++i)
        mInputSources.push_back(std::make_unique<RTPublished<AUInputSource>>());
    mInputBuffers.resize(inputBuses);
}

AudioUnitBase::~AudioUnitBase() = default;

// Replaces the whole parameter table and sets the values to their defaults. A parameter's index in
// defs is also its index in mParamValues, and that index is what the parameter methods pass
// around.
void AudioUnitBase::defineParameters(const std::vector<ParameterDef> &defs)
{
    mParamDefs = defs;
    mParamValues = std::make_unique<std::atomic<float>[]>(defs.size());
    for (size_t i = 0; i < defs.size(); ++i)
        mParamValues[i].store(defs[i].defaultValue);
}

// ---- Life cycle ------------------------------------------------------------------------------------

OSStatus AudioUnitBase::initialize()
{
    std::lock_guard lock(mConfigLock);
    // Initialising twice succeeds without allocating again.
    if (isInitialized())
        return 0;
    // Fixed before the buffers are sized, and the limit that pullInput checks frame counts
    // against. That is why the slice limit cannot change while initialised.
    mCapacityFrames = std::max(mMaxFramesPerSlice, kMinCapacityFrames);
    for (uint32_t bus = 0; bus < inputBusCount(); ++bus)
        allocateInputBuffers(bus);
    // Runs after the input buffers exist. On failure the unit stays uninitialised and render keeps
    // refusing it.
    const OSStatus status = doInitialize();
    if (status != 0)
        return status;
    // Stored last, with release order, so that a thread which sees the flag through an acquire
    // load also sees the buffers and the work of doInitialize.
    mInitialized.store(true, std::memory_order_release);
    return 0;
}

OSStatus AudioUnitBase::uninitialize()
{
    std::lock_guard lock(mConfigLock);
    if (!isInitialized())
        return 0;
    // Cleared before the teardown, so render calls that begin afterwards are refused. It does not
    // wait for a render already under way.
    mInitialized.store(false, std::memory_order_release);
    doUninitialize();
    return 0;
}

OSStatus AudioUnitBase::reset(AudioUnitScope, AudioUnitElement) { return 0; }

// Lays out one block of storage for all buffers of the bus and an AudioBufferList that points into
// it. It replaces the old memory, so pointers from an earlier pullInput become invalid.
void AudioUnitBase::allocateInputBuffers(uint32_t bus)
{
    AUInputBuffers &b = mInputBuffers[bus];
    const AudioStreamBasicDescription &f = mInputFormats[bus];
    const uint32_t count = bufferCountOf(f);
    b.bytesPerFrame = bytesPerFramePerBuffer(f);
    // Rounds each buffer up to whole 64-byte blocks, counted in floats (16 per block). 4096 frames
    // of 4 bytes are 16384 bytes, so 256 blocks or 4096 floats; 4097 frames take 257 blocks or
    // 4112 floats.
    const size_t floatsPerBuffer = ((size_t(mCapacityFrames) * b.bytesPerFrame + 63) / 64) * 16;
    b.storage.assign(floatsPerBuffer * count);
    // Filled with zeros, so mDataByteSize is 0 until a pull sets it.
    b.listMemory.assign(AudioBufferListSize(count), 0);
    b.list = reinterpret_cast<AudioBufferList *>(b.listMemory.data());
    b.list->mNumberBuffers = count;
    for (uint32_t k = 0; k < count; ++k) {
        b.list->mBuffers[k].mNumberChannels =
            (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? 1 : f.mChannelsPerFrame;
        b.list->mBuffers[k].mData = b.storage.data() + k * floatsPerBuffer;
    }
}

// ---- Rendering ---------------------------------------------------------------------------------

OSStatus AudioUnitBase::render(AudioUnitRenderActionFlags *ioActionFlags,
                               const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                               AudioBufferList *ioData)
{
    // The checks down to the buffer loop return before any notify runs, and their errors are not
    // stored in mLastRenderError.
    if (!isInitialized())
        return kAudioUnitErr_Uninitialized;
    if (bus >= outputBusCount())
        return kAudioUnitErr_InvalidElement;
    if (!timeStamp || !ioData)
        return kAudioParamError;
    const AudioStreamBasicDescription &f = mOutputFormats[bus];
    const uint32_t count = bufferCountOf(f);
    // Computed in 64 bits so that a huge frame count cannot wrap; the result must still fit the
    // 32-bit mDataByteSize.
    const uint64_t needed = uint64_t(frames) * bytesPerFramePerBuffer(f);
    if (ioData->mNumberBuffers != count || needed > UINT32_MAX)
        return kAudioParamError;
    for (uint32_t k = 0; k < count; ++k) {
        // On entry mDataByteSize means the room available. A larger buffer is fine, and its size
        // is cut to the rendered bytes at the end.
        if (!ioData->mBuffers[k].mData || ioData->mBuffers[k].mDataByteSize < needed)
            return kAudioParamError;
    }

    AudioUnitRenderActionFlags flags = ioActionFlags ? *ioActionFlags : 0;
    for (const auto &slot : mNotifies) {
        const AURenderCallbackStruct n = slot.load();
        if (n.inputProc) {
            // Each notify gets its own copy of the flags, so what it changes there reaches neither
            // the other notifies nor the render.
            AudioUnitRenderActionFlags pre = flags | kAudioUnitRenderAction_PreRender;
            n.inputProc(n.inputProcRefCon, &pre, timeStamp, bus, frames, ioData);
        }
    }

    OSStatus status;
    // Bypass applies only to output bus 0 and only when its format equals that of input bus 0,
    // because the input is pulled straight into the caller's buffers without conversion. In all
    // other cases renderBus runs, even with bypass on.
    if (mBypass.load(std::memory_order_relaxed) && supportsBypass() && bus == 0 &&
        inputBusCount() > 0 && mInputFormats[0] == f) {
        bool silent = false;
        status = pullInputInto(0, *timeStamp, frames, ioData, &silent);
        // Passes the silence on, so that a unit downstream can treat this block as silent too.
        if (silent)
            flags |= kAudioUnitRenderAction_OutputIsSilence;
    } else {
        status = renderBus(&flags, *timeStamp, bus, frames, ioData);
    }
    if (status == 0) {
        for (uint32_t k = 0; k < count; ++k)
            ioData->mBuffers[k].mDataByteSize = uint32_t(needed);
    } else {
        // Keeps the latest failure; a later successful render does not clear it.
        mLastRenderError.store(status, std::memory_order_relaxed);
    }

    // These notifies also run after a failure, with the error bit added, so a PreRender call is
    // paired with a PostRender one as long as the slot is unchanged.
    for (const auto &slot : mNotifies) {
        const AURenderCallbackStruct n = slot.load();
        if (n.inputProc) {
            AudioUnitRenderActionFlags post = flags | kAudioUnitRenderAction_PostRender;
            if (status != 0)
                post |= kAudioUnitRenderAction_PostRenderError;
            n.inputProc(n.inputProcRefCon, &post, timeStamp, bus, frames, ioData);
        }
    }
    // The caller gets the render's flags, including silence, without the bits meant for the
    // notifies.
    if (ioActionFlags)
        *ioActionFlags = flags;
    return status;
}

bool AudioUnitBase::hasInputSource(uint32_t bus) const
{
    if (bus >= mInputSources.size())
        return false;
    const AUInputSource s = mInputSources[bus]->load();
    return s.sourceUnit || s.proc;
}

// Pulls a bus into buffers supplied by the caller, which must match the bus's format and have room
// for the frames. bus is not checked here. A connected unit takes precedence over a callback, and
// a bus with neither gives kAudioUnitErr_NoConnection.
OSStatus AudioUnitBase::pullInputInto(uint32_t bus, const AudioTimeStamp &timeStamp,
                                      uint32_t frames, AudioBufferList *data, bool *outSilent)
{
    // One load gives a single copy to work with, so the unit or callback, its bus and its refCon
    // stay the same set throughout this pull.
    const AUInputSource s = mInputSources[bus]->load();
    const uint32_t bytes = frames * bytesPerFramePerBuffer(mInputFormats[bus]);
    // Must precede the call: a source unit's render reads these sizes as the room available and
    // fails if they are too small.
    for (uint32_t k = 0; k < data->mNumberBuffers; ++k)
        data->mBuffers[k].mDataByteSize = bytes;
    AudioUnitRenderActionFlags flags = 0;
    OSStatus status;
    if (s.sourceUnit)
        status = s.sourceUnit->render(&flags, &timeStamp, s.sourceBus, frames, data);
    else if (s.proc)
        status = s.proc(s.refCon, &flags, &timeStamp, bus, frames, data);
    else
        return kAudioUnitErr_NoConnection;
    if (status != 0)
        return status;
    // A source that reports silence may leave anything in the buffers, so they are zeroed here and
    // readers need not look at the flag.
    const bool silent = flags & kAudioUnitRenderAction_OutputIsSilence;
    if (silent) {
        for (uint32_t k = 0; k < data->mNumberBuffers; ++k) {
            if (data->mBuffers[k].mData)
                std::memset(data->mBuffers[k].mData, 0, bytes);
        }
    }
    if (outSilent)
        *outSilent = silent;
    return 0;
}

// Pulls into the unit's own buffers. The returned list belongs to the unit and is overwritten by
// the next pull of the same bus.
OSStatus AudioUnitBase::pullInput(uint32_t bus, const AudioTimeStamp &timeStamp, uint32_t frames,
                                  AudioBufferList **outData)
{
    if (frames > mCapacityFrames)
        return kAudioUnitErr_TooManyFramesToProcess;
    AUInputBuffers &b = mInputBuffers[bus];
    // Recovers the per-buffer distance chosen in allocateInputBuffers: 8192 floats in 2 buffers
    // give a stride of 4096.
    const size_t stride = b.list->mNumberBuffers ? b.storage.size() / b.list->mNumberBuffers : 0;
    // The data pointers are set again for every pull, so a source that replaced them last time
    // does not affect this one.
    for (uint32_t k = 0; k < b.list->mNumberBuffers; ++k)
        b.list->mBuffers[k].mData = b.storage.data() + k * stride;
    *outData = b.list;
    return pullInputInto(bus, timeStamp, frames, b.list);
}

OSStatus AudioUnitBase::addRenderNotify(AURenderCallback proc, void *refCon)
{
    if (!proc)
        return kAudioParamError;
    // The whole table is searched for the same pair before a free slot is used, since removals can
    // leave gaps ahead of an existing entry. A repeated pair succeeds without a second entry.
    for (auto &slot : mNotifies) {
        const AURenderCallbackStruct n = slot.load();
        if (n.inputProc == proc && n.inputProcRefCon == refCon)
            return 0;
    }
    for (auto &slot : mNotifies) {
        if (!slot.load().inputProc) {
            slot.store({proc, refCon});
            return 0;
        }
    }
    // All slots are taken. The table has a fixed size, so render can walk it without allocation or
    // a lock.
    return kAudioMemFullError;
}

OSStatus AudioUnitBase::removeRenderNotify(AURenderCallback proc, void *refCon)
{
    for (auto &slot : mNotifies) {
        const AURenderCallbackStruct n = slot.load();
        // Both proc and refCon must match, so one function can be registered several times with
        // different contexts. A pair that is not found is an error.
        if (n.inputProc == proc && n.inputProcRefCon == refCon) {
            slot.store({nullptr, nullptr});
            return 0;
        }
    }
    return kAudioParamError;
}

// ---- Formats and elements ------------------------------------------------------------------------

OSStatus AudioUnitBase::validateFormat(AudioUnitScope, AudioUnitElement,
                                       const AudioStreamBasicDescription &format)
{
    return isNativeFloat32(format) ? 0 : kAudioUnitErr_FormatNotSupported;
}

// Validates, stores the format and then lets the unit react through formatChanged, undoing
// everything if it refuses. An identical format succeeds early, even on an initialised unit that
// allows no changes.
OSStatus AudioUnitBase::setStreamFormat(AudioUnitScope scope, AudioUnitElement element,
                                        const AudioStreamBasicDescription &format)
{
    std::vector<AudioStreamBasicDescription> *formats;
    if (scope == kAudioUnitScope_Input)
        formats = &mInputFormats;
    else if (scope == kAudioUnitScope_Output)
        formats = &mOutputFormats;
    else
        return kAudioUnitErr_InvalidScope;
    if (element >= formats->size())
        return kAudioUnitErr_InvalidElement;
    if (OSStatus s = validateFormat(scope, element, format))
        return s;
    std::lock_guard lock(mConfigLock);
    if ((*formats)[element] == format)
        return 0;
    if (isInitialized() && !allowsFormatChangeWhileInitialized(scope))
        return kAudioUnitErr_Initialized;
    const AudioStreamBasicDescription old = (*formats)[element];
    (*formats)[element] = format;
    // Buffer count and size depend on the format, so an initialised unit needs new input buffers
    // before formatChanged. Otherwise initialize allocates them later.
    if (isInitialized() && scope == kAudioUnitScope_Input)
        allocateInputBuffers(element);
    OSStatus status = formatChanged(scope, element);
    // Puts back the old format and buffers, then calls formatChanged again so that whatever the
    // unit derived from the format follows. The first error is the one returned.
    if (status != 0) {
        (*formats)[element] = old;
        if (isInitialized() && scope == kAudioUnitScope_Input)
            allocateInputBuffers(element);
        formatChanged(scope, element);
    }
    return status;
}

OSStatus AudioUnitBase::setElementCount(AudioUnitScope scope, uint32_t count)
{
    if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output)
        return kAudioUnitErr_InvalidScope;
    std::lock_guard lock(mConfigLock);
    auto &formats = scope == kAudioUnitScope_Input ? mInputFormats : mOutputFormats;
    // Asking for the present count succeeds even where changes are not allowed or the unit is
    // initialised.
    if (formats.size() == count)
        return 0;
    if (!allowsElementCountChange(scope))
        return kAudioUnitErr_PropertyNotWritable;
    if (isInitialized())
        return kAudioUnitErr_Initialized;
    if (count > kMaxBuses)
        return kAudioUnitErr_InvalidPropertyValue;
    const double rate = formats.empty() ? 44100 : formats[0].mSampleRate;
    // New buses take the sample rate of bus 0, or 44100 if there was none, and are stereo.
    // Existing buses keep their formats.
    formats.resize(count, canonicalUnitFormat(rate, 2));
    if (scope == kAudioUnitScope_Input) {
        // Growing is done by hand because resize would add null pointers, which hasInputSource and
        // pullInputInto would follow. The resize below therefore only shortens the list.
        while (mInputSources.size() < count)
            mInputSources.push_back(std::make_unique<RTPublished<AUInputSource>>());
        mInputSources.resize(count);
        mInputBuffers.resize(count);
    }
    elementCountChanged();
    return 0;
}

// Replaces the bus's whole source, so setting a callback drops a connection and the other way
// round. An empty source disconnects the bus.
OSStatus AudioUnitBase::setInputSource(uint32_t bus, const AUInputSource &source)
{
    if (bus >= mInputSources.size())
        return kAudioUnitErr_InvalidElement;
    mInputSources[bus]->store(source);
    return 0;
}

// ---- Class info and presets ----------------------------------------------------------------------

QByteArray AudioUnitBase::saveState() const
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s.setFloatingPointPrecision(QDataStream::SinglePrecision);
    // Each parameter takes 8 bytes, a 32-bit id and a 32-bit float, both little-endian; three
    // parameters give 24 bytes. The format has no header or count.
    for (size_t i = 0; i < mParamDefs.size(); ++i)
        s << quint32(mParamDefs[i].id) << parameterValue(i);
    return out;
}

// Reads the id and value pairs written by saveState. Unknown ids and non-finite values are
// skipped, values are clamped to the present range, and parameters not mentioned keep their value.
// Empty state is valid and changes nothing.
OSStatus AudioUnitBase::restoreState(const QByteArray &state)
{
    if (state.size() % 8 != 0)
        return kAudioUnitErr_InvalidPropertyValue;
    QDataStream s(state);
    s.setByteOrder(QDataStream::LittleEndian);
    s.setFloatingPointPrecision(QDataStream::SinglePrecision);
    while (!s.atEnd()) {
        quint32 id;
        float value;
        s >> id >> value;
        for (size_t i = 0; i < mParamDefs.size(); ++i) {
            if (mParamDefs[i].id == id && std::isfinite(value)) {
                setParameterValue(i, std::clamp(value, mParamDefs[i].minValue,
                                                mParamDefs[i].maxValue));
                // Called after the value is stored, as in setParameter, so the unit can update
                // what it derives from it.
                parameterChanged(i);
            }
        }
    }
    return 0;
}

QVariantMap AudioUnitBase::classInfo() const
{
    const AudioComponentDescription &d = description();
    return {{kAUPresetVersionKey, qint64(mComponent->version)},
            {kAUPresetTypeKey, qint64(d.componentType)},
            {kAUPresetSubtypeKey, qint64(d.componentSubType)},
            {kAUPresetManufacturerKey, qint64(d.componentManufacturer)},
            {kAUPresetNameKey, mPreset.presetName},
            {kAUPresetDataKey, saveState()}};
}

// Accepts only state saved by the same type, subtype and manufacturer; a missing code fails
// conversion and is refused as well. The version is not compared. Called with mConfigLock held.
OSStatus AudioUnitBase::setClassInfo(const QVariantMap &info)
{
    const AudioComponentDescription &d = description();
    bool ok1 = false, ok2 = false, ok3 = false;
    const qint64 type = info.value(kAUPresetTypeKey).toLongLong(&ok1);
    const qint64 subtype = info.value(kAUPresetSubtypeKey).toLongLong(&ok2);
    const qint64 maker = info.value(kAUPresetManufacturerKey).toLongLong(&ok3);
    if (!ok1 || !ok2 || !ok3 || type != qint64(d.componentType) ||
        subtype != qint64(d.componentSubType) || maker != qint64(d.componentManufacturer))
        return kAudioUnitErr_InvalidPropertyValue;
    if (info.contains(kAUPresetDataKey)) {
        // Restored before the name is taken, so a rejected state leaves the current preset name
        // alone.
        if (OSStatus s = restoreState(info.value(kAUPresetDataKey).toByteArray()))
            return s;
    }
    if (info.contains(kAUPresetNameKey))
        mPreset = {-1, info.value(kAUPresetNameKey).toString()};
    return 0;
}

OSStatus AudioUnitBase::setPreset(const AUPreset &preset)
{
    // A negative number is a user preset: only its number and name are recorded, and no parameter
    // changes.
    if (preset.presetNumber < 0) {
        mPreset = preset;
        return 0;
    }
    for (const AUPreset &p : factoryPresets()) {
        if (p.presetNumber == preset.presetNumber) {
            if (OSStatus s = applyFactoryPreset(p.presetNumber))
                return s;
            // Stores the unit's own entry, so the name comes from the factory list and not from
            // the caller.
            mPreset = p;
            return 0;
        }
    }
    return kAudioUnitErr_InvalidPropertyValue;
}

// ---- Properties ------------------------------------------------------------------------------------

OSStatus AudioUnitBase::getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                        AudioUnitElement element, uint32_t *outSize,
                                        bool *outWritable)
{
    uint32_t size = 0;
    bool writable = false;
    switch (id) {
    case kAudioUnitProperty_ClassInfo:
        size = sizeof(QVariantMap);
        writable = true;
        break;
    case kAudioUnitProperty_MakeConnection:
    case kAudioUnitProperty_SetRenderCallback:
        // Element = input bus; callers name it in the input or the global scope.
        if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        if (element >= inputBusCount())
            return kAudioUnitErr_InvalidElement;
        size = id == kAudioUnitProperty_MakeConnection ? sizeof(AudioUnitConnection)
                                                       : sizeof(AURenderCallbackStruct);
        writable = true;
        break;
    case kAudioUnitProperty_SampleRate:
    case kAudioUnitProperty_StreamFormat: {
        if (scope != kAudioUnitScope_Input && scope != kAudioUnitScope_Output)
            return kAudioUnitErr_InvalidScope;
        if (element >= (scope == kAudioUnitScope_Input ? inputBusCount() : outputBusCount()))
            return kAudioUnitErr_InvalidElement;
        size = id == kAudioUnitProperty_SampleRate ? sizeof(double)
                                                   : sizeof(AudioStreamBasicDescription);
        writable = true;
        break;
    }
    case kAudioUnitProperty_ParameterList:
        // 4 bytes per id, so five parameters give 20. Other scopes have no parameters and report
        // size 0 without an error.
        size = scope == kAudioUnitScope_Global ? uint32_t(mParamDefs.size() * 4) : 0;
        break;
    case kAudioUnitProperty_ParameterInfo: {
        // element carries a parameter id here, not a bus number.
        if (scope != kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        bool found = false;
        for (const auto &d : mParamDefs)
            found = found || d.id == element;
        if (!found)
            return kAudioUnitErr_InvalidParameter;
        size = sizeof(AudioUnitParameterInfo);
        break;
    }
    case kAudioUnitProperty_ElementCount:
        size = sizeof(uint32_t);
        writable = allowsElementCountChange(scope);
        break;
    case kAudioUnitProperty_Latency:
    case kAudioUnitProperty_TailTime:
        size = sizeof(double);
        break;
    case kAudioUnitProperty_MaximumFramesPerSlice:
        size = sizeof(uint32_t);
        writable = true;
        break;
    case kAudioUnitProperty_BypassEffect:
        if (!supportsBypass())
            return kAudioUnitErr_InvalidProperty;
        size = sizeof(uint32_t);
        writable = true;
        break;
    case kAudioUnitProperty_LastRenderError:
        size = sizeof(OSStatus);
        break;
    case kAudioUnitProperty_FactoryPresets:
        size = sizeof(AUPresetList);
        break;
    case kAudioUnitProperty_CurrentPreset:
    case kAudioUnitProperty_PresentPreset:
        size = sizeof(AUPreset);
        writable = true;
        break;
    default:
        // Ids not handled here go to the unit's own hook, which fills in the outputs itself.
        return getExtraPropertyInfo(id, scope, element, outSize, outWritable);
    }
    if (outSize)
        *outSize = size;
    if (outWritable)
        *outWritable = writable;
    return 0;
}

OSStatus AudioUnitBase::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                    AudioUnitElement element, void *outData, uint32_t *ioSize)
{
    uint32_t size = 0;
    bool writable = false;
    if (OSStatus s = getPropertyInfo(id, scope, element, &size, &writable))
        return s;
    switch (id) {
    case kAudioUnitProperty_ClassInfo: {
        // Keeps the preset name from changing while it is copied, as setting class info or a
        // preset takes the same lock.
        std::lock_guard lock(mConfigLock);
        return copyOut(classInfo(), outData, ioSize);
    }
    case kAudioUnitProperty_MakeConnection: {
        const AUInputSource s = mInputSources[element]->load();
        // A bus fed by a callback reads back as a connection with a null source unit, and likewise
        // a connected bus reads back as a null callback.
        return copyOut(AudioUnitConnection{s.sourceUnit, s.sourceBus, element}, outData, ioSize);
    }
    case kAudioUnitProperty_SetRenderCallback: {
        const AUInputSource s = mInputSources[element]->load();
        return copyOut(AURenderCallbackStruct{s.proc, s.refCon}, outData, ioSize);
    }
    case kAudioUnitProperty_SampleRate:
        return copyOut(scope == kAudioUnitScope_Input ? mInputFormats[element].mSampleRate
                                                      : mOutputFormats[element].mSampleRate,
                       outData, ioSize);
    case kAudioUnitProperty_StreamFormat:
        return copyOut(scope == kAudioUnitScope_Input ? mInputFormats[element]
                                                      : mOutputFormats[element],
                       outData, ioSize);
    case kAudioUnitProperty_ParameterList: {
        // An empty list needs no output buffer, but the size pointer is always required.
        if (!ioSize || (size && (!outData || *ioSize < size)))
            return kAudioParamError;
        for (size_t i = 0; i < size / 4; ++i)
            static_cast<AudioUnitParameterID *>(outData)[i] = mParamDefs[i].id;
        *ioSize = size;
        return 0;
    }
    case kAudioUnitProperty_ParameterInfo: {
        for (const auto &d : mParamDefs) {
            if (d.id != element)
                continue;
            AudioUnitParameterInfo info{};
            // info starts zeroed and at most 63 bytes are copied, so a longer name is cut and
            // still ends in a zero.
            std::strncpy(info.name, d.name, sizeof(info.name) - 1);
            info.unit = d.unit;
            info.minValue = d.minValue;
            info.maxValue = d.maxValue;
            info.defaultValue = d.defaultValue;
            info.flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;
            return copyOut(info, outData, ioSize);
        }
        return kAudioUnitErr_InvalidParameter;
    }
    case kAudioUnitProperty_ElementCount:
        // Scopes other than input and output report a single element.
        return copyOut(scope == kAudioUnitScope_Input    ? inputBusCount()
                       : scope == kAudioUnitScope_Output ? outputBusCount()
                                                         : 1u,
                       outData, ioSize);
    case kAudioUnitProperty_Latency:
        return copyOut(latencySeconds(), outData, ioSize);
    case kAudioUnitProperty_TailTime:
        return copyOut(tailTimeSeconds(), outData, ioSize);
    case kAudioUnitProperty_MaximumFramesPerSlice:
        return copyOut(mMaxFramesPerSlice, outData, ioSize);
    case kAudioUnitProperty_BypassEffect:
        return copyOut(mBypass.load(), outData, ioSize);
    case kAudioUnitProperty_LastRenderError:
        return copyOut(mLastRenderError.load(), outData, ioSize);
    case kAudioUnitProperty_FactoryPresets:
        return copyOut(factoryPresets(), outData, ioSize);
    case kAudioUnitProperty_CurrentPreset:
    case kAudioUnitProperty_PresentPreset: {
        std::lock_guard lock(mConfigLock);
        return copyOut(mPreset, outData, ioSize);
    }
    default:
        return getExtraProperty(id, scope, element, outData, ioSize);
    }
}

// The input bus takes the source unit's output format first, then the source.
OSStatus AudioUnitBase::makeConnection(AudioUnitElement element, const AudioUnitConnection &c)
{
    // A null source skips the format step, so disconnecting keeps the bus's present format.
    if (c.sourceAudioUnit) {
        AudioStreamBasicDescription sourceFormat;
        uint32_t n = sizeof(sourceFormat);
        if (OSStatus s = c.sourceAudioUnit->getProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output,
                                                        c.sourceOutputNumber, &sourceFormat, &n))
            return s;
        // An equal format is not set again. If the unit refuses a differing one, the old source
        // stays in place.
        if (!(sourceFormat == mInputFormats[element])) {
            if (OSStatus s = setStreamFormat(kAudioUnitScope_Input, element, sourceFormat))
                return s;
        }
    }
    // The bus is element, already range-checked by getPropertyInfo; destInputNumber is not
    // consulted.
    return setInputSource(element, {c.sourceAudioUnit, c.sourceOutputNumber, nullptr, nullptr});
}

// Changes only while uninitialized; setting the same value is always allowed.
OSStatus AudioUnitBase::setMaxFramesPerSlice(uint32_t frames)
{
    std::lock_guard lock(mConfigLock);
    if (frames == mMaxFramesPerSlice)
        return 0;
    if (isInitialized())
        return kAudioUnitErr_Initialized;
    mMaxFramesPerSlice = frames;
    return 0;
}

OSStatus AudioUnitBase::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                    AudioUnitElement element, const void *data, uint32_t size)
{
    uint32_t expected = 0;
    bool writable = false;
    if (OSStatus s = getPropertyInfo(id, scope, element, &expected, &writable))
        return s;
    if (!writable)
        return kAudioUnitErr_PropertyNotWritable;
    switch (id) {
    case kAudioUnitProperty_ClassInfo: {
        const auto *info = valueIn<QVariantMap>(data, size);
        if (!info)
            return kAudioParamError;
        // setClassInfo relies on this lock and does not take it itself. std::mutex is not
        // recursive, so code it reaches must not lock mConfigLock again.
        std::lock_guard lock(mConfigLock);
        return setClassInfo(*info);
    }
    case kAudioUnitProperty_MakeConnection: {
        const auto *c = valueIn<AudioUnitConnection>(data, size);
        return c ? makeConnection(element, *c) : kAudioParamError;
    }
    case kAudioUnitProperty_SetRenderCallback: {
        const auto *cb = valueIn<AURenderCallbackStruct>(data, size);
        if (!cb)
            return kAudioParamError;
        // A null inputProc is accepted and leaves the bus without a source.
        return setInputSource(element, {nullptr, 0, cb->inputProc, cb->inputProcRefCon});
    }
    case kAudioUnitProperty_SampleRate: {
        const auto *rate = valueIn<double>(data, size);
        if (!rate || !(*rate > 0))
            return kAudioParamError;
        AudioStreamBasicDescription f = scope == kAudioUnitScope_Input ? mInputFormats[element]
                                                                       : mOutputFormats[element];
        // Changes only the rate and then goes through setStreamFormat, so the same validation,
        // initialised check and rollback apply.
        f.mSampleRate = *rate;
        return setStreamFormat(scope, element, f);
    }
    case kAudioUnitProperty_StreamFormat: {
        const auto *f = valueIn<AudioStreamBasicDescription>(data, size);
        return f ? setStreamFormat(scope, element, *f) : kAudioParamError;
    }
    case kAudioUnitProperty_ElementCount: {
        const auto *n = valueIn<uint32_t>(data, size);
        return n ? setElementCount(scope, *n) : kAudioParamError;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        const auto *n = valueIn<uint32_t>(data, size);
        // Accepts 1 to 1048576 frames.
        if (!n || *n == 0 || *n > (1u << 20))
            return kAudioUnitErr_InvalidPropertyValue;
        return setMaxFramesPerSlice(*n);
    }
    case kAudioUnitProperty_BypassEffect: {
        const auto *n = valueIn<uint32_t>(data, size);
        if (!n)
            return kAudioParamError;
        // Any non-zero value is stored as 1, which is also what a read returns.
        mBypass.store(*n ? 1 : 0);
        return 0;
    }
    case kAudioUnitProperty_CurrentPreset:
    case kAudioUnitProperty_PresentPreset: {
        const auto *p = valueIn<AUPreset>(data, size);
        if (!p)
            return kAudioParamError;
        std::lock_guard lock(mConfigLock);
        return setPreset(*p);
    }
    default:
        return setExtraProperty(id, scope, element, data, size);
    }
}

// ---- Parameters ------------------------------------------------------------------------------------

OSStatus AudioUnitBase::getParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                     AudioUnitElement element, float *outValue)
{
    // The base keeps its parameters in the global scope at element 0 only; other addresses fail
    // before the id is looked up.
    if (scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
    if (element != 0)
        return kAudioUnitErr_InvalidElement;
    // A linear search over a table that defineParameters fills, without lock or allocation, so it
    // can run on a rendering thread.
    for (size_t i = 0; i < mParamDefs.size(); ++i) {
        if (mParamDefs[i].id == id) {
            if (!outValue)
                return kAudioParamError;
            *outValue = parameterValue(i);
            return 0;
        }
    }
    return kAudioUnitErr_InvalidParameter;
}

OSStatus AudioUnitBase::setParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                     AudioUnitElement element, float value)
{
    if (scope != kAudioUnitScope_Global)
        return kAudioUnitErr_InvalidScope;
    if (element != 0)
        return kAudioUnitErr_InvalidElement;
    for (size_t i = 0; i < mParamDefs.size(); ++i) {
        if (mParamDefs[i].id == id) {
            // Refused before clamping because std::clamp would let NaN through. Infinity is
            // rejected too, not turned into the limit.
            if (!std::isfinite(value))
                return kAudioUnitErr_InvalidPropertyValue;
            // Out-of-range values are clamped and reported as success: with a range of 0.25 to 4,
            // setting 10 stores 4.
            setParameterValue(i, std::clamp(value, mParamDefs[i].minValue, mParamDefs[i].maxValue));
            parameterChanged(i);
            return 0;
        }
    }
    return kAudioUnitErr_InvalidParameter;
}

} // namespace plat
