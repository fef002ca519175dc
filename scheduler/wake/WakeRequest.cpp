/*
 * Checks the program's two arguments and turns them into a Request whose action stays Refuse until
 * the checks have passed. They run from the argument count through digits and range to the mode,
 * and the first failure returns with its reason.
 */
#include "WakeRequest.h"

#include <cstdint>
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
    const bool negative = digits[0] == '-';
    if (negative)
        ++digits;
    const size_t length = std::strlen(digits);
    // Ten digits hold every 32-bit value; more cannot be one.
    if (length == 0 || length > 10) {
        r.reason = "the time must be a signed 32-bit decimal number";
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
    if (negative)
        seconds = -seconds;
    // Ten digits can still exceed the range: 2147483648 stops here, while -2147483648 passes. The
    // sum itself cannot overflow, as int64_t easily holds 9999999999.
    if (seconds < INT32_MIN || seconds > INT32_MAX) {
        r.reason = "the time must be a signed 32-bit decimal number";
        return r;
    }
    const std::string mode = argv[2];
    const int64_t unixTime = seconds + kReferenceDateOffset;
    // Handled before the comparison with now, so a time already past can still be cleared.
    if (mode == "NO") {
        r.action = Action::Clear;
        r.unixTime = unixTime;
        return r;
    }
    if (mode != "YES") {
        r.reason = "the second argument must be YES or NO";
        return r;
    }
    if (unixTime <= now) {
        r.reason = "the wake time is not in the future";
        return r;
    }
    r.action = Action::Arm;
    r.unixTime = unixTime;
    return r;
}

} // namespace wake
