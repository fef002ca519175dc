/*
 * Runs one LV2 plug-in as an audio unit, through one lilv instance, or one per output channel when
 * a mono plug-in meets a wider stream. Initialization makes the instances, connects their ports to
 * buffers owned here and hands over any state kept from before. Each render block then copies the
 * parameters into the control slots, empties the atom sequences, delivers queued editor atoms,
 * points the audio ports at the stream's buffers and runs the instances. mInstanceLock guards the
 * instances: configuring code waits for it, while rendering only tries it and plays silence when
 * it is taken. Where the world's lock and mInstanceLock are both held, the world's comes first.
 */
#include "LV2EffectUnit.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/state/state.h>

#include "PropertyList.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace plat {

namespace {
// Size of each atom port's buffer, headers included. It is allocated as 8192 / 8 = 1024 uint64_t,
// which gives the 8-byte alignment atoms need.
constexpr uint32_t kAtomBufferBytes = 8192;
constexpr uint32_t kMaxChannels = 8;
// saveState writes these keys and the restore code looks them up, so renaming one makes states
// already stored unreadable. The "uri" key also goes into the class info dictionary.
const QString kURIKey = QStringLiteral("uri");
const QString kPortsKey = QStringLiteral("ports");
const QString kPropertiesKey = QStringLiteral("properties");
const QString kKeyKey = QStringLiteral("key");
const QString kTypeKey = QStringLiteral("type");
const QString kFlagsKey = QStringLiteral("flags");
const QString kValueKey = QStringLiteral("value");
} // namespace

// Owns a plug-in instance together with the memory its ports point to. The plug-in keeps raw
// pointers into these vectors, so they must not be resized once connectStatic has connected them.
// The outer vectors are indexed by port index, and entries for ports of other kinds stay empty.
struct LV2EffectUnit::Instance {
    LilvInstance *lilv = nullptr;
    // Set by makeInstances right after activation; the destructor relies on it to activate exactly
    // those instances that were not activated yet.
    bool active = false;
    std::vector<float> controls;               // one slot per port
    std::vector<std::vector<float>> spare;     // per port: audio outputs and CV outputs
    std::vector<std::vector<uint64_t>> atoms;  // per port: atom ports
    ~Instance()
    {
        if (lilv) {
            // Some plug-ins (swh among them) allocate in activate and free in cleanup whatever
            // activate made: never free one that was not activated.
            if (!active)
                lilv_instance_activate(lilv);
            lilv_instance_deactivate(lilv);
            lilv_instance_free(lilv);
        }
    }
};

// Publishes the control inputs as parameters whose ID is the port index. defs and mParamPorts grow
// together, so parameter k belongs to port mParamPorts[k]: with control inputs at ports 2 and 5, k
// = 0 is port 2 and k = 1 is port 5.
LV2EffectUnit::LV2EffectUnit(AudioComponent component, LV2PluginInfo &info)
    : AudioUnitBase(component, 1, 1), mInfo(info)
{
    std::vector<ParameterDef> defs;
    for (const LV2Port &p : info.ports) {
        if (p.kind != LV2Port::ControlIn)
            continue;
        defs.push_back({p.index, p.name.c_str(), p.unit, p.minValue, p.maxValue, p.defaultValue});
        mParamPorts.push_back(p.index);
    }
    defineParameters(defs);

    LV2World &w = LV2World::shared();
    mAtomSequenceType = w.map(LV2_ATOM__Sequence);
    mAtomChunkType = w.map(LV2_ATOM__Chunk);
    const LV2_URID intType = w.map(LV2_ATOM__Int);
    // The entries hold the addresses of mMinBlock and mMaxBlock, not their values, so doInitialize
    // can change mMaxBlock and the next instance reads the new value. The zeroed entry ends the
    // list.
    mOptions = {
        {LV2_OPTIONS_INSTANCE, 0, w.map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), intType,
         &mMinBlock},
        {LV2_OPTIONS_INSTANCE, 0, w.map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType,
         &mMaxBlock},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    mMapFeature = {LV2_URID__map, &w.mapFeature};
    mUnmapFeature = {LV2_URID__unmap, &w.unmapFeature};
    mOptionsFeature = {LV2_OPTIONS__options, mOptions.data()};
    mBoundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    // A null-terminated list of pointers to members of this object, as lilv expects. The members
    // must stay where they are while instances exist.
    mFeatures = {&mMapFeature, &mUnmapFeature, &mOptionsFeature, &mBoundedFeature, nullptr};
    // Allocated once here, so that neither posting nor delivering atoms has to grow the queue.
    mAtomQueue.assign(kAtomQueueBytes, 0);
}

LV2EffectUnit::~LV2EffectUnit()
{
    // The instances go first, while the zero buffer, options and features they point to still
    // exist.
    std::lock_guard lock(mInstanceLock);
    mInstances.clear();
}

OSStatus LV2EffectUnit::validateFormat(AudioUnitScope, AudioUnitElement,
                                       const AudioStreamBasicDescription &f)
{
    // Rendering counts on one buffer per channel with 4-byte samples, so streams of several
    // channels must be non-interleaved. With a single channel the two layouts are the same, and
    // either is accepted.
    if (!isNativeFloat32(f) || f.mChannelsPerFrame > kMaxChannels)
        return kAudioUnitErr_FormatNotSupported;
    if (f.mChannelsPerFrame > 1 && !(f.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
        return kAudioUnitErr_FormatNotSupported;
    return 0;
}

LilvInstance *LV2EffectUnit::instantiate(double rate) const
{
    return lilv_plugin_instantiate(mInfo.plugin, rate, mFeatures.data());
}

// Gives each port an initial buffer, so that the instance can run before any stream buffer exists.
// mFramesCapacity and mZeros must be set beforehand, because the audio and CV buffers take their
// length from them.
void LV2EffectUnit::connectStatic(Instance &inst)
{
    const size_t ports = mInfo.ports.size();
    inst.controls.assign(ports, 0.0f);
    inst.spare.assign(ports, {});
    inst.atoms.assign(ports, {});
    for (const LV2Port &p : mInfo.ports) {
        switch (p.kind) {
        case LV2Port::ControlIn:
        case LV2Port::ControlOut:
            // For inputs this holds until the parameter values are copied over it before a run;
            // for outputs, until the plug-in writes its own value.
            inst.controls[p.index] = p.defaultValue;
            lilv_instance_connect_port(inst.lilv, p.index, &inst.controls[p.index]);
            break;
        case LV2Port::AudioOut:
        case LV2Port::CVOut:
            inst.spare[p.index].assign(mFramesCapacity, 0.0f);
            lilv_instance_connect_port(inst.lilv, p.index, inst.spare[p.index].data());
            break;
        case LV2Port::AudioIn:
        case LV2Port::CVIn:
            // These inputs share one block of silence. renderBus later reconnects the audio inputs
            // to the stream, while CV inputs stay on the zeros.
            lilv_instance_connect_port(inst.lilv, p.index, mZeros.data());
            break;
        case LV2Port::AtomIn:
        case LV2Port::AtomOut:
            inst.atoms[p.index].assign(kAtomBufferBytes / 8, 0);
            lilv_instance_connect_port(inst.lilv, p.index, inst.atoms[p.index].data());
            break;
        case LV2Port::Unused:
            // The catalog accepts a port of unknown kind only when its connection is optional, so
            // null is allowed here.
            lilv_instance_connect_port(inst.lilv, p.index, nullptr);
            break;
        }
    }
}

OSStatus LV2EffectUnit::doInitialize()
{
    const AudioStreamBasicDescription &in = inputFormat(0), &out = outputFormat(0);
    // An instance is created for a single sample rate and nothing here converts, so the two sides
    // must agree.
    if (in.mSampleRate != out.mSampleRate)
        return kAudioUnitErr_FormatNotSupported;
    const uint32_t cIn = in.mChannelsPerFrame, cOut = out.mChannelsPerFrame;
    // The capacity, block length option and zero buffer must be in place before makeInstances,
    // which uses them to create and connect the instances.
    mFramesCapacity = inputCapacityFrames();
    mMaxBlock = int32_t(mFramesCapacity);
    mZeros.assign(mFramesCapacity, 0.0f);
    // A plug-in with one output and at most one input is repeated per output channel: a mono
    // effect on a stereo stream gets 2 instances. A stereo plug-in keeps 1 instance whatever the
    // channel count.
    const uint32_t count =
        (mInfo.audioOutputs == 1 && mInfo.audioInputs <= 1 && cOut > 1) ? cOut : 1;

    mInstanceCount = count;
    std::vector<std::unique_ptr<Instance>> made;
    if (OSStatus s = makeInstances(made))
        return s;
    // Taken only once the instances exist, so a failed initialization keeps the state for the next
    // attempt. Emptying it also makes saveState ask the live instance again.
    const QByteArray pending = std::exchange(mPendingState, QByteArray());

    mInputLinks.clear();
    mOutputLinks.clear();
    // With several instances, instance i uses channel i; otherwise the plug-in's ports take
    // channels in port order. Inputs wrap round: a stereo plug-in on a mono input reads channel 0
    // twice. Outputs do not: with 3 outputs on a 2-channel stream the third gets -1 and goes to
    // its spare buffer.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t j = 0, k = 0;
        for (const LV2Port &p : mInfo.ports) {
            if (p.kind == LV2Port::AudioIn)
                mInputLinks.push_back({i, p.index, int(((count > 1) ? i : j++) % cIn)});
            else if (p.kind == LV2Port::AudioOut) {
                const uint32_t c = (count > 1) ? i : k++;
                mOutputLinks.push_back({i, p.index, c < cOut ? int(c) : -1});
            }
        }
    }
    {
        std::lock_guard lock(mInstanceLock);
        mInstances = std::move(made);
    }
    // restoreProperties takes mInstanceLock itself and works on mInstances, so it runs after the
    // block above has filled them and let go of the lock. Port values need no restoring here,
    // since they live on as parameters.
    if (!pending.isEmpty()) {
        const QVariant v = plat::propertyListFromData(pending);
        restoreProperties(v.toMap().value(kPropertiesKey).toList());
    }
    mLatencyFrames.store(0);
    if (mInfo.latencyPort >= 0) {
        // Plug-ins report latency from their first run: run one silent block, then start afresh.
        runSilentBlock(std::min<uint32_t>(mFramesCapacity, 512));
        // Kept apart from the instances because the reset below replaces them, and the new latency
        // slots start at the port's default again.
        mLatencyFrames.store(mInstances[0]->controls[size_t(mInfo.latencyPort)]);
        reset(kAudioUnitScope_Global, 0);
    }
    return 0;
}

void LV2EffectUnit::runSilentBlock(uint32_t frames)
{
    std::lock_guard lock(mInstanceLock);
    for (auto &inst : mInstances) {
        // The parameters go in first, so that the latency reported is the one for the current
        // settings.
        for (size_t k = 0; k < mParamPorts.size(); ++k)
            inst->controls[mParamPorts[k]] = parameterValue(k);
        lilv_instance_run(inst->lilv, frames); // ports still on the zero and spare buffers
    }
}

void LV2EffectUnit::doUninitialize()
{
    // Declared before the lock, so it is destroyed after it: the old instances are torn down with
    // mInstanceLock already released.
    std::vector<std::unique_ptr<Instance>> old;
    if (mInfo.hasStateInterface) {
        // Keep the plug-in's own state for the next instance (a format change re-creates it).
        const QByteArray state = saveState();
        mPendingState = state;
    }
    std::lock_guard lock(mInstanceLock);
    old.swap(mInstances);
}

// Appends mInstanceCount connected and activated instances to out, without touching mInstances, so
// the caller decides when rendering sees them. On failure, those made so far stay in out and go
// with the caller's vector.
OSStatus LV2EffectUnit::makeInstances(std::vector<std::unique_ptr<Instance>> &out)
{
    {
        LV2World &w = LV2World::shared();
        // Instantiation goes through the lilv world, which is not thread-safe. A plug-in may still
        // map URIs meanwhile, because map and unmap use a lock of their own.
        std::lock_guard worldLock(w.lock);
        for (uint32_t i = 0; i < mInstanceCount; ++i) {
            auto inst = std::make_unique<Instance>();
            inst->lilv = instantiate(outputFormat(0).mSampleRate);
            if (!inst->lilv)
                return kAudioUnitErr_FailedInitialization;
            out.push_back(std::move(inst));
        }
    }
    for (auto &inst : out) {
        connectStatic(*inst);
        lilv_instance_activate(inst->lilv);
        inst->active = true;
    }
    return 0;
}

// A reset starts the plug-in afresh with new instances rather than deactivating and activating
// the old ones: some plug-ins (swh's delays) allocate anew in every activation and free only
// once. Parameters and what a plug-in saves of itself are kept.
OSStatus LV2EffectUnit::reset(AudioUnitScope, AudioUnitElement)
{
    {
        // Without instances there is nothing to start afresh. The lock is released again at once
        // because saveState and restoreProperties take it themselves.
        std::lock_guard lock(mInstanceLock);
        if (mInstances.empty())
            return 0;
    }
    QVariantList properties;
    if (mInfo.hasStateInterface)
        properties = plat::propertyListFromData(saveState()).toMap().value(kPropertiesKey).toList();
    std::vector<std::unique_ptr<Instance>> fresh;
    // Returning here leaves the old instances in place and playing.
    if (OSStatus s = makeInstances(fresh))
        return s;
    {
        std::lock_guard lock(mInstanceLock);
        mInstances.swap(fresh);
    }
    if (!properties.isEmpty())
        restoreProperties(properties);
    return 0; // the old instances go here, off the rendering thread
}

double LV2EffectUnit::latencySeconds() const
{
    const double rate = outputFormat(0).mSampleRate;
    const float frames = mLatencyFrames.load(std::memory_order_relaxed);
    // 480 frames at 48000 Hz give 0.01 s. A negative or NaN report fails the comparison and counts
    // as no latency.
    return (rate > 0 && frames > 0) ? frames / rate : 0.0;
}

// Runs on the rendering thread.
OSStatus LV2EffectUnit::renderBus(AudioUnitRenderActionFlags *flags, const AudioTimeStamp &timeStamp,
                                  uint32_t, uint32_t frames, AudioBufferList *out)
{
    // The rendering thread must not wait for a configuring thread, so a taken lock costs a silent
    // block instead of a late one.
    std::unique_lock lock(mInstanceLock, std::try_to_lock);
    if (!lock.owns_lock() || mInstances.empty() || frames > mFramesCapacity) {
        // Checked first, even when the lock was not obtained: the buffers and the promised maximum
        // block length cover mFramesCapacity frames, so a longer block is an error and not
        // silence.
        if (frames > mFramesCapacity)
            return kAudioUnitErr_TooManyFramesToProcess;
        for (uint32_t k = 0; k < out->mNumberBuffers; ++k)
            std::memset(out->mBuffers[k].mData, 0, size_t(frames) * 4);
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    AudioBufferList *in = nullptr;
    if (OSStatus s = pullInput(0, timeStamp, frames, &in))
        return s;

    // Read once per block, so each instance works with the same value, constant over the block.
    for (size_t k = 0; k < mParamPorts.size(); ++k) {
        const float v = parameterValue(k);
        for (auto &inst : mInstances)
            inst->controls[mParamPorts[k]] = v;
    }
    // Redone for each block, since the last run left its events and sizes behind. An input becomes
    // an empty sequence, whose size counts only the 8-byte sequence body. An output instead
    // announces the room after its atom header, 8192 - 8 = 8184 bytes, which the plug-in replaces
    // with what it wrote.
    for (auto &inst : mInstances) {
        for (const LV2Port &p : mInfo.ports) {
            if (p.kind != LV2Port::AtomIn && p.kind != LV2Port::AtomOut)
                continue;
            auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(inst->atoms[p.index].data());
            if (p.kind == LV2Port::AtomIn) {
                seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
                seq->atom.type = mAtomSequenceType;
                seq->body.unit = 0;
                seq->body.pad = 0;
            } else {
                seq->atom.size = kAtomBufferBytes - sizeof(LV2_Atom);
                seq->atom.type = mAtomChunkType;
            }
        }
    }
    // Must come after the sequences were emptied, which would wipe the events, and before the run
    // that reads them.
    deliverQueuedAtoms();
    for (const AudioLink &l : mInputLinks)
        lilv_instance_connect_port(mInstances[l.instance]->lilv, l.port,
                                   in->mBuffers[l.channel].mData);
    for (const AudioLink &l : mOutputLinks) {
        Instance &inst = *mInstances[l.instance];
        lilv_instance_connect_port(inst.lilv, l.port,
                                   l.channel >= 0 ? out->mBuffers[l.channel].mData
                                                  : inst.spare[l.port].data());
    }
    for (auto &inst : mInstances)
        lilv_instance_run(inst->lilv, frames);

    // Stream channels beyond the plug-in's outputs repeat its outputs in turn.
    const uint32_t produced = uint32_t(mOutputLinks.size());
    // A stereo plug-in on 4 channels fills 0 and 1; channel 2 then copies 0 and channel 3 copies
    // 1. The divisor is at least 1, because the catalog rejects plug-ins without audio outputs.
    for (uint32_t c = produced; c < out->mNumberBuffers; ++c)
        std::memcpy(out->mBuffers[c].mData, out->mBuffers[c % produced].mData, size_t(frames) * 4);
    if (mInfo.latencyPort >= 0)
        mLatencyFrames.store(mInstances[0]->controls[size_t(mInfo.latencyPort)],
                             std::memory_order_relaxed);
    return 0;
}

// ---- Atoms from the editor ---------------------------------------------------------------------------

namespace {
// Precedes each atom body in the queue. At 16 bytes, followed by a padded body, it keeps record
// lengths multiples of 8.
struct QueuedAtomHeader {
    uint32_t port, type, size, pad;
};
// Rounds up to a multiple of 8: 5 becomes 8, 8 stays 8 and 9 becomes 16.
constexpr uint32_t padded8(uint32_t n) { return (n + 7u) & ~7u; }
} // namespace

// Queues an atom for an atom input port and returns without waiting for rendering. False means a
// wrong port, a missing body, an atom too large for a block, or a full queue. The largest body is
// 8192 - 16 - 16 = 8160 bytes.
bool LV2EffectUnit::postAtomEvent(uint32_t port, uint32_t type, uint32_t size, const void *body)
{
    if (port >= mInfo.ports.size() || mInfo.ports[port].kind != LV2Port::AtomIn || (size && !body))
        return false;
    // It must fit an input sequence of one block by itself.
    if (size > kAtomBufferBytes - sizeof(LV2_Atom_Sequence) - sizeof(LV2_Atom_Event))
        return false;
    const uint32_t record = uint32_t(sizeof(QueuedAtomHeader)) + padded8(size);
    // Serializes the posting threads only; the rendering thread reads the queue without this lock.
    std::lock_guard lock(mAtomQueueWriteLock);
    // Head and tail count bytes written and read since the start and do not wrap at the queue's
    // end; the remainder by kAtomQueueBytes gives the position. Their difference is therefore the
    // number of bytes waiting.
    const uint64_t head = mAtomQueueHead.load(std::memory_order_relaxed);
    const uint64_t tail = mAtomQueueTail.load(std::memory_order_acquire);
    if (head - tail + record > kAtomQueueBytes)
        return false;
    const QueuedAtomHeader header{port, type, size, 0};
    // Copies byte by byte, so that a record may run over the end of the queue and go on at its
    // start.
    const auto put = [&](uint64_t at, const void *from, uint32_t n) {
        const auto *bytes = static_cast<const uint8_t *>(from);
        for (uint32_t i = 0; i < n; ++i)
            mAtomQueue[(at + i) % kAtomQueueBytes] = bytes[i];
    };
    put(head, &header, sizeof header);
    if (size)
        put(head + sizeof header, body, size);
    // Published only after the whole record is written; the acquire load in deliverQueuedAtoms
    // pairs with this, so the reader does not see half a record.
    mAtomQueueHead.store(head + record, std::memory_order_release);
    return true;
}

// Runs on the rendering thread, with the instance lock held and the input sequences emptied.
void LV2EffectUnit::deliverQueuedAtoms()
{
    uint64_t tail = mAtomQueueTail.load(std::memory_order_relaxed);
    const uint64_t head = mAtomQueueHead.load(std::memory_order_acquire);
    while (tail < head) {
        QueuedAtomHeader header;
        auto *h = reinterpret_cast<uint8_t *>(&header);
        for (uint32_t i = 0; i < sizeof header; ++i)
            h[i] = mAtomQueue[(tail + i) % kAtomQueueBytes];
        // Space in the sequence, which differs from that in the queue record only by its header: a
        // 5-byte body takes 16 + 8 = 24 bytes.
        const uint32_t event = uint32_t(sizeof(LV2_Atom_Event)) + padded8(header.size);
        bool fits = true;
        // Room is checked in each instance before anything is written, so that an event reaches
        // all of them in the same block or none.
        for (auto &inst : mInstances) {
            const auto *seq = reinterpret_cast<const LV2_Atom_Sequence *>(inst->atoms[header.port].data());
            if (sizeof(LV2_Atom) + seq->atom.size + event > kAtomBufferBytes)
                fits = false;
        }
        if (!fits)
            break; // the rest waits for the next block
        for (auto &inst : mInstances) {
            auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(inst->atoms[header.port].data());
            // The first free byte: atom.size does not count the atom header itself, so an empty
            // sequence puts its first event at 8 + 8 = 16.
            auto *ev = reinterpret_cast<LV2_Atom_Event *>(reinterpret_cast<uint8_t *>(seq) +
                                                         sizeof(LV2_Atom) + seq->atom.size);
            // Queued atoms carry no time, so they take effect at the start of the block, in the
            // order they were posted.
            ev->time.frames = 0;
            ev->body.size = header.size;
            ev->body.type = header.type;
            auto *out = reinterpret_cast<uint8_t *>(ev + 1);
            for (uint32_t i = 0; i < header.size; ++i)
                out[i] = mAtomQueue[(tail + sizeof header + i) % kAtomQueueBytes];
            // Grows by the padded size, which keeps the next event 8-byte aligned, while the event
            // itself records the true body size.
            seq->atom.size += event;
        }
        tail += sizeof header + padded8(header.size);
    }
    // Gives the space back to postAtomEvent only after the bytes have been copied out.
    mAtomQueueTail.store(tail, std::memory_order_release);
}

// ---- State ----------------------------------------------------------------------------------------

int LV2EffectUnit::parameterIndexForSymbol(const char *symbol) const
{
    // The result is a parameter index k, not a port index. Symbols of other port kinds are not
    // found and give -1.
    for (size_t k = 0; k < mParamPorts.size(); ++k)
        if (mInfo.ports[mParamPorts[k]].symbol == symbol)
            return int(k);
    return -1;
}

// The stored state is a binary property list of our own, never text for lilv to parse (a stored
// chain comes from a file and may be anything): {"uri": plug-in URI, "ports": {symbol: value},
// "properties": [{"key", "type": URIs, "flags", "value": bytes}]}, the properties being what a
// plug-in with a state interface saves of itself (plain data only).
namespace {

// A stored property with its URIs mapped to this process's ids. It owns the bytes that
// retrieveProperty hands out.
struct StoredProperty {
    LV2_URID key, type;
    uint32_t flags;
    QByteArray value;
};

LV2_State_Status storeProperty(LV2_State_Handle handle, uint32_t key, const void *value, size_t size,
                               uint32_t type, uint32_t flags)
{
    // Only plain data can be written to a file and read back later; a value that holds pointers or
    // handles could not.
    if (!(flags & LV2_STATE_IS_POD) || !value)
        return LV2_STATE_ERR_BAD_FLAGS;
    auto *list = static_cast<QVariantList *>(handle);
    LV2World &w = LV2World::shared();
    const char *keyUri = w.unmap(key), *typeUri = w.unmap(type);
    if (!keyUri || !typeUri)
        return LV2_STATE_ERR_NO_PROPERTY;
    // Ids are numbered in the order they are first asked for and may differ in the next run, so
    // the URIs are stored. The value's bytes are copied.
    list->append(QVariantMap{{kKeyKey, QString::fromUtf8(keyUri)},
                             {kTypeKey, QString::fromUtf8(typeUri)},
                             {kFlagsKey, qint64(flags)},
                             {kValueKey, QByteArray(static_cast<const char *>(value), qsizetype(size))}});
    return LV2_STATE_SUCCESS;
}

const void *retrieveProperty(LV2_State_Handle handle, uint32_t key, size_t *size, uint32_t *type,
                             uint32_t *flags)
{
    for (const StoredProperty &p : *static_cast<const std::vector<StoredProperty> *>(handle)) {
        if (p.key == key) {
            *size = size_t(p.value.size());
            *type = p.type;
            *flags = p.flags;
            // The pointer stays valid as long as the vector in restoreProperties, that is, until
            // the plug-in's restore call has returned.
            return p.value.constData();
        }
    }
    return nullptr;
}

const LV2_State_Interface *stateInterface(LilvInstance *instance)
{
    return static_cast<const LV2_State_Interface *>(
        lilv_instance_get_extension_data(instance, LV2_STATE__interface));
}
} // namespace

QByteArray LV2EffectUnit::saveState() const
{
    // Without an instance the list of properties built below would be empty, so the state waiting
    // for the next instance is handed out instead.
    if (mInfo.hasStateInterface && !mPendingState.isEmpty())
        return mPendingState;
    QVariantMap ports;
    for (size_t k = 0; k < mParamPorts.size(); ++k)
        ports.insert(QString::fromStdString(mInfo.ports[mParamPorts[k]].symbol),
                     double(parameterValue(k)));
    QVariantList properties;
    if (mInfo.hasStateInterface) {
        // Keeps the plug-in from being run or replaced while it saves; blocks rendered meanwhile
        // are silent.
        std::lock_guard lock(mInstanceLock);
        if (!mInstances.empty()) {
            // The first instance speaks for the others, and restoreProperties gives what it saved
            // to each of them.
            LilvInstance *inst = mInstances[0]->lilv;
            if (const LV2_State_Interface *iface = stateInterface(inst); iface && iface->save)
                iface->save(lilv_instance_get_handle(inst), &storeProperty, &properties,
                            LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, mFeatures.data());
        }
    }
    return plat::dataFromPropertyList(
        QVariantMap{{kURIKey, mInfo.uri}, {kPortsKey, ports}, {kPropertiesKey, properties}},
        plat::PlistFormat::Binary);
}

void LV2EffectUnit::restoreProperties(const QVariantList &properties)
{
    LV2World &w = LV2World::shared();
    std::vector<StoredProperty> stored;
    for (const QVariant &v : properties) {
        const QVariantMap p = v.toMap();
        const QString key = p.value(kKeyKey).toString(), type = p.value(kTypeKey).toString();
        // An entry without key, type or bytes is skipped, and the rest are still restored.
        if (key.isEmpty() || type.isEmpty() || p.value(kValueKey).typeId() != QMetaType::QByteArray)
            continue;
        stored.push_back({w.map(key.toUtf8().constData()), w.map(type.toUtf8().constData()),
                          uint32_t(p.value(kFlagsKey).toLongLong()) | LV2_STATE_IS_POD,
                          p.value(kValueKey).toByteArray()});
    }
    // Taken only after the list is decoded, to keep rendering silent for as short a time as
    // possible.
    std::lock_guard lock(mInstanceLock);
    for (auto &inst : mInstances)
        if (const LV2_State_Interface *iface = stateInterface(inst->lilv); iface && iface->restore)
            iface->restore(lilv_instance_get_handle(inst->lilv), &retrieveProperty, &stored, 0,
                           mFeatures.data());
}

OSStatus LV2EffectUnit::restoreState(const QByteArray &state)
{
    if (state.isEmpty())
        return 0;
    const QVariant v = plat::propertyListFromData(state);
    if (v.typeId() != QMetaType::QVariantMap)
        return kAudioUnitErr_InvalidPropertyValue;
    const QVariantMap root = v.toMap();
    // Port symbols and properties mean something only to the plug-in that saved them, so a state
    // from another URI is refused before anything changes.
    if (root.value(kURIKey).toString() != mInfo.uri)
        return kAudioUnitErr_InvalidPropertyValue;
    const QVariantMap ports = root.value(kPortsKey).toMap();
    for (auto it = ports.cbegin(); it != ports.cend(); ++it) {
        const int k = parameterIndexForSymbol(it.key().toUtf8().constData());
        bool ok = false;
        const double value = it.value().toDouble(&ok);
        // Unknown symbols and values that are not finite numbers are passed over. The finite check
        // must precede the clamp, which would let NaN through.
        if (k < 0 || !ok || !std::isfinite(value))
            continue;
        const LV2Port &p = mInfo.ports[mParamPorts[size_t(k)]];
        setParameterValue(size_t(k), std::clamp(float(value), p.minValue, p.maxValue));
        parameterChanged(size_t(k));
    }
    if (mInfo.hasStateInterface) {
        // A live plug-in gets its properties now; otherwise the whole state waits in mPendingState
        // for doInitialize. The lock covers just the test, since restoreProperties takes it
        // itself.
        bool initialized;
        {
            std::lock_guard lock(mInstanceLock);
            initialized = !mInstances.empty();
        }
        if (initialized)
            restoreProperties(root.value(kPropertiesKey).toList());
        else
            mPendingState = state;
    }
    return 0;
}

// Presets are installed data, read through lilv; with the world's lock held.
OSStatus LV2EffectUnit::restorePreset(const LilvState *state)
{
    const LilvNode *uri = lilv_state_get_plugin_uri(state);
    if (!uri || QString::fromUtf8(lilv_node_as_string(uri)) != mInfo.uri)
        return kAudioUnitErr_InvalidPropertyValue;
    LV2World &w = LV2World::shared();
    if (mInfo.hasStateInterface) {
        // Restores only the plug-in's own properties, to each instance. No port setter is passed,
        // because renderBus would overwrite control slots with the parameter values; the ports
        // follow below as parameters.
        std::lock_guard lock(mInstanceLock);
        for (auto &inst : mInstances)
            lilv_state_restore(state, inst->lilv, nullptr, nullptr, 0, mFeatures.data());
    }
    // The setter must be a plain C function pointer and so cannot capture; the unit and the type
    // ids reach it through this struct.
    struct Context {
        LV2EffectUnit *unit;
        uint32_t floatType, doubleType, intType, longType, boolType;
    } ctx{this, w.map(LV2_ATOM__Float), w.map(LV2_ATOM__Double), w.map(LV2_ATOM__Int),
          w.map(LV2_ATOM__Long), w.map(LV2_ATOM__Bool)};
    const LilvSetPortValueFunc setValue = [](const char *symbol, void *data, const void *value,
                                             uint32_t size, uint32_t type) {
        auto *c = static_cast<Context *>(data);
        const int k = c->unit->parameterIndexForSymbol(symbol);
        if (k < 0 || !value)
            return;
        double v;
        // Type and size must both match before the bytes are read as a number; a value of any
        // other type leaves the parameter as it is.
        if (type == c->floatType && size == sizeof(float))
            v = *static_cast<const float *>(value);
        else if (type == c->doubleType && size == sizeof(double))
            v = *static_cast<const double *>(value);
        else if ((type == c->intType || type == c->boolType) && size == sizeof(int32_t))
            v = *static_cast<const int32_t *>(value);
        else if (type == c->longType && size == sizeof(int64_t))
            v = double(*static_cast<const int64_t *>(value));
        else
            return;
        const LV2Port &p = c->unit->mInfo.ports[c->unit->mParamPorts[size_t(k)]];
        if (!std::isfinite(v))
            return;
        c->unit->setParameterValue(size_t(k), std::clamp(float(v), p.minValue, p.maxValue));
        c->unit->parameterChanged(size_t(k));
    };
    // With no instance given, this pass delivers just the port values, each through setValue.
    lilv_state_restore(state, nullptr, setValue, &ctx, 0, nullptr);
    return 0;
}

// Fills the list in the shared LV2PluginInfo on first use, so later calls, also from other units
// of the same plug-in, only copy the names. A preset's number is its position there.
AUPresetList LV2EffectUnit::factoryPresets() const
{
    LV2World &w = LV2World::shared();
    std::lock_guard worldLock(w.lock);
    if (!mInfo.presetsLoaded) {
        mInfo.presetsLoaded = true;
        LilvNodes *presets = lilv_plugin_get_related(mInfo.plugin, w.presetClass);
        LILV_FOREACH (nodes, i, presets) {
            const LilvNode *preset = lilv_nodes_get(presets, i);
            // The preset's own data has to be loaded before its label can be found.
            lilv_world_load_resource(w.world, preset);
            QString name;
            if (LilvNodes *labels = lilv_world_find_nodes(w.world, preset, w.rdfsLabel, nullptr)) {
                if (lilv_nodes_size(labels) > 0)
                    name = QString::fromUtf8(lilv_node_as_string(lilv_nodes_get_first(labels)));
                lilv_nodes_free(labels);
            }
            if (name.isEmpty())
                name = QString::fromUtf8(lilv_node_as_uri(preset));
            // A copy, because the collection that owns the original is freed after the loop. Nodes
            // and names are added together, so one index fits both.
            mInfo.presetNodes.push_back(lilv_node_duplicate(preset));
            mInfo.presetNames.push_back(name);
        }
        lilv_nodes_free(presets);
    }
    AUPresetList list;
    for (size_t i = 0; i < mInfo.presetNames.size(); ++i)
        list.push_back({int32_t(i), mInfo.presetNames[i]});
    return list;
}

OSStatus LV2EffectUnit::applyFactoryPreset(int32_t number)
{
    // Called before the lock below, since it takes the world's lock itself.
    factoryPresets(); // loads the preset list
    LV2World &w = LV2World::shared();
    std::lock_guard worldLock(w.lock);
    if (number < 0 || size_t(number) >= mInfo.presetNodes.size())
        return kAudioUnitErr_InvalidPropertyValue;
    LilvState *st = lilv_state_new_from_world(w.world, &w.mapFeature, mInfo.presetNodes[size_t(number)]);
    if (!st)
        return kAudioUnitErr_InvalidPropertyValue;
    const OSStatus s = restorePreset(st);
    lilv_state_free(st);
    return s;
}

// ---- Class info -------------------------------------------------------------------------------------

OSStatus LV2EffectUnit::getProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                    AudioUnitElement element, void *outData, uint32_t *ioSize)
{
    const OSStatus s = AudioUnitBase::getProperty(id, scope, element, outData, ioSize);
    // Added only after the base class has filled the dictionary; setProperty compares it when the
    // class info comes back.
    if (s == 0 && id == kAudioUnitProperty_ClassInfo)
        static_cast<QVariantMap *>(outData)->insert(kURIKey, mInfo.uri);
    return s;
}

OSStatus LV2EffectUnit::setProperty(AudioUnitPropertyID id, AudioUnitScope scope,
                                    AudioUnitElement element, const void *data, uint32_t size)
{
    if (id == kAudioUnitProperty_ClassInfo && data && size >= sizeof(QVariantMap)) {
        // Codes come from hashes: the URI says whether the state is really this plug-in's.
        const auto *info = static_cast<const QVariantMap *>(data);
        // Class info without a URI is let through to the base class; only a URI that differs is
        // refused.
        if (info->contains(kURIKey) && info->value(kURIKey).toString() != mInfo.uri)
            return kAudioUnitErr_InvalidPropertyValue;
    }
    return AudioUnitBase::setProperty(id, scope, element, data, size);
}

} // namespace plat
