// The plug-in check against a responder on the session bus, as the plug-in answers a Ping.
#include "KBDYDynel.h"
#include "KBDYPluginValidator.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Answers each Ping with a Pong carrying the given user information (nothing when silent).
class Responder {
public:
    // An empty map and nullopt differ: the first sends a Pong without a version, the second sends
    // no Pong at all.
    Responder(std::optional<QVariantMap> answer)
        : mCenter(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")), mAnswer(std::move(answer))
    {
        mToken = mCenter.addObserver(kKBDYPluginPing, kKBDYPluginObject, [this](const plat::DistributedNotification &) {
            ++pings;
            if (mAnswer)
                mCenter.post(kKBDYPluginPong, kKBDYPluginObject, *mAnswer);
        });
    }
    // The observer's lambda holds this, so it is removed before the members it uses are destroyed.
    ~Responder() { mCenter.removeObserver(mToken); }
    int pings = 0;

private:
    plat::DistributedNotificationCenter mCenter;
    std::optional<QVariantMap> mAnswer;
    plat::DistributedNotificationCenter::Token mToken = 0;
};

} // namespace

TEST(PluginValidator, OnlyAPlugInAbove201Passes)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under scripts/start-services";
    // The limit itself is excluded: 2.01 fails and 2.02 passes. A version sent as text counts like
    // a number.
    struct Case {
        const char *what;
        std::optional<QVariantMap> answer;
        int valid;
    } cases[] = {
        {"2.02", QVariantMap{{"version", 2.02}}, 1},
        {"2.5 as text", QVariantMap{{"version", "2.5"}}, 1},
        {"2.01", QVariantMap{{"version", 2.01}}, 0},
        {"no version", QVariantMap{}, 0},
        {"silence", std::nullopt, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case and destroyed at the end of the pass, so pings counts this
        // case's Ping alone and no earlier responder can answer.
        Responder responder(c.answer);
        EXPECT_EQ(KBDYValidatePlugin(), c.valid);
        EXPECT_EQ(responder.pings, 1) << "the Ping reached the plug-in's side";
    }
}
