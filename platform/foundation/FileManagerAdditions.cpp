#include "FileManagerAdditions.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

QString defaultEnumeratedName(const QString &wanted, int attempt)
{
    if (attempt == 0)
        return wanted;
    const int dot = wanted.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString base = hasExtension ? wanted.left(dot) : wanted;
    const QString extension = hasExtension ? wanted.mid(dot) : QString();
    return QStringLiteral("%1 %2%3").arg(base).arg(attempt + 1).arg(extension);
}

QString enumeratedName(const QString &wanted, const QString &directory, int maxTries,
                       const EnumeratedNameHandler &handler)
{
    const QByteArray folder = QFile::encodeName(directory);
    for (int attempt = 0; attempt < maxTries; ++attempt) {
        const QString name = handler ? handler(wanted, attempt) : defaultEnumeratedName(wanted, attempt);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
            name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
            continue;
        const QByteArray path = folder + '/' + QFile::encodeName(name);
        // Made here and now, or taken: the kernel decides, not an earlier look.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

QString createDirectoryWithIntermediates(const QString &path)
{
    if (path.isEmpty() || !QDir().mkpath(path))
        return {};
    return QFileInfo(path).isDir() ? path : QString();
}

QString trashItem(const QString &path)
{
    if (path.isEmpty())
        return {};
    QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    QString inTrash;
    if (!QFile::moveToTrash(path, &inTrash))
        return {};
    return inTrash;
}

namespace {

constexpr size_t kCopyBufferBytes = 1 << 20;

// follow: from is a link, and seen what it led to.
bool copyFileData(const QByteArray &from, const QByteArray &to, const struct stat &seen, bool follow = false)
{
    // The file may have been replaced since it was looked at: a FIFO now would never end.
    const int in = ::open(from.constData(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        ::close(in);
        return false;
    }
    const mode_t mode = seen.st_mode;
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), kCopyBufferBytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.get() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ok = ::fsync(out) == 0 && ok;
    ::close(in);
    return ::close(out) == 0 && ok;
}

// top: from is what the caller named. A link there to a regular file stands for the file, whose
// data are copied (a copy that is a link would lose the track when the link's target goes, and
// is passed over as no file); links inside a folder stay links.
bool copyTree(const QByteArray &from, const QByteArray &to, bool top = false)
{
    struct stat st;
    if (::lstat(from.constData(), &st) != 0)
        return false;
    struct stat target;
    if (top && S_ISLNK(st.st_mode) && ::stat(from.constData(), &target) == 0 && S_ISREG(target.st_mode))
        return copyFileData(from, to, target, true);
    if (S_ISLNK(st.st_mode)) {
        QByteArray target(4096, 0);
        const ssize_t n = ::readlink(from.constData(), target.data(), size_t(target.size()));
        return n >= 0 && n < target.size() && ::symlink(target.left(int(n)).constData(), to.constData()) == 0;
    }
    if (S_ISREG(st.st_mode))
        return copyFileData(from, to, st);
    if (!S_ISDIR(st.st_mode) || ::mkdir(to.constData(), 0700) != 0)
        return false;
    DIR *dir = ::opendir(from.constData());
    if (!dir)
        return false;
    bool ok = true;
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        if (!copyTree(from + '/' + name, to + '/' + name)) {
            ok = false;
            break;
        }
    }
    ::closedir(dir);
    if (!ok)
        return false;
    // The folder's entries are on disk before the folder gets its final name.
    const int made = ::open(to.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ok = made >= 0 && (::fsync(made) == 0 || errno == EINVAL);
    if (made >= 0)
        ::close(made);
    return ok && ::chmod(to.constData(), st.st_mode & 07777) == 0;
}

void removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        QDir(path).removeRecursively();
    else
        ::unlink(QFile::encodeName(path).constData());
}

} // namespace

bool copyItem(const QString &source, const QString &destination)
{
    const QFileInfo target(destination);
    if (source.isEmpty() || target.fileName().isEmpty() || target.exists() || target.isSymLink())
        return false;
    const QString temp = target.absolutePath() + QLatin1Char('/') + privateItemName(target.fileName());
    const QByteArray tempName = QFile::encodeName(temp);
    if (!copyTree(QFile::encodeName(source), tempName, true)) {
        removeTree(temp);
        return false;
    }
    // Each file's data were synced as it was copied.
    if (!renameIntoPlace(-1, temp, destination, false)) {
        removeTree(temp);
        return false;
    }
    return true;
}

namespace {

const QByteArray kPrivatePrefix = QByteArrayLiteral(".qv-copy-");
// Deeper trees are left alone: no copy we make is that deep, and the walk must end.
constexpr int kMaxRemovalDepth = 256;

// The process id in a private item's name; 0 when the name is no such name.
pid_t privateItemProcess(const char *name)
{
    if (std::strncmp(name, kPrivatePrefix.constData(), size_t(kPrivatePrefix.size())) != 0)
        return 0;
    const char *p = name + kPrivatePrefix.size();
    long long pid = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9' && pid <= INT_MAX)
        pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || pid <= 1 || pid > INT_MAX)
        return 0;
    return pid_t(pid);
}

bool processIsRunning(pid_t pid)
{
    // EPERM: it runs, under another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool sameItem(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// Removes the entry of the folder that was seen as `seen`, without following a link; a folder
// with all it holds. False when something could not be removed or was not what it had been.
bool removeSeenItem(int folderFd, const char *name, const struct stat &seen, int depth)
{
    if (!S_ISDIR(seen.st_mode)) {
        struct stat now;
        if (::fstatat(folderFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameItem(now, seen))
            return false;
        return ::unlinkat(folderFd, name, 0) == 0;
    }
    if (depth > kMaxRemovalDepth)
        return false;
    const int fd = ::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !sameItem(opened, seen)) {
        ::close(fd);
        return false;
    }
    // A copied read-only folder keeps its mode: its entries can go only once it may be written.
    ::fchmod(fd, 0700);
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat child;
        ok = ::fstatat(::dirfd(dir), e->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 &&
             removeSeenItem(::dirfd(dir), e->d_name, child, depth + 1) && ok;
    }
    ::closedir(dir);
    return ok && ::unlinkat(folderFd, name, AT_REMOVEDIR) == 0;
}

} // namespace

QString privateItemName(const QString &finalName)
{
    static std::atomic<unsigned> serial{0};
    return QString::fromLatin1(kPrivatePrefix) + QStringLiteral("%1-%2-").arg(::getpid()).arg(serial++) +
           finalName.left(100);
}

QString privateItemName(const QString &finalName, int attempt)
{
    return QString::fromLatin1(kPrivatePrefix) + QStringLiteral("%1-%2-").arg(::getpid()).arg(attempt) +
           finalName.left(100);
}

bool isPrivateItemName(const char *name) { return privateItemProcess(name) != 0; }

int removeItemsOfEndedProcesses(const QString &directory)
{
    if (directory.isEmpty())
        return 0;
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    // Names first, removals after: a folder changing under readdir may skip or repeat entries.
    QList<QByteArray> names;
    while (const dirent *e = ::readdir(dir)) {
        const pid_t pid = privateItemProcess(e->d_name);
        if (pid && !processIsRunning(pid))
            names.append(QByteArray(e->d_name));
    }
    int removed = 0;
    for (const QByteArray &name : names) {
        struct stat seen;
        if (::fstatat(::dirfd(dir), name.constData(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
            removeSeenItem(::dirfd(dir), name.constData(), seen, 0))
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool removeFolderContents(const QString &directory)
{
    if (directory.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return false;
    }
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    QList<QByteArray> names;
    while (const dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.append(QByteArray(e->d_name));
    bool ok = true;
    for (const QByteArray &name : names) {
        struct stat seen;
        if (::fstatat(::dirfd(dir), name.constData(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        // A live process's file is locked for as long as it is in use; our lock, held until the
        // name is gone, keeps its maker from taking it meanwhile.
        int held = -1;
        if (S_ISREG(seen.st_mode)) {
            held = ::openat(::dirfd(dir), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat opened;
            if (held >= 0 && ::fstat(held, &opened) == 0 && sameItem(opened, seen) &&
                ::flock(held, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                ::close(held);
                continue;
            }
        }
        ok = removeSeenItem(::dirfd(dir), name.constData(), seen, 0) && ok;
        if (held >= 0)
            ::close(held);
    }
    ::closedir(dir);
    return ok;
}

namespace {

uint64_t sizeOfTree(int parentFd, const char *name)
{
    struct stat st;
    if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    uint64_t total = uint64_t(st.st_size);
    if (!S_ISDIR(st.st_mode))
        return total;
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return total;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return total;
    }
    while (const dirent *e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            total += sizeOfTree(::dirfd(dir), e->d_name);
    }
    ::closedir(dir);
    return total;
}

} // namespace

uint64_t sizeAtPath(const QString &path)
{
    if (path.isEmpty())
        return 0;
    return sizeOfTree(AT_FDCWD, QFile::encodeName(path).constData());
}

QString escapedShellCommand(const QStringList &words)
{
    QStringList quoted;
    quoted.reserve(words.size());
    for (const QString &w : words) {
        QString q = w;
        q.replace(QLatin1Char('\''), QLatin1String("'\\''"));
        quoted << QLatin1Char('\'') + q + QLatin1Char('\'');
    }
    return quoted.join(QLatin1Char(' '));
}

int caseInsensitiveNumericallyOrderedCompare(const QString &a, const QString &b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            // Compare the runs by value: drop leading zeros, then the longer run is larger.
            qsizetype si = i, sj = j;
            while (si < a.size() && a.at(si) == QLatin1Char('0'))
                ++si;
            while (sj < b.size() && b.at(sj) == QLatin1Char('0'))
                ++sj;
            qsizetype ei = si, ej = sj;
            while (ei < a.size() && a.at(ei).isDigit())
                ++ei;
            while (ej < b.size() && b.at(ej).isDigit())
                ++ej;
            if (ei - si != ej - sj)
                return ei - si < ej - sj ? -1 : 1;
            for (qsizetype k = 0; k < ei - si; ++k) {
                if (a.at(si + k) != b.at(sj + k))
                    return a.at(si + k) < b.at(sj + k) ? -1 : 1;
            }
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a.at(i).toCaseFolded(), cb = b.at(j).toCaseFolded();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    return j < b.size() ? -1 : 0;
}

} // namespace plat
