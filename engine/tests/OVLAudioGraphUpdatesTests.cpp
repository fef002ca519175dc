// The hand-over of deferred chain changes, stepped one thread action at a time so that every
// interleaving of the configuring, rendering and main threads can be tried.
#include "OVLAudioGraphUpdates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Steps: R the configuring thread asks for a change; S the rendering thread checks for one;
// A it applies what S found; L the main thread looks. The script records each look as
// "t"/"-" (tell) followed by "s"/"-" (settled), looks separated by spaces.
struct Stepper {
    OVLAudioGraphUpdates updates;
    uint64_t generation = 0;
    bool found = false;
    bool untold = false;    // applied a change the main thread has not told yet
    bool toldNothing = false; // told with nothing applied since the last tell
    std::string looks;

    void step(char c)
    {
        switch (c) {
        case 'R':
            updates.request();
            break;
        case 'S':
            found = updates.pending(&generation);
            break;
        case 'A':
            if (found) {
                updates.applied(generation);
                untold = true;
            }
            found = false;
            break;
        case 'L': {
            const OVLAudioGraphUpdates::Look l = updates.look();
            if (l.tell && !untold)
                toldNothing = true;
            if (l.tell)
                untold = false;
            if (!looks.empty())
                looks += ' ';
            looks += l.tell ? 't' : '-';
            looks += l.settled ? 's' : '-';
            break;
        }
        }
    }
    void run(const std::string &script)
    {
        for (char c : script)
            step(c);
    }
};

} // namespace

TEST(OVLAudioGraphUpdates, InterleavingsTellEveryChangeAndLoseNone)
{
    struct Case {
        const char *what;
        const char *script;
        const char *looks;
    };
    const Case cases[] = {
        {"nothing asked", "SAL", "-s"},
        {"asked, applied, told", "RSAL", "ts"},
        {"a look before the render keeps watching", "RLSAL", "-- ts"},
        {"a look between check and apply", "RSLAL", "-- ts"},
        {"asked during an apply: still pending", "RSRAL", "t-"},
        {"... and applied by the next render", "RSRALSAL", "t- ts"},
        {"two asked before a render: one apply, one notice", "RRSAL", "ts"},
        {"a second look has nothing new to tell", "RSALL", "ts -s"},
    };
    for (const Case &c : cases) {
        Stepper s;
        s.run(c.script);
        EXPECT_EQ(s.looks, c.looks) << c.what;
    }
}

// Every order of two requests, two renders and three looks: once the threads have run and a last
// render and look follow, every change is applied, every applied change was told, and no notice
// came without a change.
TEST(OVLAudioGraphUpdates, NoInterleavingLosesAChangeOrANotice)
{
    const std::string configuring = "RR", rendering = "SASA", main = "LLL";
    // Each ordering is a permutation of thread labels; each label takes its thread's next step.
    std::string order = std::string(configuring.size(), 'c') + std::string(rendering.size(), 'r') +
                        std::string(main.size(), 'm');
    std::sort(order.begin(), order.end());
    int orders = 0;
    do {
        Stepper s;
        size_t ci = 0, ri = 0, mi = 0;
        std::string script;
        for (char t : order)
            script += t == 'c' ? configuring[ci++] : t == 'r' ? rendering[ri++] : main[mi++];
        s.run(script + "SAL");
        ++orders;
        SCOPED_TRACE(script);
        EXPECT_TRUE(s.updates.settled());
        EXPECT_FALSE(s.untold);
        EXPECT_FALSE(s.toldNothing);
        EXPECT_EQ(s.looks.substr(s.looks.size() - 1), "s");
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 1260);
}
