#pragma once
// The decisions of the media-player shim, as plain functions over the shim's state and what it
// needs from its surroundings (the bus, the helper, the flag file, the clock): which calls of the
// phone library go through, which are answered with success on the spot, and when a sync waits
// for the sync helper. No Qt: this runs inside another program.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace belvine {

inline constexpr const char *kObject = "com.VevozedER.BelvineSupport";
inline constexpr const char *kPing = "com.VevozedER.BelvineSupport.Ping";
inline constexpr const char *kPong = "com.VevozedER.BelvineSupport.Pong";
inline constexpr const char *kSyncWillStart = "com.VevozedER.itunes-mobdev.syncWillStart";
inline constexpr const char *kSyncDidFinish = "com.VevozedER.itunes-mobdev.syncDidFinish";
inline constexpr const char *kStartupComplete = "com.VevozedER.BelvineHelper.StartupComplete";
inline constexpr const char *kHelperDidFinish = "com.VevozedER.itunes-mobdev.helperDidFinish";
inline constexpr const char *kLog = "com.VevozedER.BelvineSupport.Log";
// What the player posts to the phone around its sync.
inline constexpr const char *kPhoneSyncWillStart = "com.apple.itunes-mobdev.syncWillStart";
inline constexpr const char *kPhoneSyncDidFinish = "com.apple.itunes-mobdev.syncDidFinish";
inline constexpr const char *kRestoreLock = "/com.apple.iTunes.restore-lock";
// The flag file's name in $XDG_RUNTIME_DIR.
inline constexpr const char *kFlagFileName = "blvn_notify";

inline constexpr float kVersion = 2.02f;
inline constexpr double kHelperWaitSeconds = 120.0;

// Messages of the entry point.
inline constexpr uint32_t fourCC(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}
inline constexpr uint32_t kMessageInit = fourCC("init");
inline constexpr uint32_t kMessageClear = fourCC("clr ");
inline constexpr int32_t kUnknownMessage = -4;

struct State {
    std::atomic<bool> installed{false};
    std::atomic<bool> started{false};
    // The phone is being restored: every call goes through for the rest of the run.
    std::atomic<bool> restore{false};
    std::atomic<int> waitDone{0};
};

// What the shim does outside its own state; tests give their own.
struct Environment {
    // Posts a distributed notification with the shim's object; withVersion adds {"version": 2.02}.
    std::function<void(const char *name, bool withVersion)> post;
    // Starts the sync helper; false when it cannot be started.
    std::function<bool()> launchHelper;
    // Whether the flag file exists; removing it.
    std::function<bool()> flagFileExists;
    std::function<void()> removeFlagFile;
    // Begins observing the helper's notifications; false without a bus.
    std::function<bool()> observe;
    // Seconds on a monotonic clock, and a pause of about a millisecond.
    std::function<double()> now;
    std::function<void()> pause;
    double waitLimit = kHelperWaitSeconds;
};

// The entry point: 'init' installs (unless the host is older than 7.4) and answers 0, 'clr ' 0,
// anything else -4. hostVersion is the host's version text, or null when it has none.
int32_t entryPoint(State &state, Environment &env, uint32_t message, const char *hostVersion);
// "major.minor…" at 7.4 or later; a missing part counts as 0. A null version passes: a host
// that states none is not an old player.
bool hostVersionAllowed(const char *version);

// The phone library's notification post, with the original behind `original`.
int32_t postNotification(State &state, Environment &env, const char *name, const std::function<int32_t()> &original);
// The phone library's path removal, single or recursive; restoreLockExists asks the phone on the
// same connection.
int32_t removePath(State &state, Environment &env, const char *path, const std::function<bool()> &restoreLockExists,
                   const std::function<int32_t()> &original);
// The phone library's rename. It takes its source away and replaces its target, so it goes
// through only where removing both would: a ringtone file is never moved away or written over,
// the list only during a sync. Anything else is answered with success and renames nothing.
int32_t renamePath(State &state, Environment &env, const char *from, const char *to,
                   const std::function<bool()> &restoreLockExists, const std::function<int32_t()> &original);
// A distributed notification seen on the bus.
void notificationReceived(State &state, Environment &env, const char *name, const char *object);
// Waits until the helper signals (notification or flag file) or the limit passes. The caller
// clears waitDone before it announces what the helper answers, so a quick answer is not lost.
void waitForHelper(State &state, Environment &env, double limit);

// The flag file's path: $XDG_RUNTIME_DIR/blvn_notify, or empty without that folder.
std::string flagFilePath();
// Writes the empty flag file afresh, never through a link planted at its path: a stale file is
// unlinked and a new one made with O_CREAT | O_EXCL | O_NOFOLLOW. false when that fails.
bool writeFlagFile(const std::string &path);

} // namespace belvine
