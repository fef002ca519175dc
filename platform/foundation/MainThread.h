#pragma once
// Hand-over of work to the main thread (the thread that runs the Qt application's event loop).
#include <functional>

namespace plat {

// Runs fn on the main thread. wait=false queues it and returns at once (safe from any thread,
// real-time ones excepted: it allocates). wait=true blocks until fn has run; called on the main
// thread itself, fn runs at once in either case when wait is true. False when fn will never
// run: there is no application, or (waiting) the application quits before the main thread got
// to it, in which case fn is dropped, never run later.
bool performOnMainThread(std::function<void()> fn, bool wait = false);

bool isMainThread();

// The application's event loop has ended: waits for the main thread open now and later fail at
// once, since nothing would ever answer them. Called as the application quits; stays so.
void mainThreadStopsAnswering();
bool mainThreadStoppedAnswering();

} // namespace plat
