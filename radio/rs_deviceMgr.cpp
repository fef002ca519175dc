/*
 * Keeps the list of open receivers in step with what is plugged in, and tells whether an audio
 * device is such a receiver. The shared manager is built on first use; its constructor takes in
 * the receivers already present and then watches for changes. Arrivals become rs_device objects
 * and departures destroy them, with notifications posted when the list gains its first entry or
 * loses its last. Devices are closed when the application quits or the manager is destroyed.
 */
#include "rs_deviceMgr.h"

#include "AudioHardware.h"
#include "NotificationCenter.h"
#include "QVIdentity.h"

#include <QCoreApplication>

namespace {

std::unique_ptr<rs_deviceMgr> &sharedSlot()
{
    static std::unique_ptr<rs_deviceMgr> manager;
    return manager;
}

} // namespace

rs_deviceMgr *rs_deviceMgr::sharedManager()
{
    if (!sharedSlot()) {
        std::unique_ptr<RadioTransport> transport = createHidapiRadioTransport();
        if (!transport)
            qWarning("IOServiceMatching failed File %s Line %d", __FILE__, __LINE__);
        // A null transport still makes a manager, one with no devices, so the warning is not
        // repeated at each call.
        sharedSlot() = std::make_unique<rs_deviceMgr>(std::move(transport));
    }
    return sharedSlot().get();
}

rs_deviceMgr *rs_deviceMgr::installSharedManager(std::unique_ptr<RadioTransport> transport)
{
    // The old manager is destroyed first, which closes its receivers before the new one opens any.
    // With a null transport the slot stays empty, and the next sharedManager() call builds one on
    // the real transport.
    sharedSlot().reset();
    if (transport)
        sharedSlot() = std::make_unique<rs_deviceMgr>(std::move(transport));
    return sharedSlot().get();
}

rs_device *rs_deviceMgr::defaultDevice()
{
    return sharedManager()->deviceAtIndex(0);
}

bool rs_deviceMgr::isRadioSharkDevice(const QString &uid, const QString &name)
{
    // The UID is matched by its beginning and the name as a whole. The comparisons are
    // case-sensitive, hence both spellings.
    return uid.startsWith(QLatin1String("AppleUSBAudioEngine:Griffin Technology, Inc.:RadioSHARK")) ||
           uid.startsWith(QLatin1String("AppleUSBAudioEngine:Griffin Technology, Inc.:radioSHARK")) ||
           name == QLatin1String("RadioSHARK") || name == QLatin1String("radioSHARK");
}

bool rs_deviceMgr::isDeviceUIDRadioShark(const QString &uid)
{
    if (uid.isNull())
        return false;
    AudioDeviceID device = 0;
    // The default device's UID stands for whichever input is the default at the time of the call,
    // so the answer can change between calls.
    const OSStatus s = uid == QLatin1String(QV_DEFAULT_DEVICE_UID) ? plat::defaultInputDevice(device)
                                                               : plat::deviceForUID(uid, device);
    if (s != 0 || device == 0)
        return false;
    QString name;
    if (plat::deviceName(device, name) != 0)
        return false;
    // The USB identity settles it when it matches; if it cannot be read or differs, the UID and
    // name decide.
    uint16_t vendor = 0, product = 0;
    if (plat::deviceUSBIdentity(device, vendor, product) == 0 && vendor == kRadioVendorID && product == kRadioProductID)
        return true;
    return isRadioSharkDevice(uid, name);
}

rs_deviceMgr::rs_deviceMgr(std::unique_ptr<RadioTransport> transport) : mTransport(std::move(transport))
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
            // Looks in the slot instead of capturing this, because the manager that made the
            // connection may have been replaced by then.
            if (sharedSlot())
                sharedSlot()->shutdown();
        });
    matchDevices();
}

rs_deviceMgr::~rs_deviceMgr()
{
    // Runs before the members are destroyed, so the receivers are closed while the transport still
    // exists.
    shutdown();
}

void rs_deviceMgr::matchDevices()
{
    if (!mTransport)
        return;
    for (const RadioHIDInfo &info : mTransport->present())
        arrived(info);
    if (!mTransport->watch([this](const RadioHIDInfo &info) { arrived(info); },
                           [this](const QString &location) { removeDevice(location); }))
        qWarning("IOServiceAddMatchingNotification failed File %s Line %d - result %08x", __FILE__, __LINE__, unsigned(-1));
}

void rs_deviceMgr::arrived(const RadioHIDInfo &info)
{
    // A receiver reported twice (present at start and announced) is kept once.
    for (const auto &d : mDevices)
        if (d->locationID() == info.locationID)
            return;
    // Null for an unknown release or a failed open; the receiver is then left out of the list.
    if (std::unique_ptr<rs_device> device = rs_device::create(*mTransport, info))
        addDevice(std::move(device));
}

void rs_deviceMgr::addDevice(std::unique_ptr<rs_device> device)
{
    if (!device)
        return;
    // Added before the notice, so observers already find the device. A second receiver joins
    // without one.
    mDevices.push_back(std::move(device));
    if (mDevices.size() == 1)
        plat::NotificationCenter::defaultCenter().post(kRadioConnectNotification, this);
}

void rs_deviceMgr::removeDevice(const QString &locationID)
{
    for (auto it = mDevices.begin(); it != mDevices.end(); ++it) {
        if ((*it)->locationID() == locationID) {
            // Erasing destroys the device and closes its handle before observers are told. It also
            // invalidates the iterator, so the loop must end here. A location not in the list
            // changes nothing.
            mDevices.erase(it);
            if (mDevices.empty())
                plat::NotificationCenter::defaultCenter().post(kRadioDisconnectNotification, this);
            return;
        }
    }
}

void rs_deviceMgr::shutdown()
{
    // Closes the newest first and posts no disconnect notice. Once the list is empty, a further
    // call does nothing, so quitting and then destroying the manager is fine.
    while (!mDevices.empty())
        mDevices.pop_back();
}
