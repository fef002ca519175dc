#pragma once
// Turns the device layer's hardware listeners into the application's notices
// "kAudioHardwarePropertyDevices" and "kAudioHardwarePropertyDefaultInputDevice" on the default
// centre, delivered on the main thread. The main controller takes this over later; until then
// the first user starts it. Process-wide; any thread may start it.
#include <QString>

#include <cstdint>

inline const QString kQVAudioHardwareDevicesNotification = QStringLiteral("kAudioHardwarePropertyDevices");
inline const QString kQVAudioHardwareDefaultInputNotification =
    QStringLiteral("kAudioHardwarePropertyDefaultInputDevice");

namespace QVAudioHardwareForwarder {
// Registers the listeners once; later calls do nothing.
void start();
// Counts the notices forwarded so far: what shows the devices is current while it stays the same.
uint64_t generation();
} // namespace QVAudioHardwareForwarder
