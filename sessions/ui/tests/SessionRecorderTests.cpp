// The session recorder's naming, dates, free-space rule and processors, with the folder-backed
// library, a stand-in application and desktop entries in the private XDG folders that the
// sessions tests' environment sets up. No sound server: recordings themselves are server tests.
#include "OVLFolderLibraryDouble.h"
#include "QVSessionAppExtensions.h"
#include "QVSessionApplication.h"
#include "QVSessionRecorder.h"
#include "StandInApplication.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include "FourCC.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace {

using namespace std::chrono_literals;

using plat::test::writeFile;

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

struct TestRecorder : QVSessionRecorder {
    TestRecorder(const QVSession::Ptr &session, const QDateTime &start = {}, const QDateTime &end = {},
                 bool runProcessors = false)
        : QVSessionRecorder(session, runProcessors, false)
    {
        init(session, start, end);
    }
    void appendEntry(const QString &original, const QString &cached = {})
    {
        mRecordedFiles.append(recordingDictWithOriginal(OVLFileRef::fileRefWithPath(original),
                                                        cached.isEmpty() ? nullptr : OVLFileRef::fileRefWithPath(cached), false));
    }
};

class SessionRecorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        mRoot = plat::test::scratchDir();
        mLibrary = OVLFolderLibraryDouble::create(mRoot + "/Library");
        ASSERT_TRUE(mLibrary);
        OVLLibrary::setSharedLibrary(mLibrary);
        QVSessionApplication::setShared(&mApp);
        mDesktop = mRoot + "/Desktop";
        QDir().mkpath(mDesktop);
        writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + "/user-dirs.dirs",
                  "XDG_DESKTOP_DIR=\"" + mDesktop.toUtf8() + "\"\n");
    }
    void TearDown() override
    {
        OVLLibrary::setSharedLibrary(nullptr);
        QVSessionApplication::setShared(nullptr);
    }
    QVSession::Ptr session() const
    {
        auto s = QVSession::create();
        s->clearSources();
        QVSessionAppExtensions::addInputDevice(*s, "qv-no-such-device", 0);
        s->setPrefix("Show");
        s->setIncludePrefix(true);
        return s;
    }
    // The session's file name less its extension: what the library is asked for.
    static QString baseOf(const QVSession &s)
    {
        const QString name = QVSessionAppExtensions::fileName(s);
        return name.left(name.lastIndexOf('.'));
    }

    QString mRoot, mDesktop;
    std::shared_ptr<OVLFolderLibraryDouble> mLibrary;
    StandInApplication mApp;
};

} // namespace

TEST_F(SessionRecorder, OutputNamesComeFromTheLibraryInTheSessionsFolder)
{
    auto s = session();
    const QString base = baseOf(*s);
    ASSERT_FALSE(base.isEmpty());
    const QString group = mRoot + "/Library/Group";
    QDir().mkpath(group);
    const QString outside = mRoot + "/Elsewhere";
    QDir().mkpath(outside);
    const struct {
        const char *what;
        QString saveFolder;
        QString expectedFolder;
    } cases[] = {
        {"no save folder", {}, mRoot + "/Library"},
        {"a group folder", group, group},
        {"a folder outside the library", outside, mRoot + "/Library"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        s->setSaveLocationFileRef(c.saveFolder.isEmpty() ? nullptr : OVLFileRef::fileRefWithPath(c.saveFolder));
        TestRecorder r(s);
        EXPECT_EQ(r.nextOriginalPathWithExtension("mp3", false), c.expectedFolder + "/" + base + ".original.mp3");
        EXPECT_EQ(r.nextCachePathWithExtension("m4a", false),
                  c.expectedFolder + "/" + QVSessionAppExtensions::fileName(*s).replace(".mp3", ".cached.mp3"));
    }

    // Split files take the first recording's base name whatever the rule gives now; names that
    // recordings reserve are skipped.
    s->setSaveLocationFileRef(nullptr);
    TestRecorder r(s);
    writeFile(mRoot + "/Library/Interview 3.original.mp3", "");
    r.appendEntry(mRoot + "/Library/Interview 3.original.mp3");
    EXPECT_EQ(r.nextOriginalPathWithExtension("mp3", true), mRoot + "/Library/Interview 3_split.original.mp3");
    mLibrary->reserveName("Interview 3_split");
    EXPECT_EQ(r.nextOriginalPathWithExtension("mp3", true), mRoot + "/Library/Interview 3_split 1.original.mp3");
    EXPECT_EQ(r.nextCachePathWithExtension("m4a", true), mRoot + "/Library/Interview 3_split 1.cached.m4a");
}

// Without a library path the file goes to the desktop, never over an existing file there.
TEST_F(SessionRecorder, DesktopFallbackTakesAFreshNumberedFile)
{
    if (QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) != mDesktop)
        GTEST_SKIP() << "the desktop folder is not the test's";
    OVLLibrary::setSharedLibrary(nullptr);
    auto s = session();
    const QString name = baseOf(*s) + ".mp3";
    writeFile(mDesktop + "/" + name, "keep me");
    TestRecorder r(s);
    const QString first = r.nextOriginalPathWithExtension("mp3", false);
    EXPECT_EQ(first, mDesktop + "/" + baseOf(*s) + " 1.mp3");
    EXPECT_TRUE(QFileInfo::exists(first)) << "the name is taken at once";
    EXPECT_EQ(r.nextOriginalPathWithExtension("mp3", false), mDesktop + "/" + baseOf(*s) + " 2.mp3");
    EXPECT_EQ(readFile(mDesktop + "/" + name), "keep me");

    // A library whose folder has gone gives no path either.
    auto gone = OVLFolderLibraryDouble::create(mRoot + "/Gone");
    OVLLibrary::setSharedLibrary(gone);
    QDir(mRoot + "/Gone").removeRecursively();
    EXPECT_TRUE(r.nextOriginalPathWithExtension("mp3", false).startsWith(mDesktop + "/"));
}

TEST_F(SessionRecorder, StartDatesArmOrFireAndNothingArmsNothing)
{
    auto s = session();
    {
        TestRecorder r(s);
        EXPECT_FALSE(r.isStartTimerArmed());
        EXPECT_FALSE(r.isRecordingOrPending());
        EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
    }
    {
        // An armed start is a pending recording, announced to observers, until it is disarmed.
        TestRecorder r(s, QDateTime::currentDateTime().addSecs(3600));
        QStringList heard;
        r.addKeyObserver([&](const QString &key) { heard << key; });
        EXPECT_TRUE(r.isStartTimerArmed());
        EXPECT_TRUE(r.isRecordPending());
        EXPECT_TRUE(r.isRecordingOrPending());
        EXPECT_EQ(r.currentState(), uint32_t(kQVSessionRecorderStatePending));
        r.setStartDate(QDateTime());
        EXPECT_FALSE(r.isStartTimerArmed());
        EXPECT_FALSE(r.isRecordingOrPending());
        EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
        r.setStartDate(QDateTime::currentDateTime().addSecs(3600));
        EXPECT_TRUE(r.isRecordPending());
        // Stopping cancels the armed start.
        r.stop();
        EXPECT_FALSE(r.isStartTimerArmed());
        EXPECT_FALSE(r.isRecordingOrPending());
        EXPECT_EQ(heard, (QStringList{"recordPending", "recordingOrPending", "recordPending", "recordingOrPending",
                                      "recordPending", "recordingOrPending"}));
    }
    {
        // Far beyond one timer interval: still armed, still pending.
        TestRecorder r(s, QDateTime::currentDateTime().addDays(400));
        EXPECT_EQ(r.currentState(), uint32_t(kQVSessionRecorderStatePending));
    }
}

// A refused start: asked directly, the answer says so and the session is left alone; fired by
// the timer, the session shows the failure instead of waiting for ever.
TEST_F(SessionRecorder, NoSpaceRefusesTheStartAndATimedStartStoresIt)
{
    mLibrary->setFreeBytesForTesting(1024);
    auto s = session();
    TestRecorder direct(s);
    EXPECT_EQ(direct.startRecording(), kQVLibraryNoSpaceErr);
    EXPECT_EQ(s->status(), uint32_t(QVSession::Idle));
    EXPECT_TRUE(s->error().isNull());

    auto timed = session();
    TestRecorder r(timed, QDateTime::currentDateTime().addSecs(-5));
    ASSERT_TRUE(plat::test::runUntil([&] { return timed->status() == QVSession::Failed; }, 30s));
    EXPECT_EQ(timed->error().code, kQVLibraryNoSpaceErr);
    EXPECT_FALSE(r.isStartTimerArmed());
    EXPECT_FALSE(r.isRecording());
    EXPECT_FALSE(r.isRecordingOrPending()) << "a start that failed leaves nothing pending";
}

// A refused timed start ends the run: the stop timer is disarmed (its stop would replace the
// error), the delegate hears that the run is over, and the error outlasts the end time.
TEST_F(SessionRecorder, AFailedTimedStartEndsItsRunAndKeepsItsError)
{
    struct Delegate : QVSessionRecorderDelegate {
        int finished = 0;
        void sessionRecorderFinished(QVSessionRecorder *) override { ++finished; }
    } delegate;
    mLibrary->setFreeBytesForTesting(1024);
    auto s = session();
    const QDateTime now = QDateTime::currentDateTime();
    TestRecorder r(s, now.addSecs(-5), now.addMSecs(1500));
    r.setDelegate(&delegate);
    EXPECT_TRUE(r.isStopTimerArmed());
    ASSERT_TRUE(plat::test::runUntil([&] { return s->status() == QVSession::Failed; }, 30s));
    EXPECT_FALSE(r.isStopTimerArmed());
    EXPECT_EQ(delegate.finished, 1);
    ASSERT_TRUE(plat::test::runUntil([&] { return QDateTime::currentDateTime() > now.addMSecs(2500); }, 30s));
    plat::test::processPendingEvents();
    EXPECT_EQ(s->status(), uint32_t(QVSession::Failed));
    EXPECT_EQ(s->error().code, kQVLibraryNoSpaceErr);
    EXPECT_EQ(delegate.finished, 1);
}

TEST_F(SessionRecorder, SplitAndTrimRulesComeFromTheSession)
{
    auto s = session();
    const struct {
        uint32_t method;
        QVariantMap options;
        OVLSplitMode splitMode;
        uint32_t splitSize;
        double splitDuration;
    } cases[] = {
        {QVSession::SplitByDuration, {{"duration", 90.0}}, OVLSplitMode::ByDuration, 0, 90.0},
        {QVSession::SplitBySize, {{"bytes", 4294967295.0}}, OVLSplitMode::BySize, 4294967295u, 0},
        // Beyond the 32-bit field: held at its limit, not wrapped to a tiny size.
        {QVSession::SplitBySize, {{"bytes", QVariant::fromValue<qulonglong>(4294967296ull + 10)}}, OVLSplitMode::BySize,
         4294967295u, 0},
        // A method no split has, as a session file may hold it: no split.
        {4, {{"duration", 90.0}, {"bytes", 65536.0}}, OVLSplitMode::None, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        s->setSplitMethod(c.method);
        s->setSplitOptions(c.options);
        TestRecorder r(s);
        EXPECT_EQ(r.splitMode(), c.splitMode);
        if (c.splitMode == OVLSplitMode::BySize) {
            EXPECT_EQ(r.splitSize(), s->splitOptions().value("bytes").toULongLong() > 0xFFFFFFFFull
                                         ? 0xFFFFFFFFu : s->splitOptions().value("bytes").toUInt());
        }
        if (c.splitMode == OVLSplitMode::ByDuration) {
            EXPECT_EQ(r.splitDuration(), s->splitOptions().value("duration").toDouble());
        }
    }
    s->setSplitMethod(QVSession::SplitAtSilence);
    s->setSplitOptions(QVariantMap{{"silenceLevel", 0.05}, {"silenceDuration", 2.5}});
    TestRecorder silence(s);
    EXPECT_EQ(silence.splitMode(), OVLSplitMode::BySilence);
    EXPECT_FLOAT_EQ(silence.splitSilenceLevel(), s->splitOptions().value("silenceLevel").toFloat());
    EXPECT_EQ(silence.trimMode(), OVLTrimMode::None);

    // Trim methods reach the recorder with their options; one no trim has trims nothing and the
    // session keeps it as stored.
    s->setSplitMethod(QVSession::SplitNone);
    const struct {
        uint32_t method;
        OVLTrimMode trimMode;
    } trims[] = {
        {QVSession::TrimNone, OVLTrimMode::None},
        {QVSession::TrimRemoveSilence, OVLTrimMode::RemoveSilence},
        {QVSession::TrimLeadingAndTrailingSilence, OVLTrimMode::DropLeadingStopAtTrailing},
        {5, OVLTrimMode::None},
    };
    for (const auto &c : trims) {
        SCOPED_TRACE(c.method);
        s->setTrimMethod(c.method);
        s->setTrimOptions(QVariantMap{{"silenceLevel", 0.25}, {"silenceDuration", 1.5}});
        TestRecorder r(s);
        EXPECT_EQ(r.trimMode(), c.trimMode);
        EXPECT_EQ(s->trimMethod(), c.method);
        const bool trims = c.trimMode != OVLTrimMode::None;
        EXPECT_FLOAT_EQ(r.trimSilenceLevel(), trims ? 0.25f : -1.0f);
        EXPECT_DOUBLE_EQ(r.trimMinSilenceDuration(), trims ? 1.5 : 0.0);
    }
}

TEST_F(SessionRecorder, MarkersOnlyWhileRecordingAndMetadataHoldsTheEditorSettings)
{
    auto s = session();
    TestRecorder r(s);
    r.addMarkerNow();
    EXPECT_TRUE(r.markers().empty());
    const QVariantMap meta = r.metaDictionary();
    for (const char *key : {"OriginalFileEditorSettings", "AudioFileEditorSettings"}) {
        const QVariantMap editor = meta.value(key).toMap();
        EXPECT_EQ(editor.value("Tags").toMap().value("genre"), "Sound Clip") << key;
        EXPECT_TRUE(editor.contains("EncodeSettings")) << key;
        EXPECT_EQ(editor.value("GraphSettings").toList().size(), 1) << key;
        EXPECT_TRUE(editor.contains("Markers")) << key;
    }
    EXPECT_EQ(meta.contains("CachedEditorSettings"), r.recordLossless());
    EXPECT_EQ(meta.value("Description").toString(),
              s->fileFormatName() + ", " + QVSessionAppExtensions::encoderDescription(*s));
}

// Pre-processors are desktop entries that open the session's file: at once when the start is
// closer than the lead time, else by a timer at the start minus the lead time.
TEST_F(SessionRecorder, PreProcessorRunsAtOnceOrByItsLeadTime)
{
    const QString log = mRoot + "/pre.log";
    const QString script = mRoot + "/bin/pre-processor";
    writeFile(script, "#!/bin/sh\necho \"$1\" >> '" + log.toUtf8() + "'\n", true);
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    writeFile(data + "/applications/org.example.PreProc.desktop",
              "[Desktop Entry]\nType=Application\nName=PreProc\nExec=" + script.toUtf8() + " %f\n");
    const QString document = mRoot + "/cue.txt";
    writeFile(document, "cue");

    auto s = session();
    s->setPreProcessor(document);
    s->setPreProcessorApp("org.example.PreProc");
    s->setPreProcessTime(60);
    {
        TestRecorder far(s, QDateTime::currentDateTime().addSecs(3600), {}, true);
        EXPECT_TRUE(far.isPreProcessorTimerArmed());
        TestRecorder notAsked(s, QDateTime::currentDateTime().addSecs(10), {}, false);
        EXPECT_FALSE(notAsked.isPreProcessorTimerArmed());
    }
    plat::test::processPendingEvents();
    EXPECT_FALSE(QFileInfo::exists(log)) << "nothing ran yet";

    TestRecorder soon(s, QDateTime::currentDateTime().addSecs(10), {}, true);
    EXPECT_FALSE(soon.isPreProcessorTimerArmed());
    ASSERT_TRUE(plat::test::runUntil([&] { return readFile(log).contains(document); }, 30s));

    // A short lead time: the timer fires at the start minus the lead.
    QFile::remove(log);
    s->setPreProcessTime(1);
    TestRecorder timed(s, QDateTime::currentDateTime().addMSecs(2500), {}, true);
    EXPECT_TRUE(timed.isPreProcessorTimerArmed());
    ASSERT_TRUE(plat::test::runUntil([&] { return readFile(log).contains(document); }, 30s));
    EXPECT_FALSE(timed.isPreProcessorTimerArmed());
}

// Source applications: none to wait for answers YES at once; an application that is started but
// never shows up is given up on after 5 s, and the waiting party hears NO.
TEST_F(SessionRecorder, SourceApplicationsThatNeverStartAreReportedAfterTheLimit)
{
    struct Waiting : QVSessionRecorderDelegate {
        void sessionRecorderAppsDidLaunch(QVSessionRecorder *, bool launched) override { answers << launched; }
        QList<bool> answers;
    } waiting;
    auto none = session();
    TestRecorder plain(none);
    EXPECT_TRUE(plain.launchSourceApps(&waiting));
    EXPECT_TRUE(plain.sourceApps().isEmpty());
    // An application that is not installed cannot be started: nothing to wait for.
    auto unknown = QVSession::create();
    unknown->clearSources();
    unknown->addKEXTSource("org.example.NotInstalled");
    TestRecorder missing(unknown);
    EXPECT_TRUE(missing.launchSourceApps(&waiting));
    EXPECT_TRUE(waiting.answers.isEmpty());

    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    writeFile(data + "/applications/org.example.Vanishing.desktop",
              "[Desktop Entry]\nType=Application\nName=Vanishing\nExec=/bin/true\n");
    auto s = QVSession::create();
    s->clearSources();
    s->addKEXTSource("org.example.Vanishing");
    TestRecorder r(s);
    EXPECT_EQ(r.sourceApps(), QStringList{"org.example.Vanishing"});
    EXPECT_FALSE(r.launchSourceApps(&waiting));
    ASSERT_TRUE(plat::test::runUntil([&] { return !waiting.answers.isEmpty(); }, 60s));
    EXPECT_EQ(waiting.answers, QList<bool>{false});
    plat::test::processPendingEvents();
    EXPECT_EQ(waiting.answers.size(), 1);
}

// The application a pre-processor opened is asked to quit at the stop when the session says so,
// and only then.
TEST_F(SessionRecorder, PreProcessorApplicationQuitsAtTheStopWhenAsked)
{
    const QString holder = mRoot + "/bin/pre-holder";
    QDir().mkpath(mRoot + "/bin");
    ASSERT_TRUE(QFile::copy("/bin/sleep", holder));
    QFile::setPermissions(holder, QFile::ReadOwner | QFile::ExeOwner);
    const QString script = mRoot + "/bin/pre-holder-start";
    writeFile(script, "#!/bin/sh\nexec '" + holder.toUtf8() + "' 120\n", true);
    writeFile(qEnvironmentVariable("XDG_DATA_HOME") + "/applications/org.example.PreHolder.desktop",
              "[Desktop Entry]\nType=Application\nName=PreHolder\nExec=" + script.toUtf8() + " %f\n");
    const QString document = mRoot + "/holder-cue.txt";
    writeFile(document, "cue");
    auto running = [&] {
        return plat::test::shellOutput("pgrep -f '^" + holder.toStdString() + " ' | head -1").size() > 1;
    };

    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit);
        auto s = session();
        s->setPreProcessor(document);
        s->setPreProcessorApp("org.example.PreHolder");
        s->setQuitPreProcessorOnStop(quit);
        TestRecorder r(s, {}, {}, true);
        ASSERT_TRUE(plat::test::runUntil(running, 30s));
        r.stop();
        if (quit) {
            EXPECT_TRUE(plat::test::runUntil([&] { return !running(); }, 30s));
        } else {
            plat::test::processPendingEvents();
            EXPECT_TRUE(running());
            // Ended by its process number: the test started it.
            const int pid = std::atoi(plat::test::shellOutput("pgrep -f '^" + holder.toStdString() + " ' | head -1").c_str());
            ASSERT_GT(pid, 0);
            ::kill(pid, SIGTERM);
            ASSERT_TRUE(plat::test::runUntil([&] { return !running(); }, 30s));
        }
    }
}
