/*
 * Pulls audio from several input slots through one mixing graph and hands it out in blocks. Source
 * threads write bytes into their slot's ring; a render of the output unit draws them through
 * converter, varispeed and matrix mixer, driven either by the feeder thread, which calls a
 * receiver, or by readGraph, which copies to its caller. Slots must be added before createGraph,
 * because nodes are built for the rings that exist then, and the graph must stand before
 * startOutput or readGraph. Format changes are noted by other threads and applied between renders.
 */
#include "OVLAudioInput.h"

#include "AVCapture.h"
#include "AudioUtil.h"
#include "HostTime.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioUnitUtils.h"
#include "QVIdentity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

// One slot number indexes the arrays of this class, the sources and the rings alike, so
// validSlot() is a sufficient range check for all three as long as the counts agree.
static_assert(OVLAudioInputSources::kSlotCount == OVLAudioInput::kSlotCount &&
              OVLAudioInputRings::kSlotCount == OVLAudioInput::kSlotCount);

namespace {

const QString kDefaultDeviceUID = QStringLiteral(QV_DEFAULT_DEVICE_UID);

bool validSlot(int32_t slot) { return slot >= 0 && slot < OVLAudioInput::kSlotCount; }

OSStatus getFormat(AudioUnit unit, AudioUnitScope scope, AudioUnitElement element,
                   AudioStreamBasicDescription *format)
{
    // The size goes in as the room available and comes back as the bytes written, so it has to be
    // a variable set anew for each call.
    uint32_t size = sizeof(*format);
    return plat::AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element, format,
                                      &size);
}

OSStatus getElementCount(AudioUnit unit, AudioUnitScope scope, uint32_t *count)
{
    uint32_t size = sizeof(*count);
    return plat::AudioUnitGetProperty(unit, kAudioUnitProperty_ElementCount, scope, 0, count, &size);
}

// Channels over all buses of one scope; false when a count or a format cannot be read.
bool channelTotal(AudioUnit unit, AudioUnitScope scope, uint32_t *total)
{
    uint32_t buses = 0;
    if (getElementCount(unit, scope, &buses) != 0)
        return false;
    *total = 0;
    // The matrix mixer addresses channels and not buses, which is why the sum is needed: two input
    // buses of 2 channels each give a total of 4, numbered 0 to 3 across the buses.
    for (uint32_t b = 0; b < buses; ++b) {
        AudioStreamBasicDescription f{};
        if (getFormat(unit, scope, b, &f) != 0)
            return false;
        *total += f.mChannelsPerFrame;
    }
    return true;
}

OSStatus setVolume(AudioUnit mixer, AudioUnitElement element, float volume)
{
    // The element packs the input channel in the upper 16 bits and the output channel in the lower
    // 16. 0xFFFF in one half stands for the volume of the whole channel named by the other half.
    return plat::AudioUnitSetParameter(mixer, kMatrixMixerParam_Volume, kAudioUnitScope_Global,
                                       element, volume, 0);
}

} // namespace

QVariantList OVLAudioInput::programNamesOf(const QVariantList &applications)
{
    return OVLAudioInputSources::programNamesOf(applications);
}

// ---- C callbacks ------------------------------------------------------------------------------

// Runs on the device's I/O thread.
OSStatus InputSlotDeviceDataProc(void *refCon, uint32_t *, const AudioTimeStamp *time, uint32_t,
                                 uint32_t, AudioBufferList *data)
{
    auto *map = static_cast<QVCallbackMap *>(refCon);
    if (!map || !map->mAudioInput || !data || data->mNumberBuffers == 0)
        return 0;
    OVLAudioInput *input = map->mAudioInput;
    // 0 stands for an unknown delivery time; the host time field has a meaning only when its flag
    // is set.
    const uint64_t host = time && (time->mFlags & kAudioTimeStampHostTimeValid) ? time->mHostTime : 0;
    input->writeRingBufferAt(uint32_t(map->mSlot), data->mBuffers[0].mData,
                             data->mBuffers[0].mDataByteSize, host);
    // The scalar is the actual length of a frame relative to the nominal one. A device running
    // slow by 0.1 % reports 1.001, and the slot is then played at 1 / 1.001, about 0.999, so that
    // reading keeps step with writing. Until the graph exists setInput() returns an error, which
    // is ignored here because the data has already been stored.
    if (time && time->mRateScalar != 0)
        input->setInput(uint32_t(map->mSlot), 1.0 / time->mRateScalar);
    return 0;
}

// Runs on the capture consumer thread.
int32_t InputSlotDriverDataProc(void *refCon, const void *data, uint32_t byteCount, uint32_t,
                                uint64_t, AudioStreamBasicDescription)
{
    auto *map = static_cast<QVCallbackMap *>(refCon);
    if (map && map->mAudioInput) {
        OVLAudioInput *input = map->mAudioInput;
        input->writeRingBufferAt(uint32_t(map->mSlot), data, byteCount,
                                 input->deliveryHostTime(map->mSlot));
    }
    return 0;
}

// Runs on the feeder thread.
OSStatus InputSlotRenderProc(void *refCon, AudioUnitRenderActionFlags *flags,
                             const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                             AudioBufferList *ioData)
{
    // The context is the slot's own entry in mCallbackMaps, installed by setRenderCallbacks, so
    // the slot comes from the map and the bus number is not needed to find it.
    auto *map = static_cast<QVCallbackMap *>(refCon);
    if (!map || !map->mAudioInput)
        return kOVLAudioGenericErr;
    return map->mAudioInput->inputMixerCallbackWithRefCon(map, flags, timeStamp, bus, frames,
                                                          ioData);
}

// Runs on the device layer's notification thread.
void InputSlotFormatChangedProc(AudioRecord *record, void *refCon,
                                AudioStreamBasicDescription oldFormat,
                                AudioStreamBasicDescription newFormat)
{
    auto *input = static_cast<OVLAudioInput *>(refCon);
    // Changes that leave the sample rate as it was are not passed on. The new format is only noted
    // here; the converter is set later by the thread that renders.
    if (!record || !input || oldFormat.mSampleRate == newFormat.mSampleRate)
        return;
    const int32_t slot = input->getRecorderSlot(record);
    if (validSlot(slot))
        input->changeFormat(newFormat, slot);
}

// ---- Creation and destruction -------------------------------------------------------------------

bool OVLAudioInput::kextAvailable() { return AVCapture::KextStatus() & 1; }

// Tests another bit of the same status word, independent of the first: a status of 1 means only
// kextAvailable() is true, 3 means both are.
bool OVLAudioInput::appRecAvailable() { return AVCapture::KextStatus() & 2; }

OVLAudioInput::OVLAudioInput()
{
    // The list is allocated without data and its single buffer filled in by hand as interleaved
    // stereo. If the allocation of the data fails the size stays 0 and the pointer null, which
    // readGraph checks before it renders.
    mBufferList = OVLAllocateAudioBufferList(1, 0);
    if (mBufferList) {
        mBufferList->mBuffers[0].mNumberChannels = 2;
        mBufferList->mBuffers[0].mData = std::calloc(1, kGraphBufferBytes);
        mBufferList->mBuffers[0].mDataByteSize =
            mBufferList->mBuffers[0].mData ? kGraphBufferBytes : 0;
    }
    // Only the sample time is declared valid. It starts at 0 and readGraph moves it on by the
    // frames of each successful render.
    mRenderTimeStamp.mFlags = kAudioTimeStampSampleTimeValid;
}

OVLAudioInput::~OVLAudioInput()
{
    // The order matters: the feeder is joined before the graph it renders is taken down, and the
    // sources are stopped and destroyed before the locks and rings their callbacks write to.
    setDelegate(nullptr);
    setUserInfo(nullptr);
    stopOutput();
    stopAllInput();
    destroyGraph();
    destroyRecorders();
    destroyLocks();
    destroyRingBuffers();
    destroyMixerBuffer();
}

OSStatus OVLAudioInput::destroyGraph()
{
    // Device threads reach these units through setInput(), so the pointers are cleared before the
    // graph is closed; a callback that loads one afterwards finds null and returns.
    for (auto &u : mVarispeedUnits)
        u.store(nullptr);
    if (!mGraph)
        return 0;
    // A failing step returns early and keeps mGraph, so a later call can try again. The mixer,
    // output and converter pointers are cleared only after the graph has closed.
    if (OSStatus s = plat::AUGraphUninitialize(mGraph.get()))
        return s;
    if (OSStatus s = plat::AUGraphClose(mGraph.get()))
        return s;
    mGraph.reset();
    mMixerUnit = mOutputUnit = nullptr;
    for (auto &u : mConverterUnits)
        u = nullptr;
    return 0;
}

OSStatus OVLAudioInput::destroyRecorders()
{
    return mSources.destroy();
}

OSStatus OVLAudioInput::destroyLocks()
{
    return mRings.destroyLocks();
}

OSStatus OVLAudioInput::destroyRingBuffers()
{
    return mRings.destroyRings();
}

void OVLAudioInput::destroyMixerBuffer()
{
    OVLFreeAudioBufferList(mBufferList);
    mBufferList = nullptr;
}

// ---- Slots ----------------------------------------------------------------------------------------

int32_t OVLAudioInput::firstEmptySlot() const
{
    // A slot counts as empty only when it has neither ring nor source. One whose ring was created
    // before a later step failed is therefore passed over.
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (!mRings.hasRing(s) && !mSources.holds(s))
            return s;
    return -1;
}

bool OVLAudioInput::inputExists(int32_t slot) const
{
    // The ring decides, not the source: a slot added with device 0 has no source and still exists.
    return validSlot(slot) && mRings.hasRing(slot);
}

int32_t OVLAudioInput::numInputs() const
{
    return mSources.count();
}

int32_t OVLAudioInput::getRecorderSlot(const AudioRecord *record) const
{
    return mSources.slotOf(record);
}

RingBufferData *OVLAudioInput::ringBuffer(int32_t slot) const
{
    return validSlot(slot) ? mRings.ring(slot) : nullptr;
}

AudioRecord *OVLAudioInput::record(int32_t slot) const
{
    return validSlot(slot) ? mSources.record(slot) : nullptr;
}

QVCallbackMap *OVLAudioInput::callbackMap(int32_t slot)
{
    return validSlot(slot) ? &mCallbackMaps[slot] : nullptr;
}

AudioUnit OVLAudioInput::converterUnit(int32_t slot) const
{
    return validSlot(slot) ? mConverterUnits[slot] : nullptr;
}

AudioUnit OVLAudioInput::varispeedUnit(int32_t slot) const
{
    return validSlot(slot) ? mVarispeedUnits[slot].load() : nullptr;
}

AudioStreamBasicDescription OVLAudioInput::getAudioDescription(int32_t slot) const
{
    return validSlot(slot) ? mAudioDescs[slot].load() : AudioStreamBasicDescription{};
}

// What adding any slot begins with: the ring, the callback map and the slot's locks.
OSStatus OVLAudioInput::addSlotCommon(int32_t *outSlot)
{
    const int32_t slot = firstEmptySlot();
    if (slot < 0)
        return kOVLAudioInputNoFreeSlotErr;
    if (OSStatus s = mRings.createRing(slot, kSlotRingBytes))
        return s;
    // The map is filled before any source or render callback of the slot can use it. Its address
    // is handed out as callback context, so the array must stay in place while callbacks may run.
    mCallbackMaps[slot] = {this, slot};
    // On failure the ring stays until destruction; the lock undoes its own part.
    if (OSStatus s = mRings.createLock(slot))
        return s;
    *outSlot = slot;
    return 0;
}

OSStatus OVLAudioInput::addAudioInputWithUID(const QString &uid, uint32_t source,
                                             AudioStreamBasicDescription *format, int32_t *slot)
{
    AudioDeviceID device = 0;
    // The default device is looked up at the time of the call, and from here on the slot is tied
    // to the device number found.
    const OSStatus s = uid == kDefaultDeviceUID ? AudioUtilDefaultInputDevice(&device)
                                                : AudioUtilDeviceForUID(uid, &device);
    if (s) {
        if (slot)
            *slot = -1;
        return s;
    }
    return addAudioInput(device, source, format, slot);
}

OSStatus OVLAudioInput::addAudioInput(AudioDeviceID device, uint32_t source,
                                      AudioStreamBasicDescription *format, int32_t *outSlot)
{
    if (outSlot)
        *outSlot = -1;
    if (!format)
        return kAudioParamError;
    int32_t slot = -1;
    if (OSStatus s = addSlotCommon(&slot))
        return s;
    // Device 0 makes a slot with a ring and a format but no source of its own, to be filled by
    // other means such as writeRingBuffer().
    if (device != 0)
        if (OSStatus s = mSources.addDevice(slot, device, source, format))
            return s;
    // Stored after the source has been added, so the slot takes the value that *format holds at
    // that point.
    mAudioDescs[slot].store(*format);
    mInputDevices.append(device);
    if (outSlot)
        *outSlot = slot;
    return 0;
}

OSStatus OVLAudioInput::addKEXTInput(const QVariantList &applications,
                                     AudioStreamBasicDescription *format, int32_t *outSlot)
{
    if (outSlot)
        *outSlot = -1;
    if (!format)
        return kAudioParamError;
    int32_t slot = -1;
    if (OSStatus s = addSlotCommon(&slot))
        return s;
    // Here the format is stored before the source is added. If adding fails, the slot keeps its
    // ring and format, *outSlot stays -1, and the next addition takes a different slot.
    mAudioDescs[slot].store(*format);
    if (OSStatus s = mSources.addApplications(slot, applications, *format))
        return s;
    if (outSlot)
        *outSlot = slot;
    return 0;
}

// ---- Starting and stopping sources --------------------------------------------------------------

OSStatus OVLAudioInput::startInput(int32_t slot)
{
    return validSlot(slot) ? mSources.start(slot) : kOVLAudioGenericErr;
}

OSStatus OVLAudioInput::stopInput(int32_t slot)
{
    return validSlot(slot) ? mSources.stop(slot) : kOVLAudioGenericErr;
}

bool OVLAudioInput::isRunning(int32_t slot) const
{
    return inputExists(slot) && mSources.isRunning(slot);
}

bool OVLAudioInput::isRunning() const
{
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (isRunning(s))
            return true;
    return false;
}

OSStatus OVLAudioInput::startAllInput()
{
    mRings.markClocksStabilized();
    // The start of the take is set before the first source runs, so that it lies ahead of the
    // first delivery of every slot started here.
    beginTakeAt(plat::hostTimeNow());
    bool started = false;
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (!inputExists(s) || isRunning(s))
            continue;
        // A failure returns at once and leaves the slots started before it running; the caller has
        // to stop them.
        if (OSStatus e = startInput(s))
            return e;
        started = true;
    }
    // 1 is no platform error: it means there was nothing to start, because no slot exists or all
    // of them were already running.
    return started ? 0 : 1;
}

OSStatus OVLAudioInput::stopAllInput()
{
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (inputExists(s))
            stopInput(s);
    return 0;
}

OSStatus OVLAudioInput::finishAllInput(std::chrono::milliseconds timeout)
{
    // The end is fixed first and the sources keep running, because audio captured before the end
    // may still be on its way. The wait ends when each running slot has reached it, or at the
    // timeout if a source delivers nothing more.
    endTakeAt(plat::hostTimeNow());
    const auto end = std::chrono::steady_clock::now() + timeout;
    const auto allThere = [this] {
        for (int32_t s = 0; s < kSlotCount; ++s)
            if (isRunning(s) && mRings.usable(s) && !mRings.reachedEnd(s))
                return false;
        return true;
    };
    while (!allThere() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bool ran[kSlotCount] = {};
    // Which slots ran has to be noted before the stop, since isRunning() can no longer tell
    // afterwards.
    for (int32_t s = 0; s < kSlotCount; ++s)
        ran[s] = isRunning(s);
    const OSStatus status = stopAllInput();
    // One feeder block of silence lets the last, partly filled block come out whole. With 300
    // frames left in a ring, 512 more make 812, enough for a full block of 512 that ends with the
    // real audio.
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (ran[s] && mRings.usable(s))
            mRings.writeSilence(uint32_t(s), kFeederFrames);
    return status;
}

// ---- Gain and muting ------------------------------------------------------------------------------

bool OVLAudioInput::supportsGainInSlot(int32_t slot) const
{
    return validSlot(slot) && mSources.supportsGain(slot);
}

bool OVLAudioInput::supportsGain() const
{
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (supportsGainInSlot(s))
            return true;
    return false;
}

OSStatus OVLAudioInput::setGain(float gainDb, int32_t slot)
{
    // A slot number out of range is no error here, unlike in startInput() and stopInput().
    return validSlot(slot) ? mSources.setGain(gainDb, slot) : 0;
}

OSStatus OVLAudioInput::setGain(float gainDb)
{
    // Stops at the first failing slot; the slots before it keep the new gain.
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (OSStatus e = setGain(gainDb, s))
            return e;
    return 0;
}

void OVLAudioInput::setSystemAudioMuted(bool muted)
{
    mSources.setSystemAudioMuted(muted);
}

// ---- Graph ------------------------------------------------------------------------------------------

// Slots that take part in the graph: every slot with a ring. Slots are added in order, so they
// are 0 ... count - 1.
int32_t OVLAudioInput::graphSlotCount() const
{
    // Counting ends at the first gap: rings in slots 0, 1 and 3 would give 2. The mixer's bus
    // count rests on this number while the node loops go through every ring, so the slots must be
    // filled without gaps.
    int32_t n = 0;
    while (n < kSlotCount && mRings.hasRing(n))
        ++n;
    return n;
}

OSStatus OVLAudioInput::createGraph(const AudioStreamBasicDescription &description)
{
    // A step that fails further down leaves mGraph set, so a second call is refused until
    // destroyGraph() has succeeded.
    if (mGraph)
        return kAUGraphErr_CannotDoInCurrentContext; // built once per engine
    if (graphSlotCount() == 0)
        return kOVLAudioGenericErr; // no slot to install a render callback on
    AUGraph graph = nullptr;
    if (OSStatus s = plat::NewAUGraph(&graph))
        return s;
    mGraph.reset(graph);
    // Opened while still empty, because an open graph creates the unit of each node as it is
    // added, and createConverterNodes() asks for those units immediately.
    if (OSStatus s = plat::AUGraphOpen(mGraph.get()))
        return s;
    if (OSStatus s = plat::AUGraphInitialize(mGraph.get()))
        return s;
    if (OSStatus s = createConverterNodes())
        return s;
    if (OSStatus s = createMixerNode())
        return s;
    if (OSStatus s = createOutputNode())
        return s;
    if (OSStatus s = OVLAudioUnitUtils::getAudioUnit(&mMixerUnit, mMixerNode, mGraph.get()))
        return s;
    // Without metering mode the mixer does not work out the power values that level() reads.
    const uint32_t metering = 1;
    if (OSStatus s = plat::AudioUnitSetProperty(mMixerUnit, kAudioUnitProperty_MeteringMode,
                                                kAudioUnitScope_Global, 0, &metering,
                                                sizeof(metering)))
        return s;
    // There is one input bus per slot, and one output bus more than that: bus 0 carries the mix
    // and bus s + 1 carries slot s alone. Two slots give 2 inputs and 3 outputs.
    const uint32_t n = uint32_t(graphSlotCount());
    if (OSStatus s = OVLAudioUnitUtils::setUpMatrixMixer(mMixerUnit, n, n + 1))
        return s;
    const uint32_t slice = kMaxFramesPerSlice;
    if (OSStatus s = plat::AudioUnitSetProperty(mMixerUnit, kAudioUnitProperty_MaximumFramesPerSlice,
                                                kAudioUnitScope_Output, 0, &slice, sizeof(slice)))
        return s;
    if (OSStatus s = setInputDescriptions())
        return s;
    // Needs the mixer unit and its bus counts from the steps above, since it sets a format on each
    // bus.
    if (OSStatus s = setOutputDescription(description))
        return s;
    if (OSStatus s = setRenderCallbacks())
        return s;
    if (OSStatus s = connectNodes())
        return s;
    if (OSStatus s = OVLAudioUnitUtils::getAudioUnit(&mOutputUnit, mOutputConverterNode, mGraph.get()))
        return s;
    // Comes after the formats and connections, because the volumes are set per channel and the
    // channel totals are read back from the mixer.
    if (OSStatus s = resetVolumesForMatrixMixer(mMixerUnit))
        return s;
    // A generic output unit has no device that drives it, so starting the graph moves no audio by
    // itself. Blocks flow when the feeder thread or readGraph renders mOutputUnit.
    return plat::AUGraphStart(mGraph.get());
}

OSStatus OVLAudioInput::createConverterNodes()
{
    const AudioComponentDescription conv{kAudioUnitType_FormatConverter,
                                         kAudioUnitSubType_AUConverter,
                                         kAudioUnitManufacturer_System, 0, 0};
    const AudioComponentDescription vari{kAudioUnitType_FormatConverter,
                                         kAudioUnitSubType_Varispeed,
                                         kAudioUnitManufacturer_System, 0, 0};
    for (int32_t s = 0; s < kSlotCount; ++s) {
        // A slot that gets its ring after this has no nodes and takes no part in the graph.
        if (!mRings.hasRing(s))
            continue;
        if (OSStatus e = plat::AUGraphAddNode(mGraph.get(), &conv, &mConverterNodes[s]))
            return e;
        if (OSStatus e = plat::AUGraphAddNode(mGraph.get(), &vari, &mVarispeedNodes[s]))
            return e;
        if (OSStatus e = OVLAudioUnitUtils::getAudioUnit(&mConverterUnits[s], mConverterNodes[s],
                                                         mGraph.get()))
            return e;
        // mVarispeedUnits holds atomics, so the unit is fetched into a plain pointer and published
        // with one store; from then on setInput() on a device thread can use it.
        AudioUnit varispeed = nullptr;
        if (OSStatus e = OVLAudioUnitUtils::getAudioUnit(&varispeed, mVarispeedNodes[s], mGraph.get()))
            return e;
        mVarispeedUnits[s].store(varispeed);
    }
    return 0;
}

OSStatus OVLAudioInput::createMixerNode()
{
    const AudioComponentDescription d{kAudioUnitType_Mixer, kAudioUnitSubType_MatrixMixer,
                                      kAudioUnitManufacturer_System, 0, 0};
    return plat::AUGraphAddNode(mGraph.get(), &d, &mMixerNode);
}

OSStatus OVLAudioInput::createOutputNode()
{
    const AudioComponentDescription d{kAudioUnitType_Output, kAudioUnitSubType_GenericOutput,
                                      kAudioUnitManufacturer_System, 0, 0};
    return plat::AUGraphAddNode(mGraph.get(), &d, &mOutputConverterNode);
}

OSStatus OVLAudioInput::setInputDescriptions()
{
    // The converter's input side takes the format of the source. Everything after the converter
    // runs at the output rate, set in setOutputDescription().
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (mRings.hasRing(s))
            if (OSStatus e = OVLAudioUnitUtils::setFormat(mConverterUnits[s], kAudioUnitScope_Input, 0,
                                       mAudioDescs[s].load()))
                return e;
    return 0;
}

OSStatus OVLAudioInput::setOutputDescription(const AudioStreamBasicDescription &description)
{
    // A local pointer is used because createGraph fills mOutputUnit only after the nodes are
    // connected.
    AudioUnit output = nullptr;
    if (OSStatus s = OVLAudioUnitUtils::getAudioUnit(&output, mOutputConverterNode, mGraph.get()))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setFormat(output, kAudioUnitScope_Output, 0, description))
        return s;
    if (OSStatus s = OVLAudioUnitUtils::setMaxRenderSlice(kMaxFramesPerSlice, output))
        return s;

    // The mixer's own layout (non-interleaved stereo float) at the output rate.
    AudioStreamBasicDescription m{};
    if (OSStatus s = getFormat(mMixerUnit, kAudioUnitScope_Input, 0, &m))
        return s;
    m.mSampleRate = description.mSampleRate;
    const uint32_t n = uint32_t(graphSlotCount());
    // Runs to n inclusive, as there are n + 1 output buses; the inputs below stop at n - 1.
    for (uint32_t b = 0; b <= n; ++b)
        if (OSStatus s = OVLAudioUnitUtils::setFormat(mMixerUnit, kAudioUnitScope_Output, b, m))
            return s;
    for (uint32_t b = 0; b < n; ++b)
        if (OSStatus s = OVLAudioUnitUtils::setFormat(mMixerUnit, kAudioUnitScope_Input, b, m))
            return s;
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (!mRings.hasRing(s))
            continue;
        // Both sides of the varispeed get the same format, so it alters speed only through its
        // playback rate. The change of sample rate is left to the converter: a 44100 Hz source
        // with 48000 Hz output is resampled there, and varispeed and mixer run at 48000.
        AudioUnit varispeed = mVarispeedUnits[s].load();
        if (OSStatus e = OVLAudioUnitUtils::setFormat(varispeed, kAudioUnitScope_Input, 0, m))
            return e;
        if (OSStatus e = OVLAudioUnitUtils::setFormat(varispeed, kAudioUnitScope_Output, 0, m))
            return e;
        // The converter keeps its own output layout and only the rate is replaced.
        AudioStreamBasicDescription c{};
        if (OSStatus e = getFormat(mConverterUnits[s], kAudioUnitScope_Output, 0, &c))
            return e;
        c.mSampleRate = description.mSampleRate;
        if (OSStatus e = OVLAudioUnitUtils::setFormat(mConverterUnits[s], kAudioUnitScope_Output, 0, c))
            return e;
        if (OSStatus e = OVLAudioUnitUtils::setMaxRenderSlice(kMaxFramesPerSlice,
                                                              mConverterUnits[s]))
            return e;
    }
    // With a null second argument the update waits until the changes have been made, so the new
    // formats are in force on return.
    if (OSStatus s = plat::AUGraphUpdate(mGraph.get(), nullptr))
        return s;
    // Recorded last, so mOutputDesc never holds a description that a step above refused.
    mOutputDesc = description;
    return 0;
}

OSStatus OVLAudioInput::setRenderCallbacks()
{
    bool any = false;
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (!mRings.hasRing(s))
            continue;
        // The callback goes on the converter's input, the far end of the slot's chain, so a render
        // starting at the output ends in a read of this slot's ring.
        mCallbacks[s] = {InputSlotRenderProc, &mCallbackMaps[s]};
        if (OSStatus e = plat::AudioUnitSetProperty(mConverterUnits[s],
                                                    kAudioUnitProperty_SetRenderCallback,
                                                    kAudioUnitScope_Input, 0, &mCallbacks[s],
                                                    sizeof(mCallbacks[s])))
            return e;
        any = true;
    }
    // Without any callback the graph would have nothing to pull, so this non-zero result makes
    // createGraph fail.
    return any ? 0 : 1;
}

OSStatus OVLAudioInput::connectNodes()
{
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (!mRings.hasRing(s))
            continue;
        // Each slot is wired converter to varispeed to mixer, entering the mixer on the bus with
        // the slot's own number. The level and volume calls rely on that match.
        if (OSStatus e = plat::AUGraphConnectNodeInput(mGraph.get(), mConverterNodes[s], 0,
                                                       mVarispeedNodes[s], 0))
            return e;
        if (OSStatus e = plat::AUGraphConnectNodeInput(mGraph.get(), mVarispeedNodes[s], 0, mMixerNode,
                                                       uint32_t(s)))
            return e;
    }
    if (OSStatus e = plat::AUGraphConnectNodeInput(mGraph.get(), mMixerNode, 0, mOutputConverterNode, 0))
        return e;
    if (OSStatus e = plat::AUGraphUpdate(mGraph.get(), nullptr))
        return e;
    // Both formats of every converter must still be readable once the connections are made;
    // otherwise the call fails.
    for (int32_t s = 0; s < kSlotCount; ++s) {
        if (!mRings.hasRing(s))
            continue;
        AudioStreamBasicDescription in{}, out{};
        if (OSStatus e = getFormat(mConverterUnits[s], kAudioUnitScope_Input, 0, &in))
            return e;
        if (OSStatus e = getFormat(mConverterUnits[s], kAudioUnitScope_Output, 0, &out))
            return e;
    }
    return 0;
}

OSStatus OVLAudioInput::resetVolumesForMatrixMixer(AudioUnit mixer)
{
    uint32_t inputs = 0, outputs = 0;
    // A mixer whose layout cannot be read is left as it is, and this is not reported as an error.
    if (!channelTotal(mixer, kAudioUnitScope_Input, &inputs) ||
        !channelTotal(mixer, kAudioUnitScope_Output, &outputs))
        return 0;
    OSStatus status = 0;
    // Keeps the first failure but lets the remaining volumes be set, so one refused element does
    // not silence the others.
    const auto note = [&status](OSStatus s) {
        if (s && !status)
            status = s;
    };
    // A matrix mixer is silent until its volumes are raised, and they multiply along the path:
    // input channel, crosspoint, output channel and master all have to be above 0 for sound to
    // pass.
    note(setVolume(mixer, kMatrixMixerMasterElement, 1.0f));
    // The upper half 0xFFFF selects an output channel as a whole: channel 3 is element 0xFFFF0003.
    // The loop after it does the same for inputs, where channel 2 is 0x0002FFFF.
    for (uint32_t j = 0; j < outputs; ++j)
        note(setVolume(mixer, 0xFFFF0000u | j, 1.0f));
    for (uint32_t i = 0; i < inputs; ++i)
        note(setVolume(mixer, (i << 16) | 0xFFFFu, 1.0f));
    // The loop below divides by this count. With two stereo slots there are 4 input and 6 output
    // channels, so inputs 0 to 3 go to outputs 2 to 5: slot 0 to bus 1 and slot 1 to bus 2.
    if (outputs == 0)
        return status;
    // Each slot alone on its own output bus, then everything on the mix bus.
    for (uint32_t k = 0; k < inputs; ++k)
        note(OVLAudioUnitUtils::matrixMixerUnit(mixer, 1.0f, k, (k % outputs) + 2));
    // Even input channels are left and odd ones right, so every slot adds to output channels 0 and
    // 1, which are the mix bus.
    for (uint32_t i = 0; i < inputs; ++i)
        note(OVLAudioUnitUtils::matrixMixerUnit(mixer, 1.0f, i, i % 2));
    return status;
}

void OVLAudioInput::setInputVolume(float volume, AudioUnit mixer, uint32_t bus)
{
    // The totals are not used further; reading them makes sure the mixer answers before anything
    // is set.
    uint32_t inputs = 0, outputs = 0;
    if (!channelTotal(mixer, kAudioUnitScope_Input, &inputs) ||
        !channelTotal(mixer, kAudioUnitScope_Output, &outputs))
        return;
    // A bus has two channels, left at 2 * bus and right next to it: bus 1 is channels 2 and 3,
    // elements 0x0002FFFF and 0x0003FFFF.
    setVolume(mixer, ((2 * bus) << 16) | 0xFFFFu, volume);
    setVolume(mixer, ((2 * bus + 1) << 16) | 0xFFFFu, volume);
}

void OVLAudioInput::changeFormat(const AudioStreamBasicDescription &format, int32_t slot)
{
    if (!validSlot(slot))
        return;
    // The format is stored before the flag is raised with release order, so the rendering thread
    // that sees the flag also sees this format or a newer one.
    mAudioDescs[slot].store(format);
    mAudioDescChanged[slot].store(true, std::memory_order_release);
}

void OVLAudioInput::dumpDiagnostics()
{
    for (int32_t s = 0; s < kSlotCount; ++s) {
        std::fprintf(stderr, "i: %d", s);
        if (inputExists(s)) {
            std::fprintf(stderr, " converter:");
            dumpFormats(mConverterUnits[s]);
            std::fprintf(stderr, " varispeed:");
            dumpFormats(mVarispeedUnits[s].load());
        }
        std::fprintf(stderr, "\n");
    }
    dumpFormats(mMixerUnit);
}

void OVLAudioInput::dumpFormats(AudioUnit unit)
{
    AudioStreamBasicDescription in{}, out{};
    // A format that cannot be read is passed on as null, so each unit still yields two entries,
    // input then output.
    AudioUtilDumpFormats(getFormat(unit, kAudioUnitScope_Input, 0, &in) == 0 ? &in : nullptr);
    AudioUtilDumpFormats(getFormat(unit, kAudioUnitScope_Output, 0, &out) == 0 ? &out : nullptr);
}

// ---- Feeder thread ----------------------------------------------------------------------------------

OSStatus OVLAudioInput::startOutput(OVLAudioInputReceiving *delegate,
                                    std::shared_ptr<void> userInfo)
{
    // The formats themselves are not used. The calls check that the mixer answers for its input,
    // the mix bus and the first slot's bus before a thread is started.
    AudioStreamBasicDescription f{};
    if (OSStatus s = getFormat(mMixerUnit, kAudioUnitScope_Input, 0, &f))
        return s;
    if (OSStatus s = getFormat(mMixerUnit, kAudioUnitScope_Output, 0, &f))
        return s;
    if (OSStatus s = getFormat(mMixerUnit, kAudioUnitScope_Output, 1, &f))
        return s;
    // A thread that ended by itself stays joinable, and assigning a new thread over it would
    // terminate the program. It is joined first, and the buffers it left behind are freed.
    if (mFeederThread.joinable()) {
        if (mFeederThreadRunning.load())
            return kAudioUnitErr_CannotDoInCurrentContext; // one feeder at a time
        mFeederThread.join(); // it ended on a render failure
        freeFeederLists();
    }
    // The mix is one interleaved buffer; a track is rendered into two mono buffers, left and
    // right, and interleaved afterwards.
    mMixList = OVLAllocateAudioBufferList(1, kGraphBufferBytes);
    mTrackList = OVLAllocateAudioBufferList(2, kTrackBufferBytes);
    if (!mMixList || !mTrackList || !mMixList->mBuffers[0].mData ||
        !mTrackList->mBuffers[0].mData || !mTrackList->mBuffers[1].mData) {
        freeFeederLists();
        return kOVLAudioGenericErr;
    }
    mMixList->mBuffers[0].mNumberChannels = 2;

    setDelegate(delegate);
    setUserInfo(userInfo);
    // Set before the thread exists, so that its very first reads already wait for data.
    mRings.setBlocking(true);
    try {
        // The thread gets its own reference to userInfo, so the object lives at least until the
        // feeder function returns, whatever happens to the member.
        mFeederThread = std::thread(&OVLAudioInput::feederThread, this, std::move(userInfo));
    } catch (const std::system_error &) {
        mRings.setBlocking(false);
        freeFeederLists();
        return kOVLAudioGenericErr;
    }
    // A stop right after this start finds the thread holding its join lock.
    mFeederStarted.acquire();
    // By now the feeder has also set its running flag, so the store of false in stopOutput()
    // cannot be overwritten by the thread starting late.
    return 0;
}

void OVLAudioInput::freeFeederLists()
{
    OVLFreeAudioBufferList(mMixList);
    OVLFreeAudioBufferList(mTrackList);
    mMixList = mTrackList = nullptr;
}

// Runs on the feeder thread: renders the graph in blocks of 512 frames until stopped or until a
// render fails. Allocates nothing; waits only inside the slot reads.
void OVLAudioInput::feederThread(std::shared_ptr<void>)
{
    // Held for the whole life of the loop, so that whoever takes this lock afterwards knows the
    // feeder has finished with the graph and the buffers.
    std::lock_guard join(mFeederJoinLock);
    mFeederThreadRunning.store(true);
    mFeederStarted.release();

    AudioBufferList *mix = mMixList, *track = mTrackList;
    AudioTimeStamp mixTime{}, trackTime{};
    mixTime.mFlags = trackTime.mFlags = kAudioTimeStampSampleTimeValid;
    const uint32_t tracks = uint32_t(graphSlotCount());

    while (mFeederThreadRunning.load(std::memory_order_acquire)) {
        // The size is put back before every render, since it tells the unit how much room there is
        // and both the render and the track code below may have changed it.
        mix->mBuffers[0].mDataByteSize = kGraphBufferBytes;
        updateFormats();
        AudioUnitRenderActionFlags flags = 0;
        // This one call pulls the whole graph, including the ring reads, which may wait here for a
        // source. A failure ends the thread, and startOutput() can then be called again.
        if (plat::AudioUnitRender(mOutputUnit, &flags, &mixTime, 0, kFeederFrames, mix) != 0)
            break;
        // The pointer is loaded once per block, so the test and the call see the same receiver.
        // The buffer is reused for the next track or block, so a receiver has to finish with the
        // data or copy it during the call.
        if (OVLAudioInputReceiving *d = mDelegate.load())
            d->audioInput(this, mix, kFeederFrames);
        if (mSendIndividualTracks.load()) {
            bool failed = false;
            for (uint32_t t = 0; t < tracks; ++t) {
                // One mono float channel: 512 frames of 4 bytes are 2048 bytes.
                track->mBuffers[0].mDataByteSize = kFeederFrames * 4;
                track->mBuffers[1].mDataByteSize = kFeederFrames * 4;
                flags = 0;
                // Bus t + 1 is slot t alone, as bus 0 is the mix. All tracks of a pass are
                // rendered at the same sample time, which moves on only after the last of them.
                if (plat::AudioUnitRender(mMixerUnit, &flags, &trackTime, t + 1, kFeederFrames,
                                          track) != 0) {
                    failed = true;
                    break;
                }
                AudioUtilInterleave(static_cast<const float *>(track->mBuffers[0].mData),
                                    static_cast<const float *>(track->mBuffers[1].mData),
                                    track->mBuffers[1].mDataByteSize,
                                    static_cast<float *>(mix->mBuffers[0].mData));
                // The mix buffer now holds the track, so the mix must have been delivered before.
                // Two channels of 2048 bytes make 4096.
                mix->mBuffers[0].mDataByteSize = 2 * track->mBuffers[0].mDataByteSize;
                if (OVLAudioInputReceiving *d = mDelegate.load())
                    d->audioInput(this, mix, kFeederFrames, t);
            }
            // The inner break leaves only the track loop; this one ends the feeder.
            if (failed)
                break;
            trackTime.mSampleTime += kFeederFrames;
        }
        mixTime.mSampleTime += kFeederFrames;
    }
    // Also reached after a failed render, and it is how startOutput() and drainOutput() learn that
    // the feeder is gone.
    mFeederThreadRunning.store(false);
}

OSStatus OVLAudioInput::stopOutput()
{
    // The flag comes first, then blocking is switched off, then the readers are woken: a reader
    // woken while blocking was still on could go back to waiting, and the join would never end.
    // Must not be called from a receiver's audioInput(), which runs on the feeder thread and would
    // wait for itself.
    mFeederThreadRunning.store(false, std::memory_order_release);
    mRings.setBlocking(false);
    mRings.markClocksStabilized();
    const OSStatus status = mRings.wakeReaders();
    {
        std::lock_guard join(mFeederJoinLock);
    }
    if (mFeederThread.joinable())
        mFeederThread.join();
    // Only after the join, because the feeder works on these lists through its own copies of the
    // pointers.
    freeFeederLists();
    return status;
}

bool OVLAudioInput::drainOutput(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A feeder that is not running cannot empty the rings, so waiting would be pointless; the
        // result is false, as for a timeout.
        if (!mFeederThreadRunning.load())
            return false;
        // A slot holding less than the feeder last asked of it stops the next block.
        if (mRings.shortOfRequest())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double OVLAudioInput::pendingSeconds() const
{
    // -1 marks that no slot has been counted yet, so an empty slot's real 0 is not mistaken for
    // it. Without any running slot the result is 0.
    double pending = -1;
    for (int32_t s = 0; s < kSlotCount; ++s) {
        uint32_t amount = 0;
        if (!mRings.usable(s) || !isRunning(s) || !mRings.amount(s, &amount))
            continue;
        const AudioStreamBasicDescription d = mAudioDescs[s].load();
        if (d.mSampleRate <= 0)
            continue;
        // Whole frames over the rate: 38400 bytes at 8 bytes a frame are 4800 frames, 0.1 s at
        // 48000 Hz. The smallest value counts, because a block needs data from every slot; with
        // another slot at 0.25 s the answer stays 0.1.
        const double seconds = double(amount / OVLAudioInputRings::frameBytes(d)) / d.mSampleRate;
        pending = pending < 0 ? seconds : std::min(pending, seconds);
    }
    return std::max(pending, 0.0);
}

OSStatus OVLAudioInput::stop()
{
    // Sources stop first, so nothing new is written while the feeder is being wound up.
    stopAllInput();
    stopOutput();
    return 0;
}

// ---- Ring traffic -----------------------------------------------------------------------------------

// Runs on a source's thread (device I/O or capture consumer).
OSStatus OVLAudioInput::writeRingBuffer(uint32_t slot, const void *data, uint32_t length)
{
    return mRings.write(slot, data, length);
}

OSStatus OVLAudioInput::writeRingBufferAt(uint32_t slot, const void *data, uint32_t length,
                                         uint64_t host)
{
    return mRings.writeAt(slot, data, length, host);
}

uint64_t OVLAudioInput::deliveryHostTime(int32_t slot) const
{
    return validSlot(slot) ? mSources.deliveryHostTime(slot) : 0;
}

// Runs on the feeder thread, inside the render of the slot's converter.
OSStatus OVLAudioInput::readRingBuffer(uint32_t slot, AudioBufferList *list, uint32_t frames)
{
    // While the feeder runs in blocking mode this may wait for the source; stopOutput() is what
    // releases it.
    return mRings.read(slot, list, frames);
}

OSStatus OVLAudioInput::inputMixerCallbackWithRefCon(QVCallbackMap *map,
                                                     AudioUnitRenderActionFlags *,
                                                     const AudioTimeStamp *, uint32_t,
                                                     uint32_t frames, AudioBufferList *ioData)
{
    if (!map)
        return kOVLAudioGenericErr;
    return readRingBuffer(uint32_t(map->mSlot), ioData, frames);
}

OSStatus OVLAudioInput::setInput(uint32_t slot, double rate)
{
    if (slot >= uint32_t(kSlotCount))
        return kAudioParamError;
    // Null before the graph is built and once it is being taken down. The acquire load pairs with
    // the store in createConverterNodes(), so a pointer seen here belongs to a finished unit.
    AudioUnit varispeed = mVarispeedUnits[slot].load(std::memory_order_acquire);
    if (!varispeed)
        return kAudioUnitErr_Uninitialized;
    return plat::AudioUnitSetParameter(varispeed, kVarispeedParam_PlaybackRate,
                                       kAudioUnitScope_Global, 0, float(rate), 0);
}

OSStatus OVLAudioInput::updateFormats()
{
    // The flag is cleared before the format is read. A change that arrives in between raises it
    // again and is applied before the next block, so the latest format wins.
    for (int32_t s = 0; s < kSlotCount; ++s)
        if (mAudioDescChanged[s].exchange(false, std::memory_order_acquire))
            setConverter(uint32_t(s), mAudioDescs[s].load());
    return 0;
}

OSStatus OVLAudioInput::setConverter(uint32_t slot, const AudioStreamBasicDescription &format)
{
    if (slot >= uint32_t(kSlotCount))
        return kOVLAudioGenericErr;
    // Only the input side changes. The output side stays at the graph's rate, so varispeed and
    // mixer go on undisturbed while the converter resamples from the new rate.
    if (OSStatus s = OVLAudioUnitUtils::setFormat(mConverterUnits[slot], kAudioUnitScope_Input, 0, format))
        return s;
    return plat::AUGraphUpdate(mGraph.get(), nullptr);
}

OSStatus OVLAudioInput::readGraph(void *destination, uint32_t *ioLength, uint32_t frames)
{
    // This is the pull counterpart of the feeder thread and renders the same output unit without a
    // lock, so only one of the two may be in use at a time.
    if (!destination || !ioLength || !mBufferList || !mBufferList->mBuffers[0].mData)
        return kAudioParamError;
    updateFormats();
    mBufferList->mBuffers[0].mDataByteSize = kGraphBufferBytes;
    AudioUnitRenderActionFlags flags = 0;
    if (OSStatus s = plat::AudioUnitRender(mOutputUnit, &flags, &mRenderTimeStamp, 0, frames,
                                           mBufferList))
        return s;
    mRenderTimeStamp.mSampleTime += frames;
    const uint32_t bytes = mBufferList->mBuffers[0].mDataByteSize;
    // On entry *ioLength is the room at destination, on success the bytes copied. The check
    // follows the render, so a block that does not fit has already been taken from the rings and
    // the sample time has moved on.
    if (bytes > *ioLength)
        return kOVLAudioGenericErr;
    std::memcpy(destination, mBufferList->mBuffers[0].mData, bytes);
    *ioLength = bytes;
    return 0;
}

uint64_t OVLAudioInput::droppedFrames(int32_t slot) const
{
    return validSlot(slot) ? mRings.droppedFrames(slot) : 0;
}

// ---- Levels ------------------------------------------------------------------------------------------

float OVLAudioInput::level(AudioUnitParameterID parameter, AudioUnitScope scope,
                           AudioUnitElement element) const
{
    // Without a running source the mixer is not asked, so meters drop to 0 instead of holding the
    // last value.
    if (!mMixerUnit || !isRunning())
        return 0;
    float dB = 0;
    if (plat::AudioUnitGetParameter(mMixerUnit, parameter, scope, element, &dB) != 0)
        return 0;
    // Decibels become a linear factor, 10 to the power dB / 20: -20 dB gives about 0.1 and 0 dB
    // about 1. The small subtraction brings -120 dB to 0.
    return float(std::pow(10.0, 0.05 * double(dB)) - 0.000001);
}

float OVLAudioInput::leftOutputLevel() const
{
    // The element is a channel, not a bus: output channels 0 and 1 are the left and right of the
    // mix bus, and the slots' own buses begin at channel 2.
    return level(kMatrixMixerParam_PostAveragePower, kAudioUnitScope_Output, 0);
}
float OVLAudioInput::rightOutputLevel() const
{
    return level(kMatrixMixerParam_PostAveragePower, kAudioUnitScope_Output, 1);
}
float OVLAudioInput::leftPeakOutputLevel() const
{
    return level(kMatrixMixerParam_PostPeakHoldLevel, kAudioUnitScope_Output, 0);
}
float OVLAudioInput::rightPeakOutputLevel() const
{
    return level(kMatrixMixerParam_PostPeakHoldLevel, kAudioUnitScope_Output, 1);
}
float OVLAudioInput::leftLevelForInput(int32_t slot) const
{
    // Input channels come in pairs, so slot 3 has left 6 and right 7. The slot must be a valid
    // one, as it is not checked here.
    return level(kMatrixMixerParam_PreAveragePower, kAudioUnitScope_Input, 2 * uint32_t(slot));
}
float OVLAudioInput::rightLevelForInput(int32_t slot) const
{
    return level(kMatrixMixerParam_PreAveragePower, kAudioUnitScope_Input, 2 * uint32_t(slot) + 1);
}
float OVLAudioInput::leftPeakLevelForInput(int32_t slot) const
{
    return level(kMatrixMixerParam_PrePeakHoldLevel, kAudioUnitScope_Input, 2 * uint32_t(slot));
}
float OVLAudioInput::rightPeakLevelForInput(int32_t slot) const
{
    return level(kMatrixMixerParam_PrePeakHoldLevel, kAudioUnitScope_Input,
                 2 * uint32_t(slot) + 1);
}
