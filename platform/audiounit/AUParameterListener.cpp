/*
 * Gathers announced parameter changes and delivers them to callbacks on the thread that created
 * each listener. A notification marks matching registrations as pending and queues at most one
 * timer per listener; when it fires, deliver collects the pending entries under gLock, reads their
 * current values, unlocks and then makes the calls. The same mutex guards the listener list, the
 * registrations and the scheduling state. Freeing a unit removes its registrations under that lock
 * too, so a later delivery finds no pointer to it.
 */
#include "AUParameterListener.h"

#include "AudioUnitBase.h"
#include "HostTime.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace plat {

struct AUListenerRecord {
    struct Registration {
        void *object;
        AudioUnitParameter parameter;
        // Set by a notification and cleared by deliver. It carries no value, so several changes
        // before a delivery collapse into one call.
        bool pending = false;
    };
    AUParameterListenerProc proc = nullptr;
    AUEventListenerProc eventProc = nullptr;
    void *refCon = nullptr;
    int intervalMs = 0;
    QObject *context = nullptr; // lives in the creating thread
    std::vector<Registration> registrations;
    // True from queuing a delivery until deliver starts; it keeps a second timer from being queued
    // meanwhile.
    bool scheduled = false;
    qint64 lastDelivery = 0;
};

namespace {

std::mutex gLock;
std::vector<AUListenerRecord *> gListeners;

qint64 nowMs() { return qint64(hostTimeToSeconds(hostTimeNow()) * 1000.0); }

// Runs on the listener's thread.
void deliver(AUListenerRecord *listener)
{
    // Snapshot of one callback to make, copied so that the calls need neither gLock nor the
    // registration vector, which a callback may change.
    struct Call {
        void *object;
        AudioUnitParameter parameter;
        float value;
    };
    std::vector<Call> calls;
    AUParameterListenerProc proc;
    AUEventListenerProc eventProc;
    void *refCon;
    {
        std::lock_guard lock(gLock);
        // The pointer is only compared here, not followed, because the listener may have been
        // disposed since the timer was set.
        if (std::find(gListeners.begin(), gListeners.end(), listener) == gListeners.end())
            return;
        // Cleared before the callbacks run, so a change announced during one of them queues a new
        // delivery instead of being lost.
        listener->scheduled = false;
        listener->lastDelivery = nowMs();
        for (auto &r : listener->registrations) {
            if (!r.pending)
                continue;
            // Cleared before the read: if getParameter fails, this change is dropped and not
            // retried.
            r.pending = false;
            float value = 0;
            if (r.parameter.mAudioUnit &&
                r.parameter.mAudioUnit->getParameter(r.parameter.mParameterID, r.parameter.mScope,
                                                     r.parameter.mElement, &value) != 0)
                continue;
            calls.push_back({r.object, r.parameter, value});
        }
        proc = listener->proc;
        eventProc = listener->eventProc;
        refCon = listener->refCon;
    }
    // gLock is released by now. It is not recursive, so a callback that adds a parameter or
    // notifies would deadlock if it were still held.
    for (const Call &c : calls) {
        if (proc) {
            proc(refCon, c.object, &c.parameter, c.value);
        } else if (eventProc) {
            AudioUnitEvent event{};
            event.mEventType = kAudioUnitEvent_ParameterValueChange;
            event.mArgument.mParameter = c.parameter;
            eventProc(refCon, c.object, &event, hostTimeNow(), c.value);
        }
    }
}

OSStatus create(AUParameterListenerProc proc, AUEventListenerProc eventProc, void *refCon,
                double interval, AUListenerRecord **out)
{
    // Written as !(interval >= 0) so that NaN is refused along with negative intervals.
    if (!out || (!proc && !eventProc) || !(interval >= 0))
        return kAudioParamError;
    auto *l = new AUListenerRecord;
    l->proc = proc;
    l->eventProc = eventProc;
    l->refCon = refCon;
    // The cap of 3600 s gives at most 3,600,000 ms, which fits an int; 0.05 s becomes 50 ms.
    l->intervalMs = int(std::min(interval, 3600.0) * 1000.0);
    // A QObject belongs to the thread that creates it, and this is what ties later deliveries to
    // the caller's thread.
    l->context = new QObject;
    std::lock_guard lock(gLock);
    gListeners.push_back(l);
    *out = l;
    return 0;
}

bool sameParameter(const AudioUnitParameter &a, const AudioUnitParameter &b)
{
    return a.mAudioUnit == b.mAudioUnit && a.mParameterID == b.mParameterID &&
           a.mScope == b.mScope && a.mElement == b.mElement;
}

} // namespace

OSStatus AUListenerCreate(AUParameterListenerProc proc, void *refCon, double interval,
                          AUParameterListenerRef *outListener)
{
    return create(proc, nullptr, refCon, interval, outListener);
}

OSStatus AUEventListenerCreate(AUEventListenerProc proc, void *refCon, double interval, double,
                               AUEventListenerRef *outListener)
{
    return create(nullptr, proc, refCon, interval, outListener);
}

OSStatus AUListenerDispose(AUParameterListenerRef listener)
{
    if (!listener)
        return kAudioParamError;
    {
        std::lock_guard lock(gLock);
        auto it = std::find(gListeners.begin(), gListeners.end(), listener);
        if (it == gListeners.end())
            return kAudioParamError;
        // Unlisted first, so that no notification can reach the record while it is being deleted
        // below.
        gListeners.erase(it);
    }
    delete listener->context; // drops queued deliveries
    delete listener;
    return 0;
}

OSStatus AUListenerAddParameter(AUParameterListenerRef listener, void *object,
                                const AudioUnitParameter *parameter)
{
    if (!listener || !parameter || !parameter->mAudioUnit)
        return kAudioParamError;
    std::lock_guard lock(gLock);
    // Adding the same object and parameter twice succeeds but keeps one registration, hence one
    // call per change.
    for (const auto &r : listener->registrations)
        if (r.object == object && sameParameter(r.parameter, *parameter))
            return 0;
    listener->registrations.push_back({object, *parameter});
    return 0;
}

OSStatus AUListenerRemoveParameter(AUParameterListenerRef listener, void *object,
                                   const AudioUnitParameter *parameter)
{
    if (!listener || !parameter)
        return kAudioParamError;
    std::lock_guard lock(gLock);
    std::erase_if(listener->registrations, [&](const AUListenerRecord::Registration &r) {
        return r.object == object && sameParameter(r.parameter, *parameter);
    });
    return 0;
}

OSStatus AUParameterListenerNotify(AUParameterListenerRef sendingListener, void *sendingObject,
                                   const AudioUnitParameter *parameter)
{
    if (!parameter || !parameter->mAudioUnit)
        return kAudioParamError;
    std::lock_guard lock(gLock);
    for (AUListenerRecord *l : gListeners) {
        if (l == sendingListener)
            continue;
        bool any = false;
        for (auto &r : l->registrations) {
            // A null sendingObject skips no registration, not even those made with a null object.
            if (r.parameter.mAudioUnit != parameter->mAudioUnit ||
                (sendingObject && r.object == sendingObject))
                continue;
            if (parameter->mParameterID != kAUParameterListener_AnyParameter &&
                !sameParameter(r.parameter, *parameter))
                continue;
            r.pending = true;
            any = true;
        }
        if (!any || l->scheduled)
            continue;
        l->scheduled = true;
        // Time left until the interval since the last delivery is over. With 100 ms, a last
        // delivery at 1000 and now 1030, the wait is 70 ms; at 5000 it is 0.
        const qint64 wait = std::max<qint64>(0, l->lastDelivery + l->intervalMs - nowMs());
        QObject *context = l->context;
        // Queued to the context's thread because the timer has to start there, while the notifier
        // may be on another thread. Both steps are bound to context, so deleting it cancels them.
        QMetaObject::invokeMethod(
            context,
            [l, context, wait] {
                QTimer::singleShot(int(std::min<qint64>(wait, l->intervalMs)), context,
                                   [l] { deliver(l); });
            },
            Qt::QueuedConnection);
    }
    return 0;
}

// Called when a unit is freed: its registrations go.
void forgetParameterListenersOf(AudioUnit unit)
{
    // deliver calls getParameter under this same lock, so once this returns no delivery is still
    // reading the unit.
    std::lock_guard lock(gLock);
    for (AUListenerRecord *l : gListeners)
        std::erase_if(l->registrations, [unit](const AUListenerRecord::Registration &r) {
            return r.parameter.mAudioUnit == unit;
        });
}

} // namespace plat
