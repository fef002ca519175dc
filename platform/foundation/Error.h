#pragma once
// Error objects for the operations that report through an error out-parameter.
#include <QString>
#include <QVariantMap>
#include <cstdint>

namespace plat {

// Domain of errors that carry a plain 32-bit status code (platform or four-character codes).
inline const QString kStatusErrorDomain = QStringLiteral("OSStatusErrorDomain");
inline const QString kPOSIXErrorDomain = QStringLiteral("POSIXErrorDomain");
// User-information keys.
inline const QString kLocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");
inline const QString kFilePathErrorKey = QStringLiteral("NSFilePath");

struct Error {
    QString domain;
    int64_t code = 0;
    QVariantMap userInfo;

    bool isNull() const { return domain.isEmpty() && code == 0; }
    QString localizedDescription() const;

    static Error status(int32_t code) { return Error{kStatusErrorDomain, code, {}}; }
    static Error posix(int err, const QString &path = {});
};

// Stores e through out when out is not null (the out-parameter idiom).
inline void setError(Error *out, const Error &e)
{
    if (out)
        *out = e;
}
inline void setStatusError(Error *out, int32_t status) { setError(out, Error::status(status)); }

} // namespace plat
