#pragma once
// The naming of track families in a library folder (base.original.ext, base.cached.ext,
// base.meta.plist) and the numbered moves, copies and creations that find a free base name
// ("Take", "Take 1", "Take 2", ...). Any thread; nothing here touches the library's tree.
#include "OVLFileRef.h"

#include <QString>

#include <functional>

namespace OVLLibraryFamily {

inline const QString kOriginal = QStringLiteral("original");
inline const QString kCached = QStringLiteral("cached");
inline const QString kMeta = QStringLiteral("meta");

// A file name in its three parts. The extension is what follows the last dot (none for a name
// that starts with its only dot); the inner extension is the extension of what is left; the base
// drops the inner extension only when it is one of the three family words.
struct Name {
    QString base;
    QString inner; // the inner extension, whatever it is
    QString extension;
    bool isFamilyWord() const { return inner == kOriginal || inner == kCached || inner == kMeta; }
};
Name split(const QString &fileName);
// The same parts as views into the name, for the many names a folder's loading splits.
struct NameView {
    QStringView base, inner, extension;
    bool isFamilyWord() const { return inner == kOriginal || inner == kCached || inner == kMeta; }
};
NameView splitView(QStringView fileName);
// base + ".inner" (family words only) + ".extension" (when not empty).
QString join(const QString &base, const QString &inner, const QString &extension);

QString baseName(const OVLFileRef &file);
bool isOriginal(const OVLFileRef &file);
bool isCached(const OVLFileRef &file);
bool isMeta(const OVLFileRef &file);
// Renames the file in place to the new base with its own inner extension (family words) and
// extension; never replaces anything.
bool setBaseName(const OVLFileRef &file, const QString &base);

// The candidates of a numbered name: the base, then "base 1", "base 2", ... ("1", "2", ... for
// an empty base); the n-th (0 first).
QString numberedBase(const QString &base, int n);

// Runs operation with the full names of numbered candidates until one yields a reference:
// candidates whose base is among the folder's present base names are passed over, and so are
// names longer than the file system takes. Null after maxTries candidates.
OVLFileRef::Ptr withEnumeratedBaseName(const QString &base, const QString &inner, const QString &extension,
                                       const OVLFileRef &directory, int maxTries,
                                       const std::function<OVLFileRef::Ptr(const QString &name)> &operation);

// The file moved into the folder under a numbered base name (its own inner extension and
// extension kept); a copy and delete between volumes.
OVLFileRef::Ptr moveFileRef(const OVLFileRef &file, const OVLFileRef &directory, const QString &base, int maxTries);
// A copy of the file (or folder) in the folder, named after name (its base, inner extension
// and extension) with a numbered base.
OVLFileRef::Ptr duplicateFileRef(const OVLFileRef &file, const OVLFileRef &directory, const QString &name,
                                 int maxTries);
// A new empty file or folder, named as for duplicating.
OVLFileRef::Ptr createFileRef(const QString &name, const OVLFileRef &directory, int maxTries, bool asDirectory);

} // namespace OVLLibraryFamily
