/*
 * Keeps hold of a file system object by device and inode and finds its path again on demand. The
 * factories (from a path, a folder entry or a listing) first try openPathHandle, which counts each
 * descriptor against a process-wide budget; when none is to be had they record the path instead.
 * Both kinds end in make(), and copies share one Handle, whose destructor gives the descriptor
 * back. currentPath() checks its last answer, then asks /proc/self/fd, or without a descriptor
 * runs searchNear(). The budget counters are atomics, and the remembered path is guarded by the
 * handle's mutex.
 */
#include "FileIdentity.h"

#include <QFile>
#include <QMutex>

#include <atomic>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

std::atomic<long> gDescriptorsInUse{0};

// References may hold descriptors up to this share of the soft limit; the rest stays free for
// audio files, sockets and the sound server.
long budgetOfLimit()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    long soft = rl.rlim_cur == RLIM_INFINITY ? (1L << 20) : long(rl.rlim_cur);
    // A limit of 1024 gives 512 and 524288 gives 522240; at 4096 both formulas meet at 2048, so
    // the budget does not jump there.
    return soft > 4096 ? soft - 2048 : soft / 2;
}

// The limit is read again every so many reservations: a listing of thousands of files asks for
// it a few times rather than once per file, and a limit lowered or raised meanwhile counts within
// that many descriptors.
constexpr unsigned kBudgetRereadEvery = 256;
std::atomic<long> gBudget{-1};
std::atomic<unsigned> gReservations{0};

long descriptorBudget()
{
    long budget = gBudget.load(std::memory_order_relaxed);
    if (budget < 0 || gReservations.fetch_add(1, std::memory_order_relaxed) % kBudgetRereadEvery == 0) {
        budget = budgetOfLimit();
        gBudget.store(budget, std::memory_order_relaxed);
    }
    return budget;
}

bool reserveDescriptor()
{
    const long budget = descriptorBudget();
    long cur = gDescriptorsInUse.load(std::memory_order_relaxed);
    // A failed exchange reloads cur, so the budget is compared anew on every turn and threads
    // racing for the last place cannot both take it. When the limit has dropped below the count,
    // nothing is granted until enough descriptors are released.
    while (cur < budget) {
        if (gDescriptorsInUse.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void forgetDescriptorBudget() { gBudget.store(-1, std::memory_order_relaxed); }

void releaseDescriptor() { gDescriptorsInUse.fetch_sub(1, std::memory_order_relaxed); }

QByteArray dirName(const QByteArray &path)
{
    // "a" gives ".", "/a" gives "/" and "/m/a" gives "/m". The root is its own parent, so loops
    // that climb must test for it.
    int i = path.lastIndexOf('/');
    if (i < 0)
        return QByteArrayLiteral(".");
    if (i == 0)
        return QByteArrayLiteral("/");
    return path.left(i);
}

QByteArray joinPath(const QByteArray &dir, const char *name)
{
    const qsizetype length = qsizetype(std::strlen(name));
    QByteArray p;
    p.reserve(dir.size() + 1 + length);
    p += dir;
    if (!p.endsWith('/'))
        p += '/';
    p.append(name, length);
    return p;
}

bool validName(const QByteArray &name)
{
    return !name.isEmpty() && !name.contains('/') && !name.contains('\0');
}

constexpr long kOverlayFsMagic = 0x794c7630;

} // namespace

struct FileIdentity::Handle {
    // Ordered for size: a listing of thousands makes one per file.
    int fd = -1;
    mode_t type = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    // Last answer of currentPath(), always checked before use; without a descriptor, also the
    // starting point of the search for a moved file. A QMutex: a fifth of the size of a
    // std::mutex, in every reference of a listing of thousands.
    QMutex mutex;
    QByteArray lastPath;

    // Runs when the last identity sharing the handle goes. The close comes first, so the count
    // covers the descriptor for as long as it is open.
    ~Handle()
    {
        if (fd >= 0) {
            close(fd);
            releaseDescriptor();
        }
    }
};

// These numbers are not those of OSErrFromErrno: EACCES is -5000 here and -54 there, ENOTDIR -120
// here and -43 there. ELOOP counts as not found, which gives a looping link chain the same answer
// as a broken one.
OSStatus fileStatusFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case ENOENT:
    case ELOOP: return kFileNotFoundErr;
    case ENOTDIR: return kFileNotDirErr;
    case EEXIST:
    case ENOTEMPTY: return kFileDupNameErr;
    case ENAMETOOLONG: return kFileBadNameErr;
    case EINVAL: return kFileParamErr;
    case EACCES:
    case EPERM: return kFileAccessDeniedErr;
    case ENOSPC:
    case EDQUOT: return kFileDiskFullErr;
    case EROFS: return kFileWriteProtectErr;
    case EBUSY:
    case ETXTBSY: return kFileBusyErr;
    case ENOMEM: return kFileNoMemErr;
    default: return kFileIOErr;
    }
}

void OVLRaiseOpenFileLimit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return;
        rlim_t target = rl.rlim_max;
        // An unlimited hard limit is no number to aim for: the kernel accepts at most nr_open
        // descriptors, and 1048576 is used when that cannot be read.
        if (target == RLIM_INFINITY) {
            target = 1 << 20;
            if (FILE *f = fopen("/proc/sys/fs/nr_open", "re")) {
                unsigned long v = 0;
                if (fscanf(f, "%lu", &v) == 1 && v > 0)
                    target = v;
                fclose(f);
            }
        }
        if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
            rl.rlim_cur = target;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
    });
}

QByteArray mountPointOf(const QByteArray &path, dev_t dev)
{
    QByteArray cur = path;
    // For /mnt/usb/a/b.wav, with /mnt on another device, cur climbs to /mnt/usb and stops there.
    // If the first parent is already on another device, path comes back unchanged.
    for (int guard = 0; guard < 4096 && cur != "/"; ++guard) {
        int i = cur.lastIndexOf('/');
        QByteArray parent = i <= 0 ? QByteArrayLiteral("/") : cur.left(i);
        struct stat st;
        if (stat(parent.constData(), &st) != 0 || st.st_dev != dev)
            break;
        cur = parent;
    }
    return cur;
}

QByteArray canonicalPathNoFollow(const QByteArray &path)
{
    if (path.isEmpty() || path.contains('\0'))
        return {};
    auto real = [](const QByteArray &p) -> QByteArray {
        char *r = realpath(p.constData(), nullptr);
        if (!r)
            return {};
        QByteArray out(r);
        free(r);
        return out;
    };
    // A trailing slash asks for the folder behind a link, and "." or ".." name no entry of their
    // own, so these are resolved whole.
    if (path.endsWith('/'))
        return real(path);
    QByteArray base = path.mid(path.lastIndexOf('/') + 1);
    if (base == "." || base == "..")
        return real(path);
    QByteArray dir = real(dirName(path));
    if (dir.isEmpty())
        return {};
    // The last component is not looked up, so a name that does not exist still gets a path.
    // "sub/../x.wav" in /m gives "/m/x.wav" if sub is a plain folder there.
    return joinPath(dir, base.constData());
}

namespace {

// Failed comes with *status set and ends the caller's attempt; NoDescriptor leaves *status alone,
// and the caller falls back on the path.
enum class HandleOpen { Opened, Failed, NoDescriptor };

constexpr unsigned kEntryStatusMask = STATX_BASIC_STATS | STATX_BTIME;

// The fields of a status that an identity keeps.
void keptFields(const struct statx &sx, struct stat *st)
{
    // The other members of st stay unset; make() reads just these three.
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = sx.stx_ino;
    st->st_mode = sx.stx_mode;
}

// The status of an open descriptor into st. With sx, the whole status (the birth time too) is
// read by the same call, and st gets the fields an identity keeps.
int statDescriptor(int fd, struct stat *st, struct statx *sx)
{
    if (!sx)
        return fstat(fd, st);
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kEntryStatusMask, sx) != 0)
        return -1;
    keptFields(*sx, st);
    return 0;
}

// A path handle counted against the descriptor budget. NoDescriptor: the budget or the process's
// table is spent, and the caller identifies the file by its path instead.
HandleOpen openPathHandle(int dirFd, const char *name, int flags, int *outFd, struct stat *outSt,
                          OSStatus *status, struct statx *outSx = nullptr)
{
    // The place is reserved before the open, so threads opening at once cannot overshoot the
    // budget together, and each way out below except Opened must release it.
    if (!reserveDescriptor())
        return HandleOpen::NoDescriptor;
    const int fd = openat(dirFd, name, O_PATH | O_CLOEXEC | flags);
    if (fd >= 0) {
        if (statDescriptor(fd, outSt, outSx) == 0) {
            *outFd = fd;
            return HandleOpen::Opened;
        }
        const int err = errno;
        close(fd);
        releaseDescriptor();
        *status = fileStatusFromErrno(err);
        return HandleOpen::Failed;
    }
    const int err = errno;
    releaseDescriptor();
    if (err == EMFILE || err == ENFILE) {
        forgetDescriptorBudget(); // the limit may have been lowered
        return HandleOpen::NoDescriptor;
    }
    *status = fileStatusFromErrno(err);
    return HandleOpen::Failed;
}

} // namespace

// Takes over fd: from here the Handle closes it. With a descriptor the path may be empty, since
// currentPath() can read it back; with -1 it is the sole starting point for finding a moved
// object.
FileIdentity FileIdentity::make(int fd, const struct stat &st, const QByteArray &path)
{
    auto h = std::make_shared<Handle>();
    h->fd = fd;
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    h->type = st.st_mode & S_IFMT;
    h->lastPath = path;
    return FileIdentity(std::move(h));
}

dev_t FileIdentity::device() const { return mHandle ? mHandle->dev : 0; }
ino_t FileIdentity::inode() const { return mHandle ? mHandle->ino : 0; }
mode_t FileIdentity::type() const { return mHandle ? mHandle->type : 0; }
bool FileIdentity::isSymbolicLink() const { return mHandle && S_ISLNK(mHandle->type); }
bool FileIdentity::isDirectoryType() const { return mHandle && S_ISDIR(mHandle->type); }
bool FileIdentity::holdsDescriptor() const { return mHandle && mHandle->fd >= 0; }
// The descriptor stays the handle's: callers must not close it, and it is valid just while a copy
// of the identity lives. Being O_PATH, it serves as a base for openat and for status calls, not
// for reading.
int FileIdentity::descriptor() const { return mHandle ? mHandle->fd : -1; }
long FileIdentity::descriptorsInUse() { return gDescriptorsInUse.load(); }

FileIdentity FileIdentity::fromPath(const QByteArray &path, OSStatus *status)
{
    OVLRaiseOpenFileLimit();
    *status = 0;
    if (path.isEmpty() || path.contains('\0')) {
        *status = kFileNotFoundErr;
        return {};
    }
    int fd = -1;
    struct stat st;
    switch (openPathHandle(AT_FDCWD, path.constData(), O_NOFOLLOW, &fd, &st, status)) {
    case HandleOpen::Opened: return make(fd, st, {});
    case HandleOpen::Failed: return {};
    case HandleOpen::NoDescriptor: break;
    }
    if (lstat(path.constData(), &st) != 0) {
        *status = fileStatusFromErrno(errno);
        return {};
    }
    QByteArray canonical = canonicalPathNoFollow(path);
    if (canonical.isEmpty()) {
        *status = kFileNotFoundErr;
        return {};
    }
    return make(-1, st, canonical);
}

FileIdentity FileIdentity::fromEntry(const FileIdentity &folder, const QByteArray &name,
                                     OSStatus *status)
{
    *status = 0;
    if (!folder.isValid() || !validName(name) || name == "." || name == "..") {
        *status = kFileParamErr;
        return {};
    }
    if (folder.holdsDescriptor()) {
        int fd = -1;
        struct stat st;
        switch (openPathHandle(folder.descriptor(), name.constData(), O_NOFOLLOW, &fd, &st, status)) {
        case HandleOpen::Opened: return make(fd, st, {});
        case HandleOpen::Failed: return {};
        case HandleOpen::NoDescriptor: break;
        }
    }
    QByteArray dir = folder.currentPath();
    if (dir.isEmpty()) {
        *status = kFileNotFoundErr;
        return {};
    }
    return fromPath(joinPath(dir, name.constData()), status);
}

FileIdentity FileIdentity::fromListedEntry(int folderFd, const QByteArray &folderPath, const char *name,
                                           struct statx *entryStatus, OSStatus *status)
{
    *status = 0;
    if (folderFd < 0 || !name || !name[0] || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        *status = kFileParamErr;
        return {};
    }
    int fd = -1;
    struct stat st;
    // A descriptor-backed identity reads its path back when first asked: a remembered path per
    // entry would cost a listing of thousands of files more memory than the look-ups it saves.
    switch (openPathHandle(folderFd, name, O_NOFOLLOW, &fd, &st, status, entryStatus)) {
    case HandleOpen::Opened: return make(fd, st, {});
    case HandleOpen::Failed: return {};
    case HandleOpen::NoDescriptor: break;
    }
    // Without one, the identity keeps the folder's path as the listing found it, plus the name.
    const QByteArray path = folderPath.startsWith('/') ? joinPath(folderPath, name) : QByteArray();
    if (path.isEmpty()) {
        *status = kFileNotFoundErr;
        return {};
    }
    // The status is read relative to folderFd, not through path, so it describes the entry of the
    // listed folder even if that folder has been renamed since.
    const int rc = entryStatus ? statx(folderFd, name, AT_SYMLINK_NOFOLLOW, kEntryStatusMask, entryStatus)
                               : fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
        *status = fileStatusFromErrno(errno);
        return {};
    }
    if (entryStatus)
        keptFields(*entryStatus, &st);
    return make(-1, st, path);
}

FileIdentity FileIdentity::resolvedLinks(bool *wasLink, OSStatus *status) const
{
    *status = 0;
    *wasLink = false;
    if (!isSymbolicLink())
        return *this;
    *wasLink = true;
    QByteArray linkPath = currentPath();
    if (linkPath.isEmpty()) {
        *status = kFileNotFoundErr;
        return {};
    }
    int fd = -1;
    struct stat st;
    // Without O_NOFOLLOW: follows the whole chain.
    switch (openPathHandle(AT_FDCWD, linkPath.constData(), 0, &fd, &st, status)) {
    case HandleOpen::Opened: return make(fd, st, {});
    case HandleOpen::Failed: return {};
    case HandleOpen::NoDescriptor: break;
    }
    if (stat(linkPath.constData(), &st) != 0) {
        *status = fileStatusFromErrno(errno);
        return {};
    }
    // The target's own path must be the remembered one: the link's path would fail the later lstat
    // check in currentPath(), as it names the link's inode.
    char *r = realpath(linkPath.constData(), nullptr);
    if (!r) {
        *status = kFileNotFoundErr;
        return {};
    }
    QByteArray target(r);
    free(r);
    return make(-1, st, target);
}

FileIdentity FileIdentity::withoutDescriptor() const
{
    if (!holdsDescriptor())
        return *this;
    struct stat st {};
    st.st_dev = mHandle->dev;
    st.st_ino = mHandle->ino;
    st.st_mode = mHandle->type;
    // For an object that is gone currentPath() is empty, and the new identity then has no path to
    // search from, so it stays without one.
    return make(-1, st, currentPath());
}

QByteArray FileIdentity::currentPath() const
{
    if (!mHandle)
        return {};
    struct stat st;
    // Device and inode must both match, so a different file put at the old path does not pass.
    // lstat, because the identity may itself be a link.
    auto namesThis = [&](const QByteArray &p) {
        return !p.isEmpty() && lstat(p.constData(), &st) == 0 && st.st_dev == mHandle->dev &&
               st.st_ino == mHandle->ino;
    };
    // Held through the search below, so threads asking together wait for one search and, when it
    // succeeds, find its answer in lastPath. The mutex is not recursive: nothing called from here
    // may ask this identity for its path.
    QMutexLocker guard(&mHandle->mutex);
    // The last answer, checked against the identity, costs one system call.
    if (namesThis(mHandle->lastPath))
        return mHandle->lastPath;
    QByteArray found;
    if (mHandle->fd >= 0) {
        char link[40];
        snprintf(link, sizeof link, "/proc/self/fd/%d", mHandle->fd);
        char buf[10240];
        ssize_t n = readlink(link, buf, sizeof buf);
        if (n <= 0 || size_t(n) >= sizeof buf || buf[0] != '/')
            return {};
        // A deleted entry reads back as "<old path> (deleted)"; only a path that names this
        // object now counts.
        QByteArray p(buf, int(n));
        if (!namesThis(p))
            return {};
        found = p;
    } else {
        if (mHandle->lastPath.isEmpty())
            return {};
        dev_t dev = mHandle->dev;
        // The budget of 2000 entries bounds how much a caller can wait for. lastPath is kept when
        // nothing is found, so a later call can search again from it.
        found = searchNear(mHandle->lastPath, &dev, 1, mHandle->ino, mHandle->type, 2000);
        if (found.isEmpty())
            return {};
    }
    mHandle->lastPath = found;
    return found;
}

bool FileIdentity::sameObject(const FileIdentity &other) const
{
    // An identity that names nothing equals nothing, not even another such one.
    return mHandle && other.mHandle && mHandle->dev == other.mHandle->dev &&
           mHandle->ino == other.mHandle->ino;
}

int FileIdentity::openForListing() const
{
    if (!mHandle) {
        errno = ENOENT;
        return -1;
    }
    // An O_PATH descriptor cannot be read, so "." is opened relative to it; this reaches the
    // folder wherever it has been moved.
    if (mHandle->fd >= 0)
        return openat(mHandle->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QByteArray p = currentPath();
    if (p.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    return open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

QByteArray FileIdentity::searchNear(const QByteArray &recordedPath, const dev_t *devices,
                                    int deviceCount, ino_t inode, mode_t type, int entryBudget)
{
    constexpr int kAncestorLevels = 2; // the folder, its parent and grandparent
    constexpr int kDepth = 2;          // folders below each of them
    if (!recordedPath.startsWith('/') || recordedPath.contains('\0'))
        return {};
    auto onVolume = [&](dev_t d) {
        for (int i = 0; i < deviceCount; ++i)
            if (devices[i] == d)
                return true;
        return false;
    };

    QByteArray anchor = dirName(recordedPath);
    struct stat st;
    // lstat makes a folder replaced by a link count as missing, and the climb goes on to its
    // parent.
    for (int climbs = 0; lstat(anchor.constData(), &st) != 0 || !S_ISDIR(st.st_mode); ++climbs) {
        if (anchor == "/" || climbs > 256)
            return {};
        anchor = dirName(anchor);
    }
    // Overlay file systems may report other inode numbers in listings than in stat.
    struct statfs fs {};
    bool exact = statfs(anchor.constData(), &fs) == 0 && long(fs.f_type) == kOverlayFsMagic;

    // Shared by all levels: when the walk starts again from the parent, the folder already done is
    // skipped with its subtree, so no folder uses up the budget twice.
    std::set<std::pair<dev_t, ino_t>> listed;
    int examined = 0;
    for (int level = 0; level <= kAncestorLevels; ++level) {
        // For /m/a/b/x.wav, level 0 covers b and two levels of folders below it, level 1 adds a
        // and the neighbours of b, and level 2 adds m.
        std::deque<std::pair<QByteArray, int>> queue{{anchor, 0}};
        while (!queue.empty()) {
            auto [dir, depth] = queue.front();
            queue.pop_front();
            int dfd = open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dfd < 0)
                continue;
            struct stat ds;
            if (fstat(dfd, &ds) != 0 || !onVolume(ds.st_dev) ||
                !listed.insert({ds.st_dev, ds.st_ino}).second) {
                close(dfd);
                continue;
            }
            // fdopendir takes over dfd on success, and closedir then closes it; only the failure
            // branch closes it by hand.
            DIR *d = fdopendir(dfd);
            if (!d) {
                close(dfd);
                continue;
            }
            while (dirent *e = readdir(d)) {
                if (++examined > entryBudget) {
                    closedir(d);
                    return {};
                }
                const char *n = e->d_name;
                if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
                    continue;
                // The listing's inode number rules out other entries without a system call; where
                // it cannot be relied on, each entry is checked by its status. A match is
                // confirmed either way, along with volume and type.
                if (exact || e->d_ino == inode) {
                    struct stat es;
                    if (fstatat(dirfd(d), n, &es, AT_SYMLINK_NOFOLLOW) == 0 && es.st_ino == inode &&
                        onVolume(es.st_dev) && (es.st_mode & S_IFMT) == type) {
                        QByteArray found = joinPath(dir, n);
                        closedir(d);
                        return found;
                    }
                }
                // File systems may answer DT_UNKNOWN for the type; such entries are queued too,
                // and O_DIRECTORY turns away those that are no folders.
                if (depth < kDepth && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
                    queue.emplace_back(joinPath(dir, n), depth + 1);
            }
            closedir(d);
        }
        if (anchor == "/")
            break;
        anchor = dirName(anchor);
    }
    return {};
}
