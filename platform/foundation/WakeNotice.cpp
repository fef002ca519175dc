/*
 * Emits didWake when the machine comes back from sleep, using one of two sources chosen at
 * construction. If logind is on the bus, its sleep signal arrives over a private connection held
 * until destruction. Otherwise that connection is dropped and a timer compares wall and monotonic
 * clocks, taking a large enough jump between them as a wake.
 */
#include "WakeNotice.h"

#include "Clock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <atomic>
#include <cstdlib>

namespace plat {

namespace {

constexpr auto kService = "org.freedesktop.login1";

QString uniqueConnectionName()
{
    // Qt looks connections up by name, so each instance needs its own; disconnecting a shared one
    // would cut off the others.
    static std::atomic<int> counter{0};
    return QStringLiteral("plat.WakeNotice.%1").arg(counter++);
}

} // namespace

WakeNotice::WakeNotice(QObject *parent, const QString &busAddress)
    : QObject(parent)
{
    mConnectionName = uniqueConnectionName();
    QDBusConnection bus = busAddress.isEmpty()
        ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, mConnectionName)
        : QDBusConnection::connectToBus(busAddress, mConnectionName);
    if (bus.isConnected() && bus.interface()
        && bus.interface()->isServiceRegistered(QString::fromLatin1(kService)).value()) {
        mUsesLogind = bus.connect(QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/login1"),
                                  QStringLiteral("org.freedesktop.login1.Manager"),
                                  QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }
    if (mUsesLogind)
        return;
    QDBusConnection::disconnectFromBus(mConnectionName);
    mConnectionName.clear();
    mMonotonic.start();
    mLastWallMs = Clock::nowMSecs();
    mLastMonotonicMs = 0;
    connect(&mClockTimer, &QTimer::timeout, this, &WakeNotice::checkClock);
    mClockTimer.start(2000);
}

WakeNotice::~WakeNotice()
{
    if (!mConnectionName.isEmpty())
        QDBusConnection::disconnectFromBus(mConnectionName);
}

void WakeNotice::setClockCheck(int intervalMs, int64_t thresholdMs)
{
    // With logind in use the timer is not running, so only the stored threshold changes.
    mThresholdMs = thresholdMs;
    if (mClockTimer.isActive())
        mClockTimer.start(intervalMs);
}

void WakeNotice::prepareForSleep(bool starting)
{
    // The signal carries true before sleep and false after it.
    if (!starting)
        emit didWake();
}

void WakeNotice::checkClock()
{
    // Both clocks advance alike while the process merely runs late; only sleep (or a clock set
    // by hand) moves the wall clock away from the monotonic one.
    const int64_t wall = Clock::nowMSecs();
    const int64_t mono = mMonotonic.elapsed();
    // If the wall clock moved 62000 ms and the monotonic one 2000 ms, drift is 60000; a clock set
    // back gives a negative drift, hence the absolute value below.
    const int64_t drift = (wall - mLastWallMs) - (mono - mLastMonotonicMs);
    mLastWallMs = wall;
    mLastMonotonicMs = mono;
    if (std::llabs(drift) >= mThresholdMs)
        emit didWake();
}

} // namespace plat
