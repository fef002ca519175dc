/*
 * Finds radio receivers among the hidraw devices that libudev knows and exchanges reports with
 * them through hidapi. The scan in present() and the "add" events of the monitor both pass through
 * receiverInfo(), so a receiver is described the same way whichever route finds it. Its sysfs path
 * is the key that ties a later "remove" event to it, and its device node is what open() hands to
 * hidapi. After watch() succeeds, a socket notifier on the monitor's descriptor drives receive(),
 * which calls the stored callbacks.
 */
#include "RadioTransport.h"

#include <QSocketNotifier>

#include <optional>

#include <hidapi/hidapi.h>
#include <libudev.h>

namespace {

// One overload for each libudev type, so that UdevPtr drops the reference it holds on every return
// path.
struct UdevDeleter {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_monitor *m) const { udev_monitor_unref(m); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// The receiver behind a hidraw device, or nothing when it is another device.
std::optional<RadioHIDInfo> receiverInfo(udev_device *hidraw)
{
    // The parent is borrowed: libudev ties its life to the hidraw device, so it must not be put in
    // a UdevPtr or unreferenced here.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
    const char *node = udev_device_get_devnode(hidraw);
    if (!usb || !node)
        return std::nullopt;
    const char *vendor = udev_device_get_sysattr_value(usb, "idVendor");
    const char *product = udev_device_get_sysattr_value(usb, "idProduct");
    const char *release = udev_device_get_sysattr_value(usb, "bcdDevice");
    bool okV = false, okP = false, okR = false;
    // sysfs gives the identifiers as hexadecimal text without a prefix: "077d" read in base 16 is
    // 0x077D. Text that does not parse is refused by its flag.
    if (!vendor || !product || QString::fromLatin1(vendor).toUShort(&okV, 16) != kRadioVendorID || !okV ||
        QString::fromLatin1(product).toUShort(&okP, 16) != kRadioProductID || !okP)
        return std::nullopt;
    RadioHIDInfo info;
    info.locationID = QString::fromLocal8Bit(udev_device_get_syspath(hidraw));
    info.path = QString::fromLocal8Bit(node);
    // A release of "0010" becomes 16. A missing or unreadable one becomes 0, which
    // rs_device::create() turns down.
    info.version = release ? QString::fromLatin1(release).toUShort(&okR, 16) : 0;
    return info;
}

// Owns the hidapi handle and closes it on destruction, so a handle must be given to one
// HidapiDevice.
class HidapiDevice : public RadioHIDDevice {
public:
    explicit HidapiDevice(hid_device *d) : mDevice(d) {}
    ~HidapiDevice() override { hid_close(mDevice); }
    int write(const uint8_t *data, size_t length) override { return hid_write(mDevice, data, length); }
    int read(uint8_t *buffer, size_t size, int timeoutMs) override
    {
        return hid_read_timeout(mDevice, buffer, size, timeoutMs);
    }

private:
    hid_device *mDevice;
};

class HidapiTransport : public RadioTransport {
public:
    explicit HidapiTransport(UdevPtr<udev> u) : mUdev(std::move(u)) { hid_init(); }
    ~HidapiTransport() override
    {
        // The notifier goes first because it watches the descriptor that belongs to the monitor.
        // hid_exit() comes last, when devices opened here must already be closed.
        mNotifier.reset();
        mMonitor.reset();
        hid_exit();
    }

    std::vector<RadioHIDInfo> present() override
    {
        std::vector<RadioHIDInfo> found;
        UdevPtr<udev_enumerate> e(udev_enumerate_new(mUdev.get()));
        if (!e || udev_enumerate_add_match_subsystem(e.get(), "hidraw") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
            return found;
        udev_list_entry *entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
        {
            // Null when the device was unplugged after the scan listed it; it is then passed over.
            UdevPtr<udev_device> d(udev_device_new_from_syspath(mUdev.get(), udev_list_entry_get_name(entry)));
            if (d)
                if (auto info = receiverInfo(d.get()))
                    found.push_back(*info);
        }
        return found;
    }

    std::unique_ptr<RadioHIDDevice> open(const RadioHIDInfo &info) override
    {
        hid_device *d = hid_open_path(info.path.toLocal8Bit().constData());
        return d ? std::make_unique<HidapiDevice>(d) : nullptr;
    }

    bool watch(Arrived arrived, Left left) override
    {
        mArrived = std::move(arrived);
        mLeft = std::move(left);
        // The "udev" source delivers an event after the udev rules have run, so the device node is
        // set up when the receiver is opened.
        mMonitor.reset(udev_monitor_new_from_netlink(mUdev.get(), "udev"));
        if (!mMonitor || udev_monitor_filter_add_match_subsystem_devtype(mMonitor.get(), "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(mMonitor.get()) < 0) {
            mMonitor.reset();
            return false;
        }
        mNotifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(mMonitor.get()), QSocketNotifier::Read);
        QObject::connect(mNotifier.get(), &QSocketNotifier::activated, mNotifier.get(), [this] { receive(); });
        return true;
    }

private:
    void receive()
    {
        // Takes one event for each activation; others still queued keep the descriptor readable
        // and activate the notifier again.
        UdevPtr<udev_device> d(udev_monitor_receive_device(mMonitor.get()));
        if (!d)
            return;
        const QString action = QString::fromLatin1(udev_device_get_action(d.get()));
        if (action == QLatin1String("add")) {
            if (auto info = receiverInfo(d.get()); info && mArrived)
                mArrived(*info);
        } else if (action == QLatin1String("remove") && mLeft) {
            // No identity check is made here, so the callback also hears of other hidraw devices
            // that leave and has to ignore paths it does not know.
            mLeft(QString::fromLocal8Bit(udev_device_get_syspath(d.get())));
        }
    }

    UdevPtr<udev> mUdev;
    UdevPtr<udev_monitor> mMonitor;
    std::unique_ptr<QSocketNotifier> mNotifier;
    Arrived mArrived;
    Left mLeft;
};

} // namespace

std::unique_ptr<RadioTransport> createHidapiRadioTransport()
{
    UdevPtr<udev> u(udev_new());
    if (!u)
        return nullptr;
    return std::make_unique<HidapiTransport>(std::move(u));
}
