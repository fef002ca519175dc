#include "WakeRequest.h"

#include <cstring>

namespace wake {

Request readRequest(int argc, const char *const *argv, int64_t now)
{
    Request r;
    if (argc != 3 || !argv[1] || !argv[2]) {
        r.reason = "usage: wakeplot SECONDS-SINCE-2001 YES|NO";
        return r;
    }
    const char *digits = argv[1];
    const size_t length = std::strlen(digits);
    if (length == 0 || length > 12) {
        r.reason = "the time must be 1 to 12 decimal digits";
        return r;
    }
    int64_t seconds = 0;
    for (size_t i = 0; i < length; ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            r.reason = "the time must be decimal digits only";
            return r;
        }
        seconds = seconds * 10 + (digits[i] - '0');
    }
    const std::string mode = argv[2];
    if (mode == "NO") {
        r.action = Action::Clear;
        return r;
    }
    if (mode != "YES") {
        r.reason = "the second argument must be YES or NO";
        return r;
    }
    const int64_t unixTime = seconds + kReferenceDateOffset;
    if (unixTime <= now) {
        r.reason = "the wake time is not in the future";
        return r;
    }
    r.action = Action::Arm;
    r.unixTime = unixTime;
    return r;
}

} // namespace wake
