/*
 * Takes library file names apart and puts them together again, and finds free numbered names for
 * files that are moved, copied or created. Those three operations share one search: each passes it
 * a function that tries a single full name and returns null to have the next number tried. The
 * folder is listed once, before the first try, so a name taken after that is noticed only if the
 * operation itself fails.
 */
#include "OVLLibraryFamily.h"

#include "OVLFileNameFormatter.h"
#include "OVLLibrary.h"
#include "QVFileManager.h"

#include "FileManagerAdditions.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace OVLLibraryFamily {

// The parts point into the caller's characters, so the name must outlive the result.
NameView splitView(QStringView fileName)
{
    NameView n;
    QStringView rest = fileName;
    const qsizetype dot = rest.lastIndexOf(QLatin1Char('.'));
    // A leading or trailing dot starts no extension: ".original" and "Take." stay whole as the
    // base.
    if (dot > 0 && dot < rest.size() - 1) {
        n.extension = rest.mid(dot + 1);
        rest.truncate(dot);
    }
    const qsizetype innerDot = rest.lastIndexOf(QLatin1Char('.'));
    if (innerDot > 0) {
        n.inner = rest.mid(innerDot + 1);
        // "Take 2.5.m4a" keeps the base "Take 2.5" although inner is "5"; "Take 2.original.m4a"
        // gives "Take 2".
        if (n.isFamilyWord())
            rest.truncate(innerDot);
    }
    n.base = rest;
    return n;
}

Name split(const QString &fileName)
{
    const NameView v = splitView(fileName);
    return {v.base.toString(), v.inner.toString(), v.extension.toString()};
}

QString join(const QString &base, const QString &inner, const QString &extension)
{
    QString name = base;
    // Any other inner extension is still part of the base, and adding it would double it: "Take
    // 2.5.5.m4a".
    if (inner == kOriginal || inner == kCached || inner == kMeta)
        name += QLatin1Char('.') + inner;
    if (!extension.isEmpty())
        name += QLatin1Char('.') + extension;
    return name;
}

QString baseName(const OVLFileRef &file) { return OVLLibrary::baseNameOfName(file.name()); }
bool isOriginal(const OVLFileRef &file) { return split(file.name()).inner == kOriginal; }
bool isCached(const OVLFileRef &file) { return split(file.name()).inner == kCached; }
bool isMeta(const OVLFileRef &file) { return split(file.name()).inner == kMeta; }

bool setBaseName(const OVLFileRef &file, const QString &base)
{
    const Name n = split(file.name());
    // An empty base would give ".original.m4a", which no longer splits as an original.
    if (base.isEmpty())
        return false;
    return file.renameWithName(join(base, n.inner, n.extension));
}

QString numberedBase(const QString &base, int n)
{
    if (n == 0)
        return base;
    return base.isEmpty() ? QString::number(n) : base + QLatin1Char(' ') + QString::number(n);
}

OVLFileRef::Ptr withEnumeratedBaseName(const QString &base, const QString &inner, const QString &extension,
                                       const OVLFileRef &directory, int maxTries,
                                       const std::function<OVLFileRef::Ptr(const QString &name)> &operation)
{
    // Bases are compared, not full names: a lone "Take.meta.plist" rules out "Take", so a new file
    // never joins another track's family.
    QSet<QString> taken;
    const QStringList present = QDir(directory.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                                 QDir::NoDotAndDotDot);
    for (const QString &name : present)
        taken.insert(OVLLibrary::baseNameOfName(name));
    // Skipped candidates use up tries too: with maxTries 3 an empty base gets only "1" and "2".
    for (int i = 0; i < maxTries; ++i) {
        const QString candidate = numberedBase(base, i);
        if (candidate.isEmpty() || taken.contains(candidate))
            continue;
        const QString name = join(candidate, inner, extension);
        // The limit counts encoded bytes, and an accented letter can take more than one.
        if (QFile::encodeName(name).size() > OVLFileNameFormatter::kMaxNameBytes)
            continue;
        if (OVLFileRef::Ptr result = operation(name))
            return result;
    }
    return nullptr;
}

OVLFileRef::Ptr moveFileRef(const OVLFileRef &file, const OVLFileRef &directory, const QString &base, int maxTries)
{
    const Name n = split(file.name());
    const QString source = file.path(), folder = directory.path();
    // QDir takes an empty path as the working directory, so the target would land there.
    if (source.isEmpty() || folder.isEmpty())
        return nullptr;
    // Within its own folder the file's present base counts as taken, so "Take" moved to "Take"
    // becomes "Take 1".
    return withEnumeratedBaseName(base, n.inner, n.extension, directory, maxTries, [&](const QString &name) {
        const QString target = QDir(folder).filePath(name);
        return QVFileManager::fastMovePath(source, target) ? OVLFileRef::fileRefWithPath(target, false) : nullptr;
    });
}

OVLFileRef::Ptr duplicateFileRef(const OVLFileRef &file, const OVLFileRef &directory, const QString &name,
                                 int maxTries)
{
    const Name n = split(name);
    const QString source = file.path(), folder = directory.path();
    if (source.isEmpty() || folder.isEmpty())
        return nullptr;
    return withEnumeratedBaseName(n.base, n.inner, n.extension, directory, maxTries, [&](const QString &candidate) {
        const QString target = QDir(folder).filePath(candidate);
        return plat::copyItem(source, target) ? OVLFileRef::fileRefWithPath(target, false) : nullptr;
    });
}

OVLFileRef::Ptr createFileRef(const QString &name, const OVLFileRef &directory, int maxTries, bool asDirectory)
{
    const Name n = split(name);
    // Folder names are split as well: when "Mix 2.5" exists, the next candidate is "Mix 2 1.5".
    return withEnumeratedBaseName(n.base, n.inner, n.extension, directory, maxTries, [&](const QString &candidate) {
        return directory.createChildWithName(candidate, asDirectory);
    });
}

} // namespace OVLLibraryFamily
