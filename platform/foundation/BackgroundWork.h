#pragma once
// Work that runs on a thread of its own and is never waited on by its starter (a connection
// attempt, an export, a folder listing). The process waits for such work as its application
// object goes away, before the objects the work may still use are destroyed at exit: a thread
// left running into exit's destructors crashes the program as it quits. As the application's
// event loop ends, running work is told to stop first (its abort), and its waits for the main
// thread fail, so that the wait is short.
#include <chrono>
#include <functional>

namespace plat {

// Runs work on a new thread. What work captures is released on that thread before the work
// counts as ended. abort, when given, is called once, on the main thread, if the application
// quits while the work runs: it makes the work end soon (stops its transfer, shuts its sockets),
// must not wait for it, and holds what it uses itself (the work may end meanwhile). Throws std::system_error when no thread can be made,
// as std::thread does.
void runInBackground(std::function<void()> work, std::function<void()> abort = {});

// Waits until every piece of background work has ended or limit has passed; true when none
// runs. Work that waits on a user's answer never ends while the main thread waits here: the
// limit bounds that wait.
bool waitForBackgroundWork(std::chrono::milliseconds limit);

// The application quits: calls the abort of every running piece of work and makes waits for
// the main thread fail. Runs by itself as the application's event loop ends and before the
// wait at exit; later calls do nothing more. Main thread.
void abortBackgroundWork();

} // namespace plat
