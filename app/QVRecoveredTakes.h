#pragma once
// Takes that a dead recording left, finished at start-up (OVLUnfinishedRecordings), get their meta
// lists in the library once it is loaded: a recovered take the duration and format a finished one
// has, an unreadable one the reason, which the library window shows on its row.
#include "OVLUnfinishedRecordings.h"

#include <QList>

class OVLLibrary;

// Main thread, after the library has loaded. Takes outside the library are left alone.
void QVFileRecoveredTakes(OVLLibrary &library, const QList<OVLUnfinishedRecordings::Take> &takes);
