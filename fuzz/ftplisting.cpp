// Arbitrary bytes as a server's MLSD answer (and its LIST answer): every line either names one
// item with a safe name or is skipped, without crashing.
#include "OVLFTPConnection.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QByteArray &line : body.split('\n')) {
        OVLFTPConnection::Item item;
        for (bool mlsd : {true, false}) {
            if (!(mlsd ? OVLFTPConnection::parseMLSDLine(line, &item) : OVLFTPConnection::parseListLine(line, &item)))
                continue;
            // A listed name never leads elsewhere or carries a line break into a later command.
            if (item.name.isEmpty() || item.name.contains(QLatin1Char('/')) || item.name.contains(QLatin1Char('\n'))
                || item.name.contains(QLatin1Char('\r')) || item.name == QLatin1String("..") || item.name == QLatin1String("."))
                std::abort();
        }
    }
    return 0;
}
