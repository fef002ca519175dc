#pragma once
// State shared between the library's own modules; not part of its interface.
#include "ToolsAtomic.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

extern bool gPlatformOpen;
extern MyCriticalRegionID gMPCritical;
extern uint64_t gPlatformTime;

// The calling thread's id (gettid), cached.
uint32_t ToolsCurrentThreadId(void);

// The checks that mark where memory is allocated: a checking build would verify that the
// caller is not at callback level nor inside a critical section. Results are ignored.
void ToolsCheckAllocation(void);

// Upper bound of an expanded handle (bytes); tests lower it.
extern uint32_t gIndirectExpandLimit;

// Writes a zero byte just after the handle's bytes (outside its size), for engines that look for
// a terminator even when told the length. False for a locked handle or without memory.
bool ToolsIndirectTerminate(struct IndirectBlock *handle);

// One pass over n bytes of UTF-8 into at most room UTF-16 units and at most maxChars code points
// (all ones: no limit), stopping before the first character that does not fit. A zero byte within
// n is illegal (one 0x13), not the end. Answers the units written; *read gets the bytes used.
size_t ToolsConvertUTF8ToUTF16(uint16_t *destination, size_t room, const uint8_t *source, size_t n,
                               uint32_t maxChars, size_t *read);
