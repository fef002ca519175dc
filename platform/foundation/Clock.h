#pragma once
// The wall clock that schedules read. Tests pin it to a fixed instant so that date rules can be
// checked against worked examples; everything else sees the real time. Any thread; lock-free.
#include <QDateTime>

#include <cstdint>

namespace plat {

namespace Clock {

// The current instant in the local time zone (the pinned one while a test pins it).
QDateTime now();
// The current instant in milliseconds since the epoch; cheaper than now().
int64_t nowMSecs();

// Pins the clock to an instant (an invalid date releases it); the pinned clock does not move
// until pinned again.
void setFixedNow(const QDateTime &instant);
void clearFixedNow();

} // namespace Clock

} // namespace plat
