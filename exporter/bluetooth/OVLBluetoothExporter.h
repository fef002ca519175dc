#pragma once
// The exporter of a Bluetooth device: files go into a folder (or one file) of the device's OBEX
// file-transfer service, reached by the device address and shown by the device name. Addresses
// are kept as typed or chosen (six two-digit hexadecimal groups joined by "-" or ":"); the
// connection gets them in BlueZ's form.
#include "OVLPathExporter.h"

class OVLBluetoothExporter : public OVLPathExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLBluetoothExporter");
    static void registerClass();
    QString className() const override { return kClassName; }

    // A powered local adapter; the export bar enables its Bluetooth button with it.
    static bool bluetoothAvailable();
    // BlueZ's form of an address: upper case, groups joined by ":".
    static QString bluezAddress(const QString &address);

    bool initWithDictionary(const QVariantMap &dictionary, plat::Error *error = nullptr) override;
    // "name" and "address", each only when set.
    QVariantMap encodeAsDictionary() const override;
    bool isEqualToExporter(const OVLExporter &other) const override;

    QString address() const { return mDeviceAddress; }
    void setAddress(const QString &address) { mDeviceAddress = address; }
    QString name() const { return mDeviceName; }
    void setName(const QString &name) { mDeviceName = name; }
    // The name when set, else the address.
    QString nameOrAddress() const;

    // Adds "address" and "name".
    QVariant valueForKey(const QString &key) const override;
    bool setValueForKey(const QVariant &value, const QString &key) override;

    OVLServerConnection::Ptr _newConnection() const override;
    OVLExportDestination *destination() const override;
    // The name or address, then " - " and the last path component when a path is set.
    QString description() const override;
    QString longDescription() const override;
    // Also stops the OBEX operation in flight.
    void abort() override;
    // What the engine counted plus the bytes of the file in flight.
    uint64_t bytesSent() const override;

protected:
    void _connectBrowser() override;
    void copySettingsTo(OVLExporter &copy) const override;
    Ptr makeEmpty() const override { return OVLExporter::make<OVLBluetoothExporter>(); }

private:
    QString mDeviceAddress;
    QString mDeviceName;
};
