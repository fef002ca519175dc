// Renders of effects graphs with LV2 units allocate nothing, also while a deferred chain change
// is applied on the rendering thread. Counts heap allocations by interposing the C allocator.
#include "OVLAudioGraph.h"
#include "OVLAudioGraphTestSupport.h"
#include "OVLMultiAudioGraph.h"

#include "AllocationCounter.h"

#include <cstdlib>


using namespace graphtest;

TEST(OVLAudioGraphAllocation, RendersAndDeferredChangesAllocateNothing)
{
    if (!plat::test::allocationCountingAvailable())
        GTEST_SKIP() << "allocator interposition is off under sanitizers";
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
    plat::test::startCountingAllocations();
    renderBlocks(100);
    EXPECT_EQ(plat::test::stopCountingAllocations(), 0);

    // A move on the running graph: the next render applies it.
    ASSERT_EQ(g->moveOVLNode(*limiter, *amp), 0);
    plat::test::startCountingAllocations();
    renderBlocks(10);
    EXPECT_EQ(plat::test::stopCountingAllocations(), 0);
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
    plat::test::startCountingAllocations();
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(b.renderFrom(*m), 0);
    EXPECT_EQ(plat::test::stopCountingAllocations(), 0);
}
