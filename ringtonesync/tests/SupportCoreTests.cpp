// The shim's decisions: which calls reach the phone library, which are answered with success on
// the spot, the waits for the helper and how they end, the entry point and the version gate.
#include "BelvineSupportCore.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace belvine;

// The surroundings on a fake clock: a pause is a millisecond; the "helper" answers after a given
// number of pauses through the bus or the flag file, or never.
struct FakeWorld {
    enum class Answer { Notification, FlagFile, Never };
    State state;
    Environment env;
    std::vector<std::string> posted;
    std::vector<std::string> library;
    int launches = 0;
    bool flag = false;
    double clock = 0;
    Answer answer = Answer::Notification;
    int answerAfter = 5;
    int pausesLeft = -1;

    FakeWorld()
    {
        env.post = [this](const char *name, bool withVersion) {
            posted.push_back(std::string(name) + (withVersion ? " v2.02" : ""));
            if (std::string(name) == kSyncWillStart || std::string(name) == kSyncDidFinish)
                pausesLeft = answerAfter;
        };
        env.launchHelper = [this] {
            ++launches;
            return true;
        };
        env.flagFileExists = [this] { return flag; };
        env.removeFlagFile = [this] { flag = false; };
        env.observe = [] { return true; };
        env.now = [this] { return clock; };
        env.pause = [this] {
            clock += 0.001;
            if (pausesLeft > 0 && --pausesLeft == 0) {
                if (answer == Answer::Notification)
                    notificationReceived(state, env, kStartupComplete, kObject);
                else if (answer == Answer::FlagFile)
                    flag = true;
            }
        };
        env.waitLimit = 0.5;
    }
    int32_t post(const char *name)
    {
        return postNotification(state, env, name, [this, name] {
            library.push_back(std::string("post ") + (name ? name : ""));
            return 7;
        });
    }
    int32_t rename(const char *from, const char *to, bool restoreLock = false)
    {
        return renamePath(
            state, env, from, to, [restoreLock] { return restoreLock; },
            [this, from, to] {
                library.push_back(std::string("rename ") + (from ? from : "") + " " + (to ? to : ""));
                return 9;
            });
    }
    int32_t remove(const char *path, bool restoreLock = false)
    {
        return removePath(
            state, env, path, [restoreLock] { return restoreLock; },
            [this, path] {
                library.push_back(std::string("remove ") + (path ? path : ""));
                return 9;
            });
    }
};

} // namespace

TEST(SupportCore, RemovalsOutsideAndInsideASync)
{
    struct Case {
        const char *path;
        bool inSync;
        int32_t result;
        bool reachesLibrary;
    } cases[] = {
        {"/iTunes_Control/Ringtones/ABCD.m4r", false, 0, false},
        {"/iTunes_Control/Ringtones/ABCD.m4r", true, 0, false},
        {"/iTunes_Control/Ringtones", true, 0, false},
        {"/iTunes_Control/iTunes/Ringtones.plist", false, 0, false},
        {"/iTunes_Control/iTunes/Ringtones.plist", true, 9, true},
        {"/iTunes_Control/Music/F00/x.mp3", false, 9, true},
        {"/iTunes_Control/Music/F00/x.mp3", true, 9, true},
        {"", false, 9, true},
        {nullptr, false, 9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + (c.inSync ? " in a sync" : ""));
        FakeWorld w;
        w.state.started = c.inSync;
        EXPECT_EQ(w.remove(c.path), c.result);
        EXPECT_EQ(w.library.size(), c.reachesLibrary ? 1u : 0u);
        EXPECT_TRUE(w.posted.empty());
    }
}

TEST(SupportCore, RenamesThatWouldTakeARingtoneOrTheListAwaySucceedWithoutTheLibrary)
{
    struct Case {
        const char *from, *to;
        bool inSync;
        bool reachesLibrary;
    } cases[] = {
        {"/iTunes_Control/Ringtones/ABCD.m4r", "/iTunes_Control/Music/F00/x.m4r", false, false},
        {"/iTunes_Control/Ringtones/ABCD.m4r", "/iTunes_Control/Music/F00/x.m4r", true, false},
        {"/iTunes_Control/Music/F00/x.m4r", "/iTunes_Control/Ringtones/ABCD.m4r", true, false},
        {"/iTunes_Control/Ringtones", "/Old", true, false},
        {"/iTunes_Control/iTunes/Ringtones.plist", "/tmp/list", false, false},
        {"/iTunes_Control/iTunes/new.plist", "/iTunes_Control/iTunes/Ringtones.plist", false, false},
        {"/iTunes_Control/iTunes/new.plist", "/iTunes_Control/iTunes/Ringtones.plist", true, true},
        {"/iTunes_Control/Music/F00/a.mp3", "/iTunes_Control/Music/F01/a.mp3", false, true},
        {nullptr, "/iTunes_Control/Music/F01/a.mp3", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from ? c.from : "(null)") + " to " + c.to + (c.inSync ? " in a sync" : ""));
        FakeWorld w;
        w.state.started = c.inSync;
        EXPECT_EQ(w.rename(c.from, c.to), c.reachesLibrary ? 9 : 0);
        EXPECT_EQ(w.library.size(), c.reachesLibrary ? 1u : 0u);
        EXPECT_TRUE(w.posted.empty());
        EXPECT_TRUE(w.state.started == c.inSync) << "a rename neither starts nor ends a sync";
    }
    // While the phone is restored every rename goes through, and later ones too.
    FakeWorld w;
    EXPECT_EQ(w.rename("/iTunes_Control/Ringtones/ABCD.m4r", "/x", true), 9);
    EXPECT_EQ(w.rename("/iTunes_Control/Ringtones/EFGH.m4r", "/y"), 9);
    EXPECT_EQ(w.library.size(), 2u);
}

TEST(SupportCore, ASyncIsAnnouncedAndAwaitedAtBothEnds)
{
    for (auto answer : {FakeWorld::Answer::Notification, FakeWorld::Answer::FlagFile}) {
        FakeWorld w;
        w.answer = answer;
        EXPECT_EQ(w.post(kPhoneSyncWillStart), 7);
        EXPECT_TRUE(w.state.started);
        EXPECT_EQ(w.launches, 1);
        EXPECT_EQ(w.posted, std::vector<std::string>{kSyncWillStart});
        EXPECT_EQ(w.library, std::vector<std::string>{std::string("post ") + kPhoneSyncWillStart});
        EXPECT_NEAR(w.clock, 0.005, 1e-9) << "the library is called once the helper has answered";
        EXPECT_FALSE(w.flag) << "the flag file is taken away as it ends the wait";

        // The player's end-of-sync removal ends the sync; its notice afterwards is swallowed.
        EXPECT_EQ(w.remove("/com.apple.itunes.syncing"), 9);
        EXPECT_FALSE(w.state.started);
        EXPECT_EQ(w.posted.back(), kSyncDidFinish);
        EXPECT_EQ(w.post(kPhoneSyncDidFinish), 0);
        EXPECT_EQ(w.library.size(), 2u);
    }
    // Ended by the notice instead.
    FakeWorld w;
    w.post(kPhoneSyncWillStart);
    EXPECT_EQ(w.post(kPhoneSyncDidFinish), 7);
    EXPECT_EQ(w.posted, (std::vector<std::string>{kSyncWillStart, kSyncDidFinish}));
    EXPECT_FALSE(w.state.started);
    EXPECT_EQ(w.remove("/com.apple.itunes.syncing"), 0) << "the sync already ended";
}

TEST(SupportCore, NoticesOutsideASyncAndOtherNames)
{
    FakeWorld w;
    EXPECT_EQ(w.post(kPhoneSyncDidFinish), 0);
    EXPECT_EQ(w.post(""), 0);
    EXPECT_EQ(w.post(nullptr), 0);
    EXPECT_TRUE(w.library.empty());
    EXPECT_TRUE(w.posted.empty());
    EXPECT_EQ(w.post("com.apple.mobile.lockdown.activate"), 7);
    EXPECT_EQ(w.library.size(), 1u);
}

TEST(SupportCore, AHelperThatNeverAnswersDelaysBySomeLimit)
{
    FakeWorld w;
    w.answer = FakeWorld::Answer::Never;
    EXPECT_EQ(w.post(kPhoneSyncWillStart), 7);
    EXPECT_GT(w.clock, w.env.waitLimit);
    EXPECT_LT(w.clock, w.env.waitLimit + 0.01);
    EXPECT_EQ(w.library.size(), 1u);
}

TEST(SupportCore, ARestoreLockPassesEverythingThroughForTheRestOfTheRun)
{
    FakeWorld w;
    EXPECT_EQ(w.remove("/iTunes_Control/Ringtones/ABCD.m4r", true), 9);
    EXPECT_TRUE(w.state.restore);
    EXPECT_EQ(w.remove("/iTunes_Control/Ringtones/EFGH.m4r", false), 9);
    EXPECT_EQ(w.post(kPhoneSyncWillStart), 7);
    EXPECT_EQ(w.post(kPhoneSyncDidFinish), 7);
    EXPECT_EQ(w.library.size(), 4u);
    EXPECT_TRUE(w.posted.empty());
    EXPECT_EQ(w.launches, 0);
}

TEST(SupportCore, PingIsAnsweredAndWrongNoticesIgnored)
{
    FakeWorld w;
    notificationReceived(w.state, w.env, kPing, kObject);
    EXPECT_EQ(w.posted, std::vector<std::string>{std::string(kPong) + " v2.02"});
    w.state.started = true;
    notificationReceived(w.state, w.env, kPing, kObject);
    EXPECT_EQ(w.posted.back(), kSyncWillStart);
    w.posted.clear();
    w.flag = true;
    notificationReceived(w.state, w.env, nullptr, kObject);
    notificationReceived(w.state, w.env, "", kObject);
    notificationReceived(w.state, w.env, kHelperDidFinish, nullptr);
    notificationReceived(w.state, w.env, "com.VevozedER.Other", kObject);
    EXPECT_TRUE(w.posted.empty());
    EXPECT_EQ(w.state.waitDone, 0);
    EXPECT_TRUE(w.flag);
    notificationReceived(w.state, w.env, kHelperDidFinish, kObject);
    EXPECT_EQ(w.state.waitDone, 1);
    EXPECT_FALSE(w.flag);
}

TEST(SupportCore, EntryPointMessagesAndVersionGate)
{
    struct Case {
        const char *version;
        bool allowed;
    } versions[] = {{"7.4", true}, {"7.3.9", false}, {"7", false}, {"8", true}, {"10.0", true},
                    {"6.9", false}, {"", false},   {"x", false}, {nullptr, true}, {"7.10", true}};
    for (const Case &c : versions)
        EXPECT_EQ(hostVersionAllowed(c.version), c.allowed) << (c.version ? c.version : "(null)");

    FakeWorld w;
    EXPECT_EQ(entryPoint(w.state, w.env, fourCC("clr "), nullptr), 0);
    EXPECT_EQ(entryPoint(w.state, w.env, fourCC("idle"), nullptr), kUnknownMessage);
    EXPECT_EQ(entryPoint(w.state, w.env, 0, nullptr), kUnknownMessage);
    EXPECT_TRUE(w.posted.empty());
    EXPECT_EQ(entryPoint(w.state, w.env, kMessageInit, "7.3"), 0);
    EXPECT_TRUE(w.posted.empty()) << "an old player leaves the shim inactive";
    w.flag = true;
    EXPECT_EQ(entryPoint(w.state, w.env, kMessageInit, "7.4.1"), 0);
    EXPECT_EQ(w.posted, std::vector<std::string>{kPing});
    EXPECT_FALSE(w.flag);
    EXPECT_EQ(entryPoint(w.state, w.env, kMessageInit, "7.4.1"), 0);
    EXPECT_EQ(w.posted.size(), 1u) << "installed once";
}

TEST(SupportCore, FlagFileIsMadeAfreshAndNeverThroughALink)
{
    const QString dir = plat::test::scratchDir() + "/flag-" + QUuid::createUuid().toString(QUuid::Id128);
    ASSERT_TRUE(QDir().mkpath(dir));
    const std::string flag = (dir + "/blvn_notify").toStdString();
    const QString target = dir + "/victim";
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    ASSERT_EQ(::symlink(target.toUtf8().constData(), flag.c_str()), 0);
    EXPECT_TRUE(writeFlagFile(flag));
    struct stat st {};
    ASSERT_EQ(::lstat(flag.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    EXPECT_EQ(victim.readAll(), "keep me");
    // A stale flag is replaced.
    EXPECT_TRUE(writeFlagFile(flag));
    EXPECT_FALSE(writeFlagFile(""));
    EXPECT_FALSE(writeFlagFile((dir + "/missing/blvn_notify").toStdString()));

    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", dir.toUtf8());
    EXPECT_EQ(flagFilePath(), flag);
    qputenv("XDG_RUNTIME_DIR", "relative");
    EXPECT_EQ(flagFilePath(), "");
    qputenv("XDG_RUNTIME_DIR", saved);
}
