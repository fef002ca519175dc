#include "BackgroundWork.h"

#include "MainThread.h"

#include <QCoreApplication>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace plat {

namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
    bool waitAtExit = false;
    bool aborting = false;
    uint64_t nextId = 0;
    std::map<uint64_t, std::function<void()>> aborts;
};

Running &running()
{
    static Running *r = new Running; // outlives every worker, exit included
    return *r;
}

// Work told to stop ends within a second or two (a transfer's next check, a server's answer to
// the removal of a partial file); work stuck on a question that can no longer be answered must
// not hold the process much longer.
constexpr std::chrono::seconds kExitWait{4};

void waitAtExit()
{
    abortBackgroundWork();
    {
        std::lock_guard lock(running().mutex);
        running().waitAtExit = false; // a later application registers anew
    }
    if (!waitForBackgroundWork(kExitWait))
        std::fprintf(stderr, "background work still running at exit\n");
}

} // namespace

void runInBackground(std::function<void()> work, std::function<void()> abort)
{
    Running &r = running();
    uint64_t id = 0;
    bool abortNow = false;
    {
        std::lock_guard lock(r.mutex);
        if (!r.waitAtExit) {
            if (auto *app = QCoreApplication::instance()) {
                qAddPostRoutine(&waitAtExit);
                QObject::connect(app, &QCoreApplication::aboutToQuit, app, &abortBackgroundWork, Qt::DirectConnection);
                r.waitAtExit = true;
                r.aborting = false;
            }
        }
        ++r.count;
        id = ++r.nextId;
        abortNow = r.aborting;
        if (abort && !abortNow)
            r.aborts.emplace(id, abort);
    }
    try {
        std::thread([&r, id, work = std::move(work)]() mutable {
            work();
            work = nullptr; // its captures may own what the wait at exit protects
            std::function<void()> abort;
            {
                std::lock_guard lock(r.mutex);
                if (auto it = r.aborts.find(id); it != r.aborts.end()) {
                    abort = std::move(it->second);
                    r.aborts.erase(it);
                }
            }
            abort = nullptr;
            std::lock_guard lock(r.mutex);
            --r.count;
            r.ended.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(r.mutex);
        r.aborts.erase(id);
        --r.count;
        throw;
    }
    // Started while the application quits: stopped at once.
    if (abort && abortNow)
        abort();
}

bool waitForBackgroundWork(std::chrono::milliseconds limit)
{
    Running &r = running();
    std::unique_lock lock(r.mutex);
    return r.ended.wait_for(lock, limit, [&r] { return r.count == 0; });
}

void abortBackgroundWork()
{
    mainThreadStopsAnswering();
    Running &r = running();
    std::map<uint64_t, std::function<void()>> aborts;
    {
        std::lock_guard lock(r.mutex);
        r.aborting = true;
        aborts.swap(r.aborts);
    }
    for (auto &[id, abort] : aborts)
        abort();
}

} // namespace plat
