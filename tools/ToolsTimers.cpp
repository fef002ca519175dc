#include "ToolsTimers.h"

#include <ctime>

namespace {

uint64_t monotonicNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

} // namespace

extern "C" {

// The monotonic clock never runs backwards, so no earlier answer has to be held back.
uint32_t TimerGetTicks(void)
{
    return uint32_t(monotonicNanoseconds() * 60 / 1000000000u);
}

uint32_t TimerGetTickRate(void)
{
    return 60;
}

uint64_t TimerGetMilliseconds(void)
{
    return (monotonicNanoseconds() + 500000) / 1000000;
}

uint64_t TimerGetMicroseconds(void)
{
    return (monotonicNanoseconds() + 500) / 1000;
}

} // extern "C"
