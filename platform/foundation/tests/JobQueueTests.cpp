#include "Clock.h"
#include "OVLJobQueue.h"
#include "OVLRateReporter.h"
#include "TestSupport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A job whose work runs on a thread of its own until it is let go or told to stop.
class ThreadJob : public OVLJob {
public:
    ThreadJob(QString name, QStringList *log) : mName(std::move(name)), mLog(log) {}
    ~ThreadJob() override
    {
        // The last reference may go on the job's own thread, as its end is reported from there.
        if (mThread.joinable() && mThread.get_id() == std::this_thread::get_id())
            mThread.detach();
        else if (mThread.joinable())
            mThread.join();
    }
    void start() override
    {
        mLog->append("start " + mName);
        mThread = std::thread([this] {
            while (!mRelease && !mStop)
                std::this_thread::yield();
            if (mStop)
                jobDidCancel();
            else
                jobDidComplete();
        });
    }
    void cancel() override { mStop = true; }
    void release() { mRelease = true; }

    QString mName;
    QStringList *mLog;
    std::atomic<bool> mRelease{false}, mStop{false};
    std::thread mThread;
};

class Recorder : public OVLJobQueueDelegate {
public:
    explicit Recorder(QStringList *log) : mLog(log) {}
    void jobQueueDidStartJob(OVLJobQueue *, OVLJob *job) override { mLog->append("did start " + name(job)); }
    void jobQueueDidCompleteJob(OVLJobQueue *, OVLJob *job) override { mLog->append("did complete " + name(job)); }
    void jobQueueDidCancelJob(OVLJobQueue *, OVLJob *job) override { mLog->append("did cancel " + name(job)); }
    static QString name(OVLJob *job) { return static_cast<ThreadJob *>(job)->mName; }
    QStringList *mLog;
};

} // namespace

TEST(JobQueue, OneJobAtATimeInOrder)
{
    QStringList log;
    Recorder delegate(&log);
    OVLJobQueue queue;
    queue.setPriority(0.1f);
    queue.setDelegate(&delegate);
    auto a = std::make_shared<ThreadJob>("a", &log), b = std::make_shared<ThreadJob>("b", &log),
         c = std::make_shared<ThreadJob>("c", &log);
    queue.addJob(a);
    queue.addJob(b);
    queue.addJob(c);
    queue.addJob(b); // already waiting: refused
    EXPECT_EQ(queue.currentJob(), a);
    EXPECT_EQ(queue.waitingJobs().size(), 2);
    EXPECT_EQ(b->currentState(), OVLJob::NotStarted);

    // b is let go before a ends: it still waits its turn.
    b->release();
    c->release();
    a->release();
    ASSERT_TRUE(plat::test::runUntil([&] { return !queue.currentJob() && queue.waitingJobs().isEmpty(); }));
    EXPECT_EQ(log, (QStringList{"did start a", "start a", "did complete a", "did start b", "start b", "did complete b",
                                "did start c", "start c", "did complete c"}));
    EXPECT_EQ(c->currentState(), OVLJob::Completed);
}

TEST(JobQueue, CancelWaitingAndRunningJobs)
{
    QStringList log;
    Recorder delegate(&log);
    OVLJobQueue queue;
    queue.setDelegate(&delegate);
    auto a = std::make_shared<ThreadJob>("a", &log), b = std::make_shared<ThreadJob>("b", &log),
         c = std::make_shared<ThreadJob>("c", &log);
    queue.addJob(a);
    queue.addJob(b);
    queue.addJob(c);

    queue.cancelJob(b); // waiting: gone at once, never started
    EXPECT_EQ(b->currentState(), OVLJob::Cancelled);
    EXPECT_EQ(log.last(), "did cancel b");
    queue.cancelJob(a); // running: ends when its thread reports
    ASSERT_TRUE(plat::test::runUntil([&] { return queue.currentJob() == c; }));
    EXPECT_EQ(a->currentState(), OVLJob::Cancelled);
    queue.cancelAllJobs();
    ASSERT_TRUE(plat::test::runUntil([&] { return !queue.currentJob(); }));
    EXPECT_EQ(log, (QStringList{"did start a", "start a", "did cancel b", "did cancel a", "did start c", "start c",
                                "did cancel c"}));
    EXPECT_FALSE(log.contains("start b"));

    // A paused queue starts nothing new.
    auto d = std::make_shared<ThreadJob>("d", &log);
    queue.setPaused(true);
    queue.addJob(d);
    EXPECT_EQ(d->currentState(), OVLJob::NotStarted);
    queue.setPaused(false);
    EXPECT_EQ(queue.currentJob(), d);
    d->release();
    ASSERT_TRUE(plat::test::runUntil([&] { return !queue.currentJob(); }));
}

TEST(JobQueue, AJobEndingAfterItsQueueIsGoneIsHarmless)
{
    QStringList log;
    auto job = std::make_shared<ThreadJob>("late", &log);
    {
        OVLJobQueue queue;
        queue.addJob(job);
    } // the queue asks it to stop as it goes
    job->mThread.join();
    plat::test::processPendingEvents();
    EXPECT_EQ(job->currentState(), OVLJob::Cancelled);
}

TEST(RateReporter, BytesPerSecondOverTheWindow)
{
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1'000'000'000'000);
    OVLRateReporter rate(2.0);
    plat::Clock::setFixedNow(start);
    EXPECT_EQ(rate.rate(), 0);
    rate.addSample(0);
    EXPECT_EQ(rate.rate(), 0);
    plat::Clock::setFixedNow(start.addMSecs(500));
    rate.addSample(1000);
    EXPECT_DOUBLE_EQ(rate.rate(), 2000);
    plat::Clock::setFixedNow(start.addMSecs(1000));
    rate.addSample(1500);
    EXPECT_DOUBLE_EQ(rate.rate(), 1500);
    // Older samples fall out of the 2 s window: only the last 2 s count.
    plat::Clock::setFixedNow(start.addMSecs(3000));
    rate.addSample(1500 + 8000);
    EXPECT_DOUBLE_EQ(rate.rate(), 8000.0 / 2.0);
    plat::Clock::setFixedNow(start.addMSecs(10000));
    rate.addSample(9500);
    EXPECT_DOUBLE_EQ(rate.rate(), 0);
    // A count that goes back starts anew.
    rate.addSample(10);
    EXPECT_EQ(rate.rate(), 0);
    plat::Clock::clearFixedNow();
}
