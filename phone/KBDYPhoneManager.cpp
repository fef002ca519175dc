/*
 * Turns the raw phone events of the C-style manager into KBDYPhone objects and passes them on to a
 * list of delegates. The first delegate registers one record with that manager, removing the last
 * withdraws it, and events return through static callbacks whose context is this object. mMutex
 * guards the delegate and phone lists and is let go before delegates are called, so they may call
 * back in. A separate mutex guards the shared pointer.
 */
#include "KBDYPhoneManager.h"

#include "KBDYDynel.h"

#include <algorithm>

namespace {

std::mutex gSharedMutex;
std::shared_ptr<KBDYPhoneManager> gShared;

} // namespace

std::shared_ptr<KBDYPhoneManager> gKBDYPhoneManager()
{
    std::lock_guard lock(gSharedMutex);
    return gShared;
}

std::shared_ptr<KBDYPhoneManager> KBDYPhoneManager::sharedManager()
{
    std::lock_guard lock(gSharedMutex);
    // The constructor is private, so std::make_shared cannot reach it.
    if (!gShared)
        gShared = std::shared_ptr<KBDYPhoneManager>(new KBDYPhoneManager);
    return gShared;
}

KBDYPhoneManager::KBDYPhoneManager() { KBDYPhoneManagerInit(); }

KBDYPhoneManager::~KBDYPhoneManager()
{
    _endPhoneSearch();
    if (!mShutDown)
        KBDYPhoneManagerShutdown();
}

void KBDYPhoneManager::addDelegate(KBDYPhoneManagerDelegate *delegate)
{
    KBDYPublicCall call;
    bool first;
    {
        std::lock_guard lock(mMutex);
        // A null or already listed delegate is ignored, so one removeDelegate() undoes repeated
        // adds.
        if (!delegate || std::find(_delegateList.begin(), _delegateList.end(), delegate) != _delegateList.end())
            return;
        first = _delegateList.empty();
        _delegateList.push_back(delegate);
    }
    if (first)
        _beginPhoneSearch();
}

void KBDYPhoneManager::removeDelegate(KBDYPhoneManagerDelegate *delegate)
{
    KBDYPublicCall call;
    bool last;
    {
        std::lock_guard lock(mMutex);
        auto it = std::find(_delegateList.begin(), _delegateList.end(), delegate);
        if (it == _delegateList.end())
            return;
        _delegateList.erase(it);
        last = _delegateList.empty();
    }
    if (last)
        _endPhoneSearch();
}

QList<std::shared_ptr<KBDYPhone>> KBDYPhoneManager::phones() const
{
    std::lock_guard lock(mMutex);
    return _connectedPhones;
}

std::shared_ptr<KBDYPhone> KBDYPhoneManager::phoneForInfo(const QVariantMap &info) const
{
    // Without a name in info this is an invalid QVariant, which equals that of a phone lacking a
    // name too.
    const QVariant name = info.value(KBDYPhoneNameKey);
    for (const auto &phone : phones())
        if (phone->phoneInformation().value(KBDYPhoneNameKey) == name)
            return phone;
    return nullptr;
}

void KBDYPhoneManager::shutdown()
{
    KBDYPublicCall call;
    {
        std::lock_guard lock(mMutex);
        _delegateList.clear();
    }
    // Runs outside mMutex, which _endPhoneSearch() locks itself and which is not recursive.
    _endPhoneSearch();
    {
        std::lock_guard lock(mMutex);
        _connectedPhones.clear();
        mShutDown = true;
    }
    KBDYPhoneManagerShutdown();
    std::lock_guard lock(gSharedMutex);
    // A newer manager may have taken the place, and that one must stay.
    if (gShared.get() == this)
        gShared.reset();
}

void KBDYPhoneManager::_beginPhoneSearch()
{
    KBDYPhoneManagerInit();
    auto *record = KBDYPhoneManagerAddDelegate(this, &KBDYPhoneManager::_phoneConnected, &KBDYPhoneManager::_phoneRemoved);
    std::lock_guard lock(mMutex);
    _internalRef = record;
}

void KBDYPhoneManager::_endPhoneSearch()
{
    KBDYPhoneManagerDelegateRecord *record;
    {
        // Taking the pointer and nulling it in one step means a record is handed back once, even
        // when the destructor runs after shutdown().
        std::lock_guard lock(mMutex);
        record = _internalRef;
        _internalRef = nullptr;
    }
    if (record)
        KBDYPhoneManagerRemoveDelegate(record);
}

std::shared_ptr<KBDYPhone> KBDYPhoneManager::_phoneForPhoneRef(KBDYPhoneRef phone) const
{
    std::lock_guard lock(mMutex);
    for (const auto &p : _connectedPhones)
        if (p->_phoneRef() == phone)
            return p;
    return nullptr;
}

void KBDYPhoneManager::_phoneConnected(void *context, KBDYPhoneRef phone)
{
    auto *self = static_cast<KBDYPhoneManager *>(context);
    std::shared_ptr<KBDYPhone> object = KBDYPhone::_phoneWithPhoneRef(phone);
    std::vector<KBDYPhoneManagerDelegate *> delegates;
    {
        std::lock_guard lock(self->mMutex);
        // A null object is not listed, yet the delegates below still hear of it.
        if (object)
            self->_connectedPhones.append(object);
        delegates = self->_delegateList;
    }
    for (auto *delegate : delegates)
        delegate->phoneConnected(object);
}

void KBDYPhoneManager::_phoneRemoved(void *context, KBDYPhoneRef phone)
{
    auto *self = static_cast<KBDYPhoneManager *>(context);
    std::shared_ptr<KBDYPhone> object = self->_phoneForPhoneRef(phone);
    if (!object)
        return;
    std::vector<KBDYPhoneManagerDelegate *> delegates;
    {
        std::lock_guard lock(self->mMutex);
        delegates = self->_delegateList;
    }
    for (auto *delegate : delegates)
        delegate->phoneRemoved(object);
    // Delegates were told first, so during phoneRemoved() the phone is still in phones().
    std::lock_guard lock(self->mMutex);
    self->_connectedPhones.removeAll(object);
}
