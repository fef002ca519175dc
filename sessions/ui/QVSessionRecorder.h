#pragma once
// Records one run of a session: takes sources, format, effects, mute, split and trim rules from
// the session; arms its start, stop and pre-processor timers; launches the source applications
// and waits for them; applies per-source options (device gain, radio tuning) when the input
// starts; names every output file through the recording library in the session's folder; checks
// free space and reports progress into the session while recording; collects markers; and when
// the last encoder has finished hands the files to the library with their metadata, opens them
// and starts the post-processor.
//
// Threads. Main thread only, except nextAudioFilesForConverters and the naming operations it
// reaches, which a converter thread calls at an automatic split; the library serialises its
// reserved names.
//
// Ownership. The session is shared; the delegate and the party waiting for applications are not
// owned (their owners clear them before they go).
#include "FourCC.h"
#include "OVLAudioMarker.h"
#include "OVLAudioRecorder.h"
#include "QVSession.h"

#include <QDateTime>
#include <QStringList>

#include <memory>
#include <vector>

class QObject;
class QTimer;
class QVSessionRecorder;

enum : uint32_t {
    kQVSessionRecorderStatePending = plat::fourcc("kpen"), // idle with a start armed
};
enum : OSStatus {
    kQVLibraryNoSpaceErr = plat::fourcc("!spc"),
};

class QVSessionRecorderDelegate : public OVLAudioRecorderDelegate {
public:
    virtual ~QVSessionRecorderDelegate() = default;
    virtual void sessionRecorderStarted(QVSessionRecorder *) {}
    // Also when a timed start failed: that run is over too.
    virtual void sessionRecorderFinished(QVSessionRecorder *) {}
    // launched: every source application runs (NO: they did not within the time allowed).
    virtual void sessionRecorderAppsDidLaunch(QVSessionRecorder *, bool /*launched*/) {}
};

class QVSessionRecorder : public OVLAudioRecorder {
public:
    // Dates may be null (nothing armed). Returns null when the base recorder cannot be made.
    static std::unique_ptr<QVSessionRecorder> create(const QVSession::Ptr &session, const QDateTime &startDate,
                                                     const QDateTime &endDate, bool runProcessors,
                                                     bool createAudioInputNow);
    ~QVSessionRecorder() override;

    QVSession::Ptr session() const { return mSession; }
    void setSession(const QVSession::Ptr &session);

    // Ignored while recording; a null date only cancels; a past date fires on the next pass of
    // the event loop.
    QDateTime startDate() const { return mStartDate; }
    void setStartDate(const QDateTime &date);
    QDateTime endDate() const { return mEndDate; }
    void setEndDate(const QDateTime &date);

    QVSessionRecorderDelegate *delegate() const { return dynamic_cast<QVSessionRecorderDelegate *>(OVLAudioRecorder::delegate()); }
    void setDelegate(QVSessionRecorderDelegate *delegate) { OVLAudioRecorder::setDelegate(delegate); }

    // YES when nothing has to be waited for; NO when waiting will be told later (YES when every
    // source application runs, NO after 5 s).
    bool launchSourceApps(QVSessionRecorderDelegate *waiting);
    QStringList sourceApps() const;

    // '!spc' when the library has no space; a failure of the base is stored in the session.
    OSStatus startRecording() override;
    OSStatus startAudioInput() override;
    OSStatus split() override;
    OSStatus stop() override;
    void setSourceOptions();

    QString nextOriginalPathWithExtension(const QString &extension, bool isSplit) override;
    QString nextCachePathWithExtension(const QString &extension, bool isSplit) override;
    // Converter thread at an automatic split.
    FileWriters nextAudioFilesForConverters(const Encoders &encoders, const FileWriters &fileWriters) override;

    void addMarkerNow();
    const std::vector<OVLAudioMarker::Ptr> &markers() const { return mMarkers; }
    QVariantList serializableMarkers() const;
    void resetMarkers() { mMarkers.clear(); }

    QString tempRecordingPath() const { return mTempRecordingPath; }
    void setTempRecordingPath(const QString &path) { mTempRecordingPath = path; }
    bool scripted() const { return mScripted; }
    void setScripted(bool scripted) { mScripted = scripted; }

    QVariantMap metaDictionary() const;
    uint32_t currentState() override;

    void openRecordings();
    void runPreProcessor();
    void quitPreProcApp();
    void launchPostProcessor();

    void startStatusUpdates();
    void stopStatusUpdates();
    void updateStatus();
    void startDiskSpaceChecks();
    void stopDiskSpaceChecks();
    void checkDiskSpace();

    void applicationLaunched(const plat::Notification &notification) override;
    void giveUpOnLaunches();
    void converterFinished(OVLConverterThread *thread) override;
    void recordingFinished() override;

    // Timer actions: the statuses are stored in the session, not returned.
    void startViaTimer();
    void stopViaTimer();

    bool isPreProcessorTimerArmed() const;
    bool isPostProcessorTimerArmed() const;
    bool isStartTimerArmed() const;
    bool isStopTimerArmed() const;

protected:
    QVSessionRecorder(const QVSession::Ptr &session, bool runProcessors, bool createAudioInputNow);
    void init(const QVSession::Ptr &session, const QDateTime &startDate, const QDateTime &endDate);
    // One-shot timer firing at date (re-armed in steps for dates beyond a timer's range).
    std::unique_ptr<QTimer> dateTimer(const QDateTime &date, void (QVSessionRecorder::*action)());
    void rearm(QTimer *timer, const QDateTime &date);
    QString libraryPath(const QString &extension, bool isSplit, bool cached);
    void reserveBaseNameOf(const OVLFileRef::Ptr &file);
    void failWithStatus(OSStatus status);

private:

    QVSession::Ptr mSession;
    QDateTime mStartDate;
    QDateTime mEndDate;
    bool mRunProcessors = false;
    std::unique_ptr<QTimer> mPreProcessorTimer;
    std::unique_ptr<QTimer> mStartTimer;
    std::unique_ptr<QTimer> mStopTimer;
    std::unique_ptr<QTimer> mStatusUpdateTimer;
    std::unique_ptr<QTimer> mDiskSpaceCheckTimer;
    std::unique_ptr<QTimer> mPostProcessorTimer;
    QString mLaunchedApp;
    std::vector<OVLAudioMarker::Ptr> mMarkers;
    QString mTempRecordingPath;
    bool mScripted = false;
    QVSessionRecorderDelegate *mAppsLaunchedDelegate = nullptr;
    std::unique_ptr<QTimer> mAppsLaunchedGiveUpTimer;
    plat::ObserverGuard mAppLaunchObserver;
    std::shared_ptr<void> mAppLaunchWatch; // the notifier looks while launches are awaited
    std::unique_ptr<QObject> mContext; // receiver of the session's change signal
};
