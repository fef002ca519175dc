/*
 * Derives a transfer rate from timestamped byte totals: addSample appends to a deque and trims its
 * old end, and rate compares the two ends.
 */
#include "OVLRateReporter.h"

#include "Clock.h"

OVLRateReporter::OVLRateReporter(double timeWindowSeconds)
    : mWindowMSecs(timeWindowSeconds > 0 ? timeWindowSeconds * 1000.0 : 1000.0)
{
}

void OVLRateReporter::addSample(uint64_t totalBytes)
{
    const int64_t now = plat::Clock::nowMSecs();
    // A total or clock that steps back would break the differences in rate; the unsigned byte
    // difference would wrap to a huge number.
    if (!mSamples.empty() && (totalBytes < mSamples.back().bytes || now < mSamples.back().msecs))
        mSamples.clear();
    mSamples.push_back({now, totalBytes});
    // Keep one sample at or before the window's start so the window is covered whole.
    while (mSamples.size() > 2 && double(now - mSamples[1].msecs) >= mWindowMSecs)
        mSamples.pop_front();
}

double OVLRateReporter::rate() const
{
    if (mSamples.size() < 2)
        return 0;
    const Sample &first = mSamples.front(), &last = mSamples.back();
    if (last.msecs <= first.msecs)
        return 0;
    return double(last.bytes - first.bytes) * 1000.0 / double(last.msecs - first.msecs);
}
