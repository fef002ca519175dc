// Any program may put bytes under the private list type or text/uri-list, and a drag source
// names the promised files it wrote: reading a drop must never crash, never give an empty path,
// and keep every promised file inside its drop folder.
#include "OVLDraggedFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <cstdlib>

namespace {

// Names the source claims to have written, one per line of the payload; nothing is written.
class Promise : public OVLFilesPromiseMimeData {
public:
    explicit Promise(const QByteArray &names) : mNames(names) {}

protected:
    QStringList writePromisedFiles(const QString &) const override
    {
        return QString::fromUtf8(mNames).split(QLatin1Char('\n'));
    }

private:
    QByteArray mNames;
};

const QString &parentFolder()
{
    static const QString folder = QDir::tempPath() + QStringLiteral("/fuzz-exportdrops-") + QString::number(QCoreApplication::applicationPid());
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    std::optional<QStringList> paths;
    QString dropFolder;
    switch (data[0] % 4) {
    case 0: {
        QMimeData drop;
        drop.setData(OVLExportFilenamesPboardType, bytes);
        paths = OVLDraggedFiles::pathsFromMimeData(&drop);
        if (paths && OVLDraggedFiles::decodePaths(OVLDraggedFiles::encodePaths(*paths)) != paths)
            abort();
        break;
    }
    case 1: {
        QMimeData drop;
        drop.setData(QStringLiteral("text/uri-list"), bytes);
        paths = OVLDraggedFiles::pathsFromMimeData(&drop);
        break;
    }
    case 2: {
        QMimeData drop;
        drop.setData(QStringLiteral("image/tiff"), bytes);
        drop.setImageData(QImage::fromData(bytes));
        paths = OVLDraggedFiles::pathsFromMimeData(&drop);
        if (paths)
            abort();
        break;
    }
    default: {
        Promise drop(bytes);
        paths = OVLDraggedFiles::pathsFromMimeData(&drop, parentFolder());
        if (paths)
            for (const QString &p : *paths) {
                dropFolder = QFileInfo(p).path();
                if (QFileInfo(dropFolder).path() != parentFolder())
                    abort();
            }
        break;
    }
    }
    if (paths)
        for (const QString &p : *paths)
            if (p.isEmpty())
                abort();
    // The drop folders of promises are empty here: remove them so that a long run leaves none.
    const QDir parent(parentFolder());
    for (const QString &name : parent.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        parent.rmdir(name);
    return 0;
}
