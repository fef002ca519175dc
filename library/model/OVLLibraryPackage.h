#pragma once
// The library package on disk: the package folder with its PkgInfo and version.plist, and each
// track's meta list (a binary property list whose "User" entry is the track's meta dictionary).
// Plain functions over paths; any thread.
//
// The package's hidden-extension flag is not stored: Linux file systems have no such attribute,
// and file managers show the folder's whole name.
#include <QString>
#include <QVariantMap>

#include <optional>

namespace OVLLibraryPackage {

inline const QString kPackageExtension = QStringLiteral("qvpl");
inline const QString kDefaultPackageName = QStringLiteral("Quavix Studio Library.qvpl");
inline const QString kVersionFileName = QStringLiteral("version.plist");
inline const QString kVersionKey = QStringLiteral("version");
inline const QString kCurrentVersion = QStringLiteral("1.0.1");
inline const QString kPkgInfoFileName = QStringLiteral("PkgInfo");
inline const QString kUserKey = QStringLiteral("User");
// The most read of PkgInfo or version.plist; both hold a few bytes.
inline constexpr qint64 kMaxMarkerFileBytes = 64 * 1024;

// Makes the package folder when missing (with missing folders above it) and writes PkgInfo;
// writes version.plist when the folder was new. False when no folder can be had there, or
// PkgInfo is no regular file and cannot be made one (a FIFO or device in its place is never
// opened).
bool createPackage(const QString &path);

// The "version" string of version.plist; nothing when the file is missing, unreadable, no
// regular file, too large, not a dictionary or has no string there.
std::optional<QString> readVersion(const QString &packagePath);
// The same from the bytes of a version file.
std::optional<QString> versionFromData(const QByteArray &data);
// Whether a library of that version (nothing: unknown) must be upgraded: below "1.0.1" by
// numeric order of its parts, or unknown.
bool versionNeedsUpgrade(const std::optional<QString> &version);
// Writes version.plist with the current version (XML, atomically).
bool writeVersion(const QString &packagePath);

// A meta list as read: the whole top-level dictionary, and whether the file held one. A file
// that is missing is readable and empty; one that is no regular file (a FIFO, a device, a folder),
// too large, no property list, or whose top level is no dictionary, is unreadable.
struct MetaList {
    bool readable = true;
    QVariantMap whole;
    // The "User" dictionary; empty when there is none or it is no dictionary.
    QVariantMap user() const;
};
MetaList readMetaList(const QString &path);
MetaList metaListFromData(const QByteArray &data);
// Writes the list with "User" set to user and every other top-level entry of whole kept: binary,
// whole and atomically.
bool writeMetaList(const QString &path, const QVariantMap &whole, const QVariantMap &user);

} // namespace OVLLibraryPackage
