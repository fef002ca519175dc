/*
 * Writes a bus configuration, runs dbus-daemon on it and takes the address and pid from what the
 * daemon prints. The environment is changed last, so a failure on the way leaves the bus variables
 * as they were.
 */
#include "PrivateBus.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace plat::test {

int startPrivateBus(const QString &dir, bool alsoSystemBus)
{
    QDir().mkpath(dir);
    QFile config(dir + QStringLiteral("/bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) {
        ADD_FAILURE() << "cannot write " << config.fileName().toStdString();
        return 0;
    }
    // Any client may own any name and send to any other, so a test can register a service's name
    // itself.
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:path=%1/socket</listen>"
                                "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .arg(dir)
                     .toUtf8());
    // Closing writes out the buffered text, which the daemon is about to read.
    config.close();
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + dir + QStringLiteral("/bus.conf"), QStringLiteral("--fork"),
                  QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1"), QStringLiteral("--print-pid=1")});
    // With --fork the started process exits once the bus runs in the background, so its finishing
    // is the sign of readiness.
    if (!daemon.waitForFinished(30000)) {
        ADD_FAILURE() << "dbus-daemon did not start";
        return 0;
    }
    const QStringList lines =
        QString::fromUtf8(daemon.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The two print options give one line each, the address first and the pid second.
    if (lines.size() != 2) {
        ADD_FAILURE() << "dbus-daemon printed no address and pid";
        return 0;
    }
    qputenv("DBUS_SESSION_BUS_ADDRESS", lines[0].toUtf8());
    if (alsoSystemBus)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", lines[0].toUtf8());
    return lines[1].toInt();
}

} // namespace plat::test
