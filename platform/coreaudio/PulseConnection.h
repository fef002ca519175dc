#pragma once
// One connection to the sound server: a threaded main loop and the context that runs on it, owned
// together so that they are torn down in the one safe order (callbacks cleared and the context
// disconnected under the loop lock, the loop thread stopped, then both freed).
//
// Threads. Construction, startLoop() and close() belong to the owner's thread, never to the loop
// thread. Everything else that touches the context runs with the loop lock held (PulseLock) or on
// the loop thread itself, as libpulse requires.
#include <cstdint>
#include <functional>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_mainloop_api;

namespace plat {

class PulseConnection {
public:
    // Makes the loop (its thread named threadName) and a first context announcing clientName as
    // the application's name. Nothing runs until startLoop(); valid() says whether both were made.
    PulseConnection(const char *threadName, const char *clientName);
    ~PulseConnection() { close(); }
    PulseConnection(const PulseConnection &) = delete;
    PulseConnection &operator=(const PulseConnection &) = delete;

    bool valid() const { return mLoop && mContext; }
    pa_threaded_mainloop *loop() const { return mLoop; }
    pa_context *context() const { return mContext; } // null between retireContext and renewContext
    pa_mainloop_api *api() const;

    bool startLoop();
    // With the lock held: asks the context to connect, never starting a server. False when the
    // request was refused at once (the state callback may already have reported the failure).
    bool connect();
    // With the lock held, off the loop thread: waits until the context is ready or has failed.
    // A timeout below 0 waits as long as it takes.
    bool waitReady(int timeoutMs = -1);
    // With the lock held, off the loop thread: waits until done() holds or timeoutMs has passed;
    // answers done(). Whoever changes what done() reads signals the loop.
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);

    void lock();
    void unlock();
    void signal();
    void wait(); // with the lock held, off the loop thread
    bool inLoopThread() const;

    // For reconnecting. With the lock held, also from the context's own callbacks: detaches the
    // context's callbacks and keeps it aside (freeing one kept earlier); context() is then null.
    void retireContext();
    // On the loop thread outside the retired context's callbacks, or with the lock held:
    // disconnects and frees the context kept aside.
    void releaseRetired();
    // A fresh context on the same loop; false when none could be made.
    bool renewContext();

    // Disconnects, stops the loop thread and frees loop and contexts; safe to call again. Lock
    // not held, never on the loop thread. Owners whose callbacks reach their own members call it
    // before those members go.
    void close();

private:
    static void freeContext(pa_context *c, bool disconnect);

    pa_threaded_mainloop *mLoop = nullptr;
    pa_context *mContext = nullptr;
    pa_context *mRetired = nullptr;
    std::string mClientName;
    bool mStarted = false;
};

// Holds the loop lock of a connection for a scope (never on the loop thread).
class PulseLock {
public:
    explicit PulseLock(PulseConnection &c) : mConnection(c) { mConnection.lock(); }
    ~PulseLock() { mConnection.unlock(); }
    PulseLock(const PulseLock &) = delete;
    PulseLock &operator=(const PulseLock &) = delete;

private:
    PulseConnection &mConnection;
};

} // namespace plat
