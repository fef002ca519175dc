#pragma once
// Installed applications: desktop entries in the XDG data folders, their Exec lines and the
// default applications of mimeapps.list.
//
// An application's identifier is its desktop-file ID ("org.example.Player", kept without
// ".desktop"; a file in a subfolder "vendor/app.desktop" has the ID "vendor-app"). Files are read
// afresh on every call and nothing is cached: any thread but a real-time one. Programs are always
// started directly (never through a shell), detached from this process.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace plat {

struct DesktopEntry {
    QString id;       // desktop-file ID without ".desktop"
    QString filePath; // the desktop file
    QString type;
    QString name;     // unlocalised Name=
    QString icon;
    QString exec;     // Exec= after the key file's escapes (\s \n \t \r \\) are undone
    QString tryExec;
    QString path;     // working folder (Path=)
    QStringList mimeTypes;
    bool hidden = false;    // Hidden=true: the entry counts as deleted
    bool noDisplay = false;
};

// Reads the [Desktop Entry] group of a desktop file. False when there is no such group or a line
// of it is malformed; duplicate keys keep their first value. Localised keys (Name[de]) are ignored.
bool parseDesktopEntry(const QByteArray &data, DesktopEntry *entry);

// Splits an Exec value into arguments: blanks separate them, double quotes group and inside them
// a backslash escapes '"', '`', '$' and '\'. Everything else, shell metacharacters included, is
// literal. Field codes are left as they are. False for an unterminated quote or no program.
bool splitExec(const QString &exec, QStringList *arguments);

// The program and arguments that open targets (absolute paths or URLs) with the entry: %f / %u
// give the first target, %F / %U every target (standalone arguments only), %i "--icon" and the
// icon, %c the name, %k the desktop file, %% a percent sign; deprecated codes vanish. Expanded
// text is never scanned again. %f and %F take local files only (file: URLs become paths). False
// for an unknown field code or a malformed line.
bool expandExec(const DesktopEntry &entry, const QStringList &targets, QStringList *arguments);

// Folders searched for desktop files, most important first: $XDG_DATA_HOME/applications, then
// each of $XDG_DATA_DIRS.
QStringList applicationFolders();

// Every installed application (Type=Application, not Hidden, TryExec found), one per ID, the
// first in folder precedence winning.
QList<DesktopEntry> installedApplications();

// The installed application of an ID (with or without ".desktop").
std::optional<DesktopEntry> desktopEntryForID(const QString &id);
// The application of a desktop file at a path, or, for an executable, the installed application
// whose Exec or TryExec program is that executable. Installed applications only.
std::optional<DesktopEntry> desktopEntryForPath(const QString &path);

// mimeapps.list contents: MIME type -> desktop-file IDs, per group.
struct MimeAppsList {
    QList<QPair<QString, QStringList>> defaults; // [Default Applications]
    QList<QPair<QString, QStringList>> added;    // [Added Associations]
    QList<QPair<QString, QStringList>> removed;  // [Removed Associations]
};
// Reads a mimeapps.list; unknown groups and malformed lines are skipped.
MimeAppsList parseMimeAppsList(const QByteArray &data);
// The mimeapps.list files in the order they are consulted (desktop-specific ones first in each
// folder): $XDG_CONFIG_HOME, $XDG_CONFIG_DIRS, $XDG_DATA_HOME/applications,
// $XDG_DATA_DIRS/applications.
QStringList mimeAppsListFiles();

// The installed application that opens this MIME type by default: the first installed default
// of the mimeapps.list files, then of their added associations, then an application that lists
// the type in MimeType=; each tried for the type and then for its ancestors. Empty when none.
QString defaultApplicationForMimeType(const QString &mimeType);
// The same for a file (its MIME type by name and contents).
QString defaultApplicationForFile(const QString &path);

// Starts the entry's program detached for the targets (see expandExec), never through a shell.
// The process gets GIO_LAUNCHED_DESKTOP_FILE, so the process table knows its ID. False when the
// line does not expand or the program cannot be started; *pid is set on success.
bool launchDesktopEntry(const DesktopEntry &entry, const QStringList &targets, qint64 *pid = nullptr);
// Starts a program detached with these arguments, never through a shell.
bool launchProgram(const QString &program, const QStringList &arguments, qint64 *pid = nullptr);

} // namespace plat
