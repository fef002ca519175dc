/*
 * Connects a unit to an audio device: element 0 plays what the unit's input supplies, and element
 * 1 delivers captured audio. Initialising creates one I/O stream per enabled direction, and
 * starting lets the streams call back on their own threads. For playback, outputProc() pulls the
 * client's audio into the device buffers. For capture, inputProc() notifies the client, which
 * calls back into renderBus() to fetch the frames. Directions and channel map must be chosen
 * before initialisation, while device and volume can also change afterwards.
 */
#include "HALOutputUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat {

HALOutputUnit::HALOutputUnit(AudioComponent component, bool followsDefaultOutput)
    : AudioUnitBase(component, 2, 2), mFollowsDefault(followsDefaultOutput)
{
    AudioDeviceID device = 0;
    if (defaultOutputDevice(device) == 0)
        mDevice = device;
    // The formats are read from mDevice, so the device has to be chosen first. The listener is
    // added last, when the state its callback works on has been set up.
    refreshDeviceFormats();
    if (mFollowsDefault)
        addHardwarePropertyListener(kAudioHardwarePropertyDefaultOutputDevice, &defaultOutputChanged,
                                    this);
}

HALOutputUnit::~HALOutputUnit()
{
    // The listener goes before the streams do, because its callback reaches them through
    // setCurrentDevice(). Removal names the same property, function and client pointer that were
    // registered.
    if (mFollowsDefault)
        removeHardwarePropertyListener(kAudioHardwarePropertyDefaultOutputDevice,
                                       &defaultOutputChanged, this);
    closeStreams();
}

// The device side of each element shows the current device's own format.
void HALOutputUnit::refreshDeviceFormats()
{
    AudioStreamBasicDescription f;
    for (uint32_t element : {0u, 1u}) {
        const bool isInput = element == 1;
        // A device without this direction, or with a format other than native 32-bit float, leaves
        // the element's previous format in place.
        if (deviceStreamFormat(mDevice, isInput, f) == 0 && isNativeFloat32(f)) {
            const AudioUnitScope scope = isInput ? kAudioUnitScope_Input : kAudioUnitScope_Output;
            // The qualified call goes straight to the base implementation. The scope is the side
            // facing the device: output for element 0, input for element 1.
            AudioUnitBase::setProperty(kAudioUnitProperty_StreamFormat, scope, element, &f, sizeof(f));
        }
    }
}

OSStatus HALOutputUnit::validateFormat(AudioUnitScope, AudioUnitElement,
                                       const AudioStreamBasicDescription &format)
{
    // The same rule holds on both sides of both elements, so clients have to supply and accept
    // native 32-bit float.
    return isNativeFloat32(format) ? 0 : kAudioUnitErr_FormatNotSupported;
}

// Creates the streams without starting them. Each takes its format from the side facing the
// client: the input of element 0 for playback, the output of element 1 for capture.
OSStatus HALOutputUnit::doInitialize()
{
    if (mPlaybackEnabled) {
        IOStreamConfig c;
        c.device = mDevice;
        c.isInput = false;
        c.format = inputFormat(0);
        // The stream is sized for at least 4096 frames: a slice limit of 512 still gives 4096,
        // while 8192 stays 8192.
        c.maxFrames = std::max<uint32_t>(maxFramesPerSlice(), 4096);
        c.outputProc = &outputProc;
        c.refCon = this;
        if (OSStatus s = ioStreamCreate(c, &mOutput))
            return s;
        // The volume may have been set before any stream existed, so the stored value is applied
        // to the new one.
        ioStreamSetVolume(mOutput, mVolume.load());
    }
    if (mCaptureEnabled) {
        IOStreamConfig c;
        c.device = mDevice;
        c.isInput = true;
        c.format = outputFormat(1);
        // The map is handed over when the stream is created, which is why setExtraProperty()
        // refuses a new one while the unit is initialised.
        c.channelMap = mChannelMap;
        c.maxFrames = std::max<uint32_t>(maxFramesPerSlice(), 4096);
        c.inputProc = &inputProc;
        c.refCon = this;
        if (OSStatus s = ioStreamCreate(c, &mInput)) {
            // Initialisation succeeds or fails as a whole, so a playback stream created above is
            // disposed of as well.
            closeStreams();
            return s;
        }
    }
    return 0;
}

void HALOutputUnit::doUninitialize()
{
    closeStreams();
    mRunning.store(false);
}

void HALOutputUnit::closeStreams()
{
    ioStreamDispose(mOutput);
    ioStreamDispose(mInput);
    // Other methods take a null pointer to mean that the direction has no stream, so both must be
    // cleared once disposed of.
    mOutput = mInput = nullptr;
}

OSStatus HALOutputUnit::startOutput()
{
    if (!isInitialized())
        return kAudioUnitErr_Uninitialized;
    // A direction that wasn't enabled has no stream and is skipped. The running flag is set after
    // the streams that do exist have started.
    if (mOutput)
        if (OSStatus s = ioStreamStart(mOutput))
            return s;
    if (mInput)
        if (OSStatus s = ioStreamStart(mInput))
            return s;
    mRunning.store(true);
    return 0;
}

OSStatus HALOutputUnit::stopOutput()
{
    // A failure to stop playback doesn't keep capture from being stopped. The first error is the
    // one returned, and the running flag is cleared either way.
    OSStatus first = 0;
    if (mOutput)
        first = ioStreamStop(mOutput);
    if (mInput)
        if (OSStatus s = ioStreamStop(mInput); s && !first)
            first = s;
    mRunning.store(false);
    return first;
}

// Runs on the output stream's I/O thread.
OSStatus HALOutputUnit::outputProc(void *refCon, IOStream *, const AudioTimeStamp *time,
                                   uint32_t frames, AudioBufferList *ioData)
{
    auto *u = static_cast<HALOutputUnit *>(refCon);
    // With nothing connected the device gets zeros and a success code, so a unit may be started
    // before its source is attached.
    if (!u->hasInputSource(0)) {
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            std::memset(ioData->mBuffers[k].mData, 0, ioData->mBuffers[k].mDataByteSize);
        return 0;
    }
    // The source writes directly into the stream's buffers. An error is both recorded on the unit
    // and returned to the stream, as there is no client call here to hand it to.
    const OSStatus s = u->pullInputInto(0, *time, frames, ioData);
    if (s != 0)
        u->noteRenderError(s);
    return s;
}

// Runs on the input stream's I/O thread.
OSStatus HALOutputUnit::inputProc(void *refCon, IOStream *stream, const AudioTimeStamp *time,
                                  uint32_t frames)
{
    auto *u = static_cast<HALOutputUnit *>(refCon);
    // The callback is loaded once into a local, so the function and its refCon come from the same
    // setting even if the client replaces it meanwhile.
    const AURenderCallbackStruct cb = u->mInputCallbackPublished.load();
    if (!cb.inputProc)
        return 0;
    // The stream is published just for the duration of the callback. renderBus() finds it there
    // when the client renders bus 1, and once it is cleared such a render is refused.
    u->mRenderingInput.store(stream);
    u->mInputFrames.store(frames);
    AudioUnitRenderActionFlags flags = 0;
    // The buffer list is null because this call only announces the frames; the client supplies its
    // own buffers when it renders.
    cb.inputProc(cb.inputProcRefCon, &flags, time, 1, frames, nullptr);
    u->mRenderingInput.store(nullptr);
    return 0;
}

// Inside the input callback: the captured frames in the client format.
OSStatus HALOutputUnit::renderBus(AudioUnitRenderActionFlags *, const AudioTimeStamp &, uint32_t bus,
                                  uint32_t frames, AudioBufferList *out)
{
    IOStream *stream = mRenderingInput.load();
    // Only element 1 can be rendered, and only while inputProc() is on the stack. Playback doesn't
    // come this way, as outputProc() pulls its input itself.
    if (bus != 1 || !stream)
        return kAudioUnitErr_CannotDoInCurrentContext;
    return ioStreamRender(stream, frames, out);
}

OSStatus HALOutputUnit::defaultOutputChanged(uint32_t, void *clientData)
{
    auto *u = static_cast<HALOutputUnit *>(clientData);
    AudioDeviceID device = 0;
    // Zero is filtered out because setCurrentDevice() would take it as a request to look up a
    // default device.
    if (defaultOutputDevice(device) == 0 && device != 0)
        u->setCurrentDevice(device);
    return 0;
}

OSStatus HALOutputUnit::setCurrentDevice(AudioDeviceID device)
{
    // Device 0 stands for the system default: the default input for a unit that only captures,
    // otherwise the default output. It is resolved before the lock is taken.
    if (device == 0) {
        const OSStatus s = mCaptureEnabled && !mPlaybackEnabled ? defaultInputDevice(device)
                                                                : defaultOutputDevice(device);
        if (s != 0)
            return s;
    }
    std::lock_guard lock(mConfigLock);
    // An existing stream is moved first and mDevice is updated afterwards, so a failed move leaves
    // the recorded device unchanged.
    if (IOStream *stream = mPlaybackEnabled ? mOutput : mInput) {
        if (OSStatus s = ioStreamSetDevice(stream, device))
            return s;
    }
    mDevice = device;
    return 0;
}

// ---- Properties and parameters ----------------------------------------------------------------------

OSStatus HALOutputUnit::getExtraPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope,
                                             AudioUnitElement element, uint32_t *outSize,
                                             bool *outWritable)
{
    // Four bytes and writable are the defaults, and the cases below change what differs. Both the
    // getter and the setter call this first, so a rule added here applies to them too.
    uint32_t size = 4;
    bool writable = true;
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice:
        // A unit that follows the default output takes its device from the listener, so clients
        // can read the device but not set it.
        writable = !mFollowsDefault;
        break;
    case kAudioOutputUnitProperty_IsRunning:
        writable = false;
        break;
    case kAudioOutputUnitProperty_EnableIO:
        // Each direction is switched on its device-facing side: input scope for element 1, output
        // scope for element 0. Other pairs are rejected, so the getter and setter need to look at
        // the element alone.
        if (!((scope == kAudioUnitScope_Input && element == 1) ||
              (scope == kAudioUnitScope_Output && element == 0)))
            return kAudioUnitErr_InvalidElement;
        break;
    case kAudioOutputUnitProperty_ChannelMap:
        size = uint32_t(4 * (mChannelMap.empty() ? outputFormat(1).mChannelsPerFrame
                                                 : mChannelMap.size()));
        break;
    case kAudioOutputUnitProperty_SetInputCallback:
        size = sizeof(AURenderCallbackStruct);
        break;
    default:
        return kAudioUnitErr_InvalidProperty;
    }
    if (outSize)
        *outSize = size;
    if (outWritable)
        *outWritable = writable;
    return 0;
}

OSStatus HALOutputUnit::getExtraProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                         AudioUnitElement element, void *outData, uint32_t *ioSize)
{
    uint32_t size = 0;
    if (OSStatus s = getExtraPropertyInfo(id, scope, element, &size, nullptr))
        return s;
    if (!outData || !ioSize || *ioSize < size)
        return kAudioParamError;
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
        std::lock_guard lock(mConfigLock);
        AudioDeviceID device = mDevice;
        // While a stream exists it is asked for its device, with playback taking precedence over
        // capture; mDevice answers otherwise.
        if (IOStream *stream = mOutput ? mOutput : mInput)
            device = ioStreamDevice(stream);
        *static_cast<uint32_t *>(outData) = device;
        break;
    }
    case kAudioOutputUnitProperty_IsRunning:
        *static_cast<uint32_t *>(outData) = mRunning.load() ? 1 : 0;
        break;
    case kAudioOutputUnitProperty_EnableIO:
        *static_cast<uint32_t *>(outData) = (element == 1 ? mCaptureEnabled : mPlaybackEnabled) ? 1 : 0;
        break;
    case kAudioOutputUnitProperty_ChannelMap: {
        std::lock_guard lock(mConfigLock);
        // An empty map reads back as the identity, so stereo capture reports 0, 1.
        for (uint32_t i = 0; i < size / 4; ++i)
            static_cast<int32_t *>(outData)[i] = mChannelMap.empty() ? int32_t(i) : mChannelMap[i];
        break;
    }
    case kAudioOutputUnitProperty_SetInputCallback:
        *static_cast<AURenderCallbackStruct *>(outData) = mInputCallbackPublished.load();
        break;
    }
    *ioSize = size;
    return 0;
}

OSStatus HALOutputUnit::setExtraProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                         AudioUnitElement element, const void *data, uint32_t size)
{
    bool writable = false;
    uint32_t expected = 0;
    if (OSStatus s = getExtraPropertyInfo(id, scope, element, &expected, &writable))
        return s;
    if (!writable)
        return kAudioUnitErr_PropertyNotWritable;
    if (!data)
        return kAudioParamError;
    switch (id) {
    case kAudioOutputUnitProperty_CurrentDevice: {
        if (size < 4)
            return kAudioParamError;
        if (OSStatus s = setCurrentDevice(*static_cast<const uint32_t *>(data)))
            return s;
        // Before initialisation the device-side formats follow the new device; on an initialised
        // unit they stay as they are.
        if (!isInitialized())
            refreshDeviceFormats();
        return 0;
    }
    case kAudioOutputUnitProperty_EnableIO: {
        if (size < 4)
            return kAudioParamError;
        // These switches decide which streams doInitialize() creates, so changing them requires
        // uninitialising first.
        if (isInitialized())
            return kAudioUnitErr_Initialized;
        (element == 1 ? mCaptureEnabled : mPlaybackEnabled) = *static_cast<const uint32_t *>(data) != 0;
        return 0;
    }
    case kAudioOutputUnitProperty_ChannelMap: {
        if (size % 4)
            return kAudioUnitErr_InvalidPropertyValue;
        if (isInitialized())
            return kAudioUnitErr_Initialized;
        std::lock_guard lock(mConfigLock);
        const auto *map = static_cast<const int32_t *>(data);
        // The entry count comes from the byte size, so 8 bytes make two entries. A size of zero
        // empties the map and brings back the identity, though the data pointer must still be
        // non-null.
        mChannelMap.assign(map, map + size / 4);
        return 0;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
        if (size < sizeof(AURenderCallbackStruct))
            return kAudioParamError;
        mInputCallbackPublished.store(*static_cast<const AURenderCallbackStruct *>(data));
        return 0;
    }
    }
    return kAudioUnitErr_InvalidProperty;
}

OSStatus HALOutputUnit::getParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                     AudioUnitElement element, float *outValue)
{
    if (id != kHALOutputParam_Volume)
        return kAudioUnitErr_InvalidParameter;
    if (scope != kAudioUnitScope_Global || element != 0)
        return kAudioUnitErr_InvalidElement;
    if (!outValue)
        return kAudioParamError;
    *outValue = mVolume.load();
    return 0;
}

OSStatus HALOutputUnit::setParameter(AudioUnitParameterID id, AudioUnitScope scope,
                                     AudioUnitElement element, float value)
{
    if (id != kHALOutputParam_Volume)
        return kAudioUnitErr_InvalidParameter;
    if (scope != kAudioUnitScope_Global || element != 0)
        return kAudioUnitErr_InvalidElement;
    // The negated comparison also catches NaN, for which value >= 0 is false, and isfinite()
    // rejects infinity. There is no upper limit, so 2.0 is accepted.
    if (!(value >= 0.0f) || !std::isfinite(value))
        return kAudioUnitErr_InvalidPropertyValue;
    // Storing the value first keeps it for streams created later; a stream that is already open
    // gets it directly as well.
    mVolume.store(value);
    if (IOStream *stream = mOutput)
        ioStreamSetVolume(stream, value);
    return 0;
}

// Registers the same class under two subtypes. The flag passed by each factory decides whether the
// client picks the device or the unit follows the system's default output.
void registerHALOutputUnits()
{
    AudioComponentRegister({kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
                            kAudioUnitManufacturer_System, 0, 0},
                           QStringLiteral("System: HAL Output"), 0x00010000, [](AudioComponent c) {
                               return std::unique_ptr<AudioUnitBase>(new HALOutputUnit(c, false));
                           });
    AudioComponentRegister({kAudioUnitType_Output, kAudioUnitSubType_DefaultOutput,
                            kAudioUnitManufacturer_System, 0, 0},
                           QStringLiteral("System: Default Output"), 0x00010000, [](AudioComponent c) {
                               return std::unique_ptr<AudioUnitBase>(new HALOutputUnit(c, true));
                           });
}

} // namespace plat
