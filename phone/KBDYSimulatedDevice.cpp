/*
 * Simulates a phone and the library that announces it, with a folder standing in for the phone's
 * file system. The device, the services it starts and the file connections those services open
 * share one State through a shared pointer, so settings made on the device affect handles that are
 * already open. Control runs in a fixed order: connect, startSession, startService,
 * openFileConnection, then the file calls. Most calls first ask State::scripted whether a planned
 * failure is due and only then do their work. The simulator half keeps devices and subscriptions,
 * and reports arrivals and departures to callbacks through the main thread.
 */
#include "KBDYSimulatedDevice.h"

#include "MainThread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <map>

// Shared by the device and each connection made from it, so it lives until the last of them is
// gone. The mutex is not recursive: the helpers here expect it held, while the constructors and
// destructors of SimService and SimFileConnection take it themselves and so must run without it.
struct KBDYSimulatedDevice::State {
    mutable std::mutex mutex;
    QString root;
    QVariantMap values;
    QHash<QString, QVariantMap> domains;
    bool paired = true;
    // Kept as text and reported exactly as set, so a value that is not a number can be reported
    // too.
    QString freeBytesText = QStringLiteral("1073741824");
    uint32_t maxReadChunk = 0;
    // A planned failure. With skip 2 and times 1 the first two calls go on normally, the third
    // returns status and the plan is then dropped.
    struct Failure {
        int32_t status;
        int skip;
        int times;
    };
    QHash<QString, Failure> failures;
    QHash<QString, int> calls;
    // Phone paths, compared as plain text with the path given to fileOpen, so both must be spelled
    // alike.
    QSet<QString> lockedElsewhere;
    bool connected = false;
    // Counts sessions rather than flagging one: two starts need two stops before startService
    // refuses.
    int sessions = 0;
    int fileConnections = 0;
    int services = 0;
    QStringList notifications;
    std::vector<uint32_t> writes;
    // An entry exists for as long as the file is open. Erasing it destroys the QFile, which
    // flushes and closes it, and drops its lock too.
    struct OpenFile {
        std::unique_ptr<QFile> file;
        QString path;
        bool locked = false;
    };
    std::map<uint64_t, OpenFile> files;
    // Shared by all connections of the device, so refs never collide in files. Numbering starts at
    // 1, which leaves 0 unused as a ref.
    uint64_t nextRef = 1;

    // Counts the call and answers the scripted failure due now, or 0. Called with the mutex held.
    int32_t scripted(const QString &call)
    {
        // Counted before the plan is looked at, so callCount includes calls that are made to fail.
        ++calls[call];
        auto it = failures.find(call);
        if (it == failures.end())
            return kAMDSuccess;
        if (it->skip > 0) {
            --it->skip;
            return kAMDSuccess;
        }
        int32_t status = it->status;
        // The count drops before the test, so a plan with times 0 still fails once.
        if (--it->times <= 0)
            failures.erase(it);
        return status;
    }

    // The path inside the root, or empty when it would leave it or is not a phone path.
    QString resolve(const std::string &phonePath) const
    {
        // A null byte is refused because the system's file functions would end the path there and
        // reach a different file.
        if (phonePath.empty() || phonePath.front() != '/' || phonePath.find('\0') != std::string::npos)
            return {};
        QStringList parts;
        for (const QString &part : QString::fromStdString(phonePath).split(u'/', Qt::SkipEmptyParts)) {
            // Refused wherever it stands, even where the result would stay inside: "/a/../b" gives
            // an empty path. Callers must test for empty before using the result, as Qt reads an
            // empty directory name as the current directory.
            if (part == u"..")
                return {};
            if (part != u".")
                parts << part;
        }
        // "/a/./b//c" becomes root + "/a/b/c", and "/" becomes root with nothing added, which lets
        // callers recognise the root by comparing strings.
        return parts.isEmpty() ? root : root + u'/' + parts.join(u'/');
    }
};

namespace {

using State = KBDYSimulatedDevice::State;

// One open connection to the file service. It remembers the refs it opened so that its destructor
// can close whatever was left open.
class SimFileConnection final : public AFCConnection {
public:
    explicit SimFileConnection(std::shared_ptr<State> s) : d(std::move(s))
    {
        std::lock_guard lock(d->mutex);
        ++d->fileConnections;
    }
    ~SimFileConnection() override
    {
        // Takes the mutex, so a connection must not be destroyed by code that already holds it.
        std::lock_guard lock(d->mutex);
        --d->fileConnections;
        for (uint64_t ref : mRefs)
            d->files.erase(ref);
    }

    int32_t deviceInfo(AFCKeyValues &out) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("deviceInfo")))
            return s;
        out = {{"Model", "iPhone1,1"},
               {"FSTotalBytes", "8000000000"},
               {"FSFreeBytes", d->freeBytesText.toStdString()},
               {"FSBlockSize", "4096"}};
        return kAMDSuccess;
    }

    int32_t fileInfo(const std::string &path, AFCKeyValues &out) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileInfo")))
            return s;
        QFileInfo info(d->resolve(path));
        if (info.filePath().isEmpty() || !info.exists())
            return kAFCObjectNotFoundError;
        // Values are text, as in all key lists of this service. A directory reports size 0
        // whatever the computer's file system says.
        out = {{"st_size", std::to_string(info.isDir() ? 0 : info.size())},
               {"st_nlink", "1"},
               {"st_ifmt", info.isDir() ? "S_IFDIR" : "S_IFREG"}};
        return kAMDSuccess;
    }

    int32_t readDirectory(const std::string &path, std::vector<std::string> &out) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("readDirectory")))
            return s;
        QString local = d->resolve(path);
        QDir dir(local);
        // The empty test is needed besides exists(): a QDir made from an empty string is the
        // current directory, which does exist.
        if (local.isEmpty() || !dir.exists())
            return kAFCObjectNotFoundError;
        // The two dot entries are put in by hand, ahead of the names sorted by QDir, so even an
        // empty folder lists two entries.
        out = {".", ".."};
        for (const QString &name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
            out.push_back(name.toStdString());
        return kAMDSuccess;
    }

    int32_t createDirectory(const std::string &path) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("createDirectory")))
            return s;
        QString local = d->resolve(path);
        // mkpath also makes missing parents and succeeds when the directory is already there.
        return !local.isEmpty() && QDir().mkpath(local) ? kAMDSuccess : kAFCPermissionDeniedError;
    }

    int32_t removePath(const std::string &path) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("removePath")))
            return s;
        QString local = d->resolve(path);
        QFileInfo info(local);
        // The root itself can't be removed and is answered like a missing path.
        if (local.isEmpty() || local == d->root || !info.exists())
            return kAFCObjectNotFoundError;
        // rmdir takes only an empty directory, so one with contents gives kAFCIOError and keeps
        // them.
        if (info.isDir())
            return QDir().rmdir(local) ? kAMDSuccess : kAFCIOError;
        return QFile::remove(local) ? kAMDSuccess : kAFCIOError;
    }

    int32_t renamePath(const std::string &from, const std::string &to) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("renamePath")))
            return s;
        QString a = d->resolve(from), b = d->resolve(to);
        // The root can't be moved. A path that resolve refuses, on either side, gets the same
        // answer as a missing source.
        if (a.isEmpty() || b.isEmpty() || a == d->root || !QFileInfo::exists(a))
            return kAFCObjectNotFoundError;
        if (QFileInfo(b).isFile())
            QFile::remove(b);
        return ::rename(QFile::encodeName(a).constData(), QFile::encodeName(b).constData()) == 0 ? kAMDSuccess
                                                                                                 : kAFCIOError;
    }

    int32_t fileOpen(const std::string &path, uint64_t mode, uint64_t *ref) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileOpen")))
            return s;
        QString local = d->resolve(path);
        if (local.isEmpty() || local == d->root || QFileInfo(local).isDir())
            return kAFCObjectNotFoundError;
        auto file = std::make_unique<QFile>(local);
        // Any mode other than kAFCModeRead opens for writing and empties an existing file at once,
        // creating it if missing.
        bool ok = mode == kAFCModeRead ? file->open(QIODevice::ReadOnly)
                                       : file->open(QIODevice::WriteOnly | QIODevice::Truncate);
        if (!ok)
            return mode == kAFCModeRead ? kAFCObjectNotFoundError : kAFCPermissionDeniedError;
        uint64_t r = d->nextRef++;
        // Stores the phone path as passed in, not the local one, since fileLock compares that
        // text.
        d->files[r] = State::OpenFile{std::move(file), QString::fromStdString(path), false};
        mRefs.push_back(r);
        *ref = r;
        return kAMDSuccess;
    }

    int32_t fileRead(uint64_t ref, void *buffer, uint32_t *length) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileRead")))
            return s;
        auto it = d->files.find(ref);
        if (it == d->files.end())
            return kAFCInvalidArgumentError;
        uint32_t want = *length;
        // With a limit of 4096 a request for 10000 bytes reads at most 4096, so callers have to
        // loop. A limit of 0 leaves the request as it is.
        if (d->maxReadChunk && want > d->maxReadChunk)
            want = d->maxReadChunk;
        // At the end of the file this yields 0, which is passed on as success with length 0. Only
        // a negative result is an error.
        qint64 got = it->second.file->read(static_cast<char *>(buffer), want);
        if (got < 0)
            return kAFCIOError;
        *length = uint32_t(got);
        return kAMDSuccess;
    }

    int32_t fileWrite(uint64_t ref, const void *buffer, uint32_t length) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileWrite")))
            return s;
        auto it = d->files.find(ref);
        if (it == d->files.end())
            return kAFCInvalidArgumentError;
        // Logged before the write itself, so a write that fails on disk is still listed, while one
        // stopped by a planned failure or an unknown ref is not.
        d->writes.push_back(length);
        return it->second.file->write(static_cast<const char *>(buffer), length) == qint64(length) ? kAMDSuccess
                                                                                                   : kAFCIOError;
    }

    int32_t fileLock(uint64_t ref) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileLock")))
            return s;
        auto it = d->files.find(ref);
        if (it == d->files.end())
            return kAFCInvalidArgumentError;
        // A lock held elsewhere wins over everything, even when this ref has already locked the
        // file.
        if (d->lockedElsewhere.contains(it->second.path))
            return kAFCOpWouldBlockError;
        // Looks through the open files of all connections to this device. The ref itself is left
        // out, so locking it again succeeds.
        for (const auto &[other, f] : d->files)
            if (other != ref && f.locked && f.path == it->second.path)
                return kAFCOpWouldBlockError;
        it->second.locked = true;
        return kAMDSuccess;
    }

    int32_t fileUnlock(uint64_t ref) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileUnlock")))
            return s;
        auto it = d->files.find(ref);
        if (it == d->files.end())
            return kAFCInvalidArgumentError;
        it->second.locked = false;
        return kAMDSuccess;
    }

    int32_t fileClose(uint64_t ref) override
    {
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("fileClose")))
            return s;
        // A planned failure returns before this point, which leaves the file open and counted in
        // openFiles.
        if (!d->files.erase(ref))
            return kAFCInvalidArgumentError;
        // Forgets the ref, so the destructor handles only those still open.
        std::erase(mRefs, ref);
        return kAMDSuccess;
    }

private:
    std::shared_ptr<State> d;
    std::vector<uint64_t> mRefs;
};

// A started service. It checks the name it was started under and the connection but not the
// session count, so it keeps working after stopSession and refuses after disconnect.
class SimService final : public AMDServiceConnection {
public:
    SimService(std::shared_ptr<State> s, QString name) : d(std::move(s)), mName(std::move(name))
    {
        std::lock_guard lock(d->mutex);
        ++d->services;
    }
    ~SimService() override
    {
        std::lock_guard lock(d->mutex);
        --d->services;
    }

    int32_t openFileConnection(AFCConnection **out) override
    {
        {
            // This block ends before the connection is made, because the SimFileConnection
            // constructor locks the same mutex and would deadlock inside it.
            std::lock_guard lock(d->mutex);
            if (int32_t s = d->scripted(QStringLiteral("openFileConnection")))
                return s;
            if (mName != kAMDFileService || !d->connected)
                return kAMDServiceUnavailableError;
        }
        *out = new SimFileConnection(d);
        return kAMDSuccess;
    }

    int32_t postNotification(const QString &name) override
    {
        std::lock_guard lock(d->mutex);
        // The name to use with failCall and callCount is "post", not the method's name.
        if (int32_t s = d->scripted(QStringLiteral("post")))
            return s;
        if (mName != kAMDNotificationProxyService || !d->connected)
            return kAMDServiceUnavailableError;
        d->notifications << name;
        return kAMDSuccess;
    }

private:
    std::shared_ptr<State> d;
    QString mName;
};

} // namespace

KBDYSimulatedDevice *KBDYSimulatedDevice::create(const QString &root)
{
    auto state = std::make_shared<State>();
    QDir().mkpath(root);
    // Made absolute, so a later change of the current directory does not move the phone's files.
    // The device ID below is hashed from this path, so the same folder gives the same ID each
    // time.
    state->root = QDir(root).absolutePath();
    state->values = {{QStringLiteral("DeviceName"), QStringLiteral("Simulated Phone")},
                     {QStringLiteral("DeviceClass"), QStringLiteral("iPhone")},
                     {QStringLiteral("ProductVersion"), QStringLiteral("1.1.3")},
                     // 40 hexadecimal digits, as a phone's, one per folder.
                     {QStringLiteral("UniqueDeviceID"),
                      QString::fromLatin1(QCryptographicHash::hash(state->root.toUtf8(), QCryptographicHash::Sha1).toHex())}};
    return new KBDYSimulatedDevice(std::move(state));
}

KBDYSimulatedDevice::KBDYSimulatedDevice(std::shared_ptr<State> state) : d(std::move(state)) {}

// Needs no lock: root is set in create, before the device exists, and is not changed afterwards.
QString KBDYSimulatedDevice::root() const { return d->root; }

void KBDYSimulatedDevice::setValue(const QString &domain, const QString &key, const QVariant &value)
{
    // Setting a key in a domain not seen before creates that domain.
    std::lock_guard lock(d->mutex);
    (domain.isEmpty() ? d->values : d->domains[domain]).insert(key, value);
}

void KBDYSimulatedDevice::removeValue(const QString &domain, const QString &key)
{
    std::lock_guard lock(d->mutex);
    // The contains test keeps a removal from creating an empty domain, which copyValue would then
    // report as an empty map instead of no value.
    if (domain.isEmpty())
        d->values.remove(key);
    else if (d->domains.contains(domain))
        d->domains[domain].remove(key);
}

void KBDYSimulatedDevice::setPaired(bool paired)
{
    std::lock_guard lock(d->mutex);
    d->paired = paired;
}

void KBDYSimulatedDevice::setFreeBytesText(const QString &text)
{
    std::lock_guard lock(d->mutex);
    d->freeBytesText = text;
}

void KBDYSimulatedDevice::setMaxReadChunk(uint32_t bytes)
{
    std::lock_guard lock(d->mutex);
    d->maxReadChunk = bytes;
}

void KBDYSimulatedDevice::failCall(const QString &call, int32_t status, int skip, int times)
{
    std::lock_guard lock(d->mutex);
    // Replaces a plan still pending for the same call, including what was left of its skip and
    // times.
    d->failures[call] = State::Failure{status, skip, times};
}

void KBDYSimulatedDevice::clearFailures()
{
    std::lock_guard lock(d->mutex);
    d->failures.clear();
}

void KBDYSimulatedDevice::holdLockElsewhere(const QString &path, bool held)
{
    std::lock_guard lock(d->mutex);
    if (held)
        d->lockedElsewhere.insert(path);
    else
        d->lockedElsewhere.remove(path);
}

bool KBDYSimulatedDevice::isConnected() const
{
    std::lock_guard lock(d->mutex);
    return d->connected;
}

int KBDYSimulatedDevice::activeSessions() const
{
    std::lock_guard lock(d->mutex);
    return d->sessions;
}

int KBDYSimulatedDevice::openFileConnections() const
{
    std::lock_guard lock(d->mutex);
    return d->fileConnections;
}

int KBDYSimulatedDevice::openFiles() const
{
    std::lock_guard lock(d->mutex);
    return int(d->files.size());
}

int KBDYSimulatedDevice::liveServices() const
{
    std::lock_guard lock(d->mutex);
    return d->services;
}

int KBDYSimulatedDevice::callCount(const QString &call) const
{
    std::lock_guard lock(d->mutex);
    // A call never made gives 0, without adding an entry. disconnect, stopSession and copyValue
    // are not counted and can't be made to fail, as they don't go through scripted.
    return d->calls.value(call);
}

QStringList KBDYSimulatedDevice::postedNotifications() const
{
    std::lock_guard lock(d->mutex);
    return d->notifications;
}

std::vector<uint32_t> KBDYSimulatedDevice::writeLengths() const
{
    std::lock_guard lock(d->mutex);
    return d->writes;
}

void KBDYSimulatedDevice::clearLog()
{
    // Clears the records only. Planned failures, settings and the connection state stay.
    std::lock_guard lock(d->mutex);
    d->notifications.clear();
    d->writes.clear();
    d->calls.clear();
}

int32_t KBDYSimulatedDevice::connect()
{
    std::lock_guard lock(d->mutex);
    if (int32_t s = d->scripted(QStringLiteral("connect")))
        return s;
    d->connected = true;
    return kAMDSuccess;
}

int32_t KBDYSimulatedDevice::disconnect()
{
    std::lock_guard lock(d->mutex);
    d->connected = false;
    // Ends all sessions at once, so a stopSession after this answers kAMDSessionInactiveError.
    d->sessions = 0;
    return kAMDSuccess;
}

bool KBDYSimulatedDevice::isPaired()
{
    std::lock_guard lock(d->mutex);
    // scripted stands first so that the call is counted, and a plan used up, even on an unpaired
    // or disconnected device. Any failure status simply reads as not paired.
    return d->scripted(QStringLiteral("isPaired")) == kAMDSuccess && d->paired && d->connected;
}

int32_t KBDYSimulatedDevice::validatePairing()
{
    std::lock_guard lock(d->mutex);
    if (int32_t s = d->scripted(QStringLiteral("validatePairing")))
        return s;
    // Looks at the pairing alone, so unlike isPaired it can succeed before connect.
    return d->paired ? kAMDSuccess : kAMDInvalidPairRecordError;
}

int32_t KBDYSimulatedDevice::startSession()
{
    std::lock_guard lock(d->mutex);
    if (int32_t s = d->scripted(QStringLiteral("startSession")))
        return s;
    if (!d->connected)
        return kAMDNotConnectedError;
    ++d->sessions;
    return kAMDSuccess;
}

int32_t KBDYSimulatedDevice::stopSession()
{
    std::lock_guard lock(d->mutex);
    if (d->sessions <= 0)
        return kAMDSessionInactiveError;
    --d->sessions;
    return kAMDSuccess;
}

int32_t KBDYSimulatedDevice::startService(const QString &name, AMDServiceConnection **out)
{
    {
        // Checks run from the outside in: connection, session, then name, so an unknown name on a
        // disconnected device reports kAMDNotConnectedError. The block releases the mutex before
        // SimService is made, whose constructor locks it.
        std::lock_guard lock(d->mutex);
        if (int32_t s = d->scripted(QStringLiteral("startService")))
            return s;
        if (!d->connected)
            return kAMDNotConnectedError;
        if (d->sessions <= 0)
            return kAMDSessionInactiveError;
        if (name != kAMDFileService && name != kAMDNotificationProxyService)
            return kAMDServiceUnavailableError;
    }
    *out = new SimService(d, name);
    return kAMDSuccess;
}

QVariant KBDYSimulatedDevice::copyValue(const QString &domain, const QString &key)
{
    std::lock_guard lock(d->mutex);
    if (!d->connected)
        return {};
    // An empty key asks for the whole list. An unknown key gives an invalid QVariant, the same as
    // when disconnected.
    if (domain.isEmpty())
        return key.isEmpty() ? QVariant(d->values) : d->values.value(key);
    // The device's own list is readable without a session; other domains are not.
    if (d->sessions <= 0 || !d->domains.contains(domain))
        return {};
    const QVariantMap &values = d->domains[domain];
    return key.isEmpty() ? QVariant(values) : values.value(key);
}

// Held by a shared pointer so that subscription handles can watch it weakly and find out whether
// the simulator still exists.
struct KBDYSimulator::Impl {
    mutable std::mutex mutex;
    bool connectBound = true;
    struct Subscription {
        AMDeviceNotificationCallback callback;
        void *context;
        // One flag shared by this record, its copies in pending deliveries and the caller's
        // handle. Clearing it through the handle silences them all.
        std::shared_ptr<std::atomic<bool>> alive;
    };
    std::map<uint64_t, Subscription> subscriptions;
    uint64_t nextId = 1;
    std::vector<AMDevice *> devices;

    static void deliver(const Subscription &s, AMDevice *device, uint32_t message)
    {
        // The delivery holds its own reference, because detach or the destructor may drop the
        // simulator's before the main thread runs it. The release below happens even when the
        // callback is skipped.
        AMDeviceRetain(device);
        plat::performOnMainThread([s, device, message] {
            // Tested at delivery time, so a message sent before the handle was destroyed does not
            // reach a context that may be gone.
            if (s.alive->load()) {
                AMDeviceNotificationInfo info{device, message};
                s.callback(&info, s.context);
            }
            AMDeviceRelease(device);
        });
    }
};

namespace {

// The handle given to a subscriber; destroying it ends the subscription. It may outlive the
// simulator, in which case there is no record left to erase.
class SimSubscription final : public AMDHandle {
public:
    SimSubscription(std::weak_ptr<KBDYSimulator::Impl> impl, uint64_t id, std::shared_ptr<std::atomic<bool>> alive)
        : mImpl(std::move(impl)), mId(id), mAlive(std::move(alive))
    {
    }
    ~SimSubscription() override
    {
        // Cleared first and without the mutex, so it also stops pending deliveries when the
        // simulator has already gone.
        mAlive->store(false);
        if (auto impl = mImpl.lock()) {
            std::lock_guard lock(impl->mutex);
            impl->subscriptions.erase(mId);
        }
    }

private:
    std::weak_ptr<KBDYSimulator::Impl> mImpl;
    uint64_t mId;
    std::shared_ptr<std::atomic<bool>> mAlive;
};

} // namespace

KBDYSimulator::KBDYSimulator() : d(std::make_shared<Impl>()) {}

KBDYSimulator::~KBDYSimulator()
{
    std::lock_guard lock(d->mutex);
    // Drops the references taken by attach. No departure is reported to subscribers.
    for (AMDevice *device : d->devices)
        AMDeviceRelease(device);
    d->devices.clear();
}

void KBDYSimulator::attach(AMDevice *device)
{
    if (!device)
        return;
    std::lock_guard lock(d->mutex);
    // Takes a reference of its own, so the caller keeps the one it had. A device attached twice is
    // held twice and needs two detaches.
    d->devices.push_back(AMDeviceRetain(device));
    for (const auto &[id, s] : d->subscriptions)
        Impl::deliver(s, device, kAMDDeviceConnected);
}

void KBDYSimulator::detach(AMDevice *device)
{
    std::lock_guard lock(d->mutex);
    auto it = std::find(d->devices.begin(), d->devices.end(), device);
    // A device that is not attached is ignored, so neither a message nor an extra release results.
    if (it == d->devices.end())
        return;
    d->devices.erase(it);
    for (const auto &[id, s] : d->subscriptions)
        Impl::deliver(s, device, kAMDDeviceDisconnected);
    // Comes last: each delivery above has retained the device by now, so the pointer stays valid
    // for the callbacks.
    AMDeviceRelease(device);
}

void KBDYSimulator::setConnectBound(bool bound)
{
    std::lock_guard lock(d->mutex);
    // Changes only what isConnectBound answers; attach and subscribe work the same either way.
    d->connectBound = bound;
}

int KBDYSimulator::subscriptions() const
{
    std::lock_guard lock(d->mutex);
    return int(d->subscriptions.size());
}

bool KBDYSimulator::isConnectBound() const
{
    std::lock_guard lock(d->mutex);
    return d->connectBound;
}

int32_t KBDYSimulator::subscribe(AMDeviceNotificationCallback callback, void *context, AMDHandle **out)
{
    // Held from registering through the replay below, so a device attached on another thread
    // meanwhile is reported once, by either attach or this loop, and not missed or doubled.
    std::lock_guard lock(d->mutex);
    uint64_t id = d->nextId++;
    Impl::Subscription s{callback, context, std::make_shared<std::atomic<bool>>(true)};
    d->subscriptions[id] = s;
    // Devices already attached are announced to the new subscriber alone, so it makes no
    // difference whether attach or subscribe comes first.
    for (AMDevice *device : d->devices)
        Impl::deliver(s, device, kAMDDeviceConnected);
    *out = new SimSubscription(d, id, s.alive);
    return kAMDSuccess;
}
