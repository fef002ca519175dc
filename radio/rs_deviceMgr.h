#pragma once
// The process's radio receivers: found at start, followed as they are plugged in and out, closed
// when the application quits. "rs_connect" is posted when the first arrives and "rs_disconnect"
// when the last leaves (object: the manager). Main thread only.
#include "rs_device.h"

#include <QString>

#include <memory>
#include <vector>

inline const QString kRadioConnectNotification = QStringLiteral("rs_connect");
inline const QString kRadioDisconnectNotification = QStringLiteral("rs_disconnect");

class rs_deviceMgr {
public:
    // The one manager, made on first use over hidapi and libudev.
    static rs_deviceMgr *sharedManager();
    // Replaces the shared manager by one over the given transport (a simulated one in tests);
    // null transport: back to none until the next sharedManager().
    static rs_deviceMgr *installSharedManager(std::unique_ptr<RadioTransport> transport);
    // The first connected receiver; null when none.
    static rs_device *defaultDevice();
    // Whether the sound device with that UID ("Default Device": the default input) is the
    // receiver's audio side: by the server's USB identity of the device, its name or its UID.
    static bool isDeviceUIDRadioShark(const QString &uid);
    static bool isRadioSharkDevice(const QString &uid, const QString &name);

    explicit rs_deviceMgr(std::unique_ptr<RadioTransport> transport);
    ~rs_deviceMgr();
    rs_deviceMgr(const rs_deviceMgr &) = delete;
    rs_deviceMgr &operator=(const rs_deviceMgr &) = delete;

    void matchDevices();
    void addDevice(std::unique_ptr<rs_device> device);
    // Removes the first receiver at that location.
    void removeDevice(const QString &locationID);
    // Closes every receiver, last first.
    void shutdown();

    const std::vector<std::unique_ptr<rs_device>> &devices() const { return mDevices; }
    rs_device *deviceAtIndex(size_t index) const { return index < mDevices.size() ? mDevices[index].get() : nullptr; }
    bool deviceIsConnected() const { return !mDevices.empty(); }

private:
    void arrived(const RadioHIDInfo &info);

    std::unique_ptr<RadioTransport> mTransport;
    std::vector<std::unique_ptr<rs_device>> mDevices;
};
