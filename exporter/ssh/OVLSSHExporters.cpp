#include "OVLSSHExporters.h"

#include "OVLBrowser.h"
#include "OVLExportDestination.h"
#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"

namespace {

const QString kMethodKey = QStringLiteral("authenticationMethod");
const QString kKeyPair = QStringLiteral("Key Pair");
const QString kPassword = QStringLiteral("Password");

QString lastName(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QVariant text(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }

} // namespace

void OVLSSHExporter::init()
{
    OVLPathExporter::init();
    setPath(QString());
    setPathIsDir(true);
    mHost.clear();
    mPort = OVLServerDefaultPort(protocolNumber());
    mUsername.clear();
    setUseKeyAuthentication(false);
}

bool OVLSSHExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    mHost = dictionary.value(QStringLiteral("host")).toString();
    const QVariant port = dictionary.value(QStringLiteral("port"));
    mPort = port.isValid() ? uint16_t(port.toUInt()) : OVLServerDefaultPort(protocolNumber());
    mUsername = dictionary.value(QStringLiteral("username")).toString();
    mPassword.clear();
    mKeyPassphrase.clear();
    setUseKeyAuthentication(dictionary.value(kMethodKey).toString() == kKeyPair);
    return true;
}

QVariantMap OVLSSHExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    if (!mHost.isNull())
        d.insert(QStringLiteral("host"), mHost);
    d.insert(QStringLiteral("port"), int(mPort));
    if (!mUsername.isNull())
        d.insert(QStringLiteral("username"), mUsername);
    d.insert(kMethodKey, mUseKeyAuthentication ? kKeyPair : kPassword);
    return d;
}

void OVLSSHExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLSSHExporter &>(copy);
    c.mHost = mHost;
    c.mPort = mPort;
    c.mUsername = mUsername;
    c.setUseKeyAuthentication(mUseKeyAuthentication);
    // After the method, which clears a secret.
    c.mPassword = mPassword;
    c.mKeyPassphrase = mKeyPassphrase;
}

bool OVLSSHExporter::isEqualToExporter(const OVLExporter &other) const
{
    auto *o = dynamic_cast<const OVLSSHExporter *>(&other);
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && o->mHost == mHost &&
           o->mPort == mPort && o->mPath == mPath && o->mUsername == mUsername;
}

void OVLSSHExporter::setHost(const QString &host)
{
    mHost = host;
    loadPasswordFromKeychain();
}

void OVLSSHExporter::setUsername(const QString &username)
{
    mUsername = username;
    loadPasswordFromKeychain();
}

void OVLSSHExporter::setUseKeyAuthentication(bool useKeys)
{
    mUseKeyAuthentication = useKeys;
    if (useKeys)
        mPassword.clear();
    else
        mKeyPassphrase.clear();
}

QVariant OVLSSHExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("host"))
        return text(mHost);
    if (key == QLatin1String("port"))
        return int(mPort);
    if (key == QLatin1String("username"))
        return text(mUsername);
    if (key == QLatin1String("password"))
        return text(mPassword);
    if (key == QLatin1String("keyPassphrase"))
        return text(mKeyPassphrase);
    if (key == QLatin1String("useKeyAuthentication"))
        return mUseKeyAuthentication;
    return OVLPathExporter::valueForKey(key);
}

bool OVLSSHExporter::setValueForKey(const QVariant &value, const QString &key)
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
    } else if (key == QLatin1String("keyPassphrase") && isText) {
        setKeyPassphrase(value.toString());
    } else if (key == QLatin1String("useKeyAuthentication") && value.canConvert<bool>()) {
        setUseKeyAuthentication(value.toBool());
    } else {
        return OVLPathExporter::setValueForKey(value, key);
    }
    return true;
}

void OVLSSHExporter::loadPasswordFromKeychain()
{
    if (!usesKeychain())
        return;
    const QString found = _keychainPasswordForProtocol(kOVLKeychainProtocolSSH, mHost, mPort, mUsername);
    if (found.isNull())
        mPassword.clear();
    else if (mUseKeyAuthentication)
        mKeyPassphrase = found;
    else
        mPassword = found;
}

bool OVLSSHExporter::savePasswordToKeychain()
{
    return _savePassword(secret(), kOVLKeychainProtocolSSH, mHost, mPort, mUsername);
}

QString OVLSSHExporter::description() const
{
    QString text = QStringLiteral("%1 - %2@%3").arg(protocolName(), mUsername, mHost);
    if (!mPath.isEmpty())
        text += QStringLiteral(" - %1").arg(lastName(mPath));
    return text;
}

QString OVLSSHExporter::longDescription() const
{
    return QStringLiteral("%1@%2 via %3\n%4").arg(mUsername, mHost, protocolName(), mPath);
}

OVLExportDestination *OVLSSHExporter::destination() const
{
    return OVLExportDestination::serverDestination();
}

std::optional<OVLPathExporter::ServerSummary> OVLSSHExporter::serverSummary() const
{
    const uint16_t shown = mPort == OVLServerDefaultPort(protocolNumber()) ? 0 : mPort;
    return ServerSummary{mHost, mUsername, QString(), shown, protocolName()};
}

void OVLSSHExporter::_connectBrowser()
{
    OVLExportError error;
    OVLServerConnection::Ptr connection = _connectionOrError(&error);
    std::shared_ptr<OVLBrowser> browser;
    if (connection) {
        browser = std::make_shared<OVLBrowser>(connection);
        browser->setUseDotRelativePath(false);
        browser->setProtocolName(protocolName());
    }
    _browserDidConnect(browser, error);
}

OVLServerConnection::Ptr OVLSFTPExporter::_newConnection() const
{
    return std::make_shared<OVLSFTPConnection>(host(), effectivePort(), username(), secret(), useKeyAuthentication());
}

OVLServerConnection::Ptr OVLSCPExporter::_newConnection() const
{
    return std::make_shared<OVLSCPConnection>(host(), effectivePort(), username(), secret(), useKeyAuthentication());
}
