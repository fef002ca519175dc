#pragma once
// Measures a stream's frame clock against the host clock from the arrival times of its blocks.
// Arrivals are late by scheduling jitter but never early, so the earliest arrival of a one-second
// window (the lower envelope) is a clock reading, unless a loaded machine held up every arrival of
// that window. Hence the earliest of the last kBestOf windows: the anchor is that of the first
// kBestOf windows, and the rate is the slope from it to that of the latest kBestOf windows, so a
// starved stretch shorter than that moves neither. Plain data, no allocation: safe on an I/O
// thread.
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
    double mScalar = 1.0;

    static constexpr double kWarmUpSeconds = 0.5;  // start-up bursts are not clock readings
    static constexpr double kWindowSeconds = 1.0;
    static constexpr double kMinSpanSeconds = 2.0;
    static constexpr double kMaxDeviation = 0.02;  // beyond 2 % the reading is not a clock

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
        } else if (best.t - mAnchor.t >= kMinSpanSeconds && best.f > mAnchor.f) {
            const double s = (best.t - mAnchor.t) / ((best.f - mAnchor.f) / mNominalRate);
            if (s > 1.0 - kMaxDeviation && s < 1.0 + kMaxDeviation)
                mScalar = s;
        }
    }

    double rateScalar() const { return mScalar; }
};

} // namespace plat
