/*
 * Works out output file names by splitting a path at its extension dot, building numbered
 * candidates and asking the file system about each. The probing functions return the first
 * candidate found free, or null when they run out. Nothing is created or reserved here, so the
 * answer holds for the moment of the check. The library functions work on the text of a name
 * alone, and the recorder's methods at the end pass its base path to the probes.
 */
#include "OVLAudioRecorderNaming.h"
#include "OVLAudioRecorder.h"

#include "OVLFileNameFormatter.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <sys/stat.h>

namespace {

// With no slash lastIndexOf gives -1, so the component starts at 0.
int lastComponentStart(const QString &path) { return int(path.lastIndexOf(u'/')) + 1; }

// Index of the extension's dot in path, or -1.
int extensionDot(const QString &path)
{
    const int start = lastComponentStart(path);
    const int dot = int(path.lastIndexOf(u'.'));
    // The last dot counts only inside the last component and between other characters: "a.b/Take"
    // has its dot at 1, before the component start 4, and ".hidden" and "Take." fail at either
    // end, so all three have no extension.
    if (dot <= start || dot >= path.size() - 1)
        return -1;
    return dot;
}

QString withExtension(const QString &stem, const QString &extension)
{
    return extension.isEmpty() ? stem : stem + u'.' + extension;
}

QString expandTilde(const QString &path)
{
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

QString numberedProbe(const QString &stem, const QString &extension)
{
    for (int n = 0; n < 200; ++n) {
        QString candidate = n == 0 ? stem : expandTilde(stem + QStringLiteral(" %1").arg(n));
        candidate = withExtension(candidate, extension);
        if (!OVLPathIsTaken(candidate))
            return candidate;
    }
    return {};
}

} // namespace

QString OVLPathExtension(const QString &path)
{
    const int dot = extensionDot(path);
    return dot < 0 ? QString() : path.mid(dot + 1);
}

QString OVLPathByDeletingExtension(const QString &path)
{
    const int dot = extensionDot(path);
    return dot < 0 ? path : path.left(dot);
}

bool OVLPathIsTaken(const QString &path)
{
    // lstat on an empty path fails with ENOENT, which would read as a free name; answering taken
    // makes the probes pass over it.
    if (path.isEmpty())
        return true;
    struct stat st;
    // lstat does not follow links, so a dangling link is found. A failure other than ENOENT, such
    // as a folder that may not be searched, also counts as taken, so a name whose state is unknown
    // is not offered. errno is read only after lstat has failed.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
}

QString OVLRecorderNextOriginalPath(const QString &basePath, const QString &extension, bool isSplit)
{
    QString stem = OVLPathByDeletingExtension(basePath);
    if (isSplit)
        stem += QLatin1String("split");
    const OVLFileNameFormatter formatter;
    for (int n = 0; n < 200; ++n) {
        QString candidate = n == 0 ? stem : stem + QStringLiteral(" %1").arg(n);
        // The formatter may change the name; the name that will be written is the one checked,
        // so an existing recording is never taken for a free name.
        candidate = formatter.stringObjectForValue(withExtension(candidate, extension));
        if (!candidate.isEmpty() && !OVLPathIsTaken(candidate))
            return candidate;
    }
    return {};
}

QString OVLRecorderCachedPathForLosslessPath(const QString &losslessPath, const QString &extension)
{
    if (losslessPath.isEmpty())
        return {};
    // Two removals turn Take.original.mov into Take, giving Take.cached.m4a for "m4a". With a
    // single extension the second removal changes nothing.
    QString stem = OVLPathByDeletingExtension(OVLPathByDeletingExtension(losslessPath));
    return withExtension(stem + QLatin1String(".cached"), extension);
}

QString OVLRecorderNextSizeSplitPath(const QString &previousPath)
{
    if (previousPath.isEmpty())
        return {};
    const QString extension = OVLPathExtension(previousPath);
    const QString rest = OVLPathByDeletingExtension(previousPath);
    const QString inner = OVLPathExtension(rest);
    QString stem = OVLPathByDeletingExtension(rest);
    const int componentStart = lastComponentStart(stem);
    // Only ASCII digits are removed, the kind QString::number writes. The size test matters for a
    // name made of digits: "17" shrinks to an empty string, on which back() must not be called.
    while (stem.size() > componentStart && stem.back().isDigit() && stem.back().unicode() < 128)
        stem.chop(1);
    // Counting starts at 1 at each split, whatever number previousPath had: after Take4.aiff the
    // name Take2.aiff is returned if Take1.aiff exists and Take2.aiff does not.
    for (int n = 1; n <= 999; ++n) {
        QString candidate = withExtension(withExtension(stem + QString::number(n), inner), extension);
        if (!OVLPathIsTaken(candidate))
            return candidate;
    }
    return {};
}

QString OVLRecorderSplitPath(const QString &basePath, const QString &extension)
{
    return numberedProbe(OVLPathByDeletingExtension(basePath) + QLatin1String("_split"), extension);
}

QString OVLRecorderRecordingPath(const QString &basePath, const QString &extension)
{
    return numberedProbe(OVLPathByDeletingExtension(basePath), extension);
}

QString OVLLibraryInnerExtension(const QString &name)
{
    const QString component = name.mid(lastComponentStart(name));
    return OVLPathExtension(OVLPathByDeletingExtension(component));
}

QString OVLLibraryBaseNameOfName(const QString &name)
{
    const QString component = name.mid(lastComponentStart(name));
    QString base = OVLPathByDeletingExtension(component);
    const QString inner = OVLPathExtension(base);
    // One listed inner extension is removed, matched with case: Take.2.m4a gives Take.2, since "2"
    // belongs to the name. The folder is already gone, so only the bare name is returned.
    if (inner == QLatin1String("original") || inner == QLatin1String("cached")
        || inner == QLatin1String("meta"))
        base = OVLPathByDeletingExtension(base);
    return base;
}

QString OVLLibraryBaseName(const OVLFileRef &file)
{
    const QString name = file.name();
    return name.isNull() ? QString() : OVLLibraryBaseNameOfName(name);
}

QString OVLLibraryBaseName(const OVLFileRef::Ptr &file)
{
    return file ? OVLLibraryBaseName(*file) : QString();
}

// ---- file naming

QString OVLAudioRecorder::nextOriginalPathWithExtension(const QString &extension, bool isSplit)
{
    return OVLRecorderNextOriginalPath(mBasePath, extension, isSplit);
}

QString OVLAudioRecorder::nextCachePathWithExtension(const QString &, bool isSplit)
{
    // The extension argument is not used: the name is a .mov one, numbered like an original.
    return nextOriginalPathWithExtension(QStringLiteral("mov"), isSplit);
}

QString OVLAudioRecorder::splitPathWithExtension(const QString &extension) const
{
    return OVLRecorderSplitPath(mBasePath, extension);
}

QString OVLAudioRecorder::nextRecordingPathWithExtension(const QString &extension) const
{
    return OVLRecorderRecordingPath(mBasePath, extension);
}
