/*
 * Maps a code address to the file it was loaded from by asking the dynamic linker, falling back to
 * this process's own executable.
 */
#include "BinaryPath.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dlfcn.h>

namespace plat {

QString binaryContaining(const void *address)
{
    Dl_info info{};
    // A name without a slash would be resolved against the working folder, not where the program
    // was found.
    if (dladdr(address, &info) && info.dli_fname && std::strchr(info.dli_fname, '/')) {
        const QString path = QFileInfo(QFile::decodeName(info.dli_fname)).canonicalFilePath();
        if (!path.isEmpty())
            return path;
    }
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace plat
