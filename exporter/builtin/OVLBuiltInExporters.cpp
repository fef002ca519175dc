// The library's own exporter classes and the transports of best available, registered before main
// runs. They live above every transport so that the framework names none of them; the build makes
// each program that links the library take this file in (it is reached through its anchor), so a
// stored shortcut of any of these classes decodes wherever the library is.
#include "OVLEmailExporter.h"
#include "OVLFTPConnection.h"
#include "OVLFTPExporter.h"
#include "OVLLocalExporter.h"
#include "OVLNFSConnection.h"
#include "OVLNFSExporter.h"
#include "OVLSCPConnection.h"
#include "OVLSFTPConnection.h"
#include "OVLSSHExporters.h"
#include "OVLiTunesExporter.h"

extern "C" {
extern const int OVLBuiltInExportersAnchor;
const int OVLBuiltInExportersAnchor = 0;
}

namespace {

template <typename T> void known()
{
    OVLExporter::registerClass(T::kClassName, [] { return OVLExporter::make<T>(); });
}

[[maybe_unused]] const bool gRegistered = [] {
    known<OVLLocalExporter>();
    OVLEmailExporterRegister();
    OVLiTunesExporterRegister();
    known<OVLServerExporter>();
    known<OVLSFTPExporter>();
    known<OVLSCPExporter>();
    known<OVLFTPExporter>();
    known<OVLNFSExporter>();

    // Best available logs in by password only: keys belong to the SSH exporters.
    OVLSetServerConnectionMaker(kOVLServerProtocolSFTP, [](const OVLServerLogin &l) -> OVLServerConnection::Ptr {
        return std::make_shared<OVLSFTPConnection>(l.host, l.port, l.username, l.password, false);
    });
    OVLSetServerConnectionMaker(kOVLServerProtocolSCP, [](const OVLServerLogin &l) -> OVLServerConnection::Ptr {
        return std::make_shared<OVLSCPConnection>(l.host, l.port, l.username, l.password, false);
    });
    OVLSetServerConnectionMaker(kOVLServerProtocolFTP, [](const OVLServerLogin &l) -> OVLServerConnection::Ptr {
        return std::make_shared<OVLFTPConnection>(l.host, l.port, l.username, l.password);
    });
    OVLSetServerConnectionMaker(kOVLServerProtocolAFP, [](const OVLServerLogin &l) -> OVLServerConnection::Ptr {
        return std::make_shared<OVLNFSConnection>(l.host, l.share, kOVLNetworkProtocolAFP, l.username, l.password);
    });
    OVLSetServerConnectionMaker(kOVLServerProtocolSMB, [](const OVLServerLogin &l) -> OVLServerConnection::Ptr {
        return std::make_shared<OVLNFSConnection>(l.host, l.share, kOVLNetworkProtocolSMB, l.username, l.password,
                                                  l.port);
    });
    return true;
}();

} // namespace
