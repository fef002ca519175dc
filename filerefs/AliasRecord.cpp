/*
 * Records where a file is and what identifies it, and finds it again from that record.
 * fromIdentity() gathers the fields, encode() and decode() carry them as bytes, and resolve()
 * turns them back into a live FileIdentity. encode() and decode() must keep the same order of
 * fields. A birth time of 0 means unknown throughout and never rules a file out.
 */
#include "AliasRecord.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'A', 'L'};
constexpr uint8_t kVersion = 1;
// Holds on both sides: fromIdentity() makes no record for a longer path, and Reader::path()
// refuses one.
constexpr uint32_t kMaxPathBytes = 10240;

// Low byte first on every machine, so 0x01020304 is stored as 04 03 02 01.
void putU32(QByteArray &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

void putU64(QByteArray &out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.append(char((v >> (8 * i)) & 0xFF));
}

// Walks over borrowed bytes, which must outlive it. p and left move together, and take() moves
// neither when too few bytes remain.
struct Reader {
    const uint8_t *p;
    size_t left;
    bool take(void *dst, size_t n)
    {
        if (n > left)
            return false;
        memcpy(dst, p, n);
        p += n;
        left -= n;
        return true;
    }
    bool u32(uint32_t *v)
    {
        uint8_t b[4];
        if (!take(b, 4))
            return false;
        *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    bool u64(uint64_t *v)
    {
        uint8_t b[8];
        if (!take(b, 8))
            return false;
        *v = 0;
        for (int i = 7; i >= 0; --i)
            *v = *v << 8 | b[i];
        return true;
    }
    bool path(QByteArray *out, bool allowEmpty)
    {
        uint32_t n = 0;
        // The length comes from the data, so it is checked against the limit and the bytes left
        // before anything is copied.
        if (!u32(&n) || n > kMaxPathBytes || n > left)
            return false;
        *out = QByteArray(reinterpret_cast<const char *>(p), int(n));
        p += n;
        left -= n;
        if (out->isEmpty())
            return allowEmpty;
        // A zero byte inside would cut the path short in the C calls that later receive it.
        return out->startsWith('/') && !out->contains('\0');
    }
};

// decode() shifts an arbitrary byte into place, so values that match no file type have to be
// refused here.
bool validType(uint32_t type)
{
    switch (type) {
    case S_IFREG: case S_IFDIR: case S_IFLNK: case S_IFIFO: case S_IFSOCK: case S_IFCHR: case S_IFBLK:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<AliasRecord> AliasRecord::fromIdentity(const FileIdentity &identity)
{
    QByteArray path = identity.currentPath();
    if (path.isEmpty() || uint32_t(path.size()) > kMaxPathBytes)
        return std::nullopt;
    AliasRecord r;
    r.device = identity.device();
    r.inode = identity.inode();
    r.type = identity.type();
    r.path = path;
    r.volumePath = mountPointOf(path, identity.device());
    r.birthNanos = birthNanosAt(path);
    return r;
}

QByteArray AliasRecord::encode() const
{
    QByteArray out;
    out.append(kMagic, 4);
    out.append(char(kVersion));
    // The type bits lie above bit 12 and fit one byte: a regular file, 0x8000, is stored as 8.
    out.append(char(type >> 12));
    // Fills the head up to the four bytes decode() takes at once; it does not look at these two.
    out.append(2, '\0');
    putU64(out, device);
    putU64(out, inode);
    putU32(out, uint32_t(path.size()));
    out.append(path);
    putU32(out, uint32_t(volumePath.size()));
    out.append(volumePath);
    putU64(out, birthNanos);
    return out;
}

std::optional<AliasRecord> AliasRecord::decode(const QByteArray &data)
{
    Reader in{reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size())};
    char magic[4];
    uint8_t head[4];
    AliasRecord r;
    if (!in.take(magic, 4) || memcmp(magic, kMagic, 4) != 0 || !in.take(head, 4) ||
        head[0] != kVersion)
        return std::nullopt;
    r.type = uint32_t(head[1]) << 12;
    if (!validType(r.type) || !in.u64(&r.device) || !in.u64(&r.inode) ||
        !in.path(&r.path, false) || !in.path(&r.volumePath, true))
        return std::nullopt;
    // Records written before the birth time was kept end here.
    if (in.left > 0 && !in.u64(&r.birthNanos))
        return std::nullopt;
    return r; // later versions may append fields
}

uint64_t AliasRecord::birthNanosAt(const QByteArray &path)
{
    struct statx sx;
    // statx() can succeed on a file system that keeps no birth time, so the returned mask has to
    // be checked too.
    if (statx(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return 0;
    return uint64_t(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec;
}

FileIdentity AliasRecord::resolve(OSStatus *status) const
{
    *status = 0;
    // Both slots start alike, so the comparison with the last used slot holds with one device or
    // two.
    dev_t devices[2] = {dev_t(device), dev_t(device)};
    int deviceCount = 1;
    struct stat st;
    if (!volumePath.isEmpty() && stat(volumePath.constData(), &st) == 0 &&
        st.st_dev != dev_t(device))
        devices[deviceCount++] = st.st_dev; // the volume got another number since
    auto matches = [&](const struct stat &s) {
        return s.st_ino == ino_t(inode) && (s.st_mode & S_IFMT) == type &&
               (s.st_dev == devices[0] || s.st_dev == devices[deviceCount - 1]);
    };

    auto sameBirth = [&](const QByteArray &p) {
        if (birthNanos == 0)
            return true;
        uint64_t b = birthNanosAt(p);
        // Only two known and different times reject a file.
        return b == 0 || b == birthNanos;
    };

    OSStatus err = 0;
    if (lstat(path.constData(), &st) == 0 && matches(st) && sameBirth(path)) {
        FileIdentity id = FileIdentity::fromPath(path, &err);
        if (id.isValid()) // it could still have moved in between; then search
            return id;
    }
    QByteArray found =
        FileIdentity::searchNear(path, devices, deviceCount, ino_t(inode), type, kSearchBudget);
    // The search goes by inode and type, so a new file under a reused inode number is caught here.
    if (!found.isEmpty() && sameBirth(found)) {
        FileIdentity id = FileIdentity::fromPath(found, &err);
        if (id.isValid())
            return id;
    }
    // Inode and birth time no longer count here, which covers a file that was replaced by a new
    // one under the same name.
    if (lstat(path.constData(), &st) == 0 && (st.st_mode & S_IFMT) == type) {
        FileIdentity id = FileIdentity::fromPath(path, &err);
        if (id.isValid())
            return id;
    }
    *status = kFileNotFoundErr;
    return {};
}
