// The application's half of the session with a fixed clock, desktop entries in private XDG
// folders, a private defaults folder and real programs.
#include "Clock.h"
#include "Defaults.h"
#include "FourCC.h"
#include "QVIdentity.h"
#include "QVSessionAppExtensions.h"
#include "QVUtils.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

using plat::test::writeFile;

// Private data and config folders before anything reads them, and the application's half.
class AppEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        root = plat::test::scratchDir();
        // These folders replace the user's own, so that settings and desktop entries of the
        // machine neither affect the tests nor get changed by them.
        qputenv("XDG_CONFIG_HOME", (root + "/config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", (root + "/data").toLocal8Bit());
        // Points at a folder that is not created here, which keeps the system's desktop entries
        // out of the lookups.
        qputenv("XDG_DATA_DIRS", (root + "/none").toLocal8Bit());
        program = root + "/bin/player-program";
        QDir().mkpath(root + "/bin");
        QFile::copy("/bin/sleep", program);
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
        // The 60 seconds bound the player's life: it ends by itself if a test stops before
        // quitting it.
        writeFile(root + "/data/applications/org.example.SessionPlayer.desktop",
                  "[Desktop Entry]\nType=Application\nName=Player\nExec=" + program.toUtf8() + " 60\n");
        QVSessionAppExtensions::install();
    }
    // Filled in by SetUp, so they are empty during static initialisation and may be read only from
    // running tests.
    static inline QString root;
    static inline QString program;
};
// Registered during static initialisation, before the tests run, so main needs no knowledge of it.
// GoogleTest owns the object and deletes it.
const auto *gEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// "ALL": all application audio; "pid": a process; else a desktop-file ID.
QVSession::Ptr mp3Session(const QString &source)
{
    auto s = QVSession::create();
    // Drops whatever a new session starts with, so the result has just the source asked for; an
    // empty argument leaves it with none.
    s->clearSources();
    if (source == "ALL")
        s->addKEXTSource(QString());
    else if (source == "pid")
        s->addKEXTSourcePID(4242);
    else if (!source.isEmpty())
        s->addKEXTSource(source);
    return s;
}

// Releasing the clock in the destructor covers a test that leaves early on a failed assertion;
// later tests would otherwise run at the fixed time.
struct FixedClock {
    explicit FixedClock(const QDateTime &t) { plat::Clock::setFixedNow(t); }
    ~FixedClock() { plat::Clock::clearFixedNow(); }
};

} // namespace

TEST(SessionApp, NewSessionsRecordMP3WithTheEncoderDefaults)
{
    auto s = QVSession::create();
    const QVariantMap settings = s->recordSettings();
    EXPECT_EQ(settings.value("fileType").toUInt(), plat::fourcc("MPG3"));
    const QVariantMap encoder = settings.value("encoderSettings").toMap();
    EXPECT_EQ(encoder.value("quality").toUInt(), 64u);
    EXPECT_EQ(encoder.value("bitRate").toUInt(), 128000u);
    EXPECT_EQ(encoder.value("mSampleRate").toDouble(), 44100.0);
    EXPECT_EQ(encoder.value("mChannelsPerFrame").toUInt(), 2u);
    // 1152 is the number of samples per channel in an MPEG-1 Layer III frame.
    EXPECT_EQ(encoder.value("mFramesPerPacket").toUInt(), 1152u);
    EXPECT_EQ(s->fileFormatName(), "MP3");
    // Built from the values above: two channels read "Stereo", 44100 becomes 44.1kHz and 128000
    // becomes 128kbps.
    EXPECT_EQ(QVSessionAppExtensions::encoderDescription(*s), "MP3 Stereo, 44.1kHz, 128kbps");
    // Replaces the settings with an unknown type and no encoder settings; the description is then
    // empty instead of partly filled.
    s->setRecordSettings(QVariantMap{{"fileType", plat::fourcc("????")}});
    EXPECT_EQ(QVSessionAppExtensions::encoderDescription(*s), "");
    // No device source: no gain.
    EXPECT_FALSE(s->supportsGain());
    EXPECT_EQ(s->gain(), 0.0f);
}

TEST(SessionApp, FileNamesFollowSourcePrefixAndSuffix)
{
    FixedClock clock(QDateTime(QDate(2008, 3, 1), QTime(14, 5, 9)));
        // A name joins application name, prefix and suffix: "Player", "_recording" and
        // "_2008-03-01_14.05.09". The underscore before a date or time goes when nothing precedes
        // it, as in "14.05.09.mp3". INCREMENT adds nothing to the name itself, while the sample
        // shows " 2", or just "2" after an empty base. A process number or a missing application
        // gives no application name.
        const struct {
        QString source;
        bool appName;
        bool prefix;
        QString suffix;
        uint32_t fileType;
        QString name;
        QString sample;
    } cases[] = {
        {"org.example.SessionPlayer", true, true, "INCREMENT", 0, "Player_recording.mp3", "Player_recording 2.mp3"},
        {"org.example.SessionPlayer", true, true, "DATE AND TIME", 0, "Player_recording_2008-03-01_14.05.09.mp3",
         "Player_recording_2008-03-01_14.05.09.mp3"},
        {"org.example.SessionPlayer", false, false, "TIME", 0, "14.05.09.mp3", "14.05.09.mp3"},
        {"org.example.SessionPlayer", true, false, "DATE", 0, "Player_2008-03-01.mp3", "Player_2008-03-01.mp3"},
        {"pid", true, true, "INCREMENT", 0, "_recording.mp3", "_recording 2.mp3"},
        {"ALL", true, true, "INCREMENT", 0, "Mac Audio_recording.mp3", "Mac Audio_recording 2.mp3"},
        {"org.example.Missing", true, false, "INCREMENT", 0, ".mp3", "2.mp3"},
        {"org.example.Missing", true, false, "DATE", plat::fourcc("AIFF"), "2008-03-01.aiff", "2008-03-01.aiff"},
        {"org.example.Missing", false, false, "TIME", plat::fourcc("AIFF"), "14.05.09.aiff", "14.05.09.aiff"},
        {"org.example.Missing", false, false, "INCREMENT", plat::fourcc("AIFF"), ".aiff", "2.aiff"},
        {"org.example.Missing", false, false, "DATE", plat::fourcc("AIFF"), "2008-03-01.aiff", "2008-03-01.aiff"},
        {"org.example.Missing", false, false, "SOMETHING", plat::fourcc("????"), ".", "2."},
    };
    for (const auto &c : cases) {
        auto s = mp3Session(c.source);
        s->setIncludeAppName(c.appName);
        s->setIncludePrefix(c.prefix);
        s->setFileSuffixType(c.suffix);
        // Zero in the table means the type is left alone, so those rows get the new session's MP3.
        if (c.fileType)
            s->setRecordSettings(QVariantMap{{"fileType", c.fileType}});
        EXPECT_EQ(QVSessionAppExtensions::fileName(*s), c.name) << c.name.toStdString();
        // Differs from the name only where the suffix adds no date or time, as an unknown suffix
        // type also shows.
        EXPECT_EQ(QVSessionAppExtensions::fileNameSample(*s), c.sample) << c.name.toStdString();
    }
}

TEST(SessionApp, ProcessorsAndRunningSourceApplications)
{
    auto s = mp3Session("org.example.SessionPlayer");
    // A blank processor means there is none to run, and that is a valid choice.
    EXPECT_TRUE(s->isProcessorValid("  "));
    EXPECT_TRUE(s->isProcessorValid(AppEnvironment::program));
    EXPECT_FALSE(s->isProcessorValid(AppEnvironment::root + "/missing"));

    EXPECT_FALSE(QVSessionAppExtensions::allSourceAppsRunning(*s));
    const QStringList launched = QVUtils::launchApps({"org.example.SessionPlayer"});
    ASSERT_EQ(launched, QStringList{"org.example.SessionPlayer"});
    // The launch returns before the process is sure to be visible, so the state is polled rather
    // than read once.
    EXPECT_TRUE(plat::test::runUntil([&] { return QVSessionAppExtensions::allSourceAppsRunning(*s); }));
    // A program path counts for a program without a desktop entry of its own; all audio and
    // process numbers never do.
    auto all = mp3Session("ALL");
    EXPECT_FALSE(QVSessionAppExtensions::allSourceAppsRunning(*all));
    all->clearSources();
    // The test's own process is certain to be running, so the false answer comes from the kind of
    // source and not from a dead process.
    all->addKEXTSourcePID(getpid());
    EXPECT_FALSE(QVSessionAppExtensions::allSourceAppsRunning(*all));
    all->clearSources();
    // With no source left there is nothing to wait for, and the answer turns to true.
    EXPECT_TRUE(QVSessionAppExtensions::allSourceAppsRunning(*all));
    // Quitting takes effect later, so the end is polled too; this also keeps the player from
    // running on into other tests.
    QVUtils::quitApplicationsWithBundleIdentifier("org.example.SessionPlayer");
    EXPECT_TRUE(plat::test::runUntil([&] { return !QVSessionAppExtensions::allSourceAppsRunning(*s); }));
}

TEST(SessionApp, DefaultSessionRoundTrip)
{
    auto &defaults = plat::Defaults::standard(kQVApplicationDefaultsDomain);
    // A value left in the domain would hide the case tested next, where nothing is stored and a
    // new session with its own prefix comes back.
    defaults.remove(kQVDefaultSessionKey);
    EXPECT_EQ(QVSessionAppExtensions::defaultSession()->prefix(), "_recording");

    auto s = mp3Session("org.example.SessionPlayer");
    s->setPrefix("_default");
    QVSessionAppExtensions::setDefaultSession(*s);
    // Guards the environment's setup: the write above must have landed in the private folder and
    // not in the user's real settings.
    EXPECT_TRUE(defaults.filePath().startsWith(AppEnvironment::root));
    // Written at once: a separate reader of the domain sees it.
    plat::Defaults reader(kQVApplicationDefaultsDomain);
    // Compares the raw bytes, so the stored value is the session's own archive unchanged.
    EXPECT_EQ(reader.dataValue(kQVDefaultSessionKey), s->data());
    const auto back = QVSessionAppExtensions::defaultSession();
    EXPECT_EQ(back->prefix(), "_default");
    EXPECT_EQ(back->sourceApps(), QVariantList{"org.example.SessionPlayer"});

    // Bytes that cannot be decoded must lead to a usable new session, just like a missing value,
    // since the caller uses the pointer without a check.
    defaults.setValue(kQVDefaultSessionKey, QByteArray("not an archive"));
    EXPECT_EQ(QVSessionAppExtensions::defaultSession()->prefix(), "_recording");
    // The defaults outlive this test in the shared environment, so the damaged value is taken out
    // again.
    defaults.remove(kQVDefaultSessionKey);
}

TEST(SessionApp, StatusIconShowsTheSourceAndTheBadge)
{
    auto s = mp3Session(QString());
    s->addSource(QVariantMap{{"InputType", "Device"}, {"AudioDeviceUID", QV_DEFAULT_DEVICE_UID}});
    s->setStatus(QVSession::Idle);
    const QImage idle = QVSessionAppExtensions::statusIconImage(*s);
    ASSERT_EQ(idle.size(), QSize(48, 48));
    s->setStatus(QVSession::Waiting);
    const QImage waiting = QVSessionAppExtensions::statusIconImage(*s);
    s->setStatus(QVSession::Recording);
    // Read from the session instead of being drawn here, which shows that setting the status alone
    // renewed the stored icon.
    const QImage recording = qvariant_cast<QImage>(s->statusIcon()); // updated by the status change
    ASSERT_EQ(recording.size(), QSize(48, 48));
    // The pictures are kept in the scratch folder for a look by eye; nothing below reads them
    // back.
    const QString shots = AppEnvironment::root + "/icons";
    QDir().mkpath(shots);
    idle.save(shots + "/idle.png");
    waiting.save(shots + "/waiting.png");
    recording.save(shots + "/recording.png");

    // The microphone in the middle is the same in all three; the badges sit bottom left.
    EXPECT_EQ(idle.pixel(24, 10), waiting.pixel(24, 10));
    EXPECT_EQ(idle.pixel(24, 10), recording.pixel(24, 10));
    EXPECT_GT(qAlpha(idle.pixel(24, 10)), 200);
    // One point tells the two states apart: fully transparent when idle, opaque white when the
    // waiting badge covers it.
    EXPECT_EQ(qAlpha(idle.pixel(4, 34)), 0);
    EXPECT_EQ(waiting.pixel(4, 34), qRgba(255, 255, 255, 255));
    // Tested by range and not by exact colour: strong red with little green is enough to recognise
    // the recording badge.
    const QRgb onAir = recording.pixel(12, 36);
    EXPECT_GT(qRed(onAir), 200);
    EXPECT_LT(qGreen(onAir), 80);

    // All audio, an application without an icon: the play-through picture.
    auto app = mp3Session("org.example.SessionPlayer");
    const QImage appIcon = QVSessionAppExtensions::statusIconImage(*app);
    // QImage compares pixels, so two separately drawn pictures count as equal when they look the
    // same.
    EXPECT_EQ(appIcon, QVSessionAppExtensions::statusIconImage(*mp3Session("ALL")));
    EXPECT_NE(appIcon, idle);
}
