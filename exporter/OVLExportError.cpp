/*
 * Builds the export errors and turns them into the text a user reads. The factories put everything
 * the wording depends on into the userInfo: remote and device flags, file path, backend number, or
 * a finished description. localizedDescription() later assembles the sentence from those entries
 * and the code, so a factory's choice of keys decides what is shown. The dictionary methods carry
 * the same state, with the exporter, in and out of a map.
 */
#include "OVLExportError.h"

#include "OVLHandlerRunner.h"

#include "LocalizedString.h"

namespace {

const QString kTable = QStringLiteral("OVLExporter");

// Returns the English template with "%@" still in it, because the caller uses the template as the
// translation key and fills in the path or script message afterwards. Code 17 and unlisted codes
// get the default text.
QString messageForCode(int64_t code, bool isDevice)
{
    switch (code) {
    case 0: return QStringLiteral("Could not look up hostname.");
    case 1: return QStringLiteral("Server did not accept login.");
    case 2: return QStringLiteral("Insufficient permissions for %@.");
    case 3: return QStringLiteral("I/O failed for %@.");
    case 4: return QStringLiteral("Server disconnected unexpectedly.");
    case 5: return QStringLiteral("Connection attempt refused by server.");
    case 6:
        return isDevice ? QStringLiteral("Timed out waiting for response from device.")
                        : QStringLiteral("Timed out waiting for response from server.");
    case 7: return QStringLiteral("No space available on server.");
    case 8: return QStringLiteral("%@ could not be found.");
    case 9: return QStringLiteral("Requested share does not exist on server.");
    case 10: return QStringLiteral("Couldn't communicate with mail client via AppleScript.");
    case 11: return QStringLiteral("Could not replace %@.");
    case 12: return QStringLiteral("Transfer aborted by the user.");
    case 13: return QStringLiteral("Refusing to replace %@ with itself.");
    // Handlers here are programs of their own: the user reads what it answered; which program
    // and handler ran stays in the error's details.
    case 14: return QStringLiteral("%@");
    case 15: return QStringLiteral("The specified device could not be found.");
    case 16: return QStringLiteral("The device is busy.");
    default: return QStringLiteral("Unknown error.");
    }
}

} // namespace

OVLExportError OVLExportError::errorWithCode(int code, int64_t backendCode, const QString &path,
                                             bool isRemote, bool isDevice)
{
    OVLExportError e;
    e.mDomain = OVLExportErrorDomain;
    e.mCode = code;
    // This number is what localizedDescription() appends in brackets: code 6 with backend code 28
    // on a server reads, untranslated, "Timed out waiting for response from server. (28)". A
    // backend code of 0 means there is none.
    if (backendCode != 0 && code != kOVLExportErrorCannotReplace && code != kOVLExportErrorUserAborted)
        e.mUserInfo.insert(kOVLUnderlyingErrorKey, qint64(backendCode));
    e.mUserInfo.insert(OVLIsRemoteErrorKey, isRemote);
    e.mUserInfo.insert(OVLTargetIsDeviceErrorKey, isDevice);
    // Null means no path; an empty but non-null string is still stored.
    if (!path.isNull())
        e.mUserInfo.insert(plat::kFilePathErrorKey, path);
    return e;
}

OVLExportError OVLExportError::withDescription(const QString &description) const
{
    // Works on a copy, so this error keeps its own text. A stored description is returned whole,
    // without the local-error prefix or the bracketed number.
    OVLExportError e = *this;
    e.mUserInfo.insert(plat::kLocalizedDescriptionKey, description);
    return e;
}

OVLExportError OVLExportError::errorWithPath(const QString &path, const QString &description)
{
    OVLExportError e;
    e.mDomain = OVLExportErrorDomain;
    e.mCode = kOVLExportErrorUnknown;
    if (!path.isNull())
        e.mUserInfo.insert(plat::kFilePathErrorKey, path);
    // No remote flag is set here, yet no local-error prefix appears, because the stored
    // description is returned before the flags are looked at.
    e.mUserInfo.insert(plat::kLocalizedDescriptionKey, description);
    return e;
}

OVLExportError OVLExportError::appleScriptExportError(const QVariantMap &scriptError)
{
    // A missing script number converts to 0, which leaves the underlying code out. The remote flag
    // is set to keep the local-error prefix off the message.
    OVLExportError e = errorWithCode(kOVLExportErrorScript,
                                     scriptError.value(QStringLiteral("NSAppleScriptErrorNumber")).toLongLong(),
                                     QString(), true, false);
    // Inserted last, so an entry with the same key as a flag or the underlying code replaces it.
    for (auto it = scriptError.begin(); it != scriptError.end(); ++it)
        e.mUserInfo.insert(it.key(), it.value());
    return e;
}

OVLExportError OVLExportError::fromError(const plat::Error &error)
{
    OVLExportError e;
    // An empty domain would make isNull() report no error at all, so such an error joins this
    // domain and its code is then read from this domain's table.
    e.mDomain = error.domain.isEmpty() ? OVLExportErrorDomain : error.domain;
    e.mCode = error.code;
    e.mUserInfo = error.userInfo;
    return e;
}

QString OVLExportError::localizedDescription() const
{
    if (mDomain != OVLExportErrorDomain)
        return toError().localizedDescription();
    const QVariant stored = mUserInfo.value(plat::kLocalizedDescriptionKey);
    if (stored.isValid())
        return stored.toString();
    QString text;
    // A missing flag reads as false, so an error without one counts as local and gets the prefix.
    if (!mUserInfo.value(OVLIsRemoteErrorKey).toBool())
        text = plat::localizedString(QStringLiteral("A local error occurred. "), kTable);
    QString message = plat::localizedString(
        messageForCode(mCode, mUserInfo.value(OVLTargetIsDeviceErrorKey).toBool()), kTable);
    // Scripts fill "%@" with their brief message instead of a path. With the brief "Disk full" and
    // no handler program recorded, the text is "A handler program failed: Disk full"; with a
    // program recorded it is just "Disk full".
    if (mCode == kOVLExportErrorScript) {
        QString brief = mUserInfo.value(kOVLScriptErrorBriefMessageKey).toString();
        if (brief.isEmpty())
            brief = plat::localizedString(QStringLiteral("No details available"), kTable);
        const QString program = mUserInfo.value(kOVLHandlerProgramKey).toString();
        if (program.isEmpty())
            message = plat::localizedString(QStringLiteral("A handler program failed: %@"), kTable);
        message.replace(QStringLiteral("%@"), brief);
    } else {
        // Substituted after translation, since the path is not part of the key. Without a path,
        // "%@" becomes empty text.
        message.replace(QStringLiteral("%@"), mUserInfo.value(plat::kFilePathErrorKey).toString());
    }
    text += message;
    const QVariant underlying = mUserInfo.value(kOVLUnderlyingErrorKey);
    if (underlying.isValid())
        text += QStringLiteral(" (%1)").arg(underlying.toLongLong());
    return text;
}

QVariantMap OVLExportError::encodeAsDictionary() const
{
    QVariantMap d{{QStringLiteral("domain"), mDomain},
                  {QStringLiteral("code"), qint64(mCode)},
                  {QStringLiteral("userInfo"), mUserInfo}};
    // The map holds the shared pointer itself, so it keeps the exporter alive.
    if (mExporter)
        d.insert(QStringLiteral("exporter"), QVariant::fromValue(mExporter));
    return d;
}

OVLExportError OVLExportError::initWithDictionary(const QVariantMap &dictionary)
{
    OVLExportError e;
    // Missing keys are tolerated: without "domain" the result is a null error, whatever its code,
    // and a missing code reads as 0.
    e.mDomain = dictionary.value(QStringLiteral("domain")).toString();
    e.mCode = dictionary.value(QStringLiteral("code")).toLongLong();
    e.mUserInfo = dictionary.value(QStringLiteral("userInfo")).toMap();
    e.mExporter = dictionary.value(QStringLiteral("exporter")).value<std::shared_ptr<OVLExporter>>();
    return e;
}
