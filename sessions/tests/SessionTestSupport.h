#pragma once
// Shared by the session tests: a zone with daylight saving, and the clock pinned to the worked
// examples' "now" (Friday 20 March 2009, 12:00 local time).
#include "Clock.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace sessiontest {

inline void useBerlinTime()
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

inline QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

inline QDateTime examplesNow() { return local(2009, 3, 20, 12, 0); }

// Pins the clock for one test and releases it afterwards.
class PinnedClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        useBerlinTime();
        plat::Clock::setFixedNow(examplesNow());
    }
    void TearDown() override { plat::Clock::clearFixedNow(); }
    static void pin(const QDateTime &now) { plat::Clock::setFixedNow(now); }
};

inline std::string show(const QDateTime &d)
{
    return d.isValid() ? d.toString(Qt::ISODate).toStdString() : std::string("none");
}

} // namespace sessiontest
