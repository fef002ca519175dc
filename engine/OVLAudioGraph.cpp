/*
 * Keeps a chain of audio units that ends in a generic output unit and renders it block by block as
 * the caller pulls. renderFrames renders the output unit, the pull travels up the chain to the
 * front node, and the input callback there fills the block from mInputSource. moveNode and
 * removeNode edit the chain and must keep mFrontNode and that callback together. Edits to a
 * running graph are applied by the render notification, while a poll on the main thread tells the
 * delegate. nodes() rebuilds its list from the graph's connections whenever an edit has marked it
 * dirty.
 */
#include "OVLAudioGraph.h"

#include "KeyedArchiver.h"
#include "LV2Catalog.h"
#include "MainThread.h"
#include "OVLAudioUnitUtils.h"
#include "PropertyList.h"

#include <QTimer>

#include <algorithm>
#include <cstring>

namespace {

// The pull list is allocated once with this many buffers, so the rendering thread never has to
// allocate; inputCallback uses no more than these.
constexpr uint32_t kMaxPullingBuffers = 8;
// Counts the first try as well, so at most four repeats follow it.
constexpr int kRemoveAttempts = 5;
constexpr int kUpdatePollMs = 2;

const QString kComponentTypeKey = QStringLiteral("componentType");
const QString kComponentSubTypeKey = QStringLiteral("componentSubType");
const QString kComponentManufacturerKey = QStringLiteral("componentManufacturer");

// refCon is the bare graph pointer registered in init(), which holds no reference. The destructor
// therefore disposes of the AUGraph before anything the callbacks use.
OSStatus AudioGraphRenderNotifyProc(void *refCon, AudioUnitRenderActionFlags *flags,
                                    const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                                    AudioBufferList *ioData)
{
    return static_cast<OVLAudioGraph *>(refCon)->renderCallback(flags, timeStamp, bus, frames,
                                                                ioData);
}

OSStatus AudioGraphInputProc(void *refCon, AudioUnitRenderActionFlags *flags,
                             const AudioTimeStamp *timeStamp, uint32_t bus, uint32_t frames,
                             AudioBufferList *ioData)
{
    return static_cast<OVLAudioGraph *>(refCon)->inputCallback(flags, timeStamp, bus, frames,
                                                               ioData);
}

// Clears as many bytes as each buffer says it holds; a buffer of size 0 is left alone.
void zeroBuffers(AudioBufferList *list)
{
    for (uint32_t k = 0; k < list->mNumberBuffers; ++k)
        if (list->mBuffers[k].mData)
            std::memset(list->mBuffers[k].mData, 0, list->mBuffers[k].mDataByteSize);
}

// Accepts 1 to 4294967295. The value is read as 64 bits so that codes with the top bit set stay
// positive; a missing key, 0, a negative number or something that is no number gives 0 with ok
// false.
uint32_t codeOf(const QVariantMap &d, const QString &key, bool *ok)
{
    bool good = false;
    const qint64 v = d.value(key).toLongLong(&good);
    *ok = good && d.contains(key) && v > 0 && v <= qint64(UINT32_MAX);
    return *ok ? uint32_t(v) : 0;
}

} // namespace

OVLAudioGraph::OVLAudioGraph() = default;

void OVLAudioGraph::registerArchiveClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A graph's stored form is its effects-graph array; archived, it is a bare marker that
        // decodes to a new empty graph.
        plat::KeyedArchiver::registerClass<OVLAudioGraph>(
            QStringLiteral("OVLAudioGraph"), [](const OVLAudioGraph &, plat::KeyedArchiver &) {},
            [](plat::KeyedUnarchiver &) { return OVLAudioGraph::create(); });
    });
}

namespace {
// Registers the class while static objects are being set up, so no one has to call it first; the
// once flag makes further calls harmless.
const bool gArchiveClassRegistered = (OVLAudioGraph::registerArchiveClass(), true);
}

// The graph has to be owned by a shared_ptr because watchForAppliedUpdate takes a weak pointer to
// it. When init() fails the half-built graph is destroyed here, which is why the destructor tests
// its members for null.
std::shared_ptr<OVLAudioGraph> OVLAudioGraph::create()
{
    std::shared_ptr<OVLAudioGraph> g(new OVLAudioGraph);
    return g->init() ? g : nullptr;
}

bool OVLAudioGraph::init()
{
    mAudioDescription = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    mContentDirty = true;
    mInputCallback = {&AudioGraphInputProc, this};
    AUGraph graph = nullptr;
    if (plat::NewAUGraph(&graph) != 0)
        return false;
    mGraph.reset(graph);
    if (addNode(&mOutputNode, kAudioUnitType_Output, kAudioUnitSubType_GenericOutput,
                kAudioUnitManufacturer_System) != 0)
        return false;
    // With no effects the output node is itself the front of the chain, so the input callback
    // starts out on it.
    mFrontNode = mOutputNode;
    // In the AUGraph API a node's unit exists only once the graph is open, so the output unit is
    // fetched after this step.
    if (plat::AUGraphOpen(mGraph.get()) != 0 || plat::AUGraphInitialize(mGraph.get()) != 0 ||
        plat::AUGraphAddRenderNotify(mGraph.get(), &AudioGraphRenderNotifyProc, this) != 0)
        return false;
    if (OVLAudioUnitUtils::getAudioUnit(&mOutputUnit, mOutputNode, mGraph.get()) != 0 || !mOutputUnit)
        return false;
    if (updateCallback() != 0 || updateNow() != 0)
        return false;
    // The result is not checked: when the unit refuses the limit, mMaxRenderSlice takes the unit's
    // own value instead.
    setMaxRequestFrames(32768);
    mRealtimeAudioBufferList = OVLAllocateAudioBufferList(2, mRealtimeAudioBufferListSize);
    // Allocated without memory of its own: inputCallback points the buffers into the caller's
    // block at each pull.
    mPullingBufferList = OVLAllocateAudioBufferList(kMaxPullingBuffers, 0);
    if (!mRealtimeAudioBufferList || !mPullingBufferList)
        return false;
    // No block rendered yet.
    for (uint32_t k = 0; k < 2; ++k)
        mRealtimeAudioBufferList->mBuffers[k].mDataByteSize = 0;
    // Kept apart from mNumberBuffers, which inputCallback lowers to the size of the current block;
    // the destructor needs the full number.
    mPullingCapacity = kMaxPullingBuffers;
    // Reads back the format the output unit really has, since inputCallback and preroll do their
    // arithmetic with it.
    uint32_t size = sizeof(mAudioDescription);
    if (plat::AudioUnitGetProperty(mOutputUnit, kAudioUnitProperty_StreamFormat,
                                   kAudioUnitScope_Output, 0, &mAudioDescription, &size) != 0)
        return false;
    mOutOfData = false;
    mEnabled = true;
    return true;
}

OVLAudioGraph::~OVLAudioGraph()
{
    if (mGraph) {
        plat::AUGraphStop(mGraph.get());
        plat::AUGraphUninitialize(mGraph.get());
    }
    mGraph.reset(); // before the buffers its renders use
    OVLFreeAudioBufferList(mRealtimeAudioBufferList);
    // These pointers lead into blocks owned by callers, and OVLFreeAudioBufferList would free
    // them, so they are cleared over the full capacity first.
    if (mPullingBufferList) {
        for (uint32_t k = 0; k < mPullingCapacity; ++k)
            mPullingBufferList->mBuffers[k].mData = nullptr;
        OVLFreeAudioBufferList(mPullingBufferList);
    }
}

// ---- Rendering -------------------------------------------------------------------------------------

// Runs on the caller's rendering thread.
OSStatus OVLAudioGraph::renderFrames(uint32_t *ioFrames, AudioBufferList *ioData,
                                     uint32_t *ioRenderFlags, const AudioTimeStamp *timeStamp,
                                     const void *)
{
    // removeNode holds the same mutex, so the chain is never taken apart in the middle of a block.
    std::lock_guard lock(pRenderMutex);
    bool running = false;
    OSStatus status = plat::AUGraphIsRunning(mGraph.get(), &running);
    const uint32_t frames = ioFrames ? *ioFrames : 0;
    // Units get a zeroed time stamp, with no field flagged as valid, in place of a null pointer.
    AudioTimeStamp none{};
    if (!timeStamp)
        timeStamp = &none;
    // The end is reported one block late. The block in which the source ran out goes out complete,
    // padded with silence and with status 0; the calls after it return kOVLAudioEndOfStream until
    // start() clears the flag.
    if (mOutOfData.load()) {
        status = kOVLAudioEndOfStream;
    } else if (running) {
        AudioUnitRenderActionFlags flags = ioRenderFlags ? *ioRenderFlags : 0;
        // A disabled graph skips the effects by calling the source pull directly, so audio goes on
        // without them.
        if (mEnabled.load())
            status = plat::AudioUnitRender(mOutputUnit, &flags, timeStamp, 0, frames, ioData);
        else
            status = inputCallback(&flags, timeStamp, 0, frames, ioData);
        if (ioRenderFlags)
            *ioRenderFlags = flags;
        // A chain without input counts as silence, not as an error.
        if (status == kAudioUnitErr_NoConnection) {
            zeroBuffers(ioData);
            status = 0;
        }
    } else {
        // A stopped graph hands out silence, never whatever the buffers held.
        zeroBuffers(ioData);
    }
    // Keeps the block for copyRealtimeAudio. A block whose first buffer is as large as the kept
    // buffers, or larger, is passed over and the previous one stays.
    if (buffersRealtimeAudio() && ioData->mNumberBuffers > 0 &&
        ioData->mBuffers[0].mDataByteSize < mRealtimeAudioBufferListSize) {
        // A reader copying the last block out keeps it: this block is not kept, never waited for.
        std::unique_lock copying(mRealtimeCopyLock, std::try_to_lock);
        // Without the lock n is 0, which turns the loop and the one-buffer case below into no-ops.
        const uint32_t n = copying.owns_lock() ? std::min<uint32_t>(ioData->mNumberBuffers, 2) : 0;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t bytes = std::min(ioData->mBuffers[k].mDataByteSize,
                                            mRealtimeAudioBufferListSize);
            AudioBuffer &rt = mRealtimeAudioBufferList->mBuffers[k];
            if (rt.mData && ioData->mBuffers[k].mData)
                std::memcpy(rt.mData, ioData->mBuffers[k].mData, bytes);
            rt.mDataByteSize = bytes;
        }
        // Drops the second channel of an earlier stereo block; otherwise copyRealtimeAudio could
        // pair it with the new mono one.
        if (n == 1)
            mRealtimeAudioBufferList->mBuffers[1].mDataByteSize = 0;
    }
    return status;
}

// Runs on the rendering thread, inside the front unit's render or straight from renderFrames.
OSStatus OVLAudioGraph::inputCallback(AudioUnitRenderActionFlags *ioFlags,
                                      const AudioTimeStamp *timeStamp, uint32_t, uint32_t frames,
                                      AudioBufferList *ioData)
{
    // Bytes for one buffer of a full block. In a non-interleaved format a frame counts one
    // channel, so 512 frames of 4 bytes make 2048 bytes per buffer.
    const uint32_t total = frames * mAudioDescription.mBytesPerFrame;
    // From here on mDataByteSize is the fill level of each buffer: it starts at 0 and grows with
    // what the source delivers.
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
        ioData->mBuffers[k].mDataByteSize = 0;
    const uint32_t count = std::min(ioData->mNumberBuffers, mPullingCapacity);
    mPullingBufferList->mNumberBuffers = count;

    // Loaded once, so the whole block comes from one source even if another is set meanwhile.
    OVLAudioSource *source = mInputSource.load();
    if (!source) {
        // Cleared by total, as the buffers' own sizes have just been set to 0.
        for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
            if (ioData->mBuffers[k].mData)
                std::memset(ioData->mBuffers[k].mData, 0, total);
        if (ioFlags)
            *ioFlags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    if (frames == 0)
        return 0;

    uint32_t remaining = frames;
    // A source may deliver less than asked and is then asked again. If it gives 300 of 512 frames,
    // each buffer stands at 1200 bytes, and the next pull starts there and asks for 212 frames
    // with room for 848 bytes.
    while (remaining > 0) {
        // Reached after the source ended in the turn before; that turn has already completed the
        // block.
        if (mOutOfData.load())
            return 0;
        for (uint32_t k = 0; k < count; ++k) {
            AudioBuffer &b = ioData->mBuffers[k];
            AudioBuffer &p = mPullingBufferList->mBuffers[k];
            p.mData = static_cast<uint8_t *>(b.mData) + b.mDataByteSize;
            p.mNumberChannels = b.mNumberChannels;
            p.mDataByteSize = remaining * 4;
        }
        if (mOutOfData.load()) {
            ioData->mBuffers[0].mDataByteSize = total;
            return kOVLAudioEndOfStream;
        }
        // Goes in as the number of frames wanted and comes back as the number delivered. The flags
        // are a copy, so the source's changes to them do not reach ioFlags.
        uint32_t delivered = remaining;
        uint32_t flags = ioFlags ? *ioFlags : 0;
        const OSStatus status =
            source->renderFrames(&delivered, mPullingBufferList, &flags, timeStamp, this);
        // Without this cap a source that claims too much would wrap the unsigned remaining to a
        // huge number.
        delivered = std::min(delivered, remaining);
        remaining -= delivered;
        const bool gotBytes = mPullingBufferList->mBuffers[0].mDataByteSize > 0;
        if (delivered > 0 && gotBytes) {
            for (uint32_t k = 0; k < count; ++k) {
                AudioBuffer &b = ioData->mBuffers[k];
                // Never past the block, whatever the source claims.
                b.mDataByteSize = std::min(total, b.mDataByteSize +
                                                      mPullingBufferList->mBuffers[k].mDataByteSize);
            }
        }
        // Frames that arrive together with a non-zero status have been counted above and are kept.
        // If 100 of 512 frames come with the end, bytes 0 to 399 stay and 400 to 2047 become zero.
        if (status != 0 || (delivered == 0 && !gotBytes)) {
            // The source has ended (or failed): the block is completed with silence.
            for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k) {
                AudioBuffer &b = ioData->mBuffers[k];
                if (b.mData && b.mDataByteSize < total)
                    std::memset(static_cast<uint8_t *>(b.mData) + b.mDataByteSize, 0,
                                total - b.mDataByteSize);
                b.mDataByteSize = total;
            }
            mOutOfData.store(true);
        }
    }
    return 0;
}

// Runs on the rendering thread, before and after every render of the graph.
OSStatus OVLAudioGraph::renderCallback(AudioUnitRenderActionFlags *, const AudioTimeStamp *,
                                       uint32_t, uint32_t, AudioBufferList *)
{
    // Read before the update and handed back after it, so that only what had been asked for by
    // then is reported as applied. When nothing was updated the request stays pending, and the
    // next notification tries again.
    uint64_t generation = 0;
    if (!mUpdates.pending(&generation))
        return 0;
    bool updated = false;
    // The input callback on the new front node was part of the change itself, so applying the
    // update is all that is left here (no lock waited for, nothing allocated).
    if (plat::AUGraphUpdate(mGraph.get(), &updated) == 0 && updated)
        mUpdates.applied(generation);
    return 0;
}

void OVLAudioGraph::watchForAppliedUpdate()
{
    // Lets one watch run at a time: while the flag is set, further changes are covered by the
    // watch already going.
    if (mWatching.exchange(true))
        return;
    // The watch holds only a weak pointer, so it does not keep a released graph alive and ends by
    // itself once the graph is gone.
    std::weak_ptr<OVLAudioGraph> weak = weak_from_this();
    plat::performOnMainThread([weak] { pollAppliedUpdate(weak); });
}

// Main thread: tells the delegate once the rendering thread has applied a change.
void OVLAudioGraph::pollAppliedUpdate(std::weak_ptr<OVLAudioGraph> weak)
{
    std::shared_ptr<OVLAudioGraph> g = weak.lock();
    if (!g)
        return;
    // Telling and settling are separate: the delegate may hear of one change while another still
    // waits, and then the polling goes on.
    const auto look = [&g] {
        const OVLAudioGraphUpdates::Look l = g->mUpdates.look();
        if (l.tell && g->mDelegate)
            g->mDelegate->audioGraphUpdated(g.get());
        return l.settled;
    };
    // When all is settled the flag goes down and a second look follows. If that one finds
    // something unsettled, this watch takes the flag back and carries on, unless a newer watch
    // already has it.
    if (look()) {
        g->mWatching.store(false);
        // A change asked for before the store (from another thread, or by the delegate) started
        // no watch of its own: this look covers it.
        if (look() || g->mWatching.exchange(true))
            return;
    }
    QTimer::singleShot(kUpdatePollMs, [weak] { pollAppliedUpdate(weak); });
}

uint32_t OVLAudioGraph::copyRealtimeAudio(float *left, float *right, uint32_t maxFrames) const
{
    if (!mRealtimeAudioBufferList)
        return 0;
    // The reader may wait here, but renderFrames only tries this lock, so a slow reader costs a
    // kept block and never holds up rendering.
    std::lock_guard copying(mRealtimeCopyLock);
    const AudioBuffer &a = mRealtimeAudioBufferList->mBuffers[0];
    const AudioBuffer &b = mRealtimeAudioBufferList->mBuffers[1];
    // 2048 kept bytes are 512 frames; with a maxFrames of 256 the first 256 are copied. With
    // nothing kept the result is 0 and the targets stay untouched.
    const uint32_t frames = std::min(a.mDataByteSize / uint32_t(sizeof(float)), maxFrames);
    if (!a.mData || frames == 0)
        return 0;
    if (left)
        std::memcpy(left, a.mData, frames * sizeof(float));
    // A one-buffer block shows its channel on both sides.
    const bool two = b.mData && b.mDataByteSize / sizeof(float) >= frames;
    if (right)
        std::memcpy(right, two ? b.mData : a.mData, frames * sizeof(float));
    return frames;
}

bool OVLAudioGraph::buffersRealtimeAudio() const
{
    return mBuffersRealtimeAudio.load() && mRealtimeAudioBufferList;
}

// ---- Format and slices -----------------------------------------------------------------------------

OSStatus OVLAudioGraph::setAudioDescription(const AudioStreamBasicDescription &description)
{
    // Formats are changed only between uninitialising and initialising the graph. The first error
    // ends the call, and mAudioDescription is read again only after every step has worked.
    if (OSStatus s = plat::AUGraphUninitialize(mGraph.get()))
        return s;
    uint32_t count = 0;
    if (OSStatus s = plat::AUGraphGetNodeCount(mGraph.get(), &count))
        return s;
    // Goes through the graph's own node index instead of nodes(), because the output node needs
    // the format too and nodes() leaves it out.
    for (uint32_t i = 0; i < count; ++i) {
        AUNode node = 0;
        AudioUnit unit = nullptr;
        if (OSStatus s = plat::AUGraphGetIndNode(mGraph.get(), i, &node))
            return s;
        if (OSStatus s = OVLAudioUnitUtils::getAudioUnit(&unit, node, mGraph.get()))
            return s;
        // While the graph is uninitialised the units take any format; their connections stay.
        for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
            if (OSStatus s = plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope,
                                                        0, &description, sizeof(description)))
                return s;
        }
    }
    if (OSStatus s = plat::AUGraphInitialize(mGraph.get()))
        return s;
    uint32_t size = sizeof(mAudioDescription);
    return plat::AudioUnitGetProperty(mOutputUnit, kAudioUnitProperty_StreamFormat,
                                      kAudioUnitScope_Output, 0, &mAudioDescription, &size);
}

OSStatus OVLAudioGraph::setMaxRequestFrames(uint32_t frames)
{
    mMaxRenderSlice = frames;
    std::vector<AudioUnit> units;
    for (const auto &n : nodes())
        if (AudioUnit u = n->audioUnit())
            units.push_back(u);
    // nodes() does not contain the output node, so its unit is added by hand; init() relies on
    // this while the chain is still empty.
    units.push_back(mOutputUnit);
    for (AudioUnit u : units) {
        const OSStatus s = OVLAudioUnitUtils::setMaxRenderSlice(frames, u);
        // An initialised unit refuses a new limit, so it is uninitialised, set and initialised
        // again. A unit that refuses for another reason is no error: mMaxRenderSlice takes the
        // limit that unit reports.
        if (s == kAudioUnitErr_Initialized) {
            if (OSStatus e = plat::AudioUnitUninitialize(u))
                return e;
            if (OVLAudioUnitUtils::setMaxRenderSlice(frames, u) != 0)
                OVLAudioUnitUtils::getMaxRenderSlice(&mMaxRenderSlice, u);
            if (OSStatus e = plat::AudioUnitInitialize(u))
                return e;
        } else if (s != 0) {
            OVLAudioUnitUtils::getMaxRenderSlice(&mMaxRenderSlice, u);
        }
    }
    return 0;
}

uint32_t OVLAudioGraph::internalMaxRequestFrames()
{
    const NodeList list = nodes();
    if (list.empty())
        return 0;
    // The chain can take no more than its most limited unit. The start value also caps the answer
    // at 1073741824 frames.
    uint32_t smallest = 0x40000000;
    for (const auto &n : list)
        smallest = std::min(smallest, n->maxRequestFrames());
    return smallest;
}

// ---- Running ---------------------------------------------------------------------------------------

OSStatus OVLAudioGraph::start()
{
    // The units are reset while the graph is stopped, so a restart does not carry over sound from
    // the previous run.
    if (isRunning())
        stop();
    reset();
    const OSStatus s = plat::AUGraphStart(mGraph.get());
    // Cleared only after a successful start; after a failed one renderFrames goes on reporting the
    // end of the stream.
    if (s == 0)
        mOutOfData = false;
    return s;
}

OSStatus OVLAudioGraph::stop()
{
    // One call may not be enough, so stopping is repeated until the graph no longer reports that
    // it runs. A graph already stopped returns 0 without any call.
    while (isRunning()) {
        if (OSStatus s = plat::AUGraphStop(mGraph.get()))
            return s;
    }
    return 0;
}

bool OVLAudioGraph::isRunning()
{
    bool running = false;
    // A failed query counts as not running, which also ends the loop in stop().
    return plat::AUGraphIsRunning(mGraph.get(), &running) == 0 && running;
}

OSStatus OVLAudioGraph::reset()
{
    // Clears what the effects still hold, such as echo tails. The output unit is not in nodes()
    // and is not reset; failures of single units are ignored.
    for (const auto &n : nodes())
        if (AudioUnit u = n->audioUnit())
            plat::AudioUnitReset(u, kAudioUnitScope_Global, 0);
    return 0;
}

// Renders and throws away as many frames as the chain's summed latency, so that the delayed start
// of the sound is used up before playback. The graph must be running: a stopped one only hands out
// silence and pulls nothing through the effects.
void OVLAudioGraph::preroll()
{
    double seconds = 0;
    for (const auto &n : nodes())
        seconds += n->latency();
    // Written this way round so that a latency that is not a number returns as well.
    if (!(seconds > 0))
        return;
    int64_t remaining = int64_t(seconds * mAudioDescription.mSampleRate);
    const uint32_t channels = std::max<uint32_t>(1, mAudioDescription.mChannelsPerFrame);
    // 2048 bytes hold 512 float frames, the largest slice asked for below.
    AudioBufferList *list = OVLAllocateAudioBufferList(channels, 2048);
    if (!list)
        return;
    AudioTimeStamp ts{};
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    // Starts below zero so that the time reaches 0 when the preroll ends. 750 frames are rendered
    // as 512 at time -750 and 238 at time -238.
    ts.mSampleTime = -double(remaining);
    while (remaining > 0) {
        uint32_t slice = uint32_t(std::min<int64_t>(remaining, 512));
        // Rendering changes the sizes, so each slice has to state the full room again.
        for (uint32_t k = 0; k < list->mNumberBuffers; ++k)
            list->mBuffers[k].mDataByteSize = 2048;
        uint32_t flags = 0, frames = slice;
        renderFrames(&frames, list, &flags, &ts, this);
        remaining -= slice;
        ts.mSampleTime += slice;
    }
    OVLFreeAudioBufferList(list);
}

// ---- Chain -----------------------------------------------------------------------------------------

OSStatus OVLAudioGraph::addNode(AUNode *outNode, uint32_t type, uint32_t subtype,
                                uint32_t manufacturer)
{
    const AudioComponentDescription d{type, subtype, manufacturer, 0, 0};
    // Plug-ins join the registry on first need; one already there waits for no scan.
    if (manufacturer != kAudioUnitManufacturer_System && !plat::AudioComponentFindNext(nullptr, &d))
        plat::LV2RegisterAudioUnits();
    AUNode node = 0;
    if (OSStatus s = plat::AUGraphAddNode(mGraph.get(), &d, &node))
        return s;
    OSStatus status = 0;
    bool initialized = false;
    plat::AUGraphIsInitialized(mGraph.get(), &initialized);
    // A node that joins an initialised graph is set up here by hand, with limit and formats first
    // and its initialisation last. The output node joins before that and is initialised with the
    // graph in init().
    if (initialized) {
        AudioUnit unit = nullptr;
        status = OVLAudioUnitUtils::getAudioUnit(&unit, node, mGraph.get());
        if (status == 0) {
            if (OVLAudioUnitUtils::setMaxRenderSlice(mMaxRenderSlice, unit) != 0)
                OVLAudioUnitUtils::getMaxRenderSlice(&mMaxRenderSlice, unit);
            for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
                if (status == 0)
                    status = plat::AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat,
                                                        scope, 0, &mAudioDescription,
                                                        sizeof(mAudioDescription));
            }
            if (status == 0)
                status = plat::AudioUnitInitialize(unit);
        }
    }
    markDirty();
    // Filled in even when the set-up failed, since the node is part of the graph by then.
    if (outNode)
        *outNode = node;
    return status;
}

// Accepts two sets of keys, and the type alone decides: without a valid componentType all three
// codes are read from the preset keys. The new node is placed at the end of the chain, right
// before the output.
std::shared_ptr<OVLAudioGraphNode> OVLAudioGraph::addNodeWithDictionary(const QVariantMap &dictionary)
{
    bool ok1 = false, ok2 = false, ok3 = false;
    uint32_t type = codeOf(dictionary, kComponentTypeKey, &ok1);
    uint32_t subtype = codeOf(dictionary, kComponentSubTypeKey, &ok2);
    uint32_t manufacturer = codeOf(dictionary, kComponentManufacturerKey, &ok3);
    if (!ok1) {
        type = codeOf(dictionary, kAUPresetTypeKey, &ok1);
        subtype = codeOf(dictionary, kAUPresetSubtypeKey, &ok2);
        manufacturer = codeOf(dictionary, kAUPresetManufacturerKey, &ok3);
    }
    AUNode node = 0;
    if (addNode(&node, type, subtype, manufacturer) != 0)
        return nullptr;
    if (moveNode(node, mOutputNode) != 0)
        return nullptr;
    auto object = std::make_shared<OVLAudioGraphNode>(node, this);
    // A dictionary that only names the component leaves the unit with its default settings.
    if (dictionary.contains(kAUPresetDataKey)) {
        if (AudioUnit unit = object->audioUnit())
            OVLAudioUnitUtils::setClassInfo(dictionary, unit);
    }
    return object;
}

OSStatus OVLAudioGraph::connectNode(AUNode source, AUNode destination)
{
    // The chain uses input 0 and output 0 of each node, and connectionsOf looks at no others.
    const OSStatus s = plat::AUGraphConnectNodeInput(mGraph.get(), source, 0, destination, 0);
    markDirty();
    return s;
}

OSStatus OVLAudioGraph::removeConnection(AUNode node)
{
    const OSStatus s = plat::AUGraphDisconnectNodeInput(mGraph.get(), node, 0);
    markDirty();
    return s;
}

// Finds a node's neighbours from the graph's interactions. prev and next are written only when
// found, so callers must go by the flags; a caller that does not need the follower passes null for
// both next and hasNext.
OSStatus OVLAudioGraph::connectionsOf(AUNode node, AUNode *prev, bool *hasPrev, AUNode *next,
                                      bool *hasNext)
{
    *hasPrev = false;
    if (hasNext)
        *hasNext = false;
    uint32_t count = 0;
    if (OSStatus s = plat::AUGraphCountNodeInteractions(mGraph.get(), node, &count))
        return s;
    std::vector<AUNodeInteraction> list(count);
    if (OSStatus s = plat::AUGraphGetNodeInteractions(mGraph.get(), node, &count, list.data()))
        return s;
    for (uint32_t i = 0; i < count; ++i) {
        // An input callback is an interaction too. Skipping it makes the front node appear without
        // a predecessor, which is where nodes() ends its walk.
        if (list[i].nodeInteractionType != kAUNodeInteraction_Connection)
            continue;
        const AUNodeConnection &c = list[i].nodeInteraction.connection;
        if (c.destNode == node && c.destInputNumber == 0) {
            *prev = c.sourceNode;
            *hasPrev = true;
        } else if (c.sourceNode == node && c.sourceOutputNumber == 0 && hasNext) {
            *next = c.destNode;
            *hasNext = true;
        }
    }
    return 0;
}

OSStatus OVLAudioGraph::updateNow()
{
    bool updated = false;
    OSStatus s = plat::AUGraphUpdate(mGraph.get(), &updated);
    // In the AUGraph API a null second argument asks for the update to be finished before the call
    // returns. Its status replaces that of the first try.
    if (s != 0 || !updated)
        s = plat::AUGraphUpdate(mGraph.get(), nullptr);
    return s;
}

// Places n directly before b. In A, B, C, output, moving A before the output frees the inputs of B
// and the output, connects A to the output and C to A, and makes B the front node: B, C, A,
// output.
OSStatus OVLAudioGraph::moveNode(AUNode n, AUNode b)
{
    const bool running = isRunning();
    if (n == b)
        return 0;
    AUNode prevN = 0, nextN = 0, prevB = 0;
    bool hasPrevN = false, hasNextN = false, hasPrevB = false;
    OSStatus status = connectionsOf(n, &prevN, &hasPrevN, &nextN, &hasNextN);
    // Already in place, so no edit and no update is made.
    if (status == 0 && hasNextN && nextN == b)
        return 0;
    if (status == 0)
        status = connectionsOf(b, &prevB, &hasPrevB, nullptr, nullptr);
    // Keeps the first error. The argument is evaluated before step runs, so step cannot hold back
    // a call itself; that is why the calls below test status first.
    const auto step = [&status](OSStatus s) {
        if (status == 0)
            status = s;
    };
    // One change: a render applies all of its edits or none, even while an earlier change waits.
    OSStatus callbackStatus = 0;
    {
        plat::AUGraphEditBatch batch(mGraph.get());
        if (status == 0) {
            // All inputs concerned are freed before anything is connected, since an input takes
            // one connection at a time. A node fresh from addNode has no neighbours, so only the
            // input of b is freed.
            if (hasPrevN)
                step(plat::AUGraphDisconnectNodeInput(mGraph.get(), n, 0));
            if (hasNextN && status == 0)
                step(plat::AUGraphDisconnectNodeInput(mGraph.get(), nextN, 0));
            if (hasPrevB && status == 0)
                step(plat::AUGraphDisconnectNodeInput(mGraph.get(), b, 0));
            if (status == 0)
                step(plat::AUGraphConnectNodeInput(mGraph.get(), n, 0, b, 0));
            if (hasPrevB && status == 0)
                step(plat::AUGraphConnectNodeInput(mGraph.get(), prevB, 0, n, 0));
            if (hasPrevN && hasNextN && status == 0)
                step(plat::AUGraphConnectNodeInput(mGraph.get(), prevN, 0, nextN, 0));
            if (status == 0) {
                // Moving n before the front node makes n the front; moving the front node away
                // leaves that place to its follower. updateCallback reads the result, so this has
                // to come first.
                if (b == mFrontNode)
                    mFrontNode = n;
                else if (n == mFrontNode && hasNextN)
                    mFrontNode = nextN;
            }
            markDirty();
        }
        // The callback moves with the front node in the same change.
        callbackStatus = updateCallback();
    }
    // An error from the edits counts before one from the callback.
    if (status == 0)
        status = callbackStatus;
    // A stopped graph has no render to apply the edits, so it is done here. A running one gets a
    // request that renderCallback picks up, filed after the batch has closed.
    if (!running) {
        const OSStatus s = updateNow();
        if (status == 0)
            status = s;
    } else {
        mUpdates.request();
        watchForAppliedUpdate();
    }
    return status;
}

OSStatus OVLAudioGraph::removeNode(AUNode n)
{
    // Keeps renderFrames out for the whole removal. The graph is also stopped and started again at
    // the end, which resets the units and clears the end-of-stream flag.
    std::lock_guard lock(pRenderMutex);
    const bool wasRunning = isRunning();
    if (wasRunning)
        stop();
    AUNode prevN = 0, nextN = 0;
    bool hasPrevN = false, hasNextN = false;
    OSStatus status = connectionsOf(n, &prevN, &hasPrevN, &nextN, &hasNextN);
    // A node without connections has no gap to close and goes straight to its removal.
    if (status == 0 && (hasPrevN || hasNextN)) {
        if (hasNextN)
            status = plat::AUGraphDisconnectNodeInput(mGraph.get(), nextN, 0);
        if (hasPrevN) {
            if (status == 0)
                status = plat::AUGraphDisconnectNodeInput(mGraph.get(), n, 0);
        } else if (n == mFrontNode && hasNextN) {
            // The follower becomes the front node and gets the input callback from updateCallback
            // below, which works on mFrontNode.
            mFrontNode = nextN;
        }
        // Removing B from A, B, C connects A to C. With a neighbour on one side only there is
        // nothing to join, and the callback is set again instead.
        if (status == 0) {
            if (hasPrevN && hasNextN)
                status = plat::AUGraphConnectNodeInput(mGraph.get(), prevN, 0, nextN, 0);
            else
                status = updateCallback();
        }
        markDirty();
    }
    if (status == 0) {
        status = plat::AUGraphRemoveNode(mGraph.get(), n);
        // Removal is tried up to five times, with the waiting edits applied in between if the
        // graph had been running. A node that is not found ends the tries, as repeating cannot
        // change that.
        for (int attempt = 1; status != 0 && status != kAUGraphErr_NodeNotFound &&
                              attempt < kRemoveAttempts;
             ++attempt) {
            if (wasRunning)
                updateNow();
            status = plat::AUGraphRemoveNode(mGraph.get(), n);
        }
        markDirty();
    }
    // A count of 1 means that only the output node is left, so the callback has to sit on it.
    if (wasRunning && status == 0 && nodeCount() == 1)
        status = updateCallback();
    // Runs after a failed removal too, so a graph that was playing plays on; the earlier error is
    // still the one returned.
    if (wasRunning) {
        const OSStatus s = start();
        if (status == 0)
            status = s;
    }
    return status;
}

OSStatus OVLAudioGraph::removeAllNodes()
{
    for (;;) {
        // Read anew on each turn, because removeNode changes the chain. The output node is not in
        // the list and therefore stays.
        const NodeList list = nodes();
        if (list.empty())
            return 0;
        if (OSStatus s = removeNode(list.front()->node()))
            return s;
    }
}

int32_t OVLAudioGraph::nodeCount()
{
    uint32_t count = 0;
    // Includes the output node, so a chain without effects gives 1.
    return plat::AUGraphGetNodeCount(mGraph.get(), &count) == 0 ? int32_t(count) : -1;
}

std::shared_ptr<OVLAudioGraphNode> OVLAudioGraph::outputOVLNode()
{
    return std::make_shared<OVLAudioGraphNode>(mOutputNode, this);
}

// Walks from the output node back along the inputs and then reverses the result: C, B, A becomes
// A, B, C, the order in which audio passes. The output node itself is left out.
OVLAudioGraph::NodeList OVLAudioGraph::nodes()
{
    if (!mContentDirty.load())
        return mContentArray;
    // Cleared before the walk, so a change that marks the list dirty in the meantime is not lost.
    mContentDirty.store(false);
    mContentArray.clear();
    AUNode node = mOutputNode;
    bool complete = false;
    // The bound keeps a ring of connections from holding the walk forever.
    for (size_t guard = 0; guard < 100000; ++guard) {
        if (node != mOutputNode)
            mContentArray.push_back(std::make_shared<OVLAudioGraphNode>(node, this));
        AUNode prev = 0;
        bool hasPrev = false;
        if (connectionsOf(node, &prev, &hasPrev, nullptr, nullptr) != 0)
            break;
        if (!hasPrev) {
            complete = true;
            break;
        }
        node = prev;
    }
    // A walk that failed or ran into the bound still returns what it found, but the flag stays up
    // so that the next call reads the connections again.
    if (!complete)
        mContentDirty.store(true);
    std::reverse(mContentArray.begin(), mContentArray.end());
    return mContentArray;
}

OSStatus OVLAudioGraph::updateCallback()
{
    // Works on whatever mFrontNode is now, so that must be set beforehand; the change takes effect
    // with the next graph update.
    return plat::AUGraphSetNodeInputCallback(mGraph.get(), mFrontNode, 0, &mInputCallback);
}

// ---- Stored form -----------------------------------------------------------------------------------

QVariantList OVLAudioGraph::serializableArray()
{
    // Nodes are stored from front to output. setWithArray puts each one directly before the output
    // in turn, which restores the same order.
    QVariantList array;
    for (const auto &n : nodes())
        if (std::optional<QVariantMap> p = n->serializableProperties())
            array.append(*p);
    // Goes last, because setWithArray looks for the enabled state in the last element.
    array.append(QVariantMap{{kOVLAudioGraphIsEnabledKey, enabled()}});
    return array;
}

void OVLAudioGraph::setWithArray(const QVariantList &array, plat::Error *error)
{
    QVariantList failures;
    // The stored chain replaces the present one; if that cannot be cleared, nothing is loaded.
    if (removeAllNodes() == 0) {
        for (const QVariant &element : array) {
            QVariantMap copy = element.toMap();
            bool ok1 = false, ok2 = false, ok3 = false;
            const uint32_t type = codeOf(copy, kAUPresetTypeKey, &ok1);
            const uint32_t subtype = codeOf(copy, kAUPresetSubtypeKey, &ok2);
            const uint32_t manufacturer = codeOf(copy, kAUPresetManufacturerKey, &ok3);
            // An element without all three codes describes no unit; the closing entry with the
            // enabled state is passed over here.
            if (!ok1 || !ok2 || !ok3)
                continue;
            AUNode node = 0;
            if (addNode(&node, type, subtype, manufacturer) != 0) {
                // The element is kept as it was stored for the error report, and loading goes on
                // with the next one.
                failures.append(element);
                continue;
            }
            moveNode(node, mOutputNode);
            AudioUnit unit = nullptr;
            if (OVLAudioUnitUtils::getAudioUnit(&unit, node, mGraph.get()) == 0 && unit) {
                // The bypass state is an entry of the graph's own, so it is taken out before the
                // rest goes to the unit as its preset, and is set afterwards through the node.
                const bool bypass = copy.value(kOVLAudioGraphBypassKey).toBool();
                copy.remove(kOVLAudioGraphBypassKey);
                OVLAudioUnitUtils::setClassInfo(copy, unit);
                OVLAudioGraphNode(node, this).setBypass(bypass);
            }
        }
        // last() needs a non-empty array. Without the entry the enabled state stays as it was.
        if (!array.isEmpty()) {
            const QVariantMap last = array.last().toMap();
            if (last.contains(kOVLAudioGraphIsEnabledKey))
                setEnabled(last.value(kOVLAudioGraphIsEnabledKey).toBool());
        }
    }
    // The error lists only the units that could not be added; the others are in the chain by now.
    if (!failures.isEmpty())
        plat::setError(error, plat::Error{plat::kCocoaErrorDomain, kOVLAudioGraphLoadError,
                                          {{kOVLAudioGraphAudioUnitsFailedToLoadKey, failures}}});
}
