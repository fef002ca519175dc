#include "OVLServerExporter.h"

#include "OVLBrowser.h"
#include "OVLExportDestination.h"
#include "OVLIdleConnectionPool.h"

#include "LocalizedString.h"
#include "NotificationCenter.h"

#include <array>
#include <mutex>

namespace {

constexpr int kProtocolCount = 6;

std::array<std::atomic<uint16_t>, kProtocolCount> &defaultPorts()
{
    static std::array<std::atomic<uint16_t>, kProtocolCount> ports{0, 21, 22, 0, 0, 22};
    return ports;
}

struct Makers {
    std::mutex lock;
    std::array<OVLServerConnectionMaker, kProtocolCount> makers;
};

Makers &makers()
{
    static Makers *m = new Makers;
    return *m;
}

bool known(int protocol) { return protocol > 0 && protocol < kProtocolCount; }

// How much an attempt's failure tells the user: a server that answered and refused (login,
// share, rights) says more than one that could not be reached at all.
int specificity(const OVLExportError &error)
{
    if (error.isNull())
        return 0;
    switch (error.code()) {
    case kOVLExportErrorUnknown:
        return 1;
    case kOVLExportErrorHostLookup:
    case kOVLExportErrorConnectionRefused:
    case kOVLExportErrorTimedOut:
        return 2;
    default:
        return 3;
    }
}

// The last component of a path, trailing "/" ignored.
QString lastName(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

bool sameString(const QString &a, const QString &b)
{
    return (a.isEmpty() && b.isEmpty()) || a == b;
}

} // namespace

uint16_t OVLServerDefaultPort(int protocol)
{
    return known(protocol) ? defaultPorts()[size_t(protocol)].load() : 0;
}

void OVLSetServerDefaultPort(int protocol, uint16_t port)
{
    if (known(protocol))
        defaultPorts()[size_t(protocol)].store(port);
}

void OVLSetServerConnectionMaker(int protocol, OVLServerConnectionMaker maker)
{
    if (!known(protocol))
        return;
    std::lock_guard lock(makers().lock);
    makers().makers[size_t(protocol)] = std::move(maker);
}

OVLServerConnection::Ptr OVLNewServerConnection(int protocol, const OVLServerLogin &login)
{
    if (!known(protocol))
        return nullptr;
    OVLServerConnectionMaker maker;
    {
        std::lock_guard lock(makers().lock);
        maker = makers().makers[size_t(protocol)];
    }
    return maker ? maker(login) : nullptr;
}

QString OVLServerProtocolName(int protocol)
{
    static const char *const names[kProtocolCount] = {"Best available", "FTP", "SFTP", "AFP", "SMB", "SCP"};
    return plat::localizedString(QString::fromLatin1(names[known(protocol) ? protocol : 0]),
                                 QStringLiteral("OVLExporter"));
}

QList<int> OVLServerExporter::orderOfPreference()
{
    static const QList<int> order{kOVLServerProtocolSCP, kOVLServerProtocolSFTP, kOVLServerProtocolAFP,
                                  kOVLServerProtocolSMB, kOVLServerProtocolFTP};
    return order;
}

void OVLServerExporter::init()
{
    OVLPathExporter::init();
    mProtocol.store(kOVLServerProtocolBest);
    mProtocolChosen.store(false);
}

bool OVLServerExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    // The path comes back exactly as it was stored.
    const QVariant path = dictionary.value(QStringLiteral("path"));
    if (path.isValid())
        mPath = path.toString();
    mProtocol.store(dictionary.value(QStringLiteral("protocol")).toInt());
    mProtocolChosen.store(false);
    mHost = dictionary.value(QStringLiteral("host")).toString();
    mShare = dictionary.value(QStringLiteral("share")).toString();
    mUsername = dictionary.value(QStringLiteral("username")).toString();
    mPassword.clear();
    return true;
}

QVariantMap OVLServerExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    d.insert(QStringLiteral("protocol"), mProtocol.load());
    if (!mHost.isNull())
        d.insert(QStringLiteral("host"), mHost);
    if (!mShare.isNull())
        d.insert(QStringLiteral("share"), mShare);
    if (!mUsername.isNull())
        d.insert(QStringLiteral("username"), mUsername);
    return d;
}

void OVLServerExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLServerExporter &>(copy);
    c.mProtocol.store(mProtocol.load());
    c.mProtocolChosen.store(mProtocolChosen.load());
    c.mHost = mHost;
    c.mShare = mShare;
    c.mUsername = mUsername;
    c.mPassword = mPassword;
}

bool OVLServerExporter::isEqualToExporter(const OVLExporter &other) const
{
    auto *o = dynamic_cast<const OVLServerExporter *>(&other);
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && sameString(o->mHost, mHost) &&
           sameString(o->mPath, mPath) && sameString(o->mShare, mShare) && sameString(o->mUsername, mUsername);
}

void OVLServerExporter::setHost(const QString &host)
{
    mHost = host;
    loadPasswordFromKeychain();
}

void OVLServerExporter::setUsername(const QString &username)
{
    mUsername = username;
    loadPasswordFromKeychain();
}

QVariant OVLServerExporter::valueForKey(const QString &key) const
{
    auto text = [](const QString &s) { return QVariant(s.isNull() ? QString(QLatin1String("")) : s); };
    if (key == QLatin1String("protocol"))
        return mProtocol.load();
    if (key == QLatin1String("host"))
        return text(mHost);
    if (key == QLatin1String("share"))
        return text(mShare);
    if (key == QLatin1String("username"))
        return text(mUsername);
    if (key == QLatin1String("password"))
        return text(mPassword);
    return OVLPathExporter::valueForKey(key);
}

bool OVLServerExporter::setValueForKey(const QVariant &value, const QString &key)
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
    else if (key == QLatin1String("path") && isText)
        setPath(value.toString());
    else
        return OVLPathExporter::setValueForKey(value, key);
    return true;
}

void OVLServerExporter::loadPasswordFromKeychain()
{
    if (!usesKeychain())
        return;
    mPassword = _keychainPasswordForProtocol(kOVLKeychainProtocolMeta, mHost, 0, mUsername);
}

bool OVLServerExporter::savePasswordToKeychain()
{
    return _savePassword(mPassword, kOVLKeychainProtocolMeta, mHost, 0, mUsername);
}

QString OVLServerExporter::description() const
{
    QString text = QStringLiteral("%1@%2").arg(mUsername, mHost);
    if (!mPath.isEmpty())
        text += QStringLiteral(" - %1").arg(lastName(mPath));
    return text;
}

QString OVLServerExporter::longDescription() const
{
    return QStringLiteral("%1@%2\n%3").arg(mUsername, mHost, mPath);
}

OVLExportDestination *OVLServerExporter::destination() const
{
    return OVLExportDestination::serverDestination();
}

std::optional<OVLPathExporter::ServerSummary> OVLServerExporter::serverSummary() const
{
    return ServerSummary{mHost, mUsername, QString(), 0, protocol()};
}

OVLServerConnection::Ptr OVLServerExporter::_newConnectionForProtocol(int protocol) const
{
    OVLServerLogin login{mHost, mShare, mUsername, mPassword, OVLServerDefaultPort(protocol)};
    return OVLNewServerConnection(protocol, login);
}

void OVLServerExporter::_notifyConnectingWithProtocol(int protocol)
{
    plat::NotificationCenter::defaultCenter().post(OVLConnectingNotification, this,
                                                   {{QStringLiteral("protocol"), OVLServerProtocolName(protocol)}});
}

OVLServerConnection::Ptr OVLServerExporter::_connectionOrError(OVLExportError *error)
{
    // A chosen protocol is tried alone: its password never goes to another transport, and its
    // own failure is what the user needs to see. The one that worked last time goes first, and
    // when the server has dropped it the others are tried as they always are.
    const int first = mProtocol.load();
    QList<int> order = orderOfPreference();
    if (known(first)) {
        if (protocolIsChosen()) {
            order = {first};
        } else {
            order.removeAll(first);
            order.prepend(first);
        }
    }
    OVLExportError kept;
    for (int protocol : order) {
        _notifyConnectingWithProtocol(protocol);
        OVLServerConnection::Ptr fresh = _newConnectionForProtocol(protocol);
        OVLExportError failure;
        if (!fresh) {
            failure = OVLExportError::errorWithCode(kOVLExportErrorConnectionRefused, 0, QString());
        } else {
            OVLServerConnection::Ptr connection = OVLIdleConnectionPool::defaultPool().removeConnectionMatching(*fresh);
            if (!connection && fresh->connect())
                connection = fresh;
            if (connection) {
                mProtocol.store(protocol);
                addToHistory();
                if (error)
                    *error = OVLExportError();
                return connection;
            }
            failure = fresh->lastError();
            if (failure.isNull())
                failure = OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString());
        }
        if (specificity(failure) > specificity(kept))
            kept = failure;
    }
    if (error)
        *error = kept;
    return nullptr;
}

void OVLServerExporter::_connectBrowser()
{
    OVLExportError error;
    OVLServerConnection::Ptr connection = _connectionOrError(&error);
    std::shared_ptr<OVLBrowser> browser;
    if (connection) {
        browser = std::make_shared<OVLBrowser>(connection);
        const int p = mProtocol.load();
        if (p == kOVLServerProtocolAFP || p == kOVLServerProtocolSMB)
            browser->setRootLabel(mShare);
        else
            browser->setUseDotRelativePath(false);
        browser->setProtocolName(protocol());
    }
    _browserDidConnect(browser, error);
}
