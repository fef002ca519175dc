/*
 * Walks the listed paths depth first with an explicit stack, where a level holds the names read
 * from one folder and a cursor into them. nextObject serves the top level first and turns to
 * nextTopLevelObject once the stack is empty; that one advances the list index. Both store type,
 * relative path and subdirectory flag before returning, so the accessors describe the latest path
 * until the next call.
 */
#include "OVLPathListEnumerator.h"

#include "OVLFileRef.h"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

QString OVLFileTypeAtPath(const QString &path, bool follow)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if ((follow ? ::stat(native.constData(), &st) : ::lstat(native.constData(), &st)) != 0)
        return kOVLFileTypeUnknown;
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR: return kOVLFileTypeDirectory;
    case S_IFREG: return kOVLFileTypeRegular;
    case S_IFLNK: return kOVLFileTypeSymbolicLink;
    case S_IFCHR: return kOVLFileTypeCharacterSpecial;
    case S_IFBLK: return kOVLFileTypeBlockSpecial;
    case S_IFSOCK: return kOVLFileTypeSocket;
    default: return kOVLFileTypeUnknown;
    }
}

OVLPathListEnumerator::OVLPathListEnumerator(const QStringList &paths) : mPaths(paths) {}

bool OVLPathListEnumerator::isDirectory() const
{
    return mFileType == kOVLFileTypeDirectory;
}

void OVLPathListEnumerator::pushFolder(const QString &path, const QString &relative)
{
    // The names are read in full and the handle closed before the walk goes on, so open handles do
    // not pile up with depth. A folder that cannot be opened gets a level without names and counts
    // as empty.
    Level level{path, relative, {}, 0};
    if (DIR *dir = ::opendir(QFile::encodeName(path).constData())) {
        while (dirent *e = ::readdir(dir)) {
            const QByteArray name(e->d_name);
            if (name != "." && name != "..")
                level.names.append(QFile::decodeName(name));
        }
        ::closedir(dir);
    }
    mDirectoryEnumerator.push_back(std::move(level));
}

QString OVLPathListEnumerator::nextObject()
{
    while (!mDirectoryEnumerator.empty()) {
        Level &level = mDirectoryEnumerator.back();
        if (level.next >= level.names.size()) {
            mDirectoryEnumerator.pop_back();
            continue;
        }
        // The strings are copied out before pushFolder, whose push_back may move the vector's
        // storage and leave level dangling.
        const QString name = level.names[level.next++];
        const QString path = level.path + QLatin1Char('/') + name;
        const QString relative = level.relative + QLatin1Char('/') + name;
        mRelativePath = relative;
        mFileType = OVLFileTypeAtPath(path, false);
        mInSubdirectory = true;
        if (mFileType == kOVLFileTypeDirectory)
            pushFolder(path, relative);
        return path;
    }
    return nextTopLevelObject();
}

QString OVLPathListEnumerator::nextTopLevelObject()
{
    mDirectoryEnumerator.clear();
    if (mIndex + 1 >= mPaths.size()) {
        // Parking the index at the size keeps further calls returning null.
        mIndex = int(mPaths.size());
        return QString();
    }
    const QString path = mPaths[++mIndex];
    mFileType = OVLFileTypeAtPath(path, true);
    mRelativePath = QFileInfo(path).fileName();
    mInSubdirectory = false;
    if (mFileType == kOVLFileTypeDirectory)
        pushFolder(path, mRelativePath);
    return path;
}
