#pragma once
// Session files on disk: the session file "Quavix_<ID in hex>.qvxs" in the sessions folder and
// the packaged session file (".qvxp") shared with other users. Their type and creator codes are
// user extended attributes; where a file system keeps none, the extension stands in.
#include "QVSession.h"

#include "Error.h"
#include "FourCC.h"

#include <QHash>
#include <QString>

#include <cstdint>

namespace QVSessionFile {

inline constexpr uint32_t kSessionFileType = plat::fourcc("qVxS");
inline constexpr uint32_t kPackagedSessionFileType = plat::fourcc("qVxP");
inline constexpr uint32_t kCreator = plat::fourcc("qVxa");
inline const QString kSessionExtension = QStringLiteral("qvxs");
inline const QString kPackagedSessionExtension = QStringLiteral("qvxp");
inline constexpr char kTypeAttribute[] = "user.com.vevozeder.type";
inline constexpr char kCreatorAttribute[] = "user.com.vevozeder.creator";
// Session files are small; anything larger is not read.
inline constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

// "Quavix_" + the identifier in upper-case hexadecimal + ".qvxs" (26 gives "Quavix_1A.qvxs").
QString fileNameForSessionID(uint32_t sessionID);

// Writes the session's archive atomically (readers see the old or the new file, never a part),
// then stamps the type and creator codes. fileType is kSessionFileType or
// kPackagedSessionFileType. False with *error on failure; a file system without extended
// attributes is no failure.
bool writeSession(const QVSession &session, const QString &path, uint32_t fileType,
                  plat::Error *error = nullptr);

// Stamps the four-character codes as extended attributes; false when the file system refuses.
bool setTypeAndCreator(const QString &path, uint32_t type, uint32_t creator);
// The codes from the attributes, else from the extension ("qvxs", "qvxp"); false when neither
// tells. Either pointer may be null.
bool typeAndCreator(const QString &path, uint32_t *type, uint32_t *creator);

// The session in a file, or null (with *error) when it cannot be read or holds no session.
QVSession::Ptr readSession(const QString &path, plat::Error *error = nullptr,
                           const QHash<QString, QString> &classNames = {});

} // namespace QVSessionFile
