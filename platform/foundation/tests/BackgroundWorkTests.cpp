// Work on threads of its own that nobody joins: the process waits for it as it quits.
#include "BackgroundWork.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

// As main returns, the application goes away: running work ends first, and what it captured is
// released before the process goes on to its static destructors.
TEST(BackgroundWorkDeathTest, TheApplicationWaitsForRunningWorkAsItGoes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto owned = std::shared_ptr<int>(new int(0), [](int *p) {
                std::fprintf(stderr, "released\n");
                delete p;
            });
            plat::runInBackground([owned] {
                std::this_thread::sleep_for(200ms); // long enough to outlive an exit that does not wait
                std::fprintf(stderr, "ended\n");
            });
            owned.reset();
            delete QCoreApplication::instance();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "ended\nreleased\n");
}

TEST(BackgroundWork, TheWaitEndsWithTheWorkOrAtItsLimit)
{
    std::promise<void> go;
    std::shared_future<void> release = go.get_future().share();
    std::atomic<bool> released{false};
    auto owned = std::shared_ptr<int>(new int(0), [&released](int *p) {
        released = true;
        delete p;
    });
    plat::runInBackground([release, owned] { release.wait(); });
    owned.reset();
    EXPECT_FALSE(plat::waitForBackgroundWork(20ms));
    go.set_value();
    EXPECT_TRUE(plat::waitForBackgroundWork(60s));
    EXPECT_TRUE(released);
}
