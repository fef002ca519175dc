#include "RegularFile.h"

#include <QFile>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, Error *error)
{
    // A resource built into the program (":/...") is no file on disk.
    if (path.startsWith(QLatin1Char(':'))) {
        QFile resource(path);
        if (!resource.open(QIODevice::ReadOnly)) {
            setError(error, Error::posix(ENOENT, path));
            return std::nullopt;
        }
        if (resource.size() > maxBytes) {
            setError(error, Error::posix(EFBIG, path));
            return std::nullopt;
        }
        return resource.readAll();
    }
    const QByteArray native = QFile::encodeName(path);
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        setError(error, Error::posix(errno ? errno : EIO, path));
        return std::nullopt;
    }
    auto fail = [&](int err) {
        ::close(fd);
        setError(error, Error::posix(err, path));
        return std::nullopt;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(EIO);
    if (S_ISDIR(st.st_mode))
        return fail(EISDIR);
    if (!S_ISREG(st.st_mode))
        return fail(EINVAL);
    if (maxBytes < 0 || st.st_size > maxBytes)
        return fail(EFBIG);
    QByteArray bytes;
    bytes.resize(qsizetype(st.st_size));
    qint64 got = 0;
    // The file may grow while it is read: one byte past the limit tells.
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes)
                return fail(EFBIG);
            bytes.resize(qsizetype(std::min<qint64>(maxBytes + 1, std::max<qint64>(got * 2, got + 4096))));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(EIO);
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > maxBytes) {
        setError(error, Error::posix(EFBIG, path));
        return std::nullopt;
    }
    bytes.resize(qsizetype(got));
    return bytes;
}

} // namespace plat
