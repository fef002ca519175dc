#pragma once
// The application's name for the process-wide launch and termination notifier: the one shared
// object of the platform layer, so that every observer sees the same notifications and sender.
#include "ProcessNotifier.h"

inline const QString kQVCarbonProcessNotifierAppDidLaunchNotification = plat::kProcessDidLaunchNotification;
inline const QString kQVCarbonProcessNotifierAppDidTerminateNotification =
    plat::kProcessDidTerminateNotification;

using QVCarbonProcessNotifier = plat::ProcessNotifier;
