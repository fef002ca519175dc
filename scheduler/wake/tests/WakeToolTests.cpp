// The wake program's changes to its list and the clock, with rtcwake replaced by a script that
// logs its arguments.
#include "QVIdentity.h"
#include "WakeRegistry.h"
#include "WakeTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kNow = 1'800'000'000;
const std::string kApp = wake::kApplicationOwner;

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a new directory with its own list and a script in the place of rtcwake, so the
// machine's clock is not touched. GoogleTest builds a new fixture object for each test, so a
// changed mPlaces does not carry over to the next.
class WakeTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv-wake-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mDir = pattern;
        mPlaces.registry = mDir + "/wake-events";
        // Appends one line of arguments per run, which is the form lastRtcwake takes apart.
        mPlaces.rtcwake = script("rtcwake", "echo \"$@\" >> '" + mDir + "/rtcwake.log'\n");
        mPlaces.waitSeconds = 60;
    }
    void TearDown() override { std::system(("rm -rf '" + mDir + "'").c_str()); }

    std::string script(const std::string &name, const std::string &body)
    {
        const std::string path = mDir + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the script is complete on
        // disk before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }
    // Runs the program's request for seconds since 2001 and mode.
    int request(int64_t sinceReference, const char *mode)
    {
        const std::string number = std::to_string(sinceReference);
        const char *argv[] = {"wakeplot", number.c_str(), mode, nullptr};
        // Takes the same path as a real request, parsing first and applying second, but with kNow
        // for both, so the results do not depend on the day the test runs.
        return wake::applyRequest(wake::readRequest(3, argv, kNow), mPlaces, kNow, &mMessage);
    }
    // Gives the log's last line without its newline; at least one run must have been logged. For
    // "a\nb\n" end is 3 and start is 1, so one character from position 2 is taken. With a single
    // line start is npos and the text begins at 0.
    std::string lastRtcwake()
    {
        const std::string log = readAll(mDir + "/rtcwake.log");
        const size_t end = log.rfind('\n');
        const size_t start = log.rfind('\n', end - 1);
        return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
    }

    std::string mDir, mMessage;
    wake::ToolPlaces mPlaces;
};

// Converts a 1970 time to the 2001 scale of the program's argument: at(kNow) is 821692800.
constexpr int64_t at(int64_t unix) { return unix - wake::kReferenceDateOffset; }

// The steps share one list and run in order, each expecting what the one before it left behind, so
// moving or removing a step changes the expectations of those after it.
TEST_F(WakeTool, RequestsChangeOurEntriesAndArmTheEarliest)
{
    const wake::WakeEvent foreign{kNow + 5000, "org.example.other"};
    const wake::WakeEvent spent{kNow - 10, kApp};
    ASSERT_TRUE(wake::writeRegistry(mPlaces.registry, {foreign, spent}));

    struct Step {
        int64_t when;
        const char *mode;
        int status;
        std::vector<wake::WakeEvent> list;
        std::string rtcwake;
    };
    const Step steps[] = {
        // The past entry goes; the clock takes the earliest entry of any owner.
        {kNow + 9000, "YES", 0, {foreign, {kNow + 9000, kApp}}, "-m no -t " + std::to_string(kNow + 5000)},
        {kNow + 1000, "YES", 0, {foreign, {kNow + 9000, kApp}, {kNow + 1000, kApp}}, "-m no -t " + std::to_string(kNow + 1000)},
        // The same time twice is one entry.
        {kNow + 1000, "YES", 0, {foreign, {kNow + 9000, kApp}, {kNow + 1000, kApp}}, "-m no -t " + std::to_string(kNow + 1000)},
        {kNow + 1000, "NO", 0, {foreign, {kNow + 9000, kApp}}, "-m no -t " + std::to_string(kNow + 5000)},
        // "NO" never removes another owner's entry at that time.
        {kNow + 5000, "NO", 0, {foreign, {kNow + 9000, kApp}}, "-m no -t " + std::to_string(kNow + 5000)},
        {kNow + 9000, "NO", 0, {foreign}, "-m no -t " + std::to_string(kNow + 5000)},
        // Refused requests touch nothing.
        {kNow - 1, "YES", wake::kStatusRefused, {foreign}, "-m no -t " + std::to_string(kNow + 5000)},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(request(at(s.when), s.mode), s.status) << s.when - kNow << s.mode << mMessage;
        EXPECT_EQ(wake::readRegistry(mPlaces.registry), s.list) << s.when - kNow << s.mode;
        // After the refused step this is still the line logged by the step before, because
        // applyRequest returns before it reaches rtcwake.
        EXPECT_EQ(lastRtcwake(), s.rtcwake) << s.when - kNow << s.mode;
    }

    // The last entry gone: the alarm is cleared.
    ASSERT_TRUE(wake::writeRegistry(mPlaces.registry, {{kNow + 100, kApp}}));
    // The entry lies in the future, so it is the request that removes it and not the dropping of
    // past events.
    EXPECT_EQ(request(at(kNow + 100), "NO"), 0);
    EXPECT_TRUE(wake::readRegistry(mPlaces.registry).empty());
    EXPECT_EQ(lastRtcwake(), "-m disable");

    // The list file still exists here: an empty list is written as an empty file, not deleted, and
    // its mode is set as on every write.
    struct stat st {};
    ASSERT_EQ(stat(mPlaces.registry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "world-readable, written by its owner only";
}

TEST_F(WakeTool, AFullListRefusesAndAFailedClockFails)
{
    std::vector<wake::WakeEvent> full;
    // Fills the list to exactly 256 entries, from kNow + 100 to kNow + 355. All lie in the future,
    // so none is dropped to make room before the count is checked.
    for (size_t i = 0; i < wake::kRegistryMaxEntries; ++i)
        full.push_back({kNow + 100 + int64_t(i), "org.example.other"});
    ASSERT_TRUE(wake::writeRegistry(mPlaces.registry, full));
    EXPECT_EQ(request(at(kNow + 99999), "YES"), wake::kStatusListFull);
    EXPECT_EQ(wake::readRegistry(mPlaces.registry), full);

    // A missing list reads as empty, so the next request has room and gets as far as rtcwake,
    // whose exit status 3 comes back unchanged.
    std::remove(mPlaces.registry.c_str());
    mPlaces.rtcwake = script("failing", "exit 3\n");
    EXPECT_EQ(request(at(kNow + 100), "YES"), 3);

    // An rtcwake that never ends is killed after the wait and fails.
    mPlaces.rtcwake = script("stuck", "exec sleep 600\n");
    // One second is 100 polls in runBounded. The script's exec lets sleep take over the shell's
    // process, so the kill reaches sleep itself and leaves nothing running.
    mPlaces.waitSeconds = 1;
    // The entry is already listed from the failing run above; arming it again adds nothing but
    // still runs rtcwake.
    EXPECT_EQ(request(at(kNow + 100), "YES"), wake::kStatusFailed);
    EXPECT_EQ(mMessage, "rtcwake did not finish");
}

TEST_F(WakeTool, AListThatIsALinkIsNeitherReadNorFollowed)
{
    const std::string target = mDir + "/elsewhere";
    ASSERT_TRUE(wake::writeRegistry(target, {{kNow + 100, kApp}}));
    ASSERT_EQ(symlink(target.c_str(), mPlaces.registry.c_str()), 0);
    // O_NOFOLLOW makes the open fail on a link, so the target's valid entry is not seen.
    EXPECT_TRUE(wake::readRegistry(mPlaces.registry).empty());
    // Starts from that empty list, so the new file holds only kNow + 200. The rename replaces the
    // link itself, not the file it points to.
    EXPECT_EQ(request(at(kNow + 200), "YES"), 0);
    // The link is replaced by a file of its own; its target is untouched.
    const std::vector<wake::WakeEvent> before{{kNow + 100, kApp}};
    EXPECT_EQ(wake::readRegistry(target), before);
    const std::vector<wake::WakeEvent> after{{kNow + 200, kApp}};
    EXPECT_EQ(wake::readRegistry(mPlaces.registry), after);
}

TEST(WakeRegistry, DamagedOrHugeListsAreEmpty)
{
    // One bad line empties the whole list, so the damaged rows expect 0. A negative time is well
    // formed and an empty line is skipped, which gives the third row its 2. With two blanks the
    // number ends at the first and the owner starts with the second, which validOwner refuses.
    const struct {
        std::string text;
        size_t entries;
    } cases[] = {
        {"", 0},
        {"1800000000 " QV_APP_ID "\n", 1},
        {"1800000000 a\n-5 b\n\n", 2},
        {"1800000000 a", 1},                // no final newline
        {"1800000000  a\n", 0},             // two blanks
        {"+1800000000 a\n", 0},
        {"18e8 a\n", 0},
        {"1800000000 a b\n", 0},            // a blank in the owner
        {"1800000000 a/../b\n", 0},
        {"99999999999999999999 a\n", 0},    // beyond 64 bits
        {"1800000000\n", 0},
        {"1800000000 \n", 0},
        {"1800000000 " + std::string(256, 'a') + "\n", 0},
        {std::string(wake::kRegistryMaxBytes + 1, '\n'), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wake::parseRegistry(c.text).size(), c.entries) << c.text.substr(0, 60);
    std::string many;
    // Runs to 256 inclusive, which makes 257 lines, one too many. Equal lines count separately, as
    // parseRegistry does not merge them.
    for (size_t i = 0; i <= wake::kRegistryMaxEntries; ++i)
        many += "1 a\n";
    EXPECT_TRUE(wake::parseRegistry(many).empty());
    EXPECT_TRUE(wake::readRegistry("/nonexistent/wake-events").empty());
}

// Sets and clears the real clock's alarm; only as root on a machine with an RTC.
TEST(WakeProgramRealClock, ArmsAndClearsTheAlarm)
{
    if (access("/dev/rtc0", F_OK) != 0 || geteuid() != 0 || access("/usr/sbin/rtcwake", X_OK) != 0)
        GTEST_SKIP() << "no /dev/rtc0, rtcwake or root rights here: the real clock is not tried";
    char pattern[] = "/tmp/qv-wake-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Only the list is moved to a temporary place; rtcwake and the 30-second wait keep their
    // defaults, so the real alarm is set.
    wake::ToolPlaces places;
    places.registry = std::string(pattern) + "/wake-events";
    // The real time is needed here, since rtcwake sets an alarm on the real clock; the hour added
    // below leaves time to clear it.
    const int64_t now = int64_t(time(nullptr));
    wake::Request arm{wake::Action::Arm, now + 3600, {}};
    std::string message;
    EXPECT_EQ(wake::applyRequest(arm, places, now, &message), 0) << message;
    // Names the same time as the arming, because an entry is removed only when time and owner
    // match. The list is then empty, so rtcwake is run with "disable".
    wake::Request clear{wake::Action::Clear, now + 3600, {}};
    EXPECT_EQ(wake::applyRequest(clear, places, now, &message), 0) << message;
    std::system(("rm -rf '" + std::string(pattern) + "'").c_str());
}

} // namespace
