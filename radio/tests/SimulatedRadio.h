/*
 * Lets a test play the hardware beneath the manager. The test and the SimulatedTransport share one
 * SimulatedBus: present() lists what is plugged, watch() leaves the manager's callbacks in the
 * bus, and plug() and unplug() call them directly, so the manager has reacted by the time they
 * return. Devices from open() write into the bus's report list and look up their location at each
 * read and write, so they fail as soon as the receiver is gone. Nothing here locks, so everything
 * belongs on one thread.
 */
#pragma once
// A simulated receiver bus: receivers plugged in and out by the test, every report written kept
// with its time, and HID failures on demand.
#include "RadioTransport.h"

#include <QByteArray>
#include <QList>

#include <chrono>
#include <map>
#include <memory>

struct SimulatedBus {
    struct Report {
        QString locationID;
        QByteArray bytes; // without the report identifier
        std::chrono::steady_clock::time_point at;
    };
    QList<Report> reports;
    // Ordered by location, so present() lists receivers by name and not in the order they were
    // plugged.
    std::map<QString, RadioHIDInfo> plugged;
    bool failOpen = false;
    bool failWrite = false;
    // Both callbacks are empty until watch() is called; receivers plugged before that are found
    // through present() alone.
    RadioTransport::Arrived arrived;
    RadioTransport::Left left;

    void plug(const QString &location, uint16_t version)
    {
        // The entry is stored before the callback runs, because open(), called from within it,
        // looks the location up.
        RadioHIDInfo info{location, "/dev/" + location, version};
        plugged[location] = info;
        if (arrived)
            arrived(info);
    }
    void unplug(const QString &location)
    {
        // Erased first, so reads and writes made during the callback already fail. The callback
        // runs for an unknown location as well.
        plugged.erase(location);
        if (left)
            left(location);
    }
    QList<QByteArray> bytesOf(const QString &location) const
    {
        QList<QByteArray> out;
        for (const Report &r : reports)
            if (r.locationID == location)
                out << r.bytes;
        return out;
    }
};

class SimulatedTransport : public RadioTransport {
public:
    explicit SimulatedTransport(std::shared_ptr<SimulatedBus> bus) : mBus(std::move(bus)) {}
    std::vector<RadioHIDInfo> present() override
    {
        std::vector<RadioHIDInfo> out;
        for (const auto &[k, v] : mBus->plugged)
            out.push_back(v);
        return out;
    }
    std::unique_ptr<RadioHIDDevice> open(const RadioHIDInfo &info) override
    {
        if (mBus->failOpen || !mBus->plugged.count(info.locationID))
            return nullptr;
        return std::make_unique<Device>(mBus, info.locationID);
    }
    bool watch(Arrived arrived, Left left) override
    {
        mBus->arrived = std::move(arrived);
        mBus->left = std::move(left);
        return true;
    }

private:
    class Device : public RadioHIDDevice {
    public:
        Device(std::shared_ptr<SimulatedBus> bus, QString location) : mBus(std::move(bus)), mLocation(std::move(location)) {}
        // The first byte is the report identifier, which must be 0 and is not kept: a write of 7
        // bytes stores 6 and returns 7. The length is tested before data[0] is read.
        int write(const uint8_t *data, size_t length) override
        {
            // An unplugged receiver fails like a hidraw node that has gone.
            if (mBus->failWrite || !mBus->plugged.count(mLocation) || length == 0 || data[0] != 0)
                return -1;
            mBus->reports.append({mLocation, QByteArray(reinterpret_cast<const char *>(data + 1), int(length - 1)),
                                  std::chrono::steady_clock::now()});
            return int(length);
        }
        // Answers at once with the same two bytes, cut to the buffer's size; the third argument is
        // ignored.
        int read(uint8_t *buffer, size_t size, int) override
        {
            if (!mBus->plugged.count(mLocation))
                return -1;
            const uint8_t report[] = {0x01, 0x02};
            const size_t n = std::min(size, sizeof report);
            memcpy(buffer, report, n);
            return int(n);
        }

    private:
        std::shared_ptr<SimulatedBus> mBus;
        QString mLocation;
    };
    std::shared_ptr<SimulatedBus> mBus;
};
