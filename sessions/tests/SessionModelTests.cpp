/*
 * Checks the recording session model through its public setters and getters: defaults, scheduling,
 * sources, split and trim options, station, ordering, status and change signals, then the file
 * reference and array helpers. The session tests run on a pinned clock, so date expectations are
 * fixed values worked out from examplesNow() or from a time pinned in the test. Most tests are
 * tables whose rows run on one session, so a row can start from the state the row before it left.
 * Session extensions are shared by all sessions, which is why the fixture removes them after each
 * test.
 */
#include "OVLArray.h"
#include "QVSession.h"

#include "SessionTestSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <set>

using namespace sessiontest;

namespace {

// Fixture for the session tests. It adds to the pinned clock only the removal of extensions, so a
// test that installs some need not clean up itself, even when an ASSERT ends it early.
class SessionModelTest : public PinnedClock {
protected:
    void TearDown() override
    {
        // Extensions are set through a static call and outlive the session that used them. Left in
        // place, they would change gain and processor validity in whichever test runs next.
        QVSession::setExtensions(nullptr);
        PinnedClock::TearDown();
    }
};

// Builds the exact map the model stores for an application source. The tests compare whole maps,
// so an extra or missing key here would break the equality checks.
QVariantMap kext(const QString &bundle) { return {{"InputType", "KEXT"}, {"BundleID", bundle}}; }
QVariantMap device(const QString &uid) { return {{"InputType", "Device"}, {"AudioDeviceUID", uid}}; }

// Collects the keys a session announces.
struct KeyRecorder {
    std::vector<QString> keys;
    QMetaObject::Connection c;
    explicit KeyRecorder(QVSession &s)
    {
        // The lambda holds this recorder's address, so a recorder must stay where it was built; a
        // copy would not receive the keys.
        c = QObject::connect(&s, &QVSession::valueChanged, [this](const QString &k) { keys.push_back(k); });
    }
    // Disconnecting here lets the session outlive the recorder without a later signal writing into
    // a destroyed vector.
    ~KeyRecorder() { QObject::disconnect(c); }
    // Returns the keys since the last call and starts afresh. The set drops order and repeats, so
    // tests built on it pin down which keys are announced, not how often or in what sequence.
    std::set<QString> take()
    {
        std::set<QString> out(keys.begin(), keys.end());
        keys.clear();
        return out;
    }
};

TEST_F(SessionModelTest, NewSessionDefaults)
{
    auto s = QVSession::create();
    EXPECT_EQ(s->sources(), (QVariantList{kext("AllAudio")}));
    EXPECT_EQ(s->status(), 0u);
    EXPECT_EQ(s->splitMethod(), 0u);
    EXPECT_TRUE(s->splitOptions().isEmpty());
    EXPECT_FALSE(s->hasTrimOptions());
    EXPECT_EQ(s->band(), 1u);
    EXPECT_FLOAT_EQ(s->station(), 87.5f);
    EXPECT_FLOAT_EQ(s->stationAM(), 530.0f);
    EXPECT_TRUE(s->includeAppName() && s->includePrefix() && s->openFile() && s->recordLosslessBacking());
    EXPECT_FALSE(s->enabled() || s->specifyFileName() || s->bookmarkable());
    EXPECT_EQ(s->sessionDescription(), "New Session");
    EXPECT_EQ(s->prefix(), "_recording");
    EXPECT_EQ(s->fileSuffixType(), "INCREMENT");
    EXPECT_EQ(s->saveLocation(), "HARD DRIVE");
    EXPECT_EQ(s->openWithApp(), "com.apple.finder");
    EXPECT_TRUE(s->saveFilePath().endsWith("/Quavix Studio Recordings"));
    EXPECT_EQ(s->creatorType(), plat::fourcc("TVOD"));
    EXPECT_EQ(s->preProcessTime(), 60u);
    EXPECT_FLOAT_EQ(s->storedGain(), 50.0f);
    EXPECT_FALSE(s->startDate().isValid());
    EXPECT_FALSE(s->preProcessDate().isValid());

    // Enabling is enough to obtain a start date; nothing was scheduled by hand. The pre-process
    // date then follows from it, 60 seconds earlier, by the default preProcessTime checked above.
    s->setEnabled(true);
    ASSERT_TRUE(s->startDate().isValid());
    EXPECT_EQ(s->preProcessDate(), s->startDate().addSecs(-60));

    // This factory leaves the sources empty and the description null, unlike create(), which fills
    // in AllAudio and "New Session". The two dates passed in stay hidden until the session is
    // enabled.
    auto bare = QVSession::createWithStartTime(local(2009, 3, 21, 9), local(2009, 3, 21, 10));
    EXPECT_TRUE(bare->sources().isEmpty());
    EXPECT_TRUE(bare->sessionDescription().isNull());
    EXPECT_FALSE(bare->startDate().isValid()); // not enabled
}

// The planted start is the next full hour if that is at least 300 seconds away, otherwise the hour
// after. At 10:56 only 240 seconds remain until 11:00, so 12:00 is taken; at 10:54 there are 360,
// so 11:00 stands. At 23:58 midnight is too close and the start rolls over to 01:00 on the next
// day.
TEST_F(SessionModelTest, EnablingPlantsTheNextFullHourWithEnoughLead)
{
    const std::vector<std::tuple<QDateTime, QDateTime>> cases{
        {local(2009, 3, 20, 10, 56), local(2009, 3, 20, 12)},
        {local(2009, 3, 20, 10, 54), local(2009, 3, 20, 11)},
        {local(2009, 3, 20, 10, 55, 0), local(2009, 3, 20, 11)}, // exactly 300 s is enough
        {local(2009, 3, 20, 23, 58), local(2009, 3, 21, 1)},
    };
    for (const auto &[now, start] : cases) {
        // The clock has to be pinned before the session is enabled, because the start is computed
        // from the time at that moment.
        pin(now);
        auto s = QVSession::create();
        s->setEnabled(true);
        EXPECT_EQ(show(s->scheduledDate()), show(start)) << show(now);
        EXPECT_EQ(show(s->startDate()), show(start));
        EXPECT_EQ(show(s->endDate()), show(start.addSecs(3600)));
        EXPECT_DOUBLE_EQ(s->duration(), 3600.0);
        // Disabling hides the dates; enabling again keeps the planted schedule.
        s->setEnabled(false);
        EXPECT_FALSE(s->startDate().isValid());
        EXPECT_DOUBLE_EQ(s->duration(), 0.0);
        // Moving the clock shows that the old schedule is kept and not computed again. In the
        // 10:55 row the time becomes 10:56, where a fresh plan would give 12:00, yet 11:00 is
        // still expected.
        pin(now.addSecs(60));
        s->setEnabled(true);
        EXPECT_EQ(show(s->startDate()), show(start));
    }
}

// Without a recurrence, a start one second ahead or in the past yields neither a start nor an end
// date, while two seconds ahead is kept. The end date disappears together with the start, even
// though the scheduled end is still an hour away.
TEST_F(SessionModelTest, NextStartCloserThanOneSecondIsDropped)
{
    auto s = QVSession::create();
    s->setEnabled(true);
    for (auto [lead, kept] : {std::pair{1, false}, {2, true}, {-30, false}}) {
        // The session is reused, so both dates are set again in each round. The end is the same
        // every time, which leaves the lead of the start as the only thing that varies.
        s->setScheduledEndDate(examplesNow().addSecs(3600));
        s->setScheduledDate(examplesNow().addSecs(lead));
        EXPECT_EQ(s->startDate().isValid(), kept) << lead;
        EXPECT_EQ(s->endDate().isValid(), kept) << lead;
    }
    // A recurrence moves the next start on and keeps the scheduled length.
    s->setScheduledDate(local(2009, 3, 1, 9));
    s->setScheduledEndDate(local(2009, 3, 1, 9, 30));
    // Counting from 1 March in steps of three days gives 4, 7, 10, 13, 16, 19 and 22 March. The
    // 22nd is the first one still ahead of the pinned time, and the 30-minute length moves along
    // with it.
    s->setRecurrence("FREQ=DAILY;INTERVAL=3");
    EXPECT_EQ(show(s->startDate()), show(local(2009, 3, 22, 9)));
    EXPECT_EQ(show(s->endDate()), show(local(2009, 3, 22, 9, 30)));
    // An hourly rule gives no next start at all, and the session does not fall back to the plain
    // scheduled date.
    s->setRecurrence("FREQ=HOURLY");
    EXPECT_FALSE(s->startDate().isValid());
}

// A recurring run shorter than a minute ends while its occurrence still counts as current: the
// next start is the occurrence after it, not none.
TEST_F(SessionModelTest, AShortRecurringRunLeavesTheNextOccurrence)
{
    // Each run lasts 20 seconds, so one begun 30 or 59 seconds ago is already over. The expected
    // date is one step of the rule after the first start: two days for INTERVAL=2, a week for
    // BYDAY=FR. COUNT=1 has no second occurrence, hence no date. In the last row the run starts
    // right now, which is too close to count as next, so tomorrow's is expected.
    const struct {
        const char *rule;
        int startedSecondsAgo;
        QDateTime next; // invalid: none
    } cases[] = {
        {"FREQ=DAILY;INTERVAL=1", 30, examplesNow().addSecs(-30).addDays(1)},
        {"FREQ=DAILY;INTERVAL=2", 59, examplesNow().addSecs(-59).addDays(2)},
        {"FREQ=WEEKLY;INTERVAL=1;BYDAY=FR", 30, examplesNow().addSecs(-30).addDays(7)},
        {"FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=20", 30, examplesNow().addSecs(-30).addMonths(1)},
        {"FREQ=DAILY;INTERVAL=1;COUNT=1", 30, {}},
        {"FREQ=DAILY;INTERVAL=1", 0, examplesNow().addDays(1)},
    };
    for (const auto &c : cases) {
        auto s = QVSession::create();
        s->setEnabled(true);
        const QDateTime first = examplesNow().addSecs(-c.startedSecondsAgo);
        s->setScheduledDate(first);
        s->setScheduledEndDate(first.addSecs(20));
        s->setRecurrence(c.rule);
        EXPECT_EQ(show(s->startDate()), show(c.next)) << c.rule << " " << c.startedSecondsAgo;
        // With no next occurrence there is no end to derive, so the end is checked only for rows
        // that expect a date.
        if (c.next.isValid()) {
            EXPECT_EQ(show(s->endDate()), show(c.next.addSecs(20))) << c.rule;
        }
    }
}

// What counts as a duplicate depends on the kind of source: applications match by bundle ID and
// devices by UID, while a second radio is dropped even under another name. The first of the
// duplicates stays and the order is kept.
TEST_F(SessionModelTest, SourcesAreDeduplicated)
{
    const QVariantMap radioA{{"InputType", "Radio"}, {"Name", "a"}};
    const QVariantMap radioB{{"InputType", "Radio"}, {"Name", "b"}};
    // Entries without the identifying key, here a KEXT source with only a PID and a device with no
    // UID, are never merged, even when they are identical.
    const QVariantMap byPid{{"InputType", "KEXT"}, {"PID", 42}};
    const QVariantMap noUid{{"InputType", "Device"}};
    const std::vector<std::pair<QVariantList, QVariantList>> cases{
        {{kext("a"), kext("b"), kext("a")}, {kext("a"), kext("b")}},
        {{radioA, kext("x"), radioB}, {radioA, kext("x")}},
        {{byPid, byPid, kext("x")}, {byPid, byPid, kext("x")}},
        {{device("mic"), device("mic"), device("line")}, {device("mic"), device("line")}},
        {{noUid, noUid}, {noUid, noUid}},
    };
    auto s = QVSession::create();
    for (const auto &[in, out] : cases) {
        s->setSources(in);
        EXPECT_EQ(s->sources(), out);
    }

    // The twenty bundle IDs all differ, so deduplication removes none of them and the final size
    // shows the kMaxSources limit alone. Additions beyond it are ignored.
    s->clearSources();
    for (int i = 0; i < 20; ++i)
        s->addKEXTSource(QStringLiteral("app%1").arg(i));
    EXPECT_EQ(s->sources().size(), QVSession::kMaxSources);
    s->clearSources();
    // An invalid PID adds nothing, so no source without an identity is created.
    s->addKEXTSourcePID(QVariant());
    EXPECT_TRUE(s->sources().isEmpty());
    s->addKEXTSourcePID(7, {"sink"}, QVariantMap{{"Gain", 1.0}});
    s->addKEXTSource("org.app");
    s->addSource(device("mic"));
    // The device list and the options given with a PID are stored inside the source map, under
    // AudioDeviceUID and Options.
    EXPECT_EQ(s->sources().at(0).toMap(),
              (QVariantMap{{"InputType", "KEXT"}, {"PID", 7}, {"AudioDeviceUID", QVariantList{"sink"}},
                           {"Options", QVariantMap{{"Gain", 1.0}}}}));
    // Applications are listed by whichever identity they were added with, so the list can mix PIDs
    // and bundle IDs.
    EXPECT_EQ(s->sourceApps(), (QVariantList{7, "org.app"}));
    EXPECT_EQ(s->sourceDevices(), (QVariantList{device("mic")}));
    // Two applications and one device score 3, while a device alone scores 2 further down. The
    // second application therefore adds nothing to the score.
    EXPECT_EQ(s->sourceScore(), 3);
    s->setSources({device("mic")});
    EXPECT_TRUE(s->sourceApps().isEmpty());
    EXPECT_EQ(s->sourceScore(), 2);
}

TEST_F(SessionModelTest, SplitAndTrimOptions)
{
    auto s = QVSession::create();
    s->setSplitMethod(QVSession::SplitByDuration);
    EXPECT_EQ(s->splitOptions().value("duration").toDouble(), 60.0);
    // Durations below 5, missing, not numeric or NaN all become the minimum of 5, not the default
    // of 60. Larger values pass unchanged.
    const std::vector<std::pair<QVariantMap, double>> durations{
        {{{"duration", 2}}, 5.0}, {{}, 5.0}, {{{"duration", "abc"}}, 5.0}, {{{"duration", qQNaN()}}, 5.0},
        {{{"duration", 5.0}}, 5.0}, {{{"duration", 90.0}}, 90.0}};
    for (const auto &[options, want] : durations) {
        s->setSplitOptions(options);
        EXPECT_EQ(s->splitOptions().value("duration").toDouble(), want);
    }
    s->setSplitMethod(QVSession::SplitBySize);
    // The default is 1024 * 1024 bytes, in keeping with the unit "mb".
    EXPECT_EQ(s->splitOptions().value("bytes").toLongLong(), 1048576);
    EXPECT_EQ(s->splitOptions().value("unit").toString(), "mb");
    // Sizes have a floor of 32768 bytes: 32767, a negative number and a missing value are raised
    // to it, and 32768 itself is accepted.
    for (const auto &[options, want] : std::vector<std::pair<QVariantMap, qint64>>{
             {{}, 32768}, {{{"bytes", 32767}}, 32768}, {{{"bytes", -5}}, 32768}, {{{"bytes", 32768}}, 32768},
             {{{"bytes", 100000}}, 100000}}) {
        s->setSplitOptions(options);
        EXPECT_EQ(s->splitOptions().value("bytes").toLongLong(), want);
    }
    // Each mode remembers its last options.
    s->setSplitMethod(QVSession::SplitByDuration);
    s->setSplitOptions(QVariantMap{{"duration", 90.0}});
    s->setSplitMethod(QVSession::SplitBySize);
    s->setSplitMethod(QVSession::SplitByDuration);
    EXPECT_EQ(s->splitOptions().value("duration").toDouble(), 90.0);
    s->setSplitMethod(QVSession::SplitAtSilence);
    EXPECT_EQ(s->splitOptions(), QVSession::defaultSplitOptionsForMethod(QVSession::SplitAtSilence));
    // Choosing a method number that has no options of its own leaves an empty map, not the options
    // of the previous method.
    s->setSplitMethod(17);
    EXPECT_TRUE(s->splitOptions().isEmpty());

    s->setTrimMethod(2);
    EXPECT_EQ(s->trimOptions(), QVSession::defaultTrimOptionsForMethod(2));
    EXPECT_EQ(s->trimOptions().value("silenceDuration").toDouble(), 2.0);
    s->setTrimOptions(QVariantMap{{"silenceLevel", 0.1}});
    EXPECT_EQ(s->trimOptions().value("silenceLevel").toDouble(), 0.1);
    // Passing no value discards the custom silenceLevel and brings back the defaults of the
    // current trim method.
    s->setTrimOptions(std::nullopt);
    EXPECT_EQ(s->trimOptions(), QVSession::defaultTrimOptionsForMethod(2));
}

TEST_F(SessionModelTest, StationsStayInTheirBand)
{
    auto s = QVSession::create();
    // A value outside the band is ignored and the previous station stays; it is not moved to the
    // nearest limit. 120.0 leaves 87.5 where clamping would give 108.0, and 529.0 leaves 1710.0
    // where it would give 530.0. Rows depend on the ones before them, so reordering them changes
    // the expected values. NaN and infinity are ignored too.
    const std::vector<std::tuple<uint32_t, float, float>> cases{
        {1, 120.0f, 87.5f}, {1, 87.4f, 87.5f}, {1, 108.0f, 108.0f}, {1, qQNaN(), 108.0f}, {1, 95.3f, 95.3f},
        {2, 1710.0f, 1710.0f}, {2, 1711.0f, 1710.0f}, {2, 529.0f, 1710.0f}, {2, 600.0f, 600.0f},
        {2, std::numeric_limits<float>::infinity(), 600.0f}};
    for (const auto &[band, set, want] : cases) {
        s->setBand(band);
        s->setStation(set);
        EXPECT_FLOAT_EQ(s->station(), want) << band << " " << set;
    }
    // Band 0 has no station: reading answers -1 and setting does nothing, so the FM station keeps
    // its last valid value of 95.3.
    s->setBand(0);
    s->setStation(95.0f);
    EXPECT_FLOAT_EQ(s->station(), -1.0f);
    EXPECT_FLOAT_EQ(s->stationFM(), 95.3f);
}

TEST_F(SessionModelTest, Comparisons)
{
    auto a = QVSession::create(), b = QVSession::create();
    EXPECT_EQ(a->compareDesc(*a), 0);
    EXPECT_EQ(a->compareDesc(*b), -b->compareDesc(*a)); // equal names still order
    EXPECT_NE(a->compareDesc(*b), 0);
    a->setSessionDescription("Alpha");
    b->setSessionDescription("Beta");
    // Once the names differ they decide the order, and compareDate agrees with them while neither
    // session is enabled and so has no dates.
    EXPECT_EQ(a->compareDesc(*b), -1);
    EXPECT_EQ(a->compareDate(*b), -1);

    // A 30-minute session before one without dates.
    b->setEnabled(true);
    b->setScheduledDate(local(2009, 3, 21, 9));
    b->setScheduledEndDate(local(2009, 3, 21, 9, 30));
    // A session without dates sorts after one with a duration. Its duration reads as 0, so a plain
    // numeric comparison would put it first.
    EXPECT_EQ(b->compareDuration(*a), -1);
    EXPECT_EQ(a->compareDuration(*b), 1);
    EXPECT_EQ(b->compareStartDate(*a), -1);
    a->setEnabled(true);
    a->setScheduledEndDate(local(2009, 3, 22, 10));
    a->setScheduledDate(local(2009, 3, 22, 9));
    EXPECT_EQ(b->compareStartDate(*a), -1);
    EXPECT_EQ(a->compareStartDate(*b), 1);
    // Both sessions now have dates, so the actual lengths decide: 30 minutes comes before one
    // hour.
    EXPECT_EQ(b->compareDuration(*a), -1);

    a->setSources({device("mic")});
    EXPECT_EQ(b->compareInputType(*a), -1); // 1 (application audio) before 2 (device)
    a->setSaveFilePath("/b");
    b->setSaveFilePath("/a");
    // The general comparison puts a after b although "Alpha" sorts before "Beta", so the name does
    // not have the first say here.
    EXPECT_EQ(a->compare(*b), 1);
}

TEST_F(SessionModelTest, StatusErrorAndProcessors)
{
    auto s = QVSession::create();
    // Setting an error also moves the session to Failed. Going to Idle only hides the error, which
    // is why it is back when the status returns to Failed; clearError resets the status and
    // forgets the error for good.
    s->setError(plat::Error::status(-43));
    EXPECT_EQ(s->status(), QVSession::Failed);
    EXPECT_EQ(s->error().code, -43);
    s->setStatus(QVSession::Idle);
    EXPECT_TRUE(s->error().isNull()); // only a failed session answers its error
    s->setStatus(QVSession::Failed);
    EXPECT_EQ(s->error().code, -43);
    s->clearError();
    EXPECT_EQ(s->status(), QVSession::Idle);
    s->setStatus(QVSession::Failed);
    EXPECT_TRUE(s->error().isNull());

    const QString dir = plat::test::scratchDir();
    const QString file = dir + "/pre.sh";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // Only an absolute path to a file that does not exist is invalid. Null, empty and relative
    // paths pass, and for an existing file an empty one is enough.
    for (const auto &[path, valid] : std::vector<std::pair<QString, bool>>{
             {"", true}, {"relative/file", true}, {file, true}, {dir + "/missing", false}, {QString(), true}}) {
        s->setPreProcessor(path);
        s->setPostProcessor(path);
        EXPECT_EQ(s->preProcessorIsValid(), valid) << path.toStdString();
        EXPECT_EQ(s->postProcessorIsValid(), valid);
    }

    // A null value and "abcd" are answered with the Finder's bundle ID, while "org.x" is returned
    // as stored. The getter may therefore differ from what was set.
    for (const auto &[stored, answered] : std::vector<std::pair<QString, QString>>{
             {QString(), "com.apple.finder"}, {"abcd", "com.apple.finder"}, {"org.x", "org.x"}}) {
        s->setPreProcessorApp(stored);
        s->setPostProcessorApp(stored);
        EXPECT_EQ(s->preProcessorApp(), answered);
        EXPECT_EQ(s->postProcessorApp(), answered);
    }

    // While recording, the duration is the recorded time and not the scheduled length. This
    // session was never enabled, so its schedule would give 0.
    s->setStatus(QVSession::Recording);
    s->setRecordDuration(12.5);
    EXPECT_DOUBLE_EQ(s->duration(), 12.5);
}

// The application's additions replace the core's answers for every session.
TEST_F(SessionModelTest, ApplicationExtensions)
{
    struct App : QVSessionExtensions {
        mutable int icons = 0;
        bool supportsGain(const QVSession &s) const override { return s.recFromMicAudio(); }
        void initRecordSettings(QVSession &s) const override { s.setRecordSettings(QVariantMap{{"fileType", 1}}); }
        bool isProcessorValid(const QVSession &, const QString &) const override { return false; }
        bool providesStatusIcon() const override { return true; }
        void updateStatusIcon(QVSession &s) const override
        {
            ++icons;
            s.setStatusIcon(QVariant(int(s.status())));
        }
    };
    auto app = std::make_shared<App>();
    auto core = QVSession::create();
    // Without extensions the gain reads 0 although the stored gain is 50, because nothing declares
    // gain as supported.
    EXPECT_FLOAT_EQ(core->gain(), 0.0f);
    EXPECT_FALSE(core->hasRecordSettings());

    QVSession::setExtensions(app);
    auto s = QVSession::create();
    // Record settings are filled in while the session is being created, so the extensions must be
    // installed before create() is called.
    EXPECT_EQ(s->recordSettings().value("fileType").toInt(), 1);
    EXPECT_FLOAT_EQ(s->gain(), 0.0f);
    // Adding a microphone makes supportsGain answer true, and the stored gain of 50 shows through
    // without any call to setGain.
    s->addSource(device("mic"));
    EXPECT_FLOAT_EQ(s->gain(), 50.0f);
    EXPECT_FALSE(s->preProcessorIsValid());
    // The counter is read just before the status change, as earlier steps may have updated the
    // icon too. One change must cause exactly one update.
    const int before = app->icons;
    s->setStatus(QVSession::Waiting);
    EXPECT_EQ(app->icons, before + 1);
    EXPECT_EQ(s->statusIcon().toInt(), 1);
}

// Each setter must announce its own key and those of the values derived from it. The sets are
// compared whole, so a superfluous key fails the test just as a missing one does.
TEST_F(SessionModelTest, DependentKeysAreAnnounced)
{
    auto s = QVSession::create();
    KeyRecorder r(*s);
    // The rows share one session and run in order: the dates are changed after the session has
    // been enabled. Note that setRecordDuration announces "duration" and no key of its own.
    const std::vector<std::tuple<const char *, std::function<void()>, std::set<QString>>> cases{
        {"preProcessor", [&] { s->setPreProcessor("/x"); }, {"preProcessor", "preProcessorIsValid"}},
        {"postProcessor", [&] { s->setPostProcessor("/x"); }, {"postProcessor", "postProcessorIsValid"}},
        {"prefix", [&] { s->setPrefix("p"); }, {"prefix", "fileNameSample"}},
        {"includeAppName", [&] { s->setIncludeAppName(false); }, {"includeAppName", "fileNameSample"}},
        {"includePrefix", [&] { s->setIncludePrefix(false); }, {"includePrefix", "fileNameSample"}},
        {"fileSuffixType", [&] { s->setFileSuffixType("DATE"); }, {"fileSuffixType", "fileNameSample"}},
        {"recordSettings", [&] { s->setRecordSettings(QVariantMap{}); },
         {"recordSettings", "fileNameSample", "encoderDescription"}},
        {"sources", [&] { s->setSources({device("mic")}); },
         {"sources", "recFromMicAudio", "recFromMacAudio", "fileNameSample", "supportsGain", "gain"}},
        {"enabled", [&] { s->setEnabled(true); },
         {"enabled", "duration", "startDate", "scheduledDate", "scheduledEndDate", "endDate"}},
        {"scheduledDate", [&] { s->setScheduledDate(local(2009, 3, 21, 9)); },
         {"scheduledDate", "duration", "startDate", "endDate"}},
        {"scheduledEndDate", [&] { s->setScheduledEndDate(local(2009, 3, 21, 11)); },
         {"scheduledEndDate", "duration", "startDate", "endDate"}},
        {"recurrence", [&] { s->setRecurrence("FREQ=DAILY"); }, {"recurrence", "startDate", "endDate"}},
        {"gain", [&] { s->setGain(3); }, {"gain"}},
        {"status", [&] { s->setStatus(1); }, {"status"}},
        {"recordDuration", [&] { s->setRecordDuration(3); }, {"duration"}},
    };
    for (const auto &[name, act, want] : cases) {
        // Drops whatever was announced before this row, so that only the keys of the next action
        // are compared.
        r.take();
        act();
        EXPECT_EQ(r.take(), want) << name;
    }
    // Nothing happens when the flag does not change.
    s->setEnabled(true);
    EXPECT_TRUE(r.take().empty());
}

// What the sessions rely on of file references and array helpers.
TEST(FileRefServices, WhatSessionsRelyOn)
{
    // The canonical path removes symbolic links from the scratch directory, so the parent and
    // child checks below work on one spelling of the path.
    const QString dir = QDir(plat::test::scratchDir()).canonicalPath();
    ASSERT_TRUE(QDir().mkpath(dir + "/sub/deeper"));
    struct Lookup {
        QString path;
        bool found;
        int64_t code;
    };
    // A null path gives -50 and a missing file -43, both in the status error domain; a successful
    // lookup leaves the code at 0.
    for (const Lookup &l : std::vector<Lookup>{{QString(), false, -50}, {dir + "/none", false, -43},
                                                {dir + "/sub", true, 0}}) {
        plat::Error e;
        auto ref = OVLFileRef::fileRefWithPath(l.path, &e);
        EXPECT_EQ(ref != nullptr, l.found) << l.path.toStdString();
        EXPECT_EQ(e.code, l.code) << l.path.toStdString();
        if (!l.found) {
            EXPECT_EQ(e.domain, plat::kStatusErrorDomain);
        }
    }
    auto root = OVLFileRef::fileRefWithPath(dir), sub = OVLFileRef::fileRefWithPath(dir + "/sub"),
         deeper = OVLFileRef::fileRefWithPath(dir + "/sub/deeper");
    EXPECT_TRUE(sub->isChildOf(*root));
    EXPECT_FALSE(deeper->isChildOf(*root)); // a direct-child test
    EXPECT_TRUE(deeper->isDescendentOf(*root));
    EXPECT_FALSE(root->isEqualTo(nullptr));
    // A reference turned into alias data and back must still denote the same directory. The ASSERT
    // stops the test before a null result could be dereferenced.
    auto back = OVLFileRef::fileRefWithAliasData(sub->aliasData());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqualTo(sub.get()));

    struct Closest {
        QVariantList list;
        double target;
        std::optional<double> want;
    };
    for (const Closest &c : std::vector<Closest>{
             {{}, 1.0, std::nullopt},
             {{1.0, 3.0}, 2.0, 1.0},                     // a tie goes to the earlier element
             {{3.0, 1.0}, 2.0, 3.0},
             {{0.0}, 4294967295.0, std::nullopt},        // never 4294967295 or more away
             {{0.0}, 4294967294.0, 0.0},
             {{10.0, 5.0, 7.0}, 6.5, 7.0}}) {
        auto got = OVLArray::closestNumberToNumber(c.list, c.target);
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.target;
        if (got && c.want) {
            EXPECT_EQ(got->toDouble(), *c.want);
        }
    }
    // The empty cases differ: car of an empty list has no value, while cdr of a one-element list
    // does have one, namely an empty list.
    EXPECT_FALSE(OVLArray::car(QVariantList{}).has_value());
    EXPECT_EQ(OVLArray::cdr(QVariantList{1}).value(), QVariantList{});
    const uint32_t values[] = {3, 1, 2};
    EXPECT_EQ(OVLArray::arrayWithUInt32Values(values, 3), (QVariantList{3u, 1u, 2u}));
}

} // namespace
