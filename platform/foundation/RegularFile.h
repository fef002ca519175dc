#pragma once
// Reading a file that someone else may have put in place: only a regular file is read, it is
// opened without blocking (a FIFO or a device at the path is refused, never waited on), and at
// most a stated number of bytes is read. Any thread.
#include "Error.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace plat {

// The whole file, following links; a resource built into the program (a path beginning ":") is
// read as Qt reads it. None, with *error set: cannot be opened (the open's errno),
// not a regular file (EINVAL; EISDIR for a folder), more than maxBytes long (EFBIG), or a read
// error (EIO).
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, Error *error = nullptr);

} // namespace plat
