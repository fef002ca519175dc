#pragma once
// Clocks of the tools library. Any thread.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Ticks (60 a second) since system start; wraps at 2^32.
uint32_t TimerGetTicks(void);
uint32_t TimerGetTickRate(void);
// Monotonic time since system start, rounded to nearest.
uint64_t TimerGetMilliseconds(void);
uint64_t TimerGetMicroseconds(void);

#ifdef __cplusplus
}
#endif
