#pragma once
// Chain changes of a running graph pass three threads: the configuring thread asks for a change
// once its edits are made, the rendering thread applies the edits, the main thread tells the
// delegate. Each count has a single writer and the rendering thread reads what was asked before
// it applies, so a change asked for during an apply stays pending and every applied change is
// told, whichever way the threads interleave.
#include <atomic>
#include <cstdint>

class OVLAudioGraphUpdates {
public:
    // Configuring thread, after the change's edits.
    void request() { mRequested.fetch_add(1); }

    // Rendering thread, lock-free. True when a change waits; *generation is what to pass to
    // applied() once the edits reached the units.
    bool pending(uint64_t *generation) const
    {
        *generation = mRequested.load();
        return *generation != mApplied.load();
    }
    void applied(uint64_t generation) { mApplied.store(generation); }

    // Main thread, once per look: whether to tell the delegate, and whether every change asked
    // for has been applied (then looking may stop).
    struct Look {
        bool tell = false;
        bool settled = false;
    };
    Look look()
    {
        Look l;
        // Settled is read first: a change applied after that read is told now or by a later look.
        l.settled = settled();
        const uint64_t applied = mApplied.load();
        l.tell = applied != mTold;
        mTold = applied;
        return l;
    }
    bool settled() const { return mApplied.load() == mRequested.load(); }

private:
    std::atomic<uint64_t> mRequested{0};
    std::atomic<uint64_t> mApplied{0};
    uint64_t mTold = 0; // main thread only
};
