#pragma once
// Start-up and shut-down of the tools library and its system services: idle and quit
// procedures, signal handling, waiting, the pseudo-random generator, symbol loading, callback
// depth and the debug output hooks. PlatformOpen must have succeeded before any other module of
// the library is used.
#include <stdbool.h>
#include <stdint.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0, or -7004 when the process-wide region cannot be made, or the text tables' failure. A second
// call while open does nothing and answers 0.
int32_t PlatformOpen(void);
// Runs the quit procedures (last registered first), then frees the region. Main thread.
void PlatformClose(void);
bool IsPlatformOpen(void);

// Callback depth of the calling thread. With the lock flag the process-wide region is entered
// (after counting up) or left (before counting down); the status is the region's.
int32_t SystemEnterCallback(bool lock);
int32_t SystemLeaveCallback(bool lock);
int32_t SystemEnterInterrupt(void);
int32_t SystemLeaveInterrupt(void);
bool SystemCheckCallback(void);
bool SystemCheckInterrupt(void);

bool SystemMacOSXOrLater(void);
bool SystemRunningAsAdmin(void);

typedef void (*SystemIdleProcPtr)(void);
typedef void (*SystemQuitProcPtr)(void);
// Tables of at most 50 procedures; a procedure already present is not added again. Both are
// filled from the main thread.
void SystemSetIdleProc(SystemIdleProcPtr proc);
// The first registration installs the exit handler, the signal handlers and the idle timer; the
// procedure is kept only when that succeeded. 0, -7004 (exit handler), -7000 (idle timer) or the
// errno of a failed signal installation.
int32_t SystemSetQuitProc(SystemQuitProcPtr proc);

// Each answers the tick count (60 a second) at its end.
uint32_t SystemIdle(void);
uint32_t SystemYield(void);
// Waits in slices of at most 25 ms, running idle procedures and the event loop; a descriptor
// named ready by gSystemGetPendingFDs makes each slice count as 1 ms without sleeping.
void SystemWait(uint32_t milliseconds);

uint32_t RandomSeed(uint32_t seed);
// From low (inclusive) to high (exclusive); low when they are equal.
uint32_t RandomUInt32(uint32_t low, uint32_t high);
int32_t RandomSInt32(int32_t low, int32_t high);

// Loads the shared library by name (as dlopen finds it) and looks the function up; the library
// stays loaded only when it was found. Null on any failure.
void *SystemLoadMachOSymbol(const char *bundleName, const char *symbolName);
void *SystemCreateMachOWrapper(void *function);
// Find looks only in an already loaded library; Load loads it.
void *SystemFindCFMSymbol(const char *libraryName, const char *symbolName);
void *SystemLoadCFMSymbol(const char *libraryName, const char *symbolName);

void SLInit(void);
void SLEnable(void);
void SLDisable(void);
void SLResetLeaks(void);
void SLEnterInterrupt(void);
void SLLeaveInterrupt(void);

// Writes "label : code @ file:place" (without " : code" when the code is 0) and CR LF to the
// standard error; an empty label becomes Assert, Throw or Trace by the flags. Answers the count
// printed. With the fatal flag it ends the process with the code (1 for 0).
int32_t Debug(const char *label, int32_t code, const char *file, const char *place, bool isThrow,
              bool isFatal);
void Fatal(const char *label, int32_t code, const char *file, const char *place, bool isThrow,
           bool isFatal) __attribute__((noreturn));

// Hooks set by the library's user. The network hook receives SIGPIPE, SIGURG and SIGIO (called
// from the signal handler); the descriptor hook names descriptors whose readiness ends a wait.
extern void (*gSystemSignalNetwork)(int32_t signalNumber);
extern void (*gSystemGetPendingFDs)(fd_set *readSet, fd_set *writeSet, fd_set *exceptSet);

// The main event loop, as far as the library needs one. A program with an event loop fills these
// before its first SystemSetQuitProc; without them there is no idle timer and waits only sleep.
typedef struct SystemEventLoopHooks {
    // A repeating timer on the main event loop: first after firstSeconds, then every
    // intervalSeconds, calling fire on the main thread. False on failure.
    bool (*installTimer)(double firstSeconds, double intervalSeconds, void (*fire)(void));
    void (*removeTimer)(void);
    // Runs the calling thread's event loop for at most the given time (nothing without one).
    void (*runLoop)(double seconds);
} SystemEventLoopHooks;
void SystemSetEventLoopHooks(const SystemEventLoopHooks *hooks);

#ifdef __cplusplus
}
#endif
