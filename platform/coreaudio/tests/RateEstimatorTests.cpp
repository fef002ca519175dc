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
        // The scalar moves slowly towards a sustained difference: 0.1 % takes about 10 s once
        // measured.
        EXPECT_NEAR(measure(nominal, c.actual, c.jitterMs, 25, 7), expected, 1.5e-4);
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

// Under load a stream can arrive late for seconds on end (PipeWire on a busy machine held one up
// by tens of milliseconds for several seconds), on top of heavy jitter. At equal clocks the pitch
// stays within 0.05 % at every arrival of a 30 s take: at its start (the anchor itself late), in
// its middle and at its end (the latest readings late, nothing after them).
TEST(RateEstimator, SustainedLatenessAtEqualClocksKeepsThePitch)
{
    const struct {
        double from, to; // seconds during which every arrival is late by lateMs more
    } stretches[] = {{0.5, 6.0}, {10.0, 18.0}, {22.0, 30.0}, {4.0, 9.0}};
    for (const auto &c : stretches) {
        for (const double lateMs : {20.0, 40.0, 80.0, 150.0}) {
            SCOPED_TRACE(testing::Message() << "late by " << lateMs << " ms from " << c.from << " s to " << c.to << " s");
            RateEstimator e;
            e.reset(48000);
            std::mt19937 rng(5);
            std::exponential_distribution<double> jitter(1 / 8e-3); // mean 8 ms, often 30 and more
            uint64_t frames = 0;
            const uint64_t start = 1'000'000'000ull;
            double worst = 0;
            while (double(frames) / 48000 < 30) {
                frames += 480;
                const double due = double(frames) / 48000;
                const bool starved = due >= c.from && due < c.to;
                const double t = due + std::min(jitter(rng), 0.1) + (starved ? lateMs * 1e-3 : 0);
                e.add(start + uint64_t(t * 1e9), frames);
                worst = std::max(worst, std::abs(e.rateScalar() - 1.0));
            }
            EXPECT_LT(worst, 5e-4);
        }
    }
}
