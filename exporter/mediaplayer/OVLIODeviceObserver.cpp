/*
 * Keeps a count of matching USB devices by listening to udev and counting afresh after each event.
 * The factory checks the names, opens the monitor, ties its descriptor to the Qt event loop and
 * takes the first count. Later the notifier calls drainMonitor, which calls _update for each
 * waiting event. Counting from the device list instead of adding and subtracting means that a
 * missed event cannot leave a lasting error.
 */
#include "OVLIODeviceObserver.h"

#include "NotificationCenter.h"

#include <QSocketNotifier>

#include <libudev.h>

namespace {

const QString kVendor = QStringLiteral("05ac");

QString text(const char *value)
{
    // udev returns null for a value that a device lacks; it becomes a null string, which the
    // callers test as empty.
    return value ? QString::fromUtf8(value) : QString();
}

} // namespace

QString OVLIODeviceObserver::productForServiceName(const QString &name)
{
    // Tested first, so a name with both words follows the iPhone rule. The match is
    // case-sensitive.
    if (name.contains(QLatin1String("iPhone")))
        return QStringLiteral("iPhone");
    if (name.contains(QLatin1String("iPod")))
        return QStringLiteral("iPod");
    return {};
}

bool OVLIODeviceObserver::serviceNameMatches(const QString &name, const QString &vendor, const QString &product)
{
    const QString wanted = productForServiceName(name);
    // The test for an empty rule is needed: contains() is true for an empty string, so a name
    // without a rule would match each device of the vendor.
    return !wanted.isEmpty() && vendor.compare(kVendor, Qt::CaseInsensitive) == 0 && product.contains(wanted);
}

std::shared_ptr<OVLIODeviceObserver> OVLIODeviceObserver::initWithIOServiceNames(const QStringList &names)
{
    // The constructor is private, which rules out make_shared. On the early returns below the
    // destructor releases whatever was opened so far.
    std::shared_ptr<OVLIODeviceObserver> observer(new OVLIODeviceObserver);
    for (const QString &name : names) {
        if (productForServiceName(name).isEmpty())
            return nullptr;
        observer->mMatches.append(name);
    }
    observer->mUdev = udev_new();
    if (!observer->mUdev)
        return nullptr;
    // "udev" delivers events after the udev rules have run, when properties such as ID_MODEL are
    // set. The filter is added before receiving starts, so other events never queue up.
    observer->mMonitor = udev_monitor_new_from_netlink(observer->mUdev, "udev");
    if (!observer->mMonitor ||
        udev_monitor_filter_add_match_subsystem_devtype(observer->mMonitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(observer->mMonitor) < 0)
        return nullptr;
    const int fd = udev_monitor_get_fd(observer->mMonitor);
    if (fd < 0)
        return nullptr;
    observer->mNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // A raw pointer, because a shared one would make the observer keep itself alive. The observer
    // owns the notifier, so the lambda does not outlive it.
    OVLIODeviceObserver *raw = observer.get();
    QObject::connect(observer->mNotifier.get(), &QSocketNotifier::activated, [raw] { raw->drainMonitor(); });
    // Counts after the monitor is on, so a device plugged in meanwhile is in the list or arrives
    // as an event. This posts if something is connected, before the caller holds the observer.
    observer->_update();
    return observer;
}

OVLIODeviceObserver::~OVLIODeviceObserver()
{
    // The notifier goes first: it watches a descriptor that belongs to the monitor.
    mNotifier.reset();
    if (mMonitor)
        udev_monitor_unref(mMonitor);
    if (mUdev)
        udev_unref(mUdev);
}

void OVLIODeviceObserver::drainMonitor()
{
    // Every event that is waiting is taken; one recount follows each.
    while (udev_device *device = udev_monitor_receive_device(mMonitor)) {
        // The strings are copied before the unref, which frees the memory they point to.
        const QString action = text(udev_device_get_action(device));
        const QString syspath = text(udev_device_get_syspath(device));
        udev_device_unref(device);
        _update(action == QLatin1String("remove") ? syspath : QString());
    }
}

void OVLIODeviceObserver::_update(const QString &removedSyspath)
{
    int32_t count = 0;
    udev_enumerate *e = udev_enumerate_new(mUdev);
    if (e && udev_enumerate_add_match_subsystem(e, "usb") >= 0 && udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            const char *path = udev_list_entry_get_name(entry);
            // A device being removed may still be listed. Without a removal the argument is a null
            // string, which equals no path.
            if (!path || text(path) == removedSyspath)
                continue;
            // Null when the device vanished after the scan.
            udev_device *device = udev_device_new_from_syspath(mUdev, path);
            if (!device)
                continue;
            // The usb subsystem also lists the interfaces of each device; counting them would
            // count a device several times.
            if (text(udev_device_get_devtype(device)) == QLatin1String("usb_device")) {
                const QString vendor = text(udev_device_get_sysattr_value(device, "idVendor"));
                QString product = text(udev_device_get_sysattr_value(device, "product"));
                if (product.isEmpty())
                    product = text(udev_device_get_property_value(device, "ID_MODEL"));
                for (const QString &name : mMatches)
                    count += serviceNameMatches(name, vendor, product) ? 1 : 0;
            }
            udev_device_unref(device);
        }
    }
    if (e)
        udev_enumerate_unref(e);
    const bool changed = count != mConnectedDevices;
    // Stored before posting, so a receiver that asks for the number gets the new one.
    mConnectedDevices = count;
    if (changed)
        plat::NotificationCenter::defaultCenter().post(OVLNumberOfDevicesDidChangeNotification, this);
}
