#pragma once
// Tests only: the desktop keyring (gnome-keyring-daemon, secrets only, unlocked) on the session
// bus the test points at; the daemon leaves with its bus. Run it on a private bus of the test
// executable's own, never on one that other tests share.
#include "TestSupport.h"

#include <QProcess>

namespace exporter_test {

// Whether a keyring answers for its login collection on the session bus.
inline bool keyringRunning()
{
    return plat::test::runTool(QStringLiteral("gdbus"),
        {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), QStringLiteral("org.freedesktop.secrets"),
         QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/secrets/collection/login"), QStringLiteral("--method"),
         QStringLiteral("org.freedesktop.DBus.Properties.Get"), QStringLiteral("org.freedesktop.Secret.Collection"),
         QStringLiteral("Locked")});
}

// Each test may run in a process of its own (ctest) or after the others (one run).
inline bool startKeyring()
{
    if (keyringRunning())
        return true;
    QProcess keyring;
    keyring.start(QStringLiteral("gnome-keyring-daemon"), {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!keyring.waitForStarted(30000))
        return false;
    keyring.write("test-login-password");
    keyring.closeWriteChannel();
    if (!keyring.waitForFinished(30000) || keyring.exitCode() != 0)
        return false;
    // The daemon makes the login collection from the password after it has answered.
    return plat::test::runUntil(keyringRunning);
}

} // namespace exporter_test
