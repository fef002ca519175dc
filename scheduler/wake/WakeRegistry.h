#pragma once
// The wake program's list of wake events: the real-time clock holds one alarm, so the program
// keeps every owner's events in a root-owned, world-readable file, one line
// "seconds-since-1970 owner" each, and sets the clock to the earliest future one. Plain C++: the
// root program and the agent (which only reads it) share it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wake {

// Fixed when the program is built (the uninstaller removes its folder).
inline constexpr const char *kRegistryPath = QV_WAKE_REGISTRY_PATH;
// Bounds that keep a damaged or hostile file from costing memory or time.
inline constexpr size_t kRegistryMaxBytes = 64 * 1024;
inline constexpr size_t kRegistryMaxEntries = 256;
inline constexpr size_t kOwnerMaxLength = 255;

struct WakeEvent {
    int64_t unixTime = 0;
    std::string owner;
    bool operator==(const WakeEvent &) const = default;
};

// The events of the file's text; empty when any line is malformed or the text is too large.
std::vector<WakeEvent> parseRegistry(std::string_view text);
std::string formatRegistry(const std::vector<WakeEvent> &events);
// Owners are reverse-domain names: letters, digits, '.', '_' and '-'.
bool validOwner(std::string_view owner);

// Reads the file without following a symbolic link at its place; missing, unreadable, not a
// regular file or too large: empty.
std::vector<WakeEvent> readRegistry(const std::string &path);
// Replaces the file atomically (a temporary file beside it, renamed over it), mode 0644.
bool writeRegistry(const std::string &path, const std::vector<WakeEvent> &events);

} // namespace wake
