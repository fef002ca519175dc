#pragma once
// The error every export reports to the user: one domain, a small table of codes, a message that
// may name the file concerned, and flags for remote and device wording.
#include "Error.h"

#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>

class OVLExporter;

inline const QString OVLExportErrorDomain = QStringLiteral("OVLExportErrorDomain");
inline const QString OVLIsRemoteErrorKey = QStringLiteral("OVLIsRemoteErrorKey");
inline const QString OVLTargetIsDeviceErrorKey = QStringLiteral("OVLTargetIsDeviceErrorKey");
inline const QString kOVLUnderlyingErrorKey = QStringLiteral("NSUnderlyingError");

// Codes of the domain.
enum OVLExportErrorCode : int {
    kOVLExportErrorHostLookup = 0,
    kOVLExportErrorLoginRefused = 1,
    kOVLExportErrorPermission = 2,
    kOVLExportErrorIO = 3,
    kOVLExportErrorDisconnected = 4,
    kOVLExportErrorConnectionRefused = 5,
    kOVLExportErrorTimedOut = 6,
    kOVLExportErrorNoSpace = 7,
    kOVLExportErrorNotFound = 8,
    kOVLExportErrorNoShare = 9,
    kOVLExportErrorMailClient = 10,
    kOVLExportErrorCannotReplace = 11,
    kOVLExportErrorUserAborted = 12,
    kOVLExportErrorReplaceWithItself = 13,
    kOVLExportErrorScript = 14,
    kOVLExportErrorNoDevice = 15,
    kOVLExportErrorDeviceBusy = 16,
    kOVLExportErrorUnknown = 17,
};

// A value; copies share the exporter. Any thread.
class OVLExportError {
public:
    OVLExportError() = default;

    // userInfo: the backend code under kOVLUnderlyingErrorKey when it is non-zero and the code is
    // neither 11 nor 12; both flags always; "NSFilePath" when a path is given.
    static OVLExportError errorWithCode(int code, int64_t backendCode, const QString &path,
                                        bool isRemote, bool isDevice);
    static OVLExportError errorWithCode(int code, int64_t backendCode, const QString &path)
    {
        return errorWithCode(code, backendCode, path, true, false);
    }
    // This error shown with the message as it stands.
    OVLExportError withDescription(const QString &description) const;
    // Code 17 showing the message as it stands.
    static OVLExportError errorWithPath(const QString &path, const QString &description);
    // Code 14 from a failed script's error dictionary ("NSAppleScriptErrorNumber",
    // "NSAppleScriptErrorBriefMessage", ...), every entry of which joins the userInfo.
    static OVLExportError appleScriptExportError(const QVariantMap &scriptError);
    // An error of another domain kept as it is (its own text is shown).
    static OVLExportError fromError(const plat::Error &error);

    QString domain() const { return mDomain; }
    int64_t code() const { return mCode; }
    QVariantMap userInfo() const { return mUserInfo; }
    bool isNull() const { return mDomain.isEmpty(); }
    QString localizedDescription() const;
    plat::Error toError() const { return plat::Error{mDomain, mCode, mUserInfo}; }

    std::shared_ptr<OVLExporter> exporter() const { return mExporter; }
    void setExporter(std::shared_ptr<OVLExporter> exporter) { mExporter = std::move(exporter); }

    // "domain", "code", "userInfo" and, when set, "exporter".
    QVariantMap encodeAsDictionary() const;
    static OVLExportError initWithDictionary(const QVariantMap &dictionary);

private:
    QString mDomain;
    int64_t mCode = 0;
    QVariantMap mUserInfo;
    std::shared_ptr<OVLExporter> mExporter;
};

Q_DECLARE_METATYPE(OVLExportError)
Q_DECLARE_METATYPE(std::shared_ptr<OVLExporter>)
