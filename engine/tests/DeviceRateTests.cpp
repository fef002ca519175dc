/*
 * Checks which sample rate is picked for a device's range: 8000 to 192000 gives 44100, while the
 * narrow 12500 to 12600 gives its upper end.
 */
#include "OVLAudioDevice.h"

#include <gtest/gtest.h>

TEST(PreferredDeviceSampleRate, PicksTheFirstPreferredRateInRange)
{
    const struct {
        double lo, hi, expected;
    } cases[] = {
        {44100, 44100, 44100}, {48000, 48000, 48000}, {96000, 96000, 96000},
        {8000, 192000, 44100}, {12500, 12600, 12600}, {7000, 9000, 8000},
        {88200, 96000, 96000}, {100000, 192000, 192000}, {22050, 32000, 32000},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << c.lo << "-" << c.hi);
        EXPECT_EQ(PreferredDeviceSampleRate({c.lo, c.hi}), c.expected);
    }
}
