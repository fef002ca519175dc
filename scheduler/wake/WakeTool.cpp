/*
 * Carries out a wake request: under a file lock it reads the list, drops past entries, adds or
 * removes one entry, writes the list back and then runs rtcwake for the earliest one. Later steps
 * run only while the status is 0, so a full list or a failed write leaves the clock alone. The
 * lock is held until rtcwake has ended, so no other request comes between the list's change and
 * the clock's.
 */
#include "WakeTool.h"

#include "WakeRegistry.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wake {

namespace {

// Answers the child's own exit status, or kStatusFailed when it cannot be started by fork, runs
// too long or ends by a signal. argv must end with a null pointer, as execve requires.
int runBounded(const std::string &program, const char *const argv[], int waitSeconds, std::string *message)
{
    const pid_t pid = fork();
    if (pid < 0) {
        *message = "fork failed";
        return kStatusFailed;
    }
    if (pid == 0) {
        static const char *const env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};
        execve(program.c_str(), const_cast<char *const *>(argv), const_cast<char *const *>(env));
        // Reached only when execve fails; _exit skips the exit handlers copied from the parent,
        // which sees 127 as a failing status.
        _exit(127);
    }
    int status = 0;
    const timespec step{0, 10 * 1000 * 1000};
    // Counts sleeps in milliseconds, not measured time: a wait of 30 seconds is 3000 rounds of 10.
    for (int64_t waited = 0;; waited += 10) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            *message = "lost rtcwake";
            return kStatusFailed;
        }
        if (waited >= int64_t(waitSeconds) * 1000) {
            kill(pid, SIGKILL);
            // A killed child still has to be collected, or it would remain as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            *message = "rtcwake did not finish";
            return kStatusFailed;
        }
        nanosleep(&step, nullptr);
    }
    if (!WIFEXITED(status))
        return kStatusFailed;
    if (WEXITSTATUS(status) != 0)
        *message = "rtcwake failed";
    return WEXITSTATUS(status);
}

} // namespace

int applyRequest(const Request &request, const ToolPlaces &places, int64_t now, std::string *message)
{
    std::string ignored;
    message = message ? message : &ignored;
    if (request.action == Action::Refuse) {
        *message = request.reason;
        return kStatusRefused;
    }
    // One change at a time: two requests must not both rewrite the list from the same old copy.
    const std::string lockPath = places.registry + ".lock";
    // The lock is a separate file because writeRegistry renames a new file over the list; a lock
    // on the list itself would stay with the old one.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            ::close(lock);
        *message = "cannot lock the wake-event list";
        return kStatusFailed;
    }
    std::vector<WakeEvent> events = readRegistry(places.registry);
    // Past events are spent; dropping them keeps the list short.
    std::erase_if(events, [&](const WakeEvent &e) { return e.unixTime <= now; });
    const WakeEvent event{request.unixTime, kApplicationOwner};
    int status = 0;
    if (request.action == Action::Arm) {
        if (std::find(events.begin(), events.end(), event) == events.end()) {
            if (events.size() >= kRegistryMaxEntries) {
                *message = "the wake-event list is full";
                status = kStatusListFull;
            } else {
                events.push_back(event);
            }
        }
    } else {
        // Compares time and owner, so other owners' entries at the same time stay.
        std::erase(events, event);
    }
    if (status == 0 && !writeRegistry(places.registry, events)) {
        *message = "cannot write the wake-event list";
        status = kStatusFailed;
    }
    if (status == 0) {
        const auto earliest = std::min_element(events.begin(), events.end(),
                                               [](const WakeEvent &a, const WakeEvent &b) { return a.unixTime < b.unixTime; });
        if (earliest == events.end()) {
            const char *const args[] = {"rtcwake", "-m", "disable", nullptr};
            status = runBounded(places.rtcwake, args, places.waitSeconds, message);
        } else {
            const std::string when = std::to_string(earliest->unixTime);
            const char *const args[] = {"rtcwake", "-m", "no", "-t", when.c_str(), nullptr};
            status = runBounded(places.rtcwake, args, places.waitSeconds, message);
        }
    }
    ::close(lock);
    return status;
}

} // namespace wake
