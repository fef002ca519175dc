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

// A loaded machine can hold up every arrival of a whole second (a starved I/O thread); the
// earliest arrival of that second is then late too. Such a stretch is no clock reading: with the
// device clock exact, the scalar stays 1 within the drift tolerance above at every arrival, for a
// stretch of starvation at the start of the measurement, in its middle, and twice.
TEST(RateEstimator, AStarvedStretchIsNoClockReading)
{
    const struct {
        const char *what;
        double from, to; // seconds during which every arrival is late by lateMs more
        double from2, to2;
    } cases[] = {
        {"the first second measured", 0.5, 1.7, 0, 0},
        {"a second in the middle", 3.0, 4.7, 0, 0},
        {"two stretches", 2.0, 3.7, 6.0, 7.7},
    };
    for (const auto &c : cases) {
        for (const double lateMs : {10.0, 25.0, 40.0}) {
            SCOPED_TRACE(std::string(c.what) + ", late by " + std::to_string(lateMs) + " ms");
            RateEstimator e;
            e.reset(48000);
            std::mt19937 rng(3);
            std::uniform_real_distribution<double> jitter(0.0, 2e-3);
            uint64_t frames = 0;
            const uint64_t start = 1'000'000'000ull;
            double worst = 0;
            while (double(frames) / 48000 < 20) {
                frames += 480;
                const double due = double(frames) / 48000;
                const bool starved = (due >= c.from && due < c.to) || (due >= c.from2 && due < c.to2);
                const double t = due + jitter(rng) + (starved ? lateMs * 1e-3 : 0);
                e.add(start + uint64_t(t * 1e9), frames);
                worst = std::max(worst, std::abs(e.rateScalar() - 1.0));
            }
            EXPECT_LT(worst, 1.5e-4);
        }
    }
}
