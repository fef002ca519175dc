/*
 * Holds one recording session's settings, tells listeners when they change, and writes them to and
 * reads them from a keyed archive. A setter stores its field first and then calls announce(),
 * which emits valueChanged for that key and for the values derived from it. The scheduled dates
 * and the recurrence rule feed updateDates(), which derives the next start and end; readers see
 * those only while the session is enabled. Loading starts from init()'s defaults and overlays the
 * archived fields in an order that the setters depend on. Copying a session and converting it to
 * its packaged form both go through the archive, while behaviour left to the host goes through one
 * replaceable extensions object.
 */
#include "QVSession.h"

#include "Clock.h"
#include "LocalizedString.h"
#include "QVSchedule.h"
#include "QVSessionSourceKeys.h"

#include <QDir>
#include <QStandardPaths>

#include <mutex>

namespace {

using namespace QVSessionSourceKeys;

// Serves both as a new session's "open with" application and as the answer when a stored processor
// application is too short to be an identifier.
const QString kFinder = QStringLiteral("com.apple.finder");

// Built on first use, so a session made during static initialisation already finds an object here.
// The slot never holds null: setExtensions() puts a default object in its place, and extensions()
// dereferences it unchecked.
std::shared_ptr<const QVSessionExtensions> &extensionsSlot()
{
    static std::shared_ptr<const QVSessionExtensions> slot = std::make_shared<QVSessionExtensions>();
    return slot;
}

// Keeps a null string apart from an empty one: null becomes an invalid QVariant, while empty stays
// a string. preProcessDate() depends on that difference.
QVariant objectOrNull(const QString &s) { return s.isNull() ? QVariant() : QVariant(s); }

// The type must match exactly. A number in the archive gives a null string here, where
// QVariant::toString() would have turned it into digits.
QString stringFrom(const QVariant &v) { return v.metaType().id() == QMetaType::QString ? v.toString() : QString(); }

// Anything but a valid date gives an invalid QDateTime, which the schedule setters take as "no
// date". The instant is kept and only expressed in local time.
QDateTime dateFrom(const QVariant &v)
{
    return v.metaType().id() == QMetaType::QDateTime && v.toDateTime().isValid() ? v.toDateTime().toLocalTime()
                                                                                 : QDateTime();
}

// A wrong type answers nullopt, not an empty map, so that the option setters can tell "nothing
// stored" from "stored but empty" and use defaults for the first.
std::optional<QVariantMap> mapFrom(const QVariant &v)
{
    if (v.metaType().id() != QMetaType::QVariantMap)
        return std::nullopt;
    return v.toMap();
}

std::optional<QVariantList> listFrom(const QVariant &v)
{
    if (v.metaType().id() != QMetaType::QVariantList)
        return std::nullopt;
    return v.toList();
}

// Reduces a difference to -1, 0 or 1 while it is still 64 bits wide. Narrowing a millisecond
// difference to int first could change its sign.
int sign(qint64 v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The identifier by which two sources are the same: a "KEXT" source's bundle identifier, a
// device's UID, and one shared marker for every source of another type.
struct SourceIdentifier {
    // None means that the source should have an identifier but lacks one; such a source equals
    // nothing, not even another None.
    enum Kind { None, Marker, Value } kind = None;
    QVariant value;

    static SourceIdentifier of(const QVariant &source)
    {
        const QVariantMap m = source.toMap();
        const QString type = m.value(kInputType).toString();
        // A null key means that the type has no identifier of its own, so all such sources share
        // Marker and only the first survives validateSources().
        const QString key = type == kKEXT ? kBundleID : (type == kDevice ? kAudioDeviceUID : QString());
        if (key.isNull())
            return {Marker, {}};
        // A "KEXT" source added by process ID has no bundle identifier, so it ends up as None and
        // is never taken for a duplicate.
        const QVariant v = m.value(key);
        if (!v.isValid() || v.isNull())
            return {};
        return {Value, v};
    }
    bool sameAs(const SourceIdentifier &o) const
    {
        if (kind == None || o.kind == None || kind != o.kind)
            return false;
        return kind == Marker || value == o.value;
    }
};

} // namespace

// Only absolute paths are checked against the file system. Any other text, the empty string
// included, counts as valid.
bool QVSessionExtensions::isProcessorValid(const QVSession &, const QString &path) const
{
    if (!path.startsWith(QLatin1Char('/')))
        return true;
    return OVLFileRef::fileRefWithPath(path) != nullptr;
}

// Each entry is a derived key with the keys it follows. announce() looks only one level deep, so a
// derived value must list every root key it rests on, even those it reaches through another
// derived value. The order here is the order in which the derived keys are emitted.
const std::vector<std::pair<QString, QStringList>> QVSession::kDependentKeys{
    {QStringLiteral("preProcessorIsValid"), {QStringLiteral("preProcessor")}},
    {QStringLiteral("postProcessorIsValid"), {QStringLiteral("postProcessor")}},
    {QStringLiteral("fileNameSample"),
     {QStringLiteral("recordSettings"), QStringLiteral("recFromMicAudio"), QStringLiteral("recFromMacAudio"),
      QStringLiteral("sources"), QStringLiteral("includeAppName"), QStringLiteral("includePrefix"),
      QStringLiteral("prefix"), QStringLiteral("fileSuffixType")}},
    {QStringLiteral("duration"),
     {QStringLiteral("enabled"), QStringLiteral("scheduledDate"), QStringLiteral("scheduledEndDate")}},
    {QStringLiteral("supportsGain"), {QStringLiteral("recFromMicAudio")}},
    {QStringLiteral("gain"), {QStringLiteral("recFromMicAudio")}},
    {QStringLiteral("encoderDescription"), {QStringLiteral("recordSettings")}},
    {QStringLiteral("startDate"),
     {QStringLiteral("enabled"), QStringLiteral("scheduledDate"), QStringLiteral("scheduledEndDate"),
      QStringLiteral("recurrence")}},
};

// Registered when the library is loaded, so that any archive read finds the classes.
static const bool gArchiveClassesRegistered = (QVSession::registerArchiveClasses(), true);

// Plain construction leaves the members at their initialisers. The usual defaults come from
// init(), which create() and initWithCoder() call.
QVSession::QVSession() = default;
QVSession::~QVSession() = default;

// init() runs on the finished object, because it calls setters that emit signals and hands the
// session to the extensions.
QVSession::Ptr QVSession::create()
{
    auto s = std::make_shared<QVSession>();
    s->init();
    return s;
}

// Skips init(), so there is no default source, name or save path. The two dates are stored
// directly and stay in force as long as updateDates() has no pair of scheduled dates to replace
// them with.
QVSession::Ptr QVSession::createWithStartTime(const QDateTime &startTime, const QDateTime &endTime)
{
    auto s = std::make_shared<QVSession>();
    s->mStartDate = startTime;
    s->mEndDate = endTime;
    return s;
}

void QVSession::init()
{
    // The list must be emptied before the default source is added, since addKEXTSource() appends
    // to whatever is there. The null identifier on the next line selects kAllAudio.
    mSources = QVariantList();
    addKEXTSource(QString());
    mIncludeAppName = true;
    mIncludePrefix = true;
    mOpenFile = true;
    mDescription = plat::localizedString(QStringLiteral("New Session"));
    mPrefix = plat::localizedString(QStringLiteral("_recording"));
    mSaveFilePath = defaultSaveFilePath();
    mCreatorType = plat::fourcc("TVOD");
    mSecondsBefore = 60;
    // Empty, not null: preProcessDate() refuses only a null pre-processor, so a new session still
    // gets a pre-process time once it has a start.
    mPreProcessor = QLatin1String("");
    mPostProcessor = QLatin1String("");
    mQuitPreProcOnStop = false;
    mPreProcessorApp = QString();
    mPostProcessorApp = QString();
    mGain = 50.0f;
    mSpecifyFileName = false;
    mPlaylist = QLatin1String("");
    mSaveLocation = QStringLiteral("HARD DRIVE");
    mOpenWithApp = kFinder;
    mFileSuffixType = QStringLiteral("INCREMENT");
    // nullopt asks for the defaults of the split method set at this moment.
    setSplitOptions(std::nullopt);
    mStation_FM = 87.5f;
    mStation_AM = 530.0f;
    mBand = 1;
    setStatus(Idle);
    mRecordLosslessBacking = true;
    // Forgets the options remembered for other split methods, so an object that is initialised
    // again does not bring old ones back.
    mPrevSplitOptions.clear();
    initRecordSettings();
}

// Null restores the built-in behaviour and does not clear the slot. Sessions look the object up at
// each use, so existing ones follow the change at once.
void QVSession::setExtensions(std::shared_ptr<const QVSessionExtensions> extensions)
{
    extensionsSlot() = extensions ? std::move(extensions) : std::make_shared<QVSessionExtensions>();
}

const QVSessionExtensions &QVSession::extensions() { return *extensionsSlot(); }

// Emits the given keys first, then each derived key that depends on one of them, at most once.
// Announcing "scheduledDate" emits scheduledDate, duration and startDate, in that order. Call it
// after the fields are stored, since listeners may read the values back during the signal.
void QVSession::announce(std::initializer_list<QString> keys)
{
    QStringList said;
    for (const QString &k : keys) {
        said.append(k);
        emit valueChanged(k);
    }
    for (const auto &[dependent, on] : kDependentKeys) {
        // A derived key that the caller already named, such as recFromMicAudio's companions in
        // setSources(), must not be emitted a second time.
        if (said.contains(dependent))
            continue;
        // Tests the caller's keys and not the growing list, so a derived key does not set off
        // others.
        for (const QString &k : keys) {
            if (on.contains(k)) {
                said.append(dependent);
                emit valueChanged(dependent);
                break;
            }
        }
    }
}

// Called by setStatus() and setSources(). An updateStatusIcon() may call setStatusIcon(), which
// does not come back here; calling either of those two setters from it would recurse.
void QVSession::refreshStatusIcon()
{
    if (extensions().providesStatusIcon())
        extensions().updateStatusIcon(*this);
}

// --- Archive ---------------------------------------------------------------------------------

void QVSession::registerArchiveClasses()
{
    // data() and sessionWithData() also come through here, in case they run before this unit's
    // static registration. The flag makes repeated and concurrent calls register once.
    static std::once_flag once;
    std::call_once(once, [] {
        plat::KeyedArchiver::registerClass<QVSession>(
            QStringLiteral("QVSession"),
            [](const QVSession &s, plat::KeyedArchiver &c) { s.encodeWithCoder(c); },
            [](plat::KeyedUnarchiver &c) -> std::shared_ptr<QVSession> {
                auto s = std::make_shared<QVSession>();
                s->initWithCoder(c);
                // initWithCoder() returns nothing, so the coder's failure state decides here
                // whether the half-filled object is discarded.
                return c.failed() ? nullptr : s;
            });
        // The last argument records the class's ancestry in the archive. The class names are part
        // of the stored format, so changing one makes existing archives unreadable without a name
        // mapping.
        plat::KeyedArchiver::registerClass<QVPackagedSession>(
            QStringLiteral("QVPackagedSession"),
            [](const QVPackagedSession &s, plat::KeyedArchiver &c) { s.encodeWithCoder(c); },
            [](plat::KeyedUnarchiver &c) -> std::shared_ptr<QVPackagedSession> {
                auto s = std::make_shared<QVPackagedSession>();
                s->initWithCoder(c);
                return c.failed() ? nullptr : s;
            },
            {QStringLiteral("QVSession"), QStringLiteral("NSObject")});
    });
}

void QVSession::encodeWithCoder(plat::KeyedArchiver &coder) const { encodeKeys(coder, mRecurrence); }

// The rule is a parameter and not read from mRecurrence, so that QVPackagedSession can write it in
// a different form while sharing every other key.
void QVSession::encodeKeys(plat::KeyedArchiver &c, const QString &recurrence) const
{
    // initWithCoder() decides by this number which keys to expect, and takes 0 as "no session data
    // here".
    c.encodeInt(QStringLiteral("FormatVersion"), int32_t(kFormatVersion));
    // Unsigned fields are stored as signed 32-bit values with the same bits and cast back on
    // reading: 4294967295 is written as -1 and returns as 4294967295.
    c.encodeInt(QStringLiteral("SessionID"), int32_t(mSessionID));
    c.encodeBool(QStringLiteral("Enabled"), mEnabled);
    c.encodeBool(QStringLiteral("IncludeAppName"), mIncludeAppName);
    c.encodeBool(QStringLiteral("IncludePrefix"), mIncludePrefix);
    c.encodeBool(QStringLiteral("OpenFile"), mOpenFile);
    // These two flags are derived from the sources. initWithCoder() does not read them; it derives
    // them again from the "Sources" list.
    c.encodeBool(QStringLiteral("RecordFromMacAudio"), recFromMacAudio());
    c.encodeBool(QStringLiteral("RecordFromMicAudio"), recFromMicAudio());
    c.encodeObject(QStringLiteral("Description"), objectOrNull(mDescription));
    c.encodeObject(QStringLiteral("Prefix"), objectOrNull(mPrefix));
    c.encodeObject(QStringLiteral("SuffixType"), objectOrNull(mFileSuffixType));
    c.encodeObject(QStringLiteral("SaveLocation"), objectOrNull(mSaveLocation));
    c.encodeObject(QStringLiteral("SavePath"), objectOrNull(mSaveFilePath));
    if (!mSaveLocationData.isEmpty())
        c.encodeData(QStringLiteral("SaveLocationFileRefData"), mSaveLocationData);
    c.encodeObject(QStringLiteral("FileFormat"), QVariant());
    c.encodeBool(QStringLiteral("Bookmarkable"), mBookmarkable);
    c.encodeInt(QStringLiteral("PreProcTime"), int32_t(mSecondsBefore));
    c.encodeObject(QStringLiteral("PreProcessor"), objectOrNull(mPreProcessor));
    c.encodeObject(QStringLiteral("PostProcessor"), objectOrNull(mPostProcessor));
    c.encodeBool(QStringLiteral("PreProcQuitOnStop"), mQuitPreProcOnStop);
    c.encodeObject(QStringLiteral("PreProcApp"), objectOrNull(mPreProcessorApp));
    c.encodeObject(QStringLiteral("PostProcApp"), objectOrNull(mPostProcessorApp));
    // Invalid dates are left out. On reading, the absent key comes back through dateFrom() as an
    // invalid date, so "not scheduled" survives the round trip.
    if (mScheduledDate.isValid())
        c.encodeDate(QStringLiteral("iCalScheduledStartDate"), mScheduledDate);
    if (mScheduledEndDate.isValid())
        c.encodeDate(QStringLiteral("iCalScheduledEndDate"), mScheduledEndDate);
    if (!recurrence.isNull())
        c.encodeString(QStringLiteral("iCalRecurrence"), recurrence);
    c.encodeInt(QStringLiteral("CreatorType"), int32_t(mCreatorType));
    c.encodeFloat(QStringLiteral("Gain"), mGain);
    c.encodeInt(QStringLiteral("TrimMethod"), int32_t(mTrimMethod));
    // Optional members are written only when set, so that an absent value stays distinct from an
    // empty one.
    if (mTrimOptions)
        c.encodeObject(QStringLiteral("TrimOptions"), *mTrimOptions);
    c.encodeInt(QStringLiteral("SplitMethod"), int32_t(mSplitMethod));
    if (mSplitOptions)
        c.encodeObject(QStringLiteral("SplitOptions"), *mSplitOptions);
    c.encodeObject(QStringLiteral("EventID"), objectOrNull(mEventID));
    c.encodeBool(QStringLiteral("SpecifyFileName"), mSpecifyFileName);
    c.encodeObject(QStringLiteral("OpenWithApp"), objectOrNull(mOpenWithApp));
    c.encodeObject(QStringLiteral("Playlist"), objectOrNull(mPlaylist));
    c.encodeBool(QStringLiteral("RemoveFile"), mRemoveFile);
    c.encodeBool(QStringLiteral("AddToPlayList"), mAddToPlaylist);
    c.encodeFloat(QStringLiteral("RadioSharkStationFM"), mStation_FM);
    c.encodeFloat(QStringLiteral("RadioSharkStationAM"), mStation_AM);
    c.encodeInt(QStringLiteral("RadioSharkBand"), int32_t(mBand));
    if (mRecordSettings)
        c.encodeObject(QStringLiteral("RecordSettings"), *mRecordSettings);
    if (mGraphSettings)
        c.encodeObject(QStringLiteral("GraphSettings"), *mGraphSettings);
    if (mSources)
        c.encodeObject(QStringLiteral("Sources"), *mSources);
    c.encodeBool(QStringLiteral("LosslessBacking"), mRecordLosslessBacking);
    c.encodeBool(QStringLiteral("MuteMacAudioSources"), mMuteMacAudioSources);
}

// Reads in a deliberate order: a method before its options, and the schedule dates before the
// rule. Setters are used where a value has derived state to refresh, and plain assignment
// elsewhere.
void QVSession::initWithCoder(plat::KeyedUnarchiver &c)
{
    // Defaults come first, because the early return below and the version checks further down
    // leave whatever is not read at these values.
    init();
    const qint64 version = c.decodeInt64(QStringLiteral("FormatVersion"));
    if (version == 0 || c.failed())
        return;
    auto string = [&c](const char *key) { return stringFrom(c.decodeObject(QLatin1String(key))); };
    auto u32 = [&c](const char *key) { return uint32_t(c.decodeInt64(QLatin1String(key))); };
    auto boolean = [&c](const char *key) { return c.decodeBool(QLatin1String(key)); };

    mSessionID = u32("SessionID");
    // No scheduled date has been read yet, so if this changes the flag, setEnabled() plants a
    // provisional hour. The scheduled dates read further down take its place.
    setEnabled(boolean("Enabled"));
    mIncludeAppName = boolean("IncludeAppName");
    mIncludePrefix = boolean("IncludePrefix");
    mOpenFile = boolean("OpenFile");
    mDescription = string("Description");
    mPrefix = string("Prefix");
    mFileSuffixType = string("SuffixType");
    // Only a missing suffix type gets the default; an empty one is kept. The save location below
    // is stricter and replaces an empty string too.
    if (mFileSuffixType.isNull())
        mFileSuffixType = QStringLiteral("INCREMENT");
    mSaveLocation = string("SaveLocation");
    if (mSaveLocation.isEmpty())
        mSaveLocation = QStringLiteral("HARD DRIVE");
    // Only the raw bytes are restored. They are resolved to a file when saveLocationFileRef() is
    // called, so a volume that is absent now does not stop the session from loading.
    const QVariant alias = c.decodeObject(QStringLiteral("SaveLocationFileRefData"));
    mSaveLocationData = alias.metaType().id() == QMetaType::QByteArray ? alias.toByteArray() : QByteArray();
    mSecondsBefore = u32("PreProcTime");
    mPreProcessor = string("PreProcessor");
    mPostProcessor = string("PostProcessor");
    // A processor file that vanished since saving is dropped.
    for (QString *p : {&mPreProcessor, &mPostProcessor})
        if (p->startsWith(QLatin1Char('/')) && !OVLFileRef::fileRefWithPath(*p))
            *p = QLatin1String("");
    mQuitPreProcOnStop = boolean("PreProcQuitOnStop");
    mPreProcessorApp = string("PreProcApp");
    mPostProcessorApp = string("PostProcApp");
    mCreatorType = u32("CreatorType");
    mBookmarkable = boolean("Bookmarkable");
    mGain = c.decodeFloat(QStringLiteral("Gain"));
    // Setting a method resets its options to that method's defaults, so the stored options have to
    // be applied after it. The same holds for the split pair below, whose options are also
    // validated against the current method.
    setTrimMethod(u32("TrimMethod"));
    setTrimOptions(mapFrom(c.decodeObject(QStringLiteral("TrimOptions"))));
    setSplitMethod(u32("SplitMethod"));
    setSplitOptions(mapFrom(c.decodeObject(QStringLiteral("SplitOptions"))));
    mSpecifyFileName = boolean("SpecifyFileName");
    mEventID = string("EventID");
    // Each of these three setters recalculates the next start and end, at first with a mixture of
    // old and new values. setRecurrence() comes last, so the final result rests on all three
    // stored values.
    setScheduledDate(dateFrom(c.decodeObject(QStringLiteral("iCalScheduledStartDate"))));
    setScheduledEndDate(dateFrom(c.decodeObject(QStringLiteral("iCalScheduledEndDate"))));
    // A packaged session stores its rule with a leading colon. Removing it here lets a plain
    // session read that form too: ":FREQ=DAILY" becomes "FREQ=DAILY".
    QString rule = string("iCalRecurrence");
    if (rule.startsWith(QLatin1Char(':')))
        rule.remove(0, 1);
    setRecurrence(rule);
    mOpenWithApp = string("OpenWithApp");
    // This default for archives without the key differs from the one init() gives to a new
    // session.
    if (mOpenWithApp.isNull())
        mOpenWithApp = QStringLiteral("com.apple.QuickTime Player");
    // The tuner gets only stations within their band; a damaged value keeps the default.
    const float fm = c.decodeFloat(QStringLiteral("RadioSharkStationFM"));
    // A NaN fails both comparisons, so it also leaves the default station in place.
    if (fm >= 87.5f && fm <= 108.0f)
        mStation_FM = fm;
    const float am = c.decodeFloat(QStringLiteral("RadioSharkStationAM"));
    if (am >= 530.0f && am <= 1710.0f)
        mStation_AM = am;
    mBand = u32("RadioSharkBand");
    mMuteMacAudioSources = boolean("MuteMacAudioSources");
    // Archives of version 1 keep what init() set: the extensions' record settings and lossless
    // backing switched on.
    if (version >= 2) {
        if (auto settings = mapFrom(c.decodeObject(QStringLiteral("RecordSettings"))))
            mRecordSettings = settings;
        else
            initRecordSettings();
        mGraphSettings = listFrom(c.decodeObject(QStringLiteral("GraphSettings")));
        mRecordLosslessBacking = boolean("LosslessBacking");
    }
    // Older archives have no source list and keep the single all-audio source from init(). So does
    // a newer one whose list is missing or of the wrong type.
    if (version >= 3) {
        if (auto sources = listFrom(c.decodeObject(QStringLiteral("Sources")))) {
            // Entries that are not maps are removed first, since the rest of the class reads each
            // source as a map. An emptied list is still applied and leaves the session without
            // sources.
            sources->removeIf([](const QVariant &v) { return v.metaType().id() != QMetaType::QVariantMap; });
            setSources(*sources);
        }
    }
}

// QVPackagedSession has its own version, which wraps the object under its own type so that it is
// archived under its own class name.
QVariant QVSession::archiveRoot() const
{
    // Not owned: the archive is made and dropped while this object lives.
    return plat::KeyedObject::wrap(std::shared_ptr<const QVSession>(std::shared_ptr<void>(), this));
}

QByteArray QVSession::data() const
{
    registerArchiveClasses();
    return plat::KeyedArchiver::archivedData(archiveRoot());
}

// Answers null in three cases: empty input, which leaves *error untouched, a decoding failure,
// which passes on the coder's error, and a readable archive whose root is something else.
// classNames maps archived class names to registered ones and must be applied before the root is
// decoded.
QVSession::Ptr QVSession::sessionWithData(const QByteArray &bytes, plat::Error *error,
                                          const QHash<QString, QString> &classNames)
{
    registerArchiveClasses();
    if (bytes.isEmpty())
        return nullptr;
    plat::KeyedUnarchiver u(bytes);
    for (auto it = classNames.begin(); it != classNames.end(); ++it)
        u.setClassName(it.key(), it.value());
    const QVariant root = u.decodeObject(plat::kKeyedArchiveRootKey);
    if (u.failed()) {
        plat::setError(error, u.error());
        return nullptr;
    }
    if (auto s = plat::KeyedObject::from<QVSession>(root))
        return s;
    // A packaged session is registered as a type of its own, so it is asked for separately and
    // returned through the base pointer.
    if (auto p = plat::KeyedObject::from<QVPackagedSession>(root))
        return p;
    plat::setError(error, plat::Error{plat::kCocoaErrorDomain, plat::kCoderReadCorruptError,
                                      {{plat::kLocalizedDescriptionKey,
                                        QStringLiteral("The archive does not hold a session.")}}});
    return nullptr;
}

// Copies through the archive, so the copy has nothing in common with the original and starts
// without its run state: status, error, recorded time, icon and session file path are not
// archived.
QVSession::Ptr QVSession::copy() const
{
    Ptr c = sessionWithData(data());
    if (!c)
        return nullptr;
    // Loading has just calculated dates from the schedule; these calls replace them with the dates
    // the original shows now, which are invalid when it is disabled. The remembered split options
    // are not archived either and are carried over by hand.
    c->setStartDate(startDate());
    c->setEndDate(endDate());
    c->setPrevSplitOptions(mPrevSplitOptions);
    return c;
}

// --- Properties ------------------------------------------------------------------------------

void QVSession::setSaveLocationFileRef(const OVLFileRef::Ptr &ref)
{
    // The reference is stored as alias data and its path goes into the save path, so the two agree
    // after this call. A null reference clears both.
    mSaveLocationData = ref ? ref->aliasData() : QByteArray();
    announce({QStringLiteral("saveLocationFileRef")});
    setSaveFilePath(ref ? ref->path() : QString());
}

OVLFileRef::Ptr QVSession::saveLocationFileRef() const
{
    if (mSaveLocationData.isEmpty())
        return nullptr;
    return OVLFileRef::fileRefWithAliasData(mSaveLocationData);
}

// The status leaves Failed first, so error() already answers none when the "status" signal
// arrives.
void QVSession::clearError()
{
    setStatus(Idle);
    mError = plat::Error();
    announce({QStringLiteral("error")});
}

// The stored error is visible only in the Failed state. Any other status hides it without erasing
// it.
plat::Error QVSession::error() const { return mStatus == Failed ? mError : plat::Error(); }

// A null error clears the stored one but does not change the status; clearError() does both. The
// "error" signal comes last, when status and error are both in place.
void QVSession::setError(const plat::Error &error)
{
    if (!error.isNull())
        setStatus(Failed);
    mError = error;
    announce({QStringLiteral("error")});
}

void QVSession::setRecordLosslessBacking(bool v)
{
    mRecordLosslessBacking = v;
    announce({QStringLiteral("recordLosslessBacking")});
}

void QVSession::setSources(const QVariantList &sources)
{
    mSources = sources;
    // Duplicates go before anything is announced, so listeners never read a list that is about to
    // shrink.
    validateSources();
    // The derived source kinds change with the list, and with them gain and the file name.
    announce({QStringLiteral("sources"), QStringLiteral("recFromMicAudio"), QStringLiteral("recFromMacAudio")});
    refreshStatusIcon();
}

void QVSession::setRecordSettings(const std::optional<QVariantMap> &settings)
{
    mRecordSettings = settings;
    announce({QStringLiteral("recordSettings")});
}

void QVSession::setGraphSettings(const std::optional<QVariantList> &settings)
{
    mGraphSettings = settings;
    announce({QStringLiteral("graphSettings")});
}

// The other comparisons use this as their tie-breaker. Two different sessions with the same
// description are ordered by address, so the result is 0 only for the session itself. That order
// holds within one run and means nothing between runs.
int QVSession::compareDesc(const QVSession &other) const
{
    if (int c = sign(mDescription.compare(other.mDescription)))
        return c;
    if (this == &other)
        return 0;
    return std::less<const QVSession *>()(this, &other) ? -1 : 1;
}

int QVSession::compare(const QVSession &other) const { return sign(mSaveFilePath.compare(other.mSaveFilePath)); }

// Sessions without a duration count as 1,000,000,000 seconds and so sort last: 60 s comes before
// 3600 s, and both before an unscheduled one.
int QVSession::compareDuration(const QVSession &other) const
{
    auto key = [](const QVSession &s) {
        const float d = float(s.duration());
        return d == 0.0f ? 1000000000.0f : d;
    };
    const float a = key(*this), b = key(other);
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    return compareDesc(other);
}

// Sessions with a start come before those without. Disabled sessions have none, so they fall into
// the second group and are ordered by description.
int QVSession::compareStartDate(const QVSession &other) const
{
    const QDateTime a = startDate(), b = other.startDate();
    if (a.isValid() && !b.isValid())
        return -1;
    if (!a.isValid() && b.isValid())
        return 1;
    if (a.isValid()) {
        // The difference runs from b to a, so an earlier a gives a negative number: 10:00 against
        // 10:01 is -60000 ms, hence -1.
        if (int c = sign(b.msecsTo(a)))
            return c;
    }
    return compareDesc(other);
}

int QVSession::compareInputType(const QVSession &other) const
{
    if (int c = sign(sourceScore() - other.sourceScore()))
        return c;
    return compareDesc(other);
}

// The weights make each combination distinct: 0 for neither, 1 for Mac audio, 2 for a device, 3
// for both.
int QVSession::sourceScore() const { return (recFromMacAudio() ? 1 : 0) + (recFromMicAudio() ? 2 : 0); }

void QVSession::setStatusIcon(const QVariant &icon)
{
    mStatusIcon = icon;
    announce({QStringLiteral("statusIcon")});
}

void QVSession::setBand(uint32_t band)
{
    mBand = band;
    announce({QStringLiteral("band")});
}

// Each band keeps its own station, so switching bands and back loses nothing. -1 means that the
// band is neither 1 nor 2.
float QVSession::station() const
{
    if (mBand == 1)
        return mStation_FM;
    if (mBand == 2)
        return mStation_AM;
    return -1.0f;
}

// Stores only a frequency that fits the current band; anything else is dropped without a signal.
// With band 1, 100.1 is stored and 530 is ignored, so set the band first.
void QVSession::setStation(float station)
{
    if (mBand == 1 && station >= 87.5f && station <= 108.0f)
        mStation_FM = station;
    else if (mBand == 2 && station >= 530.0f && station <= 1710.0f)
        mStation_AM = station;
    else
        return;
    announce({QStringLiteral("station")});
}

// While recording this is the time reported through setRecordDuration(); otherwise it is the
// length of the next scheduled run in seconds, or 0 when there is none.
double QVSession::duration() const
{
    if (mStatus == Recording)
        return mRecordDuration;
    const QDateTime start = startDate(), end = endDate();
    if (start.isValid() && end.isValid())
        return double(start.msecsTo(end)) / 1000.0;
    return 0;
}

// Announced as "duration" because that is the value it feeds. Outside the Recording status the
// number is stored, but duration() does not show it.
void QVSession::setRecordDuration(double seconds)
{
    mRecordDuration = seconds;
    announce({QStringLiteral("duration")});
}

void QVSession::setRecurrence(const QString &rule)
{
    mRecurrence = rule;
    updateDates();
    announce({QStringLiteral("recurrence")});
}

// A null pre-processor means no pre-process time, while an empty one still gets it. With a start
// at 09:00:00 and 60 seconds the answer is 08:59:00.
QDateTime QVSession::preProcessDate() const
{
    const QDateTime start = startDate();
    if (!start.isValid() || mPreProcessor.isNull())
        return {};
    // The cast comes before the minus sign, so that the count is negated as a signed number and
    // does not wrap.
    return start.addSecs(-qint64(mSecondsBefore));
}

// Disabling hides the date without erasing it; startDate() does the same. The archive therefore
// needs only the scheduled dates and the flag.
QDateTime QVSession::endDate() const { return mEnabled ? mEndDate : QDateTime(); }

void QVSession::setEndDate(const QDateTime &date)
{
    mEndDate = date;
    announce({QStringLiteral("endDate")});
}

QDateTime QVSession::startDate() const { return mEnabled ? mStartDate : QDateTime(); }

// Sets the next start directly. It lasts until the next updateDates() that has both scheduled
// dates, which overwrites it.
void QVSession::setStartDate(const QDateTime &date)
{
    mStartDate = date;
    announce({QStringLiteral("startDate")});
}

void QVSession::setScheduledEndDate(const QDateTime &date)
{
    mScheduledEndDate = date;
    updateDates();
    announce({QStringLiteral("scheduledEndDate")});
}

void QVSession::setScheduledDate(const QDateTime &date)
{
    mScheduledDate = date;
    updateDates();
    announce({QStringLiteral("scheduledDate")});
}

// Derives the next start and end from the scheduled pair and the rule. It announces both through
// their setters, and its callers announce their own key afterwards.
void QVSession::updateDates()
{
    // Without a complete pair the current dates stay as they are and are not cleared.
    if (!mScheduledDate.isValid() || !mScheduledEndDate.isValid())
        return;
    // The engine still answers an occurrence that began under a minute ago; one that is not
    // ahead is passed over for the next, so that a run shorter than that minute re-arms its
    // series when it ends.
    constexpr int kMaxPassedOccurrences = 4;
    QList<QDateTime> passed;
    // Without a rule this answers the scheduled start itself, even one long past. The check after
    // the loop sorts that case out.
    QDateTime next = QVSchedule::determineNextStartDate(mScheduledDate, mRecurrence);
    // Skips occurrences that are not more than a second ahead. A daily 09:00:00 session that ends
    // after 20 seconds is offered today's 09:00:00 again; that one is excluded and the next query
    // gives tomorrow's. The rule must be non-empty, since a single date has no successor.
    while (!mRecurrence.isEmpty() && next.isValid() && passed.size() < kMaxPassedOccurrences
           && next.toMSecsSinceEpoch() - plat::Clock::nowMSecs() <= 1000) {
        passed << next;
        next = QVSchedule::determineNextStartDate(mScheduledDate, mRecurrence, passed);
    }
    // Checked again because the loop can also end at its cap or not run at all. A one-time session
    // whose start has passed ends in the branch that clears both dates.
    if (next.isValid() && next.toMSecsSinceEpoch() - plat::Clock::nowMSecs() > 1000) {
        setStartDate(next.toLocalTime());
        // The run keeps its length in elapsed time: 09:00 to 10:30 adds 5,400,000 ms to each
        // start. Across a daylight saving change the end may therefore show a different clock
        // time.
        setEndDate(next.toLocalTime().addMSecs(mScheduledDate.msecsTo(mScheduledEndDate)));
    } else {
        setStartDate({});
        setEndDate({});
    }
}

// A null, empty or very short identifier is answered with the Finder's. The stored text is
// unchanged, and the archive writes that text and not this answer.
QString QVSession::postProcessorApp() const
{
    return mPostProcessorApp.size() < 5 ? kFinder : mPostProcessorApp;
}

void QVSession::setPostProcessorApp(const QString &app)
{
    mPostProcessorApp = app;
    announce({QStringLiteral("postProcessorApp")});
}

QString QVSession::preProcessorApp() const { return mPreProcessorApp.size() < 5 ? kFinder : mPreProcessorApp; }

void QVSession::setPreProcessorApp(const QString &app)
{
    mPreProcessorApp = app;
    announce({QStringLiteral("preProcessorApp")});
}

bool QVSession::isProcessorValid(const QString &path) const { return extensions().isProcessorValid(*this, path); }

void QVSession::setPostProcessor(const QString &path)
{
    mPostProcessor = path;
    announce({QStringLiteral("postProcessor")});
}

void QVSession::setPreProcessor(const QString &path)
{
    mPreProcessor = path;
    announce({QStringLiteral("preProcessor")});
}

void QVSession::setQuitPreProcessorOnStop(bool v)
{
    mQuitPreProcOnStop = v;
    announce({QStringLiteral("quitPreProcessorOnStop")});
}

void QVSession::setPreProcessTime(uint32_t seconds)
{
    mSecondsBefore = seconds;
    announce({QStringLiteral("preProcessTime")});
}

void QVSession::setEventID(const QString &id)
{
    mEventID = id;
    announce({QStringLiteral("eventID")});
}

void QVSession::setSessionID(uint32_t id)
{
    mSessionID = id;
    announce({QStringLiteral("sessionID")});
}

void QVSession::setCreatorType(uint32_t code)
{
    mCreatorType = code;
    announce({QStringLiteral("creatorType")});
}

void QVSession::setBookmarkable(bool v)
{
    mBookmarkable = v;
    announce({QStringLiteral("bookmarkable")});
}

void QVSession::setSaveFilePath(const QString &path)
{
    mSaveFilePath = path;
    announce({QStringLiteral("saveFilePath")});
}

// The status also decides what duration() and error() answer, so listeners interested in those
// should watch "status" as well.
void QVSession::setStatus(uint32_t status)
{
    mStatus = status;
    announce({QStringLiteral("status")});
    refreshStatusIcon();
}

void QVSession::setFileSuffixType(const QString &type)
{
    mFileSuffixType = type;
    announce({QStringLiteral("fileSuffixType")});
}

void QVSession::setPrefix(const QString &prefix)
{
    mPrefix = prefix;
    announce({QStringLiteral("prefix")});
}

void QVSession::setSessionDescription(const QString &description)
{
    mDescription = description;
    announce({QStringLiteral("sessionDescription")});
}

// Derived from the list at each call, so there is no flag to keep in step. setSources() announces
// this key for that reason.
bool QVSession::recFromMicAudio() const
{
    for (const QVariant &s : sources())
        if (s.toMap().value(kInputType).toString() == kDevice)
            return true;
    return false;
}

bool QVSession::recFromMacAudio() const
{
    for (const QVariant &s : sources())
        if (s.toMap().value(kInputType).toString() == kKEXT)
            return true;
    return false;
}

// Does nothing when the list is full. A null bundle identifier means all audio, while an empty one
// is stored as given. If the application is already listed, the new entry is dropped as a
// duplicate, and its devices and options with it.
void QVSession::addKEXTSource(const QString &bundleID, const QStringList &devices, const QVariant &options)
{
    if (sources().size() >= kMaxSources)
        return;
    QVariantMap source{{kInputType, kKEXT}, {kBundleID, bundleID.isNull() ? kAllAudio : bundleID}};
    // Left out when empty, so the key's presence means that devices were given.
    if (!devices.isEmpty())
        source.insert(kAudioDeviceUID, QVariantList(devices.begin(), devices.end()));
    if (options.isValid())
        source.insert(kOptions, options);
    addSource(source);
}

// Identifies the application by process instead of bundle. Such entries have no bundle identifier
// and are not checked for duplicates, so adding the same process twice keeps both.
void QVSession::addKEXTSourcePID(const QVariant &pid, const QStringList &devices, const QVariant &options)
{
    if (!pid.isValid() || pid.isNull() || sources().size() >= kMaxSources)
        return;
    QVariantMap source{{kInputType, kKEXT}, {kPID, pid}};
    if (!devices.isEmpty())
        source.insert(kAudioDeviceUID, QVariantList(devices.begin(), devices.end()));
    if (options.isValid())
        source.insert(kOptions, options);
    addSource(source);
}

void QVSession::setOpenFile(bool v)
{
    mOpenFile = v;
    announce({QStringLiteral("openFile")});
}

void QVSession::setIncludePrefix(bool v)
{
    mIncludePrefix = v;
    announce({QStringLiteral("includePrefix")});
}

void QVSession::setIncludeAppName(bool v)
{
    mIncludeAppName = v;
    announce({QStringLiteral("includeAppName")});
}

void QVSession::setSessionFilePath(const QString &path)
{
    mSessionFilePath = path;
    announce({QStringLiteral("sessionFilePath")});
}

QString QVSession::fileFormatName() const { return extensions().fileFormatName(*this); }

void QVSession::initRecordSettings() { extensions().initRecordSettings(*this); }

void QVSession::setOpenWithApp(const QString &app)
{
    mOpenWithApp = app;
    announce({QStringLiteral("openWithApp")});
}

// Answers 0 while gain is unsupported but keeps the stored value, which reappears when a suitable
// source returns. The archive writes the stored value.
float QVSession::gain() const { return supportsGain() ? mGain : 0.0f; }

void QVSession::setGain(float gain)
{
    mGain = gain;
    announce({QStringLiteral("gain")});
}

bool QVSession::supportsGain() const { return extensions().supportsGain(*this); }

void QVSession::setSpecifyFileName(bool v)
{
    mSpecifyFileName = v;
    announce({QStringLiteral("specifyFileName")});
}

// nullopt selects the current method's defaults. Since the result is checked against that method
// too, mSplitMethod has to be right before this is called.
void QVSession::setSplitOptions(const std::optional<QVariantMap> &options)
{
    mSplitOptions = validatedSplitOptions(options ? *options : defaultSplitOptionsForMethod(mSplitMethod));
    announce({QStringLiteral("splitOptions")});
}

// Raises only the size that the current method uses and leaves the other keys alone. A duration of
// 3 becomes 5.0, and 32767 bytes become 32768; a missing or unreadable number also gets the
// minimum.
QVariantMap QVSession::validatedSplitOptions(const QVariantMap &options) const
{
    QVariantMap out = options;
    if (mSplitMethod == SplitByDuration) {
        const QVariant v = options.value(QStringLiteral("duration"));
        bool ok = false;
        const double d = v.toDouble(&ok);
        if (!ok || !(d >= 5.0)) // also catches NaN
            out.insert(QStringLiteral("duration"), 5.0);
    } else if (mSplitMethod == SplitBySize) {
        const QVariant v = options.value(QStringLiteral("bytes"));
        bool ok = false;
        const double b = v.toDouble(&ok);
        if (!ok || !(b > 32767.0))
            out.insert(QStringLiteral("bytes"), QVariant::fromValue(uint32_t(32768)));
    }
    return out;
}

// Remembers the options of the method being left and restores those last used with the new one.
// Going from duration (120 s) to size and back gives 120 s again.
void QVSession::setSplitMethod(uint32_t method)
{
    // Must happen before mSplitMethod changes, or the old options would be filed under the new
    // method.
    if (mSplitOptions)
        mPrevSplitOptions.insert(mSplitMethod, *mSplitOptions);
    mSplitMethod = method;
    announce({QStringLiteral("splitMethod")});
    // nullopt for a method not used before makes setSplitOptions() choose its defaults.
    setSplitOptions(prevSplitOptionsForMethod(method));
}

std::optional<QVariantMap> QVSession::prevSplitOptionsForMethod(uint32_t method) const
{
    auto it = mPrevSplitOptions.constFind(method);
    if (it == mPrevSplitOptions.constEnd())
        return std::nullopt;
    return *it;
}

void QVSession::setPrevSplitOptions(const QMap<uint32_t, QVariantMap> &memory)
{
    mPrevSplitOptions = memory;
    announce({QStringLiteral("prevSplitOptions")});
}

void QVSession::setTrimOptions(const std::optional<QVariantMap> &options)
{
    mTrimOptions = options ? *options : defaultTrimOptionsForMethod(mTrimMethod);
    announce({QStringLiteral("trimOptions")});
}

// Unlike splitting, trimming remembers nothing: each call resets the options, even when the method
// stays the same.
void QVSession::setTrimMethod(uint32_t method)
{
    mTrimMethod = method;
    announce({QStringLiteral("trimMethod")});
    setTrimOptions(defaultTrimOptionsForMethod(method));
}

void QVSession::setMuteMacAudioSources(bool v)
{
    mMuteMacAudioSources = v;
    announce({QStringLiteral("muteMacAudioSources")});
}

void QVSession::setRemoveFile(bool v)
{
    mRemoveFile = v;
    announce({QStringLiteral("removeFile")});
}

void QVSession::setAddToPlaylist(bool v)
{
    mAddToPlaylist = v;
    announce({QStringLiteral("addToPlaylist")});
}

void QVSession::setPlaylist(const QString &playlist)
{
    mPlaylist = playlist;
    announce({QStringLiteral("playlist")});
}

void QVSession::setSaveLocation(const QString &location)
{
    mSaveLocation = location;
    announce({QStringLiteral("saveLocation")});
}

QVariantList QVSession::sourceDevices() const
{
    QVariantList out;
    for (const QVariant &s : sources())
        if (s.toMap().value(kInputType).toString() == kDevice)
            out.append(s);
    return out;
}

// The result can mix bundle identifiers and process IDs, so callers have to look at each entry's
// type. A source that has both is listed by its bundle identifier.
QVariantList QVSession::sourceApps() const
{
    QVariantList out;
    for (const QVariant &s : sources()) {
        const QVariantMap m = s.toMap();
        if (m.value(kInputType).toString() != kKEXT)
            continue;
        if (m.contains(kBundleID))
            out.append(m.value(kBundleID));
        else if (m.contains(kPID))
            out.append(m.value(kPID));
    }
    return out;
}

// Removes later duplicates and keeps the first entry, so the user's order stands: A, B, A becomes
// A, B. It announces nothing; setSources() does that afterwards.
void QVSession::validateSources()
{
    if (!mSources)
        return;
    QVariantList list = *mSources;
    std::vector<SourceIdentifier> ids;
    ids.reserve(size_t(list.size()));
    for (const QVariant &s : list)
        ids.push_back(SourceIdentifier::of(s));
    bool removed = false;
    // Going from the end keeps the list and the identifiers in step, because removing entry i
    // moves only the entries after it, which are already done. Entry 0 has nothing before it to
    // match.
    for (qsizetype i = list.size() - 1; i > 0; --i) {
        for (qsizetype j = 0; j < i; ++j) {
            if (ids[size_t(i)].sameAs(ids[size_t(j)])) {
                list.removeAt(i);
                removed = true;
                break;
            }
        }
    }
    if (removed)
        mSources = list;
}

// Goes through setSources() with the whole list, so an added source gets the same duplicate check,
// signals and icon refresh as a replaced list.
void QVSession::addSource(const QVariantMap &source)
{
    QVariantList list = sources();
    list.append(source);
    setSources(list);
}

void QVSession::clearSources() { setSources(QVariantList()); }

// A call that does not change the flag does nothing, not even recalculating the dates. On a
// change, a session without a scheduled start is given a one-hour slot at the next full hour.
void QVSession::setEnabled(bool enabled)
{
    if (enabled == mEnabled)
        return;
    // Set before the dates, because startDate() and endDate() read it when listeners respond to
    // the signals below.
    mEnabled = enabled;
    if (!mScheduledDate.isValid()) {
        const QDateTime now = plat::Clock::now();
        const QDateTime hour(now.date(), QTime(now.time().hour(), 0), Qt::LocalTime);
        QDateTime start = QVSchedule::dateByAdding(hour, 0, 0, 0, 1);
        // At 14:20 the start is 15:00. Just before 15:00 the lead can fall below
        // kPlantMinimumLeadSeconds, and the start then moves to 16:00.
        if (now.secsTo(start) < kPlantMinimumLeadSeconds)
            start = QVSchedule::dateByAdding(start, 0, 0, 0, 1);
        setScheduledDate(start);
        setScheduledEndDate(QVSchedule::dateByAdding(start, 0, 0, 0, 1));
    }
    // Needed when the dates were already there: time may have passed since they were last
    // calculated, and the next occurrence has to be found again from now.
    updateDates();
    announce({QStringLiteral("enabled")});
}

// --- Class operations ------------------------------------------------------------------------

QVariantMap QVSession::defaultSplitOptionsForMethod(uint32_t method)
{
    switch (method) {
    case SplitByDuration:
        return {{QStringLiteral("duration"), 60.0}};
    case SplitBySize:
        // 1048576 bytes are 1024 * 1024, one "mb". The number is typed as uint32_t, as in
        // validatedSplitOptions(), so both paths store the same kind of value.
        return {{QStringLiteral("bytes"), QVariant::fromValue(uint32_t(1048576))},
                {QStringLiteral("unit"), QStringLiteral("mb")}};
    case SplitAtSilence:
        return {{QStringLiteral("silenceLevel"), QVariant::fromValue(0.0f)},
                {QStringLiteral("silenceDuration"), 2.0}};
    default:
        return {};
    }
}

// The same defaults serve every trim method, hence the unnamed argument.
QVariantMap QVSession::defaultTrimOptionsForMethod(uint32_t)
{
    return {{QStringLiteral("silenceLevel"), QVariant::fromValue(0.0f)}, {QStringLiteral("silenceDuration"), 2.0}};
}

// Knows only the application support folder and answers null for any other code. It creates the
// folder when missing, so even asking for the path can touch the disk.
OVLFileRef::Ptr QVSession::userFileRef(uint32_t folderType)
{
    if (folderType != plat::fourcc("asup"))
        return nullptr;
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (path.isEmpty() || !QDir().mkpath(path))
        return nullptr;
    return OVLFileRef::fileRefWithPath(path);
}

// Null when the support folder cannot be had. Only that parent folder is created on the way; the
// "Sessions" folder itself may not exist yet.
QString QVSession::sessionsDirectoryPath()
{
    const OVLFileRef::Ptr support = userFileRef(plat::fourcc("asup"));
    const QString path = support ? support->path() : QString();
    if (path.isNull())
        return {};
    return path + QStringLiteral("/Quavix Studio/Sessions");
}

// The folder name is localised, so the default depends on the user's language. Nothing is created
// here.
QString QVSession::defaultSaveFilePath()
{
    QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (music.isEmpty())
        music = QDir::homePath() + QStringLiteral("/Music");
    return music + QLatin1Char('/') + plat::localizedString(QStringLiteral("Quavix Studio Recordings"));
}

// --- QVPackagedSession ---------------------------------------------------------------------

std::shared_ptr<QVPackagedSession> QVPackagedSession::initWithSession(const QVSession &session)
{
    const QByteArray bytes = session.data();
    if (bytes.isEmpty())
        return nullptr;
    plat::KeyedUnarchiver u(bytes);
    // The archive names its root "QVSession"; this mapping, set before decoding, makes the reader
    // build a QVPackagedSession from the same keys. The new object takes the archived settings and
    // shares nothing with the source.
    u.setClassName(QStringLiteral("QVSession"), QStringLiteral("QVPackagedSession"));
    const QVariant root = u.decodeObject(plat::kKeyedArchiveRootKey);
    return u.failed() ? nullptr : plat::KeyedObject::from<QVPackagedSession>(root);
}

// Writes "FREQ=DAILY" as ":FREQ=DAILY". An empty or null rule gets no colon, so a session without
// recurrence does not gain a rule consisting of one character.
void QVPackagedSession::encodeWithCoder(plat::KeyedArchiver &coder) const
{
    const QString rule = recurrence();
    encodeKeys(coder, rule.isEmpty() ? rule : QLatin1Char(':') + rule);
}

// The base class has already removed one leading colon, so this acts only on a rule that still
// begins with one. setRecurrence() then recalculates the dates from the shortened rule.
void QVPackagedSession::initWithCoder(plat::KeyedUnarchiver &coder)
{
    QVSession::initWithCoder(coder);
    const QString rule = recurrence();
    if (rule.startsWith(QLatin1Char(':')))
        setRecurrence(rule.mid(1));
}

QVariant QVPackagedSession::archiveRoot() const
{
    return plat::KeyedObject::wrap(
        std::shared_ptr<const QVPackagedSession>(std::shared_ptr<void>(), this));
}

// --- QVSessionLauncher -----------------------------------------------------------------------

namespace {
// Empty until setOpener() is called, which is why readFromFile() tests it before calling.
QVSessionLauncher::Opener &openerSlot()
{
    static QVSessionLauncher::Opener opener;
    return opener;
}
} // namespace

void QVSessionLauncher::setOpener(Opener opener) { openerSlot() = std::move(opener); }

// The second argument, the file's type, is ignored. Without an opener the answer is false, the
// same as when the opener fails.
bool QVSessionLauncher::readFromFile(const QString &path, const QString &) const
{
    // A file the opener could not use is a failure the platform reports.
    const Opener &open = openerSlot();
    return open ? open(path) : false;
}
