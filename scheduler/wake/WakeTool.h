#pragma once
// What the wake program does with a checked request: changes the application's entries in the
// wake-event list and sets the real-time clock to the earliest future entry (rtcwake -m no -t),
// or clears it (rtcwake -m disable) when none is left. The places are parameters so that tests
// run it over a temporary list with a stand-in rtcwake; the program passes the fixed ones.
#include "QVIdentity.h"
#include "WakeRegistry.h"
#include "WakeRequest.h"

#include <cstdint>
#include <string>

namespace wake {

// The owner the program writes: the application, whoever asks.
inline constexpr const char *kApplicationOwner = QV_APP_ID;

struct ToolPlaces {
    std::string registry = kRegistryPath;
    std::string rtcwake = QV_RTCWAKE;
    int waitSeconds = 30; // rtcwake still running then is killed and counts as a failure
};

// Exit statuses besides rtcwake's own.
inline constexpr int kStatusRefused = 64;
inline constexpr int kStatusFailed = 70;
inline constexpr int kStatusListFull = 75;

// Applies an Arm or Clear request; answers the program's exit status (0 success).
int applyRequest(const Request &request, const ToolPlaces &places, int64_t now, std::string *message);

} // namespace wake
