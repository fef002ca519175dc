#pragma once
// What a drop on an export target carries, and when the target may act on it. A drop gives
// paths from, in this order: the private list of the library window's drags, a drag whose files
// are only promised (written on request into a new folder that the promised-files controller
// later removes), or the local files of a text/uri-list. Anything else gives none. Main thread.
#include <QMimeData>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The private drag type: an XML property list, an array of paths.
inline const QString OVLExportFilenamesPboardType = QStringLiteral("OVLExportFilenamesPboardType");

// Paths of a drag longer than this are not looked at: a drag is a gesture, not a bulk interface.
inline constexpr int kOVLMaxDraggedPaths = 100000;

// A drag whose files do not exist yet: they are written into a folder when asked for, by
// namesOfPromisedFilesDroppedAtDestination, or when text/uri-list is read (into the folder set
// with setDropDestination, else into a new private folder). Each folder is written once.
class OVLFilesPromiseMimeData : public QMimeData {
    Q_OBJECT
public:
    // The plain names written into the folder, in order; names that are not one plain file name
    // are left out.
    QStringList namesOfPromisedFilesDroppedAtDestination(const QString &folder) const;
    void setDropDestination(const QString &folder) { mDropDestination = folder; }
    QString dropDestination() const { return mDropDestination; }

    bool hasFormat(const QString &mimeType) const override;
    QStringList formats() const override;

protected:
    // Writes the files into the folder; the names written. Main thread.
    virtual QStringList writePromisedFiles(const QString &folder) const = 0;
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override;

private:
    QString mDropDestination;
    mutable QString mWrittenFolder;
    mutable QStringList mWrittenNames;
};

namespace OVLDraggedFiles {

QByteArray encodePaths(const QStringList &paths);
// The array of paths; nothing when the bytes are no property-list array of non-empty strings
// without NUL characters, or hold more than kOVLMaxDraggedPaths of them.
std::optional<QStringList> decodePaths(const QByteArray &data);

// The parent of the drop folders: the per-user temporary folder, then the running application's
// identifier. Empty when none can be had.
QString promiseParentFolder();

// The drop's paths; nothing for a drop without paths. promiseParent replaces the parent of the
// drop folder (tests); its template must fit in 255 bytes, and a parent that exists but is no
// folder gives nothing. A drop folder made here is registered with the promised-files
// controller.
std::optional<QStringList> pathsFromMimeData(const QMimeData *data, const QString &promiseParent = QString());

// Drop handlers mark the time they run with this guard; it records the run-loop level outside
// the drag (one lower when the drag comes from this process, whose drag runs its own loop).
class DropScope {
public:
    DropScope(bool dragFromThisProcess);
    ~DropScope();
    DropScope(const DropScope &) = delete;
    DropScope &operator=(const DropScope &) = delete;
};

// Runs fn in a later pass of the main loop, outside the drag or click that asked for it (never
// in a loop nested inside a drag of this process). Dropped when context goes first.
void performLater(QObject *context, std::function<void()> fn);

} // namespace OVLDraggedFiles
