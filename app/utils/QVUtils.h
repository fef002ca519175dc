#pragma once
// Process and application plumbing shared by the sessions, the editors and the windows, over the
// process table of the platform layer.
//
// An application identifier is, on this system, a desktop-file identifier ("org.example.Player",
// with or without ".desktop"), an executable path, or a process number.
#include "ProcessTable.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// Keys of a running-application dictionary.
inline const QString kQVAppProcessSerialNumberHigh = plat::kAppProcessSerialNumberHigh;
inline const QString kQVAppProcessSerialNumberLow = plat::kAppProcessSerialNumberLow;
inline const QString kQVAppName = plat::kAppName;
inline const QString kQVAppProcessIdentifier = plat::kAppProcessIdentifier;
inline const QString kQVAppPath = plat::kAppPath;
inline const QString kQVAppBundleIdentifier = plat::kAppBundleIdentifier;

class QVUtils {
public:
    QVUtils() = delete;

    // The per-user folder for temporary items and scratch files:
    // $XDG_CACHE_HOME (or ~/.cache)/com.vevozeder.quavix_studio, created with mode 0700 when
    // missing. An existing folder must be a real folder of this user (never a symbolic link); its
    // mode is narrowed to 0700. Empty when no such folder can be had. Any thread.
    static QString temporaryItemsPath();

    // Process numbers whose audio to capture for the given identifiers (strings: desktop-file
    // identifiers or executable paths; numbers: process numbers): each matching running process
    // followed by its descendants, then each given number not yet listed followed by its
    // descendants. No number appears twice. std::nullopt (not an empty list) when nothing is
    // found. Main thread (it reads /proc; no state).
    static std::optional<QVariantList> pidsFromAppIDs(const QVariantList &identifiers);

    // One running-application dictionary per process that has an executable, in process-number
    // order: process number, name, path and, when one is known, the desktop-file identifier.
    static QVariantList allLaunchedApplications();
    // One {"NSApplicationProcessIdentifier": pid} per process.
    static QVariantList allProcesses();
    // Parent process number from the kernel's process table; -1 on failure.
    static int getParentPIDForPID(int pid);
    // Descendants of pid among the given process dictionaries (all generations, each once).
    static QVariantList getChildrenPIDs(int pid, const QVariantList &processes);
    static QVariantList getChildrenPIDs(int pid);

    // The desktop-file identifier of a running process, empty when none is known.
    static QString desktopIDForPID(int pid);
    // The running-application dictionary of one process; empty when it has no executable.
    static QVariantMap applicationInfoForPID(int pid);
};
