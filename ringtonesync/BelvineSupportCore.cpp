#include "BelvineSupportCore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace belvine {

namespace {

bool empty(const char *s) { return !s || !*s; }

bool contains(const char *path, const char *part) { return path && std::strstr(path, part); }

// A removal of the path is answered with success and removes nothing.
bool keepsPath(const State &state, const char *path)
{
    if (contains(path, "/iTunes_Control/Ringtones"))
        return true;
    return contains(path, "Ringtones.plist") && !state.started;
}

// Once the phone is seen being restored, everything goes through for the rest of the run.
bool restoring(State &state, const std::function<bool()> &restoreLockExists)
{
    if (!state.restore && restoreLockExists())
        state.restore = true;
    return state.restore;
}

// Announces the end of the player's sync to the helper, waits for it, then lets the original run.
int32_t endSync(State &state, Environment &env, const std::function<int32_t()> &original)
{
    state.waitDone = 0;
    env.post(kSyncDidFinish, false);
    waitForHelper(state, env, env.waitLimit);
    int32_t result = original();
    state.started = false;
    return result;
}

} // namespace

bool hostVersionAllowed(const char *version)
{
    if (!version)
        return true;
    char *end = nullptr;
    long major = std::strtol(version, &end, 10);
    long minor = 0;
    if (end && *end == '.')
        minor = std::strtol(end + 1, nullptr, 10);
    return major > 7 || (major == 7 && minor > 3);
}

int32_t entryPoint(State &state, Environment &env, uint32_t message, const char *hostVersion)
{
    if (message == kMessageClear)
        return 0;
    if (message != kMessageInit)
        return kUnknownMessage;
    if (!hostVersionAllowed(hostVersion) || state.installed.exchange(true))
        return 0;
    env.removeFlagFile();
    env.observe();
    env.post(kPing, false);
    std::fputs("Belvine Support Loaded\n", stderr);
    return 0;
}

void waitForHelper(State &state, Environment &env, double limit)
{
    const double start = env.now();
    while (!state.waitDone) {
        if (env.flagFileExists()) {
            env.removeFlagFile();
            return;
        }
        env.pause();
        if (env.now() - start > limit)
            return;
    }
}

int32_t postNotification(State &state, Environment &env, const char *name, const std::function<int32_t()> &original)
{
    if (state.restore)
        return original();
    if (empty(name))
        return 0;
    if (std::strcmp(name, kPhoneSyncWillStart) == 0) {
        state.started = true;
        state.waitDone = 0;
        env.post(kSyncWillStart, false);
        // A helper already running for this sync signals all the same.
        env.launchHelper();
        waitForHelper(state, env, env.waitLimit);
        return original();
    }
    if (std::strcmp(name, kPhoneSyncDidFinish) == 0) {
        if (!state.started)
            return 0;
        return endSync(state, env, original);
    }
    return original();
}

int32_t removePath(State &state, Environment &env, const char *path, const std::function<bool()> &restoreLockExists,
                   const std::function<int32_t()> &original)
{
    if (restoring(state, restoreLockExists))
        return original();
    if (contains(path, "com.apple.itunes.syncing"))
        return state.started ? endSync(state, env, original) : 0;
    if (keepsPath(state, path))
        return 0;
    return original();
}

int32_t renamePath(State &state, Environment &, const char *from, const char *to,
                   const std::function<bool()> &restoreLockExists, const std::function<int32_t()> &original)
{
    if (restoring(state, restoreLockExists))
        return original();
    if (keepsPath(state, from) || keepsPath(state, to))
        return 0;
    return original();
}

void notificationReceived(State &state, Environment &env, const char *name, const char *object)
{
    if (empty(name) || !object)
        return;
    if (std::strcmp(name, kPing) == 0) {
        env.post(kPong, true);
        if (state.started)
            env.post(kSyncWillStart, false);
    } else if (std::strcmp(name, kStartupComplete) == 0 || std::strcmp(name, kHelperDidFinish) == 0) {
        state.waitDone = 1;
        env.removeFlagFile();
    }
}

std::string flagFilePath()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (empty(runtime) || runtime[0] != '/')
        return {};
    return std::string(runtime) + '/' + kFlagFileName;
}

bool writeFlagFile(const std::string &path)
{
    if (path.empty())
        return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace belvine
