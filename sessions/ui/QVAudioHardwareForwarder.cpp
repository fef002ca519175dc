/*
 * Takes property callbacks on the device layer's thread and passes the two known ones to the main
 * thread as named notices, counting callbacks in one atomic that generation() can read from
 * elsewhere.
 */
#include "QVAudioHardwareForwarder.h"

#include "AudioHardware.h"
#include "NotificationCenter.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<uint64_t> gGeneration{0};

// Runs on the device layer's thread: hand the notice to the main thread and return.
OSStatus forward(uint32_t property, void *)
{
    // Counted before posting, so an observer woken by the notice already reads the new number.
    ++gGeneration;
    if (property == kAudioHardwarePropertyDevices)
        plat::NotificationCenter::defaultCenter().postOnMainThread(kQVAudioHardwareDevicesNotification);
    else if (property == kAudioHardwarePropertyDefaultInputDevice)
        plat::NotificationCenter::defaultCenter().postOnMainThread(kQVAudioHardwareDefaultInputNotification);
    return 0;
}

} // namespace

uint64_t QVAudioHardwareForwarder::generation()
{
    return gGeneration.load();
}

void QVAudioHardwareForwarder::start()
{
    static std::once_flag once;
    // call_once also makes simultaneous first callers wait until both listeners are registered.
    std::call_once(once, [] {
        plat::addHardwarePropertyListener(kAudioHardwarePropertyDevices, forward, nullptr);
        plat::addHardwarePropertyListener(kAudioHardwarePropertyDefaultInputDevice, forward, nullptr);
    });
}
