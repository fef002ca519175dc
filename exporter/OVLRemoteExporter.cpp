/*
 * Layers the settings of a server login over the path exporter: one class adds host, user name and
 * password, the next adds the port. Loading, encoding, copying and key access run the parent's
 * version for what it owns and handle just their own fields. Changing host or user name through
 * the setters can replace the password from the keychain, whereas loading, copying and clearing
 * write the fields directly and skip that lookup. A port of 0 stands for the protocol's default
 * when connecting.
 */
#include "OVLRemoteExporter.h"

#include "OVLBrowser.h"
#include "OVLExportDestination.h"
#include "OVLServerProtocols.h"

#include <typeinfo>

namespace {

QVariant text(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }

} // namespace

bool OVLRemoteExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    mHost = dictionary.value(QStringLiteral("host")).toString();
    mUsername = dictionary.value(QStringLiteral("username")).toString();
    // An object loaded again must not keep the password of its former login. No lookup happens for
    // the new pair here; that takes a call to loadPasswordFromKeychain.
    mPassword.clear();
    return true;
}

QVariantMap OVLRemoteExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    // Null and empty differ here: a host set to "" is written, one that was never set is left out.
    if (!mHost.isNull())
        d.insert(QStringLiteral("host"), mHost);
    if (!mUsername.isNull())
        d.insert(QStringLiteral("username"), mUsername);
    return d;
}

void OVLRemoteExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    // The cast relies on the caller passing a copy of this exporter's own class.
    auto &c = static_cast<OVLRemoteExporter &>(copy);
    c.mHost = mHost;
    c.mUsername = mUsername;
    // The password is copied as it stands, so a copy can log in with one that was typed but not
    // saved.
    c.mPassword = mPassword;
}

bool OVLRemoteExporter::isEqualToExporter(const OVLExporter &other) const
{
    // The exact class is checked before the cast below, which would be invalid for another kind of
    // exporter. It also keeps two transports with the same host and user name apart.
    if (!OVLExporter::isEqualToExporter(other) || typeid(other) != typeid(*this))
        return false;
    const auto &o = static_cast<const OVLRemoteExporter &>(other);
    // A null and an empty text are the same setting.
    return o.mHost == mHost && o.mPath == mPath && o.mUsername == mUsername;
}

void OVLRemoteExporter::setHost(const QString &host)
{
    mHost = host;
    // The lookup reads mHost, so the field must be set first. With the keychain in use this
    // overwrites a password set earlier; code that sets all three values should set the password
    // last.
    loadPasswordFromKeychain();
}

void OVLRemoteExporter::setUsername(const QString &username)
{
    mUsername = username;
    loadPasswordFromKeychain();
}

QVariant OVLRemoteExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("host"))
        return text(mHost);
    if (key == QLatin1String("username"))
        return text(mUsername);
    if (key == QLatin1String("password"))
        return text(mPassword);
    return OVLPathExporter::valueForKey(key);
}

bool OVLRemoteExporter::setValueForKey(const QVariant &value, const QString &key)
{
    // A value that cannot become text falls through to the parent class, even under one of these
    // three keys.
    const bool isText = value.canConvert<QString>();
    if (key == QLatin1String("host") && isText)
        setHost(value.toString());
    else if (key == QLatin1String("username") && isText)
        setUsername(value.toString());
    else if (key == QLatin1String("password") && isText)
        setPassword(value.toString());
    else
        return OVLPathExporter::setValueForKey(value, key);
    return true;
}

void OVLRemoteExporter::loadPasswordFromKeychain()
{
    if (!usesKeychain())
        return;
    mPassword = _keychainPasswordForProtocol(_keychainProtocol(), mHost, _keychainPort(), mUsername);
}

bool OVLRemoteExporter::savePasswordToKeychain()
{
    return _savePassword(secret(), _keychainProtocol(), mHost, _keychainPort(), mUsername);
}

OVLExportDestination *OVLRemoteExporter::destination() const
{
    return OVLExportDestination::serverDestination();
}

void OVLRemoteExporter::_connectBrowser()
{
    OVLExportError error;
    OVLServerConnection::Ptr connection = _connectionOrError(&error);
    std::shared_ptr<OVLBrowser> browser;
    if (connection) {
        browser = std::make_shared<OVLBrowser>(connection);
        _configureBrowser(*browser, *connection);
    }
    // Called on both outcomes: a failed connection hands over a null browser together with the
    // error.
    _browserDidConnect(browser, error);
}

void OVLRemoteExporter::_clearLogin()
{
    setPath(QString());
    setPathIsDir(true);
    // Clearing makes the texts null, so encodeAsDictionary leaves both keys out.
    mHost.clear();
    mUsername.clear();
}

QString OVLRemoteExporter::_withPathName(const QString &text) const
{
    if (mPath.isEmpty())
        return text;
    QString trimmed = mPath;
    // Trailing slashes would make the last name empty: "/pub/site/" becomes "/pub/site" and adds "
    // - site". A path without a slash is used whole, since lastIndexOf then gives -1 and mid
    // starts at 0.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return text + QStringLiteral(" - ") + trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

void OVLRemotePortExporter::init()
{
    OVLRemoteExporter::init();
    _clearLogin();
    // protocolNumber is virtual and answered by the concrete transport, so the default is fetched
    // here and not in a constructor, where the subclass part would not exist yet.
    mPort = OVLServerDefaultPort(protocolNumber());
}

bool OVLRemotePortExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLRemoteExporter::initWithDictionary(dictionary, error))
        return false;
    const QVariant port = dictionary.value(QStringLiteral("port"));
    // A dictionary without "port" gets the default, while a stored 0 stays 0 and is resolved later
    // by effectivePort.
    mPort = port.isValid() ? uint16_t(port.toUInt()) : OVLServerDefaultPort(protocolNumber());
    return true;
}

QVariantMap OVLRemotePortExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLRemoteExporter::encodeAsDictionary();
    d.insert(QStringLiteral("port"), int(mPort));
    return d;
}

void OVLRemotePortExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLRemoteExporter::copySettingsTo(copy);
    static_cast<OVLRemotePortExporter &>(copy).mPort = mPort;
}

bool OVLRemotePortExporter::isEqualToExporter(const OVLExporter &other) const
{
    // The parent's comparison must come first: it proves the classes equal, which makes the cast
    // valid.
    return OVLRemoteExporter::isEqualToExporter(other) &&
           static_cast<const OVLRemotePortExporter &>(other).mPort == mPort;
}

QVariant OVLRemotePortExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("port"))
        return int(mPort);
    return OVLRemoteExporter::valueForKey(key);
}

bool OVLRemotePortExporter::setValueForKey(const QVariant &value, const QString &key)
{
    if (key != QLatin1String("port") || !value.canConvert<int>())
        return OVLRemoteExporter::setValueForKey(value, key);
    bool ok = false;
    const int port = value.toInt(&ok);
    // The range is checked before narrowing to 16 bits, where 65536 would wrap to 0 and pass for
    // the default port.
    if (!ok || port < 0 || port > 65535)
        return false;
    setPort(uint16_t(port));
    return true;
}

std::optional<OVLPathExporter::ServerSummary> OVLRemotePortExporter::serverSummary() const
{
    // The summary carries 0 for a default port: with a default of 22, a port of 22 gives 0 and
    // 2222 stays 2222.
    const uint16_t shown = mPort == OVLServerDefaultPort(protocolNumber()) ? 0 : mPort;
    return ServerSummary{mHost, mUsername, QString(), shown, protocolName()};
}

QString OVLRemotePortExporter::protocolName() const { return OVLServerProtocolName(protocolNumber()); }

uint16_t OVLRemotePortExporter::effectivePort() const
{
    // Just the connection's port is resolved this way. Equality and the keychain entry use the raw
    // mPort, so 0 and an explicit default port are different settings there.
    return mPort ? mPort : OVLServerDefaultPort(protocolNumber());
}

void OVLRemotePortExporter::_configureBrowser(OVLBrowser &browser, OVLServerConnection &)
{
    browser.setUseDotRelativePath(false);
    browser.setProtocolName(protocolName());
}
