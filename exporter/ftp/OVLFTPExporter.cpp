/*
 * Words an FTP destination for display and builds its connection from the stored address and
 * login. init() runs the base class first, then empties the password.
 */
#include "OVLFTPExporter.h"

#include "OVLFTPConnection.h"

void OVLFTPExporter::init()
{
    OVLRemotePortExporter::init();
    mPassword.clear();
}

QString OVLFTPExporter::description() const
{
    return _withPathName(QStringLiteral("FTP - %1@%2").arg(mUsername, mHost));
}

QString OVLFTPExporter::longDescription() const
{
    return QStringLiteral("%1@%2 via FTP\n%3").arg(mUsername, mHost, mPath);
}

OVLServerConnection::Ptr OVLFTPExporter::_newConnection() const
{
    return std::make_shared<OVLFTPConnection>(mHost, effectivePort(), mUsername, mPassword);
}
