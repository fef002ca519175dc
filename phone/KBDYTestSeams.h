#pragma once
// Seams through which tests replace what the framework would otherwise find on the system.
#include "MobileDevice.h"

#include <QString>

#include <functional>
#include <memory>

// The backend the start-up functions pick in place of libimobiledevice (null: the real one).
void KBDYSetBackendOverride(std::shared_ptr<KBDYDeviceBackend> backend);
// The library's resource folder (empty: beside the shared library).
void KBDYSetResourcesFolder(const QString &folder);
// The unzip program ("/usr/bin/unzip" by default).
void KBDYSetUnzipPath(const QString &path);
// What waits between tries of the sync lock (a 1 s sleep by default); null restores it.
void KBDYSetSyncRetrySleep(std::function<void(int seconds)> sleep);
