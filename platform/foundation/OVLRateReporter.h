#pragma once
// Transfer rate over a sliding time window, from cumulative byte counts (export progress). One
// thread at a time; the time comes from plat::Clock.
#include <cstdint>
#include <deque>

class OVLRateReporter {
public:
    explicit OVLRateReporter(double timeWindowSeconds);

    // The cumulative count of bytes at this moment; a count lower than the last starts anew.
    void addSample(uint64_t totalBytes);
    // Bytes per second over the window (the oldest sample in it to the newest); 0 until two
    // samples lie apart in time.
    double rate() const;

private:
    struct Sample {
        int64_t msecs;
        uint64_t bytes;
    };
    double mWindowMSecs;
    std::deque<Sample> mSamples;
};
