#pragma once
// The process table (/proc) and the per-user private folder for temporary and scratch files.
//
// An application identifier is, on this system, a desktop-file identifier ("org.example.Player",
// with or without ".desktop"), an executable path, or a process number. Every function reads
// /proc afresh and keeps no state but the installed applications' index, read again when a
// desktop file changes: any thread but a real-time one.
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace plat {

// Keys of a running-application dictionary.
inline const QString kAppProcessSerialNumberHigh = QStringLiteral("NSApplicationProcessSerialNumberHigh");
inline const QString kAppProcessSerialNumberLow = QStringLiteral("NSApplicationProcessSerialNumberLow");
inline const QString kAppName = QStringLiteral("NSApplicationName");
inline const QString kAppProcessIdentifier = QStringLiteral("NSApplicationProcessIdentifier");
inline const QString kAppPath = QStringLiteral("NSApplicationPath");
inline const QString kAppBundleIdentifier = QStringLiteral("NSApplicationBundleIdentifier");
// The user the process runs as (its effective user, as /proc shows it).
inline const QString kAppUserIdentifier = QStringLiteral("QVApplicationUserIdentifier");
// Whether the dictionary's process runs as the user of this process: only those are offered as
// sources (another user's sound is not this user's to record).
bool isOwnProcess(const QVariantMap &application);

// Makes dir (mode 0700) when missing and checks that it is a real folder owned by this user
// (never a link); narrowMode narrows a wider mode to 0700.
bool ensurePrivateFolder(const QByteArray &dir, bool narrowMode);

// $XDG_CACHE_HOME (or ~/.cache)/<QV_APP_ID>, created with mode 0700 when
// missing. An existing folder must be a real folder of this user (never a symbolic link); its
// mode is narrowed to 0700. Empty when no such folder can be had.
QString temporaryItemsPath();
// Why temporaryItemsPath() has no folder to give, naming the folder it wants ("… is a symbolic
// link"); empty when it has one.
QString temporaryItemsProblem();

// Every process number, ascending.
QList<int> processNumbers();
// Parent process number; -1 on failure.
int parentProcessNumber(int pid);
// Start time in clock ticks since boot, which tells a reused number from its earlier process;
// 0 when the process is gone.
uint64_t processStartTime(int pid);
// Whether the process has an executable (kernel threads and other users' processes may not).
bool processHasExecutable(int pid);

// One running-application dictionary per process that has an executable, in process-number
// order: process number, name, path, user and, when one is known, the desktop-file identifier:
// the entry that started the process (from its environment, or the only entry that runs its
// program, or the only one whose Exec line gives its arguments).
QVariantList launchedApplications();
// The running-application dictionary of one process; empty when it has no executable.
QVariantMap applicationInfoForProcess(int pid);
// What a running process is called to the user: the name of the desktop entry that started it,
// else its program's file name. Empty when the process has ended.
QString applicationNameForProcess(int pid);
// The dictionaries of those of the processes that have an executable, in the order given; the
// desktop entries are read once for all of them.
QVariantList applicationsForProcesses(const QList<int> &pids);
// Descendants of pid among the given processes ({kAppProcessIdentifier: pid} dictionaries),
// all generations, each once, depth first in process-number order.
QVariantList descendantProcesses(int pid, const QVariantList &processes);

// Process numbers whose audio to capture for the given identifiers (strings: desktop-file
// identifiers or executable paths; numbers: process numbers): each matching running process
// followed by its descendants, then each given number not yet listed followed by its
// descendants. No number appears twice. std::nullopt (not an empty list) when nothing is found.
std::optional<QVariantList> pidsFromAppIDs(const QVariantList &identifiers);
// Whether any of the processes belongs to one of the applications (desktop-file identifiers or
// executable paths), as pidsFromAppIDs matches a process to them.
bool anyProcessOfApplications(const QList<int> &pids, const QStringList &identifiers);

} // namespace plat
