// The wake program's reading of its arguments, and the program itself refusing bad ones before
// it touches the clock.
#include "WakeRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace {

constexpr int64_t kNow = 1'800'000'000; // some time in 2027, seconds since 1970
// On the 2001 scale kNow is 1800000000 - 978307200 = 821692800, so this is "821693400", ten
// minutes ahead; the two below are one second past and the very second of now.
const std::string kFuture = std::to_string(kNow - wake::kReferenceDateOffset + 600);
const std::string kPast = std::to_string(kNow - wake::kReferenceDateOffset - 1);
const std::string kExactlyNow = std::to_string(kNow - wake::kReferenceDateOffset);

// Builds the argument array as main would receive it: the program name, the arguments and a
// closing null that the count leaves out. The pointers borrow from args, which outlives the call.
wake::Request read(const std::vector<std::string> &args)
{
    std::vector<const char *> argv{"wakeplot"};
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return wake::readRequest(int(argv.size() - 1), argv.data(), kNow);
}

TEST(WakeRequest, ArgumentsAreReadStrictly)
{
    // The same time can pass or fail by mode: -5 becomes 978307195, long before kNow, so YES is
    // refused while NO is accepted. The rows around 2147483647 and -2147483648 pin both ends of
    // the range.
    const struct {
        std::vector<std::string> args;
        wake::Action action;
    } cases[] = {
        {{kFuture, "YES"}, wake::Action::Arm},
        {{kFuture, "NO"}, wake::Action::Clear},
        {{kPast, "NO"}, wake::Action::Clear},
        {{kPast, "YES"}, wake::Action::Refuse},
        {{kExactlyNow, "YES"}, wake::Action::Refuse},
        {{kFuture, "yes"}, wake::Action::Refuse},
        {{kFuture, "YES", "extra"}, wake::Action::Refuse},
        {{kFuture}, wake::Action::Refuse},
        {{"", "YES"}, wake::Action::Refuse},
        {{"-5", "YES"}, wake::Action::Refuse},
        {{"-5", "NO"}, wake::Action::Clear},
        {{"-2147483648", "NO"}, wake::Action::Clear},
        {{"-2147483649", "NO"}, wake::Action::Refuse},
        {{"2147483648", "NO"}, wake::Action::Refuse},
        {{"-", "NO"}, wake::Action::Refuse},
        {{"--5", "NO"}, wake::Action::Refuse},
        {{"+900000000", "YES"}, wake::Action::Refuse},
        {{"9e9", "YES"}, wake::Action::Refuse},
        {{kFuture + " ", "YES"}, wake::Action::Refuse},
        {{"1234567890123", "YES"}, wake::Action::Refuse}, // 13 digits
        {{"999999999999", "YES"}, wake::Action::Refuse},   // 12 digits: beyond 32 bits
        {{"2147483647", "YES"}, wake::Action::Arm},        // the latest 32-bit time
        {{"02147483647", "YES"}, wake::Action::Refuse},    // 11 digits
        {{"900000000; reboot", "YES"}, wake::Action::Refuse},
    };
    for (const auto &c : cases) {
        const wake::Request r = read(c.args);
        EXPECT_EQ(r.action, c.action) << (c.args.empty() ? "" : c.args[0]);
        // applyRequest hands the reason on as its message, so a refusal without one would leave
        // the user with no explanation.
        if (r.action == wake::Action::Refuse) {
            EXPECT_FALSE(r.reason.empty());
        }
    }
}

TEST(WakeRequest, TheArmedTimeCountsFrom2001)
{
    const wake::Request r = read({"900000000", "YES"});
    // The sum is 1878307200, later than kNow, so the request is armed and not refused as past.
    ASSERT_EQ(r.action, wake::Action::Arm);
    EXPECT_EQ(r.unixTime, 900000000 + 978307200); // 2029-07-09 01:20 UTC
}

TEST(WakeProgram, RefusesBadArgumentsWithStatus64)
{
    // The shell splits each string into arguments. They fail in turn on the count, the mode, the
    // digits and a time 100 seconds into 2001, which is long past.
    for (const char *args : {"", " 123 maybe", " abc YES", " 100 YES"}) {
        const std::string command = std::string(QV_WAKEPLOT) + args + " 2>/dev/null";
        const int status = std::system(command.c_str());
        // std::system answers a wait status, so the exit code may be taken from it only after a
        // normal exit.
        ASSERT_TRUE(WIFEXITED(status)) << args;
        EXPECT_EQ(WEXITSTATUS(status), 64) << args;
    }
}

} // namespace
