/*
 * Defines the C allocation functions in the test executable itself, so that calls arrive here,
 * pass count() and go on to glibc's own __libc_ entry points. Starting zeroes the total and raises
 * the calling thread's flag; stopping lowers the flag and reads the total. In an address or thread
 * sanitizer build none of this is compiled, and the count is a constant 0.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QV_COUNT_ALLOCATIONS 1
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}
namespace {
// The flag is per thread but the total is shared, so one thread at a time may count: a second
// start would zero the first one's total.
thread_local bool tlsCounting = false;
std::atomic<int> gAllocations{0};
inline void count()
{
    if (tlsCounting)
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace
extern "C" {
void *malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    count();
    return __libc_calloc(a, b);
}
// Counts as one allocation even when the block stays in place.
void *realloc(void *p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
void *memalign(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n)
{
    count();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12;
}
}
#endif

namespace plat::test {

#ifdef QV_COUNT_ALLOCATIONS
bool allocationCountingAvailable() { return true; }
void startCountingAllocations()
{
    gAllocations = 0;
    tlsCounting = true;
}
int stopCountingAllocations()
{
    tlsCounting = false;
    return gAllocations.load();
}
#else
bool allocationCountingAvailable() { return false; }
void startCountingAllocations() {}
int stopCountingAllocations() { return 0; }
#endif

} // namespace plat::test
