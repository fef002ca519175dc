// The wake program: keeps the list of wake events and arms the real-time clock's wake alarm for
// the earliest with rtcwake. It is started as root through pkexec, so it trusts nothing it is
// given: its arguments are checked strictly, the list and rtcwake are fixed paths, rtcwake gets a
// fixed environment, and no shell is involved.
#include "WakeRequest.h"
#include "WakeTool.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const int64_t now = int64_t(std::time(nullptr));
    const wake::Request request = wake::readRequest(argc, argv, now);
    if (request.action == wake::Action::Refuse) {
        std::fprintf(stderr, "wakeplot: %s\n", request.reason.c_str());
        return wake::kStatusRefused;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "wakeplot: setting the wake alarm needs root rights\n");
        return 77;
    }
    umask(022);
    const wake::ToolPlaces places;
    const std::string folder = places.registry.substr(0, places.registry.rfind('/'));
    mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::string message;
    const int status = wake::applyRequest(request, places, now, &message);
    if (status != 0)
        std::fprintf(stderr, "wakeplot: %s\n", message.c_str());
    return status;
}
