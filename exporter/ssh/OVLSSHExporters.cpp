/*
 * Keeps the login settings of an SSH export and turns them into an SFTP or SCP connection. One
 * flag decides whether the password or the key passphrase is the secret in use, and changes to it
 * go through setUseKeyAuthentication, which clears the other one.
 */
#include "OVLSSHExporters.h"

#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"

namespace {

const QString kMethodKey = QStringLiteral("authenticationMethod");
const QString kKeyPair = QStringLiteral("Key Pair");
const QString kPassword = QStringLiteral("Password");

QVariant text(const QString &s) { return s.isNull() ? QString(QLatin1String("")) : s; }

} // namespace

void OVLSSHExporter::init()
{
    OVLRemotePortExporter::init();
    setUseKeyAuthentication(false);
}

bool OVLSSHExporter::initWithDictionary(const QVariantMap &dictionary, plat::Error *error)
{
    if (!OVLRemotePortExporter::initWithDictionary(dictionary, error))
        return false;
    // The setter below clears only the other method's secret, so with key login an old passphrase
    // would otherwise stay.
    mKeyPassphrase.clear();
    // A missing or unknown method compares unequal and means password login.
    setUseKeyAuthentication(dictionary.value(kMethodKey).toString() == kKeyPair);
    return true;
}

QVariantMap OVLSSHExporter::encodeAsDictionary() const
{
    QVariantMap d = OVLRemotePortExporter::encodeAsDictionary();
    d.insert(kMethodKey, mUseKeyAuthentication ? kKeyPair : kPassword);
    return d;
}

void OVLSSHExporter::copySettingsTo(OVLExporter &copy) const
{
    OVLRemotePortExporter::copySettingsTo(copy);
    // The cast is unchecked: copy must be an OVLSSHExporter.
    auto &c = static_cast<OVLSSHExporter &>(copy);
    c.setUseKeyAuthentication(mUseKeyAuthentication);
    // After the method, which clears a secret.
    c.mPassword = mPassword;
    c.mKeyPassphrase = mKeyPassphrase;
}

void OVLSSHExporter::setUseKeyAuthentication(bool useKeys)
{
    // Choose the method before giving its secret: a passphrase set first is lost when this is then
    // called with false.
    mUseKeyAuthentication = useKeys;
    if (useKeys)
        mPassword.clear();
    else
        mKeyPassphrase.clear();
}

QVariant OVLSSHExporter::valueForKey(const QString &key) const
{
    if (key == QLatin1String("keyPassphrase"))
        return text(mKeyPassphrase);
    if (key == QLatin1String("useKeyAuthentication"))
        return mUseKeyAuthentication;
    return OVLRemotePortExporter::valueForKey(key);
}

bool OVLSSHExporter::setValueForKey(const QVariant &value, const QString &key)
{
    // A value that does not convert goes on to the base class with its key.
    if (key == QLatin1String("keyPassphrase") && value.canConvert<QString>())
        setKeyPassphrase(value.toString());
    else if (key == QLatin1String("useKeyAuthentication") && value.canConvert<bool>())
        setUseKeyAuthentication(value.toBool());
    else
        return OVLRemotePortExporter::setValueForKey(value, key);
    return true;
}

void OVLSSHExporter::loadPasswordFromKeychain()
{
    if (!usesKeychain())
        return;
    const QString found = _keychainPasswordForProtocol(kOVLKeychainProtocolSSH, mHost, port(), mUsername);
    // Null means nothing was found; an empty but non-null entry is taken as the secret.
    if (found.isNull())
        mPassword.clear();
    else if (mUseKeyAuthentication)
        mKeyPassphrase = found;
    else
        mPassword = found;
}

QString OVLSSHExporter::description() const
{
    return _withPathName(QStringLiteral("%1 - %2@%3").arg(protocolName(), mUsername, mHost));
}

QString OVLSSHExporter::longDescription() const
{
    // One arg call fills all places in a single pass, so a user name holding %2 is not expanded
    // again.
    return QStringLiteral("%1@%2 via %3\n%4").arg(mUsername, mHost, protocolName(), mPath);
}

OVLServerConnection::Ptr OVLSFTPExporter::_newConnection() const
{
    // secret() follows the same flag as the last argument, so a passphrase is never passed as a
    // login password.
    return std::make_shared<OVLSFTPConnection>(host(), effectivePort(), username(), secret(), useKeyAuthentication());
}

OVLServerConnection::Ptr OVLSCPExporter::_newConnection() const
{
    return std::make_shared<OVLSCPConnection>(host(), effectivePort(), username(), secret(), useKeyAuthentication());
}
