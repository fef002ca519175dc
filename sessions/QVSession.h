#pragma once
// A recording session: what to record, how to encode, name and file it, when to start, stop and
// recur, what to open before and after, how to split and trim, which radio station to tune, and
// its run status. This is the core that the application and the scheduler agent share; the
// application's additions plug in through QVSessionExtensions.
//
// Key-value observation: every setter announces its key through valueChanged(), followed by the
// keys that depend on it (kDependentKeys). Main thread only (the agent: its own main thread).
//
// Stored form: a keyed archive with the root class "QVSession" (QVPackagedSession: see below);
// data() writes it, sessionWithData() reads it and never trusts it.
#include "Error.h"
#include "FourCC.h"
#include "KeyedArchiver.h"
#include "OVLFileRef.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QVSession;

// What the application adds to the core. The core's own answers are the defaults; the
// application installs its subclass once, before it reads or makes any session.
class QVSessionExtensions {
public:
    virtual ~QVSessionExtensions() = default;
    virtual bool supportsGain(const QVSession &) const { return false; }
    virtual void initRecordSettings(QVSession &) const {}
    virtual QString fileFormatName(const QVSession &) const { return {}; }
    // Core rule: a path that does not begin with "/" is valid; one that does must name a file.
    virtual bool isProcessorValid(const QVSession &session, const QString &path) const;
    // Whether updateStatusIcon() exists; the core calls it only then.
    virtual bool providesStatusIcon() const { return false; }
    virtual void updateStatusIcon(QVSession &) const {}
};

class QVSession : public QObject {
    Q_OBJECT

public:
    using Ptr = std::shared_ptr<QVSession>;

    // Run status.
    enum Status : uint32_t { Idle = 0, Waiting = 1, Recording = 2, Stopping = 3, Failed = 4 };
    // Split and trim modes; the recorder's modes have the same values.
    enum SplitMethod : uint32_t { SplitNone = 0, SplitByDuration = 1, SplitBySize = 2, SplitAtSilence = 3 };
    enum TrimMethod : uint32_t {
        TrimNone = 0,
        TrimRemoveSilence = 1,
        TrimLeadingSilence = 2,
        TrimTrailingSilence = 3,
        TrimLeadingAndTrailingSilence = 4,
    };

    static constexpr uint32_t kFormatVersion = 3;
    static constexpr int kMaxSources = 16;
    // Enabling plants the next full hour, or the one after when that is closer than this.
    static constexpr int kPlantMinimumLeadSeconds = 300;

    // Dependent key -> the keys it changes with.
    static const std::vector<std::pair<QString, QStringList>> kDependentKeys;

    // A session with every default ("init").
    static Ptr create();
    // A session with only its next start and end set, and none of the defaults.
    static Ptr createWithStartTime(const QDateTime &startTime, const QDateTime &endTime);
    // A blank session (no defaults); for decoding and subclasses. Use create().
    QVSession();
    ~QVSession() override;

    // The application's additions (null: the core's answers). Set once at start-up.
    static void setExtensions(std::shared_ptr<const QVSessionExtensions> extensions);
    static const QVSessionExtensions &extensions();

    // --- Archive (see the file comment) ---

    // Registers "QVSession" and "QVPackagedSession" with the keyed archiver (also done at load
    // time; calling it again does nothing).
    static void registerArchiveClasses();
    virtual void encodeWithCoder(plat::KeyedArchiver &coder) const;
    virtual void initWithCoder(plat::KeyedUnarchiver &coder);
    // The keyed archive of the session; empty on failure.
    QByteArray data() const;
    // The archived session (of the archived class), or null for empty, damaged or foreign
    // bytes. classNames maps archived class names to the classes to read them as.
    static Ptr sessionWithData(const QByteArray &bytes, plat::Error *error = nullptr,
                               const QHash<QString, QString> &classNames = {});
    // A new session of the same class through the archive, with this session's start and end
    // dates (as their getters answer them) and split memory; no session file path.
    Ptr copy() const;

    // --- Properties ---

    void setSaveLocationFileRef(const OVLFileRef::Ptr &ref);
    OVLFileRef::Ptr saveLocationFileRef() const;
    QByteArray saveLocationData() const { return mSaveLocationData; }

    void clearError();
    // A copy of the stored error while the status is Failed; else a null error.
    plat::Error error() const;
    void setError(const plat::Error &error);

    bool recordLosslessBacking() const { return mRecordLosslessBacking; }
    void setRecordLosslessBacking(bool v);
    QVariantList sources() const { return mSources.value_or(QVariantList()); }
    void setSources(const QVariantList &sources);
    QVariantMap recordSettings() const { return mRecordSettings.value_or(QVariantMap()); }
    bool hasRecordSettings() const { return mRecordSettings.has_value(); }
    void setRecordSettings(const std::optional<QVariantMap> &settings);
    QVariantList graphSettings() const { return mGraphSettings.value_or(QVariantList()); }
    void setGraphSettings(const std::optional<QVariantList> &settings);

    // Sorting; each answers -1, 0 or 1.
    int compareDate(const QVSession &other) const { return compareDesc(other); }
    int compareDesc(const QVSession &other) const;
    int compare(const QVSession &other) const;
    int compareDuration(const QVSession &other) const;
    int compareStartDate(const QVSession &other) const;
    int compareInputType(const QVSession &other) const;
    int sourceScore() const;

    // An opaque image supplied by the application.
    void setStatusIcon(const QVariant &icon);
    QVariant statusIcon() const { return mStatusIcon; }

    uint32_t band() const { return mBand; }
    void setBand(uint32_t band);
    // The FM station (MHz) in band 1, the AM station (kHz) in band 2, else -1.
    float station() const;
    // Stored only within the band's range (FM 87.5-108, AM 530-1710); otherwise ignored.
    void setStation(float station);
    float stationFM() const { return mStation_FM; }
    float stationAM() const { return mStation_AM; }

    // Seconds: the running recording's while recording, else end minus start, else 0.
    double duration() const;
    void setRecordDuration(double seconds);

    QString recurrence() const { return mRecurrence; }
    void setRecurrence(const QString &rule);
    // startDate() minus preProcessTime() seconds; invalid without a start or a pre-processor.
    QDateTime preProcessDate() const;
    // Invalid while the session is not enabled.
    QDateTime endDate() const;
    void setEndDate(const QDateTime &date);
    QDateTime startDate() const;
    void setStartDate(const QDateTime &date);
    QDateTime scheduledEndDate() const { return mScheduledEndDate; }
    void setScheduledEndDate(const QDateTime &date);
    QDateTime scheduledDate() const { return mScheduledDate; }
    void setScheduledDate(const QDateTime &date);
    // The next start and end from the schedule, more than 1 s ahead: an occurrence that is not
    // (one being recorded, or just recorded) gives way to the one after it.
    void updateDates();

    // "com.apple.finder" when none (or a value under 5 characters) is stored.
    QString postProcessorApp() const;
    void setPostProcessorApp(const QString &app);
    QString preProcessorApp() const;
    void setPreProcessorApp(const QString &app);
    QString storedPreProcessorApp() const { return mPreProcessorApp; }
    QString storedPostProcessorApp() const { return mPostProcessorApp; }
    bool postProcessorIsValid() const { return isProcessorValid(mPostProcessor); }
    bool preProcessorIsValid() const { return isProcessorValid(mPreProcessor); }
    bool isProcessorValid(const QString &path) const;
    QString postProcessor() const { return mPostProcessor; }
    void setPostProcessor(const QString &path);
    QString preProcessor() const { return mPreProcessor; }
    void setPreProcessor(const QString &path);
    bool quitPreProcessorOnStop() const { return mQuitPreProcOnStop; }
    void setQuitPreProcessorOnStop(bool v);
    uint32_t preProcessTime() const { return mSecondsBefore; }
    void setPreProcessTime(uint32_t seconds);

    QString eventID() const { return mEventID; }
    void setEventID(const QString &id);
    uint32_t sessionID() const { return mSessionID; }
    void setSessionID(uint32_t id);
    uint32_t creatorType() const { return mCreatorType; }
    void setCreatorType(uint32_t code);
    bool bookmarkable() const { return mBookmarkable; }
    void setBookmarkable(bool v);
    QString saveFilePath() const { return mSaveFilePath; }
    void setSaveFilePath(const QString &path);
    uint32_t status() const { return mStatus; }
    void setStatus(uint32_t status);
    QString fileSuffixType() const { return mFileSuffixType; }
    void setFileSuffixType(const QString &type);
    QString prefix() const { return mPrefix; }
    void setPrefix(const QString &prefix);
    QString sessionDescription() const { return mDescription; }
    void setSessionDescription(const QString &description);

    bool recFromMicAudio() const; // some source is a device
    bool recFromMacAudio() const; // some source is application audio
    // Appends an application-audio source: bundleID null means all applications; devices only
    // when not empty; options only when not null. Nothing happens at 16 sources.
    void addKEXTSource(const QString &bundleID, const QStringList &devices = {},
                       const QVariant &options = {});
    // The same for a process; nothing happens for a null pid.
    void addKEXTSourcePID(const QVariant &pid, const QStringList &devices = {},
                          const QVariant &options = {});

    bool openFile() const { return mOpenFile; }
    void setOpenFile(bool v);
    bool includePrefix() const { return mIncludePrefix; }
    void setIncludePrefix(bool v);
    bool includeAppName() const { return mIncludeAppName; }
    void setIncludeAppName(bool v);
    QString sessionFilePath() const { return mSessionFilePath; }
    void setSessionFilePath(const QString &path);

    QString fileFormatName() const;
    QString fileFormat() const { return mFileFormat; }
    void initRecordSettings();

    QString openWithApp() const { return mOpenWithApp; }
    void setOpenWithApp(const QString &app);
    // The stored gain when supportsGain(), else 0.
    float gain() const;
    void setGain(float gain);
    float storedGain() const { return mGain; }
    bool supportsGain() const;
    bool specifyFileName() const { return mSpecifyFileName; }
    void setSpecifyFileName(bool v);

    QVariantMap splitOptions() const { return mSplitOptions.value_or(QVariantMap()); }
    // Null means the current mode's defaults; values are validated.
    void setSplitOptions(const std::optional<QVariantMap> &options);
    QVariantMap validatedSplitOptions(const QVariantMap &options) const;
    // Split and trim methods as stored: a value no method has is kept, and records as none.
    uint32_t splitMethod() const { return mSplitMethod; }
    void setSplitMethod(uint32_t method);
    std::optional<QVariantMap> prevSplitOptionsForMethod(uint32_t method) const;
    void setPrevSplitOptions(const QMap<uint32_t, QVariantMap> &memory);
    QMap<uint32_t, QVariantMap> prevSplitOptions() const { return mPrevSplitOptions; }
    QVariantMap trimOptions() const { return mTrimOptions.value_or(QVariantMap()); }
    bool hasTrimOptions() const { return mTrimOptions.has_value(); }
    // Null means the current mode's defaults.
    void setTrimOptions(const std::optional<QVariantMap> &options);
    uint32_t trimMethod() const { return mTrimMethod; }
    void setTrimMethod(uint32_t method);

    bool muteMacAudioSources() const { return mMuteMacAudioSources; }
    void setMuteMacAudioSources(bool v);
    bool removeFile() const { return mRemoveFile; }
    void setRemoveFile(bool v);
    bool addToPlaylist() const { return mAddToPlaylist; }
    void setAddToPlaylist(bool v);
    QString playlist() const { return mPlaylist; }
    void setPlaylist(const QString &playlist);
    QString saveLocation() const { return mSaveLocation; }
    void setSaveLocation(const QString &location);

    // The "Device" sources in order; empty unless recFromMicAudio().
    QVariantList sourceDevices() const;
    // Each application-audio source's bundle identifier, or its pid without one.
    QVariantList sourceApps() const;
    // Removes later sources whose identifier an earlier one has.
    void validateSources();
    void addSource(const QVariantMap &source);
    void clearSources();

    bool enabled() const { return mEnabled; }
    // Enabling a session without a schedule plants one (the next full hour, one hour long).
    void setEnabled(bool enabled);

    // --- Class operations ---

    static QVariantMap defaultSplitOptionsForMethod(uint32_t method);
    static QVariantMap defaultTrimOptionsForMethod(uint32_t method);
    // "<Application Support>/Quavix Studio/Sessions": $XDG_DATA_HOME (default ~/.local/share).
    static QString sessionsDirectoryPath();
    // The user's folder of a type, created when missing: 'asup' (Application Support, the XDG
    // data folder) and 'docs' (documents). Null for other types or when it cannot be made.
    static OVLFileRef::Ptr userFileRef(uint32_t folderType);
    // The default save folder: the user's music folder + "Quavix Studio Recordings".
    static QString defaultSaveFilePath();

signals:
    // key changed (the key of a setter, then the keys that depend on it).
    void valueChanged(const QString &key);

protected:
    // Sets the defaults of a new session.
    void init();
    // Writes the keys; recurrence is what "iCalRecurrence" gets (not written when null).
    void encodeKeys(plat::KeyedArchiver &coder, const QString &recurrence) const;
    // The archive root for this object, of its own class.
    virtual QVariant archiveRoot() const;

private:
    void announce(std::initializer_list<QString> keys);
    void refreshStatusIcon();

    bool mIncludeAppName = false;
    bool mIncludePrefix = false;
    bool mOpenFile = false;
    bool mSpecifyFileName = false;
    QString mSessionFilePath;
    QString mDescription;
    QString mPrefix;
    QString mFileSuffixType;
    QString mFileFormat;
    bool mBookmarkable = false;
    uint32_t mCreatorType = 0;
    uint32_t mSecondsBefore = 0;
    QString mPreProcessor;
    QString mPostProcessor;
    bool mQuitPreProcOnStop = false;
    QString mPreProcessorApp;
    QString mPostProcessorApp;
    QString mOpenWithApp;
    uint32_t mSessionID = 0;
    QString mSaveFilePath;
    QString mEventID;
    bool mEnabled = false;
    QDateTime mScheduledDate;
    QDateTime mScheduledEndDate;
    QString mRecurrence;
    QDateTime mStartDate;
    QDateTime mEndDate;
    float mGain = 0;
    uint32_t mTrimMethod = TrimNone;
    std::optional<QVariantMap> mTrimOptions;
    uint32_t mSplitMethod = SplitNone;
    std::optional<QVariantMap> mSplitOptions;
    QMap<uint32_t, QVariantMap> mPrevSplitOptions;
    QString mSaveLocation;
    QString mPlaylist;
    bool mAddToPlaylist = false;
    bool mRemoveFile = false;
    float mStation_FM = 0;
    float mStation_AM = 0;
    uint32_t mBand = 0;
    uint32_t mStatus = 0;
    QVariant mStatusIcon;
    std::optional<QVariantMap> mRecordSettings;
    std::optional<QVariantList> mSources;
    std::optional<QVariantList> mGraphSettings;
    bool mRecordLosslessBacking = false;
    bool mMuteMacAudioSources = false;
    plat::Error mError;
    QByteArray mSaveLocationData;
    double mRecordDuration = 0;
};

// A session as shared with another user: the same archive with the root class
// "QVPackagedSession", whose "iCalRecurrence" carries ":" in front of a non-empty rule.
class QVPackagedSession : public QVSession {
    Q_OBJECT

public:
    QVPackagedSession() = default;
    // A packaged session with the contents of the given one; null when it cannot be archived.
    static std::shared_ptr<QVPackagedSession> initWithSession(const QVSession &session);

    void encodeWithCoder(plat::KeyedArchiver &coder) const override;
    // Reads as a session, then drops one more leading ":" of the recurrence.
    void initWithCoder(plat::KeyedUnarchiver &coder) override;

protected:
    QVariant archiveRoot() const override;
};

// The document class through which opened session files reach the sessions controller.
class QVSessionLauncher {
public:
    // Opens a session file and answers whether it was of use. Main thread.
    using Opener = std::function<bool(const QString &path)>;
    static void setOpener(Opener opener);

    // Hands the path to the opener and answers its answer (false without an opener).
    bool readFromFile(const QString &path, const QString &type) const;
    // The document has no window and is never saved.
    QString windowNibName() const { return {}; }
    QByteArray dataRepresentationOfType(const QString &) const { return {}; }
};
