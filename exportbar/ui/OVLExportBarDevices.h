#pragma once
// What the export bar asks of the devices around it: how many portable players and phones are
// connected, and whether Bluetooth can send. By default two device observers count players and
// phones, and BlueZ answers for Bluetooth; tests install answers of their own. Whoever sees a count
// change posts OVLNumberOfDevicesDidChangeNotification (any object). Main thread.
#include "OVLIODeviceObserver.h"

class OVLExportBarDevices {
public:
    virtual ~OVLExportBarDevices() = default;
    virtual int numberOfPortablePlayers() const = 0;
    virtual int numberOfPhones() const = 0;
    virtual bool bluetoothAvailable() const = 0;

    // Not owned; null restores the observed answers.
    static void setShared(OVLExportBarDevices *devices);
    static OVLExportBarDevices &shared();
};
