// Distributed notifications between two connections to the private session bus, as between two
// processes of the user.
#include "DistributedNotificationCenter.h"
#include "MainThread.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QSemaphore>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace {

class DistributedNotifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address || !*address)
            GTEST_SKIP() << "no session bus";
        mPoster = std::make_unique<plat::DistributedNotificationCenter>(QString::fromLocal8Bit(address));
        mObserver = std::make_unique<plat::DistributedNotificationCenter>(QString::fromLocal8Bit(address));
    }
    void TearDown() override
    {
        mPoster.reset();
        mObserver.reset();
    }
    std::unique_ptr<plat::DistributedNotificationCenter> mPoster, mObserver;
};

} // namespace

// Name and object filter as a table: each observer sees exactly the posts its filter admits,
// with the user information intact, on the main thread.
TEST_F(DistributedNotifications, FiltersByNameAndObjectAndDeliversOnTheMainThread)
{
    struct Filter {
        QString name, object;
        std::vector<int> expected; // indices of the posts below
    };
    const std::vector<Filter> filters = {
        {"A", "", {0, 1}},
        {"A", "one", {0}},
        {"", "two", {1, 2}},
        {"", "", {0, 1, 2}},
        {"C", "", {}},
    };
    struct Post {
        QString name, object;
    };
    const std::vector<Post> posts = {{"A", "one"}, {"A", "two"}, {"B", "two"}};

    std::vector<std::vector<int>> seen(filters.size());
    bool offMainThread = false;
    std::vector<plat::DistributedObserverGuard> guards;
    for (size_t i = 0; i < filters.size(); ++i)
        guards.emplace_back(*mObserver, mObserver->addObserver(
                                            filters[i].name, filters[i].object,
                                            [&, i](const plat::DistributedNotification &n) {
                                                offMainThread |= !plat::isMainThread();
                                                seen[i].push_back(n.userInfo.value("index").toInt());
                                            }));
    for (size_t p = 0; p < posts.size(); ++p)
        ASSERT_TRUE(mPoster->post(posts[p].name, posts[p].object,
                                  {{"index", int(p)}, {"nested", QVariantMap{{"list", QVariantList{1, "x"}}}}}));
    // The catch-all observer has seen every post once they all arrived; signals from one
    // connection arrive in order.
    ASSERT_TRUE(plat::test::runUntil([&] { return seen[3].size() == posts.size(); }));
    for (size_t i = 0; i < filters.size(); ++i)
        EXPECT_EQ(seen[i], filters[i].expected) << "filter " << i;
    EXPECT_FALSE(offMainThread);
}

TEST_F(DistributedNotifications, UserInformationArrivesAsPropertyListValues)
{
    QVariantMap received;
    plat::DistributedObserverGuard g(*mObserver,
                                     mObserver->addObserver("N", "", [&](const plat::DistributedNotification &n) {
                                         received = n.userInfo;
                                     }));
    const QVariantMap sent{{"error", int32_t(-34)},
                           {"name", QStringLiteral("räumen")},
                           {"data", QByteArray("\x00\x01", 2)},
                           {"nested", QVariantMap{{"list", QVariantList{1, QStringLiteral("x")}}}}};
    ASSERT_TRUE(mPoster->post("N", "obj", sent));
    ASSERT_TRUE(plat::test::runUntil([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.value("error").toInt(), -34);
    EXPECT_EQ(received.value("name").toString(), QStringLiteral("räumen"));
    EXPECT_EQ(received.value("data").toByteArray(), QByteArray("\x00\x01", 2));
    const QVariantMap nested = received.value("nested").toMap();
    EXPECT_EQ(nested.value("list").toList(), (QVariantList{1, QStringLiteral("x")}));
}

// A removed observer is not called for a later post, while another observer still is.
TEST_F(DistributedNotifications, RemovedObserverIsNotCalled)
{
    int removedCalls = 0, keptCalls = 0;
    const auto token = mObserver->addObserver("R", "", [&](const auto &) { ++removedCalls; });
    plat::DistributedObserverGuard kept(*mObserver, mObserver->addObserver("R", "", [&](const auto &) { ++keptCalls; }));
    mObserver->removeObserver(token);
    ASSERT_TRUE(mPoster->post("R"));
    ASSERT_TRUE(plat::test::runUntil([&] { return keptCalls == 1; }));
    EXPECT_EQ(removedCalls, 0);
}

// The default centre is on the session bus: another connection sees its posts.
TEST_F(DistributedNotifications, DefaultCentrePostsOnTheSessionBus)
{
    QString object;
    plat::DistributedObserverGuard g(*mObserver, mObserver->addObserver("D", "", [&](const auto &n) {
        object = n.object;
    }));
    ASSERT_TRUE(plat::DistributedNotificationCenter::defaultCenter().post("D", "from-default"));
    ASSERT_TRUE(plat::test::runUntil([&] { return !object.isEmpty(); }));
    EXPECT_EQ(object, QStringLiteral("from-default"));
}

namespace {

// Unread bytes on the process's sockets to the session bus.
bool busHasUnreadData()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const int at = address.indexOf("path=");
    if (at < 0)
        return false;
    const QByteArray path = address.mid(at + 5).split(',').first();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const int fd = name.toInt();
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sun_family != AF_UNIX)
            continue;
        if (path != peer.sun_path)
            continue;
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0)
            return true;
    }
    return false;
}

} // namespace

// Runs in a fresh process (see below): the default centre is first used here, on the main thread,
// before any event loop has run, as in a program that posts while it starts. Its own notices and
// another process's reach every observer in the order they went through the bus, each once,
// whatever the bus thread read before the event loop first ran and what waits unread when it does.
TEST(DistributedNotificationOrderChild, DISABLED_NoticesArriveInOrder)
{
    const QString sender = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (sender.isEmpty())
        GTEST_SKIP() << "no dbus-send";
    if (!qgetenv("DBUS_SESSION_BUS_ADDRESS").contains("path="))
        GTEST_SKIP() << "unread data is looked for on a bus socket with a path";
    constexpr int kOwn = 50;
    plat::DistributedNotificationCenter &center = plat::DistributedNotificationCenter::defaultCenter();
    // The pid keeps a copy of this test running beside it out of the count.
    const QString object = QStringLiteral("order-%1").arg(QCoreApplication::applicationPid());
    std::vector<std::vector<int>> seen(2);
    std::vector<plat::DistributedObserverGuard> guards;
    for (auto &s : seen)
        guards.emplace_back(center, center.addObserver("Order", object, [&s](const auto &n) {
            s.push_back(n.userInfo.value("index").toInt());
        }));
    for (int i = 0; i < kOwn; ++i)
        ASSERT_TRUE(center.post("Order", object, {{"index", i}}));
    // They have been read from the bus once a call on it is answered.
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                                       "org.freedesktop.DBus", "GetId"),
                                        QDBus::Block);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    // Another process's notice waits unread while the bus thread is held.
    QThread *busThread = bus.interface()->thread();
    ASSERT_NE(busThread, QThread::currentThread());
    auto *onBusThread = new QObject;
    onBusThread->moveToThread(busThread);
    QSemaphore held, release;
    QMetaObject::invokeMethod(onBusThread, [&] { held.release(); release.acquire(); }, Qt::QueuedConnection);
    held.acquire();
    const bool sent = plat::test::runTool(sender, {"--session", "--type=signal", "/com/vevozeder/DistributedNotificationCenter",
                                                   "com.vevozeder.DistributedNotificationCenter.Notification",
                                                   "string:Order", "string:" + object,
                                                   QStringLiteral("dict:string:int32:index,%1").arg(kOwn)});
    QElapsedTimer t;
    t.start();
    while (sent && !busHasUnreadData() && t.elapsed() < 60000)
        QThread::msleep(1);
    const bool unread = busHasUnreadData();
    // The event loop's first round, then the bus thread goes on.
    QCoreApplication::processEvents();
    release.release();
    onBusThread->deleteLater();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(unread);
    ASSERT_TRUE(plat::test::runUntil([&] { return seen[0].size() > kOwn && seen[1].size() > kOwn; }));
    // Duplicates would come after the last one.
    plat::test::processPendingEvents();
    std::vector<int> expected(kOwn + 1);
    std::iota(expected.begin(), expected.end(), 0);
    for (const auto &s : seen)
        EXPECT_EQ(s, expected);
}

TEST(DistributedNotificationOrder, NoticesArriveInOrderInAFreshProcess)
{
    if (!getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus";
    QByteArray out;
    EXPECT_TRUE(plat::test::runTool(QCoreApplication::applicationFilePath(),
                                    {"--gtest_filter=DistributedNotificationOrderChild.*", "--gtest_also_run_disabled_tests"},
                                    &out, 120000))
        << out.toStdString();
}
