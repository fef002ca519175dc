#pragma once
// What the export bar asks of the devices around it: how many portable players and phones are
// connected, and whether Bluetooth can send. The program installs the real answers where it has
// them; without any, no player, no phone and no Bluetooth. Whoever sees a count change posts
// OVLNumberOfDevicesDidChangeNotification (any object). Main thread.
#include <QString>

inline const QString OVLNumberOfDevicesDidChangeNotification = QStringLiteral("OVLNumberOfDevicesDidChangeNotification");

class OVLExportBarDevices {
public:
    virtual ~OVLExportBarDevices() = default;
    virtual int numberOfPortablePlayers() const = 0;
    virtual int numberOfPhones() const = 0;
    virtual bool bluetoothAvailable() const = 0;

    // Not owned; null restores the answers of none.
    static void setShared(OVLExportBarDevices *devices);
    static OVLExportBarDevices &shared();
};
