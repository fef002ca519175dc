#pragma once
// Critical regions and the atomic operations of the tools library. Every atomic operation runs
// inside the one process-wide re-entrant region that PlatformOpen creates; while a thread holds a
// region every signal is blocked on it, so a signal handler that enters the region can never
// interrupt its own thread inside it (it waits on another thread until the holder leaves).
// Any thread; the region functions are async-signal-safe.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MyCriticalRegion *MyCriticalRegionID;

// Timeouts of MyEnterCriticalRegion: positive milliseconds, negative microseconds.
enum {
    kDurationImmediate = 0,
    kDurationForever = 0x7FFFFFFF,
};

// 0; -50 for a null out pointer; -108 without memory.
int32_t MyCreateCriticalRegion(MyCriticalRegionID *outRegion);
// 0; -50 for no region; -29298 while a thread holds it (it is then kept).
int32_t MyDeleteCriticalRegion(MyCriticalRegionID region);
// 0 (re-entry by the owner counts up); -29296 when the timeout passed; -50 for no region.
int32_t MyEnterCriticalRegion(MyCriticalRegionID region, int32_t timeout);
// 0; -29298 when the caller is not the owner or holds no count; -50 for no region.
int32_t MyExitCriticalRegion(MyCriticalRegionID region);
// The caller's count (0 unless it owns the region) in *outCount; -50 for no region.
int32_t MyCheckCriticalRegion(MyCriticalRegionID region, uint32_t *outCount);

// The process-wide region. The save area is the caller's and not used on this system.
int32_t AtomicEnterCritical(void *saveArea);
int32_t AtomicLeaveCritical(void *saveArea);

// Each answers the value before the change.
uint32_t AtomicIncrement(volatile uint32_t *location, int32_t delta);
uint32_t AtomicValueSwap(volatile uint32_t *location, uint32_t newValue);
// The second value has no effect on this system; the third is stored.
uint32_t AtomicValueSwapSafe(volatile uint32_t *location, uint32_t unused, uint32_t newValue);

// Bit numbers are taken modulo 32. Apply and Clear answer whether the bit was set; they return
// at once, outside the region, when the bit already has the wanted state. Test takes no region.
bool AtomicMaskApply(volatile uint32_t *location, uint32_t bit);
bool AtomicMaskClear(volatile uint32_t *location, uint32_t bit);
bool AtomicMaskTest(volatile const uint32_t *location, uint32_t bit);
// The same without any region: one thread only.
bool BitwiseMaskApply(uint32_t *location, uint32_t bit);
bool BitwiseMaskClear(uint32_t *location, uint32_t bit);
bool BitwiseMaskTest(const uint32_t *location, uint32_t bit);

// Whether the calling thread holds the process-wide region.
bool _AtomicCheckCritical(void);
void _AtomicResetCritical(void);

#ifdef __cplusplus
}
#endif
