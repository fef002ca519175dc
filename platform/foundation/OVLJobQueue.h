#pragma once
// A queue that runs long jobs one at a time, in the order they were added (the library's cache
// updates). The queue lives on the main thread: jobs are started there and its delegate hears of
// every start and end there. A job may do its work on any thread and reports its end from there
// with jobDidComplete() or jobDidCancel().
#include "Error.h"

#include <QList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class OVLJobQueue;

class OVLJob : public std::enable_shared_from_this<OVLJob> {
public:
    enum State { NotStarted = 0, Running = 1, Completed = 2, Cancelled = 3 };

    virtual ~OVLJob() = default;

    void setPriority(float priority) { mPriority = priority; }
    float priority() const { return mPriority; }
    int currentState() const { return mState.load(); }

    // Begins the work (main thread); the job ends later with jobDidComplete() or jobDidCancel().
    virtual void start() = 0;
    // Asks a running job to stop; it answers with jobDidCancel() (or jobDidComplete() when it
    // had finished first). Main thread.
    virtual void cancel() { jobDidCancel(); }

    // The end of the work, from any thread; the first report counts.
    void jobDidComplete() { finish(Completed); }
    void jobDidCancel() { finish(Cancelled); }

    void setError(const plat::Error &error);
    plat::Error error() const;

    // Called by the queue that starts the job (main thread): the job is running, and its end
    // reaches ended on the main thread while the queue's life token lives.
    using EndHandler = std::function<void(OVLJob *job, State state)>;
    void markRunning(std::weak_ptr<void> queueToken, EndHandler ended);
    // Called by the queue when the job leaves it before it started (main thread).
    void markCancelledBeforeStart() { mState = Cancelled; }

private:
    void finish(State state);

    float mPriority = 0.5f;
    std::atomic<int> mState{NotStarted};
    mutable std::mutex mLock;
    plat::Error mError;
    std::weak_ptr<void> mQueue; // the queue's life token
    EndHandler mEnded;
};

class OVLJobQueueDelegate {
public:
    virtual ~OVLJobQueueDelegate() = default;
    virtual void jobQueueDidStartJob(OVLJobQueue *, OVLJob *) {}
    virtual void jobQueueDidCompleteJob(OVLJobQueue *, OVLJob *) {}
    virtual void jobQueueDidCancelJob(OVLJobQueue *, OVLJob *) {}
    virtual void jobQueueDidPause(OVLJobQueue *) {}
    virtual void jobQueueDidResume(OVLJobQueue *) {}
};

class OVLJobQueue {
public:
    OVLJobQueue();
    ~OVLJobQueue();
    OVLJobQueue(const OVLJobQueue &) = delete;
    OVLJobQueue &operator=(const OVLJobQueue &) = delete;

    // Handed to the jobs it starts (the thread priority of their work, 0 to 1).
    void setPriority(float priority) { mPriority = priority; }
    float priority() const { return mPriority; }
    // Not owned.
    void setDelegate(OVLJobQueueDelegate *delegate) { mDelegate = delegate; }

    // Appends the job and starts it when nothing runs. A job already queued or ended is refused.
    void addJob(const std::shared_ptr<OVLJob> &job);
    // Starts the first waiting job when none runs and the queue is not paused.
    void startNextJobIfNeeded();
    // A waiting job leaves the queue at once (the delegate hears of it); a running one is asked
    // to stop and ends when it reports.
    void cancelJob(const std::shared_ptr<OVLJob> &job);
    void cancelAllJobs();
    // A paused queue finishes its running job but starts no other.
    void setPaused(bool paused);
    bool isPaused() const { return mPaused; }

    std::shared_ptr<OVLJob> currentJob() const { return mCurrent; }
    QList<std::shared_ptr<OVLJob>> waitingJobs() const { return mWaiting; }

private:
    void jobEnded(OVLJob *job, OVLJob::State state);

    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);
    float mPriority = 0.5f;
    OVLJobQueueDelegate *mDelegate = nullptr;
    QList<std::shared_ptr<OVLJob>> mWaiting;
    std::shared_ptr<OVLJob> mCurrent;
    bool mPaused = false;
};
