#pragma once
// Helpers shared by every test executable.
#include <QString>

#include <chrono>
#include <functional>

namespace plat::test {

// Runs the main loop until cond() holds or the time-out passes; returns cond()'s last answer.
bool runUntil(const std::function<bool()> &cond,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Runs the main loop for the given time.
void runFor(std::chrono::milliseconds duration);

// A fresh private folder (mode 0700) removed at the end of the test executable.
QString scratchDir();

} // namespace plat::test
