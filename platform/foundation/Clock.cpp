/*
 * Returns the system time unless one atomic millisecond value pins it; both readers go through
 * nowMSecs(), so pinning and releasing affect them alike.
 */
#include "Clock.h"

#include <atomic>
#include <limits>

namespace plat::Clock {

namespace {
// Means not pinned, so a single atomic carries both the flag and the instant.
constexpr int64_t kReal = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> gFixedMSecs{kReal};
} // namespace

int64_t nowMSecs()
{
    const int64_t fixed = gFixedMSecs.load(std::memory_order_relaxed);
    return fixed == kReal ? QDateTime::currentMSecsSinceEpoch() : fixed;
}

QDateTime now()
{
    return QDateTime::fromMSecsSinceEpoch(nowMSecs(), Qt::LocalTime);
}

void setFixedNow(const QDateTime &instant)
{
    gFixedMSecs.store(instant.isValid() ? instant.toMSecsSinceEpoch() : kReal, std::memory_order_relaxed);
}

void clearFixedNow() { gFixedMSecs.store(kReal, std::memory_order_relaxed); }

} // namespace plat::Clock
