#pragma once
// Output-device facts that the capture client needs before it opens the capture service, read
// from the sound server. Each call makes a short connection; main thread (never real-time).
#include <QString>
#include <QStringList>

namespace plat {

// UIDs of the default output device and of the system output device, each once (on this system
// both are the server's default sink). Empty without a server.
QStringList captureDefaultOutputDeviceUIDs();

// The device's preferred stereo pair as 1-based channel numbers (front left and front right);
// false when the device does not exist or has no such pair.
bool captureOutputDeviceStereoChannels(const QString &uid, int *left, int *right);

} // namespace plat
