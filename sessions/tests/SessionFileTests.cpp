/*
 * Tests how recording sessions are written to files and read back, and how damaged, foreign or
 * older archives are treated. Sessions take two routes into the reader: a fully populated one goes
 * through the real writer, while archives put together key by key are read under a session class
 * name to reach states the writer would not produce. Written files are also examined by external
 * tools, so the format is checked independently of the reader. The shared fixture pins the clock,
 * because the next start and end are worked out from a recurrence rule and the current time, and
 * points the data directory at a scratch directory. Environment, clock and launcher callback are
 * process-wide state, which the fixture sets up and undoes around each test.
 */
#include "QVSession.h"
#include "QVSessionFile.h"

#include "SessionTestSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace sessiontest;

namespace {

// The root keys in the order they are written.
const QStringList kKeyOrder{
    "FormatVersion", "SessionID", "Enabled", "IncludeAppName", "IncludePrefix", "OpenFile", "RecordFromMacAudio",
    "RecordFromMicAudio", "Description", "Prefix", "SuffixType", "SaveLocation", "SavePath",
    "SaveLocationFileRefData", "FileFormat", "Bookmarkable", "PreProcTime", "PreProcessor", "PostProcessor",
    "PreProcQuitOnStop", "PreProcApp", "PostProcApp", "iCalScheduledStartDate", "iCalScheduledEndDate",
    "iCalRecurrence", "CreatorType", "Gain", "TrimMethod", "TrimOptions", "SplitMethod", "SplitOptions", "EventID",
    "SpecifyFileName", "OpenWithApp", "Playlist", "RemoveFile", "AddToPlayList", "RadioSharkStationFM",
    "RadioSharkStationAM", "RadioSharkBand", "RecordSettings", "GraphSettings", "Sources", "LosslessBacking",
    "MuteMacAudioSources"};
// Written only when set.
const QStringList kOptionalKeys{"SaveLocationFileRefData", "iCalScheduledStartDate", "iCalScheduledEndDate",
                                "iCalRecurrence", "TrimOptions", "SplitOptions", "RecordSettings",
                                "GraphSettings", "Sources"};

QVariantMap device(const QString &uid) { return {{"InputType", "Device"}, {"AudioDeviceUID", uid}}; }

// An archive put together key by key, read as the class it is mapped to.
struct HandMade {
    // A list of pairs rather than a map, so the keys are encoded in the order a test gives them.
    // The type held by each QVariant decides how its value is encoded.
    std::vector<std::pair<QString, QVariant>> keys;
};

// Builds an archive holding exactly the given keys under the class name "QVSessionHandMade". The
// name means nothing to the session reader until readHandMade maps it to a session class.
QByteArray handMade(const std::vector<std::pair<QString, QVariant>> &keys)
{
    // The static initializer registers the class on the first call and is skipped on later ones.
    // The decoding function returns an empty object because these tests decode the data as a
    // session, not as HandMade.
    static const bool registered = [] {
        plat::KeyedArchiver::registerClass<HandMade>(
            "QVSessionHandMade",
            [](const HandMade &h, plat::KeyedArchiver &c) {
                for (const auto &[k, v] : h.keys) {
                    // The C++ type of the literal picks the encoding, so tests must choose it with
                    // care: 3 is stored as an integer scalar, 3.0f as a float, and "3" falls to
                    // the default branch and is stored as an object. Strings, lists, maps and
                    // dates all take that branch.
                    switch (v.metaType().id()) {
                    case QMetaType::Bool: c.encodeBool(k, v.toBool()); break;
                    case QMetaType::Int: c.encodeInt(k, v.toInt()); break;
                    case QMetaType::LongLong: c.encodeInt64(k, v.toLongLong()); break;
                    case QMetaType::Float: c.encodeFloat(k, v.toFloat()); break;
                    case QMetaType::Double: c.encodeDouble(k, v.toDouble()); break;
                    default: c.encodeObject(k, v);
                    }
                }
            },
            [](plat::KeyedUnarchiver &) { return std::make_shared<HandMade>(); });
        return true;
    }();
    (void)registered;
    return plat::KeyedArchiver::archivedData(plat::KeyedObject::wrap(std::make_shared<HandMade>(HandMade{keys})));
}

// Reads the hand-made archive as if it had been written by the class named in "as". Passing
// "QVPackagedSession" reads it as a packaged session, and passing a name that is no known class
// must give a null pointer.
QVSession::Ptr readHandMade(const std::vector<std::pair<QString, QVariant>> &keys,
                            const QString &as = QStringLiteral("QVSession"))
{
    return QVSession::sessionWithData(handMade(keys), nullptr, {{"QVSessionHandMade", as}});
}

// Runs a Python script on the file, handing it the expected key order as one comma-separated
// argument, and parses the JSON it prints. If the output is not valid JSON the result is an empty
// object, so the caller's later checks fail as well. EXPECT is used because ASSERT cannot return
// from a function that has a result.
QJsonObject inspect(const QString &path)
{
    QByteArray out;
    EXPECT_TRUE(plat::test::runTool("python3", {QV_INSPECT_SESSION, path, kKeyOrder.join(',')}, &out)) << out.data();
    return QJsonDocument::fromJson(out).object();
}

// A value that is not an array gives an empty list, and an element that is not a string gives an
// empty string, so a malformed report shows up as a failed comparison.
QStringList jsonStrings(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &x : v.toArray())
        out.append(x.toString());
    return out;
}

// Gives each test a pinned clock and a private data directory.
class SessionFileTest : public PinnedClock {
protected:
    QString dataHome;
    QByteArray oldDataHome;

    void SetUp() override
    {
        PinnedClock::SetUp();
        // canonicalPath resolves symbolic links, so a path that comes back resolved from a file
        // reference still equals one built from dataHome.
        dataHome = QDir(plat::test::scratchDir()).canonicalPath();
        oldDataHome = qgetenv("XDG_DATA_HOME");
        // The sessions directory is derived from this variable, so it has to be set before a test
        // asks for that directory. Otherwise files would land in the real user's data.
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    }
    void TearDown() override
    {
        qputenv("XDG_DATA_HOME", oldDataHome);
        // The opener is shared by all launchers, and the one set in the launcher test captures
        // that test's local variables by reference. It must not outlive the test.
        QVSessionLauncher::setOpener(nullptr);
        PinnedClock::TearDown();
    }

    // mkpath also succeeds when the directory already exists, so tests may call this repeatedly.
    QString sessionsDir() const
    {
        const QString dir = QVSession::sessionsDirectoryPath();
        EXPECT_TRUE(QDir().mkpath(dir));
        return dir;
    }

    // Creates an empty file in the data directory, or truncates an existing one, and returns its
    // absolute path. The file is closed when f goes out of scope.
    QString touch(const QString &name) const
    {
        const QString p = dataHome + "/" + name;
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return p;
    }

    // A session with every stored field away from its default.
    QVSession::Ptr fullSession()
    {
        auto s = QVSession::create();
        // 26 is 1A in hexadecimal, which is how the number appears in the file name. A value above
        // 9 that needs a letter shows that the name is not decimal.
        s->setSessionID(26);
        s->setEnabled(true);
        // Monday 2 March 2009, 20:00. The rule repeats it in every second week, on Monday and
        // Wednesday, with weeks starting on Sunday.
        s->setScheduledDate(local(2009, 3, 2, 20));
        s->setScheduledEndDate(local(2009, 3, 2, 21, 30));
        s->setRecurrence("FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU");
        s->setIncludeAppName(false);
        s->setIncludePrefix(false);
        s->setOpenFile(false);
        s->setSessionDescription("Morning show");
        s->setPrefix("show-");
        s->setFileSuffixType("DATE AND TIME");
        s->setSaveLocation("Library");
        // The folder is created before the reference to it is made, and reading the file must
        // resolve the reference to the same path.
        const QString folder = dataHome + "/Recordings";
        EXPECT_TRUE(QDir().mkpath(folder));
        s->setSaveLocationFileRef(OVLFileRef::fileRefWithPath(folder));
        s->setBookmarkable(true);
        s->setPreProcessTime(90);
        // An absolute processor path is dropped on reading if the file is gone, so this one has to
        // exist. The relative "post.sh" below is kept without a file.
        s->setPreProcessor(touch("pre.sh"));
        s->setPostProcessor("post.sh");
        s->setQuitPreProcessorOnStop(true);
        s->setPreProcessorApp("org.example.pre");
        s->setPostProcessorApp("org.example.post");
        s->setCreatorType(plat::fourcc("abcd"));
        s->setGain(12.5f);
        s->setTrimMethod(1);
        s->setTrimOptions(QVariantMap{{"silenceLevel", 0.25}, {"silenceDuration", 4.0}});
        // The method is chosen before its options, since options belong to the current method and
        // are remembered per method when it changes.
        s->setSplitMethod(QVSession::SplitByDuration);
        s->setSplitOptions(QVariantMap{{"duration", 90.0}});
        s->setEventID("EV-1");
        s->setSpecifyFileName(true);
        s->setOpenWithApp("org.example.player");
        // setStation stores into the band that is current at the time. Band 2 gets 1000, band 1
        // gets 99.9, and the last switch makes band 2 current again, so station() gives 1000 while
        // stationFM() still gives 99.9. Reordering these calls would put the stations in the wrong
        // bands.
        s->setBand(2);
        s->setStation(1000.0f);
        s->setBand(1);
        s->setStation(99.9f);
        s->setBand(2);
        s->setRecordSettings(QVariantMap{{"fileType", 1095321158},
                                         {"encoderSettings", QVariantMap{{"mSampleRate", 44100.0}, {"bitRate", 128000}}}});
        s->setGraphSettings(QVariantList{QVariantMap{{"type", 1635083896}, {"bypass", false}}});
        s->setSources({device("mic"), QVariantMap{{"InputType", "KEXT"}, {"BundleID", "org.radio"}}});
        s->setRecordLosslessBacking(false);
        s->setMuteMacAudioSources(true);
        return s;
    }
};

TEST_F(SessionFileTest, SessionFileRoundTripsFieldByField)
{
    // Every getter of the session read back is compared with the value fullSession() set. When a
    // stored field is added, it needs a line in both places.
    auto s = fullSession();
    const QString path = sessionsDir() + "/" + QVSessionFile::fileNameForSessionID(s->sessionID());
    // The name is built from the session number: 26 gives "1A", with upper-case letters.
    EXPECT_TRUE(path.endsWith("/Quavix Studio/Sessions/Quavix_1A.qvxs"));
    EXPECT_TRUE(path.startsWith(dataHome));
    plat::Error e;
    ASSERT_TRUE(QVSessionFile::writeSession(*s, path, QVSessionFile::kSessionFileType, &e));

    auto r = QVSessionFile::readSession(path, &e);
    ASSERT_TRUE(r) << e.localizedDescription().toStdString();
    EXPECT_EQ(r->sessionID(), 26u);
    EXPECT_TRUE(r->enabled());
    EXPECT_EQ(show(r->scheduledDate()), show(local(2009, 3, 2, 20)));
    EXPECT_EQ(show(r->scheduledEndDate()), show(local(2009, 3, 2, 21, 30)));
    EXPECT_EQ(r->recurrence(), s->recurrence());
    // These dates are derived from the rule, not stored. Every second week from 2 March gives 2
    // and 4 March, 16 and 18 March, then 30 March. With the clock pinned after 18 March, the next
    // start is 30 March at 20:00. The end keeps the scheduled length of an hour and a half, and
    // the pre-process date lies 90 seconds before the start, at 19:58:30.
    EXPECT_EQ(show(r->startDate()), show(local(2009, 3, 30, 20)));
    EXPECT_EQ(show(r->endDate()), show(local(2009, 3, 30, 21, 30)));
    EXPECT_EQ(show(r->preProcessDate()), show(local(2009, 3, 30, 19, 58, 30)));
    EXPECT_FALSE(r->includeAppName() || r->includePrefix() || r->openFile());
    EXPECT_EQ(r->sessionDescription(), "Morning show");
    EXPECT_EQ(r->prefix(), "show-");
    EXPECT_EQ(r->fileSuffixType(), "DATE AND TIME");
    EXPECT_EQ(r->saveLocation(), "Library");
    ASSERT_TRUE(r->saveLocationFileRef());
    EXPECT_EQ(r->saveLocationFileRef()->path(), dataHome + "/Recordings");
    EXPECT_EQ(r->saveFilePath(), QVSession::defaultSaveFilePath()); // "SavePath" is not read
    EXPECT_TRUE(r->bookmarkable());
    EXPECT_EQ(r->preProcessTime(), 90u);
    EXPECT_EQ(r->preProcessor(), s->preProcessor());
    EXPECT_EQ(r->postProcessor(), "post.sh");
    EXPECT_TRUE(r->quitPreProcessorOnStop());
    EXPECT_EQ(r->preProcessorApp(), "org.example.pre");
    EXPECT_EQ(r->postProcessorApp(), "org.example.post");
    EXPECT_EQ(r->creatorType(), plat::fourcc("abcd"));
    EXPECT_FLOAT_EQ(r->storedGain(), 12.5f);
    EXPECT_EQ(r->trimMethod(), 1u);
    EXPECT_EQ(r->trimOptions().value("silenceDuration").toDouble(), 4.0);
    EXPECT_EQ(r->splitMethod(), 1u);
    EXPECT_EQ(r->splitOptions().value("duration").toDouble(), 90.0);
    EXPECT_EQ(r->eventID(), "EV-1");
    EXPECT_TRUE(r->specifyFileName());
    EXPECT_EQ(r->openWithApp(), "org.example.player");
    EXPECT_EQ(r->band(), 2u);
    EXPECT_FLOAT_EQ(r->station(), 1000.0f);
    EXPECT_FLOAT_EQ(r->stationFM(), 99.9f);
    EXPECT_EQ(r->recordSettings().value("encoderSettings").toMap().value("bitRate").toInt(), 128000);
    EXPECT_EQ(r->recordSettings().value("fileType").toLongLong(), 1095321158);
    EXPECT_EQ(r->graphSettings().size(), 1);
    EXPECT_EQ(r->sources().size(), 2);
    EXPECT_EQ(r->sources().at(0).toMap(), device("mic"));
    EXPECT_FALSE(r->recordLosslessBacking());
    EXPECT_TRUE(r->muteMacAudioSources());
    // The path a session was read from is not recorded in it by readSession, so a caller that
    // needs it must set it.
    EXPECT_TRUE(r->sessionFilePath().isNull());
    // Stored only, never read back.
    EXPECT_TRUE(r->playlist().isEmpty());

    uint32_t type = 0, creator = 0;
    // The type and creator passed to or implied by writeSession are kept with the file and can be
    // asked for without decoding the archive.
    ASSERT_TRUE(QVSessionFile::typeAndCreator(path, &type, &creator));
    EXPECT_EQ(type, QVSessionFile::kSessionFileType);
    EXPECT_EQ(creator, QVSessionFile::kCreator);
}

TEST_F(SessionFileTest, FilesAreKeyedArchivesForOtherReaders)
{
    const QString dir = sessionsDir();
    auto full = fullSession();
    auto plain = QVSession::create();
    plain->setSessionID(3);
    // Only next dates: no options, settings or sources at all.
    auto bare = QVSession::createWithStartTime(local(2009, 3, 21, 9), local(2009, 3, 21, 10));
    bare->setSessionID(4);
    // Three sessions cover the optional keys: one with all of them, a new one with some, and one
    // made from just a start and an end with none.
    for (const auto &s : {full, plain, bare}) {
        const QString path = dir + "/" + QVSessionFile::fileNameForSessionID(s->sessionID());
        ASSERT_TRUE(QVSessionFile::writeSession(*s, path, QVSessionFile::kSessionFileType));

        QByteArray xml;
        // plistutil converts the binary property list to XML, which shows that a general property
        // list reader accepts the file.
        ASSERT_TRUE(plat::test::runTool("plistutil", {"-i", path, "-f", "xml"}, &xml));
        EXPECT_TRUE(xml.contains("<key>$archiver</key>")) << xml.left(300).data();
        EXPECT_TRUE(xml.contains("<string>NSKeyedArchiver</string>"));
        EXPECT_TRUE(xml.contains("<string>QVSession</string>"));
        EXPECT_TRUE(xml.contains("<key>FormatVersion</key>"));

        const QJsonObject j = inspect(path);
        EXPECT_TRUE(j["binary"].toBool());
        EXPECT_EQ(j["archiver"].toString(), "NSKeyedArchiver");
        EXPECT_EQ(j["version"].toInt(), 100000);
        EXPECT_EQ(j["class"].toString(), "QVSession");
        // The archive lists the class and its ancestors, nearest first, as keyed archives do.
        EXPECT_EQ(jsonStrings(j["classes"]), (QStringList{"QVSession", "NSObject"}));
        // Order is checked by the script against kKeyOrder. The comparison of key names further
        // down sorts them and so checks only which keys are present.
        EXPECT_TRUE(j["ordered"].toBool()) << "object values out of the key order";
        const QJsonObject v = j["values"].toObject();
        EXPECT_EQ(v["FormatVersion"].toInt(), 3);
        EXPECT_EQ(v["SessionID"].toInt(), int(s->sessionID()));
        // isNull() is false for a missing key, which would be undefined. This therefore checks
        // that the key is written and holds a null object. The same holds for the other isNull()
        // checks here.
        EXPECT_TRUE(v["FileFormat"].isNull());
        EXPECT_EQ(j["type"].toString(), "qVxS");
        EXPECT_EQ(j["creator"].toString(), "qVxa");

        // Starts from the full key list and removes what the session at hand must not contain, so
        // an unexpected extra key fails as surely as a missing one.
        QStringList want = kKeyOrder;
        if (s == bare) {
            for (const QString &k : kOptionalKeys)
                want.removeAll(k);
            EXPECT_TRUE(v["Description"].isNull());
        } else if (s == plain) {
            // A new session: no alias data, schedule, trim options, record or graph settings.
            for (const char *k : {"SaveLocationFileRefData", "iCalScheduledStartDate", "iCalScheduledEndDate",
                                  "iCalRecurrence", "TrimOptions", "RecordSettings", "GraphSettings"})
                want.removeAll(k);
            // Of the nine optional keys, "SplitOptions" and "Sources" stay in the list: a new
            // session already has both.
            EXPECT_TRUE(v["PreProcApp"].isNull());
            EXPECT_TRUE(v["EventID"].isNull());
        } else {
            EXPECT_EQ(v["iCalRecurrence"].toString(), full->recurrence());
            EXPECT_EQ(v["PreProcApp"].toString(), "org.example.pre");
            // The station is a float, and 99.9f widened to double is about 99.9000015, so an exact
            // comparison with 99.9 would fail.
            EXPECT_NEAR(v["RadioSharkStationFM"].toDouble(), 99.9, 1e-4);
            // Dates as seconds since 1 January 2001 UTC.
            EXPECT_DOUBLE_EQ(v["iCalScheduledStartDate"].toDouble(),
                             QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).secsTo(local(2009, 3, 2, 20)));
        }
        want.sort();
        EXPECT_EQ(jsonStrings(j["keys"]), want);
    }
}

TEST_F(SessionFileTest, ReadingRules)
{
    // An absolute path to a real file, for the case where a processor must survive reading.
    const QString existing = touch("post.sh");
    const QVariantMap settings{{"fileType", 1}};
    // Holds device "a" twice, so that version 3 can show that duplicates are removed and the first
    // order is kept.
    const QVariantList sources{device("a"), device("a"), device("b")};
    // What a new session records from. Seeing it after reading means that the stored "Sources"
    // were ignored or unusable.
    const QVariantList defaultSources{QVariantMap{{"InputType", "KEXT"}, {"BundleID", "AllAudio"}}};
    using Keys = std::vector<std::pair<QString, QVariant>>;
    // One archive and the checks on the session read from it. Some checks capture the test's
    // locals by reference, which holds because the table is used only inside this test.
    struct Case {
        const char *name;
        Keys keys;
        std::function<void(const QVSession &)> check;
    };
    // Each entry stores just the keys its rule needs. For example, split options of 7 bytes must
    // come back as 32768, the smallest size accepted there.
    const std::vector<Case> cases{
        {"no version", {{"Description", "X"}, {"Enabled", true}},
         [](const QVSession &s) {
             // Without a version nothing else is applied: the stored description "X" and the
             // enabled flag are ignored and the values of a new session remain. Version 0 behaves
             // the same way.
             EXPECT_EQ(s.sessionDescription(), "New Session");
             EXPECT_FALSE(s.enabled());
         }},
        {"version 0", {{"FormatVersion", 0}, {"Description", "X"}},
         [](const QVSession &s) { EXPECT_EQ(s.sessionDescription(), "New Session"); }},
        {"version 1",
         {{"FormatVersion", 1}, {"Description", "V1"}, {"RecordSettings", settings}, {"Sources", sources},
          {"LosslessBacking", false}},
         [&](const QVSession &s) {
             // Keys are read according to the version that introduced them. Version 1 covers the
             // description, but the record settings and the lossless flag need version 2 and the
             // sources need version 3, so those three keep their defaults here although they are
             // stored.
             EXPECT_EQ(s.sessionDescription(), "V1");
             EXPECT_FALSE(s.hasRecordSettings());
             EXPECT_EQ(s.sources(), defaultSources);
             EXPECT_TRUE(s.recordLosslessBacking());
         }},
        {"version 2",
         {{"FormatVersion", 2}, {"RecordSettings", settings}, {"Sources", sources}, {"LosslessBacking", false}},
         [&](const QVSession &s) {
             // Version 2 adds the record settings and the lossless flag, while the stored sources
             // are still ignored.
             EXPECT_EQ(s.recordSettings(), settings);
             EXPECT_EQ(s.sources(), defaultSources);
             EXPECT_FALSE(s.recordLosslessBacking());
         }},
        {"version 3", {{"FormatVersion", 3}, {"Sources", sources}},
         [](const QVSession &s) { EXPECT_EQ(s.sources(), (QVariantList{device("a"), device("b")})); }},
        {"fallbacks", {{"FormatVersion", 3}, {"SaveLocation", ""}},
         [](const QVSession &s) {
             // An empty save location counts as missing and is replaced by the default.
             EXPECT_EQ(s.saveLocation(), "HARD DRIVE");
             EXPECT_EQ(s.openWithApp(), "com.apple.QuickTime Player");
             EXPECT_EQ(s.fileSuffixType(), "INCREMENT");
             EXPECT_EQ(s.sessionDescription(), QString()); // a missing object reads as nil
             EXPECT_EQ(s.band(), 0u);
             // Trim and split options always end up set and valid.
             EXPECT_TRUE(s.hasTrimOptions());
             EXPECT_TRUE(s.splitOptions().isEmpty());
         }},
        {"split options validated", {{"FormatVersion", 3}, {"SplitMethod", 2}, {"SplitOptions", QVariantMap{{"bytes", 7}}}},
         [](const QVSession &s) { EXPECT_EQ(s.splitOptions().value("bytes").toLongLong(), 32768); }},
        {"leading colon", {{"FormatVersion", 3}, {"iCalRecurrence", ":FREQ=DAILY"}},
         [](const QVSession &s) { EXPECT_EQ(s.recurrence(), "FREQ=DAILY"); }},
        {"vanished processor",
         {{"FormatVersion", 3}, {"PreProcessor", "/nowhere/pre.sh"}, {"PostProcessor", existing}},
         [&](const QVSession &s) {
             // An absolute path is checked against the disk when read. "/nowhere/pre.sh" does not
             // exist and is cleared, while the file made by touch() stays.
             EXPECT_EQ(s.preProcessor(), "");
             EXPECT_EQ(s.postProcessor(), existing);
         }},
        {"relative processor kept", {{"FormatVersion", 3}, {"PreProcessor", "pre.sh"}},
         [](const QVSession &s) { EXPECT_EQ(s.preProcessor(), "pre.sh"); }},
        // Enabled without dates: the planted full hour, one hour long, and no scheduled dates.
        {"enabled without dates", {{"FormatVersion", 3}, {"Enabled", true}},
         [](const QVSession &s) {
             EXPECT_EQ(show(s.startDate()), show(local(2009, 3, 20, 13)));
             EXPECT_EQ(show(s.endDate()), show(local(2009, 3, 20, 14)));
             EXPECT_FALSE(s.scheduledDate().isValid());
             EXPECT_FALSE(s.scheduledEndDate().isValid());
         }},
        {"enabled with dates",
         {{"FormatVersion", 3}, {"Enabled", true}, {"iCalScheduledStartDate", local(2009, 3, 1, 9)},
          {"iCalScheduledEndDate", local(2009, 3, 1, 10)}, {"iCalRecurrence", "FREQ=DAILY;INTERVAL=3"}},
         [](const QVSession &s) {
             // Every third day from 1 March gives 1, 4, 7, 10, 13, 16, 19 and 22 March. With the
             // clock pinned on 20 March, the next start is the 22nd at 9:00, and the end follows
             // an hour later.
             EXPECT_EQ(show(s.startDate()), show(local(2009, 3, 22, 9)));
             EXPECT_EQ(show(s.endDate()), show(local(2009, 3, 22, 10)));
         }},
        // The tuner only gets stations within their band.
        {"damaged stations",
         {{"FormatVersion", 3}, {"RadioSharkStationFM", qQNaN()},
          {"RadioSharkStationAM", std::numeric_limits<double>::infinity()}, {"RadioSharkBand", 1}},
         [](const QVSession &s) {
             // NaN fails every ordinary range comparison, so a check written as "below minimum or
             // above maximum" would let it through. Both bad values have to end at the lower edge
             // of their band.
             EXPECT_FLOAT_EQ(s.stationFM(), 87.5f);
             EXPECT_FLOAT_EQ(s.stationAM(), 530.0f);
         }},
        {"out-of-range stations",
         {{"FormatVersion", 3}, {"RadioSharkStationFM", 200.0f}, {"RadioSharkStationAM", -1.0f}},
         [](const QVSession &s) {
             // An FM station of 200 lies above the band yet becomes 87.5, the lower edge. Bad
             // values are replaced by a fixed default, not moved to the nearest edge.
             EXPECT_FLOAT_EQ(s.stationFM(), 87.5f);
             EXPECT_FLOAT_EQ(s.stationAM(), 530.0f);
         }},
        {"good stations",
         {{"FormatVersion", 3}, {"RadioSharkStationFM", 100.1f}, {"RadioSharkStationAM", 1710.0f}},
         [](const QVSession &s) {
             // 1710 must still count as inside the AM band, so the upper limit is inclusive.
             EXPECT_FLOAT_EQ(s.stationFM(), 100.1f);
             EXPECT_FLOAT_EQ(s.stationAM(), 1710.0f);
         }},
        {"objects of the wrong kind",
         {{"FormatVersion", 3}, {"Sources", "AllAudio"}, {"SplitOptions", QVariantList{1}},
          {"iCalScheduledStartDate", "tomorrow"}, {"Description", QVariantList{}},
          {"SaveLocationFileRefData", "alias"}},
         [&](const QVSession &s) {
             // An object of the wrong class is treated as absent and the rest of the session is
             // still read. This differs from a scalar stored where an object belongs, which
             // rejects the whole archive.
             EXPECT_EQ(s.sources(), defaultSources);
             EXPECT_TRUE(s.splitOptions().isEmpty());
             EXPECT_FALSE(s.scheduledDate().isValid());
             EXPECT_TRUE(s.sessionDescription().isNull());
             EXPECT_TRUE(s.saveLocationData().isEmpty());
         }},
        {"sources that are not dictionaries", {{"FormatVersion", 3}, {"Sources", QVariantList{1, device("x"), "y"}}},
         [](const QVSession &s) { EXPECT_EQ(s.sources(), QVariantList{device("x")}); }},
    };
    for (const Case &c : cases) {
        // Sets the same time for each case, so the expected dates do not depend on what ran
        // before.
        plat::Clock::setFixedNow(examplesNow());
        auto s = readHandMade(c.keys);
        ASSERT_TRUE(s) << c.name;
        c.check(*s);
        // HasFailure() covers the whole test so far, so the loop stops at the first failing case.
        // The added failure names it, since the checks themselves do not know their case.
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "in case: " << c.name;
            break;
        }
    }
}

TEST_F(SessionFileTest, DamagedAndForeignArchivesGiveNoSession)
{
    plat::Error e;
    EXPECT_FALSE(QVSession::sessionWithData(QByteArray(), &e));
    // The error is looked at after this call, on bytes that are present but are no archive.
    EXPECT_FALSE(QVSession::sessionWithData("not an archive", &e));
    EXPECT_FALSE(e.isNull());
    // A registered class that is not a session, an unknown class, a scalar where an object goes.
    EXPECT_FALSE(QVSession::sessionWithData(plat::KeyedArchiver::archivedData(QVariantMap{{"a", 1}})));
    // The archive itself is sound, but the class name it is mapped to is unknown, so there is
    // nothing to create.
    EXPECT_FALSE(readHandMade({{"FormatVersion", 3}}, "NSSomethingElse"));
    // 5 is encoded as an integer scalar while the description is decoded as an object. The
    // mismatch makes the whole read fail, as does 5.5 for the alias data. The version stored as
    // the string "3" is the reverse: an object where an integer is expected.
    EXPECT_FALSE(readHandMade({{"FormatVersion", 3}, {"Description", 5}}));
    EXPECT_FALSE(readHandMade({{"FormatVersion", 3}, {"SaveLocationFileRefData", 5.5}}));
    EXPECT_FALSE(readHandMade({{"FormatVersion", "3"}}));
    // Within range, a gain or number of the wrong size still reads.
    auto s = readHandMade({{"FormatVersion", 3}, {"Gain", std::numeric_limits<double>::infinity()},
                           {"SessionID", qint64(0x1FFFFFFFF)}});
    ASSERT_TRUE(s);
    // The stored number needs 33 bits. Reading keeps the low 32, so 0x1FFFFFFFF becomes
    // 0xFFFFFFFF.
    EXPECT_EQ(s->sessionID(), 0xFFFFFFFFu);

    // Any bytes: a session or none, never a crash or a hang.
    const QByteArray good = fullSession()->data();
    // Also guards the loop below, where the size is used as a divisor.
    ASSERT_FALSE(good.isEmpty());
    // A fixed seed with this generator gives the same sequence everywhere, so a failing round can
    // be repeated.
    std::mt19937 rng(20090320);
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        QByteArray bad = good;
        // One to eight bytes are overwritten at random positions, and a position may be hit twice.
        const int edits = 1 + int(rng() % 8);
        for (int k = 0; k < edits; ++k)
            bad[int(rng() % uint32_t(bad.size()))] = char(rng());
        // Every fifth round also cuts the data to a random length, from nothing up to one byte
        // short of the whole.
        if (i % 5 == 0)
            bad.truncate(int(rng() % uint32_t(bad.size())));
        if (QVSession::sessionWithData(bad))
            ++read;
    }
    EXPECT_GT(read, 0); // some damage lands on values that still read
}

TEST_F(SessionFileTest, PackagedSessionsCarryTheRuleBehindAColon)
{
    auto s = fullSession();
    // Makes a packaged session from a plain one; its fields, among them the description and the
    // rule, must match the original.
    auto packaged = QVPackagedSession::initWithSession(*s);
    ASSERT_TRUE(packaged);
    EXPECT_EQ(packaged->sessionDescription(), "Morning show");
    const QString path = dataHome + "/shared.qvxp";
    ASSERT_TRUE(QVSessionFile::writeSession(*packaged, path, QVSessionFile::kPackagedSessionFileType));
    EXPECT_EQ(packaged->recurrence(), s->recurrence()); // unchanged by writing

    const QJsonObject j = inspect(path);
    EXPECT_EQ(j["class"].toString(), "QVPackagedSession");
    EXPECT_EQ(jsonStrings(j["classes"]), (QStringList{"QVPackagedSession", "QVSession", "NSObject"}));
    // The colon exists only in the file. The session in memory keeps the bare rule before and
    // after writing, and reading removes the colon again.
    EXPECT_EQ(j["values"].toObject()["iCalRecurrence"].toString(), ":" + s->recurrence());
    EXPECT_EQ(j["type"].toString(), "qVxP");
    EXPECT_EQ(j["creator"].toString(), "qVxa");

    auto back = QVSessionFile::readSession(path);
    ASSERT_TRUE(back);
    // The class name in the archive decides what is created, so the result is a packaged session
    // although readSession returns the base type.
    EXPECT_TRUE(dynamic_cast<QVPackagedSession *>(back.get()));
    EXPECT_EQ(back->recurrence(), s->recurrence());
    // Opening a shared file reads it as a plain session.
    auto plain = QVSessionFile::readSession(path, nullptr, {{"QVPackagedSession", "QVSession"}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(dynamic_cast<QVPackagedSession *>(plain.get()));
    EXPECT_EQ(plain->recurrence(), s->recurrence());
    EXPECT_EQ(show(plain->startDate()), show(s->startDate()));

    // Without a rule there is no "iCalRecurrence"; an empty rule stays empty.
    auto once = QVSession::create();
    auto packagedOnce = QVPackagedSession::initWithSession(*once);
    ASSERT_TRUE(QVSessionFile::writeSession(*packagedOnce, dataHome + "/once.qvxp",
                                            QVSessionFile::kPackagedSessionFileType));
    EXPECT_FALSE(inspect(dataHome + "/once.qvxp")["keys"].toArray().contains(QJsonValue("iCalRecurrence")));
    once->setRecurrence("");
    packagedOnce = QVPackagedSession::initWithSession(*once);
    EXPECT_EQ(QVSession::sessionWithData(packagedOnce->data())->recurrence(), "");
    // A rule stored with two colons loses both on reading a packaged session.
    auto twice = readHandMade({{"FormatVersion", 3}, {"iCalRecurrence", "::FREQ=DAILY"}}, "QVPackagedSession");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->recurrence(), "FREQ=DAILY");

    // Without attributes the extension tells the type.
    const QString bare = touch("bare.qvxp");
    // The file is empty and carries no attributes, so the type can come only from ".qvxp". With an
    // extension that is not known, the call returns false.
    uint32_t type = 0, creator = 0;
    ASSERT_TRUE(QVSessionFile::typeAndCreator(bare, &type, &creator));
    EXPECT_EQ(type, QVSessionFile::kPackagedSessionFileType);
    EXPECT_EQ(creator, QVSessionFile::kCreator);
    EXPECT_FALSE(QVSessionFile::typeAndCreator(touch("other.txt"), &type, &creator));
}

TEST_F(SessionFileTest, CopiesKeepTheGetterDatesAndSplitMemory)
{
    auto s = fullSession();
    s->setSessionFilePath("/somewhere/Quavix_1A.qvxs");
    // The options of 90 seconds have to be in place before this switch, because it is the switch
    // that stores them for the old method.
    s->setSplitMethod(QVSession::SplitBySize); // remembers 90 s for splitting by duration
    // A start set directly (by the calendar or the recorder) differs from the derived one.
    s->setStartDate(local(2009, 3, 25, 6));
    s->setEndDate(local(2009, 3, 25, 7));
    auto c = s->copy();
    ASSERT_TRUE(c);
    EXPECT_EQ(show(c->startDate()), show(local(2009, 3, 25, 6)));
    EXPECT_EQ(show(c->endDate()), show(local(2009, 3, 25, 7)));
    // A copy is not tied to the original's file, so saving it cannot be taken for saving the
    // original.
    EXPECT_TRUE(c->sessionFilePath().isNull());
    ASSERT_TRUE(c->prevSplitOptionsForMethod(QVSession::SplitByDuration));
    EXPECT_EQ(c->prevSplitOptionsForMethod(QVSession::SplitByDuration)->value("duration").toDouble(), 90.0);
    // Switching back restores the remembered options, so the copy carries the memory and not just
    // the current options.
    c->setSplitMethod(QVSession::SplitByDuration);
    EXPECT_EQ(c->splitOptions().value("duration").toDouble(), 90.0);
    EXPECT_EQ(c->sessionDescription(), s->sessionDescription());

    // The dates set directly are not carried over from a disabled session. When the copy is
    // enabled, its start is worked out from the rule again and gives 30 March, not 25 March.
    s->setEnabled(false);
    auto d = s->copy();
    d->setEnabled(true);
    EXPECT_EQ(show(d->startDate()), show(local(2009, 3, 30, 20))); // derived, not copied

    // copy() called through a packaged session must give a packaged session, not a plain one.
    auto p = QVPackagedSession::initWithSession(*s)->copy();
    EXPECT_TRUE(dynamic_cast<QVPackagedSession *>(p.get()));
}

// The agent reads session files with nothing but the core; it must find the same dates.
TEST_F(SessionFileTest, CoreOnlyProgramReadsTheSameDates)
{
    plat::Clock::clearFixedNow(); // the program runs on the real clock
    // Occurrences hours away from now's clock time, so that no start crosses "now" between the
    // program's reading and ours.
    const QDateTime soon = QDateTime::currentDateTime().addSecs(6 * 3600);
    // The full hour within which the time six hours from now falls. At 10:20 this gives 16:00, so
    // starts at this time of day are always more than five hours away.
    const QDateTime hour(soon.date(), QTime(soon.time().hour(), 0), Qt::LocalTime);
    const QString dir = sessionsDir();
    const QString pre = touch("pre.sh");
    QStringList paths;
    // Writes the session under its usual name and records the path. The order of the paths
    // matters, since the program's output is matched to them line by line.
    auto save = [&](const QVSession::Ptr &s) {
        const QString p = dir + "/" + QVSessionFile::fileNameForSessionID(s->sessionID());
        EXPECT_TRUE(QVSessionFile::writeSession(*s, p, QVSessionFile::kSessionFileType));
        paths.append(p);
    };
    // Starts lie up to twenty years back, so both sides must step through many repetitions to
    // reach the next one. The entry with an empty rule is a single event six days ahead.
    const std::vector<std::pair<QDateTime, QString>> schedules{
        {hour.addYears(-3).addDays(-2), "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TH;WKST=SU"},
        {hour.addYears(-20).addSecs(1800), "FREQ=DAILY;INTERVAL=3"},
        {hour.addMonths(-14), "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1FR"},
        {hour.addDays(6), QString()},
        {hour.addYears(-1), "FREQ=YEARLY;INTERVAL=1"},
    };
    uint32_t id = 1;
    for (const auto &[start, rule] : schedules) {
        auto s = QVSession::create();
        s->setSessionID(id++);
        s->setEnabled(true);
        s->setScheduledDate(start);
        s->setScheduledEndDate(start.addSecs(2700));
        s->setRecurrence(rule);
        s->setPreProcessor(pre);
        s->setPreProcessTime(45);
        save(s);
    }
    // A session that is not enabled has no dates, so its line must show a dash in each date
    // column.
    auto disabled = QVSession::create();
    disabled->setSessionID(id++);
    save(disabled);
    // Begins like a binary property list but has no valid content, so it passes a look at the
    // header and fails in decoding.
    const QString junk = dir + "/Quavix_FF.qvxs";
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bplist00 but nothing else");
    }

    QByteArray out;
    plat::test::runTool(QV_SESSION_DATES, paths + QStringList{junk}, &out);
    const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    // One line is expected per file, the broken one included. ASSERT is needed because the loop
    // below indexes into the lines.
    ASSERT_EQ(lines.size(), paths.size() + 1) << out.data();
    // Dates are compared as milliseconds since 1970, which does not depend on time zone or text
    // format. An invalid date becomes a dash.
    auto ms = [](const QDateTime &d) { return d.isValid() ? QString::number(d.toMSecsSinceEpoch()) : QString("-"); };
    int dated = 0;
    for (int i = 0; i < paths.size(); ++i) {
        auto s = QVSessionFile::readSession(paths[i]);
        ASSERT_TRUE(s);
        dated += s->startDate().isValid();
        // Each line holds the path, start, end and pre-process date, separated by tabs. The
        // session is read here afresh from the same file.
        EXPECT_EQ(lines[i], QStringList({paths[i], ms(s->startDate()), ms(s->endDate()), ms(s->preProcessDate())})
                                .join('\t'));
    }
    // Without this the test could pass with both sides printing only dashes. Exactly the five
    // scheduled sessions must have a start, and the disabled one none.
    EXPECT_EQ(dated, int(schedules.size()));
    EXPECT_EQ(lines.last(), junk + "\tunreadable");
}

TEST_F(SessionFileTest, LauncherAnswersWhatTheOpenerAnswers)
{
    QVSessionLauncher launcher;
    EXPECT_FALSE(launcher.readFromFile("/x.qvxs", "qvxs")); // nobody to open it
    QStringList opened;
    for (bool answer : {false, true}) {
        // The answer is captured by value, so each opener keeps its own, while the list is shared
        // by reference and collects the paths from both calls.
        QVSessionLauncher::setOpener([&, answer](const QString &path) {
            opened.append(path);
            return answer;
        });
        EXPECT_EQ(launcher.readFromFile("/x.qvxs", "qvxs"), answer);
    }
    // The opener is called whether it accepts or refuses, once per request and with the path
    // unchanged.
    EXPECT_EQ(opened, (QStringList{"/x.qvxs", "/x.qvxs"}));
    EXPECT_TRUE(launcher.windowNibName().isNull());
    EXPECT_TRUE(launcher.dataRepresentationOfType("qvxs").isNull());
}

} // namespace

// A session file is a user's to replace: a link to something that is no regular file is never
// written through (as root, the link could lead to a device), a link to a regular file is.
TEST_F(SessionFileTest, SavingGoesThroughLinksOnlyToRegularFiles)
{
    auto s = fullSession();
    const QString dir = plat::test::scratchDir();
    // The target of the second link does not exist yet when the link is made, which a symbolic
    // link allows. It is created with old content just below.
    const QString fifo = dir + "/fifo", real = dir + "/real.qvxs";
    ASSERT_TRUE(plat::test::makeFifo(fifo));
    ASSERT_TRUE(QFile::link(fifo, dir + "/toFifo.qvxs"));
    ASSERT_TRUE(QFile::link(real, dir + "/toReal.qvxs"));
    {
        QFile f(real);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }

    // Starts as true, so the later check passes only if writeSession really ran and returned
    // false.
    bool written = true;
    plat::Error e;
    // Opening a FIFO for writing normally blocks until a reader opens it. The call is therefore
    // run under a helper that watches for waiting, and refusing the file must happen without such
    // an open.
    ASSERT_TRUE(plat::test::returnsWithoutWaitingOnFifo(fifo, [&] {
        written = QVSessionFile::writeSession(*s, dir + "/toFifo.qvxs", QVSessionFile::kSessionFileType, &e);
    }));
    EXPECT_FALSE(written);
    // Refusing must also leave the link in place, still pointing to the FIFO, and not replace it
    // with a regular file.
    EXPECT_EQ(QFileInfo(dir + "/toFifo.qvxs").symLinkTarget(), fifo);

    ASSERT_TRUE(QVSessionFile::writeSession(*s, dir + "/toReal.qvxs", QVSessionFile::kSessionFileType, &e));
    // Replacing the file by renaming a new one over this path would turn the link into a regular
    // file. The link has to stay, and the new session must be found at its target.
    EXPECT_TRUE(QFileInfo(dir + "/toReal.qvxs").isSymLink());
    auto r = QVSessionFile::readSession(real, &e);
    ASSERT_TRUE(r) << e.localizedDescription().toStdString();
    EXPECT_EQ(r->sessionID(), s->sessionID());
}
