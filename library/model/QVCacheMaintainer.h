#pragma once
// Keeps every track's cached file in step with its editor settings: decides per track whether
// the cached file is current, makes one QVCacheUpdateJob per track that needs a new one and runs
// the jobs one after another (priority 0.1). At launch a loader thread walks the library and
// queues the jobs; the queue starts once, when the walk is done.
//
// Threads. Main thread, except isCacheUpToDateForFile (any thread). The loader thread reads a
// snapshot of the library and hands each track that needs a job to the main thread. Delegate
// messages come on the main thread.
#include "QVCacheUpdateJob.h"

#include <QList>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

class QThread;

class OVLLibraryModel;
class QVCacheMaintainer;

class QVCacheMaintainerDelegate {
public:
    virtual ~QVCacheMaintainerDelegate() = default;
    // Also for a job that ended with an error, which the job carries.
    virtual void cacheMaintainerDidCompleteJob(QVCacheMaintainer *, QVCacheUpdateJob *) {}
    virtual void cacheMaintainerDidCancelJob(QVCacheMaintainer *, QVCacheUpdateJob *) {}
};

class QVCacheMaintainer : public OVLJobQueueDelegate {
public:
    explicit QVCacheMaintainer(std::shared_ptr<OVLLibraryModel> library);
    // Stops the loader and cancels every job.
    ~QVCacheMaintainer() override;
    QVCacheMaintainer(const QVCacheMaintainer &) = delete;
    QVCacheMaintainer &operator=(const QVCacheMaintainer &) = delete;

    void jobQueueDidCompleteJob(OVLJobQueue *queue, OVLJob *job) override;
    void jobQueueDidCancelJob(OVLJobQueue *queue, OVLJob *job) override;

    // Every job added and not yet ended, in the order added.
    QList<std::shared_ptr<QVCacheUpdateJob>> jobs() const { return mCurrentJobs; }
    QVCacheMaintainerDelegate *delegate() const { return mDelegate; }
    // Not owned; the owner clears it before it goes.
    void setDelegate(QVCacheMaintainerDelegate *delegate) { mDelegate = delegate; }

    std::shared_ptr<QVCacheUpdateJob> jobForOutputFile(const OVLFileRef::Ptr &file) const;
    std::shared_ptr<QVCacheUpdateJob> jobForInputFile(const OVLFileRef::Ptr &file) const;
    void cancelUpdateForFile(const OVLFileRef::Ptr &file);

    // Whether the track's cached file was made with its current editor settings (editor state
    // that does not change the encoded result aside); a track never edited nor cached needs none.
    bool isCacheUpToDateForFile(const OVLFileRef::Ptr &file) const;
    // The cached file when current, else forceUpdateForFile.
    OVLFileRef::Ptr updateCacheForFile(const OVLFileRef::Ptr &file, bool now);
    // Makes sure a job exists for the track (started at once with now, outside the queue's
    // turn) and answers its output file (null until it has one).
    OVLFileRef::Ptr forceUpdateForFile(const OVLFileRef::Ptr &file, bool now);
    // Queues the job; the maintainer passes its space source on.
    void addJob(const std::shared_ptr<QVCacheUpdateJob> &job);
    // Adds a job made elsewhere and starts it at once, outside the queue's turn (a job that
    // writes where the user waits for it).
    void startJobNow(const std::shared_ptr<QVCacheUpdateJob> &job);

    // The walk of one group on the calling thread (sub-groups first, then tracks).
    void loadJobsForGroup(const QVariantMap &group);
    // Starts the queue.
    void loadJobsCompleted();
    // Walks the whole library on a thread of the lowest priority, 20 ms per track; the queue
    // starts when the walk is done. A walk already running is left to finish.
    void loadAllJobsThreaded();
    bool isLoading() const { return mLoading; }
    // The same walk on the calling thread, then start.
    void loadAllJobs();
    void cancelAllJobs();
    // Starts the next job when none runs.
    void start();

    // The program's maintainer: after "QVApplicationDidFinishLaunching" it loads the jobs when
    // "AutoCacheUpdateEnabled" is on (the default), it cancels every job when the application
    // quits, and "CancelCacheUpdate" (user info: the track's entry) cancels that track's jobs.
    void followApplication();

    // ---- seams for tests
    void setSpaceSource(const QVCacheUpdateJob::SpaceSource &source) { mSpace = source; }
    void setTrackPause(std::chrono::milliseconds pause) { mTrackPause = pause; }

private:
    void jobEnded(OVLJobQueue *queue, OVLJob *job, bool completed);
    std::shared_ptr<QVCacheUpdateJob> takeJob(OVLJob *job);
    void walk(const QVariantMap &group, const std::function<void(const OVLFileRef::Ptr &)> &visit,
              const std::function<bool()> &stop);
    static OVLFileRef::Ptr inputOfTrack(const QVariantMap &track);

    std::shared_ptr<OVLLibraryModel> mLibrary;
    std::unique_ptr<OVLJobQueue> mJobQueue;
    QList<std::shared_ptr<QVCacheUpdateJob>> mCurrentJobs;
    QVCacheMaintainerDelegate *mDelegate = nullptr;
    // Jobs started at once run on a queue of their own, so that the main queue's order holds.
    std::map<OVLJob *, std::unique_ptr<OVLJobQueue>> mImmediateQueues;
    QVCacheUpdateJob::SpaceSource mSpace;
    std::chrono::milliseconds mTrackPause{20};
    bool mLoading = false;
    std::shared_ptr<std::atomic<bool>> mStopLoader = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<QThread> mLoader;
    // A waiting job being replaced by one started at once: its cancel is no end.
    OVLJob *mSuperseded = nullptr;
    std::shared_ptr<int> mLifeToken = std::make_shared<int>(0);
    QList<uint64_t> mObservers;
    QMetaObject::Connection mQuitConnection;
};
