// Output of a server's `ls -l`, line by line, as the SCP connection reads listings: every line
// parses, is skipped or is refused, and what it yields stays within its fields.
#include "OVLSCPConnection.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray output(reinterpret_cast<const char *>(data), qsizetype(size));
    auto info = std::make_unique<OVLSCPFileInfo>();
    for (const QByteArray &line : output.split('\n')) {
        const int result = OVLSCPConnection::_getFileInfo(info.get(), line);
        if (result < -1 || result > 1)
            abort();
        if (std::memchr(info->name, 0, sizeof info->name) == nullptr ||
            std::memchr(info->linkTarget, 0, sizeof info->linkTarget) == nullptr ||
            std::memchr(info->ftpstat.owner, 0, sizeof info->ftpstat.owner) == nullptr ||
            std::memchr(info->ftpstat.group, 0, sizeof info->ftpstat.group) == nullptr)
            abort();
        if (result == 0) {
            if (info->name[0] == 0)
                abort();
            (void) OVLSCPConnection::_targetOfLink(*info, QStringLiteral("/home/a"));
        }
        uint16_t mode = 0;
        if (OVLSCPConnection::_getMode(&mode, line) == 0 && (mode & 0170000) == 0)
            abort();
    }
    return 0;
}
