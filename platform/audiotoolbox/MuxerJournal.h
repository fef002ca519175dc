#pragma once
// The journal of a container whose index is written last (MOV, M4A): what another process needs
// to finish the file when its writer dies before the end. It names the file (path, device and
// inode), the muxer and each stream's format and codec configuration, then one record per packet
// that has reached the file (its offset, size, length in frames and a check value of its bytes),
// appended as it goes. The packets' check values tie the journal to the recording it was written
// for: another file at the same place, even of the same format, does not hold those bytes.
// Journals of the first version, without them, are still read.
//
// The writer holds an exclusive lock on the journal for its life, so a reader tells a journal of a
// live writer from one whose writer died. Records are of a fixed size with a check value: a torn
// last record ends the list; a damaged one (or one whose length in frames does not fit its size in
// its stream's format) is passed over and counted, so that the records after it still serve. Used
// by one thread at a time.
#include "AudioFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class MuxerJournal {
public:
    struct Stream {
        AudioStreamBasicDescription format{};
        std::vector<uint8_t> config;
    };
    struct Header {
        std::string formatName; // the libavformat muxer
        std::string path;       // absolute
        uint64_t device = 0;
        uint64_t inode = 0;
        std::vector<Stream> streams;
    };
    enum class Kind : uint32_t {
        Packet = 1,  // a packet of stream at offset, size bytes, frames long
        Priming = 2, // the stream's priming frames, before its first packet
    };
    struct Record {
        Kind kind = Kind::Packet;
        uint32_t stream = 0;
        uint64_t offset = 0;
        uint32_t size = 0;
        uint32_t frames = 0;
        uint32_t dataCheck = 0; // dataCheckOf the packet's bytes (0 in a first-version journal)
    };
    // What a packet's bytes are checked by.
    static uint32_t dataCheckOf(const uint8_t *data, size_t size);

    // Limits a reader holds every journal to.
    static constexpr uint32_t kMaxStreams = 64;
    static constexpr uint32_t kMaxConfigBytes = 64 * 1024;
    static constexpr uint32_t kMaxPathBytes = 4096;
    static constexpr uint32_t kMaxPacketBytes = 64 * 1024 * 1024;

    ~MuxerJournal();
    MuxerJournal(const MuxerJournal &) = delete;
    MuxerJournal &operator=(const MuxerJournal &) = delete;

    // ---- writing
    // Creates the journal (O_EXCL | O_NOFOLLOW, mode 0600) and locks it.
    static OSStatus create(const std::string &path, std::unique_ptr<MuxerJournal> *out);
    // Once, before the first record.
    OSStatus writeHeader(const Header &header);
    OSStatus append(const Record &record);
    // The file was finished: the journal goes (only the one this object made).
    void remove();

    // ---- reading
    enum class OpenResult { Opened, Locked, Unreadable };
    // Locked: a live writer holds it. Unreadable: not a regular file (*out stays empty), or not
    // a journal, or one whose header is damaged (*out set, so that it can be removed; its
    // salvaged() header then holds the file it names, when that part could still be read).
    static OpenResult openForReading(const std::string &path, std::unique_ptr<MuxerJournal> *out);
    const Header &header() const { return mHeader; }
    // Whether the records check their packets' bytes (all but first-version journals).
    bool checksData() const { return mVersion >= 2; }
    // Of a journal whose header is damaged: the muxer, path, device and inode as they read
    // without the header's check (streams empty); an empty path when they do not read as such.
    // What it names proves nothing by itself: the caller weighs it against the file there.
    const Header &salvaged() const { return mSalvaged; }
    // Whether the journal holds no byte at all (its writer died before it wrote its header).
    bool isEmpty() const { return mEmpty; }
    // The next whole, valid record; false at the end of the list.
    bool next(Record *record);
    // Records passed over so far by next() as damaged or impossible.
    int64_t damagedRecords() const { return mDamaged; }
    // Whether a packet of size bytes lasting frames can be one of the stream's packets.
    static bool packetFits(const AudioStreamBasicDescription &format, uint32_t size, uint32_t frames);
    // Removes the journal read, when it is still the file that was opened.
    void removeRead() { remove(); }

private:
    MuxerJournal() = default;
    bool readExactly(void *data, size_t size);
    bool readHeader();
    void salvageHeader();

    std::string mPath;
    int mFd = -1;
    uint64_t mDevice = 0, mInode = 0; // the journal's own identity
    bool mHeaderWritten = false;
    bool mBroken = false; // a failed append: later records could not be told apart
    int64_t mDamaged = 0;
    Header mHeader;
    Header mSalvaged;
    int mVersion = 2;
    bool mEmpty = false;
    std::vector<uint8_t> mBuffer; // reading
    size_t mBufferAt = 0;
};

} // namespace plat
