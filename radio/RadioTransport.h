#pragma once
// How the radio receivers are reached: the receivers present, opening one, and hot-plug notices.
// HidapiRadioTransport is the real one (hidraw through hidapi, a libudev monitor); tests use a
// simulated one. Main thread only.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// The receiver's USB identity.
inline constexpr uint16_t kRadioVendorID = 0x077D;
inline constexpr uint16_t kRadioProductID = 0x627A;

struct RadioHIDInfo {
    QString locationID; // the hidraw device's sysfs path: unique while it is plugged in
    QString path;       // what open() takes (the device node)
    uint16_t version = 0; // the USB device release (bcdDevice)
};

class RadioHIDDevice {
public:
    virtual ~RadioHIDDevice() = default;
    // data[0] is the report identifier. Bytes written, or -1.
    virtual int write(const uint8_t *data, size_t length) = 0;
    // One input report into buffer: bytes read, 0 on time-out, -1 on failure.
    virtual int read(uint8_t *buffer, size_t size, int timeoutMs) = 0;
};

class RadioTransport {
public:
    using Arrived = std::function<void(const RadioHIDInfo &)>;
    using Left = std::function<void(const QString &locationID)>;
    virtual ~RadioTransport() = default;
    // The receivers plugged in now (vendor and product matched).
    virtual std::vector<RadioHIDInfo> present() = 0;
    // Null when the device cannot be opened.
    virtual std::unique_ptr<RadioHIDDevice> open(const RadioHIDInfo &info) = 0;
    // Starts reporting receivers that arrive and leave (on the main thread); false when it cannot.
    virtual bool watch(Arrived arrived, Left left) = 0;
};

// hidapi on hidraw with a libudev monitor. Null when libudev cannot be used.
std::unique_ptr<RadioTransport> createHidapiRadioTransport();
