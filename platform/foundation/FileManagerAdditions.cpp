#include "FileManagerAdditions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace plat {

QString defaultEnumeratedName(const QString &wanted, int attempt)
{
    if (attempt == 0)
        return wanted;
    const int dot = wanted.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString base = hasExtension ? wanted.left(dot) : wanted;
    const QString extension = hasExtension ? wanted.mid(dot) : QString();
    return QStringLiteral("%1 %2%3").arg(base).arg(attempt + 1).arg(extension);
}

QString enumeratedName(const QString &wanted, const QString &directory, int maxTries,
                       const EnumeratedNameHandler &handler)
{
    const QByteArray folder = QFile::encodeName(directory);
    for (int attempt = 0; attempt < maxTries; ++attempt) {
        const QString name = handler ? handler(wanted, attempt) : defaultEnumeratedName(wanted, attempt);
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
            name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
            continue;
        const QByteArray path = folder + '/' + QFile::encodeName(name);
        // Made here and now, or taken: the kernel decides, not an earlier look.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

QString createDirectoryWithIntermediates(const QString &path)
{
    if (path.isEmpty() || !QDir().mkpath(path))
        return {};
    return QFileInfo(path).isDir() ? path : QString();
}

} // namespace plat
