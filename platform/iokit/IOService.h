#pragma once
// A small service registry in the manner of a kernel service registry, for user-space services:
// services register under a class name with registry properties; clients find them by class name,
// open connections, set properties and call numbered selectors. Memory that a service fills is
// allocated by the client and handed over by address (the services run in this process).
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

// Statuses of the registry and of services (the kernel's IOReturn values).
enum : int32_t {
    kIOReturnSuccess = 0,
    kIOReturnError = int32_t(0xE00002BC),
    kIOReturnNoMemory = int32_t(0xE00002BD),
    kIOReturnBadArgument = int32_t(0xE00002C2),
    kIOReturnUnsupported = int32_t(0xE00002C7),
    kIOReturnNotOpen = int32_t(0xE00002CD),
    kIOReturnNotFound = int32_t(0xE00002F0),
};

// One open connection's server side. Calls arrive on the client's thread, one at a time per
// connection; a user client is destroyed by ioServiceClose (after its last call returned).
class IOUserClient {
public:
    virtual ~IOUserClient() = default;
    virtual int32_t setProperties(const QVariantMap &properties);
    // scalarOutCount and structOutSize: capacity in, used out. Unknown selectors: unsupported.
    virtual int32_t callMethod(uint32_t selector, const uint64_t *scalarIn, uint32_t scalarInCount,
                               const void *structIn, size_t structInSize, uint64_t *scalarOut,
                               uint32_t *scalarOutCount, void *structOut, size_t *structOutSize);
};

class IOService {
public:
    virtual ~IOService() = default;
    virtual QString className() const = 0;
    // A registry property; an invalid QVariant when absent.
    virtual QVariant property(const QString &key) const;
    virtual int32_t newUserClient(uint32_t type, std::unique_ptr<IOUserClient> *out) = 0;
};

class IORegistry {
public:
    // The process's registry; the built-in services (the audio capture service) are registered
    // on first use.
    static IORegistry &shared();

    void registerService(std::shared_ptr<IOService> service);
    void unregisterService(const std::shared_ptr<IOService> &service);
    // Removes every service of that class (tests replace the built-in services this way).
    void unregisterClass(const QString &className);
    // Services of that class in registration order.
    std::vector<std::shared_ptr<IOService>> matching(const QString &className) const;

private:
    IORegistry();
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<IOService>> mServices;
};

// Connections are numbered from 1; 0 is never a connection. Any thread but a real-time one.
int32_t ioServiceOpen(const std::shared_ptr<IOService> &service, uint32_t type, uint32_t *connection);
int32_t ioServiceClose(uint32_t connection);
int32_t ioConnectSetProperties(uint32_t connection, const QVariantMap &properties);
int32_t ioConnectCallMethod(uint32_t connection, uint32_t selector, const uint64_t *scalarIn,
                            uint32_t scalarInCount, const void *structIn, size_t structInSize,
                            uint64_t *scalarOut, uint32_t *scalarOutCount, void *structOut,
                            size_t *structOutSize);
inline int32_t ioConnectCallScalarMethod(uint32_t connection, uint32_t selector,
                                         const uint64_t *in, uint32_t inCount, uint64_t *out,
                                         uint32_t *outCount)
{
    return ioConnectCallMethod(connection, selector, in, inCount, nullptr, 0, out, outCount,
                               nullptr, nullptr);
}
// The user client behind a connection (null when none); for the service's own tests.
std::shared_ptr<IOUserClient> ioConnectionUserClient(uint32_t connection);

} // namespace plat
