/*
 * Defines fsync, fdatasync and the rename calls over the C library's, writes each call down as a
 * line of text while recording is on, and forwards it to the real function. A journal object
 * switches recording on and off around the code under test. The flag, the list and its lock belong
 * to the whole process, so only one journal may be alive at a time. The durability check works on
 * a copy of the list, searching backwards from the last rename to the destination and then
 * forwards from it.
 */
#include "FileSyncJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::atomic<bool> gRecording{false};
std::mutex gLock;
QStringList gEvents;

// Asks the kernel for the descriptor's present path; empty when the link cannot be read. readlink
// writes no terminator, hence the explicit length.
QString descriptorPath(int fd)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? QString::fromLocal8Bit(target, int(n)) : QString();
}

// The path with its folder resolved as the kernel would name it now; the entry itself may not be
// there yet or any more.
QString resolvedPath(int dirFd, const char *path)
{
    QString full = QFile::decodeName(path);
    // A relative path counts from the folder behind dirFd, or from the current folder for
    // AT_FDCWD.
    if (!full.startsWith(QLatin1Char('/')))
        full = (dirFd == AT_FDCWD ? QDir::currentPath() : descriptorPath(dirFd)) + QLatin1Char('/') + full;
    const QFileInfo info(full);
    char folder[PATH_MAX];
    // realpath needs an existing path, so only the folder goes through it. With /tmp/link pointing
    // to /tmp/real, /tmp/link/a becomes /tmp/real/a. A folder that cannot be resolved leaves the
    // path merely tidied.
    if (!::realpath(QFile::encodeName(info.absolutePath()).constData(), folder))
        return QDir::cleanPath(full);
    return QFile::decodeName(folder) + QLatin1Char('/') + info.fileName();
}

void note(const QString &event)
{
    std::lock_guard<std::mutex> g(gLock);
    gEvents << event;
}

void noteRename(int fromDir, const char *from, int toDir, const char *to)
{
    if (gRecording.load())
        note(QStringLiteral("rename %1 -> %2").arg(resolvedPath(fromDir, from), resolvedPath(toDir, to)));
}

void noteSync(int fd)
{
    if (gRecording.load())
        note(QStringLiteral("sync ") + descriptorPath(fd));
}

template <typename F>
F real(const char *name)
{
    // RTLD_NEXT looks past this object's own definition; calling the function by its plain name
    // would recurse.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {
int fsync(int fd)
{
    static const auto next = real<int (*)(int)>("fsync");
    // Noted before the real call, so the list holds what was attempted, in order, whatever the
    // call then answers.
    noteSync(fd);
    return next(fd);
}
int fdatasync(int fd)
{
    static const auto next = real<int (*)(int)>("fdatasync");
    noteSync(fd);
    return next(fd);
}
int rename(const char *from, const char *to)
{
    static const auto next = real<int (*)(const char *, const char *)>("rename");
    // Resolving the paths makes system calls that may change errno; the caller gets its own value
    // back before the real rename runs.
    const int saved = errno;
    noteRename(AT_FDCWD, from, AT_FDCWD, to);
    errno = saved;
    return next(from, to);
}
int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    static const auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
    noteRename(fromDir, from, toDir, to);
    return next(fromDir, from, toDir, to);
}
int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
    static const auto next = real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
    noteRename(fromDir, from, toDir, to);
    return next(fromDir, from, toDir, to, flags);
}
}

namespace plat::test {

FileSyncJournal::FileSyncJournal()
{
    {
        // Emptied before recording starts, so that no event of the new recording is cleared away
        // with the old ones.
        std::lock_guard<std::mutex> g(gLock);
        gEvents.clear();
    }
    gRecording.store(true);
}

FileSyncJournal::~FileSyncJournal() { gRecording.store(false); }

QStringList FileSyncJournal::events() const
{
    // Returns a copy made under the lock, so the caller can walk it while other threads still
    // append.
    std::lock_guard<std::mutex> g(gLock);
    return gEvents;
}

bool FileSyncJournal::replacedDurably(const QString &destination, QString *why) const
{
    const QStringList list = events();
    // Resolved the same way as the recorded paths, since the search below compares plain text.
    const QString to = resolvedPath(AT_FDCWD, QFile::encodeName(destination).constData());
    const QString folder = QFileInfo(to).absolutePath();
    auto fail = [&](const QString &text) {
        if (why)
            *why = text + QStringLiteral("; seen: ") + list.join(QStringLiteral(" | "));
        return false;
    };
    const QString suffix = QStringLiteral(" -> ") + to;
    qsizetype at = -1;
    // The last rename to the destination decides; earlier replacements of the same file are passed
    // over.
    for (qsizetype i = list.size() - 1; i >= 0 && at < 0; --i)
        if (list[i].startsWith(QLatin1String("rename ")) && list[i].endsWith(suffix))
            at = i;
    if (at < 0)
        return fail(QStringLiteral("nothing was renamed to ") + to);
    // Cuts the source from between the 7 characters of "rename " and the suffix: "rename /d/a ->
    // /d/b" has 19 characters and a suffix of 8, which leaves 4, "/d/a".
    const QString from = list[at].mid(7, list[at].size() - 7 - suffix.size());
    // The file may have been synced under an earlier name of its own.
    QStringList names{from};
    bool synced = false;
    // Going back in time, each rename onto a known name adds the name before it. For "sync /d/x",
    // "rename /d/x -> /d/y", "rename /d/y -> /d/b", names starts with /d/y, gains /d/x, and the
    // sync then matches.
    for (qsizetype i = at - 1; i >= 0 && !synced; --i) {
        const QString &event = list[i];
        if (event.startsWith(QLatin1String("sync ")))
            synced = names.contains(event.mid(5));
        const qsizetype arrow = event.indexOf(QLatin1String(" -> "));
        if (event.startsWith(QLatin1String("rename ")) && names.contains(event.mid(arrow + 4)))
            names << event.mid(7, arrow - 7);
    }
    if (!synced)
        return fail(QStringLiteral("the data of ") + from + QStringLiteral(" were not synced before the rename"));
    // Only events after the rename count, as a folder sync made earlier cannot cover the new
    // entry.
    if (!list.mid(at + 1).contains(QStringLiteral("sync ") + folder))
        return fail(QStringLiteral("the folder ") + folder + QStringLiteral(" was not synced after the rename"));
    return true;
}

} // namespace plat::test
