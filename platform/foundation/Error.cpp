/*
 * Fills an error's userInfo from an errno value, and produces its text from that stored
 * description or, failing that, from domain and code.
 */
#include "Error.h"
#include "FourCC.h"

#include <cstring>

namespace plat {

Error Error::posix(int err, const QString &path)
{
    Error e{kPOSIXErrorDomain, err, {}};
    e.userInfo.insert(kLocalizedDescriptionKey, QString::fromLocal8Bit(std::strerror(err)));
    if (!path.isEmpty())
        e.userInfo.insert(kFilePathErrorKey, path);
    return e;
}

QString Error::localizedDescription() const
{
    const QString d = userInfo.value(kLocalizedDescriptionKey).toString();
    if (!d.isEmpty())
        return d;
    // The cast keeps the low 32 bits, so a negative status such as -50 is passed as 0xFFFFFFCE.
    if (domain == kStatusErrorDomain)
        return QStringLiteral("The operation could not be completed (status %1).")
            .arg(fourccString(uint32_t(code)));
    return QStringLiteral("The operation could not be completed (%1 error %2).").arg(domain).arg(code);
}

} // namespace plat
