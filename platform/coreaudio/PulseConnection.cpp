/*
 * Runs a libpulse context on a threaded main loop and takes both down again. The constructor makes
 * them, startLoop() starts the thread, connect() sends the request and waitReady() sleeps until
 * the state settles. To reconnect, retireContext() parks the current context, renewContext() makes
 * its successor and releaseRetired() disposes of the parked one. mStarted tells close() whether
 * there is a thread to lock against and stop.
 */
#include "PulseConnection.h"

#include <pulse/pulseaudio.h>

namespace plat {

PulseConnection::PulseConnection(const char *threadName, const char *clientName)
    : mClientName(clientName)
{
    mLoop = pa_threaded_mainloop_new();
    if (!mLoop)
        return;
    pa_threaded_mainloop_set_name(mLoop, threadName);
    renewContext();
}

pa_mainloop_api *PulseConnection::api() const
{
    return mLoop ? pa_threaded_mainloop_get_api(mLoop) : nullptr;
}

bool PulseConnection::startLoop()
{
    // A repeated call reports true without starting a second thread; after a failed start it tries
    // again.
    if (!mLoop || mStarted)
        return mStarted;
    mStarted = pa_threaded_mainloop_start(mLoop) >= 0;
    return mStarted;
}

bool PulseConnection::connect()
{
    return mContext && pa_context_connect(mContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

bool PulseConnection::waitReady(int timeoutMs)
{
    auto settled = [this] {
        const pa_context_state_t s = mContext ? pa_context_get_state(mContext) : PA_CONTEXT_FAILED;
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    };
    // No state callback is installed in this class, so the owner's must call signal() on a state
    // change, or the untimed wait sleeps on.
    if (timeoutMs < 0) {
        while (!settled())
            wait();
    } else if (!waitUntil(settled, timeoutMs)) {
        return false;
    }
    return pa_context_get_state(mContext) == PA_CONTEXT_READY;
}

namespace {
struct Waiter {
    pa_threaded_mainloop *loop;
    bool timedOut = false;
};
} // namespace

bool PulseConnection::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    // The time event ends a wait on a server that stopped answering.
    Waiter w{mLoop};
    auto fire = [](pa_mainloop_api *, pa_time_event *, const struct timeval *, void *p) {
        auto *waiter = static_cast<Waiter *>(p);
        waiter->timedOut = true;
        pa_threaded_mainloop_signal(waiter->loop, 0);
    };
    pa_mainloop_api *loopApi = api();
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, pa_usec_t(timeoutMs) * 1000);
    pa_time_event *ev = loopApi->time_new(loopApi, &tv, fire, &w);
    // The wait gives up the lock while asleep and any signal ends it, so both conditions are
    // tested at each wake-up.
    while (!done() && !w.timedOut)
        pa_threaded_mainloop_wait(mLoop);
    // The event points at w on this stack frame, so it must go before the return.
    loopApi->time_free(ev);
    // Asked once more, so a condition met just as time ran out still counts as success.
    return done();
}

void PulseConnection::lock() { pa_threaded_mainloop_lock(mLoop); }
void PulseConnection::unlock() { pa_threaded_mainloop_unlock(mLoop); }
void PulseConnection::signal() { pa_threaded_mainloop_signal(mLoop, 0); }
void PulseConnection::wait() { pa_threaded_mainloop_wait(mLoop); }
bool PulseConnection::inLoopThread() const { return mLoop && pa_threaded_mainloop_in_thread(mLoop); }

void PulseConnection::freeContext(pa_context *c, bool disconnect)
{
    if (!c)
        return;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    if (disconnect)
        pa_context_disconnect(c);
    pa_context_unref(c);
}

void PulseConnection::retireContext()
{
    if (!mContext)
        return;
    pa_context_set_state_callback(mContext, nullptr, nullptr);
    pa_context_set_subscribe_callback(mContext, nullptr, nullptr);
    freeContext(mRetired, false);
    // Only parked, not disconnected: the caller may be inside one of this context's callbacks.
    mRetired = mContext;
    mContext = nullptr;
}

void PulseConnection::releaseRetired()
{
    freeContext(mRetired, true);
    mRetired = nullptr;
}

bool PulseConnection::renewContext()
{
    if (!mLoop)
        return false;
    freeContext(mContext, true);
    mContext = pa_context_new(api(), mClientName.c_str());
    return mContext != nullptr;
}

void PulseConnection::close()
{
    if (!mLoop)
        return;
    {
        if (mStarted)
            lock();
        // Callbacks first: a disconnect reports a state change.
        for (pa_context *c : {mContext, mRetired})
            if (c) {
                pa_context_set_state_callback(c, nullptr, nullptr);
                pa_context_set_subscribe_callback(c, nullptr, nullptr);
                pa_context_disconnect(c);
            }
        if (mStarted) {
            // Stopping joins the loop thread, which needs the lock to finish; holding it here
            // would deadlock.
            unlock();
            pa_threaded_mainloop_stop(mLoop);
            mStarted = false;
        }
        // Already disconnected above, so this only drops the references, before the loop they run
        // on is freed.
        freeContext(mContext, false);
        freeContext(mRetired, false);
        mContext = mRetired = nullptr;
        pa_threaded_mainloop_free(mLoop);
        mLoop = nullptr;
    }
}

} // namespace plat
