/*
 * Joins an eventfd counter to a socket notifier: a ring raises the counter, the event loop finds
 * the descriptor readable, and the handler runs there.
 */
#include "MainThreadDoorbell.h"

#include <QSocketNotifier>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace plat {

MainThreadDoorbell::MainThreadDoorbell(std::function<void()> handler) : mHandler(std::move(handler))
{
    mFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (mFd < 0)
        return;
    mNotifier = std::make_unique<QSocketNotifier>(mFd, QSocketNotifier::Read);
    QObject::connect(mNotifier.get(), &QSocketNotifier::activated, [this] { handle(); });
}

MainThreadDoorbell::~MainThreadDoorbell()
{
    mNotifier.reset();
    if (mFd >= 0)
        close(mFd);
}

void MainThreadDoorbell::ring()
{
    if (mFd < 0)
        return;
    const uint64_t one = 1;
    // The counter only saturates after 2^64 - 2 rings; a failed write cannot lose the wake-up.
    [[maybe_unused]] ssize_t written = write(mFd, &one, sizeof one);
}

void MainThreadDoorbell::handle()
{
    uint64_t rings = 0;
    // Reading resets the counter, so three rings give one run. Doing it before the handler means a
    // ring during the run makes the descriptor readable again.
    [[maybe_unused]] ssize_t got = read(mFd, &rings, sizeof rings);
    if (mHandler)
        mHandler();
}

} // namespace plat
