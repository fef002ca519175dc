#pragma once
// Wakes the main thread from any thread, real-time ones included: ring() is one non-blocking
// write to an eventfd, with no allocation and no lock. The main loop then runs the handler once
// for all the rings since its last run, so a handler must look at state the ringing thread set
// before ringing. Create and destroy on the main thread (the Qt application must exist).
#include <functional>
#include <memory>

class QSocketNotifier;

namespace plat {

class MainThreadDoorbell {
public:
    explicit MainThreadDoorbell(std::function<void()> handler);
    ~MainThreadDoorbell();
    MainThreadDoorbell(const MainThreadDoorbell &) = delete;
    MainThreadDoorbell &operator=(const MainThreadDoorbell &) = delete;

    // False when the system gave no descriptor; ring() then does nothing.
    bool isValid() const { return mFd >= 0; }
    // Any thread; real-time safe.
    void ring();

private:
    void handle();

    int mFd = -1;
    std::unique_ptr<QSocketNotifier> mNotifier;
    std::function<void()> mHandler;
};

} // namespace plat
