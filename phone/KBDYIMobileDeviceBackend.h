#pragma once
// The device backend over libimobiledevice (usbmuxd, lockdownd, AFC, the notification proxy),
// loaded at run time so that the framework runs where the library is missing.
#include "MobileDevice.h"

#include <memory>

// Loads the library once per process. Null when it cannot be loaded; the backend's
// isConnectBound() tells whether its device calls were all found. Any thread.
std::shared_ptr<KBDYDeviceBackend> KBDYIMobileDeviceBackendLoad();
