/*
 * Records one session, now or at a set time. The session's sources, settings, split and trim
 * choices are copied into the base recorder, and timers are armed for the start, the stop and the
 * file to open beforehand. startRecording, called directly or by the start timer, marks the
 * session as recording and begins the periodic duration and free-space updates; stop ends them and
 * disarms the schedule. recordingFinished then files the results in the library, sets the
 * session's final status, opens what the session asks for and tells the delegate. File names taken
 * for a run are reserved in the library until that point.
 */
#include "QVSessionRecorder.h"

#include "AudioUtil.h"
#include "OVLAudioEditor.h"
#include "OVLAudioGraph.h"
#include "OVLAudioInput.h"
#include "OVLConverterThread.h"
#include "OVLFileNameFormatter.h"
#include "OVLLibrary.h"
#include "QVCarbonProcessNotifier.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "QVUtils.h"
#include "rs_deviceMgr.h"

#include "AudioHardware.h"
#include "FourCC.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// In milliseconds, like the constants below: the session's duration is refreshed each second, free
// space is read every 10 seconds, launched applications get 5 seconds to appear, and the file
// opened after recording waits 1 second.
constexpr int kStatusIntervalMs = 1000;
constexpr int kDiskSpaceIntervalMs = 10000;
constexpr int kLaunchGiveUpMs = 5000;
constexpr int kPostProcessorDelayMs = 1000;
// An int holds about 24.8 days of milliseconds, so a start 30 days off (2,592,000,000 ms) would
// overflow it. One day is 86,400,000 ms, which fits; rearm repeats such steps until the date.
constexpr qint64 kLongestTimerMs = 24ll * 3600 * 1000; // a QTimer interval is an int

const QString kFileOriginal = QStringLiteral("original");
const QString kFileCached = QStringLiteral("cached");

// The dot must stand past the first character of the last path part: "take.aif" becomes "take",
// while ".aif" and "a.b/take" are returned unchanged.
QString deletingPathExtension(const QString &name)
{
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > slash + 1 ? name.left(dot) : name;
}

// A free name on the desktop, created empty with O_EXCL so that nothing there is overwritten
// and nobody else takes it before the writer opens it: name, then "name 1.ext" ...
QString createFreeDesktopPath(const QString &name)
{
    const QString desktop = QVUtils::systemPath(plat::fourcc("desk"));
    if (desktop.isEmpty())
        return {};
    QString base = name, ext;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0) {
        base = name.left(dot);
        ext = name.mid(dot);
    }
    // For "take.aif" this tries "take.aif", "take 1.aif", "take 2.aif" and so on. Empty and
    // dot-led candidates are passed over, since the latter would be hidden files. The loop's limit
    // means a crowded desktop ends in an empty path rather than an endless search.
    for (int i = 0; i < 10000; ++i) {
        const QString candidate = i == 0 ? name : base + QLatin1Char(' ') + QString::number(i) + ext;
        if (candidate.isEmpty() || candidate.startsWith(QLatin1Char('.')))
            continue;
        const QString path = QDir(desktop).filePath(candidate);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another try. Other errors, such as a folder that cannot be
        // written, would meet the next name as well, so the search ends with an empty path.
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// A null file is passed over, which lets recordingFinished pass both copies of an entry without
// asking which exist.
void setCreatorCode(const OVLFileRef::Ptr &file, uint32_t creator)
{
    if (!file)
        return;
    // Written out highest byte first, so that the stored order does not depend on the machine:
    // 0x41424344 is kept as 41 42 43 44.
    const unsigned char bytes[4] = {uchar(creator >> 24), uchar(creator >> 16), uchar(creator >> 8), uchar(creator)};
    // Follows links; a file system without user attributes keeps nothing, which is fine.
    ::setxattr(QFile::encodeName(file->path()).constData(), "user.com.vevozeder.creator", bytes, sizeof bytes, 0);
}

} // namespace

// Returns null without a session. The test has to come before construction, because the
// constructor already reads the session in its initializer list.
std::unique_ptr<QVSessionRecorder> QVSessionRecorder::create(const QVSession::Ptr &session, const QDateTime &startDate,
                                                             const QDateTime &endDate, bool runProcessors,
                                                             bool createAudioInputNow)
{
    if (!session)
        return nullptr;
    std::unique_ptr<QVSessionRecorder> r(new QVSessionRecorder(session, runProcessors, createAudioInputNow));
    r->init(session, startDate, endDate);
    return r;
}

// mContext is the receiver of the session connection and of the status, disk space, launch and
// post-processor timers, so destroying that one object cuts them all off from the recorder.
QVSessionRecorder::QVSessionRecorder(const QVSession::Ptr &session, bool runProcessors, bool createAudioInputNow)
    : OVLAudioRecorder(session->sources(), session->recordLosslessBacking(), createAudioInputNow),
      mRunProcessors(runProcessors), mContext(std::make_unique<QObject>())
{
}

// Copies the session's choices into the recorder once. Later changes to the session do not pass
// through here; setSession follows just the lossless setting.
void QVSessionRecorder::init(const QVSession::Ptr &session, const QDateTime &startDate, const QDateTime &endDate)
{
    setMuted(session->muteMacAudioSources());
    session->setRecordDuration(0.00001);
    setSession(session);
    setStartDate(startDate);
    setEndDate(endDate);
    setSettings(session->recordSettings());
    setRecordingGraphSettings(session->graphSettings());

    const QVariantMap split = session->splitOptions();
    // Splitting at silence and trimming silence exclude each other: with this method the session's
    // trim settings are not read at all.
    if (session->splitMethod() == QVSession::SplitAtSilence) {
        setSplitMode(OVLSplitMode::BySilence);
        setSplitSilenceLevel(split.value(QStringLiteral("silenceLevel")).toFloat());
        setSplitMinSilenceDuration(split.value(QStringLiteral("silenceDuration")).toDouble());
    } else {
        setTrimMode(OVLTrimModeFromValue(session->trimMethod()));
        if (trimMode() != OVLTrimMode::None) {
            const QVariantMap trim = session->trimOptions();
            setTrimSilenceLevel(trim.value(QStringLiteral("silenceLevel")).toFloat());
            setTrimMinSilenceDuration(trim.value(QStringLiteral("silenceDuration")).toDouble());
        }
        setSplitMode(OVLSplitModeFromValue(session->splitMethod()));
        if (splitMode() == OVLSplitMode::BySize) {
            // Sizes beyond the 32-bit field are held at its limit rather than wrapped to a tiny
            // size that would split at every block.
            const qulonglong bytes = split.value(QStringLiteral("bytes")).toULongLong();
            // A size of 4,294,967,297 bytes is held at 4,294,967,295; a bare cast would turn it
            // into 1.
            setSplitSize(uint32_t(std::min<qulonglong>(bytes, 0xFFFFFFFFull)));
        } else if (splitMode() == OVLSplitMode::ByDuration) {
            setSplitDuration(split.value(QStringLiteral("duration")).toDouble());
        }
    }

    if (mRunProcessors && !session->preProcessor().isEmpty()) {
        // The session gives the lead in seconds and the timer needs milliseconds. With a lead of
        // 60 and a start 10 minutes away, the file is opened in 9 minutes; with a start 30 seconds
        // away, or no start date, it is opened at once.
        const qint64 lead = qint64(session->preProcessTime()) * 1000;
        const QDateTime now = QDateTime::currentDateTime();
        if (startDate.isValid() && now.msecsTo(startDate) > lead)
            mPreProcessorTimer = dateTimer(startDate.addMSecs(-lead), &QVSessionRecorder::runPreProcessor);
        else
            runPreProcessor();
    }
}

QVSessionRecorder::~QVSessionRecorder()
{
    // Goes first because its callback holds a bare pointer to this recorder, which a launch
    // reported during the teardown would still use.
    mAppLaunchObserver.reset();
    // Timers and the session connection go before the base stops.
    mContext.reset();
    mPreProcessorTimer.reset();
    mStartTimer.reset();
    mStopTimer.reset();
    mStatusUpdateTimer.reset();
    mDiskSpaceCheckTimer.reset();
    mPostProcessorTimer.reset();
    mAppsLaunchedGiveUpTimer.reset();
}

void QVSessionRecorder::setSession(const QVSession::Ptr &session)
{
    if (mSession == session)
        return;
    // Without this the old session would go on changing the lossless setting of a recorder that
    // has moved to another one. Naming mContext as the receiver leaves other listeners of that
    // session connected.
    if (mSession)
        QObject::disconnect(mSession.get(), nullptr, mContext.get(), nullptr);
    mSession = session;
    if (mSession)
        QObject::connect(mSession.get(), &QVSession::valueChanged, mContext.get(), [this](const QString &key) {
            if (key == QLatin1String("recordLosslessBacking") && isRunning())
                setRecordLossless(mSession->recordLosslessBacking());
        });
}

// ---- timers

void QVSessionRecorder::rearm(QTimer *timer, const QDateTime &date)
{
    // A date already past gives a negative wait, held at 0, so the timer fires on the next pass of
    // the event loop. One more than a day away is cut to a day.
    const qint64 left = QDateTime::currentDateTime().msecsTo(date);
    timer->start(int(std::clamp<qint64>(left, 0, kLongestTimerMs)));
}

// Makes a timer that runs the action once, at the date. The caller keeps the timer, and resetting
// it cancels the action. The action runs as the last thing in the handler, because startViaTimer,
// stopViaTimer and runPreProcessor each begin by destroying the very timer that called them;
// nothing captured may be used after it.
std::unique_ptr<QTimer> QVSessionRecorder::dateTimer(const QDateTime &date, void (QVSessionRecorder::*action)())
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QTimer *t = timer.get();
    QObject::connect(t, &QTimer::timeout, t, [this, t, date, action] {
        // Long waits go in steps; the action fires once the date is reached.
        if (QDateTime::currentDateTime().msecsTo(date) > 0) {
            // The timer is single-shot, so it has to be started again for the next step. A wait of
            // 30 hours runs as one of 24 and one of 6, and a wake-up slightly before the date just
            // waits out the rest.
            rearm(t, date);
            return;
        }
        (this->*action)();
    });
    rearm(t, date);
    return timer;
}

// Ignored while recording, since the start has passed. Otherwise the old timer is dropped before
// the new date is looked at, so an invalid date cancels a scheduled start and clears the pending
// state.
void QVSessionRecorder::setStartDate(const QDateTime &date)
{
    if (isRecording())
        return;
    mStartDate = date;
    mStartTimer.reset();
    if (mStartDate.isValid())
        mStartTimer = dateTimer(mStartDate, &QVSessionRecorder::startViaTimer);
    // An armed start is what "pending" means to the recorder window, the hot key and the quit.
    setRecordPending(mStartTimer != nullptr);
}

// Like the start date it is fixed once recording runs, and an invalid date removes the scheduled
// stop; without one the recording goes on until something else calls stop.
void QVSessionRecorder::setEndDate(const QDateTime &date)
{
    if (isRecording())
        return;
    mEndDate = date;
    mStopTimer.reset();
    if (mEndDate.isValid())
        mStopTimer = dateTimer(mEndDate, &QVSessionRecorder::stopViaTimer);
}

// A timer object can outlive its shot, so being armed means that it exists and is still counting.
bool QVSessionRecorder::isStartTimerArmed() const { return mStartTimer && mStartTimer->isActive(); }
bool QVSessionRecorder::isStopTimerArmed() const { return mStopTimer && mStopTimer->isActive(); }
bool QVSessionRecorder::isPreProcessorTimerArmed() const { return mPreProcessorTimer && mPreProcessorTimer->isActive(); }
bool QVSessionRecorder::isPostProcessorTimerArmed() const { return mPostProcessorTimer && mPostProcessorTimer->isActive(); }

void QVSessionRecorder::startViaTimer()
{
    // Dropped before the start, so that currentState no longer reports a pending run while
    // recording begins.
    mStartTimer.reset();
    const OSStatus status = startRecording();
    // Cleared after the start, so that a start that succeeds is never seen as neither.
    setRecordPending(false);
    if (status == 0)
        return;
    // A scheduled start that fails must show in the session, whatever the cause; the base's
    // failures are stored by startRecording already. The run is over: nothing is left for the
    // stop timer to end (its stop would replace the error), and the delegate lets the recorder go.
    if (status == kQVLibraryNoSpaceErr && mSession)
        failWithStatus(status);
    mStopTimer.reset();
    mPreProcessorTimer.reset();
    if (QVSessionRecorderDelegate *d = delegate())
        d->sessionRecorderFinished(this);
}

void QVSessionRecorder::stopViaTimer()
{
    mStopTimer.reset();
    stop();
}

// Needs a session: it does not test mSession, so callers must. The recorder's own error is used
// only if its code matches the status; otherwise a bare error with that code is stored, so that an
// unrelated error is not given as the cause.
void QVSessionRecorder::failWithStatus(OSStatus status)
{
    // The recorder's own account of the failure, where it has one, says what went wrong.
    const std::optional<plat::Error> own = error();
    mSession->setError(own && own->code == status ? *own : plat::Error{plat::kStatusErrorDomain, status, {}});
}

// ---- source applications

QStringList QVSessionRecorder::sourceApps() const
{
    QStringList apps;
    if (!mSession)
        return apps;
    // Sources without a textual BundleID, such as devices that carry none, are left out. Two
    // sources of the same application yield its identifier twice.
    for (const QVariant &v : mSession->sources()) {
        const QVariant id = v.toMap().value(QStringLiteral("BundleID"));
        if (id.metaType().id() == QMetaType::QString)
            apps << id.toString();
    }
    return apps;
}

// Returns true when there is nothing to wait for. False means that applications were launched and
// that waiting will hear through sessionRecorderAppsDidLaunch, once: from applicationLaunched when
// all are running, or from giveUpOnLaunches after 5 seconds. The delegate is kept as a bare
// pointer and must live until that call or the recorder's destruction.
bool QVSessionRecorder::launchSourceApps(QVSessionRecorderDelegate *waiting)
{
    const QStringList apps = sourceApps();
    if (apps.isEmpty())
        return true;
    const QStringList launched = QVUtils::launchApps(apps);
    // The old observer goes before a new one is added, so a second call does not leave two. One is
    // set up even if nothing had to be launched, because applicationLaunched also passes later
    // launches on to the base recorder.
    mAppLaunchObserver.reset();
    if (plat::ProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier()) {
        plat::NotificationCenter &c = notifier->notificationCenter();
        mAppLaunchObserver = plat::ObserverGuard(
            c, c.addObserver(kQVCarbonProcessNotifierAppDidLaunchNotification, nullptr,
                             [this](const plat::Notification &n) { applicationLaunched(n); }));
    }
    if (launched.isEmpty())
        return true;
    // Held just for the wait; both ways of ending it let the watch go.
    if (plat::ProcessNotifier *notifier = QVCarbonProcessNotifier::sharedNotifier())
        mAppLaunchWatch = notifier->watch();
    mAppsLaunchedDelegate = waiting;
    mAppsLaunchedGiveUpTimer = std::make_unique<QTimer>();
    mAppsLaunchedGiveUpTimer->setSingleShot(true);
    QObject::connect(mAppsLaunchedGiveUpTimer.get(), &QTimer::timeout, mContext.get(), [this] { giveUpOnLaunches(); });
    mAppsLaunchedGiveUpTimer->start(kLaunchGiveUpMs);
    return false;
}

void QVSessionRecorder::applicationLaunched(const plat::Notification &notification)
{
    // The base hears of every launch, awaited or not. The test after it asks about all the
    // session's applications, so with two of them the first launch does not end the wait.
    OVLAudioRecorder::applicationLaunched(notification);
    if (mAppsLaunchedDelegate && mSession && QVSessionAppExtensions::allSourceAppsRunning(*mSession)) {
        mAppsLaunchedGiveUpTimer.reset();
        mAppLaunchWatch.reset();
        // The member is cleared before the call, so the delegate may start another wait from
        // inside it without having that wait wiped, and the give-up timer can no longer report the
        // same one.
        QVSessionRecorderDelegate *waiting = std::exchange(mAppsLaunchedDelegate, nullptr);
        waiting->sessionRecorderAppsDidLaunch(this, true);
    }
}

void QVSessionRecorder::giveUpOnLaunches()
{
    mAppsLaunchedGiveUpTimer.reset();
    mAppLaunchWatch.reset();
    QVSessionRecorderDelegate *waiting = std::exchange(mAppsLaunchedDelegate, nullptr);
    if (!waiting)
        return;
    // The waiting party hears either way, so a run whose application never starts does not
    // wait for ever.
    waiting->sessionRecorderAppsDidLaunch(this, mSession && QVSessionAppExtensions::allSourceAppsRunning(*mSession));
}

// ---- per-source options

void QVSessionRecorder::setSourceOptions()
{
    for (const QVariant &v : sources()) {
        const QVariantMap source = v.toMap();
        // Gain and tuning belong to hardware, so sources of other types are skipped, as are
        // devices whose options are missing or not a map.
        if (source.value(QStringLiteral("InputType")).toString() != QLatin1String("Device"))
            continue;
        const QVariant optionsValue = source.value(QStringLiteral("Options"));
        if (optionsValue.metaType().id() != QMetaType::QVariantMap)
            continue;
        const QVariantMap options = optionsValue.toMap();
        QString uid = source.value(QStringLiteral("AudioDeviceUID")).toString();
        AudioDeviceID device = 0;
        // The default-device marker is resolved at this moment, so the options go to whichever
        // input is the default when recording starts. A device that is not found is skipped
        // without failing the start.
        const OSStatus s = uid == QLatin1String(QV_DEFAULT_DEVICE_UID) ? AudioUtilDefaultInputDevice(&device)
                                                                   : AudioUtilDeviceForUID(uid, &device);
        if (s != 0 || device == 0)
            continue;
        // The marker for the default device is not a real UID. Taking the device's own lets the
        // receiver test below recognise a receiver that was reached as the default input.
        QString ownUID;
        if (plat::deviceUID(device, ownUID) == 0 && !ownUID.isEmpty())
            uid = ownUID;
        if (rs_deviceMgr::isDeviceUIDRadioShark(uid)) {
            // Band 2 selects AM and other values FM, so Frequency 99.5 with Band 1 tunes to 99.5
            // on FM. A receiver is only tuned here; a Gain among its options is not applied.
            const QVariant frequency = options.value(QStringLiteral("Frequency"));
            const QVariant band = options.value(QStringLiteral("Band"));
            rs_device *receiver = rs_deviceMgr::defaultDevice();
            bool ok = false;
            const float f = frequency.toFloat(&ok);
            // A missing or unreadable frequency leaves the receiver untuned.
            if (receiver && frequency.isValid() && band.isValid() && ok && std::isfinite(f))
                receiver->setFrequencyWithBand(f, band.toInt() == 2 ? kRadioBandAM : kRadioBandFM);
        } else if (options.contains(QStringLiteral("Gain"))) {
            // Both tests are needed: a value can convert without error and still be infinite or
            // not a number.
            bool ok = false;
            const float gain = options.value(QStringLiteral("Gain")).toFloat(&ok);
            if (ok && std::isfinite(gain))
                AudioUtilSetVolume(device, gain, false);
        }
    }
}

// The options are set before the input opens, so the first samples already come with the chosen
// gain and station.
OSStatus QVSessionRecorder::startAudioInput()
{
    setSourceOptions();
    return OVLAudioRecorder::startAudioInput();
}

// ---- running

OSStatus QVSessionRecorder::startRecording()
{
    // A full disk is refused before the base recorder starts. This return leaves the session
    // untouched, and the caller has to deal with the status; startViaTimer stores it for a
    // scheduled start. Without a library the space is not checked.
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    if (library && library->spaceAvailable() == 0)
        return kQVLibraryNoSpaceErr;
    const OSStatus status = OVLAudioRecorder::startRecording();
    if (status != 0) {
        if (mSession)
            failWithStatus(status);
        return status;
    }
    // Reached only after the base has started, so the delegate finds the session already marked as
    // recording.
    if (mSession)
        mSession->setStatus(QVSession::Recording);
    if (QVSessionRecorderDelegate *d = delegate())
        d->sessionRecorderStarted(this);
    startStatusUpdates();
    startDiskSpaceChecks();
    return 0;
}

// After the base has split, the last entry of mRecordedFiles is read and the names of its two
// copies are reserved, so that new files do not take them before the library learns of them. This
// happens whatever the status, which is returned unchanged.
OSStatus QVSessionRecorder::split()
{
    const OSStatus status = OVLAudioRecorder::split();
    if (!mRecordedFiles.isEmpty()) {
        const QVariantMap entry = mRecordedFiles.last().toMap();
        reserveBaseNameOf(fileRefOfEntry(entry, QStringLiteral("original")));
        reserveBaseNameOf(fileRefOfEntry(entry, QStringLiteral("cached")));
    }
    return status;
}

void QVSessionRecorder::reserveBaseNameOf(const OVLFileRef::Ptr &file)
{
    // An entry may hold just one of its two copies, so null is expected here.
    if (!file)
        return;
    if (OVLLibrary *library = OVLLibrary::sharedLibrary())
        library->reserveName(OVLLibrary::baseName(file));
}

OVLAudioRecorder::FileWriters QVSessionRecorder::nextAudioFilesForConverters(const Encoders &encoders,
                                                                             const FileWriters &fileWriters)
{
    // The base chooses and opens the files; this adds the reservation of their names. The list may
    // contain null writers, which stay in place in the result.
    FileWriters writers = OVLAudioRecorder::nextAudioFilesForConverters(encoders, fileWriters);
    for (const auto &w : writers)
        if (w)
            reserveBaseNameOf(w->file());
    return writers;
}

// Also cancels a run that has not begun: the start and pre-processor timers are disarmed and the
// pending state is cleared. The steps after the base's stop are taken even if it reports an error,
// so no timer goes on working for a stopped recorder.
OSStatus QVSessionRecorder::stop()
{
    const OSStatus status = OVLAudioRecorder::stop();
    mPreProcessorTimer.reset();
    mStartTimer.reset();
    mStopTimer.reset();
    setRecordPending(false);
    if (mSession)
        mSession->setStatus(QVSession::Stopping);
    // The temporary path serves one recording; the next one gets its names from the library again
    // unless the path is set anew.
    mTempRecordingPath.clear();
    stopStatusUpdates();
    stopDiskSpaceChecks();
    quitPreProcApp();
    return status;
}

// Adds one state to the base's: an idle recorder with a counting start timer is pending. Whatever
// else the base reports wins over the timer.
uint32_t QVSessionRecorder::currentState()
{
    const uint32_t state = OVLAudioRecorder::currentState();
    if (state == kOVLRecorderStateIdle && isStartTimerArmed())
        return kQVSessionRecorderStatePending;
    return state;
}

// ---- status and free space

void QVSessionRecorder::startStatusUpdates()
{
    mStatusUpdateTimer = std::make_unique<QTimer>();
    QObject::connect(mStatusUpdateTimer.get(), &QTimer::timeout, mContext.get(), [this] { updateStatus(); });
    mStatusUpdateTimer->start(kStatusIntervalMs);
}

void QVSessionRecorder::stopStatusUpdates() { mStatusUpdateTimer.reset(); }

void QVSessionRecorder::updateStatus()
{
    if (mSession)
        mSession->setRecordDuration(recordingTime());
}

void QVSessionRecorder::startDiskSpaceChecks()
{
    mDiskSpaceCheckTimer = std::make_unique<QTimer>();
    QObject::connect(mDiskSpaceCheckTimer.get(), &QTimer::timeout, mContext.get(), [this] { checkDiskSpace(); });
    mDiskSpaceCheckTimer->start(kDiskSpaceIntervalMs);
}

void QVSessionRecorder::stopDiskSpaceChecks() { mDiskSpaceCheckTimer.reset(); }

// Stops through the ordinary stop, so files are closed as usual. Since this runs every 10 seconds,
// a disk that fills just after a check is noticed up to 10 seconds later.
void QVSessionRecorder::checkDiskSpace()
{
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    if (library && library->spaceAvailable() == 0)
        stop();
}

// ---- names

QString QVSessionRecorder::libraryPath(const QString &extension, bool isSplit, bool cached)
{
    // With the session name "Talk.aif" and the extension "wav", an original becomes "Talk.wav", a
    // cached file stays "Talk.aif", and a split part of either kind becomes "Talk_split.wav" while
    // no file has been recorded yet.
    QString name = OVLFileNameFormatter().stringObjectForValue(mSession ? QVSessionAppExtensions::fileName(*mSession) : QString());
    if (!cached) {
        name = deletingPathExtension(name);
        if (name.startsWith(QLatin1Char('.')))
            name.clear();
    }
    // A cached file keeps the formatted name whole; only a split one takes the extension given.
    if (isSplit || !cached) {
        if (isSplit) {
            name = deletingPathExtension(name);
            // Later parts are named after the first recorded file, not the session, because the
            // name may have been changed to a free one or contain a time that has moved on. The
            // original is preferred, and the cached copy stands in when there is none.
            if (!mRecordedFiles.isEmpty()) {
                const QVariantMap first = mRecordedFiles.first().toMap();
                OVLFileRef::Ptr file = fileRefOfEntry(first, QStringLiteral("original"));
                if (!file)
                    file = fileRefOfEntry(first, QStringLiteral("cached"));
                if (file)
                    name = OVLLibrary::baseName(file);
            }
            name += QStringLiteral("_split");
        }
        if (!extension.isEmpty())
            name += QLatin1Char('.') + extension;
    }

    OVLLibrary *library = OVLLibrary::sharedLibrary();
    // The session's folder counts only if it is the library's root or lies below it; a folder
    // elsewhere, or none, is replaced by the root.
    OVLFileRef::Ptr folder = mSession ? mSession->saveLocationFileRef() : nullptr;
    OVLFileRef::Ptr root = library ? library->fileRef() : nullptr;
    if (!folder || !root || !(folder->isDescendentOf(*root) || folder->isEqualTo(root.get())))
        folder = root;
    // The folder may have vanished, for instance with its disk, so it is tested now. If it is gone
    // or the library returns no path, the recording goes to the desktop rather than nowhere.
    if (library && folder && !folder->path().isEmpty() && folder->isDirectory()) {
        const QString path = cached ? library->pathForNewCacheFileWithName(name, folder)
                                    : library->pathForNewOriginalFileWithName(name, folder);
        if (!path.isEmpty())
            return path;
    }
    return createFreeDesktopPath(name.isEmpty() ? QStringLiteral("Untitled") : name);
}

QString QVSessionRecorder::nextOriginalPathWithExtension(const QString &extension, bool isSplit)
{
    // With a temporary path set, the base class does the naming from it. Setting the base path has
    // a later effect too: recordingFinished sees it and leaves the library alone.
    if (!mTempRecordingPath.isEmpty()) {
        setBaseRecordingPath(mTempRecordingPath);
        return OVLAudioRecorder::nextOriginalPathWithExtension(extension, isSplit);
    }
    return libraryPath(extension, isSplit, false);
}

QString QVSessionRecorder::nextCachePathWithExtension(const QString &extension, bool isSplit)
{
    if (!mTempRecordingPath.isEmpty()) {
        setBaseRecordingPath(mTempRecordingPath);
        return OVLAudioRecorder::nextCachePathWithExtension(extension, isSplit);
    }
    return libraryPath(extension, isSplit, true);
}

// ---- markers

void QVSessionRecorder::addMarkerNow()
{
    if (!isRecording())
        return;
    // The thread is held by a shared pointer for the rest of the method, so it cannot vanish
    // between the tests and the use of its encoder.
    std::shared_ptr<OVLConverterThread> thread = currentConverter();
    if (!thread || thread->encoders().empty() || !thread->encoders().front() || !audioInput())
        return;
    AudioStreamBasicDescription encoded{};
    if (thread->encoders().front()->getOutputDescription(&encoded) != 0)
        return;
    const double inputRate = audioInput()->outputDescription().mSampleRate;
    // The input rate is the divisor below, and a zero encoded rate would put every marker at the
    // start.
    if (inputRate <= 0 || encoded.mSampleRate <= 0)
        return;
    // Captured samples are counted at the input's rate, but a marker is placed in the encoded
    // file. With input at 48,000 and a file at 24,000, a marker after 480,000 samples is put at
    // 240,000, ten seconds in both.
    const auto location = int64_t(double(samplesCaptured()) * (encoded.mSampleRate / inputRate));
    mMarkers.push_back(OVLAudioMarker::markerWithName(
        QStringLiteral("Marker %1").arg(mMarkers.size() + 1), location));
}

QVariantList QVSessionRecorder::serializableMarkers() const
{
    QVariantList list;
    for (const auto &m : mMarkers)
        list << m->asDictionary();
    return list;
}

// ---- metadata and the hand-off

QVariantMap QVSessionRecorder::metaDictionary() const
{
    QVariantMap editor;
    editor.insert(QStringLiteral("EncodeSettings"), mCachedSettings);
    QVariantList graphs;
    const QVariantList chain = mGraph ? mGraph->serializableArray() : QVariantList();
    // The chain is wrapped in a QVariant to be added as one element; streaming the bare list would
    // append its effects one by one. A multi-track lossless recording gets the same chain a second
    // time.
    graphs << QVariant(chain);
    if (recordLossless() && losslessIsMultiTrack())
        graphs << QVariant(chain);
    editor.insert(QStringLiteral("GraphSettings"), graphs);
    editor.insert(QStringLiteral("Tags"), OVLAudioEditor::defaultTags());
    editor.insert(QStringLiteral("Markers"), serializableMarkers());
    editor.insert(QStringLiteral("duration"), float(duration()));

    QVariantMap meta;
    // The copies start out the same, with the duration of the whole recording. recordingFinished
    // puts each file's own duration in before the library gets them.
    meta.insert(QStringLiteral("OriginalFileEditorSettings"), editor);
    meta.insert(QStringLiteral("AudioFileEditorSettings"), editor);
    if (recordLossless())
        meta.insert(QStringLiteral("CachedEditorSettings"), editor);
    if (mSession)
        meta.insert(QStringLiteral("Description"), QStringLiteral("%1, %2").arg(
                                                       mSession->fileFormatName(),
                                                       QVSessionAppExtensions::encoderDescription(*mSession)));
    return meta;
}

void QVSessionRecorder::converterFinished(OVLConverterThread *thread)
{
    OVLAudioRecorder::converterFinished(thread);
}

void QVSessionRecorder::recordingFinished()
{
    // Zero means no creator code, either because the session names no application or because it is
    // not installed; the files are then left without one.
    uint32_t creator = 0;
    if (mSession && !mSession->openWithApp().isEmpty()) {
        const QString app = QVUtils::appPathForBundleID(mSession->openWithApp());
        if (!app.isEmpty())
            creator = QVUtils::creatorTypeForPath(app);
    }
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const bool captured = totalSamplesCaptured() != 0;
    // The base path is tested rather than mTempRecordingPath, which stop has cleared by now. It is
    // empty for recordings named by the library, and only those are entered there.
    if (baseRecordingPath().isEmpty()) {
        const QVariantMap meta = metaDictionary();
        for (const QVariant &v : std::as_const(mRecordedFiles)) {
            const QVariantMap entry = v.toMap();
            const OVLFileRef::Ptr original = fileRefOfEntry(entry, QStringLiteral("original"));
            const OVLFileRef::Ptr cached = fileRefOfEntry(entry, QStringLiteral("cached"));
            QVariantMap fileMeta = meta;
            // A split recording has several entries, each with its own length: parts of 60 and 30
            // seconds are stored as 60 and 30, not as 90 twice. An entry without a length takes
            // the recording's.
            const QVariant d = entry.contains(QStringLiteral("duration")) ? entry.value(QStringLiteral("duration"))
                                                                            : QVariant(duration());
            fileMeta.insert(QStringLiteral("duration"), d);
            for (const char *key : {"OriginalFileEditorSettings", "AudioFileEditorSettings", "CachedEditorSettings"}) {
                // Without this test the insert below would create the cached settings for a
                // recording that has no lossless copy.
                if (!fileMeta.contains(QLatin1String(key)))
                    continue;
                QVariantMap editor = fileMeta.value(QLatin1String(key)).toMap();
                editor.insert(QStringLiteral("duration"), d);
                fileMeta.insert(QLatin1String(key), editor);
            }
            if (creator != 0) {
                setCreatorCode(original, creator);
                setCreatorCode(cached, creator);
            }
            // A run that captured nothing, or whose file name the user specifies, is not entered
            // in the library.
            if (library && captured && mSession && !mSession->specifyFileName()) {
                if (original)
                    library->noteNewFile(original);
                if (cached)
                    library->noteNewFile(cached);
                library->setMeta(fileMeta, original);
            }
            // The names reserved during the run are released even when the files were not entered.
            // This comes after noteNewFile, so a name is not free before the library knows the
            // file that bears it.
            if (library) {
                if (original)
                    library->removeReservedName(OVLLibrary::baseName(original));
                if (cached)
                    library->removeReservedName(OVLLibrary::baseName(cached));
            }
        }
    }
    // A recording that something else stopped (a full disk) shows in its session as failed.
    if (mSession && failureStatus() != 0)
        failWithStatus(failureStatus());
    else if (mSession)
        mSession->setStatus(QVSession::Idle);
    // Covers a run that ended without stop. If stop has already quit the application, mLaunchedApp
    // is empty and this does nothing.
    quitPreProcApp();
    if (captured && mSession) {
        QVSessionApplication *app = QVSessionApplication::shared();
        // Recordings are opened for a user who is there to see them, so not for a scripted run or
        // while the application is quitting.
        if (mSession->openFile() && !mSession->specifyFileName() && !mScripted && !(app && app->isTerminating()))
            openRecordings();
        if (mRunProcessors && !mSession->postProcessor().isEmpty()) {
            // The recorder has to live through the delay: its destructor drops this timer, and the
            // file is then not opened.
            mPostProcessorTimer = std::make_unique<QTimer>();
            mPostProcessorTimer->setSingleShot(true);
            QObject::connect(mPostProcessorTimer.get(), &QTimer::timeout, mContext.get(), [this] { launchPostProcessor(); });
            mPostProcessorTimer->start(kPostProcessorDelayMs);
        }
    }
    if (QVSessionRecorderDelegate *d = delegate())
        d->sessionRecorderFinished(this);
    OVLAudioRecorder::recordingFinished();
    // Both values were needed above, so they are reset only now; left standing, they would make
    // the next run count as scripted or keep it out of the library.
    mScripted = false;
    setBaseRecordingPath(QString());
}

void QVSessionRecorder::openRecordings()
{
    QVSessionApplication *app = QVSessionApplication::shared();
    if (!app)
        return;
    for (const QVariant &v : std::as_const(mRecordedFiles)) {
        // Only originals are opened; an entry that has just a cached copy is passed over.
        const OVLFileRef::Ptr original = fileRefOfEntry(v.toMap(), QStringLiteral("original"));
        if (original && !original->path().isEmpty())
            app->openDocument(original->path());
    }
}

// ---- processors

void QVSessionRecorder::runPreProcessor()
{
    mPreProcessorTimer.reset();
    if (!mRunProcessors || !mSession || mSession->preProcessor().isEmpty())
        return;
    // Keeps the identifier of the application that opened the file, which quitPreProcApp needs to
    // quit it later.
    mLaunchedApp = QVUtils::openURL(mSession->preProcessor(), mSession->preProcessorApp());
}

void QVSessionRecorder::quitPreProcApp()
{
    if (mLaunchedApp.isEmpty() || !mSession || !mSession->quitPreProcessorOnStop())
        return;
    // Clearing the identifier afterwards matters because both stop and recordingFinished call
    // this: an application the user has started again in between is not quit a second time.
    QVUtils::quitApplicationsWithBundleIdentifier(mLaunchedApp);
    mLaunchedApp.clear();
}

void QVSessionRecorder::launchPostProcessor()
{
    mPostProcessorTimer.reset();
    // The session is read again here, since its file may have been changed or removed during the
    // delay.
    if (mSession && !mSession->postProcessor().isEmpty())
        QVUtils::openURL(mSession->postProcessor(), mSession->postProcessorApp());
}
