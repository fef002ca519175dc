#pragma once
// Work that runs on a thread of its own and is never waited on by its starter (a connection
// attempt, an export, a folder listing). The process waits for such work as its application
// object goes away, before the objects the work may still use are destroyed at exit: a thread
// left running into exit's destructors crashes the program as it quits.
#include <chrono>
#include <functional>

namespace plat {

// Runs work on a new thread. What work captures is released on that thread before the work
// counts as ended. Throws std::system_error when no thread can be made, as std::thread does.
void runInBackground(std::function<void()> work);

// Waits until every piece of background work has ended or limit has passed; true when none
// runs. Work that waits on the main thread or on a user's answer never ends while the main
// thread waits here: the limit bounds that wait.
bool waitForBackgroundWork(std::chrono::milliseconds limit);

} // namespace plat
