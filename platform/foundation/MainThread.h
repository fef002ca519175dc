#pragma once
// Hand-over of work to the main thread (the thread that runs the Qt application's event loop).
#include <functional>

namespace plat {

// Runs fn on the main thread. wait=false queues it and returns at once (safe from any thread,
// real-time ones excepted: it allocates). wait=true blocks until fn has run; called on the main
// thread itself, fn runs at once in either case when wait is true.
void performOnMainThread(std::function<void()> fn, bool wait = false);

bool isMainThread();

} // namespace plat
