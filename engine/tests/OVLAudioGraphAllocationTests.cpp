// Renders of effects graphs with LV2 units allocate nothing, also while a deferred chain change
// is applied on the rendering thread. Counts heap allocations by interposing the C allocator.
#include "OVLAudioGraph.h"
#include "OVLAudioGraphTestSupport.h"
#include "OVLMultiAudioGraph.h"

#include <atomic>
#include <cstdlib>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QV_COUNT_ALLOCATIONS 1
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}
namespace {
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

using namespace graphtest;

TEST(OVLAudioGraphAllocation, RendersAndDeferredChangesAllocateNothing)
{
#ifndef QV_COUNT_ALLOCATIONS
    GTEST_SKIP() << "allocator interposition is off under sanitizers";
#else
    auto g = OVLAudioGraph::create();
    ASSERT_NE(g, nullptr);
    auto amp = g->addNodeWithDictionary(entryFor(kAmp));
    auto delay = g->addNodeWithDictionary(entryFor(kDelay));
    auto limiter = g->addNodeWithDictionary(entryFor(kLimiter));
    ASSERT_TRUE(amp && delay && limiter);
    FunctionSource src([](uint32_t, uint64_t i) { return 0.5f * std::sin(0.01f * float(i)); });
    g->setInputSource(&src);
    g->setBuffersRealtimeAudio(true);
    ASSERT_EQ(g->start(), 0);
    Block b(2, 512);
    const auto renderBlocks = [&](int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(b.renderFrom(*g), 0);
    };
    renderBlocks(4);
    tlsCounting = true;
    renderBlocks(100);
    tlsCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);

    // A move on the running graph: the next render applies it.
    ASSERT_EQ(g->moveOVLNode(*limiter, *amp), 0);
    tlsCounting = true;
    renderBlocks(10);
    tlsCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);
    EXPECT_EQ(g->nodes().front()->node(), limiter->node());

    // The multi-track graph's mixers and track graphs.
    auto m = OVLMultiAudioGraph::create(2);
    ASSERT_NE(m, nullptr);
    FunctionSource four([](uint32_t c, uint64_t) { return 0.1f * float(c); }, UINT64_MAX, 666, 4);
    m->setInputSource(&four);
    ASSERT_EQ(m->setProcessingChannelCount(2), 0);
    ASSERT_TRUE(m->graphForTrack(1)->addNodeWithDictionary(entryFor(kAmp)));
    ASSERT_EQ(m->start(), 0);
    ASSERT_EQ(b.renderFrom(*m), 0);
    tlsCounting = true;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(b.renderFrom(*m), 0);
    tlsCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);
#endif
}
