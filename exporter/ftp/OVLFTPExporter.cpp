#include "OVLFTPExporter.h"

#include "OVLBrowser.h"
#include "OVLExportDestination.h"
#include "OVLFTPConnection.h"


namespace {

QString lastName(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QVariant text(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }

} // namespace

void OVLFTPExporter::init()
{
    OVLPathExporter::init();
    setPath(QString());
    setPathIsDir(true);
    mHost.clear();
    mPort = OVLServerDefaultPort(kOVLServerProtocolFTP);
    mUsername.clear();
    mPassword.clear();
}

bool OVLFTPExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    mHost = dictionary.value(QStringLiteral("host")).toString();
    const QVariant port = dictionary.value(QStringLiteral("port"));
    mPort = port.isValid() ? uint16_t(port.toUInt()) : OVLServerDefaultPort(kOVLServerProtocolFTP);
    mUsername = dictionary.value(QStringLiteral("username")).toString();
    mPassword.clear();
    return true;
}

QVariantMap OVLFTPExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    if (!mHost.isNull())
        d.insert(QStringLiteral("host"), mHost);
    d.insert(QStringLiteral("port"), int(mPort));
    if (!mUsername.isNull())
        d.insert(QStringLiteral("username"), mUsername);
    return d;
}

void OVLFTPExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLFTPExporter &>(copy);
    c.mHost = mHost;
    c.mPort = mPort;
    c.mUsername = mUsername;
    c.mPassword = mPassword;
}

bool OVLFTPExporter::isEqualToExporter(const OVLExporter &other) const
{
    auto *o = dynamic_cast<const OVLFTPExporter *>(&other);
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && o->mHost == mHost &&
           o->mPort == mPort && o->mPath == mPath && o->mUsername == mUsername;
}

void OVLFTPExporter::setHost(const QString &host)
{
    mHost = host;
    loadPasswordFromKeychain();
}

void OVLFTPExporter::setUsername(const QString &username)
{
    mUsername = username;
    loadPasswordFromKeychain();
}

QVariant OVLFTPExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("host"))
        return text(mHost);
    if (key == QLatin1String("port"))
        return int(mPort);
    if (key == QLatin1String("username"))
        return text(mUsername);
    if (key == QLatin1String("password"))
        return text(mPassword);
    return OVLPathExporter::valueForKey(key);
}

bool OVLFTPExporter::setValueForKey(const QVariant &value, const QString &key)
{
    const bool isText = value.canConvert<QString>();
    if (key == QLatin1String("host") && isText) {
        setHost(value.toString());
    } else if (key == QLatin1String("port") && value.canConvert<int>()) {
        bool ok = false;
        const int port = value.toInt(&ok);
        if (!ok || port < 0 || port > 65535)
            return false;
        setPort(uint16_t(port));
    } else if (key == QLatin1String("username") && isText) {
        setUsername(value.toString());
    } else if (key == QLatin1String("password") && isText) {
        setPassword(value.toString());
    } else {
        return OVLPathExporter::setValueForKey(value, key);
    }
    return true;
}

void OVLFTPExporter::loadPasswordFromKeychain()
{
    if (!usesKeychain())
        return;
    mPassword = _keychainPasswordForProtocol(kOVLKeychainProtocolFTP, mHost, mPort, mUsername);
}

bool OVLFTPExporter::savePasswordToKeychain()
{
    return _savePassword(mPassword, kOVLKeychainProtocolFTP, mHost, mPort, mUsername);
}

QString OVLFTPExporter::description() const
{
    QString result = QStringLiteral("FTP - %1@%2").arg(mUsername, mHost);
    if (!mPath.isEmpty())
        result += QStringLiteral(" - %1").arg(lastName(mPath));
    return result;
}

QString OVLFTPExporter::longDescription() const
{
    return QStringLiteral("%1@%2 via FTP\n%3").arg(mUsername, mHost, mPath);
}

OVLExportDestination *OVLFTPExporter::destination() const
{
    return OVLExportDestination::serverDestination();
}

std::optional<OVLPathExporter::ServerSummary> OVLFTPExporter::serverSummary() const
{
    const uint16_t shown = mPort == OVLServerDefaultPort(kOVLServerProtocolFTP) ? 0 : mPort;
    return ServerSummary{mHost, mUsername, QString(), shown, OVLServerProtocolName(kOVLServerProtocolFTP)};
}

OVLServerConnection::Ptr OVLFTPExporter::_newConnection() const
{
    const uint16_t port = mPort ? mPort : OVLServerDefaultPort(kOVLServerProtocolFTP);
    return std::make_shared<OVLFTPConnection>(mHost, port, mUsername, mPassword);
}

void OVLFTPExporter::_connectBrowser()
{
    OVLExportError error;
    OVLServerConnection::Ptr connection = _connectionOrError(&error);
    std::shared_ptr<OVLBrowser> browser;
    if (connection) {
        browser = std::make_shared<OVLBrowser>(connection);
        browser->setUseDotRelativePath(false);
        browser->setProtocolName(OVLServerProtocolName(kOVLServerProtocolFTP));
    }
    _browserDidConnect(browser, error);
}
