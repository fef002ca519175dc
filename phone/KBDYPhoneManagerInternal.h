#pragma once
// The process's phone manager: the connected phones and the clients told about them. Device
// events arrive on the main thread; a mutex guards the lists, which the sync thread reads too.
#include "KBDYPhoneInternal.h"

#include <vector>

// context, phone (null: a device that is not a phone). Main thread.
using KBDYPhoneManagerCallback = void (*)(void *context, KBDYPhoneRef phone);

struct KBDYPhoneManagerDelegateRecord {
    KBDYPhoneManagerCallback connected = nullptr;
    KBDYPhoneManagerCallback removed = nullptr;
    void *context = nullptr;
};

// Creates the manager once; always 1.
int KBDYPhoneManagerInit();
// Frees every delegate record and phone record, ends the search, then the manager.
void KBDYPhoneManagerShutdown();
// The first delegate starts the device search; the last one removed ends it. Main thread.
KBDYPhoneManagerDelegateRecord *KBDYPhoneManagerAddDelegate(void *context, KBDYPhoneManagerCallback connected,
                                                            KBDYPhoneManagerCallback removed);
void KBDYPhoneManagerRemoveDelegate(KBDYPhoneManagerDelegateRecord *record);
int KBDYPhoneManagerBeginSearch();
int KBDYPhoneManagerEndSearch();
// Retained copies of the phone list; give them back with KBDYPhoneManagerReleasePhoneList.
std::vector<KBDYPhoneRef> KBDYPhoneManagerGetPhones();
void KBDYPhoneManagerReleasePhoneList(std::vector<KBDYPhoneRef> &phones);
// -1 without a manager.
int KBDYGetConnectedPhoneCount();
// The listed phone of the device (not retained), or null.
KBDYPhoneRef KBDYPhoneManagerPhoneForDevice(AMDevice *device);
KBDYPhoneRef KBDYPhoneManagerPhoneForInfo(const QVariantMap &info);

// The device-event handlers. Main thread.
void KBDYPhoneManagerDeviceConnected(AMDevice *device);
void KBDYPhoneManagerDeviceDisconnected(AMDevice *device);
