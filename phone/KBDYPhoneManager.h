#pragma once
// The shared phone manager for clients: the connected phones as KBDYPhone objects, and the
// delegates told when one comes or goes. Delegates are not owned; remove one before it dies.
#include "KBDYPhone.h"
#include "KBDYPhoneManagerInternal.h"

#include <QList>

#include <memory>
#include <mutex>
#include <vector>

class KBDYPhoneManagerDelegate {
public:
    virtual ~KBDYPhoneManagerDelegate() = default;
    // phone is null for a device that is not a phone. Main thread.
    virtual void phoneConnected(const std::shared_ptr<KBDYPhone> &phone) { (void)phone; }
    virtual void phoneRemoved(const std::shared_ptr<KBDYPhone> &phone) { (void)phone; }
};

class KBDYPhoneManager {
public:
    // Made on first use (gKBDYPhoneManager). Any thread.
    static std::shared_ptr<KBDYPhoneManager> sharedManager();
    ~KBDYPhoneManager();
    KBDYPhoneManager(const KBDYPhoneManager &) = delete;
    KBDYPhoneManager &operator=(const KBDYPhoneManager &) = delete;

    // The first delegate starts the device search, removing the last ends it. Main thread.
    void addDelegate(KBDYPhoneManagerDelegate *delegate);
    void removeDelegate(KBDYPhoneManagerDelegate *delegate);
    QList<std::shared_ptr<KBDYPhone>> phones() const;
    // The first phone whose name equals the one in info.
    std::shared_ptr<KBDYPhone> phoneForInfo(const QVariantMap &info) const;
    // Drops every delegate, ends the search and lets go of the shared manager. Main thread.
    void shutdown();

private:
    KBDYPhoneManager();
    static void _phoneConnected(void *context, KBDYPhoneRef phone);
    static void _phoneRemoved(void *context, KBDYPhoneRef phone);
    void _beginPhoneSearch();
    void _endPhoneSearch();
    std::shared_ptr<KBDYPhone> _phoneForPhoneRef(KBDYPhoneRef phone) const;

    mutable std::mutex mMutex;
    std::vector<KBDYPhoneManagerDelegate *> _delegateList;
    QList<std::shared_ptr<KBDYPhone>> _connectedPhones;
    KBDYPhoneManagerDelegateRecord *_internalRef = nullptr;
    // After shutdown() the C manager may belong to a newer shared manager.
    bool mShutDown = false;
};

// The shared manager, or null before the first sharedManager() and after shutdown().
std::shared_ptr<KBDYPhoneManager> gKBDYPhoneManager();
