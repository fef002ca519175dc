#include "MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace plat {

namespace {

// One gate for every waiting hand-over: the quit wakes them all at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
};

Gate &gate()
{
    static Gate *g = new Gate; // waiters may outlive exit's destructors
    return *g;
}

enum class CallState { Queued, Running, Done, Dropped };

} // namespace

bool isMainThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void mainThreadStopsAnswering()
{
    Gate &g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.stopped = true;
    }
    g.changed.notify_all();
}

bool mainThreadStoppedAnswering()
{
    Gate &g = gate();
    std::lock_guard lock(g.mutex);
    return g.stopped;
}

bool performOnMainThread(std::function<void()> fn, bool wait)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return false; // no main loop: nothing could ever deliver it
    if (wait && isMainThread()) {
        fn();
        return true;
    }
    if (!wait) {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
        return true;
    }
    Gate &g = gate();
    auto state = std::make_shared<CallState>(CallState::Queued);
    {
        std::lock_guard lock(g.mutex);
        if (g.stopped)
            return false;
    }
    QMetaObject::invokeMethod(app, [state, fn = std::move(fn)] {
        {
            std::lock_guard lock(gate().mutex);
            if (*state == CallState::Dropped)
                return; // its caller gave up: what fn refers to may be gone
            *state = CallState::Running;
        }
        fn();
        {
            std::lock_guard lock(gate().mutex);
            *state = CallState::Done;
        }
        gate().changed.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock lock(g.mutex);
    // Once fn runs it runs to its end, quit or not.
    g.changed.wait(lock, [&] { return *state == CallState::Done || (g.stopped && *state == CallState::Queued); });
    if (*state == CallState::Done)
        return true;
    *state = CallState::Dropped;
    return false;
}

} // namespace plat
