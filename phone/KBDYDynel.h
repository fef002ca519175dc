#pragma once
// The phone framework's start-up, its process-wide error record and its exported constants.
//
// The C layer answers 1 for success and 0 for failure with the error record set; the class layer
// answers no error (std::nullopt) or an error object built from the record. The record is cleared
// as each public operation starts (KBDYPublicCall), so an error always tells the failure of the
// operation that reports it. The record and the error domain are guarded: the sync thread and
// the main thread share them.
#include "Error.h"

#include <QString>

#include <cstdint>
#include <optional>

// The error record: the first failure since the last clear wins.
extern "C" {
void KBDYErrorSet(int32_t line, const char *file, int32_t code);
int KBDYError();
int32_t KBDYErrorGetLine();
// A string with static storage, or null.
const char *KBDYErrorGetFile();
int32_t KBDYErrorGetCode();
void KBDYErrorClear();

// Picks the device backend and installs the media-player plug-in: 0 the phone library is
// missing or the plug-in could not be installed, 1 the plug-in was current, 2 installed now.
int KBDYDynelInit();
// Picks the backend only; answers whether the framework is usable.
int KBDYDynelInitLight();
int KBDYDynelIsValid();
// Pings the plug-in and waits (up to 6 s, running a local event loop) for a recent enough
// answer: 1 or 0. Main thread.
int KBDYValidatePlugin();
}

// Records a failure of this source module at the calling line.
#define KBDY_FAIL(module, code) KBDYErrorSet(__LINE__, module, (code))

// Modules named in the error record.
inline constexpr char kKBDYPhoneModule[] = "KBDYPhoneInternal";
inline constexpr char kKBDYPhoneManagerModule[] = "KBDYPhoneManagerInternal";
inline constexpr char kKBDYRingtoneManagerModule[] = "KBDYRingtoneManagerInternal";
inline constexpr char kKBDYFakeDictModule[] = "KBRFDInternal";

// Clears the error record when the outermost public operation on this thread starts; nested
// public calls keep what the outer one has recorded.
class KBDYPublicCall {
public:
    KBDYPublicCall();
    ~KBDYPublicCall();
    KBDYPublicCall(const KBDYPublicCall &) = delete;
    KBDYPublicCall &operator=(const KBDYPublicCall &) = delete;
};

// The current error domain: "com.kobrant.dynel", or the identifier of the last plug-in
// installation failure ("com.kobrant.dynel.unzipFailed" ...). Any thread.
QString KBDYErrorDomain();
void KBDYSetErrorDomain(const QString &domain);

inline const QString kKBDYDefaultErrorDomain = QStringLiteral("com.kobrant.dynel");

// The record as an error object: the given domain, its code and {"file", "line"}.
plat::Error KBDYErrorObject(const QString &domain = kKBDYDefaultErrorDomain);
// std::nullopt when ok, else the record as an error object.
std::optional<plat::Error> KBDYErrorResult(int ok, const QString &domain = kKBDYDefaultErrorDomain);

// Exported constants.
inline const QString KBDYRingtoneKeyName = QStringLiteral("Ringtones");
inline const QString KBDYRingtonesPath = QStringLiteral("/iTunes_Control/Ringtones");
inline const QString KBDYRingtonePath = QStringLiteral("/iTunes_Control/iTunes/Ringtones.plist");
inline const QString KBDYRingtoneName = QStringLiteral("Name");
inline const QString KBDYFileKey = QStringLiteral("GUID");
inline const QString KBDYFileSize = QStringLiteral("FileSize");
inline const QString KBDYLocalPath = QStringLiteral("LocalPath");
inline const QString KBDYRemotePath = QStringLiteral("RemotePath");
inline const QString KBDYFileName = QStringLiteral("FileName");
inline const QString KBDYTrackPersistantID = QStringLiteral("TrackID");
inline const QString KBDYPlaylist = QStringLiteral("Playlist");
inline const QString KBDYPhoneNameKey = QStringLiteral("PhoneName");
inline const QString KBDYPhoneClassKey = QStringLiteral("PhoneClass");
inline const QString KBDYPhoneFreeSpaceKey = QStringLiteral("PhoneFreeSpace");
inline const QString KBDYPhoneSizeKey = QStringLiteral("PhoneSize");
inline const QString KBDYPhoneNumberKey = QStringLiteral("PhoneNumber");

// The first two groups of a new UUID, without the dash (12 hexadecimal digits).
QString KBDYGenerateUUIDString();

// Where the library keeps its "Info.plist" and "BelvineSupport.zip": the folder "KBRDynel/Resources"
// beside the shared library (or the folder set by KBDYSetResourcesFolder).
QString KBDYDynelResourcesFolder();
// The installed plug-in: $XDG_DATA_HOME/quavix-studio/plug-ins/BelvineSupport.bundle.
QString KBDYPluginBundlePath();

// Answers 1 when the installed plug-in is as new as the archive, 2 when the archive was
// installed now, 0 on failure (the reason left in KBDYErrorDomain). Main thread.
int KBDYInstallSupportPlugin();
