#pragma once
// Outside numbers made safe before a control stores them.
#include <cmath>
#include <limits>

// NaN and negative levels read as 0; +infinity stays for the caller's "at or above maximum" rule.
inline float qvLevel(float v)
{
    return (std::isnan(v) || v < 0) ? 0.0f : v;
}

inline double qvFinite(double v, double fallback = 0)
{
    return std::isfinite(v) ? v : fallback;
}

// 1 January 2001 in seconds since the Unix epoch: the design's reference date.
inline constexpr double kQVReferenceDateOffset = 978307200.0;
