/*
 * Lets the user pick a Bluetooth device, from a list that an inquiry fills while the panel is open
 * or by typing an address, and writes the choice into the current OVLBluetoothExporter. Inquiry
 * reports, loaded exporters and typed addresses all end up in mAvailableDevices, keyed by
 * bluezAddress(), so one device has one entry however its address is written. Each modal run is
 * bracketed by startInquiry() and finishRun(). Lookups run through the shared proxy's post() and
 * normally answer later, so their callbacks check again what the panel is doing.
 */
#include "OVLBluetoothPanelController.h"

#include "OVLBluetoothAddressFormatter.h"
#include "OVLBluetoothConnection.h"
#include "OVLBluetoothExporter.h"
#include "OVLExporterProxy.h"
#include "OVLSummaryView.h"

#include "LocalizedString.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString loc(const char *key)
{
    return plat::localizedString(QString::fromUtf8(key), QStringLiteral("OVLExporter"));
}

std::shared_ptr<OVLBluetoothExporter> bluetoothExporter(const OVLExporterProxy *proxy)
{
    // Null when the proxy holds an exporter of another class; the callers test for it.
    return std::dynamic_pointer_cast<OVLBluetoothExporter>(proxy->content());
}

} // namespace

void OVLRegisterBluetoothDestination()
{
    OVLBluetoothExporter::registerClass();
    OVLExportPanel::registerControllerFactory(OVLExportDestination::bluetoothDestination(),
                                              [] { return std::make_unique<OVLBluetoothPanelController>(); });
}

OVLBluetoothPanelController::OVLBluetoothPanelController()
    : OVLRemotePanelController(OVLExportDestination::bluetoothDestination(), QStringLiteral("Bluetooth Panel"),
                               loc("Move to Bluetooth Device..."), loc("Send to Bluetooth Device..."))
{
    mSaveButtonTitle = loc("Send");
    auto *row = new QWidget(mSettingsAndBrowserGroup);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    mDevicesPopUp = new QComboBox(row);
    mDevicesPopUp->setObjectName(QStringLiteral("mDevicesPopUp"));
    // Ties the width to the 24 characters below instead of the contents, so the row does not shift
    // as devices are found.
    mDevicesPopUp->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mDevicesPopUp->setMinimumContentsLength(24);
    mDevicesPopUp->setPlaceholderText(loc("Looking for devices..."));
    rowLayout->addWidget(mDevicesPopUp, 1);
    mEnterAddressButton = new QPushButton(loc("Enter Address..."), row);
    mEnterAddressButton->setObjectName(QStringLiteral("mEnterAddressButton"));
    rowLayout->addWidget(mEnterAddressButton);
    settingsForm()->addRow(loc("Device:"), row);
    // activated comes from the user's choice, not from setCurrentIndex(); code that selects an
    // entry itself has to call selectedDeviceChanged() too.
    connect(mDevicesPopUp, &QComboBox::activated, this, [this] { selectedDeviceChanged(); });
    connect(mEnterAddressButton, &QPushButton::clicked, this, &OVLBluetoothPanelController::enterAddress);

    mEnterAddressSheet = new QDialog(mExportPanel);
    mEnterAddressSheet->setObjectName(QStringLiteral("mEnterAddressSheet"));
    mEnterAddressSheet->setWindowModality(Qt::WindowModal);
    mEnterAddressSheet->setWindowTitle(loc("Enter Address"));
    auto *sheet = new QVBoxLayout(mEnterAddressSheet);
    sheet->addWidget(new QLabel(loc("Bluetooth address of the device:"), mEnterAddressSheet));
    mManualAddressField = new QLineEdit(mEnterAddressSheet);
    mManualAddressField->setObjectName(QStringLiteral("mManualAddressField"));
    mManualAddressField->setPlaceholderText(QStringLiteral("00-11-22-33-44-55"));
    mManualAddressField->setValidator(new OVLBluetoothAddressFormatter(mManualAddressField));
    sheet->addWidget(mManualAddressField);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, mEnterAddressSheet);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("mEnterAddressOKButton"));
    // The field starts empty and textChanged has not fired yet, so the button must start disabled.
    ok->setEnabled(false);
    sheet->addWidget(buttons);
    // Only a whole address names a device.
    connect(mManualAddressField, &QLineEdit::textChanged, ok,
            [this, ok] { ok->setEnabled(mManualAddressField->hasAcceptableInput()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &OVLBluetoothPanelController::enterAddressOK);
    connect(buttons, &QDialogButtonBox::rejected, this, &OVLBluetoothPanelController::enterAddressCancel);
    // OK and Cancel both end in done(), so the one handler sees either outcome and tells them
    // apart by the code.
    connect(mEnterAddressSheet, &QDialog::finished, this, &OVLBluetoothPanelController::enterAddressSheetDidEnd);
}

OVLBluetoothPanelController::~OVLBluetoothPanelController()
{
    // The proxy is shared. After a finished run the flag is off, and the destructor leaves alone a
    // delegate that another panel may have set since.
    if (mInquiryRunning)
        stopInquiry();
}

QString OVLBluetoothPanelController::freshClassName() const { return OVLBluetoothExporter::kClassName; }

void OVLBluetoothPanelController::prepareFreshExporter()
{
    const auto exporter = bluetoothExporter(mExporterProxy);
    // A connection needs an address, so the button stays off until the exporter has one.
    mBrowserController->connectButton()->setEnabled(exporter && !exporter->address().isEmpty());
    _layoutDeviceMenu();
}

bool OVLBluetoothPanelController::validateBeforeConnect()
{
    const auto exporter = bluetoothExporter(mExporterProxy);
    if (!exporter || exporter->address().isEmpty()) {
        QApplication::beep();
        return false;
    }
    return true;
}

OVLExporter::Ptr OVLBluetoothPanelController::runModalWithFiles(const QStringList &names, int64_t size, bool isMove)
{
    // Comes before the base class call because that one returns only when the panel has closed.
    startInquiry();
    return finishRun(OVLRemotePanelController::runModalWithFiles(names, size, isMove));
}

OVLExporter::Ptr OVLBluetoothPanelController::runModalWithFiles(const QStringList &names, int64_t size,
                                                                const OVLExporter::Ptr &exporter)
{
    startInquiry();
    return finishRun(OVLRemotePanelController::runModalWithFiles(names, size, exporter));
}

OVLExporter::Ptr OVLBluetoothPanelController::finishRun(OVLExporter::Ptr result)
{
    // The panel has closed: nothing more is looked for, and no queued report reaches it.
    stopInquiry();
    if (mEnterAddressSheet)
        mEnterAddressSheet->hide();
    return result;
}

void OVLBluetoothPanelController::startInquiry()
{
    // Two flags with different spans: mRunning holds for the whole run and lets reports through,
    // while mInquiryRunning follows the search itself, which pauses while the browser is
    // connected.
    mRunning = true;
    mInquiryRunning = true;
    QPointer<OVLBluetoothPanelController> self(this);
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    // The delegate sits in the shared proxy, not in this object, so it holds a guarded pointer
    // instead of a bare this.
    proxy->setDelegate([self](const QString &address, const QString &name) {
        if (self && self->mRunning)
            self->deviceInquiryFoundDevice(address, name);
    });
    proxy->startDeviceInquiry();
}

void OVLBluetoothPanelController::stopInquiry()
{
    // The flag falls before the proxy is told to stop, so a report that still arrives meanwhile is
    // dropped by the delegate.
    mRunning = false;
    mInquiryRunning = false;
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    proxy->stopDeviceInquiry();
    proxy->setDelegate({});
}

void OVLBluetoothPanelController::lookUpDevice(const QString &address,
                                               std::function<void(bool found, const Device &device)> done)
{
    // The guarded pointer is tested just before done runs, so callers may capture a bare this in
    // done: it is not called once the controller is gone.
    QPointer<OVLBluetoothPanelController> self(this);
    OVLBluetoothProxy *proxy = OVLBluetoothProxy::shared();
    const QString bluez = OVLBluetoothExporter::bluezAddress(address);
    const bool posted = proxy->post([proxy, bluez, self, done] {
        OVLBluetoothProxy::Device found;
        const bool known = proxy->getBluetoothDevice(bluez, &found) == 0;
        const Device device{found.address, found.name};
        // Brings the answer back to the application object's thread. qApp is the context because
        // this controller may be destroyed before the lookup ends.
        QMetaObject::invokeMethod(
            qApp,
            [self, done, known, device] {
                if (self)
                    done(known, device);
            },
            Qt::QueuedConnection);
    });
    // Here done runs at once, before lookUpDevice() returns, so callers must have their state
    // ready before they call.
    if (!posted)
        done(false, Device{});
}

void OVLBluetoothPanelController::didLoadExporter(const OVLExporter::Ptr &exporter, bool programatically)
{
    const auto bluetooth = std::dynamic_pointer_cast<OVLBluetoothExporter>(exporter);
    if (!bluetooth || bluetooth->address().isEmpty())
        return;
    // Raised before the call, as done may run inside it. While the count is above zero,
    // deviceInquiryFoundDevice() does not select the first device it hears of, which would
    // overwrite the address just loaded.
    ++mLookupsPending;
    lookUpDevice(bluetooth->address(), [this, bluetooth, programatically](bool found, const Device &device) {
        --mLookupsPending;
        // The panel may have moved on to another exporter meanwhile.
        if (mExporterProxy->content() != bluetooth)
            return;
        if (!found) {
            QApplication::beep();
            return;
        }
        mAvailableDevices.insert(OVLBluetoothExporter::bluezAddress(device.address), device);
        mDevicesPopUp->setEnabled(!mBrowserController->isConnected());
        mBrowserController->connectButton()->setEnabled(true);
        // An exporter loaded by the user's action connects straight away if the browser is idle;
        // one loaded by code waits for the button.
        if (!programatically && mBrowserController->isIdle())
            mBrowserController->connectToServer();
        _layoutDeviceMenu();
    });
    // The button does not wait for the lookup, since validateBeforeConnect() asks for no more than
    // an address.
    mBrowserController->connectButton()->setEnabled(true);
}

void OVLBluetoothPanelController::deviceInquiryFoundDevice(const QString &address, const QString &name)
{
    const QString key = OVLBluetoothExporter::bluezAddress(address);
    // Must be worked out before the [] below, which adds the entry and would make the list look
    // non-empty.
    const bool first = mAvailableDevices.isEmpty() && mLookupsPending == 0;
    Device &device = mAvailableDevices[key];
    device.address = address;
    // A report without a name keeps the name from an earlier one.
    if (!name.isEmpty())
        device.name = name;
    if (first) {
        QPointer<OVLBluetoothPanelController> self(this);
        // Waits for the next turn of the event loop, when the menu laid out below has a current
        // entry for selectedDeviceChanged() to read. The checks are made then because the panel
        // may have closed or connected in between; connecting disables the pop-up.
        QTimer::singleShot(0, this, [self] {
            if (self && self->mRunning && self->mDevicesPopUp->isEnabled())
                self->selectedDeviceChanged();
        });
    }
    _layoutDeviceMenu();
}

QList<OVLBluetoothPanelController::Device> OVLBluetoothPanelController::_sortedDeviceList() const
{
    QList<Device> devices = mAvailableDevices.values();
    // Case is ignored, so "tv" and "TV" tie, and the stable sort leaves tied devices in the order
    // they came from the container.
    std::stable_sort(devices.begin(), devices.end(), [](const Device &a, const Device &b) {
        return QString::compare(a.nameOrAddress(), b.nameOrAddress(), Qt::CaseInsensitive) < 0;
    });
    return devices;
}

void OVLBluetoothPanelController::_layoutDeviceMenu()
{
    // The menu is rebuilt from nothing; blocking its signals keeps the passing index changes from
    // being reported as choices.
    const QSignalBlocker block(mDevicesPopUp);
    mDevicesPopUp->clear();
    const auto exporter = bluetoothExporter(mExporterProxy);
    const QString current = exporter ? OVLBluetoothExporter::bluezAddress(exporter->address()) : QString();
    int selected = -1;
    for (const Device &device : _sortedDeviceList()) {
        mDevicesPopUp->addItem(device.nameOrAddress(), device.address);
        // Compared in bluezAddress() form, because the item data keeps the address as it was
        // reported or typed.
        if (!current.isEmpty() && OVLBluetoothExporter::bluezAddress(device.address) == current)
            selected = mDevicesPopUp->count() - 1;
    }
    // The exporter's own device wins, then the first entry, then -1 for an empty list, which shows
    // the placeholder. This moves the menu only; the exporter changes in selectedDeviceChanged().
    mDevicesPopUp->setCurrentIndex(selected >= 0 ? selected : (mDevicesPopUp->count() > 0 ? 0 : -1));
}

void OVLBluetoothPanelController::selectedDeviceChanged()
{
    const QString address = mDevicesPopUp->currentData().toString();
    const auto exporter = bluetoothExporter(mExporterProxy);
    if (address.isEmpty() || !exporter)
        return;
    const Device device = mAvailableDevices.value(OVLBluetoothExporter::bluezAddress(address));
    exporter->setAddress(device.address);
    exporter->setName(device.name);
    // A path belongs to the device it was browsed on, so it is dropped with the old choice; the
    // proxy is told once both path values are set.
    exporter->setPath(QString());
    exporter->setPathIsDir(false);
    mExporterProxy->notePathChanged();
    mBrowserController->connectButton()->setEnabled(true);
    mDevicesPopUp->setEnabled(true);
}

void OVLBluetoothPanelController::useDevice(const Device &device)
{
    const QString key = OVLBluetoothExporter::bluezAddress(device.address);
    Device &kept = mAvailableDevices[key];
    // The given spelling replaces the kept one. The layout then puts that same spelling into the
    // item data, which is what lets findData() below match it.
    kept.address = device.address;
    if (!device.name.isEmpty())
        kept.name = device.name;
    _layoutDeviceMenu();
    const int index = mDevicesPopUp->findData(device.address);
    if (index >= 0)
        mDevicesPopUp->setCurrentIndex(index);
    // Needed because setCurrentIndex() does not emit activated; without it the menu would show the
    // device but the exporter would keep the old one.
    selectedDeviceChanged();
}

void OVLBluetoothPanelController::browserDidConnect()
{
    // The device must not change under an open connection, so both ways of choosing one are closed
    // until browserDidDisconnect().
    mDevicesPopUp->setEnabled(false);
    mEnterAddressButton->setEnabled(false);
    mPathView->hide();
    // mRunning and the delegate stay as they are, which lets browserDidDisconnect() take up the
    // search again.
    if (mInquiryRunning) {
        mInquiryRunning = false;
        OVLBluetoothProxy::shared()->stopDeviceInquiry();
    }
}

void OVLBluetoothPanelController::browserDidDisconnect()
{
    OVLRemotePanelController::browserDidDisconnect();
    mDevicesPopUp->setEnabled(true);
    mEnterAddressButton->setEnabled(true);
    // Resumes only while the panel stays open: a disconnection that is part of closing must not
    // start a new search. The delegate set by startInquiry() is still in place.
    if (mRunning && !mDialogWillFinish && !mInquiryRunning) {
        mInquiryRunning = true;
        OVLBluetoothProxy::shared()->startDeviceInquiry();
    }
}

void OVLBluetoothPanelController::enterAddress()
{
    mManualAddressField->clear();
    mEnterAddressSheet->open();
}

void OVLBluetoothPanelController::enterAddressOK()
{
    // Copied before done(), whose finished signal leads to enterAddressSheetDidEnd(), where the
    // field is cleared.
    mManualAddress = mManualAddressField->text();
    mEnterAddressSheet->done(1);
}

void OVLBluetoothPanelController::enterAddressCancel() { mEnterAddressSheet->done(0); }

void OVLBluetoothPanelController::enterAddressSheetDidEnd(int code)
{
    mManualAddressField->clear();
    mEnterAddressSheet->hide();
    // Cancel leaves mManualAddress from an earlier entry untouched, so the code, not the text,
    // must decide whether to go on.
    if (code != 1 || mManualAddress.isEmpty())
        return;
    // A typed address is used like a chosen device, with the name BlueZ knows for it if any; one
    // it does not know fails when the browser connects, saying so.
    const QString typed = mManualAddress;
    lookUpDevice(typed, [this, typed](bool found, const Device &device) {
        // The answer may come after the panel has closed or connected to another device; the typed
        // address is then dropped.
        if (!mRunning || mBrowserController->isConnected())
            return;
        useDevice(Device{typed, found ? device.name : QString()});
    });
}
