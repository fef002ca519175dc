/*
 * Keeps two process-wide tables, each behind its own mutex: services, searched by class name, and
 * open connections, which map a number to a user client. Opening asks a service for a user client,
 * stores it and hands back its number. Later calls turn the number back into the client and
 * forward to it, until closing takes it out. Neither mutex is held here while a user client is
 * being made or called, so a slow one doesn't block the other connections.
 */
#include "IOService.h"
#include "AudioCaptureService.h"

#include <algorithm>
#include <map>

namespace plat {

int32_t IOUserClient::setProperties(const QVariantMap &)
{
    return kIOReturnUnsupported;
}

int32_t IOUserClient::callMethod(uint32_t, const uint64_t *, uint32_t, const void *, size_t,
                                 uint64_t *, uint32_t *, void *, size_t *)
{
    return kIOReturnUnsupported;
}

QVariant IOService::property(const QString &) const
{
    return {};
}

IORegistry::IORegistry()
{
    // No lock is needed: this runs inside the initialisation of the static in shared(), before
    // another thread can reach the object.
    mServices.push_back(std::make_shared<AudioCaptureService>(AudioCaptureService::Backend::Pulse));
}

IORegistry &IORegistry::shared()
{
    static IORegistry registry;
    return registry;
}

void IORegistry::registerService(std::shared_ptr<IOService> service)
{
    std::lock_guard lock(mMutex);
    mServices.push_back(std::move(service));
}

void IORegistry::unregisterService(const std::shared_ptr<IOService> &service)
{
    std::lock_guard lock(mMutex);
    // Compares pointers, not class names; a service that isn't registered leaves the list as it
    // was. Connections already open stay in their own table.
    mServices.erase(std::remove(mServices.begin(), mServices.end(), service), mServices.end());
}

void IORegistry::unregisterClass(const QString &className)
{
    std::lock_guard lock(mMutex);
    // className() runs under mMutex, which isn't recursive, so an implementation must not call
    // back into the registry.
    mServices.erase(std::remove_if(mServices.begin(), mServices.end(),
                                   [&](const auto &s) { return s->className() == className; }),
                    mServices.end());
}

std::vector<std::shared_ptr<IOService>> IORegistry::matching(const QString &className) const
{
    std::lock_guard lock(mMutex);
    // The result shares ownership, so a service found here outlives its unregistration for as long
    // as the caller keeps it.
    std::vector<std::shared_ptr<IOService>> out;
    for (const auto &s : mServices)
        if (s->className() == className)
            out.push_back(s);
    return out;
}

namespace {

struct ConnectionTable {
    std::mutex mutex;
    std::map<uint32_t, std::shared_ptr<IOUserClient>> clients;
    uint32_t next = 1;
};

ConnectionTable &connections()
{
    static ConnectionTable table;
    return table;
}

std::shared_ptr<IOUserClient> lookup(uint32_t connection)
{
    auto &t = connections();
    std::lock_guard lock(t.mutex);
    auto it = t.clients.find(connection);
    // Returns a shared owner, so a client closed by another thread during a call lives until that
    // call lets go of it.
    return it == t.clients.end() ? nullptr : it->second;
}

} // namespace

int32_t ioServiceOpen(const std::shared_ptr<IOService> &service, uint32_t type, uint32_t *connection)
{
    if (!connection)
        return kIOReturnBadArgument;
    *connection = 0;
    if (!service)
        return kIOReturnBadArgument;
    std::unique_ptr<IOUserClient> client;
    int32_t err = service->newUserClient(type, &client);
    if (err != kIOReturnSuccess)
        return err;
    if (!client)
        return kIOReturnError;
    auto &t = connections();
    std::lock_guard lock(t.mutex);
    uint32_t id = t.next++;
    // Keeps 0 free as the "no connection" value: after 4294967295 is handed out, next wraps to 0
    // and is set to 1.
    if (t.next == 0)
        t.next = 1;
    t.clients.emplace(id, std::shared_ptr<IOUserClient>(std::move(client)));
    *connection = id;
    return kIOReturnSuccess;
}

int32_t ioServiceClose(uint32_t connection)
{
    std::shared_ptr<IOUserClient> client;
    {
        auto &t = connections();
        std::lock_guard lock(t.mutex);
        auto it = t.clients.find(connection);
        if (it == t.clients.end())
            return kIOReturnNotOpen;
        // Once the entry is gone, a second close of the same number gets kIOReturnNotOpen.
        client = std::move(it->second);
        t.clients.erase(it);
    }
    client.reset(); // outside the table's lock: a service may take time to shut its writer down
    return kIOReturnSuccess;
}

int32_t ioConnectSetProperties(uint32_t connection, const QVariantMap &properties)
{
    auto client = lookup(connection);
    return client ? client->setProperties(properties) : kIOReturnNotOpen;
}

int32_t ioConnectCallMethod(uint32_t connection, uint32_t selector, const uint64_t *scalarIn,
                            uint32_t scalarInCount, const void *structIn, size_t structInSize,
                            uint64_t *scalarOut, uint32_t *scalarOutCount, void *structOut,
                            size_t *structOutSize)
{
    auto client = lookup(connection);
    if (!client)
        return kIOReturnNotOpen;
    return client->callMethod(selector, scalarIn, scalarInCount, structIn, structInSize, scalarOut,
                              scalarOutCount, structOut, structOutSize);
}

std::shared_ptr<IOUserClient> ioConnectionUserClient(uint32_t connection)
{
    return lookup(connection);
}

} // namespace plat
