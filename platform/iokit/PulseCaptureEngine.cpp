#include "PulseCaptureEngine.h"
#include "HostTime.h"
#include "ProcessTable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace plat {

namespace {

constexpr uint32_t kInvalid = 0xFFFFFFFFu;
// Chunk counts of about 5 ms chunks (CaptureGeometry).
constexpr uint32_t kPrebufferChunks = 4; // a stream that ran dry is mixed again once this much has arrived
// How long a late stream is waited for: silence written for a stall shorter than this would
// shift the application's audio against other sources recorded with it.
constexpr uint32_t kGraceChunks = 40;
constexpr uint32_t kMaxLevelChunks = 64; // beyond this the stream runs ahead: the excess is dropped
constexpr uint32_t kFifoChunks = 128;
// Silence owed for longer than this is taken for a pause of the stream, not lateness.
constexpr size_t kMaxOwedSeconds = 10;
constexpr int64_t kLeastGapNs = 25000000;
// Monitor streams ask for fragments of about 10 ms: shorter ones make the sound server run the
// sink in shorter blocks, which costs every client on it more wake-ups.
constexpr uint32_t kFragmentChunks = 2;

void signalLoop(pa_threaded_mainloop *loop)
{
    pa_threaded_mainloop_signal(loop, 0);
}

std::atomic<uint32_t> gMuteSinkCounter{0};

} // namespace

namespace {

qint64 processProperty(const pa_proplist *p, const char *key)
{
    const char *s = p ? pa_proplist_gets(p, key) : nullptr;
    if (!s)
        return -1;
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(s, &end, 10);
    return end != s && *end == '\0' && errno == 0 && v > 0 && v <= INT32_MAX ? qint64(v) : -1;
}

void addName(std::set<std::string> &names, const pa_proplist *p, const char *key)
{
    if (const char *s = p ? pa_proplist_gets(p, key) : nullptr; s && *s)
        names.insert(s);
}

} // namespace

StreamOwner streamOwner(const pa_proplist *stream, const pa_proplist *client)
{
    StreamOwner owner;
    owner.pid = processProperty(stream, PA_PROP_APPLICATION_PROCESS_ID);
    // On the client, PipeWire's own record of the peer comes first: it is the connection's,
    // where the application's own may be a number of another process namespace (a sandbox).
    if (owner.pid <= 0)
        owner.pid = processProperty(client, "pipewire.sec.pid");
    if (owner.pid <= 0)
        owner.pid = processProperty(client, PA_PROP_APPLICATION_PROCESS_ID);
    for (const pa_proplist *p : {stream, client}) {
        addName(owner.names, p, PA_PROP_APPLICATION_PROCESS_BINARY);
        addName(owner.names, p, PA_PROP_APPLICATION_NAME);
    }
    return owner;
}

std::vector<qint64> processAncestors(qint64 pid)
{
    std::vector<qint64> chain;
    char path[64], buffer[512];
    // Bounded: a table read while processes come and go must not loop.
    while (pid > 1 && chain.size() < 64) {
        std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
        FILE *f = std::fopen(path, "re");
        if (!f)
            break;
        const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        buffer[n] = '\0';
        // The command name may hold spaces and parentheses: the fields resume after the last ')'.
        const char *close = std::strrchr(buffer, ')');
        long long parent = 0;
        if (!close || std::sscanf(close + 1, " %*c %lld", &parent) != 1 || parent <= 0)
            break;
        chain.push_back(parent);
        pid = parent;
    }
    return chain;
}

bool CaptureSelection::wants(const StreamOwner &owner) const
{
    if (owner.pid > 0 && exclude.count(owner.pid))
        return false;
    if (!choosesProcesses())
        return true;
    if (owner.pid > 0) {
        if (include.count(owner.pid) || owner.ofApplications)
            return true;
        return std::any_of(owner.ancestors.begin(), owner.ancestors.end(),
                           [this](qint64 p) { return include.count(p) > 0; });
    }
    for (const std::string &n : owner.names)
        if (names.count(n))
            return true;
    return false;
}

int32_t PulseCaptureEngine::create(std::unique_ptr<PulseCaptureEngine> *out, uint32_t rate,
                                   uint32_t channels, const QStringList &devices, CaptureSelection selection)
{
    std::unique_ptr<PulseCaptureEngine> e(new PulseCaptureEngine);
    e->mRate = rate;
    e->mChannels = channels;
    for (const QString &d : devices)
        e->mDevices.insert(d.toStdString());
    e->mSelection = std::move(selection);
    for (auto &slot : e->mSlots)
        slot.engine = e.get();

    if (!e->mPulse.valid())
        return kAudioCaptureNoDeviceErr;
    pa_context_set_state_callback(e->mPulse.context(), contextState, e.get());
    if (!e->mPulse.connect() || !e->mPulse.startLoop())
        return kAudioCaptureNoDeviceErr;

    PulseLock lock(e->mPulse);
    if (!e->mPulse.waitReady(5000))
        return kAudioCaptureNoDeviceErr;

    auto sinkList = [](pa_context *, const pa_sink_info *i, int eol, void *self) {
        auto *engine = static_cast<PulseCaptureEngine *>(self);
        if (!eol && i)
            engine->mSinks[i->index] = i->name;
        signalLoop(engine->mPulse.loop());
    };
    if (!e->waitOperation(pa_context_get_sink_info_list(e->mPulse.context(), sinkList, e.get())))
        return kAudioCaptureNoDeviceErr;
    bool anyDevice = false;
    for (const auto &[index, name] : e->mSinks)
        anyDevice = anyDevice || e->mDevices.count(name);
    if (!anyDevice)
        return kAudioCaptureNoDeviceErr;
    *out = std::move(e);
    return kIOReturnSuccess;
}

PulseCaptureEngine::~PulseCaptureEngine()
{
    if (mPulse.loop()) {
        {
            PulseLock lock(mPulse);
            // No chunk is written after this: the client frees the ring once we are gone.
            mStarted = false;
            if (mWriteTimer) {
                mPulse.api()->time_free(mWriteTimer);
                mWriteTimer = nullptr;
            }
            if (mPulse.context() && pa_context_get_state(mPulse.context()) == PA_CONTEXT_READY) {
                moveBackAll();
                if (mKeepalive) {
                    pa_stream_set_read_callback(mKeepalive, nullptr, nullptr);
                    pa_stream_disconnect(mKeepalive);
                    pa_stream_unref(mKeepalive);
                    mKeepalive = nullptr;
                }
                if (mMuteModule != kInvalid) {
                    auto done = [](pa_context *, int, void *loop) {
                        signalLoop(static_cast<pa_threaded_mainloop *>(loop));
                    };
                    waitOperation(pa_context_unload_module(mPulse.context(), mMuteModule, done,
                                                           mPulse.loop()));
                }
            }
            for (auto &slot : mSlots)
                if (slot.stream)
                    closeSlot(slot);
            forgetClients();
            if (mKeepalive) {
                pa_stream_set_read_callback(mKeepalive, nullptr, nullptr);
                pa_stream_unref(mKeepalive);
                mKeepalive = nullptr;
            }
        }
        mPulse.close();
    }
}

bool PulseCaptureEngine::waitOperation(pa_operation *op, int timeoutMs)
{
    if (!op)
        return false;
    bool ok = mPulse.waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                        timeoutMs);
    ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
}

int32_t PulseCaptureEngine::start(std::unique_ptr<CaptureRingWriter> ring, bool held)
{
    PulseLock lock(mPulse);
    mHeld = held;
    mRing = std::move(ring);
    mGeometry = mRing->geometry();
    mMix.assign(mGeometry.chunkBytes() / sizeof(float), 0.0f);
    if (pa_context_get_state(mPulse.context()) != PA_CONTEXT_READY)
        return kAudioCaptureIOErr;
    mWriteTimer = pa_context_rttime_new(mPulse.context(), PA_USEC_INVALID, writeTimer, this);
    if (!mWriteTimer)
        return kAudioCaptureIOErr;
    mNextChunk = hostTimeNow() + mGeometry.chunkNanos;
    mStarted = true;
    pa_context_set_subscribe_callback(mPulse.context(), subscribeEvent, this);
    auto done = [](pa_context *, int, void *loop) {
        signalLoop(static_cast<pa_threaded_mainloop *>(loop));
    };
    if (!waitOperation(pa_context_subscribe(
            mPulse.context(),
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK |
                                   PA_SUBSCRIPTION_MASK_CLIENT),
            done, mPulse.loop())))
        return kAudioCaptureIOErr;
    if (!waitOperation(pa_context_get_client_info_list(mPulse.context(), clientInfo, this)))
        return kAudioCaptureIOErr;
    if (!waitOperation(pa_context_get_sink_input_info_list(mPulse.context(), sinkInputInfo, this)))
        return kAudioCaptureIOErr;
    writeDueChunks();
    if (!mHeld && !mAudibleWanted)
        return applyAudible(false);
    return kIOReturnSuccess;
}

int32_t PulseCaptureEngine::run()
{
    PulseLock lock(mPulse);
    if (!mStarted)
        return kAudioCaptureParamErr;
    if (!mHeld)
        return kIOReturnSuccess;
    mHeld = false;
    for (auto &slot : mSlots) {
        if (!slot.stream || slot.dead)
            continue;
        slot.head = slot.count = 0;
        slot.primed = false;
        slot.fresh = true;
        uncork(slot);
    }
    mNextChunk = hostTimeNow() + mGeometry.chunkNanos;
    writeDueChunks();
    if (!mAudibleWanted)
        return applyAudible(false);
    return kIOReturnSuccess;
}

int PulseCaptureEngine::capturedStreamCount()
{
    PulseLock lock(mPulse);
    int n = 0;
    for (const auto &slot : mSlots)
        n += slot.stream && !slot.dead;
    return n;
}

// ---- following sink inputs (server thread) -------------------------------------------------

void PulseCaptureEngine::contextState(pa_context *c, void *self)
{
    auto *e = static_cast<PulseCaptureEngine *>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        e->mServerStatus = kAudioCaptureIOErr;
        e->writeDueChunks(); // tells the client that no more audio will come
    }
    signalLoop(e->mPulse.loop());
}

void PulseCaptureEngine::subscribeEvent(pa_context *c, pa_subscription_event_type_t type,
                                        uint32_t idx, void *self)
{
    auto *e = static_cast<PulseCaptureEngine *>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            e->mMoved.erase(idx);
            for (auto &slot : e->mSlots)
                if (slot.stream && slot.sinkInput == idx)
                    e->closeSlot(slot);
        } else if (pa_operation *op = pa_context_get_sink_input_info(c, idx, sinkInputInfo, e)) {
            pa_operation_unref(op);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            if (auto it = e->mClients.find(idx); it != e->mClients.end()) {
                pa_proplist_free(it->second);
                e->mClients.erase(it);
            }
            e->mClientWaiters.erase(idx);
        } else if (pa_operation *op = pa_context_get_client_info(c, idx, clientInfo, e)) {
            pa_operation_unref(op);
        }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            e->mSinks.erase(idx);
        } else {
            auto info = [](pa_context *, const pa_sink_info *i, int eol, void *p) {
                auto *engine = static_cast<PulseCaptureEngine *>(p);
                if (!eol && i)
                    engine->mSinks[i->index] = i->name;
                signalLoop(engine->mPulse.loop());
            };
            if (pa_operation *op = pa_context_get_sink_info_by_index(c, idx, info, e))
                pa_operation_unref(op);
        }
    }
}

void PulseCaptureEngine::sinkInputInfo(pa_context *, const pa_sink_input_info *i, int eol, void *self)
{
    auto *e = static_cast<PulseCaptureEngine *>(self);
    if (!eol && i && e->mStarted)
        e->evaluate(i);
    signalLoop(e->mPulse.loop());
}

void PulseCaptureEngine::clientInfo(pa_context *c, const pa_client_info *i, int eol, void *self)
{
    auto *e = static_cast<PulseCaptureEngine *>(self);
    if (!eol && i) {
        pa_proplist *copy = i->proplist ? pa_proplist_copy(i->proplist) : pa_proplist_new();
        auto [it, added] = e->mClients.emplace(i->index, copy);
        if (!added) {
            pa_proplist_free(it->second);
            it->second = copy;
        }
        // Sink inputs that waited for this client are looked at again, in their current state.
        if (auto w = e->mClientWaiters.find(i->index); w != e->mClientWaiters.end()) {
            for (uint32_t sinkInput : w->second)
                if (pa_operation *op = pa_context_get_sink_input_info(c, sinkInput, sinkInputInfo, e))
                    pa_operation_unref(op);
            e->mClientWaiters.erase(w);
        }
    }
    signalLoop(e->mPulse.loop());
}

void PulseCaptureEngine::forgetClients()
{
    for (auto &[index, props] : mClients)
        pa_proplist_free(props);
    mClients.clear();
    mClientWaiters.clear();
}

std::optional<bool> PulseCaptureEngine::matchesProcess(const pa_sink_input_info *info)
{
    const auto client = mClients.find(info->client);
    StreamOwner owner = streamOwner(info->proplist, client == mClients.end() ? nullptr : client->second);
    if (owner.pid <= 0 && client == mClients.end() && info->client != PA_INVALID_INDEX && mSelection.choosesProcesses()) {
        // A stream that names no process, of a client not seen yet: its client may name one (a
        // process that is not chosen must not be taken by its program's name meanwhile), so the
        // client is asked about once and this stream evaluated again with its answer.
        if (!mClientWaiters.count(info->client))
            if (pa_operation *op = pa_context_get_client_info(mPulse.context(), info->client, clientInfo, this))
                pa_operation_unref(op);
        mClientWaiters[info->client].insert(info->index);
        return std::nullopt;
    }
    if (owner.pid > 0 && mSelection.choosesProcesses() && !mSelection.include.count(owner.pid)) {
        owner.ancestors = processAncestors(owner.pid);
        // A process of a chosen application may have started after the request: it is known by
        // what it runs (or what its ancestors run), as the request's processes were found.
        if (!mSelection.applications.isEmpty() && !mSelection.wants(owner)) {
            QList<int> chain{int(owner.pid)};
            for (qint64 p : owner.ancestors)
                chain.append(int(p));
            owner.ofApplications = anyProcessOfApplications(chain, mSelection.applications);
        }
    }
    return mSelection.wants(owner);
}

void PulseCaptureEngine::evaluate(const pa_sink_input_info *i)
{
    auto sinkName = mSinks.find(i->sink);
    const bool onDevice = sinkName != mSinks.end() && mDevices.count(sinkName->second);
    const bool onMuteSink = i->sink == mMuteSink && mMoved.count(i->index);
    const std::optional<bool> matches = matchesProcess(i);
    if (!matches)
        return; // decided when its client is known
    const bool wanted = *matches && (onDevice || onMuteSink);

    Slot *slot = nullptr;
    for (auto &s : mSlots)
        if (s.stream && s.sinkInput == i->index)
            slot = &s;
    if (!wanted) {
        if (slot)
            closeSlot(*slot);
        return;
    }
    if (!mAudible && onDevice && mMuteWarm) {
        // Silenced: the stream moves to the silent sink; its monitor stream is killed by the
        // move and opened again when the move's change event arrives.
        mMoved[i->index] = sinkName->second;
        if (pa_operation *op = pa_context_move_sink_input_by_index(mPulse.context(), i->index, mMuteSink,
                                                                   nullptr, nullptr))
            pa_operation_unref(op);
    }
    if (slot && slot->sink == i->sink && !slot->dead)
        return;
    if (slot)
        closeSlot(*slot);
    openSlot(i->index, i->sink);
}

void PulseCaptureEngine::openSlot(uint32_t sinkInput, uint32_t sink)
{
    Slot *slot = nullptr;
    for (auto &s : mSlots)
        if (!s.stream) {
            slot = &s;
            break;
        }
    if (!slot)
        return; // more applications than streams: the newest ones are not captured

    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, mRate, uint8_t(mChannels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, mChannels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream *s = pa_stream_new(mPulse.context(), "Application capture", &sampleSpec, &map);
    if (!s)
        return;
    if (pa_stream_set_monitor_stream(s, sinkInput) < 0) {
        pa_stream_unref(s);
        return;
    }
    slot->fifo.assign(size_t(mGeometry.chunkFrames) * kFifoChunks * mChannels, 0.0f);
    slot->head = slot->count = 0;
    slot->primed = false;
    slot->fresh = true;
    slot->active = true;
    slot->tailHost = 0;
    slot->owed = 0;
    slot->stream = s;
    slot->sinkInput = sinkInput;
    slot->sink = sink;
    slot->dead = false;
    pa_stream_set_read_callback(s, streamRead, slot);
    pa_stream_set_state_callback(s, streamState, slot);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = uint32_t(mGeometry.chunkBytes() * kFragmentChunks);
    slot->corked = mHeld;
    // Timing kept up to date by the library: the latency read for every fragment costs no round trip.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                         PA_STREAM_INTERPOLATE_TIMING | (mHeld ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_record(s, nullptr, &attr, flags) < 0)
        closeSlot(*slot);
}

void PulseCaptureEngine::closeSlot(Slot &slot)
{
    pa_stream *s = slot.stream;
    slot.stream = nullptr;
    slot.sinkInput = slot.sink = kInvalid;
    slot.dead = false;
    slot.active = false;
    slot.corked = false;
    std::vector<float>().swap(slot.fifo);
    slot.head = slot.count = 0;
    if (!s)
        return;
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        pa_stream_disconnect(s);
    pa_stream_unref(s);
}

void PulseCaptureEngine::reapDeadSlots()
{
    for (auto &slot : mSlots)
        if (slot.stream && slot.dead)
            closeSlot(slot);
}

void PulseCaptureEngine::uncork(Slot &slot)
{
    // A stream still being made cannot be uncorked: it is when it is ready.
    if (!slot.corked || pa_stream_get_state(slot.stream) != PA_STREAM_READY)
        return;
    slot.corked = false;
    if (pa_operation *op = pa_stream_cork(slot.stream, 0, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseCaptureEngine::streamState(pa_stream *s, void *p)
{
    auto *slot = static_cast<Slot *>(p);
    if (pa_stream_get_state(s) == PA_STREAM_READY && !slot->engine->mHeld)
        slot->engine->uncork(*slot);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        return;
    // The application's stream ended (or moved): free the slot outside this callback.
    slot->dead = true;
    auto reap = [](pa_mainloop_api *, void *engine) {
        static_cast<PulseCaptureEngine *>(engine)->reapDeadSlots();
    };
    pa_mainloop_api_once(slot->engine->mPulse.api(), reap, slot->engine);
}

void PulseCaptureEngine::streamRead(pa_stream *s, size_t readable, void *p)
{
    auto *slot = static_cast<Slot *>(p);
    PulseCaptureEngine *e = slot->engine;
    const size_t frameBytes = size_t(e->mChannels) * sizeof(float);
    // Reads what the call says is readable, neither asking for the size nor peeking once more to
    // find the end: each call into the library costs a system call of its own (its fork check),
    // and there is a call of this for every fragment. The latency is asked once, for the first
    // fragment: it says how long ago that was played, and the next ones follow it.
    uint64_t next = 0;
    while (readable > 0) {
        const void *data = nullptr;
        size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
            break;
        readable -= std::min(readable, n);
        const size_t frames = n / frameBytes;
        if (!next) {
            const uint64_t now = hostTimeNow();
            pa_usec_t latency = 0;
            int negative = 0;
            const uint64_t back = pa_stream_get_latency(s, &latency, &negative) == 0 && !negative
                                      ? uint64_t(latency) * 1000
                                      : uint64_t(frames) * 1000000000ull / e->mRate;
            next = now > back ? now - back : 1;
        }
        // A hole: silence.
        e->push(*slot, data ? static_cast<const float *>(data) : nullptr, frames, next);
        next += uint64_t(frames) * 1000000000ull / e->mRate;
        pa_stream_drop(s);
    }
}

void PulseCaptureEngine::push(Slot &slot, const float *frames, size_t count, uint64_t firstHost)
{
    if (!slot.active || slot.fifo.empty() || mHeld)
        return;
    const size_t ch = mChannels;
    const size_t capacity = slot.fifo.size() / ch;
    bool inStep = false;
    if (slot.owed && slot.tailHost) {
        // Chunks went out without this stream's audio while it was late. Audio that follows on
        // from what came before (no gap in its own time) was played while they went out: it
        // takes their place, which has passed, rather than shifting the rest later. After a
        // pause of the stream the silence was right.
        // The times are read from the server's latency, which is off by up to a fragment after
        // a stall: a shorter gap is none.
        const int64_t gapNs = int64_t(firstHost) - int64_t(slot.tailHost);
        const size_t gap = gapNs > kLeastGapNs ? size_t(double(gapNs) * mRate / 1e9) : 0;
        const size_t late = slot.owed > gap ? slot.owed - gap : 0;
        const size_t drop = std::min(late, count);
        if (frames)
            frames += drop * ch;
        count -= drop;
        firstHost += uint64_t(drop) * 1000000000ull / mRate;
        slot.owed = late - drop;
        inStep = late > 0;
    }
    slot.tailHost = firstHost + uint64_t(count) * 1000000000ull / mRate;
    if (count > capacity) {
        if (frames)
            frames += (count - capacity) * ch;
        count = capacity;
    }
    if (slot.count + count > capacity) { // the writer fell behind: the oldest audio goes
        const size_t drop = slot.count + count - capacity;
        slot.head = (slot.head + drop) % capacity;
        slot.count -= drop;
    }
    size_t tail = (slot.head + slot.count) % capacity;
    size_t left = count;
    while (left) {
        const size_t n = std::min(left, capacity - tail);
        if (frames) {
            std::memcpy(&slot.fifo[tail * ch], frames, n * ch * sizeof(float));
            frames += n * ch;
        } else {
            std::fill_n(&slot.fifo[tail * ch], n * ch, 0.0f);
        }
        tail = (tail + n) % capacity;
        left -= n;
    }
    slot.count += count;
    // Late audio that has caught up is due now: waiting for a cushion would owe more.
    if (inStep && count)
        slot.primed = true;
    if (!slot.primed || slot.count >= mGeometry.chunkFrames)
        writeDueChunks();
}

// ---- writing chunks (server thread) --------------------------------------------------------

void PulseCaptureEngine::writeTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    auto *e = static_cast<PulseCaptureEngine *>(self);
    e->mTimerArmedAt = 0; // a time event that has fired is off until restarted
    e->writeDueChunks();
}

// Chunks follow the applications' audio as it arrives (the sound server's clock), so a late
// burst after a stall is written out rather than dropped; without audio, or when a stream stays
// late beyond the grace, chunks follow the monotonic clock with silence in the gaps. Written
// here, on the thread that receives the audio, rather than on a writer thread of its own: a
// hand-over to another thread costs a wake-up per fragment, more than the mixing itself.
void PulseCaptureEngine::writeDueChunks()
{
    if (!mStarted || !mRing)
        return;
    if (const int32_t st = mServerStatus.load()) {
        mRing->setServiceStatus(st);
        mPulse.api()->time_restart(mWriteTimer, nullptr);
        mTimerArmedAt = 0;
        return;
    }
    if (mHeld)
        return;
    const size_t ch = mChannels;
    const uint32_t chunk = mGeometry.chunkFrames;
    const uint64_t chunkNs = mGeometry.chunkNanos;
    const uint64_t graceNs = chunkNs * kGraceChunks;
    for (;;) {
        bool anyPrimed = false, allReady = true;
        for (auto &slot : mSlots) {
            if (!slot.active || slot.fifo.empty())
                continue;
            if (!slot.primed && slot.fresh && slot.count > 0) {
                // A new stream's first frames go out at once, at the end of a chunk that starts
                // with silence: waiting for a cushion first would add its length to the latency.
                const size_t capacity = slot.fifo.size() / ch;
                const size_t pad = slot.count < chunk ? chunk - slot.count : 0;
                slot.head = (slot.head + capacity - pad) % capacity;
                for (size_t f = 0; f < pad; ++f)
                    std::fill_n(&slot.fifo[((slot.head + f) % capacity) * ch], ch, 0.0f);
                slot.count += pad;
                slot.primed = true;
            }
            slot.fresh = slot.fresh && !slot.primed;
            if (!slot.primed && slot.count >= size_t(chunk) * kPrebufferChunks)
                slot.primed = true;
            if (slot.primed) {
                anyPrimed = true;
                allReady = allReady && slot.count >= chunk;
            }
        }
        const uint64_t now = hostTimeNow();
        const uint64_t due = mNextChunk + (anyPrimed ? graceNs : 0);
        if (!(anyPrimed && allReady) && now < due) {
            // Silence goes out two chunks at a time (the client drains two at the least): half
            // the timer's wake-ups while nothing plays.
            const uint64_t wake = due + (anyPrimed ? 0 : chunkNs);
            // While audio flows the deadline moves later with every chunk; a timer armed for an
            // earlier one fires early and is armed again then. Restarting it for every chunk
            // would cost the loop a wake-up write each time.
            if (!mTimerArmedAt || wake < mTimerArmedAt) {
                pa_context_rttime_restart(mPulse.context(), mWriteTimer, wake / 1000 + 1);
                mTimerArmedAt = wake;
            }
            return;
        }
        std::fill(mMix.begin(), mMix.end(), 0.0f);
        uint64_t chunkHost = 0;
        for (auto &slot : mSlots) {
            if (!slot.active || slot.fifo.empty())
                continue;
            if (!slot.primed) {
                // Once it has played, a stream that is not mixed owes this chunk.
                if (slot.tailHost)
                    slot.owed = std::min(slot.owed + chunk, size_t(mRate) * kMaxOwedSeconds);
                continue;
            }
            const size_t capacity = slot.fifo.size() / ch;
            const size_t n = std::min<size_t>(slot.count, chunk);
            if (n && !chunkHost)
                chunkHost = slot.tailHost - std::min<uint64_t>(slot.tailHost - 1, uint64_t(slot.count) * 1000000000ull / mRate);
            slot.owed = std::min(slot.owed + (chunk - n), size_t(mRate) * kMaxOwedSeconds);
            for (size_t f = 0; f < n; ++f) {
                const float *src = &slot.fifo[((slot.head + f) % capacity) * ch];
                float *dst = &mMix[f * ch];
                for (size_t c = 0; c < ch; ++c)
                    dst[c] += src[c];
            }
            slot.head = (slot.head + n) % capacity;
            slot.count -= n;
            if (n < chunk)
                slot.primed = false; // ran dry: wait for a cushion again
            if (slot.count > size_t(chunk) * kMaxLevelChunks) {
                // Far ahead of the others (another clock): keep a cushion, drop the rest.
                const size_t drop = slot.count - size_t(chunk) * kPrebufferChunks;
                slot.head = (slot.head + drop) % capacity;
                slot.count -= drop;
            }
        }
        // Without audio a chunk is silence of about now.
        if (!chunkHost)
            chunkHost = now > chunkNs ? now - chunkNs : 1;
        mRing->writeChunk(mMix.data(), chunkHost);
        if (anyPrimed && allReady)
            mNextChunk = now + chunkNs;
        else
            mNextChunk = now > mNextChunk + 1000000000ull ? now + chunkNs : mNextChunk + chunkNs;
    }
}

// ---- silencing --------------------------------------------------------------------------

int32_t PulseCaptureEngine::setAudible(bool audible)
{
    PulseLock lock(mPulse);
    if (mServerStatus.load() || pa_context_get_state(mPulse.context()) != PA_CONTEXT_READY)
        return kAudioCaptureIOErr;
    if (mHeld || !mStarted) {
        // Nobody's sound is silenced before the press: the capture hears nothing yet.
        mAudibleWanted = audible;
        return kIOReturnSuccess;
    }
    return applyAudible(audible);
}

int32_t PulseCaptureEngine::applyAudible(bool audible)
{
    mAudibleWanted = audible;
    if (audible == mAudible)
        return kIOReturnSuccess;
    if (audible) {
        mAudible = true;
        moveBackAll();
        return kIOReturnSuccess;
    }
    if (mMuteSink == kInvalid) {
        mMuteSinkName = "quavix_capture_silent_" + std::to_string(getpid()) + "_" +
                        std::to_string(gMuteSinkCounter++);
        const std::string args = "sink_name=" + mMuteSinkName + " rate=" + std::to_string(mRate) +
                                 " channels=" + std::to_string(mChannels) +
                                 " format=float32le sink_properties=\"device.description='Silenced capture'\"";
        struct Load {
            PulseCaptureEngine *e;
            uint32_t index = kInvalid;
        } load{this};
        auto loaded = [](pa_context *, uint32_t idx, void *p) {
            auto *l = static_cast<Load *>(p);
            l->index = idx;
            signalLoop(l->e->mPulse.loop());
        };
        if (!waitOperation(pa_context_load_module(mPulse.context(), "module-null-sink", args.c_str(),
                                                  loaded, &load)) ||
            load.index == kInvalid)
            return kAudioCaptureIOErr;
        mMuteModule = load.index;
        struct Find {
            PulseCaptureEngine *e;
            uint32_t index = kInvalid;
        } find{this};
        auto found = [](pa_context *, const pa_sink_info *i, int eol, void *p) {
            auto *f = static_cast<Find *>(p);
            if (!eol && i) {
                f->index = i->index;
                f->e->mSinks[i->index] = i->name;
            }
            signalLoop(f->e->mPulse.loop());
        };
        if (!waitOperation(pa_context_get_sink_info_by_name(mPulse.context(), mMuteSinkName.c_str(), found,
                                                            &find)) ||
            find.index == kInvalid)
            return kAudioCaptureIOErr;
        mMuteSink = find.index;
        const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, mRate, uint8_t(mChannels)};
        mKeepalive = pa_stream_new(mPulse.context(), "Silent sink keepalive", &sampleSpec, nullptr);
        if (!mKeepalive)
            return kAudioCaptureIOErr;
        pa_stream_set_read_callback(mKeepalive, keepaliveRead, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xFF, sizeof attr);
        attr.fragsize = uint32_t(mGeometry.chunkBytes() * kFragmentChunks);
        const std::string monitor = mMuteSinkName + ".monitor";
        if (pa_stream_connect_record(mKeepalive, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return kAudioCaptureIOErr;
    }
    mAudible = false;
    if (mMuteWarm)
        moveCapturedToSilentSink();
    return kIOReturnSuccess;
}

void PulseCaptureEngine::keepaliveRead(pa_stream *s, size_t readable, void *self)
{
    auto *e = static_cast<PulseCaptureEngine *>(self);
    const void *data = nullptr;
    size_t n = 0;
    while (readable > 0 && pa_stream_peek(s, &data, &n) >= 0 && n > 0) {
        readable -= std::min(readable, n);
        pa_stream_drop(s);
    }
    if (!e->mMuteWarm) {
        e->mMuteWarm = true;
        if (!e->mAudible)
            e->moveCapturedToSilentSink();
    }
}

void PulseCaptureEngine::moveCapturedToSilentSink()
{
    // Asynchronous: each move's change event opens the stream's monitor on the silent sink.
    for (auto &slot : mSlots) {
        if (!slot.stream || slot.dead || slot.sink == mMuteSink)
            continue;
        mMoved[slot.sinkInput] = mSinks[slot.sink];
        if (pa_operation *op = pa_context_move_sink_input_by_index(mPulse.context(), slot.sinkInput,
                                                                   mMuteSink, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

void PulseCaptureEngine::moveBackAll()
{
    auto done = [](pa_context *, int, void *loop) {
        signalLoop(static_cast<pa_threaded_mainloop *>(loop));
    };
    std::vector<pa_operation *> ops;
    for (const auto &[sinkInput, sinkName] : mMoved) {
        bool exists = false;
        for (const auto &[index, name] : mSinks)
            exists = exists || name == sinkName;
        ops.push_back(pa_context_move_sink_input_by_name(
            mPulse.context(), sinkInput, exists ? sinkName.c_str() : "@DEFAULT_SINK@", done, mPulse.loop()));
    }
    mMoved.clear();
    for (pa_operation *op : ops)
        waitOperation(op);
}

} // namespace plat
