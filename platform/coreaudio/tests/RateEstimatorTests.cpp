#include "RateEstimator.h"

#include <gtest/gtest.h>

#include <random>

using plat::RateEstimator;

namespace {
// Blocks of 480 frames from a device whose clock runs at actualRate, arriving late by up to
// jitterMs (never early); returns the scalar after the given time.
double measure(double nominal, double actualRate, double jitterMs, double seconds, unsigned seed)
{
    RateEstimator e;
    e.reset(nominal);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> late(0.0, jitterMs * 1e-3);
    uint64_t frames = 0;
    const uint64_t start = 1'000'000'000ull;
    while (double(frames) / actualRate < seconds) {
        frames += 480;
        const double t = double(frames) / actualRate + late(rng);
        e.add(start + uint64_t(t * 1e9), frames);
    }
    return e.rateScalar();
}
} // namespace

TEST(RateEstimator, MeasuresClockDriftThroughJitter)
{
    const struct {
        double actual, jitterMs;
    } cases[] = {{48000, 0}, {48000, 8}, {48048, 8}, {47952, 8}, {44100 * 1.0005, 15}};
    for (auto c : cases) {
        SCOPED_TRACE(c.actual);
        const double nominal = c.actual > 46000 ? 48000 : 44100;
        const double expected = nominal / c.actual; // host time per frame over nominal
        EXPECT_NEAR(measure(nominal, c.actual, c.jitterMs, 12, 7), expected, 1.5e-4);
    }
}

TEST(RateEstimator, ReportsOneUntilMeasuredAndIgnoresNonsense)
{
    EXPECT_EQ(measure(48000, 48048, 5, 1.5, 1), 1.0); // too short a span
    EXPECT_EQ(measure(48000, 52000, 0, 10, 1), 1.0);  // 8 % off: not a clock
    RateEstimator e;
    e.add(1, 100); // no nominal rate: ignored
    EXPECT_EQ(e.rateScalar(), 1.0);
}
