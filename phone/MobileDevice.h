#pragma once
// The phone device services the framework is written against: device notifications, lockdown
// sessions and values, the file service (AFC) and the notification proxy. Every call returns a
// status, 0 for success, unless said otherwise. A backend serves the calls: libimobiledevice
// (loaded at run time, see KBDYIMobileDeviceBackend.h) or the simulated device of
// KBDYSimulatedDevice.h. Device, service and file-service objects belong to the backend that made
// them; the free functions below only dispatch, and answer kAMDInvalidArgumentError for null ones.
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Status codes of the device layer (ours; the file-service codes keep the protocol's numbers).
enum : int32_t {
    kAMDSuccess = 0,
    kAMDUndefinedError = int32_t(0xe8000001),
    kAMDInvalidArgumentError = int32_t(0xe8000007),
    kAMDNotConnectedError = int32_t(0xe800000b),
    kAMDSessionInactiveError = int32_t(0xe800001e),
    kAMDInvalidPairRecordError = int32_t(0xe8000025),
    kAMDServiceUnavailableError = int32_t(0xe8000022),
    kAMDNoBackendError = int32_t(0xe8000065),
    kAFCUnknownError = 1,
    kAFCInvalidArgumentError = 7,
    kAFCObjectNotFoundError = 8,
    kAFCObjectIsDirectoryError = 9,
    kAFCPermissionDeniedError = 10,
    kAFCObjectExistsError = 16,
    kAFCIOError = 17,
    kAFCOpWouldBlockError = 19,
};

// Messages of a device notification.
enum : uint32_t { kAMDDeviceConnected = 1, kAMDDeviceDisconnected = 2 };

// File modes of AFCFileRefOpen.
enum : uint64_t { kAFCModeRead = 2, kAFCModeWrite = 3 };

inline const QString kAMDFileService = QStringLiteral("com.apple.afc");
inline const QString kAMDNotificationProxyService = QStringLiteral("com.apple.mobile.notification_proxy");

// A handle that AMDShutdownNotificationProxy ends: a device subscription or a notification proxy.
struct AMDHandle {
    virtual ~AMDHandle() = default;
};

struct AFCConnection;

// A started device service. Kinds other than the notification proxy end with
// AMDServiceConnectionInvalidate.
struct AMDServiceConnection : AMDHandle {
    virtual int32_t openFileConnection(AFCConnection **out) = 0;
    virtual int32_t postNotification(const QString &name) = 0;
};

using AFCKeyValues = std::vector<std::pair<std::string, std::string>>;

// A connection to the phone's file service. Paths are UTF-8, absolute on the phone.
struct AFCConnection {
    virtual ~AFCConnection() = default;
    virtual int32_t deviceInfo(AFCKeyValues &out) = 0;
    virtual int32_t fileInfo(const std::string &path, AFCKeyValues &out) = 0;
    virtual int32_t readDirectory(const std::string &path, std::vector<std::string> &out) = 0;
    virtual int32_t createDirectory(const std::string &path) = 0;
    virtual int32_t removePath(const std::string &path) = 0;
    virtual int32_t renamePath(const std::string &from, const std::string &to) = 0;
    virtual int32_t fileOpen(const std::string &path, uint64_t mode, uint64_t *ref) = 0;
    virtual int32_t fileRead(uint64_t ref, void *buffer, uint32_t *length) = 0;
    virtual int32_t fileWrite(uint64_t ref, const void *buffer, uint32_t length) = 0;
    // A lock that another holder has is refused at once (kAFCOpWouldBlockError).
    virtual int32_t fileLock(uint64_t ref) = 0;
    virtual int32_t fileUnlock(uint64_t ref) = 0;
    virtual int32_t fileClose(uint64_t ref) = 0;
};

// A device, reference-counted across threads: made with one reference for the backend.
struct AMDevice {
    virtual ~AMDevice() = default;
    virtual int32_t connect() = 0;
    virtual int32_t disconnect() = 0;
    virtual bool isPaired() = 0;
    virtual int32_t validatePairing() = 0;
    virtual int32_t startSession() = 0;
    virtual int32_t stopSession() = 0;
    virtual int32_t startService(const QString &name, AMDServiceConnection **out) = 0;
    // Null domain and key: every value as a map; a domain alone: that domain's map; a null
    // result when there is no such value.
    virtual QVariant copyValue(const QString &domain, const QString &key) = 0;

    std::atomic<int> mRefs{1};
};

struct AMDeviceNotificationInfo {
    AMDevice *device;
    uint32_t message;
};
// Runs on the main thread. The device is valid for the call; a receiver that keeps it retains it.
using AMDeviceNotificationCallback = void (*)(const AMDeviceNotificationInfo *info, void *context);

// What serves the calls. One backend is current for the process (KBDYDynelInit picks it).
class KBDYDeviceBackend {
public:
    virtual ~KBDYDeviceBackend() = default;
    // The backend can connect to devices (the phone library's connect call is bound).
    virtual bool isConnectBound() const = 0;
    // Reports every device present and then every arrival and departure, on the main thread,
    // until the handle is shut down. Main thread.
    virtual int32_t subscribe(AMDeviceNotificationCallback callback, void *context, AMDHandle **out) = 0;
};

// The backend the calls below go to; null until one is set. Any thread.
std::shared_ptr<KBDYDeviceBackend> KBDYDeviceCurrentBackend();
void KBDYDeviceSetBackend(std::shared_ptr<KBDYDeviceBackend> backend);

// The zero arguments keep the platform call's shape. Main thread.
int32_t AMDeviceNotificationSubscribe(AMDeviceNotificationCallback callback, uint32_t unused1,
                                      uint32_t unused2, void *context, AMDHandle **out);
// Ends a subscription or a notification proxy and frees the handle.
int32_t AMDShutdownNotificationProxy(AMDHandle *handle);

AMDevice *AMDeviceRetain(AMDevice *device);
void AMDeviceRelease(AMDevice *device);
int32_t AMDeviceConnect(AMDevice *device);
int32_t AMDeviceDisconnect(AMDevice *device);
int AMDeviceIsPaired(AMDevice *device);
int32_t AMDeviceValidatePairing(AMDevice *device);
int32_t AMDeviceStartSession(AMDevice *device);
int32_t AMDeviceStopSession(AMDevice *device);
int32_t AMDeviceStartService(AMDevice *device, const QString &name, AMDServiceConnection **out, void *unused);
QVariant AMDeviceCopyValue(AMDevice *device, const QString &domain, const QString &key);
int32_t AMDPostNotification(AMDServiceConnection *proxy, const QString &name, void *unused);
// Frees a service handle that is not a notification proxy (the file service's).
void AMDServiceConnectionInvalidate(AMDServiceConnection *service);

int32_t AFCConnectionOpen(AMDServiceConnection *service, uint32_t unused, AFCConnection **out);
int32_t AFCConnectionClose(AFCConnection *connection);

// Key-value lists of the file service: read pairs until the key comes back null.
struct AFCKeyValueReader;
int32_t AFCDeviceInfoOpen(AFCConnection *connection, AFCKeyValueReader **out);
int32_t AFCFileInfoOpen(AFCConnection *connection, const char *path, AFCKeyValueReader **out);
int32_t AFCKeyValueRead(AFCKeyValueReader *reader, const char **key, const char **value);
int32_t AFCKeyValueClose(AFCKeyValueReader *reader);

struct AFCDirectory;
int32_t AFCDirectoryOpen(AFCConnection *connection, const char *path, AFCDirectory **out);
// One entry name per read; null at the end.
int32_t AFCDirectoryRead(AFCConnection *connection, AFCDirectory *dir, const char **name);
int32_t AFCDirectoryClose(AFCConnection *connection, AFCDirectory *dir);
int32_t AFCDirectoryCreate(AFCConnection *connection, const char *path);
int32_t AFCRemovePath(AFCConnection *connection, const char *path);
int32_t AFCRenamePath(AFCConnection *connection, const char *from, const char *to);

int32_t AFCFileRefOpen(AFCConnection *connection, const char *path, uint64_t mode, uint64_t *ref);
int32_t AFCFileRefRead(AFCConnection *connection, uint64_t ref, void *buffer, uint32_t *length);
int32_t AFCFileRefWrite(AFCConnection *connection, uint64_t ref, const void *buffer, uint32_t length);
int32_t AFCFileRefLock(AFCConnection *connection, uint64_t ref);
int32_t AFCFileRefUnlock(AFCConnection *connection, uint64_t ref);
int32_t AFCFileRefClose(AFCConnection *connection, uint64_t ref);
