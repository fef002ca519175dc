// The sound-server connection owner against the private server.
#include "PulseConnection.h"

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <string>

using namespace plat;

namespace {

// The loop thread changes the context's state, so it is read under the lock.
pa_context_state_t stateOf(PulseConnection &c)
{
    PulseLock lock(c);
    return pa_context_get_state(c.context());
}

// Runs on each state change and wakes the thread blocked in waitReady, which then looks at the
// state again.
void signalOnState(pa_context *, void *connection)
{
    static_cast<PulseConnection *>(connection)->signal();
}

// Sets the callback on every call, because a renewed context is a new object without one.
bool connectAndWait(PulseConnection &c, int timeoutMs)
{
    pa_context_set_state_callback(c.context(), signalOnState, &c);
    PulseLock lock(c);
    return c.connect() && c.waitReady(timeoutMs);
}

} // namespace

TEST(PulseConnection, ConnectsRenewsAndClosesTwice)
{
    PulseConnection c("qv-test", "Quavix Studio test");
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(c.startLoop());
    ASSERT_TRUE(connectAndWait(c, 10000));
    EXPECT_EQ(stateOf(c), PA_CONTEXT_READY);

    // Reconnecting: the old context is set aside, a new one reaches the server on the same loop.
    {
        PulseLock lock(c);
        c.retireContext();
        EXPECT_EQ(c.context(), nullptr);
        c.releaseRetired();
        ASSERT_TRUE(c.renewContext());
    }
    ASSERT_TRUE(connectAndWait(c, 10000));

    c.close();
    EXPECT_EQ(c.loop(), nullptr);
    // A second close has to be harmless.
    c.close();
}

TEST(PulseConnection, WaitsEndAtTheirTimeOutOrWhenNoServerAnswers)
{
    {
        PulseConnection c("qv-test", "Quavix Studio test");
        ASSERT_TRUE(c.startLoop());
        PulseLock lock(c);
        // The condition never holds, so only the 50 ms limit can end this wait.
        EXPECT_FALSE(c.waitUntil([] { return false; }, 50));
    }

    const char *saved = std::getenv("PULSE_SERVER");
    // Copied, since setenv may invalidate the pointer from getenv.
    const std::string restore = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/qv-no-server", 1);
    // Created while the variable names a missing socket; the context reads it on creation, so it
    // can be restored before connecting.
    PulseConnection c("qv-test", "Quavix Studio test");
    if (saved)
        ::setenv("PULSE_SERVER", restore.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(c.startLoop());
    EXPECT_FALSE(connectAndWait(c, 10000));
}
