/*
 * Reaches a Bluetooth device's OBEX file transfer through D-Bus: BlueZ on the system bus lists
 * adapters and devices, obexd on the session bus holds sessions and moves files. The calls run on
 * one proxy thread; a connection posts a function there and waits on its OVLBluetoothResult, whose
 * request number keeps a late answer from passing for a new one. Connections to the same device
 * share one counted session from the service cache, and its lock covers a change of folder
 * together with the call that relies on it. Uploads are followed by signals and a stall timer
 * until finishTransfer() wakes the caller.
 */
#include "OVLBluetoothConnection.h"
#include "OVLRemotePath.h"

#include "OVLIdleConnectionPool.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <map>

namespace {

using OVLRemotePath::absolute;
using OVLRemotePath::parentOf;
using OVLRemotePath::lastComponent;

const QString kBlueZ = QStringLiteral("org.bluez");
const QString kObex = QStringLiteral("org.bluez.obex");
const QString kClient = QStringLiteral("org.bluez.obex.Client1");
const QString kFileTransfer = QStringLiteral("org.bluez.obex.FileTransfer1");
const QString kTransfer = QStringLiteral("org.bluez.obex.Transfer1");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
// The OBEX file-transfer service class 0x1106 in its 128-bit form.
const QString kFileTransferUUID = QStringLiteral("00001106-0000-1000-8000-00805f9b34fb");

std::atomic<int> gCallTimeoutMs{25000};
// The export bar asks on the main thread: a BlueZ that does not answer soon counts as none.
constexpr int kAvailabilityTimeoutMs = 2000;
// Milliseconds a transfer may go without a change in its byte count before checkStalls() cancels
// it.
std::atomic<int> gStallTimeoutMs{30000};

// Guards gThread and gProxy while they are created and destroyed. gRunning is atomic so that
// post() and threadRunning() can read it without this lock.
std::mutex gThreadLock;
QThread *gThread = nullptr;
OVLBluetoothProxy *gProxy = nullptr;
std::atomic<bool> gRunning{false};

QDBusConnection bus(bool system) { return system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus(); }

bool acceptableName(const QString &name)
{
    // Names are sent to the device one path component at a time, so an empty one, a dot name or
    // one with a slash would address another item than the caller meant.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
        return false;
    // Control characters are refused too: a line feed (0x0a) is below 0x20 and fails the name, a
    // space (0x20) passes.
    for (QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Values of a{sv} dictionaries arrive as variants of D-Bus arguments when nested.
QVariant plain(const QVariant &v)
{
    if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        return v.value<QDBusVariant>().variant();
    return v;
}

// An a{sv} from a reply argument; false when the argument is not one.
bool readDictionary(const QDBusArgument &arg, QVariantMap *out)
{
    // Reading into a map of another type would give unusable values, so the signature is compared
    // first. The argument moves on to its next element only when true is returned.
    if (arg.currentType() != QDBusArgument::MapType || arg.currentSignature() != QLatin1String("a{sv}"))
        return false;
    arg >> *out;
    return true;
}

// The service cache: one obex session per device address.
struct CacheEntry {
    // Starts at 1 for the connection that opens the session; each further connect() adds one and
    // each disconnect() takes one away.
    uint32_t referenceCount = 1;
    QString sessionPath;
    // Shared, so a connection that still holds the lock keeps it alive after the entry has left
    // the cache.
    std::shared_ptr<std::mutex> serviceLock = std::make_shared<std::mutex>();
};
std::mutex gCacheLock;
QHash<QString, CacheEntry> &serviceCache()
{
    static QHash<QString, CacheEntry> cache;
    return cache;
}

} // namespace

// --- Result ---

uint64_t OVLBluetoothResult::begin()
{
    // Every use of the object starts here. The number returned must accompany the completion;
    // handing out a new one makes answers to earlier requests stale.
    std::lock_guard lock(mLock);
    mReady = false;
    mResult.clear();
    mError = 0;
    return ++mRequest;
}

void OVLBluetoothResult::signalReady(uint64_t request, int32_t status, const QVariant &payload)
{
    std::lock_guard lock(mLock);
    // An answer to a request that has timed out or been replaced is dropped. If request 7 times
    // out the counter becomes 8, so a late 7 no longer matches, and the next begin() hands out 9.
    if (request != mRequest)
        return;
    mError = status;
    mResult = payload;
    mReady = true;
    mReadyCondition.notify_all();
}

int32_t OVLBluetoothResult::waitUntilReady(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mLock);
    uint64_t lastBytes = mBytesTransferred.load();
    // The limit counts from the last sign of progress, not from the start: with a limit of 60 s
    // and bytes last seen to change at 50 s, the wait ends at about 110 s.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!mReady) {
        // Wakes at least every 200 ms, because the byte count has to be compared even when no
        // completion arrives.
        if (mReadyCondition.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                                       [this] { return mReady; }))
            break;
        const uint64_t bytes = mBytesTransferred.load();
        if (bytes != lastBytes) {
            lastBytes = bytes;
            deadline = std::chrono::steady_clock::now() + limit;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            // A later completion of this request is ignored.
            ++mRequest;
            return kOVLOBEXTimeout;
        }
    }
    // The completion is used up: another wait needs a new begin(). result() keeps the payload
    // until then.
    mReady = false;
    return mError;
}

QVariant OVLBluetoothResult::result() const
{
    std::lock_guard lock(mLock);
    return mResult;
}

int32_t OVLBluetoothResult::error() const
{
    std::lock_guard lock(mLock);
    return mError;
}

// --- Proxy and its thread ---

struct OVLBluetoothProxy::Transfer {
    std::shared_ptr<OVLBluetoothResult> result;
    uint64_t request = 0;
    QElapsedTimer sinceProgress;
    uint64_t transferred = 0;
    // Both flags record why the transfer was cancelled, because obexd reports only "error" for
    // either; stalled wins when both are set.
    bool cancelled = false;
    bool stalled = false;
};

OVLBluetoothProxy *OVLBluetoothProxy::shared()
{
    std::lock_guard lock(gThreadLock);
    if (gProxy)
        return gProxy;
    gThread = new QThread;
    gThread->setObjectName(QStringLiteral("Bluetooth"));
    gProxy = new OVLBluetoothProxy;
    // Functions posted to the proxy and its slots run on this thread from now on, which is why the
    // transfer map, the timer and the inquiry adapter need no lock.
    gProxy->moveToThread(gThread);
    QObject::connect(gThread, &QThread::finished, gProxy, &QObject::deleteLater);
    gThread->start();
    gRunning.store(true);
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // Kept connections close their sessions while the thread still serves them.
        QMetaObject::invokeMethod(app, [app] {
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { shutdown(); });
        }, Qt::QueuedConnection);
    }
    return gProxy;
}

void OVLBluetoothProxy::shutdown()
{
    QThread *thread = nullptr;
    {
        // The lock is released before the pool is flushed: connections closed by the flush call
        // shared(), which takes the same mutex.
        std::lock_guard lock(gThreadLock);
        if (!gThread || !gRunning.load())
            return;
        thread = gThread;
    }
    OVLIdleConnectionPool::defaultPool().flush();
    // Only after the flush, because a connection that finds the thread not running leaves its
    // session open. From here post() refuses new work.
    gRunning.store(false);
    thread->quit();
    thread->wait();
    std::lock_guard lock(gThreadLock);
    // The proxy went with the thread's last events.
    delete gThread;
    gThread = nullptr;
    gProxy = nullptr;
}

bool OVLBluetoothProxy::threadRunning() { return gRunning.load(); }

bool OVLBluetoothProxy::post(std::function<void()> body)
{
    // False means the body will not run, so the caller must not wait for its result.
    if (!gRunning.load())
        return false;
    return QMetaObject::invokeMethod(this, std::move(body), Qt::QueuedConnection);
}

void OVLBluetoothProxy::setTimeouts(int callMs, int stallMs)
{
    gCallTimeoutMs.store(callMs);
    gStallTimeoutMs.store(stallMs);
}

int OVLBluetoothProxy::callTimeoutMs() { return gCallTimeoutMs.load(); }
int OVLBluetoothProxy::stallTimeoutMs() { return gStallTimeoutMs.load(); }

int32_t OVLBluetoothProxy::statusForError(const QDBusError &error)
{
    // Typed D-Bus errors are settled first; the rest are told apart by the last part of the error
    // name and by words in the message. For example, a name ending in "Failed" with the message
    // "Host is down" becomes the page timeout, which exportCodeForStatus() turns into no device.
    switch (error.type()) {
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return kOVLOBEXTimeout;
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
        return kOVLOBEXTransportDied;
    default:
        break;
    }
    // Takes what follows the last dot: "org.bluez.Error.NotConnected" gives "NotConnected". The
    // message is lowered because the words below are matched in lower case.
    const QString name = error.name().section(QLatin1Char('.'), -1);
    const QString text = error.message().toLower();
    if (name == QLatin1String("NotAuthorized") || name == QLatin1String("AuthenticationFailed") ||
        name == QLatin1String("AuthenticationRejected") || name == QLatin1String("NotPermitted"))
        return kOVLBluetoothAuthenticationFailure;
    if (name.contains(QLatin1String("Cancel")) || text.contains(QLatin1String("cancel")))
        return kOVLOBEXCancelled;
    if (name == QLatin1String("InProgress") || name == QLatin1String("Busy") || text.contains(QLatin1String("busy")))
        return kOVLOBEXSessionBusy;
    if (name == QLatin1String("NotConnected") || name == QLatin1String("ConnectionAttemptFailed") ||
        text.contains(QLatin1String("connection reset")) || text.contains(QLatin1String("transport")) ||
        text.contains(QLatin1String("disconnected")))
        return kOVLOBEXTransportDied;
    // Tested before the general timeouts below, since "page timeout" contains "timeout" and would
    // end up as a session timeout there.
    if (name == QLatin1String("DoesNotExist") || text.contains(QLatin1String("host is down")) ||
        text.contains(QLatin1String("page timeout")) || text.contains(QLatin1String("no such device")))
        return kOVLBluetoothPageTimeout;
    if (name.contains(QLatin1String("Timeout")) || name.contains(QLatin1String("TimedOut")) || text.contains(QLatin1String("timed out")) ||
        text.contains(QLatin1String("timeout")))
        return kOVLOBEXSessionTimeout;
    return kOVLOBEXGeneralError;
}

int32_t OVLBluetoothProxy::call(bool systemBus, const QString &service, const QString &path, const QString &interface,
                                const QString &method, const QVariantList &args, QDBusMessage *reply, int timeoutMs)
{
    // Blocks the calling thread until the answer or the limit, so it belongs on the proxy thread,
    // where its callers here all run. A given reply is filled even when the call failed.
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    const QDBusMessage answer = bus(systemBus).call(message, QDBus::Block, timeoutMs > 0 ? timeoutMs : callTimeoutMs());
    if (reply)
        *reply = answer;
    if (answer.type() == QDBusMessage::ReplyMessage)
        return 0;
    return statusForError(QDBusError(answer));
}

int32_t OVLBluetoothProxy::getBluetoothDevice(const QString &address, Device *device)
{
    QDBusMessage reply;
    if (const int32_t status = call(true, kBlueZ, QStringLiteral("/"), kObjectManager, QStringLiteral("GetManagedObjects"), {}, &reply))
        return status;
    if (reply.arguments().size() != 1 || !reply.arguments().first().canConvert<QDBusArgument>())
        return kOVLBluetoothNoDevice;
    const QDBusArgument objects = reply.arguments().first().value<QDBusArgument>();
    if (objects.currentSignature() != QLatin1String("a{oa{sa{sv}}}"))
        return kOVLBluetoothNoDevice;
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QMap<QString, QVariantMap> interfaces;
        objects.beginMapEntry();
        objects >> path >> interfaces;
        objects.endMapEntry();
        const QVariantMap d = interfaces.value(QStringLiteral("org.bluez.Device1"));
        // Addresses are compared without regard to case. Objects without Device1, such as
        // adapters, give an empty map and are passed over.
        if (d.isEmpty() || plain(d.value(QStringLiteral("Address"))).toString().compare(address, Qt::CaseInsensitive) != 0)
            continue;
        device->path = path.path();
        device->address = plain(d.value(QStringLiteral("Address"))).toString();
        const QVariant alias = plain(d.value(QStringLiteral("Alias")));
        device->name = alias.isValid() ? alias.toString() : plain(d.value(QStringLiteral("Name"))).toString();
        device->uuids = plain(d.value(QStringLiteral("UUIDs"))).toStringList();
        objects.endMap();
        return 0;
    }
    objects.endMap();
    return kOVLBluetoothNoDevice;
}

bool OVLBluetoothProxy::localDeviceAvailable()
{
    // Must not be called on the proxy thread, which would then wait for a function queued behind
    // itself. One powered adapter is enough.
    auto result = std::make_shared<OVLBluetoothResult>();
    const uint64_t request = result->begin();
    const bool posted = post([this, result, request] {
        QDBusMessage reply;
        bool powered = false;
        if (call(true, kBlueZ, QStringLiteral("/"), kObjectManager, QStringLiteral("GetManagedObjects"), {}, &reply,
                 kAvailabilityTimeoutMs) == 0 &&
            reply.arguments().size() == 1 && reply.arguments().first().canConvert<QDBusArgument>()) {
            const QDBusArgument objects = reply.arguments().first().value<QDBusArgument>();
            if (objects.currentSignature() == QLatin1String("a{oa{sa{sv}}}")) {
                QMap<QDBusObjectPath, QMap<QString, QVariantMap>> all;
                objects >> all;
                for (const auto &interfaces : std::as_const(all)) {
                    const QVariantMap adapter = interfaces.value(QStringLiteral("org.bluez.Adapter1"));
                    if (!adapter.isEmpty() && plain(adapter.value(QStringLiteral("Powered"))).toBool())
                        powered = true;
                }
            }
        }
        // The status carries the answer here, 1 for available, so a failed call, a timeout or a
        // function that could not be posted all read as not available.
        result->signalReady(request, powered ? 1 : 0);
    });
    // The wait is 2000 ms longer than the call may take, 4000 ms in all, so a call that starts at
    // once ends by its own limit first.
    return posted && result->waitUntilReady(std::chrono::milliseconds(kAvailabilityTimeoutMs + 2000)) == 1;
}

void OVLBluetoothProxy::setDelegate(InquiryDelegate delegate)
{
    std::lock_guard lock(mDelegateLock);
    mDelegate = std::move(delegate);
}

void OVLBluetoothProxy::startDeviceInquiry()
{
    post([this] {
        QDBusMessage reply;
        if (call(true, kBlueZ, QStringLiteral("/"), kObjectManager, QStringLiteral("GetManagedObjects"), {}, &reply) != 0 ||
            reply.arguments().size() != 1 || !reply.arguments().first().canConvert<QDBusArgument>())
            return;
        const QDBusArgument objects = reply.arguments().first().value<QDBusArgument>();
        if (objects.currentSignature() != QLatin1String("a{oa{sa{sv}}}"))
            return;
        QMap<QDBusObjectPath, QMap<QString, QVariantMap>> all;
        objects >> all;
        // The first adapter in path order is used, and remembered so that stopDeviceInquiry()
        // addresses the same one.
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            if (it.value().contains(QStringLiteral("org.bluez.Adapter1"))) {
                mInquiryAdapter = it.key().path();
                break;
            }
        }
        if (mInquiryAdapter.isEmpty())
            return;
        // Connected before discovery starts, so that a device found straight away is not missed.
        bus(true).connect(kBlueZ, QStringLiteral("/"), kObjectManager, QStringLiteral("InterfacesAdded"), this,
                          SLOT(interfacesAdded(QDBusMessage)));
        call(true, kBlueZ, mInquiryAdapter, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("StartDiscovery"), {}, nullptr);
        // BlueZ announces only devices it did not know yet; those it keeps (paired or seen before)
        // are reported at once, as a round of inquiry would find them.
        for (const auto &interfaces : std::as_const(all))
            reportDevice(interfaces.value(QStringLiteral("org.bluez.Device1")));
    });
}

void OVLBluetoothProxy::stopDeviceInquiry()
{
    post([this] {
        if (mInquiryAdapter.isEmpty())
            return;
        bus(true).disconnect(kBlueZ, QStringLiteral("/"), kObjectManager, QStringLiteral("InterfacesAdded"), this,
                             SLOT(interfacesAdded(QDBusMessage)));
        call(true, kBlueZ, mInquiryAdapter, QStringLiteral("org.bluez.Adapter1"), QStringLiteral("StopDiscovery"), {}, nullptr);
        mInquiryAdapter.clear();
    });
}

void OVLBluetoothProxy::interfacesAdded(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() != 2 || !args[1].canConvert<QDBusArgument>())
        return;
    const QDBusArgument arg = args[1].value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a{sa{sv}}"))
        return;
    QMap<QString, QVariantMap> interfaces;
    arg >> interfaces;
    reportDevice(interfaces.value(QStringLiteral("org.bluez.Device1")));
}

void OVLBluetoothProxy::reportDevice(const QVariantMap &device)
{
    if (device.isEmpty())
        return;
    const QString address = plain(device.value(QStringLiteral("Address"))).toString();
    const QVariant alias = plain(device.value(QStringLiteral("Alias")));
    const QString name = alias.isValid() ? alias.toString() : plain(device.value(QStringLiteral("Name"))).toString();
    if (address.isEmpty())
        return;
    // Copied so that the delegate is not called with mDelegateLock held. A call already queued
    // when setDelegate() replaces it still goes to the old one.
    InquiryDelegate delegate;
    {
        std::lock_guard lock(mDelegateLock);
        delegate = mDelegate;
    }
    if (delegate && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), [delegate, address, name] { delegate(address, name); },
                                  Qt::QueuedConnection);
}

void OVLBluetoothProxy::watchTransfer(const QString &path, const std::shared_ptr<OVLBluetoothResult> &result, uint64_t request)
{
    // Runs on the proxy thread. The result is completed once, by finishTransfer(), whichever of
    // the signal, the first status read, a cancel or the stall check gets there first.
    auto transfer = std::make_shared<Transfer>();
    transfer->result = result;
    transfer->request = request;
    transfer->sinceProgress.start();
    mTransfers[path] = transfer;
    bus(false).connect(kObex, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                       SLOT(transferPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
    // Created here, on the proxy thread, so that its timeouts are delivered there; one timer
    // serves all transfers.
    if (!mStallTimer) {
        mStallTimer = new QTimer(this);
        mStallTimer->setInterval(100);
        connect(mStallTimer, &QTimer::timeout, this, &OVLBluetoothProxy::checkStalls);
    }
    mStallTimer->start();
    // A transfer that ended before the signal was connected is read once.
    QDBusMessage reply;
    if (call(false, kObex, path, kProperties, QStringLiteral("Get"), {kTransfer, QStringLiteral("Status")}, &reply) == 0 &&
        reply.arguments().size() == 1) {
        const QString status = plain(reply.arguments().first()).toString();
        if (status == QLatin1String("complete"))
            finishTransfer(path, 0);
        else if (status == QLatin1String("error"))
            finishTransfer(path, kOVLOBEXGeneralError);
    }
}

void OVLBluetoothProxy::transferPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &,
                                                  const QDBusMessage &message)
{
    // A change queued for a transfer that has already ended finds no entry and is ignored.
    const auto it = mTransfers.find(message.path());
    if (interface != kTransfer || it == mTransfers.end())
        return;
    const std::shared_ptr<Transfer> t = it->second;
    const QVariant transferred = plain(changed.value(QStringLiteral("Transferred")));
    // Only a different count restarts the stall clock. Writing it to the result also moves the
    // deadline of a caller in waitUntilReady().
    if (transferred.isValid() && transferred.toULongLong() != t->transferred) {
        t->transferred = transferred.toULongLong();
        t->result->setBytesTransferred(t->transferred);
        t->sinceProgress.restart();
    }
    const QString status = plain(changed.value(QStringLiteral("Status"))).toString();
    if (status == QLatin1String("complete"))
        finishTransfer(message.path(), 0);
    else if (status == QLatin1String("error"))
        finishTransfer(message.path(), t->stalled ? kOVLOBEXSessionTimeout : t->cancelled ? kOVLOBEXCancelled : kOVLOBEXGeneralError);
}

void OVLBluetoothProxy::cancelTransfer(const QString &path)
{
    const auto it = mTransfers.find(path);
    if (it == mTransfers.end())
        return;
    // Set before the call so that the error status it provokes is reported as cancelled.
    it->second->cancelled = true;
    // obexd answers with the error status; a device that never does is ended here.
    if (call(false, kObex, path, kTransfer, QStringLiteral("Cancel"), {}, nullptr) != 0)
        finishTransfer(path, kOVLOBEXCancelled);
}

void OVLBluetoothProxy::checkStalls()
{
    // Paths are gathered first because finishTransfer() erases from the map, which must not happen
    // while the loop walks it.
    std::vector<QString> stalled;
    for (const auto &[path, t] : mTransfers) {
        if (!t->stalled && t->sinceProgress.elapsed() > stallTimeoutMs())
            stalled.push_back(path);
    }
    for (const QString &path : stalled) {
        auto it = mTransfers.find(path);
        if (it == mTransfers.end())
            continue;
        const std::shared_ptr<Transfer> t = it->second;
        t->stalled = true;
        // call() blocks this thread, so the status signal cannot be handled during it; an entry
        // still in the map afterwards is ended here as a timeout.
        if (call(false, kObex, path, kTransfer, QStringLiteral("Cancel"), {}, nullptr) != 0 || mTransfers.count(path))
            finishTransfer(path, kOVLOBEXSessionTimeout);
    }
    if (mTransfers.empty() && mStallTimer)
        mStallTimer->stop();
}

void OVLBluetoothProxy::finishTransfer(const QString &path, int32_t status)
{
    const auto it = mTransfers.find(path);
    if (it == mTransfers.end())
        return;
    // Keeps the transfer alive after its entry is erased, since its result and request number are
    // needed for the completion.
    const std::shared_ptr<Transfer> t = it->second;
    mTransfers.erase(it);
    bus(false).disconnect(kObex, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                          SLOT(transferPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));
    // A transfer cancelled as stalled counts as failed even if it reports complete.
    if (status == 0 && t->stalled)
        status = kOVLOBEXSessionTimeout;
    t->result->signalReady(t->request, status);
}

// --- Connection ---

struct OVLBluetoothConnection::Session {
    QString path;
    std::shared_ptr<std::mutex> serviceLock;
};

OVLBluetoothConnection::OVLBluetoothConnection(const QString &address) : mAddress(address)
{
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    // Shared with the posted function, which may still write to it after run() has given up
    // waiting.
    auto device = std::make_shared<OVLBluetoothProxy::Device>();
    const int32_t status = run([proxy, address, device](QVariant *) { return proxy->getBluetoothDevice(address, device.get()); });
    if (status != 0) {
        _setBluetoothError(status);
        return;
    }
    mDevice = *device;
    mHasDevice = true;
}

OVLBluetoothConnection::~OVLBluetoothConnection() { disconnect(); }

bool OVLBluetoothConnection::bluetoothAvailable() { return OVLBluetoothProxy::shared()->localDeviceAvailable(); }

int OVLBluetoothConnection::sessionCount()
{
    std::lock_guard lock(gCacheLock);
    return int(serviceCache().size());
}

bool OVLBluetoothConnection::isEqual(const OVLServerConnection &other) const
{
    auto *o = dynamic_cast<const OVLBluetoothConnection *>(&other);
    return o && o->mAddress.compare(mAddress, Qt::CaseInsensitive) == 0;
}

// Upper-cased so that addresses equal in isEqual() also hash alike.
size_t OVLBluetoothConnection::hash() const { return size_t(qHash(mAddress.toUpper())); }

int32_t OVLBluetoothConnection::run(const std::function<int32_t(QVariant *payload)> &body)
{
    // Bridges the caller's thread to the proxy thread: the body runs there, its status becomes the
    // return value and its payload stays in mResult. The body must own what it uses, because it
    // can run after the wait has timed out. Calling run() from the proxy thread would wait for a
    // function that cannot start.
    const std::shared_ptr<OVLBluetoothResult> result = mResult;
    const uint64_t request = result->begin();
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    if (!proxy->post([result, request, body] {
            QVariant payload;
            const int32_t status = body(&payload);
            result->signalReady(request, status, payload);
        }))
        return kOVLOBEXTransportDied;
    // With the default call limit this is 25000 * 2 + 5000 = 55000 ms.
    return result->waitUntilReady(std::chrono::milliseconds(OVLBluetoothProxy::callTimeoutMs() * 2 + 5000));
}

int OVLBluetoothConnection::exportCodeForStatus(int32_t status)
{
    switch (status) {
    case kOVLBluetoothPageTimeout:
    case kOVLBluetoothHostTimeout:
    case kOVLBluetoothNoDevice:
        return kOVLExportErrorNoDevice;
    case kOVLBluetoothAuthenticationFailure:
        return kOVLExportErrorLoginRefused;
    case kOVLOBEXSessionTimeout:
    case kOVLOBEXTimeout:
        return kOVLExportErrorTimedOut;
    case kOVLOBEXTransportDied:
        return kOVLExportErrorDisconnected;
    case kOVLOBEXSessionBusy:
        return kOVLExportErrorDeviceBusy;
    case kOVLOBEXCancelled:
        return kOVLExportErrorUserAborted;
    default:
        return kOVLExportErrorUnknown;
    }
}

void OVLBluetoothConnection::_setBluetoothError(int32_t status)
{
    setLastError(OVLExportError::errorWithCode(exportCodeForStatus(status), status, QString(), true, true));
}

bool OVLBluetoothConnection::connect()
{
    if (!mHasDevice)
        return false;
    if (mConnected)
        return true;
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    int32_t status = 0;
    {
        // Held until the session is open, so a second connect to the same device waits, then finds
        // the entry and raises its count to 2 instead of opening another session.
        std::lock_guard lock(gCacheLock);
        auto it = serviceCache().find(mDevice.address);
        if (it != serviceCache().end()) {
            ++it->referenceCount;
            mSession = std::make_shared<Session>(Session{it->sessionPath, it->serviceLock});
        } else if (!mDevice.uuids.contains(kFileTransferUUID, Qt::CaseInsensitive)) {
            // The device offers no file transfer: status 0, as a missing service record.
            _setBluetoothError(0);
            return false;
        } else {
            const QString address = mDevice.address;
            status = run([proxy, address](QVariant *payload) {
                QDBusMessage reply;
                QVariantMap options{{QStringLiteral("Target"), QStringLiteral("ftp")}};
                const int32_t s = proxy->call(false, kObex, QStringLiteral("/org/bluez/obex"), kClient, QStringLiteral("CreateSession"),
                                              {address, options}, &reply);
                if (s != 0)
                    return s;
                if (reply.arguments().size() != 1 || !reply.arguments().first().canConvert<QDBusObjectPath>())
                    return int32_t(kOVLOBEXGeneralError);
                *payload = reply.arguments().first().value<QDBusObjectPath>().path();
                return int32_t(0);
            });
            // The posted function left the session path as its payload. A reply with an empty path
            // is treated as a failure, as there would be nothing to address.
            const QString path = mResult->result().toString();
            if (status == 0 && path.isEmpty())
                status = kOVLOBEXGeneralError;
            if (status == 0) {
                CacheEntry entry;
                entry.sessionPath = path;
                serviceCache().insert(mDevice.address, entry);
                mSession = std::make_shared<Session>(Session{path, entry.serviceLock});
            }
        }
    }
    // Going to the root shows that the session, new or reused, still answers. The cache lock is
    // already released, so waiting here for an upload on this device does not hold up connects to
    // others.
    if (status == 0) {
        std::lock_guard service(*mSession->serviceLock);
        status = changeDirectory(QStringLiteral("/"));
    }
    if (status != 0) {
        _setBluetoothError(status);
        if (mSession) {
            // disconnect() does nothing on an unconnected object, so the flag is set for it to
            // give back the reference taken above.
            mConnected = true;
            disconnect();
        }
        return false;
    }
    mConnected = true;
    return true;
}

bool OVLBluetoothConnection::disconnect()
{
    if (!mConnected)
        return true;
    mConnected = false;
    const std::shared_ptr<Session> session = std::move(mSession);
    std::lock_guard lock(gCacheLock);
    auto it = serviceCache().find(mDevice.address);
    // The cached session may be a newer one for the same device, which is not this connection's to
    // count down.
    if (it == serviceCache().end() || it->sessionPath != session->path)
        return true;
    if (--it->referenceCount > 0)
        return true;
    // The last user removes the session. The entry goes first, and since the cache lock is held
    // until the return, a new connect() opens its own session only after this step is over.
    serviceCache().erase(it);
    // shared() would start the thread again after shutdown(), so the session is left as it is.
    if (!OVLBluetoothProxy::threadRunning())
        return false;
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    const QString path = session->path;
    const int32_t status = run([proxy, path](QVariant *) {
        return proxy->call(false, kObex, QStringLiteral("/org/bluez/obex"), kClient, QStringLiteral("RemoveSession"),
                           {QVariant::fromValue(QDBusObjectPath(path))}, nullptr);
    });
    return status == 0;
}

int32_t OVLBluetoothConnection::changeDirectory(const QString &path)
{
    // The current folder belongs to the session, which connections share, so callers hold the
    // service lock from here until the call that depends on it. The path is walked from the root:
    // "/a/b" sends "/", then "a", then "b", stopping at the first failure.
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    const QString session = mSession->path;
    const QStringList parts = absolute(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return run([proxy, session, parts](QVariant *) {
        int32_t s = proxy->call(false, kObex, session, kFileTransfer, QStringLiteral("ChangeFolder"), {QStringLiteral("/")}, nullptr);
        for (const QString &part : parts) {
            if (s != 0)
                break;
            s = proxy->call(false, kObex, session, kFileTransfer, QStringLiteral("ChangeFolder"), {part}, nullptr);
        }
        return s;
    });
}

std::shared_ptr<OVLDirectoryListing> OVLBluetoothConnection::contentsOfDirectory(const QString &path)
{
    const QString folder = absolute(path);
    // A cached listing is returned before the connection is checked, so it is available while
    // disconnected.
    if (useDirectoryCache()) {
        if (auto cached = _cacheOfDirectory(folder))
            return cached;
    }
    if (!mConnected) {
        _setBluetoothError(kOVLOBEXTransportDied);
        return nullptr;
    }
    std::lock_guard service(*mSession->serviceLock);
    int32_t status = changeDirectory(folder);
    auto listing = std::make_shared<OVLDirectoryListing>();
    if (status == 0) {
        OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
        const QString session = mSession->path;
        status = run([proxy, session, listing](QVariant *) {
            QDBusMessage reply;
            const int32_t s = proxy->call(false, kObex, session, kFileTransfer, QStringLiteral("ListFolder"), {}, &reply);
            if (s != 0)
                return s;
            if (reply.arguments().size() != 1 || !reply.arguments().first().canConvert<QDBusArgument>())
                return int32_t(kOVLOBEXGeneralError);
            const QDBusArgument entries = reply.arguments().first().value<QDBusArgument>();
            if (entries.currentSignature() != QLatin1String("aa{sv}"))
                return int32_t(kOVLOBEXGeneralError);
            entries.beginArray();
            while (!entries.atEnd()) {
                QVariantMap entry;
                if (!readDictionary(entries, &entry))
                    break;
                const QString name = plain(entry.value(QStringLiteral("Name"))).toString();
                // Names that could not be used as a single path component are left out of the
                // listing, so no later path is built from them.
                if (acceptableName(name))
                    listing->append(OVLDirectoryEntry::entryWithName(
                        name, plain(entry.value(QStringLiteral("Type"))).toString() == QLatin1String("folder")));
            }
            entries.endArray();
            return int32_t(0);
        });
    }
    if (status != 0) {
        _setBluetoothError(status);
        return nullptr;
    }
    _setCachedListing(listing, folder);
    return listing;
}

int32_t OVLBluetoothConnection::callOnItem(const QString &abs, const QString &method, const QString &name)
{
    // The item is named relative to its parent, which is made the current folder first; the caller
    // must hold the service lock across both steps. An error is recorded here, so callers only
    // return.
    int32_t status = changeDirectory(parentOf(abs));
    if (status == 0) {
        OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
        const QString session = mSession->path;
        status = run([proxy, session, method, name](QVariant *) {
            return proxy->call(false, kObex, session, kFileTransfer, method, {name}, nullptr);
        });
    }
    if (status != 0)
        _setBluetoothError(status);
    return status;
}

bool OVLBluetoothConnection::makeDirectoryAtPath(const QString &path)
{
    const QString abs = absolute(path);
    const QString name = lastComponent(abs);
    if (!mConnected || !acceptableName(name)) {
        _setBluetoothError(mConnected ? kOVLOBEXGeneralError : kOVLOBEXTransportDied);
        return false;
    }
    std::lock_guard service(*mSession->serviceLock);
    if (callOnItem(abs, QStringLiteral("CreateFolder"), name) != 0)
        return false;
    // Reached only when the device has accepted the folder, so a refused one does not appear in
    // the cached listing.
    _insertEntry(OVLDirectoryEntry::entryWithName(name, true), parentOf(abs));
    return true;
}

bool OVLBluetoothConnection::deleteItemAtPath(const QString &path)
{
    const QString abs = absolute(path);
    const QString name = lastComponent(abs);
    if (!mConnected || !acceptableName(name)) {
        _setBluetoothError(mConnected ? kOVLOBEXGeneralError : kOVLOBEXTransportDied);
        return false;
    }
    std::lock_guard service(*mSession->serviceLock);
    if (callOnItem(abs, QStringLiteral("Delete"), name) != 0)
        return false;
    _removeCacheEntryForPath(abs);
    return true;
}

bool OVLBluetoothConnection::fileExistsAtPath(const QString &, bool *failed)
{
    if (failed)
        *failed = false;
    return true;
}

bool OVLBluetoothConnection::uploadFile(const QString &localPath, const QString &path)
{
    const QFileInfo local(localPath);
    if (!local.isFile() || !local.isReadable()) {
        _setErrorForMissingLocalFile(localPath);
        return false;
    }
    const QString abs = absolute(path);
    const QString name = lastComponent(abs);
    if (!mConnected || !acceptableName(name)) {
        _setBluetoothError(mConnected ? kOVLOBEXGeneralError : kOVLOBEXTransportDied);
        return false;
    }
    // Held to the end of the upload, so other connections sharing the session cannot change the
    // folder while the file is sent or a partial one is deleted.
    std::lock_guard service(*mSession->serviceLock);
    int32_t status = changeDirectory(parentOf(abs));
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    const QString session = mSession->path;
    bool started = false;
    if (status == 0) {
        const std::shared_ptr<TransferState> state = mTransfer;
        {
            std::lock_guard lock(state->lock);
            // An abort requested for an earlier upload must not stop this one.
            state->abortRequested = false;
        }
        mResult->resetBytesTransferred();
        const std::shared_ptr<OVLBluetoothResult> result = mResult;
        // begin() is called here and not through run(), because the posted function returns before
        // the transfer ends; the completion comes later from finishTransfer().
        const uint64_t request = result->begin();
        const QString source = local.absoluteFilePath();
        // obexd takes the remote name with the file, so no link under that name is needed.
        if (!proxy->post([proxy, session, source, name, result, request, state] {
                QDBusMessage reply;
                const int32_t s = proxy->call(false, kObex, session, kFileTransfer, QStringLiteral("PutFile"), {source, name}, &reply);
                if (s != 0) {
                    result->signalReady(request, s);
                    return;
                }
                if (reply.arguments().isEmpty() || !reply.arguments().first().canConvert<QDBusObjectPath>()) {
                    result->signalReady(request, kOVLOBEXGeneralError);
                    return;
                }
                const QString path = reply.arguments().first().value<QDBusObjectPath>().path();
                proxy->watchTransfer(path, result, request);
                // abort() takes the same lock. If it came first it found no path and left the
                // flag, which is acted on here; if it comes later it finds the path and posts the
                // cancel itself. Either way the cancel is not lost.
                std::lock_guard lock(state->lock);
                state->path = path;
                if (state->abortRequested)
                    proxy->cancelTransfer(path);
            })) {
            status = kOVLOBEXTransportDied;
        } else {
            started = true;
            // By default 30000 + 25000 + 5000 = 60000 ms without progress, longer than the stall
            // limit, so checkStalls() normally ends a dead transfer first with its own status.
            status = result->waitUntilReady(
                std::chrono::milliseconds(OVLBluetoothProxy::stallTimeoutMs() + OVLBluetoothProxy::callTimeoutMs() + 5000));
        }
        std::lock_guard lock(state->lock);
        state->path.clear();
        // An upload that completed despite the abort remains a success.
        if (status != 0 && state->abortRequested)
            status = kOVLOBEXCancelled;
    }
    if (status != 0) {
        // What the device received of the file goes, so no partial file keeps the name.
        if (started)
            run([proxy, session, name](QVariant *) {
                // The folder set above is still current, as the lock has been held since. The
                // outcome is ignored, because the status of the upload is what gets reported.
                return proxy->call(false, kObex, session, kFileTransfer, QStringLiteral("Delete"), {name}, nullptr);
            });
        mResult->resetBytesTransferred();
        _setBluetoothError(status);
        return false;
    }
    mResult->resetBytesTransferred();
    if (delegate())
        delegate()->sentBytes(uint64_t(local.size()));
    _insertEntry(OVLDirectoryEntry::entryWithName(name, false), parentOf(abs));
    return true;
}

void OVLBluetoothConnection::abort()
{
    const std::shared_ptr<TransferState> state = mTransfer;
    std::lock_guard lock(state->lock);
    state->abortRequested = true;
    // Without a path obexd has not yet answered PutFile, or no upload is running; the flag alone
    // is left for the posted function.
    if (state->path.isEmpty())
        return;
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    const QString path = state->path;
    // Posted, because the transfer map belongs to the proxy thread.
    proxy->post([proxy, path] { proxy->cancelTransfer(path); });
}
