#pragma once
// Process and application plumbing shared by the sessions, the editors and the windows, over the
// process table of the platform layer.
//
// An application identifier is, on this system, a desktop-file identifier ("org.example.Player",
// with or without ".desktop"), an executable path, or a process number.
#include "DesktopEntry.h"
#include "OVLFileRef.h"
#include "ProcessTable.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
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
    // Through the process table as well: this system has no separate launcher records.
    static int getParentPIDForProcess(int pid) { return getParentPIDForPID(pid); }
    // Web plug-in hosts do not exist here: always empty.
    static QVariantList webKitSubprocesses(int pid);
    static QVariantList webKitPluginHosts();

    // The installed application an identifier stands for. Identifiers stored by other systems
    // resolve through one table: "com.apple.finder" is the desktop's default opener (of file
    // when given, else of folders), the media-player identifiers the default application for
    // audio files, "com.apple.audio.AudioMIDISetup" the sound settings (pavucontrol) when
    // installed; other "com.apple." identifiers resolve to nothing. Else a desktop-file ID, a
    // desktop file's path, or the path of an installed application's program.
    static std::optional<plat::DesktopEntry> applicationForID(const QString &identifier,
                                                              const QString &file = {});

    // Starts each identifier that is not running (by desktop-file ID or program path) and
    // resolves to an installed application; answers those started. Nothing is ever opened as a
    // file: a session's sources may come from someone else.
    static QStringList launchApps(const QStringList &identifiers);
    // Asks every running process of that application to quit (SIGTERM).
    static void quitApplicationsWithBundleIdentifier(const QString &identifier);

    // Opens a file (path, tilde allowed) with the application (see appPathForFile); answers the
    // identifier of the application that opened it, empty when nothing was opened.
    static QString openFile(const QString &path, const QString &appID);
    // The same for a URL or a path ("/..." is a file).
    static QString openURL(const QString &urlOrPath, const QString &appID);

    // The desktop file of an application; empty when none.
    static QString appPathForBundleID(const QString &identifier);
    // The desktop file of the default application of a file ("/...") or URL; empty when none.
    static QString defaultAppPathForFile(const QString &pathOrURL);
    // The identifier of that application; empty when none (applications have no creator code).
    static QString defaultAppIDForFile(const QString &path);
    // The preferred application, else the file's default one, else the default file manager.
    static QString appPathForFile(const QString &path, const QString &preferredApp);
    // An application's display name (Name= of its desktop file, else the file name).
    static QString displayNameForAppPath(const QString &appPath);

    // Creator codes are a file's user.com.vevozeder.creator attribute: 0 without one, for a
    // folder, or a missing file. The string form holds the code's bytes in memory order, up to
    // the first zero byte (reversed on this little-endian system), as the creator strings that
    // stored sessions hold; applications have none, so application lookups by creator find
    // nothing.
    static uint32_t creatorTypeForPath(const QString &path);
    static QString creatorTypeStringForPath(const QString &path);
    static QString appPathForCreatorOSType(uint32_t code);
    static QString appPathForAppCreatorString(const QString &creator);

    // Special folders by four-character folder type ('desk', 'docs', 'µdoc' music, 'asup'
    // application support, 'apps' applications, 'temp' temporary items), created when missing;
    // empty / null for an unknown type or on failure. The system domain differs only for 'apps'.
    static QString systemPath(uint32_t folderType);
    static OVLFileRef::Ptr systemFileRef(uint32_t folderType);
    static OVLFileRef::Ptr userFileRef(uint32_t folderType);

    // Creates the folder and its missing parents (leading tilde expanded); whether a folder is
    // there afterwards.
    static bool createDir(const QString &path);
    // Whether the path (or its nearest existing parent) is on the volume of "/".
    static bool isPathOnStartupDisk(const QString &path);
    // Free bytes available to this user on the volume of the path; 0 for an empty or missing
    // path or when the volume cannot be read, so space checks fail safe.
    static uint64_t freeSpaceOnVolumeWithPath(const QString &path);

    // Runs /bin/echo with the text as its one argument with administrator rights; logs an empty
    // message when that fails.
    static void echo(const QString &text);

    // Expands a leading "~" or "~/".
    static QString expandTilde(const QString &path);
};
