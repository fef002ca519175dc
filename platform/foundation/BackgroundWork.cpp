#include "BackgroundWork.h"

#include <QCoreApplication>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace plat {

namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
    bool waitAtExit = false;
};

Running &running()
{
    static Running *r = new Running; // outlives every worker, exit included
    return *r;
}

// Longer than a connection attempt's own time limits; a worker stuck on a question that can no
// longer be answered must not hold the quit for ever.
constexpr std::chrono::seconds kExitWait{20};

void waitAtExit()
{
    {
        std::lock_guard lock(running().mutex);
        running().waitAtExit = false; // a later application registers anew
    }
    if (!waitForBackgroundWork(kExitWait))
        std::fprintf(stderr, "background work still running at exit\n");
}

} // namespace

void runInBackground(std::function<void()> work)
{
    Running &r = running();
    {
        std::lock_guard lock(r.mutex);
        if (!r.waitAtExit && QCoreApplication::instance()) {
            qAddPostRoutine(&waitAtExit);
            r.waitAtExit = true;
        }
        ++r.count;
    }
    try {
        std::thread([&r, work = std::move(work)]() mutable {
            work();
            work = nullptr; // its captures may own what the wait at exit protects
            std::lock_guard lock(r.mutex);
            --r.count;
            r.ended.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(r.mutex);
        --r.count;
        throw;
    }
}

bool waitForBackgroundWork(std::chrono::milliseconds limit)
{
    Running &r = running();
    std::unique_lock lock(r.mutex);
    return r.ended.wait_for(lock, limit, [&r] { return r.count == 0; });
}

} // namespace plat
