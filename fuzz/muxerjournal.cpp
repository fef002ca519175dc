// The journal of an unfinished recording: a dead process left it, and anything may have become of
// it since, so any bytes must read as a header and records that hold the reader's limits, or as
// nothing, never a crash.
#include "MuxerJournal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The reader refuses links, so the bytes go to a file of their own in a private folder.
const std::string &journalPath()
{
    static const std::string path = [] {
        static char dir[] = "/tmp/fuzz-journal-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        std::atexit([] { ::rmdir(dir); });
        return std::string(dir) + "/take.journal";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = journalPath();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written)
        return 0;
    std::unique_ptr<plat::MuxerJournal> journal;
    const auto opened = plat::MuxerJournal::openForReading(path, &journal);
    if (opened == plat::MuxerJournal::OpenResult::Unreadable && journal) {
        // What a damaged header still names is a plain absolute path, or nothing.
        const std::string &named = journal->salvaged().path;
        if (!named.empty() && (named[0] != '/' || named.find('\0') != std::string::npos ||
                               named.size() > plat::MuxerJournal::kMaxPathBytes))
            std::abort();
    }
    if (opened == plat::MuxerJournal::OpenResult::Opened) {
        const plat::MuxerJournal::Header &h = journal->header();
        if (h.streams.empty() || h.streams.size() > plat::MuxerJournal::kMaxStreams || h.path.empty() || h.path[0] != '/')
            std::abort();
        plat::MuxerJournal::Record r;
        int64_t records = 0;
        while (journal->next(&r)) {
            ++records;
            if (r.stream >= h.streams.size())
                std::abort();
            if (r.kind == plat::MuxerJournal::Kind::Packet &&
                !plat::MuxerJournal::packetFits(h.streams[r.stream].format, r.size, r.frames))
                std::abort();
        }
        if (records + journal->damagedRecords() > int64_t(size / 32))
            std::abort();
    }
    journal.reset();
    ::unlink(path.c_str());
    return 0;
}
