/*
 * Routes the C-style device and file-service calls to virtual methods of the objects a backend
 * made, after checking the arguments. Only subscribing looks up the process-wide backend. Later
 * calls reach their target through the pointer they are given, so setting another backend does not
 * redirect objects already handed out. Directory and key-value lists are fetched whole when opened
 * and then handed out one entry at a time from a local reader.
 */
#include "MobileDevice.h"

#include <mutex>

namespace {

// Guards gBackend, which may be read and replaced from any thread.
std::mutex gBackendMutex;
std::shared_ptr<KBDYDeviceBackend> gBackend;

} // namespace

// Holds the list fetched at open. next is the index of the first unread pair and never passes
// pairs.size(). The strings lent to callers live here.
struct AFCKeyValueReader {
    AFCKeyValues pairs;
    size_t next = 0;
};

struct AFCDirectory {
    std::vector<std::string> names;
    size_t next = 0;
};

// Hands out a shared copy, so the backend stays alive for the caller even if another thread
// replaces it right after the lock is released.
std::shared_ptr<KBDYDeviceBackend> KBDYDeviceCurrentBackend()
{
    std::lock_guard lock(gBackendMutex);
    return gBackend;
}

// If this drops the last reference, the old backend is destroyed while the mutex is held, so its
// destructor must not call this function or KBDYDeviceCurrentBackend.
void KBDYDeviceSetBackend(std::shared_ptr<KBDYDeviceBackend> backend)
{
    std::lock_guard lock(gBackendMutex);
    gBackend = std::move(backend);
}

int32_t AMDeviceNotificationSubscribe(AMDeviceNotificationCallback callback, uint32_t, uint32_t,
                                      void *context, AMDHandle **out)
{
    if (!callback || !out)
        return kAMDInvalidArgumentError;
    // The local reference keeps the backend alive for the whole subscribe call.
    auto backend = KBDYDeviceCurrentBackend();
    if (!backend)
        return kAMDNoBackendError;
    return backend->subscribe(callback, context, out);
}

int32_t AMDShutdownNotificationProxy(AMDHandle *handle)
{
    if (!handle)
        return kAMDInvalidArgumentError;
    // Ending the subscription or proxy is the work of the handle's virtual destructor; the
    // caller's pointer is dead afterwards.
    delete handle;
    return kAMDSuccess;
}

AMDevice *AMDeviceRetain(AMDevice *device)
{
    // Relaxed order is enough: the caller already holds a reference, so the count cannot reach
    // zero here.
    if (device)
        device->mRefs.fetch_add(1, std::memory_order_relaxed);
    return device;
}

void AMDeviceRelease(AMDevice *device)
{
    // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
    // order lets the destructor see what other threads wrote before they released theirs.
    if (device && device->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete device;
}

int32_t AMDeviceConnect(AMDevice *device) { return device ? device->connect() : kAMDInvalidArgumentError; }
int32_t AMDeviceDisconnect(AMDevice *device) { return device ? device->disconnect() : kAMDInvalidArgumentError; }
int AMDeviceIsPaired(AMDevice *device) { return device && device->isPaired() ? 1 : 0; }

int32_t AMDeviceValidatePairing(AMDevice *device)
{
    return device ? device->validatePairing() : kAMDInvalidArgumentError;
}

int32_t AMDeviceStartSession(AMDevice *device) { return device ? device->startSession() : kAMDInvalidArgumentError; }
int32_t AMDeviceStopSession(AMDevice *device) { return device ? device->stopSession() : kAMDInvalidArgumentError; }

int32_t AMDeviceStartService(AMDevice *device, const QString &name, AMDServiceConnection **out, void *)
{
    if (!device || !out || name.isEmpty())
        return kAMDInvalidArgumentError;
    *out = nullptr;
    // *out is already null, so a start that fails without touching it leaves the caller with null
    // and not a stale pointer.
    return device->startService(name, out);
}

QVariant AMDeviceCopyValue(AMDevice *device, const QString &domain, const QString &key)
{
    // A null device answers like a value that does not exist: with a null QVariant.
    return device ? device->copyValue(domain, key) : QVariant();
}

int32_t AMDPostNotification(AMDServiceConnection *proxy, const QString &name, void *)
{
    return proxy ? proxy->postNotification(name) : kAMDInvalidArgumentError;
}

void AMDServiceConnectionInvalidate(AMDServiceConnection *service) { delete service; }

int32_t AFCConnectionOpen(AMDServiceConnection *service, uint32_t, AFCConnection **out)
{
    // Null arguments give the kAMD code here, while AFCConnectionClose and the calls on an open
    // connection give the kAFC one.
    if (!service || !out)
        return kAMDInvalidArgumentError;
    *out = nullptr;
    return service->openFileConnection(out);
}

int32_t AFCConnectionClose(AFCConnection *connection)
{
    if (!connection)
        return kAFCInvalidArgumentError;
    delete connection;
    return kAMDSuccess;
}

namespace {

// Shared ending of the two info calls. On failure the pairs are dropped and *out stays null as the
// caller set it; on success the caller owns the reader and ends it with AFCKeyValueClose.
int32_t openReader(int32_t status, AFCKeyValues &&pairs, AFCKeyValueReader **out)
{
    if (status != kAMDSuccess)
        return status;
    *out = new AFCKeyValueReader{std::move(pairs), 0};
    return kAMDSuccess;
}

} // namespace

int32_t AFCDeviceInfoOpen(AFCConnection *connection, AFCKeyValueReader **out)
{
    if (!connection || !out)
        return kAFCInvalidArgumentError;
    *out = nullptr;
    AFCKeyValues pairs;
    int32_t status = connection->deviceInfo(pairs);
    return openReader(status, std::move(pairs), out);
}

int32_t AFCFileInfoOpen(AFCConnection *connection, const char *path, AFCKeyValueReader **out)
{
    // A null path has to be refused here, because the connection takes a std::string, which cannot
    // be built from null.
    if (!connection || !path || !out)
        return kAFCInvalidArgumentError;
    *out = nullptr;
    AFCKeyValues pairs;
    int32_t status = connection->fileInfo(path, pairs);
    return openReader(status, std::move(pairs), out);
}

// Lends pointers into the reader, valid until it is closed. With one pair, the first read returns
// it and moves next to 1; the second finds 1 >= 1 and answers success with both pointers null, as
// does every later read.
int32_t AFCKeyValueRead(AFCKeyValueReader *reader, const char **key, const char **value)
{
    if (!reader || !key || !value)
        return kAFCInvalidArgumentError;
    if (reader->next >= reader->pairs.size()) {
        *key = nullptr;
        *value = nullptr;
        return kAMDSuccess;
    }
    const auto &pair = reader->pairs[reader->next++];
    *key = pair.first.c_str();
    *value = pair.second.c_str();
    return kAMDSuccess;
}

int32_t AFCKeyValueClose(AFCKeyValueReader *reader)
{
    delete reader;
    return kAMDSuccess;
}

// Takes the names in one go, so changes made to the folder during the reads do not show up in
// them.
int32_t AFCDirectoryOpen(AFCConnection *connection, const char *path, AFCDirectory **out)
{
    if (!connection || !path || !out)
        return kAFCInvalidArgumentError;
    *out = nullptr;
    std::vector<std::string> names;
    int32_t status = connection->readDirectory(path, names);
    if (status != kAMDSuccess)
        return status;
    *out = new AFCDirectory{std::move(names), 0};
    return kAMDSuccess;
}

int32_t AFCDirectoryRead(AFCConnection *, AFCDirectory *dir, const char **name)
{
    // The connection is not needed, since the names are already in dir. The name returned points
    // into dir and lasts until AFCDirectoryClose.
    if (!dir || !name)
        return kAFCInvalidArgumentError;
    *name = dir->next < dir->names.size() ? dir->names[dir->next++].c_str() : nullptr;
    return kAMDSuccess;
}

int32_t AFCDirectoryClose(AFCConnection *, AFCDirectory *dir)
{
    delete dir;
    return kAMDSuccess;
}

int32_t AFCDirectoryCreate(AFCConnection *connection, const char *path)
{
    return connection && path ? connection->createDirectory(path) : kAFCInvalidArgumentError;
}

int32_t AFCRemovePath(AFCConnection *connection, const char *path)
{
    return connection && path ? connection->removePath(path) : kAFCInvalidArgumentError;
}

int32_t AFCRenamePath(AFCConnection *connection, const char *from, const char *to)
{
    return connection && from && to ? connection->renamePath(from, to) : kAFCInvalidArgumentError;
}

int32_t AFCFileRefOpen(AFCConnection *connection, const char *path, uint64_t mode, uint64_t *ref)
{
    // Modes other than read and write stop here and do not reach the backend.
    if (!connection || !path || !ref || (mode != kAFCModeRead && mode != kAFCModeWrite))
        return kAFCInvalidArgumentError;
    return connection->fileOpen(path, mode, ref);
}

int32_t AFCFileRefRead(AFCConnection *connection, uint64_t ref, void *buffer, uint32_t *length)
{
    // The length is passed on by pointer so the backend can change it. A null buffer is accepted
    // only when zero bytes are asked for.
    if (!connection || !length || (!buffer && *length))
        return kAFCInvalidArgumentError;
    return connection->fileRead(ref, buffer, length);
}

int32_t AFCFileRefWrite(AFCConnection *connection, uint64_t ref, const void *buffer, uint32_t length)
{
    if (!connection || (!buffer && length))
        return kAFCInvalidArgumentError;
    return connection->fileWrite(ref, buffer, length);
}

int32_t AFCFileRefLock(AFCConnection *connection, uint64_t ref)
{
    return connection ? connection->fileLock(ref) : kAFCInvalidArgumentError;
}

int32_t AFCFileRefUnlock(AFCConnection *connection, uint64_t ref)
{
    return connection ? connection->fileUnlock(ref) : kAFCInvalidArgumentError;
}

int32_t AFCFileRefClose(AFCConnection *connection, uint64_t ref)
{
    return connection ? connection->fileClose(ref) : kAFCInvalidArgumentError;
}
