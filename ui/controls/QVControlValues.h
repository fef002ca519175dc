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

// The design's point-in-rectangle rule in bottom-left coordinates: the left and bottom edges are
// inside, the right and top edges outside.
template <class Point, class Rect>
inline bool qvPointInRect(const Point &p, const Rect &r)
{
    return p.x() >= r.x() && p.x() < r.x() + r.width() && p.y() >= r.y() && p.y() < r.y() + r.height();
}
