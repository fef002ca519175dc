/*
 * Keeps a journal as one checked header followed by fixed-size records, with numbers stored in
 * little-endian order. A writer calls create, writeHeader once, append for each packet and finally
 * remove; a reader calls openForReading, which parses the header, and then next until it returns
 * false. Both sides share the descriptor, which also carries the lock, and the flags
 * mHeaderWritten and mBroken, which decide whether append and next may go on. Reading runs
 * strictly forward through the buffer of readExactly, except for salvageHeader, which reads from
 * the start of the file on its own.
 */
#include "MuxerJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// Both magics have the same length, so readHeader can load the lead of the file once and compare
// it with each.
constexpr char kMagic[8] = {'Q', 'V', 'M', 'U', 'X', 'J', '0', '2'};
constexpr char kMagicV1[8] = {'Q', 'V', 'M', 'U', 'X', 'J', '0', '1'};
constexpr uint32_t kRecordMagic = 0x6B525651; // "QVRk"
// Seven 32-bit fields and the 64-bit offset: 7 * 4 + 8 = 36. The order of the fields is set by
// append and must stay the same in next.
constexpr size_t kRecordBytes = 36;
constexpr size_t kRecordBytesV1 = 32; // without the packet's check value
// Bounds the allocation readHeader makes from a length not yet covered by any check. The largest
// header within the other limits, 64 streams of 64 KiB configuration each, takes a little over 4
// MiB and fits.
constexpr uint32_t kMaxHeaderBytes = 8 * 1024 * 1024;
constexpr size_t kMaxFormatNameBytes = 16;
// Room a coded packet may take beyond its samples' worth (a frame header, side information).
constexpr uint64_t kPacketHeaderBytes = 64;

// 32-bit FNV-1a, with the multiplication wrapping modulo 2^32. It detects accidental damage and is
// no cryptographic hash; the value is part of the file format, so changing it makes existing
// journals unreadable.
uint32_t fnv1a(const uint8_t *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Collects a whole header or record in memory, so that its check value can be computed before
// anything is written.
struct Writer {
    std::vector<uint8_t> bytes;
    // The lowest byte goes first whatever the host's order: 0x0102 is stored as 02 01.
    void u16(uint16_t v) { for (int i = 0; i < 2; ++i) bytes.push_back(uint8_t(v >> (8 * i))); }
    void u32(uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i))); }
    void u64(uint64_t v) { for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i))); }
    void raw(const void *p, size_t n)
    {
        auto b = static_cast<const uint8_t *>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

// Parses a byte range it does not own. A failure sticks: after the first read that runs short,
// later ones give 0 or false, so a caller may read several fields and test ok once at the end.
struct Reader {
    const uint8_t *p;
    size_t left;
    bool ok = true;
    bool take(size_t n)
    {
        if (!ok || left < n)
            return ok = false;
        return true;
    }
    uint64_t le(int n)
    {
        if (!take(size_t(n)))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= uint64_t(p[i]) << (8 * i);
        p += n;
        left -= size_t(n);
        return v;
    }
    uint16_t u16() { return uint16_t(le(2)); }
    uint32_t u32() { return uint32_t(le(4)); }
    uint64_t u64() { return le(8); }
    bool bytes(size_t n, std::string *out)
    {
        if (!take(n))
            return false;
        out->assign(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return true;
    }
    bool bytes(size_t n, std::vector<uint8_t> *out)
    {
        if (!take(n))
            return false;
        out->assign(p, p + n);
        p += n;
        left -= n;
        return true;
    }
};

// Returns 0 or an errno value, not a status. Short writes are continued and interrupted ones
// repeated; a write that takes no bytes is reported as ENOSPC, since repeating it could loop
// forever.
int writeFully(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : ENOSPC;
        p += w;
        n -= size_t(w);
    }
    return 0;
}

// The file a header names: muxer, path, device and inode, as laid out by writeHeader.
bool readNamedFile(Reader &r, MuxerJournal::Header *h)
{
    const uint16_t nameBytes = r.u16();
    if (nameBytes > kMaxFormatNameBytes || !r.bytes(nameBytes, &h->formatName))
        return false;
    // The zero test must come before front(), which needs a non-empty string. A NUL inside the
    // path is refused because a C call would see only the part before it.
    const uint32_t pathBytes = r.u32();
    if (pathBytes == 0 || pathBytes > MuxerJournal::kMaxPathBytes || !r.bytes(pathBytes, &h->path) ||
        h->path.front() != '/' || h->path.find('\0') != std::string::npos)
        return false;
    h->device = r.u64();
    h->inode = r.u64();
    return r.ok;
}

} // namespace

uint32_t MuxerJournal::dataCheckOf(const uint8_t *data, size_t size) { return fnv1a(data, size); }

MuxerJournal::~MuxerJournal()
{
    if (mFd >= 0)
        ::close(mFd); // the lock goes with it
}

OSStatus MuxerJournal::create(const std::string &path, std::unique_ptr<MuxerJournal> *out)
{
    if (!out || path.empty())
        return kAudioParamError;
    std::unique_ptr<MuxerJournal> j(new MuxerJournal);
    j->mPath = path;
    // O_EXCL makes the open fail when the name exists, so the unlink below can only concern a file
    // created here.
    j->mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (j->mFd < 0)
        return statusFromErrno(errno);
    struct stat st;
    if (::flock(j->mFd, LOCK_EX | LOCK_NB) != 0 || ::fstat(j->mFd, &st) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int err = errno;
        ::unlink(path.c_str());
        return statusFromErrno(err);
    }
    // remove() compares this identity with whatever then lies at the path.
    j->mDevice = st.st_dev;
    j->mInode = st.st_ino;
    *out = std::move(j);
    return 0;
}

OSStatus MuxerJournal::writeHeader(const Header &header)
{
    if (mHeaderWritten || mBroken || mFd < 0)
        return kAudioFileOperationNotSupportedError;
    // The body is built first because its length goes before it and its check value after it:
    // magic, length, body, check.
    Writer body;
    body.u16(uint16_t(header.formatName.size()));
    body.raw(header.formatName.data(), header.formatName.size());
    body.u32(uint32_t(header.path.size()));
    body.raw(header.path.data(), header.path.size());
    body.u64(header.device);
    body.u64(header.inode);
    body.u32(uint32_t(header.streams.size()));
    for (const Stream &s : header.streams) {
        // The rate is stored as the bit pattern of its double, so it reads back exactly.
        uint64_t rate = 0;
        static_assert(sizeof rate == sizeof s.format.mSampleRate);
        std::memcpy(&rate, &s.format.mSampleRate, sizeof rate);
        body.u64(rate);
        body.u32(s.format.mFormatID);
        body.u32(s.format.mFormatFlags);
        body.u32(s.format.mBytesPerPacket);
        body.u32(s.format.mFramesPerPacket);
        body.u32(s.format.mBytesPerFrame);
        body.u32(s.format.mChannelsPerFrame);
        body.u32(s.format.mBitsPerChannel);
        body.u32(uint32_t(s.config.size()));
        body.raw(s.config.data(), s.config.size());
    }
    Writer all;
    all.raw(kMagic, sizeof kMagic);
    all.u32(uint32_t(body.bytes.size()));
    all.raw(body.bytes.data(), body.bytes.size());
    all.u32(fnv1a(body.bytes.data(), body.bytes.size()));
    if (int err = writeFully(mFd, all.bytes.data(), all.bytes.size())) {
        // Part of the header may be in the file, so a second attempt and every append are refused
        // from here on.
        mBroken = true;
        return statusFromErrno(err);
    }
    mHeader = header;
    mHeaderWritten = true;
    return 0;
}

OSStatus MuxerJournal::append(const Record &r)
{
    if (!mHeaderWritten || mBroken || mFd < 0)
        return kAudioFileOperationNotSupportedError;
    Writer w;
    w.bytes.reserve(kRecordBytes);
    w.u32(kRecordMagic);
    w.u32(uint32_t(r.kind));
    w.u32(r.stream);
    w.u32(r.size);
    w.u64(r.offset);
    w.u32(r.frames);
    w.u32(r.dataCheck);
    // Covers the 32 bytes before it; next recomputes it over the record less its last 4 bytes.
    w.u32(fnv1a(w.bytes.data(), w.bytes.size()));
    if (int err = writeFully(mFd, w.bytes.data(), w.bytes.size())) {
        // A part of a record may be in the file: nothing after it could be read back.
        mBroken = true;
        return statusFromErrno(err);
    }
    return 0;
}

void MuxerJournal::remove()
{
    if (mFd < 0)
        return;
    // The name is unlinked only while it still leads to the journal's own file, and before the
    // close, so the lock is held until the name is gone. With mFd at -1, a second call does
    // nothing.
    struct stat st;
    if (::lstat(mPath.c_str(), &st) == 0 && uint64_t(st.st_dev) == mDevice && uint64_t(st.st_ino) == mInode)
        ::unlink(mPath.c_str());
    ::close(mFd);
    mFd = -1;
}

MuxerJournal::OpenResult MuxerJournal::openForReading(const std::string &path, std::unique_ptr<MuxerJournal> *out)
{
    std::unique_ptr<MuxerJournal> j(new MuxerJournal);
    j->mPath = path;
    // Read-write only for the lock; nothing is written. A FIFO or device never blocks the open.
    j->mFd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (j->mFd < 0)
        return OpenResult::Unreadable;
    struct stat st;
    // Tested on the open descriptor, so the answer concerns the very file that is read later.
    if (::fstat(j->mFd, &st) != 0 || !S_ISREG(st.st_mode))
        return OpenResult::Unreadable;
    // The writer keeps its lock until its descriptor closes, even by the death of the process, so
    // a refused lock means that it is still held.
    if (::flock(j->mFd, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? OpenResult::Locked : OpenResult::Unreadable;
    j->mDevice = st.st_dev;
    j->mInode = st.st_ino;
    // From here on the caller may remove what it cannot read.
    MuxerJournal &journal = *j;
    *out = std::move(j);
    journal.mEmpty = st.st_size == 0;
    if (!journal.readHeader()) {
        // The caller keeps the object to remove the journal, and this makes next() return false at
        // once. mHeader is cleared because readHeader may have filled part of it.
        journal.mBroken = true;
        journal.mHeader = {};
        journal.salvageHeader();
        return OpenResult::Unreadable;
    }
    journal.mHeaderWritten = true;
    return OpenResult::Opened;
}

bool MuxerJournal::readHeader()
{
    uint8_t lead[sizeof kMagic + 4];
    if (!readExactly(lead, sizeof lead))
        return false;
    if (std::memcmp(lead, kMagicV1, sizeof kMagicV1) == 0)
        mVersion = 1;
    else if (std::memcmp(lead, kMagic, sizeof kMagic) != 0)
        return false;
    Reader lengthReader{lead + sizeof kMagic, 4};
    const uint32_t length = lengthReader.u32();
    if (length > kMaxHeaderBytes)
        return false;
    // The 4 bytes after the body hold its check value, read together with it.
    std::vector<uint8_t> body(size_t(length) + 4);
    if (!readExactly(body.data(), body.size()))
        return false;
    Reader check{body.data() + length, 4};
    if (check.u32() != fnv1a(body.data(), length))
        return false;

    Reader r{body.data(), length};
    Header &h = mHeader;
    if (!readNamedFile(r, &h))
        return false;
    const uint32_t streams = r.u32();
    if (streams == 0 || streams > kMaxStreams)
        return false;
    for (uint32_t i = 0; i < streams && r.ok; ++i) {
        Stream s;
        const uint64_t rate = r.u64();
        std::memcpy(&s.format.mSampleRate, &rate, sizeof rate);
        s.format.mFormatID = r.u32();
        s.format.mFormatFlags = r.u32();
        s.format.mBytesPerPacket = r.u32();
        s.format.mFramesPerPacket = r.u32();
        s.format.mBytesPerFrame = r.u32();
        s.format.mChannelsPerFrame = r.u32();
        s.format.mBitsPerChannel = r.u32();
        const uint32_t configBytes = r.u32();
        if (configBytes > kMaxConfigBytes || !r.bytes(configBytes, &s.config))
            return false;
        h.streams.push_back(std::move(s));
    }
    // Bytes left over after the last stream make the header invalid, just as missing ones do.
    return r.ok && r.left == 0;
}

void MuxerJournal::salvageHeader()
{
    // The named file comes first in the header, at a fixed place after the magic and length.
    uint8_t b[sizeof kMagic + 4 + 2 + kMaxFormatNameBytes + 4 + kMaxPathBytes + 16];
    // A positioned read leaves the file offset alone and does not depend on what readExactly has
    // consumed.
    ssize_t n;
    do
        n = ::pread(mFd, b, sizeof b, 0);
    while (n < 0 && errno == EINTR);
    constexpr size_t kAt = sizeof kMagic + 4;
    Header h;
    // The stored body length is skipped, not used; a file of 12 bytes or fewer leaves nothing to
    // parse.
    Reader r{b + kAt, n > ssize_t(kAt) ? size_t(n) - kAt : 0};
    if (n > ssize_t(kAt) && readNamedFile(r, &h))
        mSalvaged = std::move(h);
}

// False at the end of the file or on a read error; part of data may then have been filled already.
bool MuxerJournal::readExactly(void *data, size_t size)
{
    auto p = static_cast<uint8_t *>(data);
    while (size > 0) {
        if (mBufferAt == mBuffer.size()) {
            mBuffer.resize(64 * 1024);
            ssize_t n;
            do
                n = ::read(mFd, mBuffer.data(), mBuffer.size());
            while (n < 0 && errno == EINTR);
            mBuffer.resize(n > 0 ? size_t(n) : 0);
            mBufferAt = 0;
            if (n <= 0)
                return false;
        }
        const size_t take = std::min(size, mBuffer.size() - mBufferAt);
        std::memcpy(p, mBuffer.data() + mBufferAt, take);
        mBufferAt += take;
        p += take;
        size -= take;
    }
    return true;
}

// For 16-bit stereo PCM with 4-byte packets of one frame, 4096 bytes must last exactly 1024
// frames. A coded stereo packet of 1024 frames may take up to 1024 * 2 * 8 + 64 = 16448 bytes.
bool MuxerJournal::packetFits(const AudioStreamBasicDescription &f, uint32_t size, uint32_t frames)
{
    if (size == 0 || frames == 0 || size > kMaxPacketBytes)
        return false;
    if (f.mBytesPerPacket > 0 && f.mFramesPerPacket > 0) // constant-size packets (PCM): exact
        return size % f.mBytesPerPacket == 0 && uint64_t(size / f.mBytesPerPacket) * f.mFramesPerPacket == frames;
    // Fewer frames than the nominal count are accepted, as a stream's last packet may be short.
    if (f.mFramesPerPacket > 0 && frames > f.mFramesPerPacket)
        return false;
    // A coded packet is never larger than its frames at 64 bits a sample, with a little room for
    // its own header: a packet said to last a frame or two holds a few bytes.
    return uint64_t(size) <= uint64_t(frames) * std::max(f.mChannelsPerFrame, 1u) * 8 + kPacketHeaderBytes;
}

bool MuxerJournal::next(Record *record)
{
    if (mBroken || !mHeaderWritten)
        return false;
    const size_t bytes = mVersion >= 2 ? kRecordBytes : kRecordBytesV1;
    for (;;) {
        uint8_t b[kRecordBytes];
        // A torn last record ends up here as well, and mBroken makes the end final for later
        // calls.
        if (!readExactly(b, bytes)) {
            mBroken = true;
            return false;
        }
        Reader r{b, bytes};
        const uint32_t magic = r.u32();
        const uint32_t kind = r.u32();
        Record out;
        out.stream = r.u32();
        out.size = r.u32();
        out.offset = r.u64();
        out.frames = r.u32();
        if (mVersion >= 2)
            out.dataCheck = r.u32();
        const uint32_t check = r.u32();
        const bool known = kind == uint32_t(Kind::Packet) || kind == uint32_t(Kind::Priming);
        // The stream index is tested here, before it selects a format below.
        bool valid = magic == kRecordMagic && check == fnv1a(b, bytes - 4) && known &&
                     out.stream < mHeader.streams.size();
        // A priming record describes no packet, so its size and offset are not examined. For a
        // packet, offset plus size must fit a signed 64-bit file position.
        if (valid && kind == uint32_t(Kind::Packet))
            valid = packetFits(mHeader.streams[out.stream].format, out.size, out.frames) &&
                    out.offset <= uint64_t(INT64_MAX) - out.size;
        if (!valid) {
            // Records are of one size: the next one starts right after it.
            ++mDamaged;
            continue;
        }
        out.kind = Kind(kind);
        *record = out;
        return true;
    }
}

} // namespace plat
