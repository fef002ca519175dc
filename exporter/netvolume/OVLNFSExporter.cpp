/*
 * Keeps the settings of an exporter that writes to a file server's share and turns them into a
 * connection, a keyring protocol code and the texts shown to the user. Settings come in from a
 * stored dictionary, the setters or key access, and go out through encodeAsDictionary and
 * copySettingsTo, with the base class handling its own part first. The protocol number is brought
 * into range wherever it enters, because it later indexes a three-entry table. mShare can be
 * written by a browse thread, so it is touched only under mShareLock; the other fields have no
 * lock here.
 */
#include "OVLNFSExporter.h"

#include "OVLBrowser.h"
#include "OVLNFSConnection.h"
#include "OVLServerProtocols.h"

#include "LocalizedString.h"

namespace {

const QString kTable = QStringLiteral("OVLExporter");


// Fills a localised "%@" format with the values in order.
QString formatted(const QString &format, const QStringList &values)
{
    // The search resumes in the format, not in the text built so far, so a "%@" inside a value is
    // left alone. With "%@ - %@@%@" and SMB, anna, nas the result is "SMB - anna@nas". A
    // placeholder without a value becomes empty.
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
    OVLRemoteExporter::init();
    _clearLogin();
    mProtocol = kOVLNetworkProtocolAFP;
    mPassword.clear();
    mIsGuestAccount = false;
    std::lock_guard lock(mShareLock);
    mShare.clear();
}

bool OVLNFSExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLRemoteExporter::initWithDictionary(dictionary, error))
        return false;
    const int protocol = dictionary.value(QStringLiteral("protocol"), int(kOVLNetworkProtocolAFP)).toInt();
    // An unknown number, say 7, becomes AFP instead of failing the load.
    mProtocol = knownProtocol(protocol) ? protocol : kOVLNetworkProtocolAFP;
    {
        std::lock_guard lock(mShareLock);
        mShare = dictionary.value(QStringLiteral("share")).toString();
    }
    mIsGuestAccount = dictionary.value(QStringLiteral("isGuestAccount")).toBool();
    return true;
}

QVariantMap OVLNFSExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLRemoteExporter::encodeAsDictionary();
    // A share's stored form leaves out what is empty, not only what was never set.
    if (mHost.isEmpty())
        d.remove(QStringLiteral("host"));
    if (mUsername.isEmpty())
        d.remove(QStringLiteral("username"));
    d.insert(QStringLiteral("protocol"), mProtocol);
    const QString shareName = share();
    if (!shareName.isEmpty())
        d.insert(QStringLiteral("share"), shareName);
    d.insert(QStringLiteral("isGuestAccount"), mIsGuestAccount);
    return d;
}

void OVLNFSExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLRemoteExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLNFSExporter &>(copy);
    c.mProtocol = mProtocol;
    {
        // The copy's lock is held while share() takes this object's own, so copy has to be a
        // different object.
        std::lock_guard lock(c.mShareLock);
        c.mShare = share();
    }
    c.mIsGuestAccount = mIsGuestAccount;
}

bool OVLNFSExporter::isEqualToExporter(const OVLExporter &other) const
{
    if (!OVLRemoteExporter::isEqualToExporter(other))
        return false;
    const auto &o = static_cast<const OVLNFSExporter &>(other);
    return o.mProtocol == mProtocol && o.mIsGuestAccount == mIsGuestAccount && o.share() == share();
}

void OVLNFSExporter::setProtocolNumber(int protocol)
{
    // _keychainProtocol answers from mProtocol, so the number must be in place before the password
    // is loaded again.
    mProtocol = knownProtocol(protocol) ? protocol : kOVLNetworkProtocolAFP;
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
        // The inner scope releases the lock before the password is loaded: the mutex is not
        // recursive, and a call to share() under it would deadlock.
        std::lock_guard lock(mShareLock);
        mShare = share;
    }
    if (reloadPassword)
        loadPasswordFromKeychain();
}

void OVLNFSExporter::setGuestAccount(bool guest)
{
    mIsGuestAccount = guest;
    if (guest) {
        // The localised name is for display; _newConnection leaves it out for a guest. Turning
        // guest access off clears the name, so it does not stay behind as a real login.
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
    if (key == QLatin1String("share")) {
        const QString name = share();
        // A null string is turned into an empty one, so a reader of the key gets a text value even
        // when no share is set.
        return name.isNull() ? QString(QLatin1String("")) : name;
    }
    // "guestAccount" is the property's name (the panel's check box), "isGuestAccount" its stored key.
    if (key == QLatin1String("isGuestAccount") || key == QLatin1String("guestAccount"))
        return mIsGuestAccount;
    return OVLRemoteExporter::valueForKey(key);
}

bool OVLNFSExporter::setValueForKey(const QVariant &value, const QString &key)
{
    // The setters are used instead of the fields so that their side effects, such as reloading the
    // password, happen here too. A value that cannot convert falls through to the base class.
    if (key == QLatin1String("protocol") && value.canConvert<int>())
        setProtocolNumber(value.toInt());
    else if (key == QLatin1String("share") && value.canConvert<QString>())
        setShare(value.toString());
    else if ((key == QLatin1String("isGuestAccount") || key == QLatin1String("guestAccount")) && value.canConvert<bool>())
        setGuestAccount(value.toBool());
    else
        return OVLRemoteExporter::setValueForKey(value, key);
    return true;
}

// Indexing is in range because initWithDictionary and setProtocolNumber admit only 0 to 2.
uint32_t OVLNFSExporter::_keychainProtocol() const { return kSecurityFrameworkProtocols[mProtocol]; }

QString OVLNFSExporter::schemeName() const { return OVLNFSConnection::protocolScheme(mProtocol).toUpper(); }

QString OVLNFSExporter::description() const
{
    return _withPathName(
        formatted(plat::localizedString(QStringLiteral("%@ - %@@%@"), kTable), {schemeName(), mUsername, mHost}));
}

QString OVLNFSExporter::longDescription() const
{
    return formatted(plat::localizedString(QStringLiteral("%@@%@ via %@\n%@"), kTable),
                     {mUsername, mHost, schemeName(), mPath});
}

std::optional<OVLPathExporter::ServerSummary> OVLNFSExporter::serverSummary() const
{
    return ServerSummary{mHost, mUsername, share(), 0, schemeName()};
}

// A guest connects with a null name and password, whatever the fields hold. Port 0 leaves the
// choice to the protocol.
OVLServerConnection::Ptr OVLNFSExporter::_newConnection() const
{
    // The SMB port comes from the remote exporters' table (445 unless a test points it elsewhere).
    const uint16_t port = mProtocol == kOVLNetworkProtocolSMB ? OVLServerDefaultPort(kOVLServerProtocolSMB) : 0;
    return std::make_shared<OVLNFSConnection>(mHost, share(), mProtocol, mIsGuestAccount ? QString() : mUsername,
                                              mIsGuestAccount ? QString() : mPassword, port);
}

// The share is taken over first, since the root label below reads it back. The password is not
// reloaded: the connection is already made, and only the share's name is being filled in.
void OVLNFSExporter::_configureBrowser(OVLBrowser &browser, OVLServerConnection &connection)
{
    // The server may have picked the share: the browser and the exporter show its name.
    if (auto *volume = dynamic_cast<OVLNFSConnection *>(&connection))
        setShare(volume->share(), false);
    browser.setProtocolName(schemeName());
    browser.setRootLabel(share());
}
