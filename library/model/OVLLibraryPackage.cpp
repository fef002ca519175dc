/*
 * Creates the library's package folder and reads and writes its marker files and the tracks' meta
 * lists. Reading goes from bytes through the property list parser to a type check, so damaged
 * content ends as nullopt or an unreadable MetaList. The functions share no state. To change a
 * meta list, read it first and hand its whole dictionary back to the writer, or the entries beside
 * "User" are lost.
 */
#include "OVLLibraryPackage.h"

#include "FileManagerAdditions.h"
#include "PropertyList.h"
#include "RegularFile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

namespace OVLLibraryPackage {

bool createPackage(const QString &path)
{
    const bool existed = QFileInfo(path).isDir();
    if (!existed && plat::createDirectoryWithIntermediates(path).isEmpty())
        return false;
    // Replaced whole and only when it differs: readers (another copy of the program, the desktop)
    // never see it empty, and a package on a read-only disk that is already right still opens.
    const QString infoPath = QDir(path).filePath(kPkgInfoFileName);
    const QByteArray kind = QByteArrayLiteral("BNDLqVxa");
    // A missing or unreadable PkgInfo gives nullopt, which differs from kind and so leads to the
    // write.
    if (plat::readRegularFile(infoPath, kMaxMarkerFileBytes) != kind && !plat::writeRegularFile(infoPath, kind))
        return false;
    if (!existed || !QFileInfo::exists(QDir(path).filePath(kVersionFileName)))
        return writeVersion(path);
    return true;
}

std::optional<QString> versionFromData(const QByteArray &data)
{
    const QVariant list = plat::propertyListFromData(data);
    if (list.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant version = list.toMap().value(kVersionKey);
    // No conversion is tried: a version stored as a number counts as unknown, which
    // versionNeedsUpgrade answers with true.
    if (version.typeId() != QMetaType::QString)
        return std::nullopt;
    return version.toString();
}

std::optional<QString> readVersion(const QString &packagePath)
{
    const std::optional<QByteArray> bytes =
        plat::readRegularFile(QDir(packagePath).filePath(kVersionFileName), kMaxMarkerFileBytes);
    return bytes ? versionFromData(*bytes) : std::nullopt;
}

bool versionNeedsUpgrade(const std::optional<QString> &version)
{
    // Parts compare as numbers: "1.0.0" needs the upgrade, "1.0.1" and "1.0.10" do not.
    return !version || plat::caseInsensitiveNumericallyOrderedCompare(*version, kCurrentVersion) < 0;
}

bool writeVersion(const QString &packagePath)
{
    return plat::writePropertyListFile(QDir(packagePath).filePath(kVersionFileName),
                                       QVariantMap{{kVersionKey, kCurrentVersion}}, plat::PlistFormat::XML);
}

QVariantMap MetaList::user() const
{
    const QVariant u = whole.value(kUserKey);
    return u.typeId() == QMetaType::QVariantMap ? u.toMap() : QVariantMap();
}

MetaList metaListFromData(const QByteArray &data)
{
    MetaList list;
    const QVariant v = plat::propertyListFromData(data);
    if (v.typeId() != QMetaType::QVariantMap)
        list.readable = false;
    else
        list.whole = v.toMap();
    return list;
}

MetaList readMetaList(const QString &path)
{
    plat::Error error;
    const std::optional<QByteArray> bytes = plat::readRegularFile(path, plat::kMaxPropertyListFileBytes, &error);
    // Only ENOENT means there is nothing to lose; after other errors the file may hold entries
    // that a write would replace.
    if (!bytes)
        return MetaList{error.domain == plat::kPOSIXErrorDomain && error.code == ENOENT, {}};
    return metaListFromData(*bytes);
}

bool writeMetaList(const QString &path, const QVariantMap &whole, const QVariantMap &user)
{
    QVariantMap list = whole;
    // Replaces the old "User" without merging: {User: {a: 1}, X: 2} written with {b: 3} becomes
    // {User: {b: 3}, X: 2}.
    list.insert(kUserKey, user);
    return plat::writePropertyListFile(path, list, plat::PlistFormat::Binary);
}

} // namespace OVLLibraryPackage
