/*
 * Keeps the list of sessions and carries each run from its start date to its finished recording.
 * Files read from the sessions folder fill the list, updateSessionTimers arms a one-shot timer for
 * each coming start, and a due timer or a direct call leads to runSessionsNow, which creates the
 * recorders. Recorders are owned here and report back as their delegate; undated ones whose
 * applications are not up yet wait together in groups of raw pointers. A recorder must therefore
 * leave its group before it is destroyed, which takeRecorder sees to. When a run finishes, its
 * files may go through a save sheet into the library, and the timers are armed again.
 */
#include "QVSessionsController.h"

#include "Clock.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionEditorController.h"
#include "QVSessionFile.h"

#include "OVLLibrary.h"
#include "QVSessionApplication.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QMenu>
#include <QWidget>

#include <algorithm>

namespace {

// Qt timers take an int of milliseconds; later dates are reached in steps.
constexpr qint64 kMaxTimerStepMs = 24LL * 3600 * 1000;
// The status a group's wait ends with when its applications never started (procNotFound).
constexpr OSStatus kAppsDidNotLaunchErr = -600;

// A relative XDG_DATA_HOME counts as unset, as the XDG base directory rules ask: "data" gives
// ~/.local/share, "/srv/data" is used as it is.
QString dataHome()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data;
}

// Destroys a recorder once the current event has been handled: it may be calling us.
void destroyLater(std::unique_ptr<QVSessionRecorder> recorder)
{
    // takeRecorder answers null for a recorder that is not in the list, and its result is passed
    // straight in here.
    if (!recorder)
        return;
    // The callback holds the only reference, so the recorder dies when the timer drops the
    // callback, after control is back in the event loop.
    std::shared_ptr<QVSessionRecorder> held(recorder.release());
    QTimer::singleShot(0, [held] {});
}

} // namespace

// Only the list is read here. Timers are armed when the launch notification arrives, so nothing
// can start while the program is still being set up.
QVSessionsController::QVSessionsController(plat::Defaults &defaults, const QString &wakeBusAddress)
    : mDefaults(defaults), mWakeBusAddress(wakeBusAddress)
{
    plat::NotificationCenter &center = plat::NotificationCenter::defaultCenter();
    mLaunchObserver = plat::ObserverGuard(
        center, center.addObserver(kQVApplicationDidFinishLaunching, nullptr,
                                   [this](const plat::Notification &) { didFinishLaunching(); }));
    mCalendarObserver = mDefaults.addObserver(QStringLiteral("showScheduleInICal"),
                                              [this](const QString &, const QVariant &on) { showScheduleInICalChanged(on.toBool()); });
    loadSessions();
}

// The order matters: observers and timers go first so that nothing new can start, and the groups
// go before the recorders they point into. Delegates are cleared before the recorders die, or a
// recorder reporting from its destructor would call a half-destroyed controller.
QVSessionsController::~QVSessionsController()
{
    mTable.stopFollowingSessions();
    mDefaults.removeObserver(mCalendarObserver);
    mLaunchObserver.reset();
    mSessionEditorController.reset();
    mMenus.deleteDockMenu();
    mSessionTimers.clear();
    mSimultaneousRecordings.clear();
    for (auto &r : mSessionRecorders)
        r->setDelegate(nullptr);
    mSessionRecorders.clear();
    delete mWindow.data();
}

// Moves the old data folder to the new name, only when the old one is a real folder and nothing
// stands at the new path. exists() follows links and answers false for a dangling one, hence the
// separate link test on the new path.
void QVSessionsController::initialize()
{
    const QString old = dataHome() + QStringLiteral("/Quavix Studio 2");
    const QString current = dataHome() + QStringLiteral("/Quavix Studio");
    const QFileInfo info(old);
    if (info.isDir() && !info.isSymLink() && !QFileInfo::exists(current) && !QFileInfo(current).isSymLink())
        QDir().rename(old, current);
}

// Replaces the whole list but leaves timers and recorders alone; these hold their own references
// to the sessions they were made for.
void QVSessionsController::setSessions(std::vector<QVSession::Ptr> sessions)
{
    mSessions = std::move(sessions);
    reloadTable();
}

// Fills the list once. A missing path or an unreadable folder returns without setting mLoaded, so
// a later call tries again; openPath counts on this by calling it each time.
int QVSessionsController::loadSessions()
{
    if (mLoaded)
        return 0;
    const QString dir = sessionsDirectoryPath();
    if (dir.isEmpty())
        return 0;
    // No folder yet is an empty list, read once: a later load would replace the sessions added
    // since with copies of their files.
    if (!QFileInfo::exists(dir) && !QFileInfo(dir).isSymLink()) {
        mLoaded = true;
        return 0;
    }
    if (!QFileInfo(dir).isDir() || !QFileInfo(dir).isReadable())
        return 0;
    std::vector<QVSession::Ptr> loaded;
    // Links are neither followed into nor read: a link loop or a link out of the folder is skipped.
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink() || !info.isFile())
            continue;
        uint32_t type = 0, creator = 0;
        // The type and creator are checked before the file is parsed, so foreign files in the
        // folder cost little and are passed over without an error.
        if (!QVSessionFile::typeAndCreator(path, &type, &creator) || type != QVSessionFile::kSessionFileType
            || creator != QVSessionFile::kCreator)
            continue;
        QVSession::Ptr session = QVSessionFile::readSession(path);
        if (!session)
            continue;
        // The path is what getSessionWithPath and deleteSession later go by; a session without one
        // cannot be found or removed through them.
        session->setSessionFilePath(path);
        loaded.push_back(std::move(session));
    }
    setSessions(std::move(loaded));
    mLoaded = true;
    return 0;
}

// The file is named after the session's identifier, so the identifier must be set before this
// call. The path is recorded only after a successful write, so a failed save leaves the session
// pointing at its earlier file, if it had one.
OSStatus QVSessionsController::saveSession(const QVSession::Ptr &session)
{
    const QString dir = sessionsDirectoryPath();
    if (dir.isEmpty())
        return kFileRefErr;
    if (!QDir().mkpath(dir))
        return kPathErr;
    const QString path = dir + u'/' + QVSessionFile::fileNameForSessionID(session->sessionID());
    // Written beside and renamed over: a failed write leaves the old file whole.
    if (!QVSessionFile::writeSession(*session, path, QVSessionFile::kSessionFileType))
        return kWriteErr;
    session->setSessionFilePath(path);
    return 0;
}

// Answers 0 when the file was removed, and 1 when the session has no file or the removal failed.
// The calendar event goes first, whatever becomes of the file. The session itself stays in
// mSessions.
int QVSessionsController::deleteSession(const QVSession::Ptr &session)
{
    if (mDefaults.boolValue(QStringLiteral("showScheduleInICal")) && !session->eventID().isEmpty())
        miCalCommands.removeEventWithUID(session->eventID());
    const QString path = session->sessionFilePath();
    return !path.isEmpty() && QFile::remove(path) ? 0 : 1;
}

// Takes the highest of the stored counter and the identifiers in the list plus one, then steps
// past files already on disk. With 5 stored, sessions 3 and 9 listed and a file for 10 present,
// next goes 5, 10, 11; 11 is returned and 12 stored.
uint32_t QVSessionsController::nextSessionID()
{
    qint64 next = mDefaults.integerValue(QStringLiteral("NextSessionID"));
    if (next <= 0)
        next = 1;
    // The stored counter may be lost or stale: never hand out an identifier in use.
    for (const QVSession::Ptr &s : mSessions)
        next = std::max<qint64>(next, qint64(s->sessionID()) + 1);
    const QString dir = sessionsDirectoryPath();
    auto taken = [&](qint64 id) {
        // The second test catches a dangling link, which exists() reports as absent although the
        // name is occupied.
        return QFileInfo::exists(dir + u'/' + QVSessionFile::fileNameForSessionID(uint32_t(id)))
            || QFileInfo(dir + u'/' + QVSessionFile::fileNameForSessionID(uint32_t(id))).isSymLink();
    };
    while (next < qint64(UINT32_MAX) && taken(next))
        ++next;
    // The counter moves on before the caller saves anything, so a save that fails merely skips a
    // number.
    mDefaults.setValue(QStringLiteral("NextSessionID"), next + 1);
    return uint32_t(next);
}

// Compares absolute paths as text. A relative path is resolved against the working directory, but
// links are not, so the same file reached through a link does not match.
QVSession::Ptr QVSessionsController::getSessionWithPath(const QString &path) const
{
    const QString wanted = QFileInfo(path).absoluteFilePath();
    for (const QVSession::Ptr &s : mSessions) {
        if (!s->sessionFilePath().isEmpty() && QFileInfo(s->sessionFilePath()).absoluteFilePath() == wanted)
            return s;
    }
    return nullptr;
}

// An identifier of 0 means not yet assigned. The session joins the list even when saving fails;
// the returned status is how the caller learns of it. No timer is armed here.
OSStatus QVSessionsController::addSession(const QVSession::Ptr &session)
{
    if (session->sessionID() == 0)
        session->setSessionID(nextSessionID());
    mSessions.push_back(session);
    const OSStatus status = saveSession(session);
    reloadTable();
    return status;
}

// The session is read back from the calendar before it is saved, so the file holds what the
// calendar step left in it. Timers are updated even if the save fails, since they work from the
// session in memory.
OSStatus QVSessionsController::scheduleSession(const QVSession::Ptr &session)
{
    miCalCommands.createQuavixCalendar();
    miCalCommands.scheduleSession(*session);
    miCalCommands.updateSessionFromiCal(session.get());
    const OSStatus status = saveSession(session);
    updateSessionTimers();
    return status;
}

// The calendar is told first, while the session still carries its event identifier and dates; both
// are cleared right after.
OSStatus QVSessionsController::unscheduleSession(const QVSession::Ptr &session)
{
    miCalCommands.unscheduleSession(*session);
    session->setStartDate({});
    session->setEndDate({});
    session->setEventID(QString());
    cancelSessionTimer(session);
    return saveSession(session);
}

// ---- start timers

void QVSessionsController::updateSessionTimers()
{
    listenForWakes();
    // The timers are rebuilt from nothing on each call, so a changed, removed or stopped entry
    // needs no bookkeeping of its own. Destroying a QTimer also cancels it.
    mSessionTimers.clear();
    const QDateTime now = plat::Clock::now();
    for (const QVSession::Ptr &s : mSessions) {
        // Runs before the start date is read, so the tests below see the dates it leaves behind.
        s->updateDates();
        const QDateTime start = s->startDate();
        // A start equal to now counts as past and is not armed.
        if (!start.isValid() || start <= now)
            continue;
        // A session already running has its own timers.
        if (recorderForSession(s))
            continue;
        // With a start at 10:00 and pre-processing at 9:50, a call at 9:40 arms for 9:50, while a
        // call at 9:55 arms for 9:55, that is with a wait of 0 ms.
        QDateTime fire = s->preProcessDate().isValid() ? s->preProcessDate() : start;
        // A pre-processing date that has passed (a start less than that far ahead, or a late
        // wake) still runs the session: at once.
        if (fire < now)
            fire = now;
        ArmedTimer armed{s, fire, std::make_unique<QTimer>()};
        QTimer *timer = armed.timer.get();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        // The timer is its own context object, so the connection ends with it. Its address is also
        // the key by which loadScheduledSession finds the entry again.
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer] { loadScheduledSession(timer); });
        // A start three days off is 259,200,000 ms away and is cut to a first step of 86,400,000
        // ms; loadScheduledSession arms the remaining steps.
        timer->start(int(std::clamp<qint64>(now.msecsTo(fire), 0, kMaxTimerStepMs)));
        mSessionTimers.push_back(std::move(armed));
    }
    handleBackgroundScheduling();
    reloadTable();
}

// Entries whose timer was stopped by cancelSessionTimer are still in the vector until the next
// rebuild, so only active timers are reported.
std::vector<std::pair<QVSession::Ptr, QDateTime>> QVSessionsController::armedTimers() const
{
    std::vector<std::pair<QVSession::Ptr, QDateTime>> armed;
    for (const ArmedTimer &t : mSessionTimers) {
        if (t.timer && t.timer->isActive())
            armed.emplace_back(t.session, t.fireDate);
    }
    return armed;
}

// Called at the end of each step. For a fire date three days off, the first call finds about 48
// hours left and waits another 24, the next does the same, and the last finds nothing left and
// runs the session.
void QVSessionsController::loadScheduledSession(QTimer *timer)
{
    auto it = std::find_if(mSessionTimers.begin(), mSessionTimers.end(),
                           [timer](const ArmedTimer &t) { return t.timer.get() == timer; });
    if (it == mSessionTimers.end())
        return;
    const qint64 left = plat::Clock::now().msecsTo(it->fireDate);
    // Up to a second early counts as due, which absorbs a timer that fires slightly before the
    // wall clock gets there.
    if (left > 1000) { // a step of a long wait
        timer->start(int(std::min(left, kMaxTimerStepMs)));
        return;
    }
    QVSession::Ptr session = it->session;
    // The timer is inside its own signal: let it go after this event.
    it->timer.release()->deleteLater();
    // The entry goes before the run starts: a failed start calls updateSessionTimers, which clears
    // this vector and would leave the iterator dangling. The session was copied out above for the
    // same reason.
    mSessionTimers.erase(it);
    if (session->enabled())
        runSessionNow(session);
}

// Stops the timer but keeps its entry, so the vector is not changed under a caller; the next
// rebuild drops it.
void QVSessionsController::cancelSessionTimer(const QVSession::Ptr &session)
{
    for (ArmedTimer &t : mSessionTimers) {
        if (t.session == session && t.timer)
            t.timer->stop();
    }
}

void QVSessionsController::listenForWakes()
{
    // From the first arming of the timers, the end of launching in the program: asking the system
    // bus for logind waits on it, and a wake matters only to armed timers.
    if (mWakeNotice)
        return;
    mWakeNotice = std::make_unique<plat::WakeNotice>(nullptr, mWakeBusAddress);
    QObject::connect(mWakeNotice.get(), &plat::WakeNotice::didWake, mWakeNotice.get(),
                     [this] { didWakeFromSleep(); });
}

// Fire dates are wall-clock dates, so the waits are worked out afresh after a sleep. A start that
// went by meanwhile is not armed, while one still ahead whose pre-processing date has passed fires
// at once.
void QVSessionsController::didWakeFromSleep()
{
    updateSessionTimers();
}

void QVSessionsController::didFinishLaunching()
{
    updateSessionTimers();
    if (mDefaults.boolValue(QStringLiteral("SessionsVisible")))
        window()->show();
}

// ---- running

void QVSessionsController::runSessionNow(const QVSession::Ptr &session)
{
    runSessionsNow({session});
}

void QVSessionsController::runSessionsNow(const std::vector<QVSession::Ptr> &sessions)
{
    // Works in two passes: first every recorder is created and asked to launch its applications,
    // then the undated ones are started together, or parked as one group if any recorder has to
    // wait.
    bool allLaunched = true;
    std::vector<QVSessionRecorder *> startNow;
    for (const QVSession::Ptr &s : sessions) {
        QDateTime start = s->startDate(), end = s->endDate();
        // A session with only one of its two dates is treated as undated and belongs to the
        // recorders started at once.
        if (!start.isValid() || !end.isValid())
            start = end = QDateTime();
        // An undated run of a session that is not idle would neither start nor be armed: a
        // recorder kept for it would count as pending at a quit and keep the session unarmed.
        if (!start.isValid() && s->status() != QVSession::Idle)
            continue;
        std::unique_ptr<QVSessionRecorder> recorder = QVSessionRecorder::create(s, start, end, true, false);
        if (!recorder)
            continue;
        // Once one recorder has to wait, the later ones of this run do not launch theirs.
        if (allLaunched)
            allLaunched = recorder->launchSourceApps(this);
        recorder->setDelegate(this);
        // The raw pointer stays good after the move, since the vector moves ownership and not the
        // recorder; it is valid until takeRecorder hands the recorder out.
        QVSessionRecorder *raw = recorder.get();
        mSessionRecorders.push_back(std::move(recorder));
        if (!start.isValid()) {
            startNow.push_back(raw);
        } else {
            // A dated recorder got its dates when it was created. It is neither started below nor
            // put in a group.
            s->setStatus(QVSession::Waiting);
        }
    }
    OSStatus failure = 0;
    QString failureText;
    if (!allLaunched) {
        for (QVSessionRecorder *r : startNow)
            r->session()->setStatus(QVSession::Waiting);
        // A run of dated sessions alone leaves startNow empty, and an empty group is not stored.
        if (!startNow.empty())
            mSimultaneousRecordings.push_back(startNow);
    } else {
        for (QVSessionRecorder *r : startNow) {
            failure = r->startRecording();
            if (failure != 0) {
                // Read before endFailedRun, which may replace the session's error with a plain
                // status and gives up the recorder.
                failureText = r->session()->error().userInfo.value(plat::kLocalizedDescriptionKey).toString();
                endFailedRun(startNow, r, failure);
                break;
            }
        }
    }
    reloadTable();
    if (failure != 0)
        showStartError(failure, failureText);
}

// Falls back to the bare status number when the recorder left no description. open() returns at
// once, and the alert deletes itself when closed.
void QVSessionsController::showStartError(OSStatus status, const QString &text)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, QString(),
                                  text.isEmpty() ? QStringLiteral("%1 %2").arg(QObject::tr("Unexpected error: ")).arg(status)
                                                 : text,
                                  QMessageBox::Ok, window());
    alert->setObjectName(QStringLiteral("startErrorAlert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    mAlert = alert;
    alert->open();
}

void QVSessionsController::sessionRecorderAppsDidLaunch(QVSessionRecorder *recorder, bool launched)
{
    if (!launched) {
        // Its applications never started: the group it waits in will not start either.
        auto group = std::find_if(mSimultaneousRecordings.begin(), mSimultaneousRecordings.end(),
                                  [recorder](const std::vector<QVSessionRecorder *> &g) {
                                      return std::find(g.begin(), g.end(), recorder) != g.end();
                                  });
        if (group != mSimultaneousRecordings.end()) {
            // A copy, since the erase below destroys the group and takeRecorder edits the waiting
            // list as well.
            const std::vector<QVSessionRecorder *> members = *group;
            mSimultaneousRecordings.erase(group);
            for (QVSessionRecorder *r : members) {
                r->session()->setError(plat::Error::status(kAppsDidNotLaunchErr));
                destroyLater(takeRecorder(r));
            }
        }
        reloadTable();
    }
    // Tried after a failed launch too: the dropped group may have been the one holding up a ready
    // group behind it.
    startWaitingGroups();
}

void QVSessionsController::startWaitingGroups()
{
    // Groups start strictly in the order they were queued. If the first and third are ready and
    // the second is not, the first starts and the third waits behind the second.
    size_t started = 0;
    std::vector<QVSessionRecorder *> failedGroup;
    QVSessionRecorder *failed = nullptr;
    OSStatus failure = 0;
    for (; started < mSimultaneousRecordings.size(); ++started) {
        const std::vector<QVSessionRecorder *> &group = mSimultaneousRecordings[started];
        // Asks whether the applications are running now instead of counting launch reports, so the
        // order in which the reports come in does not matter.
        const bool ready = std::all_of(group.begin(), group.end(), [](QVSessionRecorder *r) {
            return QVSessionAppExtensions::allSourceAppsRunning(*r->session());
        });
        if (!ready)
            break;
        for (QVSessionRecorder *r : group) {
            failure = r->startRecording();
            if (failure != 0) {
                failed = r;
                break;
            }
        }
        if (failed) {
            // The failed group leaves the waiting list too: its members that did start must not
            // be started again by the next launch.
            failedGroup = group;
            ++started;
            break;
        }
    }
    mSimultaneousRecordings.erase(mSimultaneousRecordings.begin(),
                                  mSimultaneousRecordings.begin() + static_cast<std::ptrdiff_t>(started));
    // Comes after the erase because endFailedRun goes through takeRecorder, which changes
    // mSimultaneousRecordings itself.
    if (failed)
        endFailedRun(failedGroup, failed, failure);
    reloadTable();
}

// A run ends with its failed start: the failed session keeps the error, the recorders of the run
// that never started go and their sessions are idle again, and every one of them is armed again
// for its next occurrence. Members that started keep recording. Nothing is left that counts as
// recording or pending at a quit.
void QVSessionsController::endFailedRun(const std::vector<QVSessionRecorder *> &run, QVSessionRecorder *failed,
                                        OSStatus status)
{
    // The run passed in must not be a group still inside mSimultaneousRecordings, since
    // takeRecorder erases from those while this loop walks. Both callers pass a vector of their
    // own.
    for (QVSessionRecorder *r : run) {
        if (r != failed && (r->isRecording() || r->isFinishing()))
            continue;
        // Held by value so that the session outlives the recorder's leaving.
        const QVSession::Ptr session = r->session();
        if (session && r != failed)
            session->setStatus(QVSession::Idle);
        else if (session && session->status() != QVSession::Failed) // a refusal of our own ('!spc')
            session->setError(plat::Error::status(status));
        destroyLater(takeRecorder(r));
    }
    // Has to follow the loop: a session that still has a recorder is skipped when timers are
    // armed.
    updateSessionTimers();
}

// Matches by pointer, so another object read from the same file is not found. The result stays
// owned by the list and is null when the session has no run.
QVSessionRecorder *QVSessionsController::recorderForSession(const QVSession::Ptr &session) const
{
    for (const auto &r : mSessionRecorders) {
        if (r->session() == session)
            return r.get();
    }
    return nullptr;
}

// Takes a recorder out of the groups and the list and hands its ownership to the caller. With the
// delegate cleared it can no longer report here, so the caller must do whatever follows the end of
// the run.
std::unique_ptr<QVSessionRecorder> QVSessionsController::takeRecorder(QVSessionRecorder *recorder)
{
    removeFromGroups(recorder);
    for (auto it = mSessionRecorders.begin(); it != mSessionRecorders.end(); ++it) {
        if (it->get() == recorder) {
            std::unique_ptr<QVSessionRecorder> taken = std::move(*it);
            mSessionRecorders.erase(it);
            taken->setDelegate(nullptr);
            return taken;
        }
    }
    return nullptr;
}

// Groups emptied by the removal go as well, so every waiting group has at least one member.
void QVSessionsController::removeFromGroups(QVSessionRecorder *recorder)
{
    for (auto &group : mSimultaneousRecordings)
        group.erase(std::remove(group.begin(), group.end(), recorder), group.end());
    mSimultaneousRecordings.erase(std::remove_if(mSimultaneousRecordings.begin(), mSimultaneousRecordings.end(),
                                                 [](const auto &g) { return g.empty(); }),
                                  mSimultaneousRecordings.end());
}

void QVSessionsController::stopSessionNow(const QVSession::Ptr &session)
{
    QVSessionRecorder *r = recorderForSession(session);
    if (!r)
        return;
    if (!r->isRecording() && !r->isFinishing()) {
        // Waiting for its start or its applications: cancel the run. A cancelled member no
        // longer starts with its group.
        destroyLater(takeRecorder(r));
        session->setStatus(QVSession::Idle);
        reloadTable();
        return;
    }
    // The recorder stays in the list while it winds down and leaves in sessionRecorderFinished.
    r->stop();
}

void QVSessionsController::pauseSessionNow(const QVSession::Ptr &session)
{
    QVSessionRecorder *r = recorderForSession(session);
    if (r && (r->isRecording() || r->isFinishing())) {
        if (r->isPaused())
            r->resume();
        else
            r->pause();
    } else if (r) {
        // A run that has not started yet has nothing to pause, so it is cancelled; muteSessionNow
        // does the same.
        stopSessionNow(session);
    }
}

void QVSessionsController::muteSessionNow(const QVSession::Ptr &session)
{
    QVSessionRecorder *r = recorderForSession(session);
    if (r && (r->isRecording() || r->isFinishing()))
        r->setMuted(!r->muted());
    else if (r)
        stopSessionNow(session);
}

// The recorder is taken out first, so that updateSessionTimers finds the session free and can arm
// its next occurrence.
void QVSessionsController::sessionRecorderFinished(QVSessionRecorder *recorder)
{
    std::unique_ptr<QVSessionRecorder> taken = takeRecorder(recorder);
    // The sheet needs all of these: a presenter, a session that asks for a file name, at least one
    // recorded file and some captured samples. Otherwise the files stay as recorded and the
    // recorder simply goes.
    if (taken && mSaveAsPresenter && taken->session() && taken->session()->specifyFileName()
        && !taken->recordedFiles().isEmpty() && taken->totalSamplesCaptured() > 0) {
        // Kept until the sheet ends.
        std::shared_ptr<QVSessionRecorder> held(taken.release());
        mSaveAsPresenter(window(), held.get(),
                         [this, held](int code, const QString &name, const std::shared_ptr<OVLFileRef> &location) {
                             librarySaveAsSheetDidEnd(code, name, location, held.get());
                         });
    } else {
        destroyLater(std::move(taken));
    }
    updateSessionTimers();
    // While quitting, only the end of the last recorder asks for another try, so recordings still
    // being finished are not cut off.
    if (mTerminating && mSessionRecorders.empty())
        plat::NotificationCenter::defaultCenter().post(kQVApplicationTryToQuitAgain);
}

// Code 1 files the recordings in the library under the chosen name; any other code moves them to
// the trash. With code 1 but no library the files are left where they are. The recorder is reset
// in each case.
void QVSessionsController::librarySaveAsSheetDidEnd(int code, const QString &name,
                                                    const std::shared_ptr<OVLFileRef> &location,
                                                    QVSessionRecorder *recorder)
{
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const QVariantList entries = recorder->recordedFiles();
    if (code == 1 && library) {
        const qsizetype dot = name.lastIndexOf(u'.');
        // "Show.mp3" becomes "Show". A dot in first place is kept, so ".show" stays whole and does
        // not turn into an empty name.
        const QString base = dot > 0 ? name.left(dot) : name;
        std::optional<QVariantMap> info = location ? library->infoForFile(location) : std::nullopt;
        const QVariantMap group = info ? *info : library->head();
        int split = 1;
        for (const QVariant &v : entries) {
            const QVariantMap entry = v.toMap();
            const OVLFileRef::Ptr original = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("original"));
            const OVLFileRef::Ptr cached = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("cached"));
            if (original)
                library->addFile(original, group);
            if (cached)
                library->addFile(cached, group);
            const OVLFileRef::Ptr file = original ? original : cached;
            if (!file)
                continue;
            QString trackName = base;
            // The counter moves only for entries marked as split that have a file. For "Show", one
            // plain entry and two split ones become "Show", "Show_split 1" and "Show_split 2".
            if (entry.value(QStringLiteral("split")).toBool())
                trackName += QStringLiteral("_split %1").arg(split++);
            // A track of that name in the group is replaced, its cache jobs cancelled first.
            const QVariantMap current = library->infoForFile(location ? location : library->fileRef())
                                            .value_or(group)
                                            .value(QStringLiteral("Files"))
                                            .toMap();
            // The group is looked up again for each entry, since earlier ones have added and
            // renamed tracks in it. If the file's own base name is already the wanted one, the
            // match may be the track just added, so it is not removed.
            if (current.contains(trackName) && trackName != OVLLibrary::baseName(file)) {
                const QVariantMap old = current.value(trackName).toMap();
                plat::NotificationCenter::defaultCenter().post(kOVLLibraryCancelCacheUpdateNotification, this, old);
                library->removeFile(old);
            }
            if (const std::optional<QVariantMap> track = library->infoForFile(file))
                library->renameTrack(*track, trackName);
            QVariantMap meta = recorder->metaDictionary();
            // The entry's own duration replaces the one for the whole recording, so each split
            // part carries its own length.
            if (entry.contains(QStringLiteral("duration")))
                meta.insert(QStringLiteral("duration"), entry.value(QStringLiteral("duration")));
            for (const char *key : {"AudioFileEditorSettings", "OriginalFileEditorSettings"}) {
                if (!meta.contains(QLatin1String(key)) || !meta.contains(QStringLiteral("duration")))
                    continue;
                // toMap() gives a copy, so the changed settings have to be inserted back into
                // meta.
                QVariantMap editor = meta.value(QLatin1String(key)).toMap();
                editor.insert(QStringLiteral("duration"), meta.value(QStringLiteral("duration")));
                meta.insert(QLatin1String(key), editor);
            }
            if (original) {
                library->setMeta(meta, original);
                library->noteNewFile(original);
            }
            QVSessionApplication *app = QVSessionApplication::shared();
            if (original && recorder->session() && recorder->session()->openFile() && app && !app->isTerminating())
                app->openDocument(original->path());
        }
    } else if (code != 1) {
        for (const QVariant &v : entries) {
            const QVariantMap entry = v.toMap();
            for (const char *key : {"original", "cached"}) {
                if (const OVLFileRef::Ptr f = OVLAudioRecorder::fileRefOfEntry(entry, QLatin1String(key)))
                    QFile::moveToTrash(f->path());
            }
        }
    }
    recorder->reset();
}

void QVSessionsController::stopRecordingsAndQuit()
{
    // Walks a copy, so a change to mSessions set off by stopping a session cannot upset the loop.
    const std::vector<QVSession::Ptr> sessions = mSessions;
    for (const QVSession::Ptr &s : sessions)
        stopSessionNow(s);
    mTerminating = true;
}

// ---- files opened by the user

QStringList QVSessionsController::programsOfSharedSession(const QVSession &session)
{
    QStringList programs;
    if (!session.preProcessor().isEmpty())
        programs << session.preProcessor();
    if (!session.postProcessor().isEmpty())
        programs << session.postProcessor();
    for (const QVariant &v : session.sources()) {
        const QVariant id = v.toMap().value(QStringLiteral("BundleID"));
        // A slash marks the value as a path to a program: "/opt/player/run" is listed,
        // "org.example.player" is not. Values that are not strings are passed over.
        if (id.typeId() == QMetaType::QString && id.toString().contains(u'/'))
            programs << id.toString();
    }
    return programs;
}

// False means the path could not be used as a session. True means it was run or added, or that the
// warning is now showing; the user's answer comes later.
bool QVSessionsController::openPath(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isSymLink() || !info.isFile())
        return false;
    uint32_t type = 0, creator = 0;
    if (!QVSessionFile::typeAndCreator(path, &type, &creator))
        return false;
    loadSessions();
    if (creator == QVSessionFile::kCreator && type == QVSessionFile::kSessionFileType) {
        // A plain session file is run only if it is one of those in the list. One lying elsewhere
        // gives false.
        const QVSession::Ptr session = getSessionWithPath(path);
        if (!session)
            return false;
        runSessionNow(session);
        return true;
    }
    const QVSession::Ptr session = QVSessionFile::readSession(
        path, nullptr, {{QStringLiteral("QVPackagedSession"), QStringLiteral("QVSession")}});
    window()->show();
    if (!session)
        return false;
    // Detaches the session from the shared file, so that a later delete does not remove the user's
    // package; saving gives it a file of its own.
    session->setSessionFilePath(QString());
    const QStringList programs = programsOfSharedSession(*session);
    if (programs.isEmpty())
        return openPackagedSession(session);
    auto *alert = new QMessageBox(QMessageBox::Warning, QObject::tr("Unarchiving a Shared Session with Processing"),
                                  QObject::tr("Unarchiving a Shared Session with Processing"),
                                  QMessageBox::NoButton, window());
    alert->setObjectName(QStringLiteral("packageWarning"));
    alert->setInformativeText(QObject::tr("Cancel if Shared Session is not from a trusted source.") + QStringLiteral("\n\n")
                              + QObject::tr("It runs:") + QChar(u'\n') + programs.join(QChar(u'\n')));
    alert->addButton(QObject::tr("OK"), QMessageBox::AcceptRole);
    QPushButton *cancel = alert->addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
    // Cancel is the default, so pressing Enter out of habit does not accept the programs listed.
    alert->setDefaultButton(cancel);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    // The captured session lives as long as the alert. It enters the list only on OK; after Cancel
    // it goes away with the alert.
    QObject::connect(alert, &QMessageBox::buttonClicked, alert, [this, alert, session](QAbstractButton *b) {
        if (alert->buttonRole(b) == QMessageBox::AcceptRole)
            openPackagedSession(session);
    });
    mAlert = alert;
    alert->open();
    return true;
}

// The identifier that came with the package is replaced, since it may belong to a session already
// here and saving would then overwrite that session's file.
bool QVSessionsController::openPackagedSession(const QVSession::Ptr &session)
{
    session->setSessionID(nextSessionID());
    mSessions.push_back(session);
    saveSession(session);
    reloadTable();
    return true;
}

