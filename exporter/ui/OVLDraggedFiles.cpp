/*
 * Turns what a drag carries into local file paths, and puts off work until the drag is over.
 * pathsFromMimeData tries the path list format, then promised files, then URLs. A promise is
 * written into a newly made drop folder, and the mime data remembers that folder and its names so
 * that repeated requests write nothing more. DropScope records an event loop level that
 * performLater reads, so the scope must be alive when performLater is called.
 */
#include "OVLDraggedFiles.h"

#include "OVLExporter.h"
#include "OVLPromisedFilesController.h"
#include "ProcessTable.h"
#include "PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
// The template's buffer: 255 bytes and the terminator.
constexpr int kTemplateBufferSize = 256;

// -1 outside a drop; otherwise the deepest loop level at which postponed work may run. Ending a
// DropScope resets it to -1, not to an earlier value, so scopes must not nest.
int gDropOuterLevel = -1;

int currentLoopLevel() { return QThread::currentThread()->loopLevel(); }

// A new folder from "<parent>/export-XXXXXX"; empty when the parent is no folder, the template
// does not fit or the folder cannot be made.
QString makeDropFolder(const QString &parent)
{
    if (parent.isEmpty())
        return {};
    const QFileInfo info(parent);
    const QByteArray pattern = QFile::encodeName(parent + QStringLiteral("/export-XXXXXX"));
    // Counts encoded bytes, not characters: 255 bytes plus the terminator just fill the buffer,
    // 256 are refused.
    if (pattern.size() >= kTemplateBufferSize)
        return {};
    if (info.exists() && !info.isDir())
        return {};
    if (!info.exists() && (!QDir().mkpath(parent) || !QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)))
        return {};
    // mkdtemp replaces the X's in place, so it needs a writable copy.
    char buffer[kTemplateBufferSize];
    std::memcpy(buffer, pattern.constData(), size_t(pattern.size()) + 1);
    if (!mkdtemp(buffer))
        return {};
    return QFile::decodeName(QByteArray(buffer));
}

} // namespace

QStringList OVLFilesPromiseMimeData::namesOfPromisedFilesDroppedAtDestination(const QString &folder) const
{
    if (folder.isEmpty())
        return {};
    if (mWrittenFolder != folder) {
        mWrittenNames.clear();
        for (const QString &name : writePromisedFiles(folder))
            if (OVLIsPlainFileName(name))
                mWrittenNames << name;
        // Recorded even when no name was kept, so an empty result is not asked for again either.
        mWrittenFolder = folder;
    }
    return mWrittenNames;
}

bool OVLFilesPromiseMimeData::hasFormat(const QString &mimeType) const
{
    // The URL list is announced without writing anything; the files are written when retrieveData
    // is asked for it.
    return mimeType == kUriList || QMimeData::hasFormat(mimeType);
}

QStringList OVLFilesPromiseMimeData::formats() const
{
    QStringList list = QMimeData::formats();
    if (!list.contains(kUriList))
        list.prepend(kUriList);
    return list;
}

QVariant OVLFilesPromiseMimeData::retrieveData(const QString &mimeType, QMetaType type) const
{
    if (mimeType != kUriList)
        return QMimeData::retrieveData(mimeType, type);
    QString folder = mDropDestination;
    // Reusing the written folder keeps a second read from making another folder and writing the
    // files again. If no folder can be made, the URL list is empty.
    if (folder.isEmpty())
        folder = mWrittenFolder.isEmpty() ? makeDropFolder(OVLDraggedFiles::promiseParentFolder()) : mWrittenFolder;
    QVariantList urls;
    for (const QString &name : namesOfPromisedFilesDroppedAtDestination(folder))
        urls << QUrl::fromLocalFile(folder + QLatin1Char('/') + name);
    return urls;
}

namespace OVLDraggedFiles {

QByteArray encodePaths(const QStringList &paths)
{
    QVariantList list;
    list.reserve(paths.size());
    for (const QString &p : paths)
        list << p;
    return plat::dataFromPropertyList(list, plat::PlistFormat::XML);
}

std::optional<QStringList> decodePaths(const QByteArray &data)
{
    const QVariant plist = plat::propertyListFromData(data);
    if (plist.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList list = plist.toList();
    if (list.size() > kOVLMaxDraggedPaths)
        return std::nullopt;
    QStringList paths;
    paths.reserve(list.size());
    // One bad entry rejects the whole list, while an empty list is a valid result.
    for (const QVariant &v : list) {
        // A path never holds a NUL.
        if (v.typeId() != QMetaType::QString || v.toString().isEmpty() || v.toString().contains(QChar(0)))
            return std::nullopt;
        paths << v.toString();
    }
    return paths;
}

QString promiseParentFolder()
{
    const QString base = plat::temporaryItemsPath();
    const QString identifier = OVLExporterApplicationIdentifier();
    if (base.isEmpty() || !OVLIsPlainFileName(identifier))
        return {};
    return base + QLatin1Char('/') + identifier;
}

std::optional<QStringList> pathsFromMimeData(const QMimeData *data, const QString &promiseParent)
{
    if (!data)
        return std::nullopt;
    if (data->hasFormat(OVLExportFilenamesPboardType))
        return decodePaths(data->data(OVLExportFilenamesPboardType));
    // Must come before the URL branch: promise data also reports URLs, and reading those would
    // write the files through retrieveData, into a folder not registered here.
    if (const auto *promise = qobject_cast<const OVLFilesPromiseMimeData *>(data)) {
        const QString folder = makeDropFolder(promiseParent.isEmpty() ? promiseParentFolder() : promiseParent);
        if (folder.isEmpty())
            return std::nullopt;
        // Registered first: the folder goes with the export or the panel even when nothing came.
        OVLPromisedFilesController::sharedController().addDirectory(folder);
        QStringList paths;
        for (const QString &name : promise->namesOfPromisedFilesDroppedAtDestination(folder))
            paths << folder + QLatin1Char('/') + name;
        return paths;
    }
    if (data->hasUrls()) {
        QStringList paths;
        for (const QUrl &url : data->urls()) {
            if (paths.size() >= kOVLMaxDraggedPaths)
                return std::nullopt;
            // Remote URLs are skipped, so a drop of only those gives an empty list, not nullopt.
            if (url.isLocalFile() && !url.toLocalFile().isEmpty())
                paths << url.toLocalFile();
        }
        return paths;
    }
    return std::nullopt;
}

DropScope::DropScope(bool dragFromThisProcess)
{
    // With the main loop at level 1, a drag from this process runs its own loop at level 2, giving
    // 2 - 1 = 1. The floor of 0 keeps the result from becoming -1, which means no drop.
    gDropOuterLevel = std::max(0, currentLoopLevel() - (dragFromThisProcess ? 1 : 0));
}

DropScope::~DropScope() { gDropOuterLevel = -1; }

namespace {

void runAtLevel(QPointer<QObject> context, int level, std::function<void()> fn, bool first)
{
    QTimer::singleShot(first ? 0 : 5, context.data(), [context, level, fn = std::move(fn)]() mutable {
        if (!context)
            return;
        // With level 1, a pass at level 2 tries again 5 ms later, until the inner loop has ended.
        // A context that is gone drops the work.
        if (level >= 0 && currentLoopLevel() > level) {
            runAtLevel(context, level, std::move(fn), false);
            return;
        }
        fn();
    });
}

} // namespace

void performLater(QObject *context, std::function<void()> fn)
{
    // Outside a drop any later pass will do; a drop waits for the drag's own loop to end.
    const int level = gDropOuterLevel;
    // The level is passed by value because the DropScope may have ended by the time the timer
    // fires.
    runAtLevel(QPointer<QObject>(context), level, std::move(fn), true);
}

} // namespace OVLDraggedFiles
