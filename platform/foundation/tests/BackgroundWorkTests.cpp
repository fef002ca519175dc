// Work on threads of its own that nobody joins: the process waits for it as it quits.
#include "BackgroundWork.h"
#include "MainThread.h"

#include <QCoreApplication>

#include <gmock/gmock.h>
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

// As the event loop ends, running work is told to stop and its wait for the main thread fails
// at once: the main thread will never answer it, and the process must not wait for it either.
// Work started after that is stopped as it starts.
TEST(BackgroundWorkDeathTest, TheEndOfTheEventLoopStopsRunningWorkAndItsWaitsForTheMainThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto stop = std::make_shared<std::atomic<bool>>(false);
            auto asking = std::make_shared<std::promise<void>>();
            std::future<void> asked = asking->get_future();
            plat::runInBackground(
                [stop, asking] {
                    asking->set_value();
                    const bool answered = plat::performOnMainThread([] { std::fprintf(stderr, "ran late\n"); }, true);
                    std::fprintf(stderr, answered ? "answered\n" : "unanswered\n");
                    while (!*stop) // stands for a transfer that goes on until stopped
                        std::this_thread::sleep_for(1ms);
                    std::fprintf(stderr, "stopped\n");
                },
                [stop] { *stop = true; });
            asked.wait();
            // The loop ends (as exec() returns) before it ever delivered the question.
            QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);
            auto late = std::make_shared<std::atomic<bool>>(false);
            plat::runInBackground(
                [late] {
                    while (!*late)
                        std::this_thread::sleep_for(1ms);
                    std::fprintf(stderr, "late work stopped\n");
                },
                [late] { *late = true; });
            delete QCoreApplication::instance();
            std::fprintf(stderr, plat::waitForBackgroundWork(0ms) ? "all ended\n" : "left running\n");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        testing::AllOf(testing::HasSubstr("unanswered\nstopped\n"), testing::HasSubstr("late work stopped\n"),
                       testing::HasSubstr("all ended\n"), testing::Not(testing::HasSubstr("ran late")),
                       testing::Not(testing::HasSubstr("still running"))));
}
