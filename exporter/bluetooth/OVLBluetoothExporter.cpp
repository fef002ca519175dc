/*
 * Adds a Bluetooth device's address and name to the settings of a path exporter and carries them
 * through dictionaries, copying, comparison and key-value access. The address is stored as given;
 * it is put into BlueZ's form only when two exporters are compared or a connection is made.
 * Browsing wraps a connection in a browser and hands over the outcome, while aborting and progress
 * reach the transfer through the active connection.
 */
#include "OVLBluetoothExporter.h"

#include "OVLBluetoothConnection.h"
#include "OVLBrowser.h"
#include "OVLExportDestination.h"

#include "LocalizedString.h"

namespace {

// Qt's == treats a null and an empty string as equal, so the null check is what tells an unset
// name from an empty one.
bool sameString(const QString &a, const QString &b) { return a.isNull() == b.isNull() && a == b; }

} // namespace

void OVLBluetoothExporter::registerClass()
{
    OVLExporter::registerClass(kClassName, [] { return OVLExporter::make<OVLBluetoothExporter>(); });
}

bool OVLBluetoothExporter::bluetoothAvailable() { return OVLBluetoothConnection::bluetoothAvailable(); }

// Gives one spelling per address: "0a-1b" and "0A:1B" both become "0A:1B".
QString OVLBluetoothExporter::bluezAddress(const QString &address)
{
    return QString(address).replace(QLatin1Char('-'), QLatin1Char(':')).toUpper();
}

bool OVLBluetoothExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    const QVariant address = dictionary.value(QStringLiteral("address"));
    const QVariant name = dictionary.value(QStringLiteral("name"));
    // A missing or non-string value leaves the member null and does not fail the load.
    mDeviceAddress = address.typeId() == QMetaType::QString ? address.toString() : QString();
    mDeviceName = name.typeId() == QMetaType::QString ? name.toString() : QString();
    return true;
}

QVariantMap OVLBluetoothExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    // Only null is left out; an empty string is written, so the difference survives a round trip.
    if (!mDeviceName.isNull())
        d.insert(QStringLiteral("name"), mDeviceName);
    if (!mDeviceAddress.isNull())
        d.insert(QStringLiteral("address"), mDeviceAddress);
    return d;
}

void OVLBluetoothExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    // The cast is unchecked: the caller must pass an OVLBluetoothExporter.
    auto &c = static_cast<OVLBluetoothExporter &>(copy);
    c.mDeviceAddress = mDeviceAddress;
    c.mDeviceName = mDeviceName;
}

bool OVLBluetoothExporter::isEqualToExporter(const OVLExporter &other) const
{
    auto *o = dynamic_cast<const OVLBluetoothExporter *>(&other);
    // Calls OVLExporter's comparison directly, bypassing OVLPathExporter's, so the path is
    // compared here. The typeid test keeps a subclass from equalling its base.
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && o->mPath == mPath &&
           bluezAddress(o->mDeviceAddress) == bluezAddress(mDeviceAddress) && sameString(o->mDeviceName, mDeviceName);
}

QString OVLBluetoothExporter::nameOrAddress() const { return mDeviceName.isEmpty() ? mDeviceAddress : mDeviceName; }

QVariant OVLBluetoothExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("address"))
        return mDeviceAddress.isNull() ? QString(QLatin1String("")) : mDeviceAddress;
    if (key == QLatin1String("name"))
        return mDeviceName.isNull() ? QString(QLatin1String("")) : mDeviceName;
    return OVLPathExporter::valueForKey(key);
}

bool OVLBluetoothExporter::setValueForKey(const QVariant &value, const QString &key)
{
    // Wider than the dictionary's check: a number converts too, so 12 is stored as "12".
    const bool isText = value.canConvert<QString>();
    if (key == QLatin1String("address") && isText)
        setAddress(value.toString());
    else if (key == QLatin1String("name") && isText)
        setName(value.toString());
    else
        return OVLPathExporter::setValueForKey(value, key);
    return true;
}

OVLServerConnection::Ptr OVLBluetoothExporter::_newConnection() const
{
    return std::make_shared<OVLBluetoothConnection>(bluezAddress(mDeviceAddress));
}

void OVLBluetoothExporter::_connectBrowser()
{
    OVLExportError error;
    std::shared_ptr<OVLBrowser> browser;
    if (OVLServerConnection::Ptr connection = _connectionOrError(&error)) {
        browser = std::make_shared<OVLBrowser>(connection);
        browser->setUseDotRelativePath(false);
        browser->setProtocolName(plat::localizedString(QStringLiteral("Bluetooth"), QStringLiteral("OVLExporter")));
    }
    // Reached on failure as well, then with a null browser and the error.
    _browserDidConnect(browser, error);
}

OVLExportDestination *OVLBluetoothExporter::destination() const { return OVLExportDestination::bluetoothDestination(); }

QString OVLBluetoothExporter::description() const
{
    QString text = nameOrAddress();
    // Shows the last path component: "/a/b" adds " - b". Without a slash, lastIndexOf gives -1 and
    // the whole path is shown.
    if (!mPath.isEmpty())
        text += QStringLiteral(" - ") + mPath.mid(mPath.lastIndexOf(QLatin1Char('/')) + 1);
    return text;
}

QString OVLBluetoothExporter::longDescription() const
{
    // The two-argument arg() substitutes in one pass, so a "%2" inside a device name stays
    // literal.
    return QStringLiteral("%1\n%2").arg(nameOrAddress(), mPath.isNull() ? QString(QLatin1String("")) : mPath);
}

void OVLBluetoothExporter::abort()
{
    OVLPathExporter::abort();
    // The local shared pointer keeps the connection alive during the call.
    if (const auto connection = activeConnection())
        connection->abort();
}

uint64_t OVLBluetoothExporter::bytesSent() const
{
    const auto connection = std::dynamic_pointer_cast<OVLBluetoothConnection>(activeConnection());
    // Adds the live count of the active connection to the base count; without a Bluetooth
    // connection the cast gives null and adds 0.
    return OVLPathExporter::bytesSent() + (connection ? connection->bytesTransferred() : 0);
}
