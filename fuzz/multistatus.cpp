// Arbitrary bytes as a WebDAV server's answer to a listing: read or refused, without crashing,
// and every listed name one safe component of the asked folder.
#include "OVLiDiskConnection.h"

#include <QByteArray>
#include <QUrl>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    static const QUrl folders[] = {QUrl(QStringLiteral("http://127.0.0.1:8080/")),
                                   QUrl(QStringLiteral("https://disk.example/dav/Music%20Files/"))};
    for (const QUrl &folder : folders) {
        QList<OVLiDiskConnection::Item> items;
        OVLiDiskConnection::readMultistatus(body, folder, &items);
        for (const auto &item : std::as_const(items)) {
            if (item.name.isEmpty() || item.name.contains(QLatin1Char('/')) || item.name.contains(QLatin1Char('\n'))
                || item.name.contains(QLatin1Char('\r')) || item.name == QLatin1String("..") || item.name == QLatin1String("."))
                std::abort();
        }
    }
    return 0;
}
