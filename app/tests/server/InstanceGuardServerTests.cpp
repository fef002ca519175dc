// Which start is the application, on the private session bus: the lock decides at once, the bus
// name follows once the first start's windows are up, and a later start hands its files on, if
// need be after waiting for the name.
#include "QVIdentity.h"
#include "QVInstanceGuard.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QTimer>

#include <memory>

#include <gtest/gtest.h>

namespace test = plat::test;

namespace {

class InstanceGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs the private session bus";
        // A runtime folder of the test's own: the lock is this test's, not a running program's.
        mRuntime = qgetenv("XDG_RUNTIME_DIR");
        const QString runtime = test::scratchDir() + "/run";
        QDir().mkpath(runtime);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", mRuntime); }

    static bool nameOnBus()
    {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral(QV_APP_BUS_NAME)).value();
    }

    QByteArray mRuntime;
};

TEST_F(InstanceGuard, ALaterStartWaitsForTheFirstToTakeItsNameThenHandsItsFilesOn)
{
    QVInstanceGuard first;
    ASSERT_EQ(first.acquire({}), QVInstanceGuard::Role::Primary);
    EXPECT_FALSE(first.ownsName());
    EXPECT_FALSE(nameOnBus()) << "the name waits for the first windows";
    QStringList received;
    QObject::connect(&first, &QVInstanceGuard::openFilesRequested, [&](const QStringList &paths) { received = paths; });

    // The first start's windows come up while the later start waits for the name.
    bool registered = false;
    QTimer::singleShot(0, [&] { first.claimName([&](QDBusConnection &) { registered = true; }); });
    QVInstanceGuard later;
    EXPECT_EQ(later.acquire({QStringLiteral("Take.wav")}), QVInstanceGuard::Role::HandedOff) << later.message().toStdString();
    EXPECT_TRUE(registered) << "the objects are registered before the name is taken";
    EXPECT_TRUE(first.ownsName());
    ASSERT_TRUE(test::runUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received, QStringList{QDir::current().absoluteFilePath(QStringLiteral("Take.wav"))});
}

// The first gives up its name as it begins to end, and holds its lock until its end: a start
// meanwhile waits for that end and is then the application, rather than calling a process that
// will never answer and failing.
TEST_F(InstanceGuard, AStartWhileTheFirstIsEndingWaitsForItsEndAndIsTheApplication)
{
    auto first = std::make_unique<QVInstanceGuard>();
    ASSERT_EQ(first->acquire({}), QVInstanceGuard::Role::Primary);
    ASSERT_TRUE(first->claimName({}));
    first->releaseName();
    EXPECT_FALSE(nameOnBus()) << "given up as it ends";
    QVInstanceGuard during;
    bool ended = false;
    // The first's end comes while the later start waits.
    QTimer::singleShot(0, [&] {
        first.reset();
        ended = true;
    });
    EXPECT_EQ(during.acquire({QStringLiteral("Take.wav")}), QVInstanceGuard::Role::Primary) << during.message().toStdString();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(during.claimName({}));
    during.releaseName();
}

TEST_F(InstanceGuard, ALaterStartWithoutABusIsRefusedAndTheFirstKeepsItsLock)
{
    QVInstanceGuard first;
    ASSERT_EQ(first.acquire({}), QVInstanceGuard::Role::Primary);
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QVInstanceGuard later;
    const QVInstanceGuard::Role role = later.acquire({});
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_EQ(role, QVInstanceGuard::Role::Refused);
    EXPECT_FALSE(later.message().isEmpty());
    // The lock is still the first's: one more start is refused too, and the first can take its name.
    QVInstanceGuard third;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(third.acquire({}), QVInstanceGuard::Role::Refused);
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    EXPECT_TRUE(first.claimName({}));
}

} // namespace
