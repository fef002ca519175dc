#pragma once
// Process and application plumbing shared by the sessions, the editors and the windows, over the
// process table of the platform layer.
//
// An application identifier is, on this system, a desktop-file identifier ("org.example.Player",
// with or without ".desktop"), an executable path, or a process number.
#include "DesktopEntry.h"
#include "OVLFileRef.h"
#include "ProcessTable.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QComboBox;
class QDialog;
class QLineEdit;
class QObject;
class QWidget;

// Keys of a running-application dictionary.
inline const QString kQVAppProcessSerialNumberHigh = plat::kAppProcessSerialNumberHigh;
inline const QString kQVAppProcessSerialNumberLow = plat::kAppProcessSerialNumberLow;
inline const QString kQVAppName = plat::kAppName;
inline const QString kQVAppProcessIdentifier = plat::kAppProcessIdentifier;
inline const QString kQVAppPath = plat::kAppPath;
inline const QString kQVAppBundleIdentifier = plat::kAppBundleIdentifier;
inline const QString kQVAppUserIdentifier = plat::kAppUserIdentifier;

// Pop-up items are the rows of a QComboBox's standard item model: the represented object in
// kQVPopUpRepresentedObjectRole, the tag (-1 for items that must show but cannot be chosen) in
// kQVPopUpTagRole, the indentation level in kQVPopUpIndentationRole; a disabled item is not
// enabled and shows the mixed state (Qt::PartiallyChecked). Separators are separator rows.
inline constexpr int kQVPopUpRepresentedObjectRole = Qt::UserRole;
inline constexpr int kQVPopUpTagRole = Qt::UserRole + 1;
inline constexpr int kQVPopUpIndentationRole = Qt::UserRole + 2;

// What the input-device pop-up shows, read from the device layer in one go.
struct QVInputDeviceSnapshot {
    struct Device {
        QString name;
        QString uid;
        int32_t status = 0; // first failure of transport, lookup and data-source reads
        uint32_t transportType = 0;
        QStringList sourceNames;
        std::vector<uint32_t> sourceIDs;
    };
    int32_t listStatus = 0; // a failed list adds nothing
    QString defaultName;    // empty when the default input is unknown
    QString defaultUID;
    QList<Device> devices;
};

class QVUtils {
public:
    QVUtils() = delete;

    // The per-user folder for temporary items and scratch files:
    // $XDG_CACHE_HOME (or ~/.cache)/<QV_APP_ID>, created with mode 0700 when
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
    // What a running process is called to the user: the name of the desktop entry that started
    // it, else its program's file name. Empty when the process has ended.
    static QString applicationNameForPID(int pid);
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

    // ---- Images, panels and pop-ups (main thread only) ----

    // The application's artwork of that name under ":/quavix-studio/images/" (the build's
    // rendering of "<name>.svg", else "<name>.png", else the SVG rendered at its own size), read
    // once; a null image when there is none.
    static QImage artworkNamed(const QString &name);
    // The artwork of that name, else the picture "question", else the application icon.
    static QImage imageNamed(const QString &name);
    // Names that imageNamed (or the controls' image cache) was asked for and no artwork answers,
    // in the order first asked: what a window shows as "?" instead of its picture.
    static QStringList unresolvedImageNames();
    static void noteUnresolvedImageName(const QString &name);
    static void forgetUnresolvedImageNames();
    // The colour at 0.9 opacity laid over the image with the operation, kept to the image's shape.
    static QImage colorizedImage(const QImage &image, const QColor &color,
                                 QPainter::CompositionMode operation);
    static QImage colorizedImage(const QImage &image, const QColor &color)
    {
        return colorizedImage(image, color, QPainter::CompositionMode_Multiply);
    }
    // Images are already platform images here.
    static QImage cgImageFromNSImage(const QImage &image) { return image; }
    // Black text when enabled, the palette's disabled text colour otherwise; the field's enabled
    // state is left alone.
    static void setTextField(QLineEdit *field, bool enabled);
    // The union of the 1 x 1 rectangle at the origin and every screen's geometry.
    // Where windows open. A frame (title bar and borders included) that no screen shows enough
    // of to be dragged back moves onto the primary screen, cut to its size.
    static QRect frameOnScreen(const QRect &frame);
    // A sheet over its parent: centred across it, its top at the parent's top, on the parent's
    // screen. Call it once the sheet has its size, before it is shown.
    static void placeSheet(QWidget *sheet, QWidget *parent);
    // A window without a place of its own: centred on the primary screen.
    static void centreOnScreen(QWidget *window);
    static QRect unifiedScreensRect();
    // A 468 x 145 floating panel with the image, title, message and an "OK" button connected to
    // receiver's slot (a SLOT() string; may be null). The caller owns it; it is not shown.
    static QDialog *alertPanel(const QString &title, const QString &message, const QImage &image,
                               QObject *receiver, const char *slot);

    // Appends one item per running-application dictionary with a name and a path or identifier:
    // represented by the identifier when it finds an application, else the path; the icon of
    // its desktop entry at 16 x 16.
    static void addApplications(const QVariantList &applications, QComboBox *popUp, int indentationLevel);
    // Fills the application pop-up (see the pop-up roles): included applications that resolve,
    // sorted by display name without regard to case, hiding filtered ones, disabling disabled
    // ones, selecting the selected identifier; then, with an other action, a separator and
    // "Other...", whose activation calls it. A path that names no installed application shows
    // under its file name. Items are appended: the caller empties the pop-up first.
    static void updateApplicationPopUp(QComboBox *popUp, const QStringList &includedApps,
                                       const QStringList &filteredApps, const QStringList &disabledApps,
                                       const QString &selectedApp, const std::function<void()> &other = {});
    // Fills the input-device pop-up from the device layer; true when an item was selected.
    static bool updateAudioDevicePopUp(QComboBox *popUp, const QString &selectedDeviceName,
                                       const QString &selectedDeviceUID, uint32_t selectedDeviceSourceID,
                                       const QStringList &disabledDeviceUIDs);
    // The same from a snapshot (the device layer's is readInputDevices()).
    static bool updateAudioDevicePopUp(QComboBox *popUp, const QVInputDeviceSnapshot &devices,
                                       const QString &selectedDeviceName, const QString &selectedDeviceUID,
                                       uint32_t selectedDeviceSourceID, const QStringList &disabledDeviceUIDs);
    static QVInputDeviceSnapshot readInputDevices();
};
