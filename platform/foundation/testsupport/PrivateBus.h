#pragma once
// A D-Bus daemon of the test executable's own, started before its tests: nothing on it meets
// another test's services, and with no service files nothing starts on demand.
#include <QString>

namespace plat::test {

// Starts the daemon with its configuration and socket in dir and points
// DBUS_SESSION_BUS_ADDRESS (and DBUS_SYSTEM_BUS_ADDRESS when asked) at it. Answers its pid, which
// the caller ends at tear-down; 0 after a failure, which fails the test.
int startPrivateBus(const QString &dir, bool alsoSystemBus = false);

} // namespace plat::test
