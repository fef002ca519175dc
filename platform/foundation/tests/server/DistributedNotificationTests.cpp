// Distributed notifications between two connections to the private session bus, as between two
// processes of the user.
#include "DistributedNotificationCenter.h"
#include "MainThread.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
