#pragma once
// Clocks, calendar dates and one-shot timers of the tools library. Clocks and dates: any thread.
// Timer procedures run on the library's one timer thread, one callback level deep with the
// process-wide region held (ToolsAtomic.h), so they are serialised with every atomic operation
// and queue change of the library.
#include <stdbool.h>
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
// Whole seconds since PlatformOpen; 1 right after it.
uint32_t TimerGetElapsedSeconds(void);
// Seconds since 1970 in UTC, in local time (UTC plus the zone's offset), and local time again.
uint32_t TimerGetUTCSeconds(void);
uint32_t TimerGetLocalSeconds(void);
uint32_t TimerGetSeconds(void);
// UTC seconds minus local seconds; *daylight (when given) is set to 0.
int32_t TimerGetUTCOffset(uint8_t *daylight);

// Calendar dates in unsigned 32-bit seconds since 1970; every fourth year is a leap year (exact
// from 1901 to 2099). A month outside 1 to 12 gives 0.
uint32_t TimerDate2Seconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                           int32_t second);
// Each out pointer may be null; months and days count from 1.
void TimerSeconds2Date(uint32_t seconds, int32_t *year, int32_t *month, int32_t *day, int32_t *hour,
                       int32_t *minute, int32_t *second);

struct TimerRecord;
struct TimerPrivate;
typedef void (*TimerProcPtr)(struct TimerRecord *timer, void *refCon);

// Owned by the caller; all zero before TimerCreate and after TimerDispose.
typedef struct TimerRecord {
    struct TimerPrivate *record;
    TimerProcPtr proc;
    void *refCon;
    volatile uint32_t running; // non-zero while the procedure runs
} TimerRecord;

enum { kTimerPrimeRemaining = (int32_t)0xFFFFFFFF };

// Registers the timer (not yet running). 0; -7004 without memory or timer thread (the timer is
// then cleared).
int32_t TimerCreate(TimerRecord *timer, void *refCon, TimerProcPtr proc);
// Fires once after the interval in milliseconds: 0 leaves it stopped, all ones re-primes with
// what remained. Answers the milliseconds that remained before the call (0 while disposing).
uint32_t TimerPrime(TimerRecord *timer, uint32_t milliseconds);
// Stops and frees the timer after its running procedure returned (at once when called from that
// procedure) and clears it; answers the milliseconds that remained. An unregistered timer is
// only cleared.
uint32_t TimerDispose(TimerRecord *timer);
// Disposes every live timer and ends the timer thread; a quit procedure.
void _TimerDisposeAll(void);

#ifdef __cplusplus
}
#endif
