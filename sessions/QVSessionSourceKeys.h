#pragma once
// The keys and values of a session's source dictionaries, as the session, its sheet and the
// sheet's source pop-ups read and write them.
#include <QString>

namespace QVSessionSourceKeys {

inline const QString kInputType = QStringLiteral("InputType");
inline const QString kKEXT = QStringLiteral("KEXT");
inline const QString kDevice = QStringLiteral("Device");
inline const QString kBundleID = QStringLiteral("BundleID");
inline const QString kPID = QStringLiteral("PID");
inline const QString kAudioDeviceUID = QStringLiteral("AudioDeviceUID");
inline const QString kAudioDeviceSourceID = QStringLiteral("AudioDeviceSourceID");
inline const QString kOptions = QStringLiteral("Options");
inline const QString kAllAudio = QStringLiteral("AllAudio");

} // namespace QVSessionSourceKeys
