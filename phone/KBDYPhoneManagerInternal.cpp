/*
 * Keeps the process's list of connected phones and the records of the clients to tell. Device
 * notifications enter at onDeviceNotification(), which passes them to the connect or disconnect
 * handler; the handler updates the phone list and calls the clients from a copy of their records.
 * gMutex guards the manager pointer and what it points to, and is free while clients run, since
 * they may call functions that lock it. The list owns one reference to each phone, and the manager
 * owns the client records.
 */
#include "KBDYPhoneManagerInternal.h"

#include "KBDYDynel.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char *kModule = kKBDYPhoneManagerModule;

struct PhoneManager {
    std::vector<KBDYPhoneManagerDelegateRecord *> delegates;
    std::vector<KBDYPhoneRef> phones;
    AMDHandle *subscription = nullptr;
};

std::mutex gMutex;
PhoneManager *_gKBDYPhoneSharedPhoneManager = nullptr;

// Copies the records by value, so a callback that removes its own client, and so deletes the
// record, does not upset the loop that is calling it.
std::vector<KBDYPhoneManagerDelegateRecord> delegatesCopy()
{
    std::vector<KBDYPhoneManagerDelegateRecord> copy;
    std::lock_guard lock(gMutex);
    if (_gKBDYPhoneSharedPhoneManager)
        for (const auto *d : _gKBDYPhoneSharedPhoneManager->delegates)
            copy.push_back(*d);
    return copy;
}

void onDeviceNotification(const AMDeviceNotificationInfo *info, void *)
{
    if (!info)
        return;
    if (info->message == kAMDDeviceConnected)
        KBDYPhoneManagerDeviceConnected(info->device);
    else if (info->message == kAMDDeviceDisconnected)
        KBDYPhoneManagerDeviceDisconnected(info->device);
}

} // namespace

int KBDYPhoneManagerInit()
{
    std::lock_guard lock(gMutex);
    if (!_gKBDYPhoneSharedPhoneManager)
        _gKBDYPhoneSharedPhoneManager = new PhoneManager;
    return 1;
}

void KBDYPhoneManagerShutdown()
{
    PhoneManager *manager;
    {
        std::lock_guard lock(gMutex);
        // Once the pointer is null, other calls find no manager, and the rest can be freed without
        // the lock.
        manager = _gKBDYPhoneSharedPhoneManager;
        _gKBDYPhoneSharedPhoneManager = nullptr;
    }
    if (!manager)
        return;
    // The notifications stop before the records and phones they would use are freed.
    if (manager->subscription)
        AMDShutdownNotificationProxy(manager->subscription);
    for (auto *d : manager->delegates)
        delete d;
    for (KBDYPhoneRef phone : manager->phones)
        KBDYPhoneRelease(phone);
    delete manager;
}

int KBDYPhoneManagerBeginSearch()
{
    KBDYPublicCall call;
    std::lock_guard lock(gMutex);
    if (!_gKBDYPhoneSharedPhoneManager) {
        KBDY_FAIL(kModule, 0);
        return 0;
    }
    if (_gKBDYPhoneSharedPhoneManager->subscription)
        return 1;
    if (int32_t s = AMDeviceNotificationSubscribe(&onDeviceNotification, 0, 0, nullptr,
                                                  &_gKBDYPhoneSharedPhoneManager->subscription)) {
        // A null subscription lets a later call try again.
        _gKBDYPhoneSharedPhoneManager->subscription = nullptr;
        KBDY_FAIL(kModule, s);
        return 0;
    }
    return 1;
}

int KBDYPhoneManagerEndSearch()
{
    AMDHandle *subscription = nullptr;
    {
        // Swapping it out under the lock means two calls cannot shut down the same subscription.
        std::lock_guard lock(gMutex);
        if (_gKBDYPhoneSharedPhoneManager)
            std::swap(subscription, _gKBDYPhoneSharedPhoneManager->subscription);
    }
    if (subscription)
        AMDShutdownNotificationProxy(subscription);
    return 1;
}

KBDYPhoneManagerDelegateRecord *KBDYPhoneManagerAddDelegate(void *context, KBDYPhoneManagerCallback connected,
                                                            KBDYPhoneManagerCallback removed)
{
    KBDYPublicCall call;
    KBDYPhoneManagerInit();
    auto *record = new KBDYPhoneManagerDelegateRecord{connected, removed, context};
    bool first;
    {
        std::lock_guard lock(gMutex);
        first = _gKBDYPhoneSharedPhoneManager->delegates.empty();
        _gKBDYPhoneSharedPhoneManager->delegates.push_back(record);
    }
    // The lock has ended by here because KBDYPhoneManagerBeginSearch() takes it too.
    if (first)
        KBDYPhoneManagerBeginSearch();
    return record;
}

void KBDYPhoneManagerRemoveDelegate(KBDYPhoneManagerDelegateRecord *record)
{
    bool last = false;
    {
        std::lock_guard lock(gMutex);
        if (!_gKBDYPhoneSharedPhoneManager)
            return;
        auto &list = _gKBDYPhoneSharedPhoneManager->delegates;
        // The pointer is only compared, not read, until it is found, so one the list does not hold
        // is left alone.
        auto it = std::find(list.begin(), list.end(), record);
        if (it == list.end())
            return;
        list.erase(it);
        last = list.empty();
    }
    delete record;
    if (last)
        KBDYPhoneManagerEndSearch();
}

std::vector<KBDYPhoneRef> KBDYPhoneManagerGetPhones()
{
    // The references are taken under the lock, so a disconnect cannot free a phone between listing
    // and retaining.
    std::lock_guard lock(gMutex);
    std::vector<KBDYPhoneRef> phones;
    if (_gKBDYPhoneSharedPhoneManager)
        for (KBDYPhoneRef phone : _gKBDYPhoneSharedPhoneManager->phones)
            phones.push_back(KBDYPhoneRetain(phone));
    return phones;
}

void KBDYPhoneManagerReleasePhoneList(std::vector<KBDYPhoneRef> &phones)
{
    for (KBDYPhoneRef phone : phones)
        KBDYPhoneRelease(phone);
    phones.clear();
}

int KBDYGetConnectedPhoneCount()
{
    std::lock_guard lock(gMutex);
    return _gKBDYPhoneSharedPhoneManager ? int(_gKBDYPhoneSharedPhoneManager->phones.size()) : -1;
}

KBDYPhoneRef KBDYPhoneManagerPhoneForDevice(AMDevice *device)
{
    std::lock_guard lock(gMutex);
    if (!_gKBDYPhoneSharedPhoneManager)
        return nullptr;
    for (KBDYPhoneRef phone : _gKBDYPhoneSharedPhoneManager->phones)
        if (phone->device == device)
            return phone;
    return nullptr;
}

KBDYPhoneRef KBDYPhoneManagerPhoneForInfo(const QVariantMap &) { return nullptr; }

void KBDYPhoneManagerDeviceConnected(AMDevice *device)
{
    KBDYPublicCall call;
    // One entry per device: a repeated connect event changes nothing and tells nobody.
    if (KBDYPhoneManagerPhoneForDevice(device))
        return;
    KBDYPhoneRef phone = KBDYPhoneWithDevice(device);
    if (!KBDYPhoneOpen(phone)) {
        std::fprintf(stderr, "Error: %s, Unable to open phone\n", __func__);
        KBDYPhoneRelease(phone);
        KBDY_FAIL(kModule, 0);
        return;
    }
    KBDYPhoneUpdateInformation(phone);
    KBDYPhoneClose(phone);
    const auto info = KBDYPhoneGetPhoneInformation(phone);
    const bool isPhone = info && info->value(KBDYPhoneClassKey).toString() == QLatin1String("iPhone");
    if (isPhone) {
        std::lock_guard lock(gMutex);
        // The lock was free during the open, so the manager may be gone; the phone then has no
        // owner and is released.
        if (!_gKBDYPhoneSharedPhoneManager) {
            KBDYPhoneRelease(phone);
            return;
        }
        // The reference from KBDYPhoneWithDevice() passes to the list, hence no release on this
        // path.
        _gKBDYPhoneSharedPhoneManager->phones.push_back(phone);
    } else {
        std::fprintf(stderr, "Error: %s, Unable to open phone, not an iPhone\n", __func__);
        KBDYPhoneRelease(phone);
        phone = nullptr;
    }
    for (const auto &d : delegatesCopy())
        if (d.connected)
            d.connected(d.context, phone);
}

void KBDYPhoneManagerDeviceDisconnected(AMDevice *device)
{
    // This extra reference keeps the phone alive through the callbacks. Other devices were never
    // listed, so their removal ends here without a callback.
    KBDYPhoneRef phone = KBDYPhoneRetain(KBDYPhoneManagerPhoneForDevice(device));
    if (!phone)
        return;
    for (const auto &d : delegatesCopy())
        if (d.removed)
            d.removed(d.context, phone);
    {
        // A callback may have changed the list, so it is searched again. Erasing gives up the
        // list's reference, the release at the end the one taken above: two references, two
        // releases.
        std::lock_guard lock(gMutex);
        if (_gKBDYPhoneSharedPhoneManager) {
            auto &list = _gKBDYPhoneSharedPhoneManager->phones;
            auto it = std::find(list.begin(), list.end(), phone);
            if (it != list.end()) {
                list.erase(it);
                KBDYPhoneRelease(phone);
            }
        }
    }
    KBDYPhoneRelease(phone);
}
