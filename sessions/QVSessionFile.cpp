/*
 * Stores a session's archive bytes in a file, labels the file with a type code and a creator code,
 * and loads a session back. The bytes are written before the labels, so the labels land on the
 * file that holds the new content. Loading a session looks at neither label; typeAndCreator
 * answers separately, sometimes from the extension alone.
 */
#include "QVSessionFile.h"

#include "RegularFile.h"

#include <QFile>
#include <QFileInfo>

#include <sys/xattr.h>

#include <cerrno>

namespace QVSessionFile {

namespace {

// The highest byte goes first whatever the host's byte order: 0x01020304 is stored as 01 02 03 04,
// and readCode reverses it.
QByteArray codeBytes(uint32_t code)
{
    const char b[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    return QByteArray(b, 4);
}

bool readCode(const QByteArray &path, const char *name, uint32_t *out)
{
    unsigned char b[4];
    // Only a value of exactly four bytes counts. A shorter one returns its own length, a longer
    // one fails with ERANGE and a missing one gives -1; *out then stays untouched.
    if (getxattr(path.constData(), name, b, sizeof b) != 4)
        return false;
    *out = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    return true;
}

} // namespace

QString fileNameForSessionID(uint32_t sessionID)
{
    return QStringLiteral("Quavix_") + QString::number(sessionID, 16).toUpper() + QLatin1Char('.') +
           kSessionExtension;
}

bool setTypeAndCreator(const QString &path, uint32_t type, uint32_t creator)
{
    const QByteArray p = QFile::encodeName(path);
    const QByteArray t = codeBytes(type), c = codeBytes(creator);
    return setxattr(p.constData(), kTypeAttribute, t.constData(), size_t(t.size()), 0) == 0 &&
           setxattr(p.constData(), kCreatorAttribute, c.constData(), size_t(c.size()), 0) == 0;
}

bool typeAndCreator(const QString &path, uint32_t *type, uint32_t *creator)
{
    const QByteArray p = QFile::encodeName(path);
    uint32_t t = 0, c = 0;
    if (readCode(p, kTypeAttribute, &t)) {
        // A file with a type but no readable creator reports creator 0; kCreator is assumed only
        // when the type came from the extension.
        if (!readCode(p, kCreatorAttribute, &c))
            c = 0;
    } else {
        // The comparison is case-sensitive, so "A.QVXS" is not recognised.
        const QString suffix = QFileInfo(path).suffix();
        if (suffix == kSessionExtension)
            t = kSessionFileType;
        else if (suffix == kPackagedSessionExtension)
            t = kPackagedSessionFileType;
        else
            return false;
        c = kCreator;
    }
    if (type)
        *type = t;
    if (creator)
        *creator = c;
    return true;
}

bool writeSession(const QVSession &session, const QString &path, uint32_t fileType, plat::Error *error)
{
    const QByteArray bytes = session.data();
    if (bytes.isEmpty()) {
        plat::setError(error, plat::Error{plat::kCocoaErrorDomain, plat::kCoderInvalidValueError,
                                          {{plat::kLocalizedDescriptionKey,
                                            QStringLiteral("The session cannot be archived.")}}});
        return false;
    }
    // A session file a user can replace: a link is followed only to a regular file, and a short
    // write (a full disk, a file-size limit) leaves the old file as it was.
    if (!plat::writeRegularFile(path, bytes, error))
        return false;
    // Where the file system keeps no attributes, readers go by the extension.
    setTypeAndCreator(path, fileType, kCreator);
    return true;
}

QVSession::Ptr readSession(const QString &path, plat::Error *error, const QHash<QString, QString> &classNames)
{
    const std::optional<QByteArray> bytes = plat::readRegularFile(path, kMaxFileBytes, error);
    if (!bytes)
        return nullptr;
    return QVSession::sessionWithData(*bytes, error, classNames);
}

} // namespace QVSessionFile
