// Which displays a screen's monitors make.
#include "X11Display.h"

#include <gtest/gtest.h>

using plat::x11::Monitor;
using plat::x11::Rect;

TEST(DisplayMonitors, EachMonitorIsADisplayWhenThereAreSeveral)
{
    // A monitor is x, y, width, height and whether it is primary. Every case is laid on a 1920 by
    // 1080 screen.
    struct Case {
        const char *what;
        std::vector<Monitor> monitors;
        std::vector<Rect> displays;
    } cases[] = {
        {"no monitor reported", {}, {{0, 0, 1920, 1080}}},
        {"one monitor: the screen", {{0, 0, 1280, 800, true}}, {{0, 0, 1920, 1080}}},
        {"two side by side, primary first",
         {{0, 0, 1280, 1080, false}, {1280, 0, 640, 1080, true}},
         {{1280, 0, 640, 1080}, {0, 0, 1280, 1080}}},
        {"stacked, no primary: server order",
         {{0, 540, 1920, 540, false}, {0, 0, 1920, 540, false}},
         {{0, 540, 1920, 540}, {0, 0, 1920, 540}}},
        {"partly off the screen: clipped",
         {{-100, 0, 1000, 1080, false}, {900, 0, 1200, 1080, false}},
         {{0, 0, 900, 1080}, {900, 0, 1020, 1080}}},
        {"a mirror counts once, leaving one display: the screen",
         {{0, 0, 1920, 1080, true}, {0, 0, 1920, 1080, false}},
         {{0, 0, 1920, 1080}}},
        {"empty and off-screen monitors are skipped",
         {{0, 0, 0, 1080, false}, {2000, 0, 100, 100, false}, {0, 0, 960, 1080, false},
          {960, 0, 960, 1080, false}},
         {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The monitors are clipped to the screen: one at -100 and 1000 wide keeps 0 to 900, and
        // one at 900 and 1200 wide is cut to 1020. With fewer than two distinct displays left, the
        // result is the whole screen.
        const std::vector<Rect> got = plat::x11::displayRectsForMonitors(1920, 1080, c.monitors);
        // Has to end the test on a mismatch, as the loop indexes both lists by the same count. The
        // order matters too: a primary monitor comes first.
        ASSERT_EQ(got.size(), c.displays.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == c.displays[i])
                << i << ": " << got[i].x << "," << got[i].y << " " << got[i].width << "x" << got[i].height;
    }
}
