#include "KBDYIMobileDeviceBackend.h"

#include "MainThread.h"
#include "PropertyList.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/notification_proxy.h>
#include <plist/plist.h>

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {

const char kLabel[] = "KBRDynel";

// The phone library's entry points; only the types come from its headers, nothing of it is linked.
struct Api {
    void *handle = nullptr;
    decltype(&idevice_event_subscribe) eventSubscribe = nullptr;
    decltype(&idevice_event_unsubscribe) eventUnsubscribe = nullptr;
    decltype(&idevice_new) deviceNew = nullptr;
    decltype(&idevice_free) deviceFree = nullptr;
    decltype(&lockdownd_client_new) lockdownNew = nullptr;
    decltype(&lockdownd_client_new_with_handshake) lockdownHandshake = nullptr;
    decltype(&lockdownd_client_free) lockdownFree = nullptr;
    decltype(&lockdownd_get_value) getValue = nullptr;
    decltype(&lockdownd_start_service) startService = nullptr;
    decltype(&lockdownd_service_descriptor_free) descriptorFree = nullptr;
    decltype(&lockdownd_validate_pair) validatePair = nullptr;
    decltype(&afc_client_new) afcNew = nullptr;
    decltype(&afc_client_free) afcFree = nullptr;
    decltype(&afc_get_device_info) afcDeviceInfo = nullptr;
    decltype(&afc_get_file_info) afcFileInfo = nullptr;
    decltype(&afc_read_directory) afcReadDirectory = nullptr;
    decltype(&afc_make_directory) afcMakeDirectory = nullptr;
    decltype(&afc_remove_path) afcRemovePath = nullptr;
    decltype(&afc_rename_path) afcRenamePath = nullptr;
    decltype(&afc_file_open) afcFileOpen = nullptr;
    decltype(&afc_file_read) afcFileRead = nullptr;
    decltype(&afc_file_write) afcFileWrite = nullptr;
    decltype(&afc_file_lock) afcFileLock = nullptr;
    decltype(&afc_file_close) afcFileClose = nullptr;
    decltype(&afc_dictionary_free) afcDictionaryFree = nullptr;
    decltype(&np_client_new) npNew = nullptr;
    decltype(&np_client_free) npFree = nullptr;
    decltype(&np_post_notification) npPost = nullptr;

    bool complete() const
    {
        return eventSubscribe && eventUnsubscribe && deviceNew && deviceFree && lockdownNew && lockdownHandshake &&
               lockdownFree && getValue && startService && descriptorFree && validatePair && afcNew && afcFree &&
               afcDeviceInfo && afcFileInfo && afcReadDirectory && afcMakeDirectory && afcRemovePath &&
               afcRenamePath && afcFileOpen && afcFileRead && afcFileWrite && afcFileLock && afcFileClose &&
               afcDictionaryFree && npNew && npFree && npPost;
    }
};

template <typename T>
void bind(void *handle, T &fn, const char *name)
{
    fn = reinterpret_cast<T>(dlsym(handle, name));
}

const Api *api()
{
    static const Api *loaded = [] {
        void *h = dlopen("libimobiledevice-1.0.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h)
            return static_cast<Api *>(nullptr);
        auto *a = new Api;
        a->handle = h;
        bind(h, a->eventSubscribe, "idevice_event_subscribe");
        bind(h, a->eventUnsubscribe, "idevice_event_unsubscribe");
        bind(h, a->deviceNew, "idevice_new");
        bind(h, a->deviceFree, "idevice_free");
        bind(h, a->lockdownNew, "lockdownd_client_new");
        bind(h, a->lockdownHandshake, "lockdownd_client_new_with_handshake");
        bind(h, a->lockdownFree, "lockdownd_client_free");
        bind(h, a->getValue, "lockdownd_get_value");
        bind(h, a->startService, "lockdownd_start_service");
        bind(h, a->descriptorFree, "lockdownd_service_descriptor_free");
        bind(h, a->validatePair, "lockdownd_validate_pair");
        bind(h, a->afcNew, "afc_client_new");
        bind(h, a->afcFree, "afc_client_free");
        bind(h, a->afcDeviceInfo, "afc_get_device_info");
        bind(h, a->afcFileInfo, "afc_get_file_info");
        bind(h, a->afcReadDirectory, "afc_read_directory");
        bind(h, a->afcMakeDirectory, "afc_make_directory");
        bind(h, a->afcRemovePath, "afc_remove_path");
        bind(h, a->afcRenamePath, "afc_rename_path");
        bind(h, a->afcFileOpen, "afc_file_open");
        bind(h, a->afcFileRead, "afc_file_read");
        bind(h, a->afcFileWrite, "afc_file_write");
        bind(h, a->afcFileLock, "afc_file_lock");
        bind(h, a->afcFileClose, "afc_file_close");
        bind(h, a->afcDictionaryFree, "afc_dictionary_free");
        bind(h, a->npNew, "np_client_new");
        bind(h, a->npFree, "np_client_free");
        bind(h, a->npPost, "np_post_notification");
        return a;
    }();
    return loaded;
}

QVariant toVariant(plist_t node)
{
    if (!node)
        return {};
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    plist_free(node);
    if (!xml)
        return {};
    QVariant value = plat::propertyListFromData(QByteArray(xml, int(length)));
    free(xml);
    return value;
}

int32_t afcStatus(afc_error_t e) { return int32_t(e); }

// A status of the lockdown or device layer, kept apart from the file service's small codes.
int32_t deviceStatus(int e) { return e == 0 ? kAMDSuccess : int32_t(0xe8100000u | (uint32_t(-e) & 0xffff)); }

void readList(char **list, AFCKeyValues &out)
{
    for (char **p = list; p && p[0] && p[1]; p += 2)
        out.emplace_back(p[0], p[1]);
}

class IMFileConnection final : public AFCConnection {
public:
    explicit IMFileConnection(afc_client_t client) : mClient(client) {}
    ~IMFileConnection() override { api()->afcFree(mClient); }

    int32_t deviceInfo(AFCKeyValues &out) override
    {
        char **list = nullptr;
        afc_error_t e = api()->afcDeviceInfo(mClient, &list);
        readList(list, out);
        if (list)
            api()->afcDictionaryFree(list);
        return afcStatus(e);
    }
    int32_t fileInfo(const std::string &path, AFCKeyValues &out) override
    {
        char **list = nullptr;
        afc_error_t e = api()->afcFileInfo(mClient, path.c_str(), &list);
        readList(list, out);
        if (list)
            api()->afcDictionaryFree(list);
        return afcStatus(e);
    }
    int32_t readDirectory(const std::string &path, std::vector<std::string> &out) override
    {
        char **list = nullptr;
        afc_error_t e = api()->afcReadDirectory(mClient, path.c_str(), &list);
        for (char **p = list; p && *p; ++p)
            out.emplace_back(*p);
        if (list)
            api()->afcDictionaryFree(list);
        return afcStatus(e);
    }
    int32_t createDirectory(const std::string &path) override
    {
        return afcStatus(api()->afcMakeDirectory(mClient, path.c_str()));
    }
    int32_t removePath(const std::string &path) override { return afcStatus(api()->afcRemovePath(mClient, path.c_str())); }
    int32_t renamePath(const std::string &from, const std::string &to) override
    {
        return afcStatus(api()->afcRenamePath(mClient, from.c_str(), to.c_str()));
    }
    int32_t fileOpen(const std::string &path, uint64_t mode, uint64_t *ref) override
    {
        return afcStatus(api()->afcFileOpen(mClient, path.c_str(), mode == kAFCModeRead ? AFC_FOPEN_RDONLY : AFC_FOPEN_WRONLY, ref));
    }
    int32_t fileRead(uint64_t ref, void *buffer, uint32_t *length) override
    {
        uint32_t got = 0;
        afc_error_t e = api()->afcFileRead(mClient, ref, static_cast<char *>(buffer), *length, &got);
        *length = got;
        return afcStatus(e);
    }
    int32_t fileWrite(uint64_t ref, const void *buffer, uint32_t length) override
    {
        const char *p = static_cast<const char *>(buffer);
        while (length > 0) {
            uint32_t written = 0;
            afc_error_t e = api()->afcFileWrite(mClient, ref, p, length, &written);
            if (e != AFC_E_SUCCESS)
                return afcStatus(e);
            if (written == 0)
                return kAFCIOError;
            p += written;
            length -= written;
        }
        return kAMDSuccess;
    }
    int32_t fileLock(uint64_t ref) override { return afcStatus(api()->afcFileLock(mClient, ref, AFC_LOCK_EX)); }
    int32_t fileUnlock(uint64_t ref) override { return afcStatus(api()->afcFileLock(mClient, ref, AFC_LOCK_UN)); }
    int32_t fileClose(uint64_t ref) override { return afcStatus(api()->afcFileClose(mClient, ref)); }

private:
    afc_client_t mClient;
};

class IMDevice;

class IMService final : public AMDServiceConnection {
public:
    IMService(idevice_t device, lockdownd_service_descriptor_t descriptor, QString name)
        : mDevice(device), mDescriptor(descriptor), mName(std::move(name))
    {
    }
    ~IMService() override
    {
        if (mProxy)
            api()->npFree(mProxy);
        api()->descriptorFree(mDescriptor);
    }
    int32_t openFileConnection(AFCConnection **out) override
    {
        if (mName != kAMDFileService)
            return kAMDServiceUnavailableError;
        afc_client_t client = nullptr;
        afc_error_t e = api()->afcNew(mDevice, mDescriptor, &client);
        if (e != AFC_E_SUCCESS)
            return afcStatus(e);
        *out = new IMFileConnection(client);
        return kAMDSuccess;
    }
    int32_t postNotification(const QString &name) override
    {
        if (mName != kAMDNotificationProxyService)
            return kAMDServiceUnavailableError;
        if (!mProxy) {
            np_error_t e = api()->npNew(mDevice, mDescriptor, &mProxy);
            if (e != NP_E_SUCCESS)
                return deviceStatus(e);
        }
        return deviceStatus(api()->npPost(mProxy, name.toUtf8().constData()));
    }

private:
    idevice_t mDevice;
    lockdownd_service_descriptor_t mDescriptor;
    QString mName;
    np_client_t mProxy = nullptr;
};

class IMDevice final : public AMDevice {
public:
    explicit IMDevice(std::string udid) : mUdid(std::move(udid)) {}
    ~IMDevice() override { disconnect(); }

    const std::string &udid() const { return mUdid; }

    int32_t connect() override
    {
        std::lock_guard lock(mMutex);
        if (mDevice)
            return kAMDSuccess;
        idevice_error_t e = api()->deviceNew(&mDevice, mUdid.c_str());
        if (e != IDEVICE_E_SUCCESS) {
            mDevice = nullptr;
            return deviceStatus(e);
        }
        lockdownd_error_t le = api()->lockdownNew(mDevice, &mLockdown, kLabel);
        if (le != LOCKDOWN_E_SUCCESS) {
            api()->deviceFree(mDevice);
            mDevice = nullptr;
            mLockdown = nullptr;
            return deviceStatus(le);
        }
        return kAMDSuccess;
    }
    int32_t disconnect() override
    {
        std::lock_guard lock(mMutex);
        if (mSession)
            api()->lockdownFree(mSession);
        if (mLockdown)
            api()->lockdownFree(mLockdown);
        if (mDevice)
            api()->deviceFree(mDevice);
        mSession = mLockdown = nullptr;
        mDevice = nullptr;
        return kAMDSuccess;
    }
    // Pairing and sessions both come from the lockdown handshake, which refuses an unpaired host.
    bool isPaired() override
    {
        std::lock_guard lock(mMutex);
        return handshake() == kAMDSuccess;
    }
    int32_t validatePairing() override
    {
        std::lock_guard lock(mMutex);
        if (int32_t s = handshake())
            return s;
        return deviceStatus(api()->validatePair(mSession, nullptr));
    }
    int32_t startSession() override
    {
        std::lock_guard lock(mMutex);
        return handshake();
    }
    int32_t stopSession() override { return kAMDSuccess; }
    int32_t startService(const QString &name, AMDServiceConnection **out) override
    {
        std::lock_guard lock(mMutex);
        if (int32_t s = handshake())
            return s;
        lockdownd_service_descriptor_t descriptor = nullptr;
        lockdownd_error_t e = api()->startService(mSession, name.toUtf8().constData(), &descriptor);
        if (e != LOCKDOWN_E_SUCCESS)
            return deviceStatus(e);
        *out = new IMService(mDevice, descriptor, name);
        return kAMDSuccess;
    }
    QVariant copyValue(const QString &domain, const QString &key) override
    {
        std::lock_guard lock(mMutex);
        lockdownd_client_t client = mSession ? mSession : mLockdown;
        if (!client)
            return {};
        plist_t node = nullptr;
        QByteArray d = domain.toUtf8(), k = key.toUtf8();
        if (api()->getValue(client, domain.isEmpty() ? nullptr : d.constData(), key.isEmpty() ? nullptr : k.constData(),
                            &node) != LOCKDOWN_E_SUCCESS)
            return {};
        return toVariant(node);
    }

private:
    int32_t handshake()
    {
        if (!mDevice)
            return kAMDNotConnectedError;
        if (mSession)
            return kAMDSuccess;
        lockdownd_error_t e = api()->lockdownHandshake(mDevice, &mSession, kLabel);
        if (e != LOCKDOWN_E_SUCCESS) {
            mSession = nullptr;
            return deviceStatus(e);
        }
        return kAMDSuccess;
    }

    std::mutex mMutex;
    std::string mUdid;
    idevice_t mDevice = nullptr;
    lockdownd_client_t mLockdown = nullptr;
    lockdownd_client_t mSession = nullptr;
};

class IMBackend;

class IMSubscription final : public AMDHandle {
public:
    IMSubscription(std::weak_ptr<IMBackend> backend, uint64_t id) : mBackend(std::move(backend)), mId(id) {}
    ~IMSubscription() override;

private:
    std::weak_ptr<IMBackend> mBackend;
    uint64_t mId;
};

class IMBackend final : public KBDYDeviceBackend, public std::enable_shared_from_this<IMBackend> {
public:
    bool isConnectBound() const override { return api() && api()->complete(); }

    int32_t subscribe(AMDeviceNotificationCallback callback, void *context, AMDHandle **out) override
    {
        if (!isConnectBound())
            return kAMDNoBackendError;
        uint64_t id = mNextId++;
        bool first = mSubscriptions.empty();
        mSubscriptions[id] = {callback, context};
        if (first) {
            idevice_error_t e = api()->eventSubscribe(&IMBackend::onEvent, this);
            if (e != IDEVICE_E_SUCCESS) {
                mSubscriptions.erase(id);
                return deviceStatus(e);
            }
        }
        // Devices already known are reported to a later subscriber at once.
        for (auto &[udid, device] : mDevices) {
            AMDevice *keep = AMDeviceRetain(device);
            plat::performOnMainThread([self = shared_from_this(), id, keep] {
                self->deliverTo(id, keep, kAMDDeviceConnected);
                AMDeviceRelease(keep);
            });
        }
        *out = new IMSubscription(weak_from_this(), id);
        return kAMDSuccess;
    }

    void unsubscribe(uint64_t id)
    {
        mSubscriptions.erase(id);
        if (mSubscriptions.empty()) {
            api()->eventUnsubscribe();
            for (auto &[udid, device] : mDevices)
                AMDeviceRelease(device);
            mDevices.clear();
        }
    }

private:
    struct Subscription {
        AMDeviceNotificationCallback callback;
        void *context;
    };

    // Runs on the phone library's event thread: hand the event to the main thread at once.
    static void onEvent(const idevice_event_t *event, void *userData)
    {
        auto *self = static_cast<IMBackend *>(userData);
        if (!event || !event->udid || event->event == IDEVICE_DEVICE_PAIRED)
            return;
        std::string udid = event->udid;
        bool added = event->event == IDEVICE_DEVICE_ADD;
        plat::performOnMainThread([weak = self->weak_from_this(), udid, added] {
            if (auto backend = weak.lock())
                backend->handle(udid, added);
        });
    }

    void handle(const std::string &udid, bool added)
    {
        auto it = mDevices.find(udid);
        if (added) {
            if (it != mDevices.end())
                return;
            AMDevice *device = new IMDevice(udid);
            mDevices[udid] = device;
            deliverAll(device, kAMDDeviceConnected);
        } else if (it != mDevices.end()) {
            AMDevice *device = it->second;
            mDevices.erase(it);
            deliverAll(device, kAMDDeviceDisconnected);
            AMDeviceRelease(device);
        }
    }

    void deliverAll(AMDevice *device, uint32_t message)
    {
        auto subscriptions = mSubscriptions;
        for (const auto &[id, s] : subscriptions)
            if (mSubscriptions.count(id))
                deliverTo(id, device, message);
    }

    void deliverTo(uint64_t id, AMDevice *device, uint32_t message)
    {
        auto it = mSubscriptions.find(id);
        if (it == mSubscriptions.end())
            return;
        AMDeviceNotificationInfo info{device, message};
        it->second.callback(&info, it->second.context);
    }

    // Main thread only, as the subscriptions and events are.
    std::map<uint64_t, Subscription> mSubscriptions;
    std::map<std::string, AMDevice *> mDevices;
    uint64_t mNextId = 1;
};

IMSubscription::~IMSubscription()
{
    if (auto backend = mBackend.lock())
        backend->unsubscribe(mId);
}

} // namespace

std::shared_ptr<KBDYDeviceBackend> KBDYIMobileDeviceBackendLoad()
{
    static std::mutex mutex;
    static std::shared_ptr<IMBackend> backend;
    std::lock_guard lock(mutex);
    if (!api())
        return nullptr;
    if (!backend)
        backend = std::make_shared<IMBackend>();
    return backend;
}
