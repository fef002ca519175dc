#pragma once
// What the application and the scheduler agent (the program "quavix-scheduler") agree on. They
// share no code beyond the session core; they meet through the session files, the application's
// defaults domain, distributed notifications, the agent's autostart entry and its bus name.
//
// - The agent owns the session-bus name kBusName while it runs and serves kQuitMethod (no
//   arguments, no answer) on kObjectPath, interface kInterface: it then quits.
// - At launch it reads every session file of the sessions folder; quitting and relaunching it is
//   how the application makes it read them again.
// - It posts kUpdateDidBegin and kUpdateDidFinish (no object, no user information) through
//   plat::DistributedNotificationCenter around each reading of the folder, and observes
//   kPreferencesChanged, after which it reads kAutomaticStartupKey of the application's domain.
// - It starts with the desktop session through the XDG autostart entry autostartEntryPath(), of the
//   form autostartEntry(): Exec= the agent's absolute path, NoDisplay=true, never Hidden=true
//   (which would disable it). The entry names one copy of the program: the copy that wrote it.
#include "QVIdentity.h"

#include <QByteArray>
#include <QString>

namespace QVSchedulerAgent {

inline const QString kBusName = QStringLiteral(QV_SCHEDULER_BUS_NAME);
inline const QString kObjectPath = QStringLiteral(QV_SCHEDULER_OBJECT_PATH);
inline const QString kInterface = QStringLiteral(QV_SCHEDULER_BUS_NAME);
inline const QString kQuitMethod = QStringLiteral("Quit");

inline const QString kUpdateDidBegin = QStringLiteral("QVSchedulerUpdateDidBegin");
inline const QString kUpdateDidFinish = QStringLiteral("QVSchedulerUpdateDidFinish");
inline const QString kPreferencesChanged = QStringLiteral("QVSPreferencesChanged");
inline const QString kAutomaticStartupKey = QStringLiteral("QVSAutomaticStartup");

// The agent's file name; the build and the installation both put it beside the application's
// executable.
inline const QString kProgramName = QStringLiteral("quavix-scheduler");
inline const QString kAutostartFileName = QStringLiteral(QV_APP_ID ".scheduler.desktop");

// $XDG_CONFIG_HOME/autostart (a relative or empty $XDG_CONFIG_HOME counts as unset: ~/.config).
QString autostartDirectory();
QString autostartEntryPath();

// The entry's text for an agent at an absolute path. The path is quoted in Exec= as desktop
// entries require, so blanks, quotes and dollar signs in it stay literal.
QByteArray autostartEntry(const QString &agentPath);

} // namespace QVSchedulerAgent
