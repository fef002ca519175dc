#pragma once
// Counts connected devices by service name and posts OVLNumberOfDevicesDidChangeNotification
// (object: the observer) on the main thread when the count changes. A service name is a rule on
// USB devices of the player maker (vendor 05ac): names with "iPhone" match products named
// iPhone, names with "iPod" products named iPod. The count is the sum over the names, so a
// device that two names match counts twice. Devices come and go through a udev monitor on the
// main loop. Main thread.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QSocketNotifier;
struct udev;
struct udev_monitor;

inline const QString OVLNumberOfDevicesDidChangeNotification = QStringLiteral("OVLNumberOfDevicesDidChangeNotification");

class OVLIODeviceObserver {
public:
    // Null when a name has no rule or udev cannot be watched.
    static std::shared_ptr<OVLIODeviceObserver> initWithIOServiceNames(const QStringList &names);
    ~OVLIODeviceObserver();
    OVLIODeviceObserver(const OVLIODeviceObserver &) = delete;
    OVLIODeviceObserver &operator=(const OVLIODeviceObserver &) = delete;

    int32_t numberOfConnectedDevices() const { return mConnectedDevices; }
    // Counts again; posts when the count changed. A device being removed is left out.
    void _update(const QString &removedSyspath = QString());

    // The product text a name's rule looks for; empty for a name without a rule.
    static QString productForServiceName(const QString &name);
    // Whether a USB device of this vendor and product matches the name's rule.
    static bool serviceNameMatches(const QString &name, const QString &vendor, const QString &product);

private:
    OVLIODeviceObserver() = default;
    void drainMonitor();

    int32_t mConnectedDevices = 0;
    udev *mUdev = nullptr;
    udev_monitor *mMonitor = nullptr;
    std::unique_ptr<QSocketNotifier> mNotifier;
    QStringList mMatches;
};
