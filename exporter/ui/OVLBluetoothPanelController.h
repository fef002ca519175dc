#pragma once
// The Bluetooth destination's controller: while the panel is open the Bluetooth thread looks for
// devices around, which fill the device menu; the first one found, a chosen one or a typed address
// becomes the exporter's device, and the remote folder browser connects to it. Discovery pauses
// while the browser is connected. Main thread.
#include "OVLRemotePanelController.h"

#include <QMap>

class QComboBox;
class QLineEdit;

class OVLBluetoothPanelController : public OVLRemotePanelController {
    Q_OBJECT
public:
    OVLBluetoothPanelController();
    ~OVLBluetoothPanelController() override;

    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size, bool isMove) override;
    OVLExporter::Ptr runModalWithFiles(const QStringList &names, int64_t size,
                                       const OVLExporter::Ptr &exporter) override;

    // Looks the exporter's device up; one that BlueZ does not know beeps and stays out of the menu.
    void didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically) override;
    void browserDidConnect() override;
    void browserDidDisconnect() override;

    struct Device {
        QString address, name;
        QString nameOrAddress() const { return name.isEmpty() ? address : name; }
    };
    // From the inquiry; the first device of the panel becomes the exporter's.
    void deviceInquiryFoundDevice(const QString &address, const QString &name);
    // The device of the selected menu item becomes the exporter's; its path goes.
    void selectedDeviceChanged();
    // By name or address, case-insensitively.
    QList<Device> _sortedDeviceList() const;
    void _layoutDeviceMenu();

    // The sheet for typing an address; its OK uses the address like a chosen device.
    void enterAddress();
    void enterAddressOK();
    void enterAddressCancel();
    QString manualAddress() const { return mManualAddress; }
    void setManualAddress(const QString &address) { mManualAddress = address; }

    QComboBox *devicesPopUp() const { return mDevicesPopUp; }
    QPushButton *enterAddressButton() const { return mEnterAddressButton; }
    QDialog *enterAddressSheet() const { return mEnterAddressSheet; }
    QLineEdit *manualAddressField() const { return mManualAddressField; }
    bool inquiryRunning() const { return mInquiryRunning; }

protected:
    QString freshClassName() const override;
    void prepareFreshExporter() override;
    bool validateBeforeConnect() override;

private:
    void startInquiry();
    void stopInquiry();
    void enterAddressSheetDidEnd(int code);
    // Adds the device (a known name is kept) and makes it the exporter's.
    void useDevice(const Device &device);
    // Asks BlueZ for the device on the Bluetooth thread; done gets it on the main thread.
    void lookUpDevice(const QString &address, std::function<void(bool found, const Device &device)> done);
    OVLExporter::Ptr finishRun(OVLExporter::Ptr result);

    QComboBox *mDevicesPopUp;
    QPushButton *mEnterAddressButton;
    QPointer<QDialog> mEnterAddressSheet;
    QLineEdit *mManualAddressField;
    QString mManualAddress;
    // By BlueZ's form of the address.
    QMap<QString, Device> mAvailableDevices;
    bool mRunning = false;
    bool mInquiryRunning = false;
    // Lookups of a loaded exporter's device under way: its device, not the first one found,
    // is the panel's then.
    int mLookupsPending = 0;
};

// Registers the exporter class and the destination's panel.
void OVLRegisterBluetoothDestination();
