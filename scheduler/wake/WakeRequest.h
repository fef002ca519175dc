#pragma once
// What the wake program was asked to do, read from its two arguments: the time as whole seconds
// since 1 January 2001 00:00 UTC, and "YES" to arm the real-time clock for it or "NO" to clear
// an armed wake. Plain C++ without Qt: the program runs as root and links nothing else of ours.
#include <cstdint>
#include <string>

namespace wake {

// Seconds from 1 January 1970 to 1 January 2001 (UTC).
inline constexpr int64_t kReferenceDateOffset = 978307200;

enum class Action { Refuse, Arm, Clear };

struct Request {
    Action action = Action::Refuse;
    int64_t unixTime = 0;   // the wake time, seconds since 1970
    std::string reason;      // why it is refused
};

// Only a decimal signed 32-bit number (an optional '-' and digits) and exactly "YES" or "NO" are
// accepted; an armed time must lie after now (seconds since 1970).
Request readRequest(int argc, const char *const *argv, int64_t now);

} // namespace wake
