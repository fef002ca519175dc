#pragma once
// What the library window's two lists make of a drag: the paths it carries (the private list of
// library tracks, else outside files) and the operation each list answers. Plain functions over
// the drag's contents and questions answered by the window, so that every answer can be checked
// without a drag. Main thread.
#include <QString>
#include <QStringList>
#include <qnamespace.h>

#include <functional>
#include <optional>

class QMimeData;

// The private format of a drag of library tracks: an XML property list, an array of paths.
inline const QString kQVLocalLibraryFilePathsType = QStringLiteral("QVLocalLibraryFilePaths");

namespace QVLibraryDrops {

// Paths of a drag longer than this are not looked at (a drag is a user's gesture, not a bulk
// interface); the export bar's drags have the same limit.
constexpr int kMaxDraggedPaths = 100000;

QByteArray encodeLibraryFilePaths(const QStringList &paths);
// The array of path strings; nothing when the bytes are no property list, no array, hold a
// value that is no non-empty string, or more than kMaxDraggedPaths paths.
std::optional<QStringList> decodeLibraryFilePaths(const QByteArray &data);

// The drag's library tracks, when it carries the private list (readable or not: a damaged list
// gives an empty one, which nothing accepts).
std::optional<QStringList> libraryFilePaths(const QMimeData *data);
// The drag's local files (text/uri-list).
QStringList outsideFilePaths(const QMimeData *data);
// Both in one: the private list when present, else the local files; fromLibrary tells which.
QStringList draggedPaths(const QMimeData *data, bool *fromLibrary = nullptr);

// The four-character type code stored with a file ("user.com.vevozeder.type"), quoted as the
// openable-types list writes type codes ("'AIFF'"); empty when the file has none.
QString quotedTypeCode(const QString &path);

// Whether a path names a type the library opens: its extension (any case) or its quoted type
// code among the types.
bool isOpenableType(const QString &path, const QStringList &openableTypes,
                    const std::function<QString(const QString &)> &typeCodeOf = quotedTypeCode);

// The groups outline. Copy when every path lies outside the library and is of an openable type,
// Move when every path lies inside and may move onto the row, else none. An empty drag is none.
struct OutlineDropQuestions {
    std::function<bool(const QString &path)> isOpenable;
    std::function<bool(const QString &path)> containsFile;
    std::function<bool(const QString &path, int row)> acceptOnRow;
};
Qt::DropAction outlineDropOperation(const QStringList &paths, int row, const OutlineDropQuestions &ask);

// The track list. Copy when the drag is not empty and every path is a library package alone
// (".qvpl", or a folder with the model's container extension), a packaged track (".qvpt") or of
// an openable type; one path that fails refuses the whole drag.
Qt::DropAction trackListDropOperation(const QStringList &paths, const QString &containerExtension,
                                      const std::function<bool(const QString &path)> &isOpenable);

} // namespace QVLibraryDrops
