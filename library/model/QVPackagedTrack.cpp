#include "QVPackagedTrack.h"

#include "OVLLibraryModel.h"
#include "OVLLibraryPackage.h"

#include "FileManagerAdditions.h"
#include "PropertyList.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kPkgInfo = QByteArrayLiteral("qVprqVpt");

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

// A folder below an open folder, never through a link.
int openFolderAt(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A regular file below an open folder, never through a link, never waiting on a FIFO or device.
int openRegularFileAt(int parent, const QByteArray &name, struct stat *st)
{
    const int fd = ::openat(parent, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool copyDescriptorTo(int from, const QString &path)
{
    Fd to(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!to)
        return false;
    return plat::copyDescriptor(from, to.fd) && (::fsync(to.fd) == 0 || errno == EINVAL);
}

void removeItem(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Puts the finished bundle at target; what was there goes only once the bundle has its place.
bool placeBundle(const QString &bundle, const QString &target)
{
    const QByteArray from = QFile::encodeName(bundle), to = QFile::encodeName(target);
    struct stat st;
    // The bundle's files were synced as they were written; its own entries and its new name are
    // synced too, so that a power loss leaves the old item or the whole new one.
    plat::syncFolderOf(bundle + QStringLiteral("/Contents"));
    if (::lstat(to.constData(), &st) != 0)
        return plat::renameIntoPlace(-1, bundle, target, false);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
        plat::syncFolderOf(target);
        removeItem(bundle); // now the old item
        return true;
    }
    // A file system without exchange: the old item steps aside, and comes back on failure.
    const QString aside = bundle + QStringLiteral(".old");
    const QByteArray asideName = QFile::encodeName(aside);
    if (::renameat2(AT_FDCWD, to.constData(), AT_FDCWD, asideName.constData(), RENAME_NOREPLACE) != 0)
        return false;
    if (!plat::renameIntoPlace(-1, bundle, target, false)) {
        ::renameat2(AT_FDCWD, asideName.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        return false;
    }
    removeItem(aside);
    return true;
}

// The bundle's meta, which travels only as a plain, bounded, well-formed list; nothing without
// one (the track still comes in).
std::optional<QVariantMap> readBundleMeta(int contents)
{
    struct stat st;
    Fd info(openRegularFileAt(contents, QByteArrayLiteral("Info.plist"), &st));
    if (!info || st.st_size > QVPackagedTrack::kMaxInfoPlistBytes)
        return std::nullopt;
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype have = 0;
    while (have < bytes.size()) {
        const ssize_t got = ::read(info.fd, bytes.data() + have, size_t(bytes.size() - have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += got;
    }
    if (have != bytes.size())
        return std::nullopt;
    return QVPackagedTrack::userMetaFromInfoPlist(bytes);
}

// The name of the one file in the bundle's audio folder; 0, else the error.
int soleAudioName(int audio, QByteArray *audioName)
{
    int entries = 0;
    DIR *dir = ::fdopendir(::dup(audio));
    if (!dir)
        return EIO;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        ++entries;
        *audioName = e->d_name;
    }
    ::closedir(dir);
    // Which of several files is the track would be a guess.
    if (entries != 1)
        return entries ? EEXIST : ENOENT;
    return 0;
}

// The audio copied into the staging folder in the package, then added to the top group (moved
// there); null when either failed.
OVLFileRef::Ptr addStagedCopy(OVLLibraryModel &library, int source, const QString &staging, const QString &extension)
{
    const QString staged = staging + QStringLiteral("/0.original.") + extension;
    if (!copyDescriptorTo(source, staged))
        return nullptr;
    return library.addFile(OVLFileRef::fileRefWithPath(staged, false), QVariantMap(), QString());
}

// The new track takes the bundle's name, numbered when it is taken.
void nameAfterBundle(OVLLibraryModel &library, const OVLFileRef::Ptr &added, const QString &bundlePath,
                     const OVLFileRef::Ptr &top)
{
    const QString bundleBase = QFileInfo(bundlePath).completeBaseName();
    const QString free = library.pathForNewOriginalFileWithName(bundleBase + QStringLiteral(".mov"), top);
    if (free.isEmpty())
        return;
    const QString name = OVLLibrary::baseNameOfName(QFileInfo(free).fileName());
    if (const std::optional<QVariantMap> track = library.infoForFile(added))
        library.renameTrack(*track, name);
}

} // namespace

std::optional<QVariantMap> QVPackagedTrack::userMetaFromInfoPlist(const QByteArray &bytes)
{
    if (bytes.isEmpty() || bytes.size() > kMaxInfoPlistBytes)
        return std::nullopt;
    const QVariant list = plat::propertyListFromData(bytes);
    if (list.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant user = list.toMap().value(OVLLibraryPackage::kUserKey);
    if (user.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return user.toMap();
}

OVLFileRef::Ptr QVPackagedTrack::exportFile(OVLLibraryModel &library, const OVLFileRef::Ptr &file,
                                            const QString &path, plat::Error *error)
{
    const OVLFileRef::Ptr original = library.originalFileForFile(file);
    const QString originalPath = original ? original->path() : QString();
    if (originalPath.isEmpty())
        return nullptr;
    const OVLFileRef::Ptr meta = library.metaFileForFile(file);
    const QFileInfo target(path);
    const QString folder = target.absolutePath(), name = target.fileName();
    if (name.isEmpty() || !QFileInfo(folder).isDir())
        return nullptr;

    // The bundle is written under a private name beside the target and takes its place whole.
    QByteArray pattern = QFile::encodeName(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
    if (!::mkdtemp(pattern.data())) {
        plat::setStatusError(error, kOriginalCopyError);
        return nullptr;
    }
    const QString bundle = QFile::decodeName(pattern);
    ::chmod(pattern.constData(), 0755);
    const auto fail = [&](int32_t code) -> OVLFileRef::Ptr {
        QDir(bundle).removeRecursively();
        plat::setStatusError(error, code);
        return nullptr;
    };

    const QString contents = bundle + QStringLiteral("/Contents");
    if (!QDir().mkdir(contents))
        return fail(kOriginalCopyError);
    if (!plat::writeRegularFile(contents + QStringLiteral("/PkgInfo"), kPkgInfo))
        return fail(kOriginalCopyError);
    if (meta && !meta->path().isEmpty() &&
        !plat::copyItem(meta->path(), contents + QStringLiteral("/Info.plist")))
        return fail(kMetaCopyError);
    const QString audio = contents + QStringLiteral("/Resources/Audio");
    if (!QDir().mkdir(contents + QStringLiteral("/Resources")) || !QDir().mkdir(audio))
        return fail(kOriginalCopyError);
    const QString extension = QFileInfo(originalPath).suffix();
    const QString audioName = extension.isEmpty() ? QStringLiteral("0") : QStringLiteral("0.") + extension;
    if (!plat::copyItem(originalPath, audio + QLatin1Char('/') + audioName))
        return fail(kOriginalCopyError);
    plat::syncFolderOf(audio);
    if (!placeBundle(bundle, target.absoluteFilePath()))
        return fail(kOriginalCopyError);
    return OVLFileRef::fileRefWithPath(target.absoluteFilePath());
}

OVLFileRef::Ptr QVPackagedTrack::importPackagedTrack(OVLLibraryModel &library, const OVLFileRef::Ptr &bundle,
                                                     plat::Error *error)
{
    const auto fail = [error](int err) -> OVLFileRef::Ptr {
        plat::setError(error, plat::Error::posix(err));
        return nullptr;
    };
    const QString bundlePath = bundle ? bundle->path() : QString();
    const OVLFileRef::Ptr top = library.fileRef();
    const QString topPath = top ? top->path() : QString();
    if (bundlePath.isEmpty() || topPath.isEmpty())
        return fail(ENOENT);

    Fd root(::open(QFile::encodeName(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return fail(ENOTDIR);
    Fd contents(openFolderAt(root.fd, "Contents"));
    if (!contents)
        return fail(ENOENT);
    const std::optional<QVariantMap> user = readBundleMeta(contents.fd);

    Fd resources(openFolderAt(contents.fd, "Resources"));
    Fd audio(resources ? openFolderAt(resources.fd, "Audio") : -1);
    if (!audio)
        return fail(ENOENT);
    QByteArray audioName;
    if (const int err = soleAudioName(audio.fd, &audioName))
        return fail(err);
    struct stat st;
    Fd source(openRegularFileAt(audio.fd, audioName, &st));
    if (!source)
        return fail(EINVAL);
    const QString extension = QFileInfo(QFile::decodeName(audioName)).suffix();
    if (extension.isEmpty() ||
        !library.acceptedFileTypes().contains(extension.toLower()))
        return fail(EINVAL);

    // Staged under a hidden name in the package, then moved into the top group.
    // A private name: what an import killed half-way leaves is removed at the next load.
    QTemporaryDir staging(topPath + QLatin1Char('/') + plat::privateItemName(QStringLiteral("import-XXXXXX")));
    if (!staging.isValid())
        return fail(EIO);
    const OVLFileRef::Ptr added = addStagedCopy(library, source.fd, staging.path(), extension);
    if (!added)
        return fail(EIO);
    nameAfterBundle(library, added, bundlePath, top);
    if (user)
        library.setMetaForFile(*user, added);
    return added;
}
