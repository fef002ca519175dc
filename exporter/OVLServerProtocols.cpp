/*
 * Looks up the default port and display name of a protocol by its number; both tables follow the
 * order of the enum, and ports can be replaced while other threads read them.
 */
#include "OVLServerProtocols.h"

#include "LocalizedString.h"

#include <array>
#include <atomic>

namespace {

std::array<std::atomic<uint16_t>, kOVLServerProtocolCount> &defaultPorts()
{
    // By number: best available 0, FTP 21, SFTP 22, AFP 0, SMB 0, SCP 22.
    static std::array<std::atomic<uint16_t>, kOVLServerProtocolCount> ports{0, 21, 22, 0, 0, 22};
    return ports;
}

} // namespace

bool OVLIsServerProtocol(int protocol) { return protocol > 0 && protocol < kOVLServerProtocolCount; }

uint16_t OVLServerDefaultPort(int protocol)
{
    return OVLIsServerProtocol(protocol) ? defaultPorts()[size_t(protocol)].load() : 0;
}

void OVLSetServerDefaultPort(int protocol, uint16_t port)
{
    if (OVLIsServerProtocol(protocol))
        defaultPorts()[size_t(protocol)].store(port);
}

QString OVLServerProtocolName(int protocol)
{
    static const char *const names[kOVLServerProtocolCount] = {"Best available", "FTP", "SFTP", "AFP", "SMB", "SCP"};
    // An out-of-range number such as 6 is turned into slot 0 before it indexes the table.
    return plat::localizedString(QString::fromLatin1(names[OVLIsServerProtocol(protocol) ? protocol : 0]),
                                 QStringLiteral("OVLExporter"));
}
