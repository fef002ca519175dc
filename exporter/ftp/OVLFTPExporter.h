#pragma once
// The exporter of a remote server reached by plain FTP: address, user name and password (the
// secret, kept only in the keyring and in copies made to run), and the folder or file at the
// destination. The dictionary form holds no secret and no login method.
#include "OVLServerExporter.h"

class OVLFTPExporter : public OVLRemotePortExporter {
public:
    static inline const QString kClassName = QStringLiteral("OVLFTPExporter");
    QString className() const override { return kClassName; }

    void init() override;

    QString description() const override;
    QString longDescription() const override;

    int protocolNumber() const override { return kOVLServerProtocolFTP; }
    OVLServerConnection::Ptr _newConnection() const override;

protected:
    uint32_t _keychainProtocol() const override { return kOVLKeychainProtocolFTP; }
    Ptr makeEmpty() const override { return OVLExporter::make<OVLFTPExporter>(); }
};
