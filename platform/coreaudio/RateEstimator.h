#pragma once
// Measures a stream's frame clock against the host clock from the arrival times of its blocks.
// Arrivals are late by scheduling jitter but never early, so the earliest arrival of a one-second
// window (the lower envelope) is a clock reading, unless a loaded machine held up every arrival of
// that window. Hence the earliest of the last kBestOf windows: the anchor is that of the first
// kBestOf windows, and the rate is the slope from it to that of the latest kBestOf windows, so a
// starved stretch shorter than that moves neither. A longer one (a loaded machine can hold up a
// stream for seconds) still bends the readings, by its lateness over the span, which is percents
// over a few seconds, while a real clock is off by hundredths of a percent and stays so. So the
// scalar reported follows only a reading that persists (the median of the last kReadings) and
// moves towards it slowly (kMaxSlewPerSecond): a stall moves the pitch by less than is heard, a
// clock that is off is still followed within seconds. Plain data, no allocation: safe on an I/O
// thread.
#include <algorithm>
#include <cstdint>

namespace plat {

struct RateEstimator {
    double mNominalRate = 0;
    bool mStarted = false;
    uint64_t mStartHost = 0;      // ns, first arrival
    // Current window's earliest point (least lateness).
    double mWindowStart = 0;      // s since start
    double mWinT = 0, mWinF = 0, mWinLate = 0;
    bool mWinValid = false;
    struct Point {
        double t = 0, f = 0, late = 0;
    };
    static constexpr int kBestOf = 4;
    Point mClosed[kBestOf];       // the earliest arrivals of the last windows, as a ring
    int mClosedCount = 0;
    Point mAnchor;
    bool mAnchorValid = false;
    double mScalar = 1.0;       // what is reported
    static constexpr int kReadings = 5;
    double mReadings[kReadings] = {}; // the latest slopes measured, as a ring
    int mReadingCount = 0;
    double mLastStepT = 0;        // s since start of the last move of mScalar

    static constexpr double kWarmUpSeconds = 0.5;  // start-up bursts are not clock readings
    static constexpr double kWindowSeconds = 1.0;
    static constexpr double kMinSpanSeconds = 2.0;
    static constexpr double kMaxDeviation = 0.005; // beyond 0.5 % the reading is not a clock
    static constexpr double kMaxSlewPerSecond = 1e-4;
    static constexpr double kReanchorSeconds = 0.008;

    void reset(double nominalRate)
    {
        *this = RateEstimator();
        mNominalRate = nominalRate;
    }

    // framesEnd: frames of the stream up to the end of the block that arrived at hostNs.
    void add(uint64_t hostNs, uint64_t framesEnd)
    {
        if (mNominalRate <= 0)
            return;
        if (!mStarted) {
            mStarted = true;
            mStartHost = hostNs;
            mWindowStart = kWarmUpSeconds;
            return;
        }
        const double t = double(hostNs - mStartHost) * 1e-9;
        if (t < kWarmUpSeconds)
            return;
        const double f = double(framesEnd);
        const double late = t - f / mNominalRate;
        if (!mWinValid || late < mWinLate) {
            mWinT = t;
            mWinF = f;
            mWinLate = late;
            mWinValid = true;
        }
        if (t - mWindowStart < kWindowSeconds)
            return;
        mClosed[mClosedCount % kBestOf] = {mWinT, mWinF, mWinLate};
        ++mClosedCount;
        mWindowStart = t;
        mWinValid = false;
        if (mClosedCount < kBestOf)
            return;
        Point best = mClosed[0];
        for (const Point &p : mClosed)
            if (p.late < best.late)
                best = p;
        if (!mAnchorValid) {
            mAnchor = best;
            mAnchorValid = true;
        } else if (best.late < mAnchor.late + (mScalar - 1.0) * (best.t - mAnchor.t) - kReanchorSeconds) {
            // Earlier than the clock as followed allows: the anchor was itself late (a stall at the
            // start), and every slope from it would be off.
            mAnchor = best;
            mReadingCount = 0;
        } else if (best.t - mAnchor.t >= kMinSpanSeconds && best.f > mAnchor.f) {
            const double s = (best.t - mAnchor.t) / ((best.f - mAnchor.f) / mNominalRate);
            if (s > 1.0 - kMaxDeviation && s < 1.0 + kMaxDeviation)
                follow(s, t);
        }
    }

    void follow(double reading, double t)
    {
        mReadings[mReadingCount % kReadings] = reading;
        ++mReadingCount;
        const int n = mReadingCount < kReadings ? mReadingCount : kReadings;
        double sorted[kReadings];
        for (int i = 0; i < n; ++i)
            sorted[i] = mReadings[i];
        for (int i = 1; i < n; ++i) // insertion sort of at most five
            for (int j = i; j > 0 && sorted[j] < sorted[j - 1]; --j) {
                const double x = sorted[j];
                sorted[j] = sorted[j - 1];
                sorted[j - 1] = x;
            }
        const double target = n % 2 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
        // The first move is measured from the first reading; the scalar was 1 until then.
        const double elapsed = mReadingCount == 1 ? kWindowSeconds : t - mLastStepT;
        const double step = kMaxSlewPerSecond * elapsed;
        mScalar += target > mScalar ? std::min(step, target - mScalar) : -std::min(step, mScalar - target);
        mLastStepT = t;
    }

    double rateScalar() const { return mScalar; }
};

} // namespace plat
