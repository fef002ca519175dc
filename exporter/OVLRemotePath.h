#pragma once
// Paths on a remote server as the connections speak them: absolute, '/'-separated, no trailing
// slash but the root's.
#include "OVLServerConnection.h"

#include <QString>

namespace OVLRemotePath {

// The path made absolute and canonical, as the connections cache it.
inline QString absolute(const QString &path)
{
    return OVLServerConnection::_canonicalizePathForCache(QLatin1Char('/') + path);
}

inline QString join(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// The folder holding the path; the root for a top-level path.
inline QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

inline QString lastComponent(const QString &path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// A name a server may list for one item of a folder: not empty, not "." or "..", no '/' and no
// NUL. Any other name would lead a path built from it out of the folder.
inline bool isItemName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Paths travel inside commands, request lines and headers, where a line break would end one and
// begin another.
inline bool isSafePath(const QString &path)
{
    for (QChar c : path) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
            return false;
    }
    return true;
}

} // namespace OVLRemotePath
