// The wake notice: logind's signal on a private bus, and a wall-clock jump where no logind
// serves.
#include "Clock.h"
#include "TestSupport.h"
#include "WakeNotice.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

QString sessionBus() { return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"); }

TEST(WakeNotice, ClockJumpWithoutLogind)
{
    ASSERT_FALSE(sessionBus().isEmpty());
    plat::Clock::setFixedNow(QDateTime::currentDateTime());
    plat::WakeNotice notice(nullptr, sessionBus()); // no logind there
    EXPECT_FALSE(notice.usesLogind());
    // The pinned clock stands still while the monotonic clock runs: a threshold well above any
    // stall of a loaded machine keeps that from counting.
    notice.setClockCheck(20, 3600 * 1000);
    int wakes = 0;
    QObject::connect(&notice, &plat::WakeNotice::didWake, [&] { ++wakes; });
    plat::test::runFor(100ms);
    EXPECT_EQ(wakes, 0);
    // Eight hours of sleep.
    plat::Clock::setFixedNow(plat::Clock::now().addSecs(8 * 3600));
    EXPECT_TRUE(plat::test::runUntil([&] { return wakes == 1; }));
    plat::test::runFor(100ms);
    EXPECT_EQ(wakes, 1); // once per jump
    // A clock set back by hand moves the schedule as well.
    plat::Clock::setFixedNow(plat::Clock::now().addSecs(-2 * 3600));
    EXPECT_TRUE(plat::test::runUntil([&] { return wakes == 2; }));
    plat::Clock::clearFixedNow();
}

TEST(WakeNotice, LogindSignalOnAPrivateBus)
{
    ASSERT_FALSE(sessionBus().isEmpty());
    QDBusConnection logind = QDBusConnection::connectToBus(sessionBus(), "fake-logind");
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
    {
        plat::WakeNotice notice(nullptr, sessionBus());
        ASSERT_TRUE(notice.usesLogind());
        int wakes = 0;
        QObject::connect(&notice, &plat::WakeNotice::didWake, [&] { ++wakes; });
        auto send = [&](bool starting) {
            QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1",
                                                        "org.freedesktop.login1.Manager", "PrepareForSleep");
            m << starting;
            ASSERT_TRUE(logind.send(m));
        };
        send(true); // going to sleep: no notice
        send(false);
        EXPECT_TRUE(plat::test::runUntil([&] { return wakes == 1; }));
        plat::test::runFor(100ms);
        EXPECT_EQ(wakes, 1);
    }
    logind.unregisterService("org.freedesktop.login1");
    QDBusConnection::disconnectFromBus("fake-logind");
}

} // namespace
