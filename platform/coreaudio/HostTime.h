#pragma once
// The host clock: nanoseconds of CLOCK_MONOTONIC, the time base of AudioTimeStamp::mHostTime.
#include <cstdint>

namespace plat {

uint64_t hostTimeNow(); // real-time safe
inline double hostTimeToSeconds(uint64_t t) { return double(t) * 1e-9; }
inline uint64_t secondsToHostTime(double s) { return uint64_t(s * 1e9); }

} // namespace plat
