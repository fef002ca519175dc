/*
 * Runs jobs one after another, where the reported end of one job starts the next.
 * startNextJobIfNeeded moves the first waiting job to mCurrent, gives it the life token and an end
 * handler, and calls start. finish posts that handler to the main thread, where jobEnded clears
 * mCurrent, tells the delegate and starts the next job. The queue's own members have no lock and
 * belong to the main thread; a job guards its error, token and handler with mLock.
 */
#include "OVLJobQueue.h"

#include "MainThread.h"

void OVLJob::setError(const plat::Error &error)
{
    std::lock_guard<std::mutex> lock(mLock);
    mError = error;
}

plat::Error OVLJob::error() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mError;
}

void OVLJob::finish(State state)
{
    int running = Running;
    // Only the step from Running succeeds, so a second report, or one from a job that was never
    // started, is dropped.
    if (!mState.compare_exchange_strong(running, state))
        return;
    std::weak_ptr<void> token;
    EndHandler ended;
    {
        std::lock_guard<std::mutex> lock(mLock);
        token = mQueue;
        ended = mEnded;
    }
    // The queue hears of it on the main thread, and only while it lives; the job is kept alive
    // until then.
    std::shared_ptr<OVLJob> self = shared_from_this();
    // The handler holds a bare pointer to the queue, so it may be called only while the token can
    // still be locked.
    plat::performOnMainThread([token, ended, self, state] {
        if (token.lock())
            ended(self.get(), state);
    });
}

void OVLJob::markRunning(std::weak_ptr<void> queueToken, EndHandler ended)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mQueue = std::move(queueToken);
        mEnded = std::move(ended);
    }
    // Set last: finish acts only on a running job and must then find the token and handler in
    // place.
    mState = Running;
}

OVLJobQueue::OVLJobQueue() = default;

OVLJobQueue::~OVLJobQueue()
{
    // The token goes first, so that the end reported by cancel no longer reaches this queue.
    mLifeToken.reset();
    if (mCurrent)
        mCurrent->cancel();
}

void OVLJobQueue::addJob(const std::shared_ptr<OVLJob> &job)
{
    if (!job || job->currentState() != OVLJob::NotStarted || job.get() == mCurrent.get() || mWaiting.contains(job))
        return;
    mWaiting.append(job);
    startNextJobIfNeeded();
}

void OVLJobQueue::startNextJobIfNeeded()
{
    if (mCurrent || mPaused || mWaiting.isEmpty())
        return;
    mCurrent = mWaiting.takeFirst();
    mCurrent->markRunning(mLifeToken, [this](OVLJob *job, OVLJob::State state) { jobEnded(job, state); });
    if (mDelegate)
        mDelegate->jobQueueDidStartJob(this, mCurrent.get());
    std::shared_ptr<OVLJob> job = mCurrent;
    job->start();
}

void OVLJobQueue::cancelJob(const std::shared_ptr<OVLJob> &job)
{
    if (!job)
        return;
    if (job == mCurrent) {
        job->cancel();
        return;
    }
    if (!mWaiting.removeOne(job))
        return;
    job->markCancelledBeforeStart();
    if (mDelegate)
        mDelegate->jobQueueDidCancelJob(this, job.get());
}

void OVLJobQueue::cancelAllJobs()
{
    // A copy is walked because cancelJob removes entries from mWaiting.
    const QList<std::shared_ptr<OVLJob>> waiting = mWaiting;
    for (const auto &job : waiting)
        cancelJob(job);
    if (mCurrent)
        cancelJob(mCurrent);
}

void OVLJobQueue::setPaused(bool paused)
{
    if (paused == mPaused)
        return;
    mPaused = paused;
    if (mDelegate)
        paused ? mDelegate->jobQueueDidPause(this) : mDelegate->jobQueueDidResume(this);
    startNextJobIfNeeded();
}

void OVLJobQueue::jobEnded(OVLJob *job, OVLJob::State state)
{
    if (!mCurrent || job != mCurrent.get())
        return;
    std::shared_ptr<OVLJob> ended = std::move(mCurrent);
    // Cleared before the delegate is told, so that a job it adds can start at once; the call below
    // then finds a job running and returns.
    mCurrent.reset();
    if (mDelegate) {
        if (state == OVLJob::Completed)
            mDelegate->jobQueueDidCompleteJob(this, ended.get());
        else
            mDelegate->jobQueueDidCancelJob(this, ended.get());
    }
    startNextJobIfNeeded();
}
