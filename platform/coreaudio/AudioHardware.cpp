/*
 * Presents a PulseAudio server's sinks and sources through a Core Audio style device API and runs
 * client audio procs on streams to them. One process-wide Registry mirrors the devices, fed by
 * events on its connection's loop thread; property functions lock it, bring it in step with the
 * server, then read or change a Device. Differences found while mirroring go to Notifier, which
 * calls the listeners on a thread of its own. An IOStream has its own connection and loop: it
 * copies what it needs from the registry when it opens, then moves samples in its read and write
 * callbacks, where an input proc fetches frames through ioStreamRender.
 */
#include "AudioHardware.h"

#include "HostTime.h"
#include "PulseConnection.h"
#include "RateEstimator.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace plat {
namespace {

// Floor of the decibel scale, which also stands for silence: a muted device reads as this, and a
// request at or below it is sent as PA_VOLUME_MUTED.
constexpr float kVolumeMinDb = -96.0f;
// Highest level a caller can set; 0 dB is the server's normal volume. A reading may lie above it,
// see volumeToDb.
constexpr float kVolumeMaxDb = 0.0f;
// Pause between losing the server and the next attempt, in microseconds: 0.3 s.
constexpr uint64_t kReconnectDelayUsec = 300000;

const char *kClientName = "Quavix Studio";

// ---- Notification thread ------------------------------------------------------------------------

struct ListenerEntry {
    AudioDeviceID device; // 0: hardware listener
    // Handed back to devProc and part of the entry's identity, but post() does not match on it: a
    // listener for channel 1 also hears of a change on channel 2.
    uint32_t channel;
    bool isInput;
    uint32_t property;
    // The add functions set one of the two procs and leave the other null; run() picks the call by
    // which one is set.
    HardwarePropertyListenerProc hwProc;
    DevicePropertyListenerProc devProc;
    void *clientData;
    // Queued events still hold the entry after it has left the list, so this flag is what stops a
    // delivery that was already waiting.
    bool removed = false; // guarded by Notifier::mMutex
};

// Calls listeners on its own thread, because post() is called with the registry lock held and a
// listener will often call property functions that take that lock. mMutex guards the list, the
// queue and the removed flags and is not held during a listener call; mDispatch is held during
// one.
class Notifier {
public:
    Notifier() : mThread([this] { run(); }) {}

    // Any thread but an I/O thread (it allocates). The change reaches the listeners registered
    // as it happens, not those added while it waits in the queue: they read a state that holds it.
    void post(AudioDeviceID device, uint32_t property)
    {
        {
            std::lock_guard<std::mutex> g(mMutex);
            Event ev{device, property, {}};
            for (auto &l : mListeners)
                if (l->property == property && l->device == device)
                    ev.targets.push_back(l);
            if (ev.targets.empty())
                return;
            mQueue.push_back(std::move(ev));
        }
        // Notified after mMutex is released, so the woken thread does not run straight into it.
        mCond.notify_one();
    }

    // Adding an identical entry again succeeds without a second copy, so a single remove() undoes
    // any number of equal adds.
    OSStatus add(const ListenerEntry &e)
    {
        std::lock_guard<std::mutex> g(mMutex);
        for (auto &l : mListeners)
            if (same(*l, e))
                return 0;
        mListeners.push_back(std::make_shared<ListenerEntry>(e));
        return 0;
    }

    // When this returns 0 the listener will not be called again and is not running, so the caller
    // may free clientData. The exception is a listener that removes itself, whose current call
    // still has to finish. The caller must not hold a lock the listener needs, since this waits
    // for it.
    OSStatus remove(const ListenerEntry &e)
    {
        bool found = false;
        {
            // Released before mDispatch is taken below: run() takes mMutex while it holds
            // mDispatch, and nesting them the other way round here could deadlock.
            std::lock_guard<std::mutex> g(mMutex);
            for (auto it = mListeners.begin(); it != mListeners.end(); ++it) {
                if (same(**it, e)) {
                    (*it)->removed = true;
                    mListeners.erase(it);
                    found = true;
                    break;
                }
            }
        }
        if (!found)
            return kAudioHardwareIllegalOperationError;
        // Wait for a delivery in progress (recursive: a listener may remove itself).
        std::lock_guard<std::recursive_mutex> d(mDispatch);
        return 0;
    }

private:
    // A change together with the listeners it is meant for. The shared pointers keep an entry
    // alive after remove() has dropped it from the list.
    struct Event {
        AudioDeviceID device;
        uint32_t property;
        std::vector<std::shared_ptr<ListenerEntry>> targets;
    };

    // Identity of a registration. The removed flag is left out because it is state, not part of
    // what the caller registered.
    static bool same(const ListenerEntry &a, const ListenerEntry &b)
    {
        return a.device == b.device && a.channel == b.channel && a.isInput == b.isInput &&
               a.property == b.property && a.hwProc == b.hwProc && a.devProc == b.devProc &&
               a.clientData == b.clientData;
    }

    // Takes one event at a time in posting order and calls its listeners in the order they were
    // added.
    void run()
    {
        for (;;) {
            Event ev;
            {
                std::unique_lock<std::mutex> g(mMutex);
                // The condition is tested before sleeping, so an event posted before the wait
                // began is not slept through.
                mCond.wait(g, [this] { return !mQueue.empty(); });
                ev = std::move(mQueue.front());
                mQueue.pop_front();
            }
            for (auto &l : ev.targets) {
                // Taken before the removed flag is read. remove() sets the flag first and then
                // waits for this mutex, so either the flag is seen here or remove() waits until
                // the call is over.
                std::lock_guard<std::recursive_mutex> d(mDispatch);
                {
                    std::lock_guard<std::mutex> g(mMutex);
                    if (l->removed)
                        continue;
                }
                if (l->hwProc)
                    l->hwProc(ev.property, l->clientData);
                else if (l->devProc)
                    l->devProc(ev.device, l->channel, l->isInput, ev.property, l->clientData);
            }
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<Event> mQueue;
    std::vector<std::shared_ptr<ListenerEntry>> mListeners;
    std::recursive_mutex mDispatch;
    // Declared last because members are initialized in declaration order and run() uses the
    // mutexes and the queue as soon as the thread starts.
    std::thread mThread;
};

// ---- Registry of the server's devices ---------------------------------------------------------------

struct Device {
    // Handed out by Registry::upsert counting up from 1; 0 stands for no device.
    AudioDeviceID id = 0;
    bool isInput = false;
    // The server numbers sinks and sources separately, so this identifies a device only together
    // with isInput.
    uint32_t paIndex = 0;
    // The server's name, which serves as the UID and as the target when a stream is opened.
    QByteArray name;
    QString description;
    pa_sample_spec sampleSpec{};
    pa_channel_map map{};
    pa_cvolume volume{};
    bool mute = false;
    // Runs parallel to portDescriptions: the same position in both is the same port.
    std::vector<QByteArray> portNames;
    std::vector<QString> portDescriptions;
    // Position in portNames, or -1 when no port is active. Callers see data source numbers that
    // are one higher.
    int activePort = -1;
    QByteArray bus, deviceClass, formFactor, iconName;
    QByteArray vendorID, productID; // USB identity, hex text as the server gives it
    bool tunnel = false;
    // PipeWire's PulseAudio server marks its virtual nodes with no device class of their own.
    bool pipewireVirtual = false;
};

// Values from the test hooks, kept by device id outside Device because upsert() replaces the whole
// Device on a refresh.
struct TestOverrides {
    double ratio = 1.0;
    // Zero means the server's own rate is reported.
    double nominalRate = 0;
    std::vector<QString> ports; // stands in for the server's ports when not empty
    int activePort = 0;
};

// Returns a copy, since the text belongs to a property list that lives only as long as the
// server's callback. A null list or an absent key gives an empty array.
QByteArray prop(pa_proplist *p, const char *key)
{
    const char *v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? QByteArray(v) : QByteArray();
}

// A template because pa_sink_info and pa_source_info have these fields in common but are unrelated
// types. The strings are copied, as the info is gone once the callback returns; id and isInput are
// left to the caller.
template <class Info>
void fillCommon(Device &d, const Info *i)
{
    d.paIndex = i->index;
    d.name = i->name ? QByteArray(i->name) : QByteArray();
    d.description = QString::fromUtf8(i->description ? i->description : i->name);
    d.sampleSpec = i->sample_spec;
    d.map = i->channel_map;
    d.volume = i->volume;
    d.mute = i->mute;
    d.portNames.clear();
    d.portDescriptions.clear();
    d.activePort = -1;
    for (uint32_t k = 0; k < i->n_ports; ++k) {
        d.portNames.push_back(QByteArray(i->ports[k]->name));
        d.portDescriptions.push_back(
            QString::fromUtf8(i->ports[k]->description ? i->ports[k]->description
                                                       : i->ports[k]->name));
        // active_port points at one of the entries of ports, so comparing addresses finds its
        // position; with no active port the -1 set above stays.
        if (i->active_port == i->ports[k])
            d.activePort = int(k);
    }
    d.bus = prop(i->proplist, "device.bus");
    d.deviceClass = prop(i->proplist, "device.class");
    d.formFactor = prop(i->proplist, "device.form_factor");
    d.iconName = prop(i->proplist, "device.icon_name");
    d.vendorID = prop(i->proplist, "device.vendor.id");
    d.productID = prop(i->proplist, "device.product.id");
    d.tunnel = !prop(i->proplist, "tunnel.remote.server").isEmpty();
    // Its null sinks by their factory, its virtual sources by their media class, and filters
    // and combinations by their node's flag.
    d.pipewireVirtual = prop(i->proplist, "node.virtual") == "true" ||
                        prop(i->proplist, "factory.name") == "support.null-audio-sink" ||
                        prop(i->proplist, "media.class").endsWith("/Virtual");
}

// The members are guarded by the loop lock of mPulse, which the library also holds while it runs
// callbacks on the loop thread. Once the connection is ready, subscribing and listing fill the
// mirror; later events ask for single devices again. When the connection fails, lost() empties the
// mirror and a timer tries again.
class Registry {
public:
    // Returns once the first server info and both device lists are in, or the attempt has failed,
    // so the first user finds either a filled mirror or a definite error.
    Registry()
    {
        mPulse.startLoop();
        PulseLock lock(mPulse);
        connect();
        // The first answer (ready or failed) comes quickly: the server is local.
        while (!mAttemptDone)
            mPulse.wait();
    }

    void lock() { mPulse.lock(); }
    void unlock() { mPulse.unlock(); }

    // With the lock held, off the loop thread: brings the mirror up to the server's state as of
    // now (one round trip, then every refresh the events before it asked for).
    OSStatus sync()
    {
        // In a read scope the first result on this thread is returned again, a failure included,
        // without asking the server.
        if (tReadScopes > 0 && tScopeSync)
            return *tScopeSync;
        const OSStatus s = syncNow();
        if (tReadScopes > 0)
            tScopeSync = s;
        return s;
    }

    // Reads inside an AudioHardwareReadScope share the scope's first round trip.
    static thread_local int tReadScopes;
    // Empty until the scope's first sync(), and emptied again when the thread's outermost scope
    // ends.
    static thread_local std::optional<OSStatus> tScopeSync;

    // With the lock held: waits for op to finish; true when it succeeded.
    bool waitOp(pa_operation *op, int *success)
    {
        // The library returns null when it could not issue the request, which counts as failure.
        if (!op)
            return false;
        // Gives up when the connection is lost as well, because the reply would not come then. The
        // result is read after the loop, since successCb writes it on the loop thread while this
        // one waits.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && mConnected)
            mPulse.wait();
        pa_operation_unref(op);
        return mConnected && *success;
    }

    // The pointer is good while the lock is held and nothing waits. A wait lets the loop thread
    // run, which may remove the device, so look it up again afterwards.
    Device *find(AudioDeviceID id)
    {
        auto it = mDevices.find(id);
        return it == mDevices.end() ? nullptr : &it->second;
    }

    // An override from the test hook takes precedence over the rate the server reports.
    double nominalRate(const Device &d)
    {
        auto it = mOverrides.find(d.id);
        if (it != mOverrides.end() && it->second.nominalRate > 0)
            return it->second.nominalRate;
        return d.sampleSpec.rate;
    }

    double rateRatio(AudioDeviceID id)
    {
        auto it = mOverrides.find(id);
        return it == mOverrides.end() || it->second.ratio <= 0 ? 1.0 : it->second.ratio;
    }

    // A rate of 0 goes back to the server's rate. Listeners are told in either case, without
    // comparing with the value before.
    void setNominalOverride(AudioDeviceID id, double rate)
    {
        mOverrides[id].nominalRate = rate;
        mNotifier.post(id, kAudioDevicePropertyNominalSampleRate);
    }
    // Posts nothing: the ratio is read when a stream is opened, so a stream already open keeps the
    // one it had.
    void setRatio(AudioDeviceID id, double ratio) { mOverrides[id].ratio = ratio; }

    void setTestPorts(AudioDeviceID id, const QStringList &ports)
    {
        TestOverrides &o = mOverrides[id];
        o.ports.assign(ports.begin(), ports.end());
        o.activePort = 0;
        if (Device *d = find(id))
            applyTestPorts(*d);
        mNotifier.post(id, kAudioDevicePropertyDataSources);
        mNotifier.post(id, kAudioDevicePropertyDataSource);
    }
    // False when the device's ports are the server's.
    bool selectTestPort(Device &d, uint32_t source)
    {
        auto it = mOverrides.find(d.id);
        if (it == mOverrides.end() || it->second.ports.empty())
            return false;
        // The caller has checked the range, so source is at least 1: source 2 selects position 1.
        it->second.activePort = int(source - 1);
        applyTestPorts(d);
        mNotifier.post(d.id, kAudioDevicePropertyDataSource);
        return true;
    }

    pa_context *context() { return mPulse.context(); }
    bool connected() const { return mConnected; }
    AudioDeviceID defaultInput() const { return mDefaultInput; }
    AudioDeviceID defaultOutput() const { return mDefaultOutput; }
    AudioDeviceID nextId() const { return mNextId; }
    const std::map<AudioDeviceID, Device> &devices() const { return mDevices; }
    Notifier &notifier() { return mNotifier; }

    // userdata is a pair on the waiting caller's stack: the registry to wake and the slot in which
    // waitOp() finds the result.
    static void successCb(pa_context *, int success, void *userdata)
    {
        auto *p = static_cast<std::pair<Registry *, int> *>(userdata);
        p->second = success;
        p->first->mPulse.signal();
    }

private:
    // Lays the test ports over those of the server. It has to run again on each refresh, because
    // fillCommon() has just filled in the server's ports. The test texts serve both as names and
    // as descriptions.
    void applyTestPorts(Device &d)
    {
        auto it = mOverrides.find(d.id);
        if (it == mOverrides.end() || it->second.ports.empty())
            return;
        d.portNames.clear();
        for (const QString &p : it->second.ports)
            d.portNames.push_back(p.toUtf8());
        d.portDescriptions = it->second.ports;
        d.activePort = it->second.activePort;
    }

    OSStatus syncNow()
    {
        if (!mConnected)
            return kAudioHardwareNotRunningError;
        // Waiting on the loop thread would block the very thread that delivers the replies, so the
        // mirror is used as it stands.
        if (mPulse.inLoopThread())
            return 0;
        // The server's messages arrive in order, so the events that precede this reply have been
        // handled when it comes. A device changed just before has then raised mPending to 1, and
        // the loop below also waits for finishOne() to bring it back to 0. The reply itself
        // refreshes the default devices.
        pa_operation *op = pa_context_get_server_info(mPulse.context(), &Registry::serverInfoCb, this);
        if (!op)
            return kAudioHardwareNotRunningError;
        while (mConnected && (pa_operation_get_state(op) == PA_OPERATION_RUNNING || mPending > 0))
            mPulse.wait();
        pa_operation_unref(op);
        return mConnected ? 0 : kAudioHardwareNotRunningError;
    }

    // ---- Loop thread (or the constructor with the lock held) ----
    void connect()
    {
        // After a loss the old context has been retired, so a new one is made; on the first
        // attempt an existing one is used.
        if (!mPulse.context() && !mPulse.renewContext()) {
            lost(); // tried again later
            return;
        }
        // Both callbacks are set before connecting, because the state can change while
        // mPulse.connect() is still running.
        pa_context_set_state_callback(mPulse.context(), &Registry::stateCb, this);
        pa_context_set_subscribe_callback(mPulse.context(), &Registry::subscribeCb, this);
        // A failure may already have been reported (and the context dropped) by the state
        // callback inside pa_context_connect.
        if (!mPulse.connect() && mPulse.context())
            lost();
    }

    // Empties the mirror, tells the listeners and starts the retry timer. Devices that come back
    // later get new ids, because mByKey is cleared while mNextId keeps counting; an old id
    // therefore stays dead.
    void lost()
    {
        const bool wasConnected = mConnected;
        mConnected = false;
        // Replies still outstanding went with the context. A count left over would make a later
        // syncNow() wait for them.
        mPending = 0;
        // Freed by the retry timer: this may run inside the context's own callbacks.
        mPulse.retireContext();
        // A first attempt that fails has no devices to report as gone, so it posts nothing.
        if (wasConnected || !mDevices.empty()) {
            for (auto &kv : mDevices)
                mNotifier.post(kv.first, kAudioDevicePropertyDeviceIsAlive);
            const bool had = !mDevices.empty();
            mDevices.clear();
            mByKey.clear();
            if (had)
                mNotifier.post(0, kAudioHardwarePropertyDevices);
            mDefaultSourceName.clear();
            mDefaultSinkName.clear();
            // With both names empty the defaults resolve to 0, and listeners hear of it if they
            // were set before.
            updateDefaults();
        }
        // Set on failure too, or the constructor would wait on while no server is running.
        mAttemptDone = true;
        mPulse.signal();
        // One timer at a time: lost() can be called again before the retry has run.
        if (mRetryPending)
            return;
        mRetryPending = true;
        timeval tv;
        // The timer takes a point in time, not a duration, so the delay is added to the current
        // time.
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, kReconnectDelayUsec);
        pa_mainloop_api *api = mPulse.api();
        api->time_new(api, &tv, &Registry::retryCb, this);
    }

    static void retryCb(pa_mainloop_api *api, pa_time_event *e, const timeval *, void *userdata)
    {
        // The timer fires once, so its event is freed here and the next lost() makes a new one.
        api->time_free(e);
        auto *self = static_cast<Registry *>(userdata);
        // Cleared before connect(), which may call lost() again and must then be able to start
        // another timer.
        self->mRetryPending = false;
        self->mPulse.releaseRetired();
        if (!self->mPulse.context())
            self->connect();
    }

    static void stateCb(pa_context *c, void *userdata)
    {
        auto *self = static_cast<Registry *>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            self->mConnected = true;
            // Subscribed before the lists are requested, so a device that appears in between is
            // reported by one or the other. One that comes twice is recognized by its key in
            // upsert().
            pa_operation_unref(pa_context_subscribe(
                c, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                          PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr));
            // One for each of the three requests that follow; each ends in finishOne().
            self->mPending += 3;
            pa_operation_unref(pa_context_get_server_info(c, &Registry::serverInfoListCb, self));
            pa_operation_unref(pa_context_get_sink_info_list(c, &Registry::sinkCb, self));
            pa_operation_unref(pa_context_get_source_info_list(c, &Registry::sourceCb, self));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->lost();
            break;
        default:
            break;
        }
    }

    // Ends one counted request. The test keeps the count from going below zero after lost() has
    // reset it, and the signal lets waiting threads check their condition again.
    void finishOne()
    {
        if (mPending > 0 && --mPending == 0)
            mAttemptDone = true;
        mPulse.signal();
    }

    static void serverInfoCb(pa_context *, const pa_server_info *i, void *userdata)
    {
        auto *self = static_cast<Registry *>(userdata);
        // Null when the query failed; the previous default names are kept then, but the waiting
        // thread is still woken.
        if (i) {
            self->mDefaultSinkName = i->default_sink_name ? i->default_sink_name : "";
            self->mDefaultSourceName = i->default_source_name ? i->default_source_name : "";
            self->updateDefaults();
        }
        self->mPulse.signal();
    }

    // For requests counted in mPending. syncNow() uses the plain callback instead, because it
    // watches its own operation.
    static void serverInfoListCb(pa_context *c, const pa_server_info *i, void *userdata)
    {
        serverInfoCb(c, i, userdata);
        static_cast<Registry *>(userdata)->finishOne();
    }

    // Called once for each sink and a last time with eol set, positive at the end of the list and
    // negative on an error, when i must not be read. Both end the request, so a sink that vanished
    // before its query was answered does not hold up sync().
    static void sinkCb(pa_context *, const pa_sink_info *i, int eol, void *userdata)
    {
        auto *self = static_cast<Registry *>(userdata);
        if (eol != 0) {
            self->finishOne();
            return;
        }
        Device d;
        d.isInput = false;
        fillCommon(d, i);
        self->upsert(d);
    }

    // Works like sinkCb. Setting isInput keeps source number 3 apart from sink number 3 in mByKey.
    static void sourceCb(pa_context *, const pa_source_info *i, int eol, void *userdata)
    {
        auto *self = static_cast<Registry *>(userdata);
        if (eol != 0) {
            self->finishOne();
            return;
        }
        Device d;
        d.isInput = true;
        fillCommon(d, i);
        self->upsert(d);
    }

    // An event carries only a kind and an index. For a new or changed device the details are
    // therefore requested, and counted so that sync() waits for them; a removal needs no query.
    static void subscribeCb(pa_context *c, pa_subscription_event_type_t t, uint32_t idx,
                            void *userdata)
    {
        auto *self = static_cast<Registry *>(userdata);
        const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // A change of the server itself, such as another default device.
        if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
            self->mPending++;
            pa_operation_unref(pa_context_get_server_info(c, &Registry::serverInfoListCb, self));
            return;
        }
        const bool isInput = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
        if (!isInput && facility != PA_SUBSCRIPTION_EVENT_SINK)
            return;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->remove(isInput, idx);
            return;
        }
        self->mPending++;
        if (isInput)
            pa_operation_unref(pa_context_get_source_info_by_index(c, idx, &Registry::sourceCb, self));
        else
            pa_operation_unref(pa_context_get_sink_info_by_index(c, idx, &Registry::sinkCb, self));
    }

    // Adds a device not seen before under a new id, or replaces a known one and posts a
    // notification for each property that differs.
    void upsert(Device &d)
    {
        const auto key = std::make_pair(d.isInput, d.paIndex);
        auto k = mByKey.find(key);
        if (k == mByKey.end()) {
            d.id = mNextId++;
            mByKey[key] = d.id;
            mDevices[d.id] = d;
            mNotifier.post(0, kAudioHardwarePropertyDevices);
            updateDefaults();
            return;
        }
        // The entry exists: mByKey and mDevices are filled and emptied together.
        Device &old = mDevices[k->second];
        d.id = old.id;
        // Done before the comparison, so test ports are compared with test ports. Otherwise each
        // refresh would look like a change of ports.
        applyTestPorts(d);
        const bool rate = old.sampleSpec.rate != d.sampleSpec.rate;
        // Mute counts as a volume change because deviceVolumeDecibels() reads a muted device as
        // the lowest level.
        const bool vol = !pa_cvolume_equal(&old.volume, &d.volume) || old.mute != d.mute;
        const bool port = old.activePort != d.activePort;
        const bool ports = old.portNames != d.portNames || old.portDescriptions != d.portDescriptions;
        const bool name = old.description != d.description;
        const bool renamed = old.name != d.name;
        old = d;
        // With an override in place callers do not see the server's rate, so its change is not
        // news to them.
        if (rate && !(mOverrides.count(d.id) && mOverrides[d.id].nominalRate > 0))
            mNotifier.post(d.id, kAudioDevicePropertyNominalSampleRate);
        if (vol)
            mNotifier.post(d.id, kAudioDevicePropertyVolumeDecibels);
        if (port)
            mNotifier.post(d.id, kAudioDevicePropertyDataSource);
        if (ports)
            mNotifier.post(d.id, kAudioDevicePropertyDataSources);
        if (name)
            mNotifier.post(d.id, kAudioDevicePropertyDeviceNameCFString);
        // The defaults are found by name, so a new name can make this device a default or stop it
        // from being one.
        if (renamed)
            updateDefaults();
    }

    void remove(bool isInput, uint32_t idx)
    {
        auto k = mByKey.find(std::make_pair(isInput, idx));
        // An event can name a device that was gone before its details arrived and so never entered
        // the mirror.
        if (k == mByKey.end())
            return;
        const AudioDeviceID id = k->second;
        mByKey.erase(k);
        mDevices.erase(id);
        // Ids are not given to another device, so the test values of this one have no further use.
        mOverrides.erase(id);
        mNotifier.post(id, kAudioDevicePropertyDeviceIsAlive);
        mNotifier.post(0, kAudioHardwarePropertyDevices);
        updateDefaults();
    }

    // Returns 0 for an empty name or when no device of that direction has it.
    AudioDeviceID byName(const QByteArray &name, bool isInput) const
    {
        if (name.isEmpty())
            return 0;
        for (auto &kv : mDevices)
            if (kv.second.isInput == isInput && kv.second.name == name)
                return kv.first;
        return 0;
    }

    // Works out the default ids from the names the server gave. It runs when names or devices
    // change, because a default's name can arrive before the device does: the id is 0 until
    // upsert() adds it, and listeners are told then.
    void updateDefaults()
    {
        const AudioDeviceID in = byName(mDefaultSourceName, true);
        const AudioDeviceID out = byName(mDefaultSinkName, false);
        if (in != mDefaultInput) {
            mDefaultInput = in;
            mNotifier.post(0, kAudioHardwarePropertyDefaultInputDevice);
        }
        if (out != mDefaultOutput) {
            mDefaultOutput = out;
            // Both output properties are posted, since defaultSystemOutputDevice() answers with
            // the same device.
            mNotifier.post(0, kAudioHardwarePropertyDefaultOutputDevice);
            mNotifier.post(0, kAudioHardwarePropertyDefaultSystemOutputDevice);
        }
    }

    PulseConnection mPulse{"qv-devices", kClientName};
    bool mConnected = false;
    bool mAttemptDone = false;
    bool mRetryPending = false;
    // Requests for the mirror that are not answered yet; sync() waits until there are none.
    int mPending = 0;
    std::map<AudioDeviceID, Device> mDevices;
    // Finds our id from what the server's events carry: direction and index.
    std::map<std::pair<bool, uint32_t>, AudioDeviceID> mByKey;
    std::map<AudioDeviceID, TestOverrides> mOverrides;
    AudioDeviceID mNextId = 1;
    QByteArray mDefaultSourceName, mDefaultSinkName;
    AudioDeviceID mDefaultInput = 0, mDefaultOutput = 0;
    Notifier mNotifier;
};

thread_local int Registry::tReadScopes = 0;
thread_local std::optional<OSStatus> Registry::tScopeSync;

// Lives for the process: I/O threads and listeners may outlive any owner.
Registry &registry()
{
    // If several threads come first together, C++ lets one build the registry and holds the others
    // until its constructor is done, which includes the wait for the server's first answer.
    static Registry *r = new Registry();
    return *r;
}

// Holds the registry lock for a scope. The first use in the process also builds the registry and
// may take as long as the first connection attempt.
class Locked {
public:
    Locked() : r(registry()) { r.lock(); }
    ~Locked() { r.unlock(); }
    Registry &r;
};

// Runs f(device, registry) with the mirror in step and the lock held.
template <class F>
OSStatus withDevice(AudioDeviceID id, F f)
{
    // Held until f returns, except that a wait inside f lets the loop thread in; after one, d may
    // no longer exist.
    Locked l;
    if (OSStatus s = l.r.sync())
        return s;
    Device *d = l.r.find(id);
    if (!d)
        return kAudioHardwareBadDeviceError;
    return f(*d, l.r);
}

// The first match wins, so the order counts. A tunnel comes before the device class, or an
// abstract one would pass for virtual; the internal form factor comes before the PCI bus, so a
// sound chip with both is built in and a plug-in card is PCI.
uint32_t transportOf(const Device &d)
{
    if (d.tunnel || d.bus == "network")
        return kAudioDeviceTransportTypeNetwork;
    if (d.bus == "usb")
        return kAudioDeviceTransportTypeUSB;
    if (d.bus == "bluetooth")
        return kAudioDeviceTransportTypeBluetooth;
    if (d.bus == "firewire" || d.bus == "ieee1394")
        return kAudioDeviceTransportTypeFireWire;
    if (d.formFactor == "internal")
        return kAudioDeviceTransportTypeBuiltIn;
    if (d.bus == "pci")
        return kAudioDeviceTransportTypePCI;
    if (d.deviceClass == "abstract" || d.deviceClass == "monitor" || d.deviceClass == "filter" ||
        d.pipewireVirtual)
        return kAudioDeviceTransportTypeVirtual;
    return kAudioDeviceTransportTypeOther;
}

// A sink or a source has one direction, so a property asked for on the other side does not exist.
OSStatus checkSide(const Device &d, bool isInput)
{
    return d.isInput == isInput ? 0 : kAudioHardwareUnknownPropertyError;
}

} // namespace

// ---- Hardware ---------------------------------------------------------------------------------------

void prepareAudioHardware()
{
    // Detached: the mirror lives for the process, and a caller that comes first waits for it.
    try {
        std::thread([] {
            Locked l;
            l.r.sync();
        }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the first call reads the devices itself.
    }
}

// Scopes are counted per thread and may be nested. Reads inside one share a single round trip, so
// they see the mirror as of the first sync() plus what events have brought since.
AudioHardwareReadScope::AudioHardwareReadScope()
{
    ++Registry::tReadScopes;
}

AudioHardwareReadScope::~AudioHardwareReadScope()
{
    // Only the outermost scope drops the shared result; an inner one leaves it for the reads that
    // follow.
    if (--Registry::tReadScopes == 0)
        Registry::tScopeSync.reset();
}

// Reports the connection state as last known, without a round trip.
OSStatus audioHardwareStatus()
{
    Locked l;
    return l.r.connected() ? 0 : kAudioHardwareNotRunningError;
}

// Ids come in ascending order, which is the order in which the devices appeared. On an error out
// is left as it was.
OSStatus audioDevices(std::vector<AudioDeviceID> &out)
{
    Locked l;
    if (OSStatus s = l.r.sync())
        return s;
    out.clear();
    for (auto &kv : l.r.devices())
        out.push_back(kv.first);
    return 0;
}

// Succeeds with 0 when the server names no default or names one that is not in the mirror.
OSStatus defaultInputDevice(AudioDeviceID &out)
{
    Locked l;
    if (OSStatus s = l.r.sync())
        return s;
    out = l.r.defaultInput();
    return 0;
}

OSStatus defaultOutputDevice(AudioDeviceID &out)
{
    Locked l;
    if (OSStatus s = l.r.sync())
        return s;
    out = l.r.defaultOutput();
    return 0;
}

// The server has no separate output for system sounds.
OSStatus defaultSystemOutputDevice(AudioDeviceID &out) { return defaultOutputDevice(out); }

// Searches inputs and outputs alike and leaves out untouched when nothing matches.
OSStatus deviceForUID(const QString &uid, AudioDeviceID &out)
{
    Locked l;
    if (OSStatus s = l.r.sync())
        return s;
    const QByteArray name = uid.toUtf8();
    for (auto &kv : l.r.devices())
        if (kv.second.name == name) {
            out = kv.first;
            return 0;
        }
    return kAudioHardwareBadDeviceError;
}

// ---- Device properties ---------------------------------------------------------------------------------

OSStatus deviceIsAlive(AudioDeviceID device, bool &alive)
{
    Locked l;
    // A lost connection is no error here: the mirror is empty then, so known devices are reported
    // as not alive.
    if (OSStatus s = l.r.sync(); s && s != kAudioHardwareNotRunningError)
        return s;
    if (l.r.find(device)) {
        alive = true;
        return 0;
    }
    // Tells a device that is gone from an id that never existed. With nextId() at 5, device 3
    // without an entry is reported as not alive, while device 7 is a bad device.
    if (device == 0 || device >= l.r.nextId())
        return kAudioHardwareBadDeviceError;
    alive = false;
    return 0;
}

OSStatus deviceUID(AudioDeviceID device, QString &out)
{
    return withDevice(device, [&](Device &d, Registry &) {
        out = QString::fromUtf8(d.name);
        return 0;
    });
}

OSStatus deviceName(AudioDeviceID device, QString &out)
{
    return withDevice(device, [&](Device &d, Registry &) {
        out = d.description;
        return 0;
    });
}

// A sink or source counts as one stream on its own side and none on the other. Asking for the
// other side is not an error here, so callers can use this to find the direction.
OSStatus deviceStreamCount(AudioDeviceID device, bool isInput, uint32_t &count)
{
    return withDevice(device, [&](Device &d, Registry &) {
        count = d.isInput == isInput ? 1 : 0;
        return 0;
    });
}

// Describes interleaved 32-bit float whatever the server's own sample format is, since the server
// converts; the rate and channel count come from the device.
OSStatus deviceStreamFormat(AudioDeviceID device, bool isInput, AudioStreamBasicDescription &out)
{
    return withDevice(device, [&](Device &d, Registry &r) -> OSStatus {
        if (OSStatus s = checkSide(d, isInput))
            return s;
        out = AudioStreamBasicDescription{};
        out.mSampleRate = r.nominalRate(d);
        out.mFormatID = kAudioFormatLinearPCM;
        out.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
        out.mChannelsPerFrame = d.sampleSpec.channels;
        out.mBitsPerChannel = 32;
        out.mFramesPerPacket = 1;
        // Four bytes for each sample: a stereo device gives 8 bytes per frame, and a packet is one
        // frame.
        out.mBytesPerFrame = out.mBytesPerPacket = 4 * d.sampleSpec.channels;
        return 0;
    });
}

OSStatus devicePreferredStereoChannels(AudioDeviceID device, bool isInput, uint32_t out[2])
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkSide(d, isInput))
            return s;
        // Channel numbers start at 1, so 0 means not found yet. A map of rear left, rear right,
        // front left, front right gives 3 and 4.
        uint32_t left = 0, right = 0;
        for (uint32_t c = 0; c < d.map.channels; ++c) {
            const pa_channel_position_t p = d.map.map[c];
            if (!left && (p == PA_CHANNEL_POSITION_FRONT_LEFT))
                left = c + 1;
            if (!right && (p == PA_CHANNEL_POSITION_FRONT_RIGHT))
                right = c + 1;
        }
        // A lone front channel is not used: unless both are found, the first two channels are
        // taken, or channel 1 twice for a mono device.
        if (!left || !right) {
            left = 1;
            right = d.sampleSpec.channels > 1 ? 2 : 1;
        }
        out[0] = left;
        out[1] = right;
        return 0;
    });
}

OSStatus deviceNominalSampleRate(AudioDeviceID device, double &out)
{
    return withDevice(device, [&](Device &d, Registry &r) {
        out = r.nominalRate(d);
        return 0;
    });
}

OSStatus deviceAvailableSampleRates(AudioDeviceID device, std::vector<SampleRateRange> &out)
{
    // The server converts any client rate; the device itself runs at its nominal rate.
    return withDevice(device, [&](Device &d, Registry &r) {
        const double rate = r.nominalRate(d);
        out.assign(1, SampleRateRange{rate, rate});
        return 0;
    });
}

OSStatus deviceTransportType(AudioDeviceID device, uint32_t &out)
{
    return withDevice(device, [&](Device &d, Registry &) {
        out = transportOf(d);
        return 0;
    });
}

OSStatus deviceIconHints(AudioDeviceID device, DeviceIconHints &out)
{
    return withDevice(device, [&](Device &d, Registry &) {
        out.iconName = QString::fromUtf8(d.iconName);
        out.formFactor = QString::fromUtf8(d.formFactor);
        out.bus = QString::fromUtf8(d.bus);
        out.deviceClass = QString::fromUtf8(d.deviceClass);
        out.isInput = d.isInput;
        return 0;
    });
}

// The text is hexadecimal: "1a2b" gives 6699. A number that is absent or cannot be parsed becomes
// 0, and the call still succeeds.
OSStatus deviceUSBIdentity(AudioDeviceID device, uint16_t &vendor, uint16_t &product)
{
    return withDevice(device, [&](Device &d, Registry &) {
        bool okV = false, okP = false;
        vendor = d.vendorID.toUShort(&okV, 16);
        product = d.productID.toUShort(&okP, 16);
        if (!okV)
            vendor = 0;
        if (!okP)
            product = 0;
        return 0;
    });
}

// A source number is the port's position plus one, so three ports give 1, 2, 3 and 0 stays
// invalid. The other direction gives an empty list and no error.
OSStatus deviceDataSources(AudioDeviceID device, bool isInput, std::vector<uint32_t> &out)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        out.clear();
        if (d.isInput != isInput)
            return 0;
        for (uint32_t k = 0; k < d.portNames.size(); ++k)
            out.push_back(k + 1);
        return 0;
    });
}

OSStatus deviceDataSourceName(AudioDeviceID device, bool isInput, uint32_t source, QString &out)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkSide(d, isInput))
            return s;
        // Checked before one is subtracted: source 0 would wrap around to a huge index.
        if (source == 0 || source > d.portDescriptions.size())
            return kAudioHardwareIllegalOperationError;
        out = d.portDescriptions[source - 1];
        return 0;
    });
}

OSStatus deviceDataSource(AudioDeviceID device, bool isInput, uint32_t &out)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkSide(d, isInput))
            return s;
        // A device may have ports without an active one, or no ports; both are reported as a
        // property it lacks.
        if (d.activePort < 0)
            return kAudioHardwareUnknownPropertyError;
        out = uint32_t(d.activePort) + 1;
        return 0;
    });
}

OSStatus deviceDataSourceSettable(AudioDeviceID device, bool isInput, bool &settable)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkSide(d, isInput))
            return s;
        if (d.portNames.empty())
            return kAudioHardwareUnknownPropertyError;
        // With a single port there is nothing to choose, so it can be read but not set.
        settable = d.portNames.size() > 1;
        return 0;
    });
}

OSStatus setDeviceDataSource(AudioDeviceID device, bool isInput, uint32_t source)
{
    return withDevice(device, [&](Device &d, Registry &r) -> OSStatus {
        if (OSStatus s = checkSide(d, isInput))
            return s;
        if (d.portNames.empty())
            return kAudioHardwareUnknownPropertyError;
        if (source == 0 || source > d.portNames.size())
            return kAudioHardwareIllegalOperationError;
        // Test ports come first, because their names mean nothing to the server.
        if (r.selectTestPort(d, source))
            return 0;
        // Starts as failed, so an operation that ends without its callback is not taken for a
        // success.
        std::pair<Registry *, int> res{&r, 0};
        const QByteArray port = d.portNames[source - 1];
        pa_operation *op =
            d.isInput ? pa_context_set_source_port_by_index(r.context(), d.paIndex, port.constData(),
                                                            &Registry::successCb, &res)
                      : pa_context_set_sink_port_by_index(r.context(), d.paIndex, port.constData(),
                                                          &Registry::successCb, &res);
        if (!r.waitOp(op, &res.second))
            return kAudioHardwareIllegalOperationError;
        // The mirror is updated at once, so a read straight afterwards gives the new port even
        // inside a read scope, where sync() does not ask again. The device is looked up anew
        // because it may have gone during the wait.
        if (Device *again = r.find(device))
            again->activePort = int(source - 1);
        return 0;
    });
}

namespace {
// Channel 0 addresses the device as a whole and the others count from 1: a stereo device accepts
// 0, 1 and 2.
OSStatus checkChannel(const Device &d, uint32_t channel, bool isInput)
{
    if (OSStatus s = checkSide(d, isInput))
        return s;
    return channel <= d.volume.channels ? 0 : kAudioHardwareUnknownPropertyError;
}

// Converts a server volume to between -96 and +12 dB. The upper end lies above kVolumeMaxDb
// because other clients of the server can raise a device beyond its normal level.
float volumeToDb(pa_volume_t v)
{
    if (v == PA_VOLUME_MUTED)
        return kVolumeMinDb;
    const double db = pa_sw_volume_to_dB(v);
    return float(std::clamp(db, double(kVolumeMinDb), double(kVolumeMaxDb) + 12.0));
}
} // namespace

OSStatus deviceVolumeRangeDecibels(AudioDeviceID device, uint32_t channel, bool isInput,
                                   float &minimum, float &maximum)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkChannel(d, channel, isInput))
            return s;
        // This is the range that can be set; deviceVolumeDecibels() can return more for an
        // amplified device.
        minimum = kVolumeMinDb;
        maximum = kVolumeMaxDb;
        return 0;
    });
}

OSStatus deviceVolumeDecibels(AudioDeviceID device, uint32_t channel, bool isInput, float &out)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkChannel(d, channel, isInput))
            return s;
        if (d.mute) {
            out = kVolumeMinDb;
            return 0;
        }
        // For the whole device the loudest channel counts, which matches the scaling in
        // setDeviceVolumeDecibels().
        out = volumeToDb(channel == 0 ? pa_cvolume_max(&d.volume) : d.volume.values[channel - 1]);
        return 0;
    });
}

OSStatus deviceVolumeSettable(AudioDeviceID device, uint32_t channel, bool isInput, bool &settable)
{
    return withDevice(device, [&](Device &d, Registry &) -> OSStatus {
        if (OSStatus s = checkChannel(d, channel, isInput))
            return s;
        settable = true; // the server scales every device in software when it has no mixer
        return 0;
    });
}

OSStatus setDeviceVolumeDecibels(AudioDeviceID device, uint32_t channel, bool isInput, float dB)
{
    return withDevice(device, [&](Device &d, Registry &r) -> OSStatus {
        if (OSStatus s = checkChannel(d, channel, isInput))
            return s;
        // Minus infinity is accepted as silence; NaN and plus infinity are refused.
        if (!std::isfinite(dB) && !(std::isinf(dB) && dB < 0))
            return kAudioHardwareIllegalOperationError;
        // A request for +3 dB becomes 0 dB, the normal volume, while -96 dB and below become
        // muted.
        const float clamped = std::min(dB, kVolumeMaxDb);
        const pa_volume_t v =
            clamped <= kVolumeMinDb ? PA_VOLUME_MUTED : pa_sw_volume_from_dB(double(clamped));
        // The server sets all channels in one request, so the ones not addressed are taken from
        // the mirror, which has just been brought in step.
        pa_cvolume cv = d.volume;
        if (channel == 0) {
            // Scaling keeps the balance: channels at 40000 and 20000 scaled to 20000 become 20000
            // and 10000. When all are silent there is no ratio to keep, so they get the same
            // value.
            if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
                pa_cvolume_set(&cv, cv.channels, v);
            else
                pa_cvolume_scale(&cv, v);
        } else {
            cv.values[channel - 1] = v;
        }
        std::pair<Registry *, int> res{&r, 0};
        pa_operation *op =
            d.isInput ? pa_context_set_source_volume_by_index(r.context(), d.paIndex, &cv,
                                                              &Registry::successCb, &res)
                      : pa_context_set_sink_volume_by_index(r.context(), d.paIndex, &cv,
                                                            &Registry::successCb, &res);
        if (!r.waitOp(op, &res.second))
            return kAudioHardwareIllegalOperationError;
        if (Device *again = r.find(device))
            again->volume = cv;
        return 0;
    });
}

// ---- Listeners ------------------------------------------------------------------------------------------

OSStatus addHardwarePropertyListener(uint32_t property, HardwarePropertyListenerProc proc,
                                     void *clientData)
{
    if (!proc)
        return kAudioHardwareIllegalOperationError;
    return registry().notifier().add({0, 0, false, property, proc, nullptr, clientData});
}

OSStatus removeHardwarePropertyListener(uint32_t property, HardwarePropertyListenerProc proc,
                                        void *clientData)
{
    return registry().notifier().remove({0, 0, false, property, proc, nullptr, clientData});
}

OSStatus addDevicePropertyListener(AudioDeviceID device, uint32_t channel, bool isInput,
                                   uint32_t property, DevicePropertyListenerProc proc,
                                   void *clientData)
{
    if (!proc)
        return kAudioHardwareIllegalOperationError;
    Registry &r = registry();
    {
        Locked l;
        // An id that has been handed out is accepted even when its device is gone: with nextId()
        // at 4 these are 1 to 3.
        if (device == 0 || device >= l.r.nextId())
            return kAudioHardwareBadDeviceError;
    }
    return r.notifier().add({device, channel, isInput, property, nullptr, proc, clientData});
}

OSStatus removeDevicePropertyListener(AudioDeviceID device, uint32_t channel, bool isInput,
                                      uint32_t property, DevicePropertyListenerProc proc,
                                      void *clientData)
{
    // The id is not checked, so a listener can still be taken off a device that has disappeared.
    // Do not call this with the registry lock held: it waits for a listener in progress, which may
    // itself be waiting for that lock.
    return registry().notifier().remove(
        {device, channel, isInput, property, nullptr, proc, clientData});
}

// ---- Test hooks ----------------------------------------------------------------------------------------

void setDeviceRateRatioForTesting(AudioDeviceID device, double ratio)
{
    Locked l;
    // A ratio that is not positive restores 1.0, which openStream() treats as no simulated drift.
    l.r.setRatio(device, ratio > 0 ? ratio : 1.0);
}

void setDeviceNominalRateForTesting(AudioDeviceID device, double rate)
{
    Locked l;
    l.r.setNominalOverride(device, rate > 0 ? rate : 0);
}

void setDevicePortsForTesting(AudioDeviceID device, const QStringList &ports)
{
    Locked l;
    l.r.setTestPorts(device, ports);
}

// ---- I/O streams ------------------------------------------------------------------------------------------

struct IOStream {
    // Set once by ioStreamCreate(). Its device field is the one asked for at creation; the device
    // in use is kept below.
    IOStreamConfig cfg;
    explicit IOStream(bool input) : pulse(input ? "qv-device-in" : "qv-device-out", kClientName) {}
    PulseConnection pulse;
    pa_stream *stream = nullptr;
    AudioDeviceID device = 0;
    bool running = false;          // guarded by the stream's loop lock
    // Atomic because ioStreamIsAlive() reads it without the loop lock. It turns false when the
    // stream or its connection fails, and running can still be true at that point.
    std::atomic<bool> alive{false};
    // Written from any thread without the lock. Relaxed order is enough, as no other data depends
    // on it.
    std::atomic<float> gain{1.0f};
    // Equals clientChannels, except for an input with a channel map, which records the device's
    // own channels.
    uint32_t streamChannels = 0;   // channels of the server stream
    uint32_t streamFrameBytes = 0;
    uint32_t clientChannels = 0;
    bool nonInterleaved = false;
    double fixedScalar = 0;        // test hook: reported instead of measured
    // I/O thread state.
    uint64_t sampleTime = 0;
    // Fed with pairs of host time and sample position; makeTime() takes the measured rate from it.
    RateEstimator estimator;
    // Interleaved by streamChannels and good only during the input proc: it points into the
    // server's fragment or into zeros.
    const float *current = nullptr; // frames ready for ioStreamRender
    uint32_t currentFrames = 0;
    bool inProc = false;
    std::vector<float> zeros;       // stands in for holes in the record stream
    // Allocated with calloc because its length depends on the number of buffers; ioStreamDispose()
    // frees it. The buffers point into outData.
    AudioBufferList *outList = nullptr;
    // Sized for maxFrames at creation, so the write callback has nothing to allocate.
    std::vector<float> outData;
};

namespace {

// Clears alive before it signals, so a thread in waitOp() that wakes up sees the failure and stops
// waiting.
void streamSignal(pa_stream *, void *userdata)
{
    auto *io = static_cast<IOStream *>(userdata);
    pa_stream_state_t st = pa_stream_get_state(io->stream);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)
        io->alive = false;
    io->pulse.signal();
}

// Losing the connection ends the stream on it as well.
void contextSignal(pa_context *c, void *userdata)
{
    auto *io = static_cast<IOStream *>(userdata);
    pa_context_state_t st = pa_context_get_state(c);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED)
        io->alive = false;
    io->pulse.signal();
}

// The success value is not passed on: the waiting thread looks at the operation's state, and
// setCorked() judges the outcome by alive.
void opSuccess(pa_stream *, int, void *userdata)
{
    static_cast<IOStream *>(userdata)->pulse.signal();
}

// Call with the loop locked. It returns early when the stream dies, since the operation might not
// complete then.
void waitOp(IOStream *io, pa_operation *op)
{
    if (!op)
        return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && io->alive)
        io->pulse.wait();
    pa_operation_unref(op);
}

// host is the time of the block's first frame, and sampleTime its position, counted in client
// frames since the stream was created.
AudioTimeStamp makeTime(IOStream *io, uint64_t host)
{
    AudioTimeStamp ts{};
    ts.mSampleTime = double(io->sampleTime);
    ts.mHostTime = host;
    ts.mRateScalar = io->fixedScalar > 0 ? io->fixedScalar : io->estimator.rateScalar();
    ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid |
                kAudioTimeStampRateScalarValid;
    return ts;
}

// Runs on the stream's I/O thread.
void readCb(pa_stream *s, size_t readable, void *userdata)
{
    auto *io = static_cast<IOStream *>(userdata);
    const uint32_t fb = io->streamFrameBytes;
    const double rate = io->cfg.format.mSampleRate;
    // Every call of the library costs a system call (its fork check), and the stream is read
    // for every block the server sends: the readable size comes with the call, and the latency
    // is asked once, for the first fragment; the next ones follow it.
    uint64_t now = 0, next = 0;
    bool timed = false;
    while (readable > 0) {
        const void *data = nullptr;
        size_t n = 0;
        // No bytes means there is nothing to take; a hole in the recording has a size but no data
        // and is handled below.
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
            return;
        // Limited to readable, so that a fragment larger than announced does not wrap the count
        // around.
        readable -= std::min(readable, n);
        // Fragments are thrown away while stopped, so the proc does not get old audio when it
        // starts.
        if (!io->running) {
            pa_stream_drop(s);
            continue;
        }
        const uint64_t total = n / fb;
        if (!timed) {
            timed = true;
            now = hostTimeNow();
            pa_usec_t lat = 0;
            int neg = 0;
            const bool haveLat = pa_stream_get_latency(s, &lat, &neg) == 0 && !neg;
            // Microseconds become nanoseconds. Without a usable latency the last frame is taken to
            // have just arrived, so the first is as old as the fragment is long: 480 frames at
            // 48000 Hz give 10 ms.
            const uint64_t back = haveLat ? uint64_t(lat) * 1000 : uint64_t(double(total) / rate * 1e9);
            next = now > back ? now - back : 0;
        }
        // Host time of the first frame of this fragment.
        const uint64_t first = next;
        next = first + uint64_t(double(total) / rate * 1e9);
        uint64_t done = 0;
        while (done < total) {
            // The proc is never given more than maxFrames: with a limit of 512, a fragment of 1200
            // frames is passed as 512, 512 and 176.
            const uint32_t frames = uint32_t(std::min<uint64_t>(total - done, io->cfg.maxFrames));
            // Null data marks a hole. zeros holds one full block, so each block of the hole reads
            // it from the start.
            io->current = data ? static_cast<const float *>(data) + done * io->streamChannels
                               : io->zeros.data();
            io->currentFrames = frames;
            io->inProc = true;
            AudioTimeStamp ts = makeTime(io, first + uint64_t(double(done) / rate * 1e9));
            io->cfg.inputProc(io->cfg.refCon, io, &ts, frames);
            io->inProc = false;
            io->current = nullptr;
            // Advanced after the call, so the time stamp carried the position of the block's first
            // frame.
            io->sampleTime += frames;
            done += frames;
        }
        // The fragment stays valid until this call, which lets ioStreamRender() read it without an
        // extra copy.
        pa_stream_drop(s);
    }
    // Everything read here had arrived by the time the call began.
    if (timed)
        io->estimator.add(now, io->sampleTime);
}

// Runs on the stream's I/O thread.
void writeCb(pa_stream *s, size_t nbytes, void *userdata)
{
    auto *io = static_cast<IOStream *>(userdata);
    const uint32_t fb = io->streamFrameBytes;
    // An output stream is opened with the client's channel count, so the server's frame and the
    // client's have the same number of samples.
    const uint32_t ch = io->clientChannels;
    // Less than one whole frame is left for the next request.
    while (nbytes >= fb) {
        uint32_t frames = uint32_t(std::min<size_t>(nbytes / fb, io->cfg.maxFrames));
        void *dst = nullptr;
        size_t size = size_t(frames) * fb;
        // Asks for a buffer of the library's own to write into directly. size may come back
        // different from what was asked.
        if (pa_stream_begin_write(s, &dst, &size) < 0 || !dst)
            return;
        frames = uint32_t(std::min<size_t>(frames, size / fb));
        if (frames == 0) {
            // The buffer has to be given back before leaving when no whole frame fits.
            pa_stream_cancel_write(s);
            return;
        }
        float *out = static_cast<float *>(dst);
        // Anything but 0 means silence, so this start value covers a stream that is not running.
        OSStatus st = 1;
        if (io->running) {
            AudioBufferList *l = io->outList;
            // Set before each call, because the proc may have changed the sizes the time before.
            // 512 stereo frames are one buffer of 4096 bytes, or two of 2048 when not interleaved.
            const uint32_t perBuffer = io->nonInterleaved ? frames * 4 : frames * 4 * ch;
            for (uint32_t b = 0; b < l->mNumberBuffers; ++b)
                l->mBuffers[b].mDataByteSize = perBuffer;
            pa_usec_t lat = 0;
            int neg = 0;
            const uint64_t now = hostTimeNow();
            // Time until a frame written now is heard, so the stamp given to the proc lies in the
            // future. Without a usable latency it is the current time.
            const uint64_t ahead =
                pa_stream_get_latency(s, &lat, &neg) == 0 && !neg ? uint64_t(lat) * 1000 : 0;
            AudioTimeStamp ts = makeTime(io, now + ahead);
            st = io->cfg.outputProc(io->cfg.refCon, io, &ts, frames, l);
            // Counted even when the proc reports an error, because silence then takes the place of
            // these frames.
            io->sampleTime += frames;
            io->estimator.add(now, io->sampleTime);
        }
        // An error from the proc gives silence instead of no data, which keeps the server's buffer
        // filled.
        if (st != 0) {
            std::memset(out, 0, size_t(frames) * fb);
        } else {
            // Read once, so a block has one gain from beginning to end.
            const float g = io->gain.load(std::memory_order_relaxed);
            AudioBufferList *l = io->outList;
            if (io->nonInterleaved) {
                // Weaves the separate buffers together: in stereo, frame 3 of the second channel
                // goes to out[7].
                for (uint32_t c = 0; c < ch; ++c) {
                    const float *src = static_cast<const float *>(l->mBuffers[c].mData);
                    for (uint32_t f = 0; f < frames; ++f)
                        out[f * ch + c] = src[f] * g;
                }
            } else {
                const float *src = static_cast<const float *>(l->mBuffers[0].mData);
                const uint32_t count = frames * ch;
                for (uint32_t k = 0; k < count; ++k)
                    out[k] = src[k] * g;
            }
        }
        // Hands the buffer from pa_stream_begin_write() to the library, which is why no free
        // function is given.
        pa_stream_write(s, dst, size_t(frames) * fb, nullptr, 0, PA_SEEK_RELATIVE);
        nbytes -= size_t(frames) * fb;
    }
}

// Copied out of the registry, so its lock need not be held while the stream is opened, which takes
// several replies from the server.
struct DeviceChoice {
    QByteArray name;
    pa_channel_map map{};
    uint32_t channels = 0;
    double ratio = 1.0;
};

// A device of 0 is replaced by the current default for the direction. If there is none it stays 0,
// which is not found and gives a bad device error.
OSStatus chooseDevice(AudioDeviceID &device, bool isInput, DeviceChoice &out)
{
    Locked l;
    if (OSStatus s = l.r.sync())
        return s;
    if (device == 0)
        device = isInput ? l.r.defaultInput() : l.r.defaultOutput();
    Device *d = l.r.find(device);
    if (!d)
        return kAudioHardwareBadDeviceError;
    if (d->isInput != isInput)
        return kAudioHardwareBadStreamError;
    out.name = d->name;
    out.map = d->map;
    out.channels = d->sampleSpec.channels;
    out.ratio = l.r.rateRatio(device);
    return 0;
}

// With the stream's loop locked: opens a server stream on device (corked).
OSStatus openStream(IOStream *io, AudioDeviceID device)
{
    // Takes the registry lock inside the stream's lock, so code that holds the registry lock must
    // not lock a stream.
    DeviceChoice choice;
    if (OSStatus s = chooseDevice(device, io->cfg.isInput, choice))
        return s;
    // With a channel map the device's channels are recorded as they are and ioStreamRender() picks
    // from them; otherwise the server converts to the client's channel count.
    const bool mapped = io->cfg.isInput && !io->cfg.channelMap.empty();
    pa_sample_spec sampleSpec;
    sampleSpec.format = PA_SAMPLE_FLOAT32NE;
    // A ratio other than 1 simulates a device clock that is off: 48000 Hz with 1.001 opens at
    // 48048 Hz, and fixedScalar then reports about 0.999.
    sampleSpec.rate = uint32_t(std::lround(io->cfg.format.mSampleRate * choice.ratio));
    sampleSpec.channels = uint8_t(mapped ? choice.channels : io->clientChannels);
    pa_channel_map map;
    if (mapped)
        map = choice.map;
    else
        pa_channel_map_init_extend(&map, sampleSpec.channels, PA_CHANNEL_MAP_DEFAULT);
    if (!pa_sample_spec_valid(&sampleSpec))
        return kAudioDeviceUnsupportedFormatError;
    io->fixedScalar = choice.ratio != 1.0 ? 1.0 / choice.ratio : 0;
    io->streamChannels = sampleSpec.channels;
    io->streamFrameBytes = 4 * sampleSpec.channels;
    io->zeros.assign(size_t(io->cfg.maxFrames) * sampleSpec.channels, 0.0f);
    // The device may run on another clock, so measuring starts afresh, while sampleTime counts on
    // across a change of device.
    io->estimator.reset(io->cfg.format.mSampleRate);

    pa_stream *s = pa_stream_new(io->pulse.context(), io->cfg.isInput ? "capture" : "playback", &sampleSpec, &map);
    if (!s)
        return kAudioHardwareUnspecifiedError;
    // Stored before connecting, because streamSignal() reads it. It also lets closeStream()
    // release the stream when a later step fails.
    io->stream = s;
    io->alive = true;
    pa_stream_set_state_callback(s, streamSignal, io);
    pa_buffer_attr attr;
    // The largest value leaves the choice to the server.
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    uint32_t latency = io->cfg.latencyFrames;
    // Without a request, input gets a hundredth of a second and output a fortieth: 480 and 1200
    // frames at 48000 Hz.
    if (latency == 0)
        latency = io->cfg.isInput ? sampleSpec.rate / 100 : sampleSpec.rate / 40;
    latency = std::min(latency, io->cfg.maxFrames);
    // Recording uses fragsize and playback tlength; setting both serves either direction.
    attr.fragsize = latency * io->streamFrameBytes;
    attr.tlength = latency * io->streamFrameBytes;
    // The stream starts paused until ioStreamStart(). It may not be moved, so losing the device
    // ends it and shows in alive instead of switching devices unnoticed. The timing flags let the
    // callbacks ask for the latency without a round trip each time.
    auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                   PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING);
    // The server must not mix channels here, or the indices in the channel map would no longer
    // mean the device's channels.
    if (mapped)
        flags = pa_stream_flags_t(flags | PA_STREAM_NO_REMIX_CHANNELS);
    int rc;
    if (io->cfg.isInput) {
        pa_stream_set_read_callback(s, readCb, io);
        rc = pa_stream_connect_record(s, choice.name.constData(), &attr, flags);
    } else {
        pa_stream_set_write_callback(s, writeCb, io);
        rc = pa_stream_connect_playback(s, choice.name.constData(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) {
        io->alive = false;
        return kAudioHardwareIllegalOperationError;
    }
    // streamSignal() wakes this on each change of state.
    for (;;) {
        pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY)
            break;
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
            io->alive = false;
            return kAudioHardwareBadDeviceError;
        }
        io->pulse.wait();
    }
    // Set only on success, so ioStreamDevice() keeps the previous device if opening fails.
    io->device = device;
    return 0;
}

// With the stream's loop locked.
void closeStream(IOStream *io)
{
    if (!io->stream)
        return;
    // Callbacks are taken off before disconnecting, so none of them runs on a stream that is being
    // closed.
    pa_stream_set_state_callback(io->stream, nullptr, nullptr);
    pa_stream_set_read_callback(io->stream, nullptr, nullptr);
    pa_stream_set_write_callback(io->stream, nullptr, nullptr);
    pa_stream_disconnect(io->stream);
    pa_stream_unref(io->stream);
    io->stream = nullptr;
    io->alive = false;
}

// With the stream's loop locked.
OSStatus setCorked(IOStream *io, bool corked)
{
    // Not for the stream's own loop thread, because the replies awaited below are handled there.
    if (!io->stream || !io->alive)
        return kAudioHardwareNotRunningError;
    waitOp(io, pa_stream_cork(io->stream, corked ? 1 : 0, opSuccess, io));
    // Throws away what was recorded but not read, so the next start begins with new audio.
    if (corked && io->cfg.isInput)
        waitOp(io, pa_stream_flush(io->stream, opSuccess, io));
    return io->alive ? 0 : kAudioHardwareNotRunningError;
}

bool validClientFormat(const AudioStreamBasicDescription &f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat) ||
        (f.mFormatFlags & kAudioFormatFlagIsBigEndian) || f.mBitsPerChannel != 32)
        return false;
    if (f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > PA_CHANNELS_MAX)
        return false;
    // Written as a negation so that a NaN rate is refused too: comparisons with NaN are false.
    if (!(f.mSampleRate >= 1000 && f.mSampleRate <= 384000))
        return false;
    const bool ni = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    // In a non-interleaved format the size describes one buffer, so it is 4 bytes for any channel
    // count; interleaved stereo has 8.
    return f.mBytesPerFrame == (ni ? 4 : 4 * f.mChannelsPerFrame);
}

} // namespace

// On success the stream is open but paused, and the caller owns it until ioStreamDispose(). On
// failure what was built is released; if out was given, it holds null.
OSStatus ioStreamCreate(const IOStreamConfig &config, IOStream **out)
{
    if (!out)
        return kAudioHardwareIllegalOperationError;
    *out = nullptr;
    if (!validClientFormat(config.format))
        return kAudioDeviceUnsupportedFormatError;
    // maxFrames sizes the buffers and limits each call, so it cannot be zero.
    if (config.maxFrames == 0 || (config.isInput ? !config.inputProc : !config.outputProc))
        return kAudioHardwareIllegalOperationError;
    // The map has one entry for each client channel, and ioStreamRender() indexes it by that
    // channel without checking again.
    if (config.isInput && !config.channelMap.empty() &&
        config.channelMap.size() != config.format.mChannelsPerFrame)
        return kAudioHardwareIllegalOperationError;
    if (OSStatus s = audioHardwareStatus())
        return s;

    auto io = std::make_unique<IOStream>(config.isInput);
    io->cfg = config;
    io->clientChannels = config.format.mChannelsPerFrame;
    io->nonInterleaved = config.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    if (!config.isInput) {
        const uint32_t buffers = io->nonInterleaved ? io->clientChannels : 1;
        // Counted in samples: with maxFrames 512 and stereo, one buffer of 1024, or two of 512
        // when not interleaved.
        const size_t perBuffer = size_t(config.maxFrames) * (io->nonInterleaved ? 1 : io->clientChannels);
        io->outData.assign(perBuffer * buffers, 0.0f);
        io->outList = static_cast<AudioBufferList *>(std::calloc(1, AudioBufferListSize(buffers)));
        io->outList->mNumberBuffers = buffers;
        for (uint32_t b = 0; b < buffers; ++b) {
            io->outList->mBuffers[b].mNumberChannels = io->nonInterleaved ? 1 : io->clientChannels;
            io->outList->mBuffers[b].mDataByteSize = uint32_t(perBuffer * 4);
            // These pointers hold for the life of the stream because outData is not resized after
            // this.
            io->outList->mBuffers[b].mData = io->outData.data() + perBuffer * b;
        }
    }
    if (!io->pulse.valid()) {
        ioStreamDispose(io.release());
        return kAudioHardwareNotRunningError;
    }
    // Set before the loop starts, so an early failure is noticed.
    pa_context_set_state_callback(io->pulse.context(), contextSignal, io.get());
    OSStatus status = io->pulse.startLoop() ? 0 : kAudioHardwareNotRunningError;
    if (status == 0) {
        PulseLock lock(io->pulse);
        io->alive = true;
        if (!io->pulse.connect() || !io->pulse.waitReady())
            status = kAudioHardwareNotRunningError;
        if (status == 0)
            status = openStream(io.get(), config.device);
    }
    // Outside the scope of the lock above, because ioStreamDispose() takes the lock itself and
    // then closes the loop.
    if (status != 0) {
        ioStreamDispose(io.release());
        return status;
    }
    *out = io.release();
    return 0;
}

OSStatus ioStreamStart(IOStream *io)
{
    if (!io)
        return kAudioHardwareIllegalOperationError;
    io->pulse.lock();
    OSStatus s = 0;
    // Starting a stream that runs already succeeds and changes nothing.
    if (!io->running) {
        s = setCorked(io, false);
        // Set only once the server has resumed the stream. Callbacks that come earlier drop their
        // input or write silence.
        if (s == 0)
            io->running = true;
    }
    io->pulse.unlock();
    return s;
}

OSStatus ioStreamStop(IOStream *io)
{
    if (!io)
        return kAudioHardwareIllegalOperationError;
    // The proc runs under this lock, so once it is held no call is in progress, and with running
    // false none begins after it.
    io->pulse.lock();
    OSStatus s = 0;
    if (io->running) {
        io->running = false; // the I/O callbacks run under this lock and read the flag
        // A dead stream has nothing to pause, and stopping it counts as success.
        if (io->alive)
            s = setCorked(io, true);
    }
    io->pulse.unlock();
    return s;
}

bool ioStreamIsRunning(IOStream *io)
{
    if (!io)
        return false;
    io->pulse.lock();
    const bool r = io->running;
    io->pulse.unlock();
    return r;
}

bool ioStreamIsAlive(IOStream *io) { return io && io->alive; }

OSStatus ioStreamSetDevice(IOStream *io, AudioDeviceID device)
{
    if (!io)
        return kAudioHardwareIllegalOperationError;
    // Looked up before the present stream is touched, so an unknown device or one of the wrong
    // direction leaves it as it was.
    DeviceChoice probe;
    AudioDeviceID wanted = device;
    if (OSStatus s = chooseDevice(wanted, io->cfg.isInput, probe))
        return s;
    io->pulse.lock();
    const bool wasRunning = io->running;
    // Keeps the new stream's callbacks from calling the proc until it has been resumed.
    io->running = false;
    closeStream(io);
    // The old stream is closed by now; if this fails, the stream is left stopped and not alive,
    // and the error is returned.
    OSStatus s = openStream(io, wanted);
    if (s == 0 && wasRunning) {
        s = setCorked(io, false);
        io->running = s == 0;
    }
    io->pulse.unlock();
    return s;
}

AudioDeviceID ioStreamDevice(IOStream *io) { return io ? io->device : 0; }

// A plain factor on the samples, picked up by the next block writeCb() fills. Recorded samples are
// not scaled.
void ioStreamSetVolume(IOStream *io, float gain)
{
    if (io)
        io->gain.store(gain, std::memory_order_relaxed);
}

float ioStreamVolume(IOStream *io) { return io ? io->gain.load(std::memory_order_relaxed) : 0.0f; }

// Accepts null and a stream that ioStreamCreate() could not finish. The pointer must not be used
// afterwards.
OSStatus ioStreamDispose(IOStream *io)
{
    if (!io)
        return 0;
    if (io->pulse.loop()) {
        {
            // The lock is released before close(), since the loop thread needs it to come to an
            // end.
            PulseLock lock(io->pulse);
            io->running = false;
            closeStream(io);
        }
        io->pulse.close();
    }
    // Freed after the loop is closed, when no callback can use the buffers any more.
    std::free(io->outList);
    delete io;
    return 0;
}

// Runs on the stream's I/O thread.
OSStatus ioStreamRender(IOStream *io, uint32_t frames, AudioBufferList *list)
{
    // Works only during the input proc, the one time at which current points at frames.
    if (!io || !io->inProc || !list)
        return kAudioHardwareIllegalOperationError;
    // A request is cut to what is ready, and then to what the buffers hold. The caller learns the
    // result from mDataByteSize.
    frames = std::min(frames, io->currentFrames);
    const uint32_t ch = io->clientChannels;
    const uint32_t sch = io->streamChannels;
    const float *src = io->current;
    const bool mapped = !io->cfg.channelMap.empty();
    const int32_t *map = mapped ? io->cfg.channelMap.data() : nullptr;
    if (io->nonInterleaved) {
        // The smallest buffer sets the length, so all channels get the same number of frames.
        for (uint32_t b = 0; b < list->mNumberBuffers; ++b)
            frames = std::min(frames, list->mBuffers[b].mDataByteSize / 4);
        // Buffers beyond the client's channels are left untouched.
        const uint32_t nb = std::min(list->mNumberBuffers, ch);
        for (uint32_t c = 0; c < nb; ++c) {
            float *dst = static_cast<float *>(list->mBuffers[c].mData);
            // The map names a device channel for each client channel: {1, 0} swaps left and right,
            // while -1 or a channel the stream does not have gives silence.
            const int32_t from = mapped ? map[c] : int32_t(c);
            if (from < 0 || uint32_t(from) >= sch) {
                std::memset(dst, 0, size_t(frames) * 4);
            } else {
                // Steps through interleaved frames: with 4 stream channels, frame 2 of channel 1
                // is src[9].
                for (uint32_t f = 0; f < frames; ++f)
                    dst[f] = src[size_t(f) * sch + from];
            }
            list->mBuffers[c].mDataByteSize = frames * 4;
        }
        return 0;
    }
    if (list->mNumberBuffers < 1)
        return kAudioHardwareIllegalOperationError;
    // A buffer of 4096 bytes holds 512 stereo frames.
    frames = std::min(frames, list->mBuffers[0].mDataByteSize / (4 * ch));
    float *dst = static_cast<float *>(list->mBuffers[0].mData);
    // With equal channel counts and no map the layouts are the same, so the block is copied in one
    // go.
    if (!mapped && ch == sch) {
        std::memcpy(dst, src, size_t(frames) * ch * 4);
    } else {
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < ch; ++c) {
                const int32_t from = mapped ? map[c] : int32_t(c);
                dst[size_t(f) * ch + c] =
                    (from < 0 || uint32_t(from) >= sch) ? 0.0f : src[size_t(f) * sch + from];
            }
    }
    list->mBuffers[0].mDataByteSize = frames * ch * 4;
    return 0;
}

} // namespace plat
