/*
 * Connects to a remote server over one of several protocols and keeps the settings needed to do so
 * again. A connect builds a list of protocols, announces each one it tries and asks its registered
 * maker for an unconnected connection; that connection is first the pattern for finding an idle
 * match in the pool, and is opened itself only when there is none. The protocol that succeeds is
 * stored, and the display name, the dictionary form and the browser setup read it from there. The
 * maker table is shared by the whole process behind one lock.
 */
#include "OVLServerExporter.h"

#include "OVLBrowser.h"
#include "OVLIdleConnectionPool.h"

#include "NotificationCenter.h"

#include <array>
#include <mutex>

namespace {

// One maker slot per protocol number, indexed directly by it; slot 0, best available, stays empty
// because both functions below turn that number away.
struct Makers {
    std::mutex lock;
    std::array<OVLServerConnectionMaker, kOVLServerProtocolCount> makers;
};

Makers &makers()
{
    // Built on first use and never deleted, so a transport can register while static objects are
    // still being set up, and a connection can be made while they are being torn down.
    static Makers *m = new Makers;
    return *m;
}

} // namespace

void OVLSetServerConnectionMaker(int protocol, OVLServerConnectionMaker maker)
{
    if (!OVLIsServerProtocol(protocol))
        return;
    std::lock_guard lock(makers().lock);
    makers().makers[size_t(protocol)] = std::move(maker);
}

OVLServerConnection::Ptr OVLNewServerConnection(int protocol, const OVLServerLogin &login)
{
    if (!OVLIsServerProtocol(protocol))
        return nullptr;
    OVLServerConnectionMaker maker;
    {
        // The maker is copied under the lock and called after it is released: a maker that
        // registered another from inside its call would otherwise block on the same mutex.
        std::lock_guard lock(makers().lock);
        maker = makers().makers[size_t(protocol)];
    }
    return maker ? maker(login) : nullptr;
}

QList<int> OVLServerExporter::orderOfPreference()
{
    static const QList<int> order{kOVLServerProtocolSCP, kOVLServerProtocolSFTP, kOVLServerProtocolAFP,
                                  kOVLServerProtocolSMB, kOVLServerProtocolFTP};
    return order;
}

void OVLServerExporter::init()
{
    OVLRemoteExporter::init();
    mProtocol.store(kOVLServerProtocolBest);
    mProtocolChosen.store(false);
}

bool OVLServerExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLRemoteExporter::initWithDictionary(dictionary, error))
        return false;
    // The path comes back exactly as it was stored.
    const QVariant path = dictionary.value(QStringLiteral("path"));
    // Runs after the base class, so a stored path replaces what the base left in mPath; a
    // dictionary without one keeps the base's value.
    if (path.isValid())
        mPath = path.toString();
    // A missing number reads as 0, best available. A stored one counts as the protocol to try
    // first, not as a choice, so a server that has dropped it can still be reached by the others.
    mProtocol.store(dictionary.value(QStringLiteral("protocol")).toInt());
    mProtocolChosen.store(false);
    mShare = dictionary.value(QStringLiteral("share")).toString();
    return true;
}

QVariantMap OVLServerExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLRemoteExporter::encodeAsDictionary();
    d.insert(QStringLiteral("protocol"), mProtocol.load());
    if (!mShare.isNull())
        d.insert(QStringLiteral("share"), mShare);
    return d;
}

void OVLServerExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLRemoteExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLServerExporter &>(copy);
    c.mProtocol.store(mProtocol.load());
    c.mProtocolChosen.store(mProtocolChosen.load());
    c.mShare = mShare;
}

bool OVLServerExporter::isEqualToExporter(const OVLExporter &other) const
{
    return OVLRemoteExporter::isEqualToExporter(other) &&
           static_cast<const OVLServerExporter &>(other).mShare == mShare;
}

QVariant OVLServerExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("protocol"))
        return mProtocol.load();
    if (key == QLatin1String("share"))
        return mShare.isNull() ? QString(QLatin1String("")) : mShare;
    return OVLRemoteExporter::valueForKey(key);
}

bool OVLServerExporter::setValueForKey(const QVariant &value, const QString &key)
{
    // A value that cannot convert goes to the base class under the same key. Text converts to a
    // number, so "2" chooses SFTP.
    const bool isText = value.canConvert<QString>();
    if (key == QLatin1String("protocol") && value.canConvert<int>())
        setProtocolNumber(value.toInt());
    else if (key == QLatin1String("share") && isText)
        setShare(value.toString());
    else if (key == QLatin1String("path") && isText)
        setPath(value.toString());
    else
        return OVLRemoteExporter::setValueForKey(value, key);
    return true;
}

QString OVLServerExporter::description() const
{
    // Both values go in with one arg() call, so a user name containing "%2" is kept as it is and
    // not filled with the host.
    return _withPathName(QStringLiteral("%1@%2").arg(mUsername, mHost));
}

QString OVLServerExporter::longDescription() const
{
    return QStringLiteral("%1@%2\n%3").arg(mUsername, mHost, mPath);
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
    if (OVLIsServerProtocol(first)) {
        if (protocolIsChosen()) {
            order = {first};
        } else {
            order.removeAll(first);
            order.prepend(first);
        }
    }
    OVLExportError failure;
    for (int protocol : order) {
        _notifyConnectingWithProtocol(protocol);
        OVLServerConnection::Ptr fresh = _newConnectionForProtocol(protocol);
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
            // A transport that fails without leaving an error still gets one, so a failed connect
            // with a single protocol never reports an empty error.
            if (failure.isNull())
                failure = OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString());
        }
    }
    // One transport's own error would blame it alone where several were tried.
    if (order.size() > 1)
        failure = OVLExportError::errorWithCode(kOVLExportErrorUnknown, 0, QString());
    if (error)
        *error = failure;
    return nullptr;
}

void OVLServerExporter::_configureBrowser(OVLBrowser &browser, OVLServerConnection &)
{
    const int p = mProtocol.load();
    if (p == kOVLServerProtocolAFP || p == kOVLServerProtocolSMB)
        browser.setRootLabel(mShare);
    else
        browser.setUseDotRelativePath(false);
    browser.setProtocolName(protocol());
}
