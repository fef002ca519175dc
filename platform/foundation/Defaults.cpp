/*
 * Keeps settings as one property list per domain and caches it in memory behind a mutex. Reads
 * compare the file's stamp with the cached one and parse it again only on a difference; writes
 * also take a lock file, re-read unconditionally and then replace the whole file. Registered
 * values stay in memory and fill in for keys the file lacks. Each path collects the changed keys
 * under the mutex and calls observers after releasing it, so an observer may call back into the
 * same object. A folder watcher, started with an observer, feeds changes by other processes into
 * the same refresh.
 */
#include "Defaults.h"
#include "PropertyList.h"
#include "RegularFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QHash>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace plat {

namespace {

// A relative XDG_CONFIG_HOME is ignored like an empty one, so the folder does not depend on the
// working directory.
QString configFolder()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

// Keeps the domain a single path component: "a/b" becomes "a_b", ".." becomes "_.." and an empty
// domain becomes "_".
QString safeFileName(QString domain)
{
    domain.replace(QLatin1Char('/'), QLatin1Char('_'));
    if (domain.isEmpty() || domain == "." || domain == "..")
        domain.prepend(QLatin1Char('_'));
    return domain;
}

// What identifies one version of the file: a replacement changes the inode.
struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const Stamp &) const = default;
};

// A file that cannot be examined gives the default stamp, with exists false. Times are joined into
// nanoseconds: 5 s and 20 ns become 5000000020.
Stamp stampOf(const QByteArray &path)
{
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Exclusive flock on the side lock file for the life of the object.
class FileLock {
public:
    explicit FileLock(const QByteArray &path)
    {
        // The lock needs a file that stays in place: the property list is replaced by renames, so
        // a lock on it would stay with the old inode. A symbolic link at this path makes the open
        // fail.
        mFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (mFd < 0) {
            mErr = errno;
            return;
        }
        // A signal can interrupt the wait for another holder; only other errors end it, and
        // error() then reports them.
        while (::flock(mFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                mErr = errno;
                ::close(mFd);
                mFd = -1;
                return;
            }
        }
    }
    ~FileLock()
    {
        if (mFd >= 0)
            ::close(mFd); // releases the lock
    }
    int error() const { return mErr; }

private:
    int mFd = -1;
    int mErr = 0;
};

} // namespace

struct Defaults::Impl {
    QString domain;
    QString folder;
    QString path;
    QByteArray nativePath;
    QByteArray lockPath;

    mutable std::mutex mutex;
    // Holds only what the file stores; registered values are kept apart so that a write does not
    // put them into the file.
    QVariantMap values;
    QVariantMap registered;
    // Belongs to the contents in values; the two are updated together, or a later refresh would
    // skip a change.
    Stamp stamp;
    bool damaged = false; // the file exists but does not read as a dictionary

    struct ObserverEntry {
        Token token;
        QString key;
        std::shared_ptr<Observer> fn;
    };
    std::vector<ObserverEntry> observers;
    Token nextToken = 1;
    QFileSystemWatcher *watcher = nullptr;
    bool watcherStarted = false;

    // Re-reads the file when it changed (or always, when forced); appends the keys whose stored
    // value changed. Writers force the read: a replaced file can reuse an inode number and the
    // coarse modification time, so the stamp alone could miss another writer's change.
    void refreshLocked(QStringList *changed, bool force = false)
    {
        const Stamp now = stampOf(nativePath);
        if (now == stamp && !force)
            return;
        QVariantMap fresh;
        if (now.exists) {
            Error e;
            const QVariant v = readPropertyListFile(path, &e);
            if (v.metaType().id() == QMetaType::QVariantMap) {
                fresh = v.toMap();
                damaged = false;
            } else if (e.domain == kPOSIXErrorDomain && e.code == ENOENT) {
                // Replaced between stat and open: the next read sees the new file.
                return;
            } else {
                qWarning("Defaults: %s is not a readable property list; ignoring its contents",
                         qPrintable(path));
                // The contents count as empty from here on, so every key held before is reported
                // as changed.
                damaged = true;
            }
        } else {
            damaged = false;
        }
        stamp = now;
        diff(values, fresh, changed);
        values = std::move(fresh);
    }

    // Lists keys removed or altered from a to b, then keys new in b. From {x:1, y:2} to {y:3, z:4}
    // it appends x, y, z.
    static void diff(const QVariantMap &a, const QVariantMap &b, QStringList *changed)
    {
        for (auto it = a.constBegin(); it != a.constEnd(); ++it)
            if (!b.contains(it.key()) || b.value(it.key()) != it.value())
                changed->push_back(it.key());
        for (auto it = b.constBegin(); it != b.constEnd(); ++it)
            if (!a.contains(it.key()))
                changed->push_back(it.key());
    }

    // A stored value wins over a registered one; with neither, the result is an invalid QVariant.
    QVariant effective(const QString &key) const
    {
        auto it = values.constFind(key);
        return it != values.constEnd() ? *it : registered.value(key);
    }

    // Calls the observers of the changed keys; the mutex must not be held.
    void notify(const QStringList &changed)
    {
        if (changed.isEmpty())
            return;
        // Functions and values are copied under the mutex and called without it. The shared
        // pointer keeps a function alive if its observer is removed meanwhile, so a call already
        // collected still runs.
        std::vector<std::pair<std::shared_ptr<Observer>, QString>> calls;
        std::vector<QVariant> newValues;
        {
            std::lock_guard lock(mutex);
            for (const QString &key : changed)
                for (const ObserverEntry &o : observers)
                    if (o.key.isEmpty() || o.key == key) {
                        calls.emplace_back(o.fn, key);
                        // Observers get the effective value: after a stored key is removed, they
                        // see its registered default.
                        newValues.push_back(effective(key));
                    }
        }
        for (size_t i = 0; i < calls.size(); ++i)
            (*calls[i].first)(calls[i].second, newValues[i]);
    }

    // A damaged file is kept beside the new one rather than silently replaced.
    void keepDamagedCopy()
    {
        if (!damaged)
            return;
        damaged = false;
        // Only a regular file is kept: a FIFO or a device in its place would block or never end.
        const std::optional<QByteArray> bytes = readRegularFile(path, kMaxPropertyListFileBytes);
        if (!bytes)
            return;
        writeRegularFile(path + QStringLiteral(".damaged"), *bytes);
    }
};

Defaults &Defaults::standard(const QString &domain)
{
    // One instance per domain lets all callers share its cache and observers. The map is never
    // destroyed, so returned references stay valid during exit.
    static std::mutex mutex;
    static auto *instances = new std::map<QString, std::unique_ptr<Defaults>>;
    std::lock_guard lock(mutex);
    auto &slot = (*instances)[domain];
    if (!slot)
        slot = std::make_unique<Defaults>(domain);
    return *slot;
}

Defaults::Defaults(const QString &domain) : d(std::make_unique<Impl>())
{
    d->domain = domain;
    d->folder = configFolder();
    d->path = d->folder + QLatin1Char('/') + safeFileName(domain) + QStringLiteral(".plist");
    d->nativePath = QFile::encodeName(d->path);
    d->lockPath = d->nativePath + ".lock";
}

Defaults::~Defaults()
{
    delete d->watcher;
}

QString Defaults::domain() const { return d->domain; }
QString Defaults::filePath() const { return d->path; }

// Though const, this may refresh the cache and call observers on the calling thread before it
// returns.
QVariant Defaults::value(const QString &key) const
{
    QStringList changed;
    QVariant v;
    {
        std::lock_guard lock(d->mutex);
        d->refreshLocked(&changed);
        v = d->effective(key);
    }
    d->notify(changed);
    return v;
}

bool Defaults::contains(const QString &key) const
{
    QStringList changed;
    bool has;
    {
        std::lock_guard lock(d->mutex);
        d->refreshLocked(&changed);
        // Looks at stored values only; a key that merely has a registered default is not
        // contained.
        has = d->values.contains(key);
    }
    d->notify(changed);
    return has;
}

bool Defaults::setValue(const QString &key, const QVariant &value, Error *error)
{
    QStringList changed;
    bool ok = true;
    {
        std::lock_guard lock(d->mutex);
        QDir().mkpath(d->folder);
        // Taken after the mutex and released before it. Held from the re-read to the write, it
        // keeps another process's change from being lost between them.
        FileLock fileLock(d->lockPath);
        if (fileLock.error()) {
            setError(error, Error::posix(fileLock.error(), QFile::decodeName(d->lockPath)));
            return false;
        }
        d->refreshLocked(&changed, true);
        const bool present = d->values.contains(key);
        // An invalid value asks for removal, so nothing is written if the key is already absent,
        // or if a valid value equals the stored one. Registered defaults do not count here:
        // setting a key to its default still stores it.
        if (value.isValid() ? (present && d->values.value(key) == value) : !present) {
            ok = true;
        } else {
            // The change is made on a copy, so a failed write leaves the cached values as they
            // were.
            QVariantMap next = d->values;
            if (value.isValid())
                next.insert(key, value);
            else
                next.remove(key);
            d->keepDamagedCopy();
            ok = writePropertyListFile(d->path, next, PlistFormat::XML, error);
            if (ok) {
                d->values = std::move(next);
                // Recording the new file's stamp keeps the next refresh from parsing this write
                // again.
                d->stamp = stampOf(d->nativePath);
                changed.push_back(key);
            }
        }
    }
    d->notify(changed);
    return ok;
}

// Merges into earlier registrations, replacing equal keys, and notifies no observer.
void Defaults::registerDefaults(const QVariantMap &defaults)
{
    std::lock_guard lock(d->mutex);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        d->registered.insert(it.key(), it.value());
}

QVariantMap Defaults::dictionaryRepresentation() const
{
    QStringList changed;
    QVariantMap all;
    {
        std::lock_guard lock(d->mutex);
        d->refreshLocked(&changed);
        all = d->registered;
        // Stored values overwrite registered ones: {a:1, b:2} registered and {b:3} stored give
        // {a:1, b:3}.
        all.insert(d->values);
    }
    d->notify(changed);
    return all;
}

void Defaults::synchronize()
{
    QStringList changed;
    {
        std::lock_guard lock(d->mutex);
        d->refreshLocked(&changed);
    }
    d->notify(changed);
}

Defaults::Token Defaults::addObserver(const QString &key, Observer fn)
{
    bool startWatcher = false;
    Token token;
    {
        std::lock_guard lock(d->mutex);
        token = d->nextToken++;
        d->observers.push_back({token, key, std::make_shared<Observer>(std::move(fn))});
        // Watching needs an application object; without one, a later addObserver tries again. The
        // flag is set under the mutex so that two threads cannot both start a watcher.
        startWatcher = !d->watcherStarted && QCoreApplication::instance();
        d->watcherStarted = d->watcherStarted || startWatcher;
        // Later changes are reported against what is known now.
        QStringList ignored;
        d->refreshLocked(&ignored);
    }
    if (startWatcher) {
        // The folder must exist before it can be watched.
        QDir().mkpath(d->folder);
        auto *w = new QFileSystemWatcher;
        w->addPath(d->folder); // the file is replaced by renames: watch its folder
        Impl *impl = d.get();
        // Other files in the folder trigger this too; the stamp comparison then ends the refresh
        // early.
        QObject::connect(w, &QFileSystemWatcher::directoryChanged, w, [this] { synchronize(); });
        std::lock_guard lock(impl->mutex);
        impl->watcher = w;
    }
    return token;
}

void Defaults::removeObserver(Token token)
{
    std::lock_guard lock(d->mutex);
    std::erase_if(d->observers, [token](const Impl::ObserverEntry &o) { return o.token == token; });
}

} // namespace plat
