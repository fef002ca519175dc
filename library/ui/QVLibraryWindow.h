#pragma once
// The library window as the shell's windows use it; the library window controller implements it.
#include "OVLFileRef.h"

class QVLibraryWindow {
public:
    virtual ~QVLibraryWindow() = default;
    // Cancels a pending cache update of that file (its track is about to be replaced).
    virtual void cancelCacheUpdateForFile(const OVLFileRef::Ptr &file) = 0;
    virtual void showWindow() = 0;
};
