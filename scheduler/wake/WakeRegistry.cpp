/*
 * Converts the wake-event list between its text form and a vector, and moves that text to and from
 * disk. Reading goes from the opened file through a size check to parseRegistry, which gives
 * either the whole list or an empty one. Writing goes through formatRegistry into a temporary file
 * that takes the list's place at the end. Nothing is remembered between calls, so a caller that
 * reads, changes and writes back must do its own locking.
 */
#include "WakeRegistry.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wake {

bool validOwner(std::string_view owner)
{
    if (owner.empty() || owner.size() > kOwnerMaxLength)
        return false;
    for (char c : owner) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::vector<WakeEvent> parseRegistry(std::string_view text)
{
    std::vector<WakeEvent> events;
    if (text.size() > kRegistryMaxBytes)
        return {};
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline gives npos: substr takes the rest and text becomes empty,
        // which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty())
            continue;
        const size_t space = line.find(' ');
        // Counted before the push, so 256 entries pass and a 257th non-empty line empties the
        // result.
        if (space == std::string_view::npos || events.size() == kRegistryMaxEntries)
            return {};
        const std::string_view number = line.substr(0, space);
        int64_t seconds = 0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
        // from_chars stops at the first character it cannot use, so ptr must reach the end: "18e8"
        // stops after 18.
        if (number.empty() || number.front() == '+' || ec != std::errc() || ptr != number.data() + number.size())
            return {};
        const std::string_view owner = line.substr(space + 1);
        if (!validOwner(owner))
            return {};
        events.push_back({seconds, std::string(owner)});
    }
    return events;
}

std::string formatRegistry(const std::vector<WakeEvent> &events)
{
    std::string text;
    for (const WakeEvent &e : events)
        text += std::to_string(e.unixTime) + ' ' + e.owner + '\n';
    return text;
}

std::vector<WakeEvent> readRegistry(const std::string &path)
{
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat checks the file
    // type only afterwards.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kRegistryMaxBytes) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, size_t(n));
            // The file may have grown since fstat.
            if (text.size() > kRegistryMaxBytes)
                break;
        }
    }
    ::close(fd);
    return parseRegistry(text);
}

bool writeRegistry(const std::string &path, const std::vector<WakeEvent> &events)
{
    const std::string text = formatRegistry(events);
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file with mode 0600, which other users could not read.
    bool ok = ::fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += size_t(n);
    }
    // Flushed before the rename, so a crash does not leave the list's name on unwritten contents.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

} // namespace wake
