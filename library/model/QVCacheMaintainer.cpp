/*
 * Decides track by track whether the cached file matches the editor settings, and turns each stale
 * track into a job. Jobs wait in one shared queue, or run on a queue of their own when they must
 * begin at once; either way mCurrentJobs holds them until jobEnded takes them out and tells the
 * delegate. The launch walk runs on a loader thread over a snapshot of the library and posts each
 * stale input to the main thread, where its job is made. Closures that can outlive the object hold
 * a weak life token and do nothing once it is gone.
 */
#include "QVCacheMaintainer.h"

#include "OVLLibraryModel.h"

#include "Defaults.h"
#include "MainThread.h"
#include "NotificationCenter.h"
#include "QVIdentity.h"

#include <QCoreApplication>
#include <QThread>

namespace {

const QString kEditorSettings = QStringLiteral("AudioFileEditorSettings");
const QString kCachedSettings = QStringLiteral("CachedEditorSettings");

// Editor state that does not change the encoded result.
QVariantMap encodingPart(QVariantMap settings)
{
    // Both sides of the comparison in isCacheUpToDateForFile pass through here, so settings that
    // differ only in "Loop", say, count as equal and cause no new encode.
    for (const char *key : {"Markers", "TrackSamples", "Scrubs", "Loop", "FormatDisclosureOpen", "duration"})
        settings.remove(QLatin1String(key));
    return settings;
}

} // namespace

QVCacheMaintainer::QVCacheMaintainer(std::shared_ptr<OVLLibraryModel> library)
    : mLibrary(std::move(library)), mJobQueue(std::make_unique<OVLJobQueue>())
{
    mJobQueue->setPriority(0.1f);
    mJobQueue->setDelegate(this);
    // Nothing runs before the first start (the end of the launch walk, or an editor's close).
    mJobQueue->setPaused(true);
}

// The order matters. Observers and the quit connection go first, so that nothing new comes in;
// then the loader is stopped and waited for, because its closure uses this object.
QVCacheMaintainer::~QVCacheMaintainer()
{
    for (uint64_t token : std::as_const(mObservers))
        plat::NotificationCenter::defaultCenter().removeObserver(token);
    QObject::disconnect(mQuitConnection);
    mStopLoader->store(true);
    if (mLoader)
        mLoader->wait();
    // Closures already posted to the main thread find the token expired and do nothing.
    mLifeToken.reset();
    mDelegate = nullptr;
    // The queues still report here, so jobEnded can tidy the lists; mDelegate is already null, so
    // the owner hears nothing of these cancels.
    cancelAllJobs();
    mJobQueue->setDelegate(nullptr);
    for (auto &[job, queue] : mImmediateQueues)
        queue->setDelegate(nullptr);
}

// ---- queue reports

void QVCacheMaintainer::jobQueueDidCompleteJob(OVLJobQueue *queue, OVLJob *job) { jobEnded(queue, job, true); }

void QVCacheMaintainer::jobQueueDidCancelJob(OVLJobQueue *queue, OVLJob *job) { jobEnded(queue, job, false); }

// Moves the pointer out of the list, so the caller keeps the job alive while it reports the end.
// Null means the job is not listed, and jobEnded then tells no one.
std::shared_ptr<QVCacheUpdateJob> QVCacheMaintainer::takeJob(OVLJob *job)
{
    for (qsizetype i = 0; i < mCurrentJobs.size(); ++i)
        if (mCurrentJobs.at(i).get() == job)
            return mCurrentJobs.takeAt(i);
    return nullptr;
}

void QVCacheMaintainer::jobEnded(OVLJobQueue *queue, OVLJob *job, bool completed)
{
    // The superseded job is cancelled only to leave the queue. Its list entry must stay, because
    // forceUpdateForFile looks it up afterwards to put the twin in its place.
    if (job == mSuperseded)
        return;
    if (queue != mJobQueue.get()) {
        // The queue reports from inside its own call: it goes once that has returned.
        auto it = mImmediateQueues.find(job);
        if (it != mImmediateQueues.end()) {
            // Ownership passes to the closure posted below; erasing the map entry alone would
            // destroy the queue here, inside its own call.
            std::shared_ptr<OVLJobQueue> retired(it->second.release());
            mImmediateQueues.erase(it);
            retired->setDelegate(nullptr);
            plat::performOnMainThread([retired] { (void)retired; });
        }
    }
    // The job leaves the list before the delegate is told, so a delegate that looks up the same
    // input no longer finds the ended job.
    const std::shared_ptr<QVCacheUpdateJob> ended = takeJob(job);
    if (!ended || !mDelegate)
        return;
    if (completed)
        mDelegate->cacheMaintainerDidCompleteJob(this, ended.get());
    else
        mDelegate->cacheMaintainerDidCancelJob(this, ended.get());
}

// ---- jobs

std::shared_ptr<QVCacheUpdateJob> QVCacheMaintainer::jobForOutputFile(const OVLFileRef::Ptr &file) const
{
    if (!file)
        return nullptr;
    // A job that has no output file yet cannot match and is passed over.
    for (const auto &job : mCurrentJobs)
        if (job->outputFileRef() && job->outputFileRef()->isEqualTo(file.get()))
            return job;
    return nullptr;
}

std::shared_ptr<QVCacheUpdateJob> QVCacheMaintainer::jobForInputFile(const OVLFileRef::Ptr &file) const
{
    if (!file)
        return nullptr;
    for (const auto &job : mCurrentJobs)
        if (job->fileRef() && job->fileRef()->isEqualTo(file.get()))
            return job;
    return nullptr;
}

void QVCacheMaintainer::cancelUpdateForFile(const OVLFileRef::Ptr &file)
{
    if (!file)
        return;
    // A copy, because a cancel can come back through jobEnded, which takes the job out of
    // mCurrentJobs during the loop.
    const auto jobs = mCurrentJobs;
    for (const auto &job : jobs) {
        if (!job->fileRef() || !job->fileRef()->isEqualTo(file.get()))
            continue;
        // The cancel must go to the queue that holds the job: its own if it was started at once,
        // else the shared one.
        auto immediate = mImmediateQueues.find(job.get());
        if (immediate != mImmediateQueues.end())
            immediate->second->cancelJob(job);
        else
            mJobQueue->cancelJob(job);
    }
}

bool QVCacheMaintainer::isCacheUpToDateForFile(const OVLFileRef::Ptr &file) const
{
    const std::optional<QVariantMap> track = mLibrary->infoForFile(file);
    // A file the library has no entry for counts as current, so updateCacheForFile makes no job
    // for it.
    if (!track)
        return true;
    const OVLFileRef::Ptr original = track->value(QStringLiteral("Original")).value<OVLFileRef::Ptr>();
    const OVLFileRef::Ptr cached = track->value(QStringLiteral("Cached")).value<OVLFileRef::Ptr>();
    const QVariantMap meta = mLibrary->getMetaForFile(original ? original : file).value_or(QVariantMap());
    const QVariant cachedSettings = meta.value(kCachedSettings);
    const QVariant editorSettings = meta.value(kEditorSettings);
    if (cached && !cached->path().isEmpty() && cachedSettings.isValid() && editorSettings.isValid())
        return encodingPart(cachedSettings.toMap()) == encodingPart(editorSettings.toMap());
    // Reached when the cached file or one of the two settings is missing. Without recorded cached
    // settings the track counts as current; with them, such as the empty map a job stores before
    // it encodes, a missing cached file makes the track stale.
    return !cachedSettings.isValid();
}

OVLFileRef::Ptr QVCacheMaintainer::updateCacheForFile(const OVLFileRef::Ptr &file, bool now)
{
    if (isCacheUpToDateForFile(file))
        return mLibrary->cachedFileForFile(file);
    return forceUpdateForFile(file, now);
}

OVLFileRef::Ptr QVCacheMaintainer::forceUpdateForFile(const OVLFileRef::Ptr &file, bool now)
{
    // Jobs are keyed on the original, or on the cached file when there is no original, so calls
    // for either file of a track find the same job.
    OVLFileRef::Ptr input = mLibrary->originalFileForFile(file);
    if (!input)
        input = mLibrary->cachedFileForFile(file);
    if (!input)
        return nullptr;
    std::shared_ptr<QVCacheUpdateJob> job = jobForInputFile(input);
    if (!job) {
        job = QVCacheUpdateJob::initWithFileRef(mLibrary, input);
        if (!job)
            return nullptr;
        // With now the job is only listed here; the last block of this method gives it a queue and
        // starts it.
        if (now) {
            job->setSpaceSource(mSpace);
            mCurrentJobs.append(job);
        } else {
            addJob(job);
        }
    } else if (now && job->currentState() == OVLJob::NotStarted && mJobQueue->waitingJobs().contains(job)) {
        // The queue cannot start a waiting job out of turn: a twin takes its place and starts.
        auto twin = QVCacheUpdateJob::initWithFileRef(mLibrary, input, job->outputFileRef());
        // Copied after creation because initWithFileRef sets the priority to 0 when it is given an
        // output file.
        twin->setPriority(job->priority());
        twin->setSettings(job->settings());
        twin->setUserInfo(job->userInfo());
        twin->setDuplicateDestination(job->duplicateDestination(), job->duplicateName());
        twin->setSpaceSource(mSpace);
        mSuperseded = job.get();
        mJobQueue->cancelJob(job);
        mSuperseded = nullptr;
        // The twin takes the old job's slot, so jobs() keeps its order.
        mCurrentJobs.replace(mCurrentJobs.indexOf(job), twin);
        job = twin;
    }
    // True for a job just made or a twin; one that already runs, or still waits in the shared
    // queue, is left where it is.
    if (now && job->currentState() == OVLJob::NotStarted && !mJobQueue->waitingJobs().contains(job)) {
        auto queue = std::make_unique<OVLJobQueue>();
        queue->setPriority(job->priority());
        queue->setDelegate(this);
        OVLJobQueue *raw = queue.get();
        // The queue is in the map before it gets the job: a job that ends inside addJob reports to
        // jobEnded, which must find its queue there.
        mImmediateQueues[job.get()] = std::move(queue);
        raw->addJob(job);
    }
    return job->outputFileRef();
}

void QVCacheMaintainer::addJob(const std::shared_ptr<QVCacheUpdateJob> &job)
{
    if (!job || mCurrentJobs.contains(job))
        return;
    job->setSpaceSource(mSpace);
    // Listed before it is queued, since the queue may start the job at once and its end must find
    // it in the list.
    mCurrentJobs.append(job);
    mJobQueue->addJob(job);
}

void QVCacheMaintainer::startJobNow(const std::shared_ptr<QVCacheUpdateJob> &job)
{
    // A job that already waits in the shared queue is listed and so refused here;
    // forceUpdateForFile is the way to bring such a job forward.
    if (!job || mCurrentJobs.contains(job) || job->currentState() != OVLJob::NotStarted)
        return;
    job->setSpaceSource(mSpace);
    mCurrentJobs.append(job);
    auto queue = std::make_unique<OVLJobQueue>();
    queue->setPriority(job->priority());
    queue->setDelegate(this);
    OVLJobQueue *raw = queue.get();
    mImmediateQueues[job.get()] = std::move(queue);
    raw->addJob(job);
}

void QVCacheMaintainer::cancelAllJobs()
{
    mJobQueue->cancelAllJobs();
    // Gathered first, because each cancel can erase its entry from mImmediateQueues through
    // jobEnded and would upset a loop over the map.
    std::vector<std::pair<OVLJobQueue *, std::shared_ptr<OVLJob>>> immediate;
    for (auto &[job, queue] : mImmediateQueues)
        if (auto current = queue->currentJob())
            immediate.emplace_back(queue.get(), current);
    for (auto &[queue, job] : immediate)
        queue->cancelJob(job);
}

void QVCacheMaintainer::start()
{
    // A start during the walk is not lost: loadJobsCompleted clears the flag and calls start
    // again.
    if (mLoading)
        return;
    mJobQueue->setPaused(false);
    mJobQueue->startNextJobIfNeeded();
}

// ---- the launch walk

OVLFileRef::Ptr QVCacheMaintainer::inputOfTrack(const QVariantMap &track)
{
    // The order is the preference: the container is taken only when there is neither an original
    // nor a cached file. A track with just a meta list gives null and is not visited.
    for (const char *key : {"Original", "Cached", "Container"})
        if (auto ref = track.value(QLatin1String(key)).value<OVLFileRef::Ptr>())
            return ref;
    return nullptr;
}

// Goes depth first and asks stop before each sub-group and track. It runs on the loader thread
// too, so it must keep to its arguments and mTrackPause.
void QVCacheMaintainer::walk(const QVariantMap &group, const std::function<void(const OVLFileRef::Ptr &)> &visit,
                             const std::function<bool()> &stop)
{
    const QVariantMap groups = group.value(QStringLiteral("Groups")).toMap();
    for (const QVariant &sub : groups) {
        if (stop())
            return;
        walk(sub.toMap(), visit, stop);
    }
    const QVariantMap tracks = group.value(QStringLiteral("Files")).toMap();
    for (const QVariant &track : tracks) {
        if (stop())
            return;
        if (OVLFileRef::Ptr input = inputOfTrack(track.toMap()))
            visit(input);
        // The pause follows each track, visited or not: at the default 20 ms, 500 tracks add at
        // least 10 seconds.
        if (mTrackPause.count() > 0)
            QThread::msleep(uint64_t(mTrackPause.count()));
    }
}

void QVCacheMaintainer::loadJobsForGroup(const QVariantMap &group)
{
    walk(group, [this](const OVLFileRef::Ptr &input) { updateCacheForFile(input, false); },
         [] { return false; });
}

void QVCacheMaintainer::loadJobsCompleted()
{
    // Cleared first, because start returns at once while the flag is set.
    mLoading = false;
    start();
}

void QVCacheMaintainer::loadAllJobs()
{
    // Jobs found during the walk only collect in the paused queue; start lets them run.
    mJobQueue->setPaused(true);
    loadJobsForGroup(mLibrary->head());
    start();
}

void QVCacheMaintainer::loadAllJobsThreaded()
{
    if (mLoading)
        return;
    // The earlier loader has already posted its closing step, so the wait is short; a QThread must
    // not be destroyed while it runs.
    if (mLoader) {
        mLoader->wait();
        mLoader.reset();
    }
    mLoading = true;
    mJobQueue->setPaused(true);
    std::weak_ptr<int> alive = mLifeToken;
    auto stop = mStopLoader;
    // Taken here on the main thread, so the loader walks a copy and not the live tree.
    const QVariantMap snapshot = mLibrary->head();
    mLoader.reset(QThread::create([this, alive, stop, snapshot] {
        // The currency test reads meta lists here; making and queueing jobs is the main
        // thread's, in the order found.
        walk(snapshot,
             [this, alive, stop](const OVLFileRef::Ptr &input) {
                 if (isCacheUpToDateForFile(input))
                     return;
                 plat::performOnMainThread([this, alive, input] {
                     // The token is tested on the main thread, where the maintainer is also
                     // destroyed, so it cannot go between the test and the call.
                     if (alive.lock())
                         forceUpdateForFile(input, false);
                 });
             },
             [stop] { return stop->load(); });
        plat::performOnMainThread([this, alive] {
            if (alive.lock())
                loadJobsCompleted();
        });
    }));
    mLoader->start(QThread::IdlePriority);
}

// ---- the program's maintainer

void QVCacheMaintainer::followApplication()
{
    // The filled list also marks that this has run; a second call would otherwise load and cancel
    // everything twice.
    if (!mObservers.isEmpty())
        return;
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    std::weak_ptr<int> alive = mLifeToken;
    mObservers << center.addObserver(
        QStringLiteral("QVApplicationDidFinishLaunching"), nullptr, [this, alive](const plat::Notification &) {
            const QVariant enabled = plat::Defaults::standard(QStringLiteral(QV_APP_ID))
                                         .value(QStringLiteral("AutoCacheUpdateEnabled"));
            if (alive.lock() && (enabled.isNull() || enabled.toBool()))
                loadAllJobsThreaded();
        });
    mObservers << center.addObserver(kOVLLibraryCancelCacheUpdateNotification, nullptr,
                                     [this, alive](const plat::Notification &n) {
                                         if (!alive.lock())
                                             return;
                                         // A job's input may be whichever of the three files the
                                         // track had, so each one is tried.
                                         for (const char *key : {"Original", "Cached", "Container"})
                                             if (auto file = n.userInfo.value(QLatin1String(key)).value<OVLFileRef::Ptr>())
                                                 cancelUpdateForFile(file);
                                     });
    if (QCoreApplication *app = QCoreApplication::instance())
        mQuitConnection = QObject::connect(app, &QCoreApplication::aboutToQuit, app, [this, alive] {
            if (alive.lock())
                cancelAllJobs();
        });
}
