/*
 * Reads the paths out of a drag and decides which drop action they allow. Paths come from the
 * library's own format when the drag carries it, otherwise from its local file URLs. The two drop
 * operations then judge the list as a whole: one unsuitable path refuses the entire drop. What
 * depends on the library is asked through callbacks, and a missing callback counts as a no.
 */
#include "QVLibraryDrops.h"

#include "OVLDraggedFiles.h"

#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include <sys/xattr.h>

namespace QVLibraryDrops {

// The same form as the export bar's private drag type, with the same limit.
static_assert(kMaxDraggedPaths == kOVLMaxDraggedPaths);

QByteArray encodeLibraryFilePaths(const QStringList &paths) { return OVLDraggedFiles::encodePaths(paths); }

std::optional<QStringList> decodeLibraryFilePaths(const QByteArray &data) { return OVLDraggedFiles::decodePaths(data); }

// No value means the drag lacks the library's format. A damaged list yields an empty one instead,
// so draggedPaths still reports a library drag and does not fall back to the URLs.
std::optional<QStringList> libraryFilePaths(const QMimeData *data)
{
    if (!data || !data->hasFormat(kQVLocalLibraryFilePathsType))
        return std::nullopt;
    return decodeLibraryFilePaths(data->data(kQVLocalLibraryFilePathsType)).value_or(QStringList());
}

QStringList outsideFilePaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        if (paths.size() >= kMaxDraggedPaths)
            break;
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

QStringList draggedPaths(const QMimeData *data, bool *fromLibrary)
{
    std::optional<QStringList> library = libraryFilePaths(data);
    if (fromLibrary)
        *fromLibrary = library.has_value();
    return library ? *library : outsideFilePaths(data);
}

QString quotedTypeCode(const QString &path)
{
    char code[4];
    const QByteArray local = path.toLocal8Bit();
    // getxattr returns the value's length, or -1 when the attribute is missing or longer than the
    // buffer, so only a value of exactly four bytes passes.
    if (::getxattr(local.constData(), "user.com.vevozeder.type", code, sizeof code) != sizeof code)
        return {};
    for (char c : code)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return {};
    // The bytes abcd become 'abcd', six characters with the quotes, which keeps a code from
    // matching a plain extension in the same list of types.
    return QStringLiteral("'%1'").arg(QString::fromLatin1(code, 4));
}

bool isOpenableType(const QString &path, const QStringList &openableTypes,
                    const std::function<QString(const QString &)> &typeCodeOf)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    if (!extension.isEmpty() && openableTypes.contains(extension, Qt::CaseInsensitive))
        return true;
    if (!typeCodeOf)
        return false;
    // Unlike the extension, the code is compared with its case.
    const QString code = typeCodeOf(path);
    return !code.isEmpty() && openableTypes.contains(code);
}

Qt::DropAction outlineDropOperation(const QStringList &paths, int row, const OutlineDropQuestions &ask)
{
    if (paths.isEmpty() || row < 0)
        return Qt::IgnoreAction;
    // Both start true and each path rules out at least one: a path inside the library rules out
    // copying, one outside rules out moving. With one of each, both are false after the second
    // path and the drop is refused, so past the loop exactly one still holds.
    bool allOutsideAndOpenable = true;
    bool allInsideAndMovable = true;
    for (const QString &path : paths) {
        const bool inside = ask.containsFile && ask.containsFile(path);
        if (inside || !(ask.isOpenable && ask.isOpenable(path)))
            allOutsideAndOpenable = false;
        if (!inside || !(ask.acceptOnRow && ask.acceptOnRow(path, row)))
            allInsideAndMovable = false;
        if (!allOutsideAndOpenable && !allInsideAndMovable)
            return Qt::IgnoreAction;
    }
    return allOutsideAndOpenable ? Qt::CopyAction : Qt::MoveAction;
}

Qt::DropAction trackListDropOperation(const QStringList &paths, const QString &containerExtension,
                                      const std::function<bool(const QString &)> &isOpenable)
{
    if (paths.isEmpty())
        return Qt::IgnoreAction;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        const QString extension = info.suffix().toLower();
        // The container extension counts only for a folder; the qvpl and qvpt tests below go by
        // name alone.
        if (!containerExtension.isEmpty() && info.isDir() &&
            extension.compare(containerExtension, Qt::CaseInsensitive) == 0)
            continue;
        // A package is taken this way only when dragged alone; with two paths it must pass one of
        // the other tests.
        if (paths.size() == 1 && extension == QLatin1String("qvpl"))
            continue;
        if (extension == QLatin1String("qvpt"))
            continue;
        if (isOpenable && isOpenable(path))
            continue;
        return Qt::IgnoreAction;
    }
    return Qt::CopyAction;
}

} // namespace QVLibraryDrops
