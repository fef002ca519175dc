#pragma once
// Counts the heap allocations that the calling thread makes, by interposing the C allocator in the
// test executables that use it. Not available under the sanitizers, which own the allocator.
namespace plat::test {

bool allocationCountingAvailable();
// Counting covers the calling thread only, from start to stop.
void startCountingAllocations();
// The allocations counted since start.
int stopCountingAllocations();

} // namespace plat::test
