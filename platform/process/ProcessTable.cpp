#include "ProcessTable.h"
#include "DesktopEntry.h"
#include "QVIdentity.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace {

const char kAppComponent[] = QV_APP_ID;


// Plain reads into a small buffer: a look reads several files of every process, and a QFile
// read of up to max bytes first allocates all of them.
QByteArray readProcFile(int pid, const char *name, qint64 max = 65536)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray bytes;
    char buffer[4096];
    while (bytes.size() < max) {
        const ssize_t n = ::read(fd, buffer, size_t(std::min<qint64>(qint64(sizeof buffer), max - bytes.size())));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return bytes;
}

// Fields of /proc/<pid>/stat after the command name, which may hold spaces and parentheses:
// fields resume after the last ')'. Element 0 is the state (field 3 of the whole line).
QList<QByteArray> statFields(int pid)
{
    const QByteArray stat = readProcFile(pid, "stat", 4096);
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return {};
    return stat.mid(close + 2).split(' ');
}

QString exePath(int pid)
{
    char buf[PATH_MAX];
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + "/exe";
    ssize_t n = readlink(link.constData(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    QString path = QString::fromLocal8Bit(buf, int(n));
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    return path;
}

QString normaliseDesktopID(QString id)
{
    if (id.endsWith(QLatin1String(".desktop")))
        id.chop(8);
    return id;
}

// What the desktop-file index was read from: the search path (TryExec) and every desktop file's
// path and modification time. Only where the kernel cannot watch the folders.
QByteArray desktopFilesStamp()
{
    QByteArray stamp = qgetenv("PATH");
    for (const QString &folder : applicationFolders()) {
        stamp += '\n' + QFile::encodeName(folder);
        for (QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QFileInfo file = it.nextFileInfo();
            stamp += '\n' + QFile::encodeName(file.filePath()) + ' ' +
                     QByteArray::number(file.lastModified().toMSecsSinceEpoch()) + ' ' + QByteArray::number(file.size());
        }
    }
    return stamp;
}

// The kernel's word (inotify) on the application folders: the index is read again only after
// something in them changed, instead of every look walking them. A folder that does not exist
// yet is awaited in the nearest one above it that does.
class DesktopFoldersWatch {
public:
    // Whether the folders (or the search path) may have changed since the last arm().
    bool changed()
    {
        if (mFd < 0 || mPath != qgetenv("PATH") || mFolders != applicationFolders())
            return true;
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(mFd, buffer, sizeof buffer);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // EAGAIN: nothing more; anything else: the watch cannot be trusted.
            return any || !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        }
    }
    // Watches the folders as they are now; false where inotify is not to be had.
    bool arm()
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        mPath = qgetenv("PATH");
        mFolders = applicationFolders();
        if (mFd < 0)
            return false;
        constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        for (const QString &folder : std::as_const(mFolders)) {
            QByteArray path = QFile::encodeName(folder);
            if (::inotify_add_watch(mFd, path.constData(), kChanges) >= 0) {
                for (QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); it.hasNext();)
                    if (::inotify_add_watch(mFd, QFile::encodeName(it.next()).constData(), kChanges) < 0)
                        return disarm();
                continue;
            }
            if (errno != ENOENT && errno != ENOTDIR)
                return disarm();
            // Awaited where it would appear: the nearest existing folder above it.
            while (path.size() > 1) {
                path.truncate(std::max<qsizetype>(1, path.lastIndexOf('/')));
                if (::inotify_add_watch(mFd, path.constData(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0)
                    break;
                if (errno != ENOENT && errno != ENOTDIR)
                    return disarm();
            }
        }
        return true;
    }

private:
    bool disarm()
    {
        ::close(mFd);
        mFd = -1;
        return false;
    }
    int mFd = -1;
    QByteArray mPath;
    QStringList mFolders;
};

// The installed applications by the programs their Exec and TryExec lines run (full path or file
// name), in data-folder precedence, and each one's Exec arguments. Kept until a desktop file or
// the search path changes: every look at new processes needs it, and reading and resolving every
// entry each time cost more than the look.
struct ExecIndex {
    QHash<QString, QStringList> byProgram;
    QHash<QString, QStringList> arguments; // identifier -> Exec words after the program
};

ExecIndex desktopExecIndex()
{
    static std::mutex lock;
    static DesktopFoldersWatch watch;
    static bool watching = false;
    static QByteArray readFrom;
    static ExecIndex kept;
    std::lock_guard<std::mutex> guard(lock);
    if (watching && !watch.changed())
        return kept;
    // Armed before the reading, so that a change while it reads is seen at the next call.
    watching = watch.arm();
    QByteArray stamp;
    if (!watching) {
        stamp = desktopFilesStamp();
        if (!readFrom.isEmpty() && stamp == readFrom)
            return kept;
    }
    ExecIndex index;
    for (const DesktopEntry &e : installedApplications()) {
        QStringList words;
        const QString program = splitExec(e.exec, &words) ? words.takeFirst() : QString();
        index.arguments.insert(e.id, words);
        for (const QString &p : {program, e.tryExec}) {
            QStringList &ids = index.byProgram[p];
            if (!p.isEmpty() && p != QLatin1String("env") && !ids.contains(e.id))
                ids.append(e.id);
        }
    }
    index.byProgram.remove(QString());
    readFrom = std::move(stamp);
    kept = index;
    return index;
}

// Whether a process's arguments are what an Exec line gives: its field codes stand for any
// number of arguments (the files it was opened with, an icon, a name). A wildcard match that
// goes back only to the last field code, so a long command line costs arguments × words.
bool argumentsFit(const QStringList &exec, const QStringList &args)
{
    const auto isCode = [](const QString &w) {
        return w.size() == 2 && w.startsWith(QLatin1Char('%')) && w != QLatin1String("%%");
    };
    qsizetype e = 0, a = 0, lastCode = -1, resumeAt = 0;
    while (a < args.size()) {
        if (e < exec.size() && isCode(exec.at(e))) {
            lastCode = e++;
            resumeAt = a;
        } else if (e < exec.size() && exec.at(e) == args.at(a)) {
            ++e;
            ++a;
        } else if (lastCode >= 0) {
            e = lastCode + 1;
            a = ++resumeAt;
        } else {
            return false;
        }
    }
    while (e < exec.size() && isCode(exec.at(e)))
        ++e;
    return e == exec.size();
}

// Of the entries that run a process's program, the one that started it: the only one, or the
// only one whose Exec line gives the process's arguments. Empty when that cannot be told, so
// that a process is never labelled with another entry that merely runs the same program.
QString entryThatStarted(const QStringList &candidates, const ExecIndex &index, int pid)
{
    if (candidates.size() == 1)
        return candidates.first();
    QStringList args;
    for (const QByteArray &a : readProcFile(pid, "cmdline", 65536).split('\0'))
        args.append(QString::fromLocal8Bit(a));
    if (!args.isEmpty() && args.last().isEmpty())
        args.removeLast();
    if (args.isEmpty())
        return {};
    args.removeFirst();
    QString found;
    for (const QString &id : candidates) {
        const QStringList exec = index.arguments.value(id);
        if (!argumentsFit(exec, args))
            continue;
        if (!found.isEmpty())
            return {};
        found = id;
    }
    return found;
}

QString desktopIDFromEnvironment(int pid)
{
    const QByteArray env = readProcFile(pid, "environ", 1 << 20);
    for (const QByteArray &var : env.split('\0')) {
        if (var.startsWith("GIO_LAUNCHED_DESKTOP_FILE=") || var.startsWith("BAMF_DESKTOP_FILE_HINT="))
            return normaliseDesktopID(QFileInfo(QString::fromLocal8Bit(var.mid(var.indexOf('=') + 1))).fileName());
        if (var.startsWith("FLATPAK_ID="))
            return QString::fromLocal8Bit(var.mid(11));
    }
    return {};
}

QString processName(int pid)
{
    return QString::fromLocal8Bit(readProcFile(pid, "comm", 256)).trimmed();
}

QVariantMap appInfo(int pid, const ExecIndex *execIndex)
{
    const QString path = exePath(pid);
    if (path.isEmpty())
        return {};
    QVariantMap info;
    info.insert(kAppProcessSerialNumberHigh, 0);
    info.insert(kAppProcessSerialNumberLow, pid);
    const QString name = processName(pid);
    if (!name.isEmpty())
        info.insert(kAppName, name);
    info.insert(kAppProcessIdentifier, pid);
    info.insert(kAppPath, path);
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/%d", pid);
    struct stat st;
    if (::stat(proc, &st) == 0)
        info.insert(kAppUserIdentifier, uint(st.st_uid));
    QString id = desktopIDFromEnvironment(pid);
    if (id.isEmpty() && execIndex) {
        QStringList candidates = execIndex->byProgram.value(path);
        if (candidates.isEmpty())
            candidates = execIndex->byProgram.value(QFileInfo(path).fileName());
        if (candidates.isEmpty()) {
            // Started through a link of another name (pw-play is pw-cat): the name it was
            // started by, as a desktop entry's Exec gives it. Not a shell's (sh is dash): an
            // entry that runs "sh -c" would claim every shell.
            static const QStringList kShells{QStringLiteral("sh"), QStringLiteral("bash"), QStringLiteral("dash"),
                                             QStringLiteral("zsh"), QStringLiteral("env")};
            const QByteArray argv0 = readProcFile(pid, "cmdline", 4096).split('\0').value(0);
            const QString started = QString::fromLocal8Bit(argv0);
            const QString startedName = QFileInfo(started).fileName();
            if (!started.isEmpty() && !kShells.contains(startedName)) {
                candidates = execIndex->byProgram.value(started);
                if (candidates.isEmpty())
                    candidates = execIndex->byProgram.value(startedName);
            }
        }
        id = entryThatStarted(candidates, *execIndex, pid);
    }
    if (!id.isEmpty())
        info.insert(kAppBundleIdentifier, id);
    return info;
}

// Parent of every process, read once.
QHash<int, int> parentTable(const QVariantList &processes)
{
    QHash<int, int> parents;
    for (const QVariant &p : processes) {
        int pid = p.toMap().value(kAppProcessIdentifier).toInt();
        parents.insert(pid, parentProcessNumber(pid));
    }
    return parents;
}

void appendDescendants(int pid, const QHash<int, QList<int>> &children, QSet<int> &visited,
                       QVariantList &out)
{
    // Depth-first in process-number order; the visited set guards against a table read while
    // processes come and go (a reused number could otherwise loop).
    for (int child : children.value(pid)) {
        if (visited.contains(child))
            continue;
        visited.insert(child);
        out.append(child);
        appendDescendants(child, children, visited, out);
    }
}

QHash<int, QList<int>> childrenTable(const QHash<int, int> &parents, const QList<int> &order)
{
    QHash<int, QList<int>> children;
    for (int pid : order) {
        int parent = parents.value(pid, -1);
        if (parent > 0 && parent != pid)
            children[parent].append(pid);
    }
    return children;
}

} // namespace

bool ensurePrivateFolder(const QByteArray &dir, bool narrowMode)
{
    if (mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (lstat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if (narrowMode && (st.st_mode & 077) != 0 && chmod(dir.constData(), 0700) != 0)
        return false;
    return true;
}

QString temporaryItemsPath()
{
    QByteArray base = qgetenv("XDG_CACHE_HOME");
    if (base.isEmpty() || !base.startsWith('/')) {
        const QByteArray home = qgetenv("HOME");
        if (home.isEmpty() || !home.startsWith('/'))
            return {};
        base = home + "/.cache";
        if (!ensurePrivateFolder(base, false))
            return {};
    } else if (!QFileInfo(QString::fromLocal8Bit(base)).isDir()) {
        if (!QDir().mkpath(QString::fromLocal8Bit(base)))
            return {};
        chmod(base.constData(), 0700);
    }
    const QByteArray dir = base + "/" + kAppComponent;
    if (!ensurePrivateFolder(dir, true))
        return {};
    return QString::fromLocal8Bit(dir);
}

bool isOwnProcess(const QVariantMap &application)
{
    const QVariant uid = application.value(kAppUserIdentifier);
    return uid.isValid() && uid.toUInt() == uint(geteuid());
}

QString temporaryItemsProblem()
{
    if (!temporaryItemsPath().isEmpty())
        return {};
    QByteArray base = qgetenv("XDG_CACHE_HOME");
    if (base.isEmpty() || !base.startsWith('/')) {
        const QByteArray home = qgetenv("HOME");
        if (home.isEmpty() || !home.startsWith('/'))
            return QStringLiteral("No home folder is set (HOME), so there is no folder for temporary items.");
        base = home + "/.cache";
    }
    // The first of the two folders that is not what it must be.
    for (const QByteArray &dir : {base, base + "/" + kAppComponent}) {
        const QString shown = QString::fromLocal8Bit(dir);
        struct stat st;
        if (lstat(dir.constData(), &st) != 0)
            return QStringLiteral("The folder “%1” cannot be made: %2.").arg(shown, QString::fromLocal8Bit(strerror(errno)));
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("The folder “%1” is a symbolic link. Temporary items go only into a real folder of "
                                  "yours: remove the link, and a folder is made in its place.").arg(shown);
        if (!S_ISDIR(st.st_mode))
            return QStringLiteral("“%1” is not a folder. Temporary items need a folder of that name.").arg(shown);
        if (st.st_uid != geteuid())
            return QStringLiteral("The folder “%1” belongs to another user.").arg(shown);
    }
    return QStringLiteral("The folder “%1/%2” cannot be used.").arg(QString::fromLocal8Bit(base), QString::fromLatin1(kAppComponent));
}

QList<int> processNumbers()
{
    // One read of the folder and nothing else: the process notifier lists it every look.
    QList<int> pids;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (const dirent *e = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && pid > 0 && pid <= INT_MAX)
            pids.append(int(pid));
    }
    ::closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

int parentProcessNumber(int pid)
{
    if (pid <= 0)
        return -1;
    const QList<QByteArray> fields = statFields(pid);
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    int parent = fields.at(1).toInt(&ok);
    return ok ? parent : -1;
}

uint64_t processStartTime(int pid)
{
    if (pid <= 0)
        return 0;
    const QList<QByteArray> fields = statFields(pid);
    return fields.size() > 19 ? fields.at(19).toULongLong() : 0; // field 22 of the whole line
}

bool processHasExecutable(int pid)
{
    char buf[8];
    const QByteArray link = QByteArray("/proc/") + QByteArray::number(pid) + "/exe";
    return readlink(link.constData(), buf, sizeof buf) > 0;
}

QVariantList launchedApplications()
{
    const ExecIndex index = desktopExecIndex();
    QVariantList list;
    for (int pid : processNumbers()) {
        QVariantMap info = appInfo(pid, &index);
        if (!info.isEmpty())
            list.append(info);
    }
    return list;
}

QVariantMap applicationInfoForProcess(int pid)
{
    const ExecIndex index = desktopExecIndex();
    return appInfo(pid, &index);
}

QString applicationNameForProcess(int pid)
{
    const QVariantMap info = pid > 0 ? applicationInfoForProcess(pid) : QVariantMap();
    if (info.isEmpty())
        return {};
    const QString id = info.value(kAppBundleIdentifier).toString();
    if (const auto entry = id.isEmpty() ? std::nullopt : desktopEntryForID(id); entry && !entry->name.isEmpty())
        return entry->name;
    const QString program = QFileInfo(info.value(kAppPath).toString()).fileName();
    return program.isEmpty() ? info.value(kAppName).toString() : program;
}

QVariantList applicationsForProcesses(const QList<int> &pids)
{
    QVariantList list;
    if (pids.isEmpty())
        return list;
    const ExecIndex index = desktopExecIndex();
    for (int pid : pids) {
        QVariantMap info = appInfo(pid, &index);
        if (!info.isEmpty())
            list.append(info);
    }
    return list;
}

QVariantList descendantProcesses(int pid, const QVariantList &processes)
{
    QList<int> order;
    for (const QVariant &p : processes)
        order.append(p.toMap().value(kAppProcessIdentifier).toInt());
    const auto children = childrenTable(parentTable(processes), order);
    QSet<int> visited{pid};
    QVariantList out;
    appendDescendants(pid, children, visited, out);
    return out;
}

namespace {

// What an application identifier may match a process by: the identifier itself, as a desktop
// entry's identifier without ".desktop", and, for a path, the file it resolves to.
void addApplicationKeys(const QString &identifier, QSet<QString> &keys)
{
    if (identifier.isEmpty())
        return;
    keys.insert(identifier);
    keys.insert(normaliseDesktopID(identifier));
    if (identifier.startsWith(QLatin1Char('/'))) {
        const QString canonical = QFileInfo(identifier).canonicalFilePath();
        if (!canonical.isEmpty())
            keys.insert(canonical);
    }
}

bool isOfApplication(const QVariantMap &info, const QSet<QString> &keys)
{
    if (info.isEmpty())
        return false;
    const QString id = info.value(kAppBundleIdentifier).toString();
    return (!id.isEmpty() && keys.contains(id)) || keys.contains(info.value(kAppPath).toString());
}

} // namespace

bool anyProcessOfApplications(const QList<int> &pids, const QStringList &identifiers)
{
    QSet<QString> keys;
    for (const QString &id : identifiers)
        addApplicationKeys(id, keys);
    if (keys.isEmpty())
        return false;
    const ExecIndex index = desktopExecIndex();
    return std::any_of(pids.begin(), pids.end(),
                       [&](int pid) { return pid > 0 && isOfApplication(appInfo(pid, &index), keys); });
}

std::optional<QVariantList> pidsFromAppIDs(const QVariantList &identifiers)
{
    QSet<QString> ids;
    QList<int> numbers;
    for (const QVariant &v : identifiers) {
        if (v.typeId() == QMetaType::QString) {
            addApplicationKeys(v.toString(), ids);
        } else if (v.canConvert<qint64>()) {
            bool ok = false;
            const qint64 n = v.toLongLong(&ok);
            if (ok && n > 0 && n <= INT_MAX)
                numbers.append(int(n));
        }
    }

    QVariantList processes;
    for (int pid : processNumbers())
        processes.append(QVariantMap{{kAppProcessIdentifier, pid}});
    QList<int> order;
    for (const QVariant &p : processes)
        order.append(p.toMap().value(kAppProcessIdentifier).toInt());
    const auto children = childrenTable(parentTable(processes), order);

    QSet<int> listed;
    QVariantList result;
    auto addWithDescendants = [&](int pid) {
        if (listed.contains(pid))
            return;
        listed.insert(pid);
        result.append(pid);
        QVariantList desc;
        appendDescendants(pid, children, listed, desc);
        result.append(desc);
    };

    if (!ids.isEmpty()) {
        const ExecIndex index = desktopExecIndex();
        for (int pid : order) {
            if (isOfApplication(appInfo(pid, &index), ids))
                addWithDescendants(pid);
        }
    }
    for (int pid : numbers)
        addWithDescendants(pid);

    if (result.isEmpty())
        return std::nullopt;
    return result;
}

} // namespace plat
