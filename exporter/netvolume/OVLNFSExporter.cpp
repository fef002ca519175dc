#include "OVLNFSExporter.h"

#include "OVLBrowser.h"
#include "OVLExportDestination.h"
#include "OVLNFSConnection.h"
#include "OVLServerExporter.h"

#include "LocalizedString.h"

namespace {

const QString kTable = QStringLiteral("OVLExporter");

QString lastName(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QVariant text(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }

bool sameString(const QString &a, const QString &b) { return (a.isEmpty() && b.isEmpty()) || a == b; }

// Fills a localised "%@" format with the values in order.
QString formatted(const QString &format, const QStringList &values)
{
    QString out;
    int from = 0, next = 0;
    for (int at = format.indexOf(QLatin1String("%@")); at >= 0; at = format.indexOf(QLatin1String("%@"), from)) {
        out += format.mid(from, at - from) + values.value(next++);
        from = at + 2;
    }
    return out + format.mid(from);
}

bool knownProtocol(int protocol) { return protocol >= kOVLNetworkProtocolNFS && protocol <= kOVLNetworkProtocolAFP; }

} // namespace

void OVLNFSExporter::init()
{
    OVLPathExporter::init();
    setPath(QString());
    setPathIsDir(true);
    mHost.clear();
    mProtocol = kOVLNetworkProtocolAFP;
    mUsername.clear();
    mPassword.clear();
    mIsGuestAccount = false;
    std::lock_guard lock(mShareLock);
    mShare.clear();
}

bool OVLNFSExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    const int protocol = dictionary.value(QStringLiteral("protocol"), int(kOVLNetworkProtocolAFP)).toInt();
    mProtocol = knownProtocol(protocol) ? protocol : kOVLNetworkProtocolAFP;
    mHost = dictionary.value(QStringLiteral("host")).toString();
    {
        std::lock_guard lock(mShareLock);
        mShare = dictionary.value(QStringLiteral("share")).toString();
    }
    mIsGuestAccount = dictionary.value(QStringLiteral("isGuestAccount")).toBool();
    mUsername = dictionary.value(QStringLiteral("username")).toString();
    mPassword.clear();
    return true;
}

QVariantMap OVLNFSExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    d.insert(QStringLiteral("protocol"), mProtocol);
    if (!mHost.isEmpty())
        d.insert(QStringLiteral("host"), mHost);
    const QString shareName = share();
    if (!shareName.isEmpty())
        d.insert(QStringLiteral("share"), shareName);
    d.insert(QStringLiteral("isGuestAccount"), mIsGuestAccount);
    if (!mUsername.isEmpty())
        d.insert(QStringLiteral("username"), mUsername);
    return d;
}

void OVLNFSExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLNFSExporter &>(copy);
    c.mProtocol = mProtocol;
    c.mHost = mHost;
    {
        std::lock_guard lock(c.mShareLock);
        c.mShare = share();
    }
    c.mIsGuestAccount = mIsGuestAccount;
    c.mUsername = mUsername;
    c.mPassword = mPassword;
}

bool OVLNFSExporter::isEqualToExporter(const OVLExporter &other) const
{
    auto *o = dynamic_cast<const OVLNFSExporter *>(&other);
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && sameString(o->mHost, mHost) &&
           o->mProtocol == mProtocol && o->mIsGuestAccount == mIsGuestAccount && sameString(o->share(), share()) &&
           sameString(o->mPath, mPath) && sameString(o->mUsername, mUsername);
}

void OVLNFSExporter::setProtocolNumber(int protocol)
{
    mProtocol = knownProtocol(protocol) ? protocol : kOVLNetworkProtocolAFP;
    loadPasswordFromKeychain();
}

void OVLNFSExporter::setHost(const QString &host)
{
    mHost = host;
    loadPasswordFromKeychain();
}

QString OVLNFSExporter::share() const
{
    std::lock_guard lock(mShareLock);
    return mShare;
}

void OVLNFSExporter::setShare(const QString &share, bool reloadPassword)
{
    {
        std::lock_guard lock(mShareLock);
        mShare = share;
    }
    if (reloadPassword)
        loadPasswordFromKeychain();
}

void OVLNFSExporter::setUsername(const QString &username)
{
    mUsername = username;
    loadPasswordFromKeychain();
}

void OVLNFSExporter::setGuestAccount(bool guest)
{
    mIsGuestAccount = guest;
    if (guest) {
        mUsername = plat::localizedString(QStringLiteral("Guest"), kTable);
        mPassword.clear();
    } else {
        mUsername.clear();
    }
}

QVariant OVLNFSExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("protocol"))
        return mProtocol;
    if (key == QLatin1String("host"))
        return text(mHost);
    if (key == QLatin1String("share"))
        return text(share());
    if (key == QLatin1String("username"))
        return text(mUsername);
    if (key == QLatin1String("password"))
        return text(mPassword);
    // "guestAccount" is the property's name (the panel's check box), "isGuestAccount" its stored key.
    if (key == QLatin1String("isGuestAccount") || key == QLatin1String("guestAccount"))
        return mIsGuestAccount;
    return OVLPathExporter::valueForKey(key);
}

bool OVLNFSExporter::setValueForKey(const QVariant &value, const QString &key)
{
    const bool isText = value.canConvert<QString>();
    if (key == QLatin1String("protocol") && value.canConvert<int>())
        setProtocolNumber(value.toInt());
    else if (key == QLatin1String("host") && isText)
        setHost(value.toString());
    else if (key == QLatin1String("share") && isText)
        setShare(value.toString());
    else if (key == QLatin1String("username") && isText)
        setUsername(value.toString());
    else if (key == QLatin1String("password") && isText)
        setPassword(value.toString());
    else if ((key == QLatin1String("isGuestAccount") || key == QLatin1String("guestAccount")) && value.canConvert<bool>())
        setGuestAccount(value.toBool());
    else
        return OVLPathExporter::setValueForKey(value, key);
    return true;
}

void OVLNFSExporter::loadPasswordFromKeychain()
{
    if (!usesKeychain())
        return;
    mPassword = _keychainPasswordForProtocol(kSecurityFrameworkProtocols[mProtocol], mHost, 0, mUsername);
}

bool OVLNFSExporter::savePasswordToKeychain()
{
    return _savePassword(mPassword, kSecurityFrameworkProtocols[mProtocol], mHost, 0, mUsername);
}

QString OVLNFSExporter::schemeName() const { return OVLNFSConnection::protocolScheme(mProtocol).toUpper(); }

QString OVLNFSExporter::description() const
{
    QString result =
        formatted(plat::localizedString(QStringLiteral("%@ - %@@%@"), kTable), {schemeName(), mUsername, mHost});
    if (!mPath.isEmpty())
        result += QStringLiteral(" - %1").arg(lastName(mPath));
    return result;
}

QString OVLNFSExporter::longDescription() const
{
    return formatted(plat::localizedString(QStringLiteral("%@@%@ via %@\n%@"), kTable),
                     {mUsername, mHost, schemeName(), mPath});
}

OVLExportDestination *OVLNFSExporter::destination() const
{
    return OVLExportDestination::serverDestination();
}

std::optional<OVLPathExporter::ServerSummary> OVLNFSExporter::serverSummary() const
{
    return ServerSummary{mHost, mUsername, share(), 0, schemeName()};
}

OVLServerConnection::Ptr OVLNFSExporter::_newConnection() const
{
    // The SMB port comes from the remote exporters' table (445 unless a test points it elsewhere).
    const uint16_t port = mProtocol == kOVLNetworkProtocolSMB ? OVLServerDefaultPort(kOVLServerProtocolSMB) : 0;
    return std::make_shared<OVLNFSConnection>(mHost, share(), mProtocol, mIsGuestAccount ? QString() : mUsername,
                                              mIsGuestAccount ? QString() : mPassword, port);
}

void OVLNFSExporter::_connectBrowser()
{
    OVLExportError error;
    OVLServerConnection::Ptr connection = _connectionOrError(&error);
    std::shared_ptr<OVLBrowser> browser;
    if (connection) {
        // The server may have picked the share: the browser and the exporter show its name.
        if (auto *volume = dynamic_cast<OVLNFSConnection *>(connection.get()))
            setShare(volume->share(), false);
        browser = std::make_shared<OVLBrowser>(connection);
        browser->setProtocolName(schemeName());
        browser->setRootLabel(share());
    }
    _browserDidConnect(browser, error);
}
