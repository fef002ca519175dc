/*
 * Rewrites an MPEG-4 file by copying its top-level boxes to another descriptor, with the movie box
 * rebuilt in memory on the way. replaceMovieUserData lists the boxes, loads the movie box, drops
 * its old user data, appends the new, and patches the chunk offsets before the first byte is
 * written, because those are absolute file positions that shift with the movie box's size. A Box
 * holds only positions, relative to what was scanned: the file for the top-level list, the byte
 * block otherwise. A size that does not fit its container stops the rewrite, whereas
 * findBoxPayload makes do with the boxes before it.
 */
#include "AudioFileMP4Boxes.h"

#include "AudioFileNative.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// The movie box is held in memory whole, so this also bounds the allocation that a size field can
// ask for.
constexpr uint64_t kMaxMovieBox = 512ull << 20; // a movie box beyond this is not ours

// Each byte is widened before its shift because it would otherwise promote to int, where 0x80 <<
// 24 does not fit.
uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t rd64(const uint8_t *p) { return uint64_t(rd32(p)) << 32 | rd32(p + 4); }
void wr32(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v); }
void wr64(uint8_t *p, uint64_t v) { wr32(p, uint32_t(v >> 32)); wr32(p + 4, uint32_t(v)); }

struct Box {
    uint64_t offset; // of the box in its container
    uint64_t size;   // whole box
    uint32_t header; // 8 or 16
    // The fifth byte stays zero from the initializer; comparisons look at the first four only.
    char type[5];
};

// The boxes lying in data[begin, end). False when a size runs past the end.
bool listBoxes(const uint8_t *data, uint64_t begin, uint64_t end, std::vector<Box> *out)
{
    uint64_t at = begin;
    while (at < end) {
        if (end - at < 8)
            return false;
        Box b{at, rd32(data + at), 8, {}};
        std::memcpy(b.type, data + at + 4, 4);
        // A 32-bit size of 1 says that the real size follows the type as 64 bits; a size of 0 says
        // that the box runs to the end of its container.
        if (b.size == 1) {
            if (end - at < 16)
                return false;
            b.size = rd64(data + at + 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = end - at;
        }
        // The lower bound keeps the loop moving, since a size of 0 to 7 would step into the same
        // header again. The upper bound is tested against the remainder because at + size could
        // wrap for a 64-bit size.
        if (b.size < b.header || b.size > end - at)
            return false;
        out->push_back(b);
        at += b.size;
    }
    return true;
}

// Moves every chunk offset at or beyond `from` by delta, in the stco/co64 boxes of each track.
bool shiftChunkOffsets(uint8_t *data, uint64_t begin, uint64_t end, uint64_t from, int64_t delta, int depth)
{
    std::vector<Box> boxes;
    // The tables sit four levels down (trak, mdia, minf, stbl), so a depth of 8 is ample and stops
    // recursion on endlessly nested boxes.
    if (depth > 8 || !listBoxes(data, begin, end, &boxes))
        return false;
    for (const Box &b : boxes) {
        const uint64_t payload = b.offset + b.header, payloadEnd = b.offset + b.size;
        const std::string type(b.type, 4);
        if (type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            if (!shiftChunkOffsets(data, payload, payloadEnd, from, delta, depth + 1))
                return false;
        } else if (type == "stco" || type == "co64") {
            const uint32_t width = type == "stco" ? 4 : 8;
            // Four bytes of version and flags and a 32-bit entry count come before the entries.
            if (payloadEnd - payload < 8)
                return false;
            const uint64_t count = rd32(data + payload + 4);
            if (count * width > payloadEnd - payload - 8)
                return false;
            for (uint64_t i = 0; i < count; ++i) {
                uint8_t *p = data + payload + 8 + i * width;
                const uint64_t v = width == 4 ? rd32(p) : rd64(p);
                // Data lying before the movie box keeps its place.
                if (v < from)
                    continue;
                const uint64_t moved = uint64_t(int64_t(v) + delta);
                if (width == 4) {
                    // A 32-bit table is not widened to co64, so an offset pushed past 4 GiB fails
                    // the whole rewrite; the caller has written nothing by then.
                    if (moved > 0xFFFFFFFFull)
                        return false;
                    wr32(p, uint32_t(moved));
                } else {
                    wr64(p, moved);
                }
            }
        }
    }
    return true;
}

int readFully(int fd, void *buf, size_t size, uint64_t offset)
{
    auto p = static_cast<uint8_t *>(buf);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file before the buffer is full counts as EIO, so a file that shrinks meanwhile is
        // reported and does not loop.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return 0;
}

// Top-level boxes, read header by header; false when they do not tile the file.
bool readTopBoxes(int fd, uint64_t fileSize, std::vector<Box> *top)
{
    for (uint64_t at = 0; at < fileSize;) {
        uint8_t h[16];
        const uint64_t left = fileSize - at;
        // Sixteen bytes cover both header forms in one read; a last box of 8 to 15 bytes gets only
        // 8, as asking for more would hit the end and fail.
        if (left < 8 || readFully(fd, h, left >= 16 ? 16 : 8, at))
            return false;
        Box b{at, rd32(h), 8, {}};
        std::memcpy(b.type, h + 4, 4);
        if (b.size == 1) {
            if (left < 16)
                return false;
            b.size = rd64(h + 8);
            b.header = 16;
        } else if (b.size == 0) {
            b.size = left;
        }
        if (b.size < b.header || b.size > left)
            return false;
        top->push_back(b);
        at += b.size;
    }
    return true;
}

// The one movie box among the top-level boxes; null for none or more than one.
const Box *onlyMovieBox(const std::vector<Box> &top)
{
    const Box *moov = nullptr;
    for (const Box &b : top)
        if (std::memcmp(b.type, "moov", 4) == 0) {
            // The result points into top, so the vector must not change while it is in use.
            if (moov)
                return nullptr;
            moov = &b;
        }
    return moov;
}

// Writes the file's boxes in order with moovOut in the movie box's place; 0 or an errno.
int copyWithMovieBox(int in, int outFd, const std::vector<Box> &top, const Box *moov,
                     const std::vector<uint8_t> &moovOut)
{
    uint64_t outAt = 0;
    std::vector<uint8_t> buf(1 << 20);
    for (const Box &b : top) {
        // Compared by address, which works because moov points into this same vector and b is a
        // reference.
        if (&b == moov) {
            if (int err = pwriteFully(outFd, moovOut.data(), moovOut.size(), outAt))
                return err;
            outAt += moovOut.size();
            continue;
        }
        for (uint64_t done = 0; done < b.size;) {
            const size_t n = size_t(std::min<uint64_t>(buf.size(), b.size - done));
            if (int err = readFully(in, buf.data(), n, b.offset + done))
                return err;
            if (int err = pwriteFully(outFd, buf.data(), n, outAt))
                return err;
            done += n;
            outAt += n;
        }
    }
    return 0;
}

} // namespace

OSStatus replaceMovieUserData(const std::string &inputPath, int outFd, const std::vector<uint8_t> &udta)
{
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int in = ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return statusFromErrno(errno);
    // Closes the input on every return below; outFd stays open for the caller.
    struct Closer { int fd; ~Closer() { ::close(fd); } } closer{in};
    struct stat st;
    if (::fstat(in, &st) != 0)
        return statusFromErrno(errno);
    const uint64_t fileSize = uint64_t(st.st_size);

    std::vector<Box> top;
    if (!readTopBoxes(in, fileSize, &top))
        return kAudioFileInvalidFileError;
    const Box *moov = onlyMovieBox(top);
    if (!moov || moov->size > kMaxMovieBox)
        return kAudioFileInvalidFileError;

    std::vector<uint8_t> old(moov->size);
    if (int err = readFully(in, old.data(), old.size(), moov->offset))
        return statusFromErrno(err);
    std::vector<Box> children;
    if (!listBoxes(old.data(), moov->header, old.size(), &children))
        return kAudioFileInvalidFileError;

    // The new box gets an 8-byte header even if the old one had 16; delta below takes in that
    // difference too.
    std::vector<uint8_t> moovOut(8);
    std::memcpy(moovOut.data() + 4, "moov", 4);
    for (const Box &c : children)
        if (std::memcmp(c.type, "udta", 4) != 0)
            moovOut.insert(moovOut.end(), old.begin() + long(c.offset), old.begin() + long(c.offset + c.size));
    moovOut.insert(moovOut.end(), udta.begin(), udta.end());
    if (moovOut.size() > 0xFFFFFFFFull)
        return kAudioFileInvalidFileError;
    wr32(moovOut.data(), uint32_t(moovOut.size()));

    // Media data after the movie box moves with its size change.
    const int64_t delta = int64_t(moovOut.size()) - int64_t(moov->size);
    // The tables still hold old file positions, so the threshold is the old end of the movie box.
    // With the box at 32, 1000 bytes long and rebuilt to 1200, a chunk at 1040 moves to 1240.
    if (delta != 0 && !shiftChunkOffsets(moovOut.data(), 8, moovOut.size(), moov->offset + moov->size, delta, 0))
        return kAudioFileInvalidFileError;

    if (int err = copyWithMovieBox(in, outFd, top, moov, moovOut))
        return statusFromErrno(err);
    // Write errors that were delayed by caching can surface here, so success is reported only
    // after it.
    if (::fsync(outFd) != 0)
        return statusFromErrno(errno);
    return 0;
}

std::vector<uint8_t> findBoxPayload(const std::vector<uint8_t> &boxes, const std::vector<std::string> &path)
{
    uint64_t begin = 0, end = boxes.size();
    for (size_t level = 0; level < path.size(); ++level) {
        std::vector<Box> list;
        listBoxes(boxes.data(), begin, end, &list); // a damaged tail still leaves the boxes before it
        const Box *found = nullptr;
        // The length test keeps memcmp from reading past a path element shorter than four
        // characters.
        for (const Box &b : list)
            if (path[level].size() == 4 && std::memcmp(b.type, path[level].data(), 4) == 0) {
                found = &b;
                break;
            }
        if (!found)
            return {};
        // The next level searches only inside this box's payload.
        begin = found->offset + found->header;
        end = found->offset + found->size;
        // A 'meta' box holds version and flags before its children.
        if (path[level] == "meta" && level + 1 < path.size())
            begin = std::min(end, begin + 4);
    }
    // An empty path leaves the range untouched and returns the whole block.
    return std::vector<uint8_t>(boxes.begin() + long(begin), boxes.begin() + long(end));
}

} // namespace plat
