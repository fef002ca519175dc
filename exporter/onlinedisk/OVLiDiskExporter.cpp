/*
 * Exports to an online disk over a server connection, either with the login stored in the settings
 * or with a username and password of the exporter's own. The mode flag decides how a connection is
 * built, whether the keychain is read or written, and what the password getter shows. Exporting
 * and browsing share one connect step, which tries the idle pool before opening a new connection;
 * they differ in the synchronous flag and in how they report the outcome. Progress and abort reach
 * through to the connection in use.
 */
#include "OVLiDiskExporter.h"

#include "OVLBrowser.h"
#include "OVLExportDestination.h"
#include "OVLIdleConnectionPool.h"
#include "OVLKeychain.h"
#include "OVLiDiskConnection.h"

namespace {
const QString kPlaceholder = QStringLiteral("xxxxxxxx");
} // namespace

void OVLiDiskExporter::registerClass()
{
    OVLExporter::registerClass(kClassName, [] { return OVLExporter::make<OVLiDiskExporter>(); });
}

// Asks for the stored login, which falls back to an own login when the settings name no member.
void OVLiDiskExporter::init()
{
    OVLPathExporter::init();
    mPathIsDir = true;
    setUseStoredLogin(true);
}

// The dictionary carries no password, so the old one is cleared here and the keychain is not read.
bool OVLiDiskExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLPathExporter::initWithDictionary(dictionary, error))
        return false;
    mUsername = dictionary.value(QStringLiteral("username")).toString();
    mUseStoredLogin = dictionary.value(QStringLiteral("useStoredLogin")).toBool();
    mPassword.clear();
    return true;
}

QVariantMap OVLiDiskExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLPathExporter::encodeAsDictionary();
    if (!mUsername.isNull())
        d.insert(QStringLiteral("username"), mUsername);
    d.insert(QStringLiteral("useStoredLogin"), mUseStoredLogin);
    return d;
}

// The cast requires the copy to be of this class. Fields are assigned directly because the setters
// could read the keychain and replace a password that has not been saved yet.
void OVLiDiskExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLPathExporter::copySettingsTo(copy);
    auto &c = static_cast<OVLiDiskExporter &>(copy);
    c.mUsername = mUsername;
    c.mUseStoredLogin = mUseStoredLogin;
    c.mPassword = mPassword;
}

// The password is not compared, so two exporters that differ only in it are equal. The null test
// on the cast must come before typeid, which dereferences the pointer.
bool OVLiDiskExporter::isEqualToExporter(const OVLExporter &other) const
{
    auto *o = dynamic_cast<const OVLiDiskExporter *>(&other);
    return OVLExporter::isEqualToExporter(other) && o && typeid(*o) == typeid(*this) && o->mUseStoredLogin == mUseStoredLogin &&
           o->mPath == mPath && o->mUsername == mUsername;
}

void OVLiDiskExporter::setUsername(const QString &username)
{
    mUsername = username;
    if (!mUseStoredLogin)
        loadPasswordFromKeychain();
}

QString OVLiDiskExporter::password() const { return mUseStoredLogin ? kPlaceholder : mPassword; }

void OVLiDiskExporter::setUseStoredLogin(bool use)
{
    if (use) {
        const QString stored = OVLiDiskConnection::defaultUsername();
        // With no stored member the mode becomes own login, and the username and password stay as
        // they were.
        if (stored.isNull()) {
            mUseStoredLogin = false;
            return;
        }
        setUsername(stored);
        mUseStoredLogin = true;
        return;
    }
    mUseStoredLogin = false;
    loadPasswordFromKeychain();
}

QVariant OVLiDiskExporter::valueForKey(const QString &key) const
{
    // A null username is returned as an empty, non-null string.
    if (key == QLatin1String("username"))
        return mUsername.isNull() ? QString(QLatin1String("")) : mUsername;
    if (key == QLatin1String("password"))
        return password();
    if (key == QLatin1String("useStoredLogin"))
        return mUseStoredLogin;
    return OVLPathExporter::valueForKey(key);
}

bool OVLiDiskExporter::setValueForKey(const QVariant &value, const QString &key)
{
    if (key == QLatin1String("username")) {
        setUsername(value.toString());
        return true;
    }
    if (key == QLatin1String("password")) {
        // The placeholder shown for the stored login is not a password.
        if (!mUseStoredLogin)
            setPassword(value.toString());
        return true;
    }
    // A value that cannot become a bool falls through to the base class.
    if (key == QLatin1String("useStoredLogin") && value.canConvert<bool>()) {
        setUseStoredLogin(value.toBool());
        return true;
    }
    return OVLPathExporter::setValueForKey(value, key);
}

QString OVLiDiskExporter::_keychainItemLabel() const
{
    return OVLiDiskConnection::keychainServiceName(mUsername.isNull() ? QString(QLatin1String("")) : mUsername);
}

void OVLiDiskExporter::loadPasswordFromKeychain()
{
    QString password;
    const QString account = mUsername.isNull() ? QString(QLatin1String("")) : mUsername;
    // A failed lookup clears the password just as a missing item does, so a password from a
    // previous username never stays behind.
    if (OVLKeychain::findGenericPassword(_keychainItemLabel(), account, &password) == OVLKeychain::Lookup::Found)
        mPassword = password;
    else
        mPassword.clear();
}

bool OVLiDiskExporter::savePasswordToKeychain()
{
    // The stored login's password is the item of the stored member, which this exporter never
    // holds: saving its empty password would delete the stored login.
    if (mUseStoredLogin)
        return true;
    const QString account = mUsername.isNull() ? QString(QLatin1String("")) : mUsername;
    // The lookup asks only whether the item exists. A failed lookup stops here, before anything is
    // stored or deleted.
    const OVLKeychain::Lookup found = OVLKeychain::findGenericPassword(_keychainItemLabel(), account, nullptr);
    if (found == OVLKeychain::Lookup::Failed)
        return false;
    // An empty password means no item should exist: a missing one already counts as success, and
    // an existing one is deleted.
    if (mPassword.isEmpty())
        return found == OVLKeychain::Lookup::NotFound || OVLKeychain::deleteGenericPassword(_keychainItemLabel(), account);
    return OVLKeychain::storeGenericPassword(_keychainItemLabel(), account, mPassword);
}

OVLServerConnection::Ptr OVLiDiskExporter::_newConnection() const
{
    if (mUseStoredLogin)
        return std::make_shared<OVLiDiskConnection>(false);
    // The connection takes a null username to mean the stored login, so a null one is passed as
    // empty to keep the two modes apart.
    return std::make_shared<OVLiDiskConnection>(false, mUsername.isNull() ? QString(QLatin1String("")) : mUsername, mPassword);
}

std::shared_ptr<OVLiDiskConnection> OVLiDiskExporter::_connectSynchronous(bool synchronous, OVLExportError *error)
{
    if (error)
        *error = OVLExportError();
    auto fresh = std::static_pointer_cast<OVLiDiskConnection>(_newConnection());
    fresh->setSynchronous(synchronous);
    // The unconnected object serves as the key for the pool search. A match is taken out of the
    // pool and used without connecting again, but its mode must be set, since it may have been
    // left in the other one.
    if (auto pooled = std::dynamic_pointer_cast<OVLiDiskConnection>(OVLIdleConnectionPool::defaultPool().removeConnectionMatching(*fresh))) {
        pooled->setSynchronous(synchronous);
        return pooled;
    }
    if (!fresh->connect()) {
        if (error)
            *error = fresh->lastError();
        return nullptr;
    }
    return fresh;
}

OVLServerConnection::Ptr OVLiDiskExporter::_connectionOrError(OVLExportError *error)
{
    auto connection = _connectSynchronous(false, error);
    // Reached for pooled and new connections alike; a failed connect adds nothing to the history.
    if (connection)
        addToHistory();
    return connection;
}

void OVLiDiskExporter::_connectBrowser()
{
    OVLExportError error;
    std::shared_ptr<OVLBrowser> browser;
    if (auto connection = _connectSynchronous(true, &error)) {
        browser = std::make_shared<OVLBrowser>(connection);
        browser->setRootLabel(mUsername);
    }
    // Called on failure too, with a null browser and the error filled in.
    _browserDidConnect(browser, error);
}

void OVLiDiskExporter::abort()
{
    OVLPathExporter::abort();
    if (auto connection = activeConnection())
        connection->abort();
}

// Adds the bytes of the upload in flight to the base class's count: 5000 from the base and 1200 in
// flight give 6200. Without an active connection, only the base count is returned.
uint64_t OVLiDiskExporter::bytesSent() const
{
    const auto connection = std::dynamic_pointer_cast<OVLiDiskConnection>(activeConnection());
    return OVLPathExporter::bytesSent() + (connection ? connection->bytesTransferred() : 0);
}

QString OVLiDiskExporter::description() const
{
    QString text = QStringLiteral(".Mac - %1").arg(mUsername);
    // Shows only the last path component: "/Sites/Photos" has its last slash at index 6, so the
    // text from 7 on is "Photos". Without a slash the index is -1, and the whole path is used.
    if (!mPath.isEmpty())
        text += QStringLiteral(" - %1").arg(mPath.mid(mPath.lastIndexOf(QLatin1Char('/')) + 1));
    return text;
}

QString OVLiDiskExporter::longDescription() const
{
    // Both values go into one arg call, so a "%2" inside the username is not taken for a
    // placeholder.
    return QStringLiteral("%1's iDisk\n%2").arg(mUsername, mPath);
}

OVLExportDestination *OVLiDiskExporter::destination() const { return OVLExportDestination::iDiskDestination(); }
