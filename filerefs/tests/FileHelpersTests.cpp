// File-system helpers on real files: fork copies, volumes and free space against python3, moves
// within a volume and between /dev/shm and the disk.
#include "FileHelpers.h"
#include "QVFileManager.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using plat::test::writeFile;

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Bytes whose values encode their position.
QByteArray staircase(int n)
{
    QByteArray b(n, 0);
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 7 + i / 251) & 0xFF);
    return b;
}

struct Fd {
    int fd;
    explicit Fd(const QString &path, int flags) : fd(open(QFile::encodeName(path).constData(), flags, 0600)) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A scratch folder on a volume other than the disk's, when this machine has one.
QString otherVolumeFolder(const QString &diskFolder)
{
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(QFile::encodeName(diskFolder).constData(), &a) != 0 || a.st_dev == b.st_dev)
        return {};
    const QString dir = QStringLiteral("/dev/shm/qv-test-%1").arg(getpid());
    QDir(dir).removeRecursively();
    return QDir().mkpath(dir) ? dir : QString();
}

} // namespace

TEST(ForkCopy, CopiesEverySizeInWholeChunks)
{
    const struct {
        size_t buffer;
        size_t chunk;
    } chunks[] = {{10000, 8192}, {1000, 1000}, {4096, 4096}, {4095, 4095}, {1, 1}, {1 << 20, 1 << 20}};
    for (const auto &c : chunks)
        EXPECT_EQ(CopyForkChunkBytes(c.buffer), c.chunk) << c.buffer;

    const QString dir = plat::test::scratchDir();
    char buffer[10000];
    for (int size : {0, 1, 8191, 8192, 8193, 100000}) {
        const QByteArray data = staircase(size);
        writeFile(dir + "/src", data);
        writeFile(dir + "/dst", QByteArray(200000, 'x')); // longer: must be cut
        Fd src(dir + "/src", O_RDONLY), dst(dir + "/dst", O_RDWR);
        lseek(src.fd, 5, SEEK_SET); // positions are reset to the start
        EXPECT_EQ(CopyForkData(src.fd, dst.fd, buffer, sizeof buffer), 0) << size;
        EXPECT_EQ(readFile(dir + "/dst"), data) << size;
    }
    Fd src(dir + "/src", O_RDONLY), dst(dir + "/dst", O_RDWR);
    EXPECT_EQ(CopyForkData(src.fd, dst.fd, nullptr, 10), kParamErr);
    EXPECT_EQ(CopyForkData(src.fd, dst.fd, buffer, 0), kParamErr);
    Fd readOnly(dir + "/dst", O_RDONLY);
    EXPECT_NE(CopyForkData(src.fd, readOnly.fd, buffer, sizeof buffer), 0);
}

TEST(Volumes, FreeSpaceMatchesStatvfsAndFailsSafe)
{
    constexpr uint64_t kSlack = 64ull << 20;
    const QString dir = plat::test::scratchDir();
    for (const QString &path : {dir, QStringLiteral("/"), QDir::homePath()}) {
        // The reference figure comes from python3, read right before and after ours. Other
        // programs write meanwhile (the disk is shared with parallel builds): ours must lie
        // between the two readings, with 64 MiB of slack for what came and went around them;
        // a burst of writes may break one round, so a few rounds are allowed. Mistakes (blocks
        // free to root only, a wrong block size, a wrong volume) are gigabytes off every time.
        const auto python = [&] {
            QByteArray out;
            EXPECT_TRUE(plat::test::runTool("python3", {"-c", "import os,sys; s=os.statvfs(sys.argv[1]); "
                                                              "print(s.f_bavail*s.f_frsize)", path}, &out));
            return out.trimmed().toULongLong();
        };
        uint64_t ours = 0, lo = 0, hi = 0;
        for (int round = 0; round < 5; ++round) {
            const uint64_t before = python();
            ours = QVFileManager::freeSpaceOnVolumeWithPath(path);
            const uint64_t after = python();
            lo = std::min(before, after);
            hi = std::max(before, after);
            if (ours + kSlack >= lo && ours <= hi + kSlack)
                break;
        }
        EXPECT_GE(ours + kSlack, lo) << path.toStdString();
        EXPECT_LE(ours, hi + kSlack) << path.toStdString();
        EXPECT_GT(ours, 0u);
    }
    const uint64_t home = QVFileManager::freeSpaceOnVolumeWithPath(QDir::homePath());
    const uint64_t tilde = QVFileManager::freeSpaceOnVolumeWithPath("~");
    EXPECT_LE(std::max(home, tilde) - std::min(home, tilde), kSlack);
    // A missing path or none answers 0, so the library's space check refuses to start.
    EXPECT_EQ(QVFileManager::freeSpaceOnVolumeWithPath(dir + "/missing/folder"), 0u);
    EXPECT_EQ(QVFileManager::freeSpaceOnVolumeWithPath(QString()), 0u);

    dev_t volume = 0;
    EXPECT_EQ(VolumeOfFileRef(dir, &volume), 0);
    uint64_t freeBytes = 0, total = 0;
    QString name;
    EXPECT_EQ(VolumeSpaceInfo(volume, &name, &freeBytes, &total), 0);
    EXPECT_GE(total, freeBytes);
    EXPECT_FALSE(name.isEmpty());
    EXPECT_EQ(VolumeOfFileRef(dir, nullptr), kParamErr);
    EXPECT_EQ(VolumeOfFileRef(dir + "/missing", &volume), kFnfErr);
    EXPECT_EQ(VolumeSpaceInfo(makedev(4095, 1048575), nullptr, &freeBytes, nullptr), kFnfErr);

    EXPECT_TRUE(QVFileManager::isPathOnStartupDisk("/"));
    EXPECT_TRUE(QVFileManager::isPathOnStartupDisk("/usr/no/such/file"));
    struct stat root, shm;
    if (stat("/", &root) == 0 && stat("/dev/shm", &shm) == 0 && root.st_dev != shm.st_dev) {
        EXPECT_FALSE(QVFileManager::isPathOnStartupDisk("/dev/shm/missing"));
    }
}

TEST(Moves, RenameWithoutReplacingAnything)
{
    const QString dir = plat::test::scratchDir() + "/moves";
    QDir().mkpath(dir + "/from");
    QDir().mkpath(dir + "/to");
    writeFile(dir + "/from/a", "source");
    writeFile(dir + "/to/a", "other a");
    writeFile(dir + "/to/taken", "taken");

    QString moved;
    // Into a folder that holds an "a", under the new name "b": the other "a" stays.
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/a", dir + "/to", "b", &moved), 0);
    EXPECT_EQ(moved, dir + "/to/b");
    EXPECT_EQ(readFile(dir + "/to/b"), "source");
    EXPECT_EQ(readFile(dir + "/to/a"), "other a");

    // A name taken in the destination: refused, the source keeps its place and name.
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/to/b", dir + "/from", "", &moved), 0);
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/b", dir + "/to", "taken", &moved), kDupFNErr);
    EXPECT_EQ(moved, dir + "/from/b");
    EXPECT_EQ(readFile(dir + "/from/b"), "source");
    EXPECT_EQ(readFile(dir + "/to/taken"), "taken");

    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/missing", dir + "/to", "x", &moved), kFnfErr);
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/b", dir + "/missing", "x", &moved), kFnfErr);
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/b", dir + "/to", "x", nullptr), kParamErr);
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/b", dir + "/to", "../escape", &moved), kParamErr);

    // Odd names pass through untouched.
    const QString odd = "-n with\nnewline and space";
    EXPECT_EQ(MoveAndRenameFileRef(dir + "/from/b", dir + "/to", odd, &moved), 0);
    EXPECT_EQ(readFile(dir + "/to/" + odd), "source");

    // File references follow the moved object.
    auto ref = OVLFileRef::fileRefWithPath(dir + "/to/" + odd);
    auto folder = OVLFileRef::fileRefWithPath(dir + "/from");
    ASSERT_TRUE(ref && folder);
    auto back = QVFileManager::fastMoveFileRef(*ref, *folder, "c");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path(), dir + "/from/c");
    EXPECT_FALSE(QVFileManager::fastMoveFileRef(*back, *folder, "c")); // itself: the name is taken
    EXPECT_TRUE(QVFileManager::fastMovePath(dir + "/from/c", dir + "/to/d"));
    EXPECT_FALSE(QVFileManager::fastMovePath(dir + "/to/d", dir + "/to/a"));
    EXPECT_EQ(readFile(dir + "/to/a"), "other a");
}

TEST(Moves, BetweenVolumesFallBackToCopyAndDelete)
{
    const QString disk = plat::test::scratchDir() + "/xdev";
    QDir().mkpath(disk);
    const QString shm = otherVolumeFolder(disk);
    if (shm.isEmpty())
        GTEST_SKIP() << "/dev/shm is on the same volume as the scratch folder";

    writeFile(disk + "/file", staircase(300000));
    QString moved;
    EXPECT_EQ(MoveAndRenameFileRef(disk + "/file", shm, "file", &moved), kDiffVolErr);
    EXPECT_EQ(moved, disk + "/file");
    EXPECT_TRUE(QFileInfo::exists(disk + "/file"));

    EXPECT_TRUE(QVFileManager::fastMovePath(disk + "/file", shm + "/file"));
    EXPECT_FALSE(QFileInfo::exists(disk + "/file"));
    EXPECT_EQ(readFile(shm + "/file"), staircase(300000));

    // A folder tree with a link and modes comes back the other way.
    QDir().mkpath(shm + "/tree/sub");
    writeFile(shm + "/tree/sub/x", "x");
    QFile::setPermissions(shm + "/tree/sub/x", QFile::ReadOwner | QFile::ExeOwner);
    ASSERT_EQ(symlink("sub/x", QFile::encodeName(shm + "/tree/link").constData()), 0);
    EXPECT_TRUE(QVFileManager::fastMovePath(shm + "/tree", disk + "/tree"));
    EXPECT_FALSE(QFileInfo::exists(shm + "/tree"));
    EXPECT_EQ(readFile(disk + "/tree/sub/x"), "x");
    EXPECT_EQ(QFileInfo(disk + "/tree/link").symLinkTarget(), disk + "/tree/sub/x");
    EXPECT_EQ(QFile::permissions(disk + "/tree/sub/x") & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::ReadOwner | QFile::ExeOwner);

    // An existing destination is never replaced, and the source stays.
    writeFile(shm + "/again", "new");
    writeFile(disk + "/again", "old");
    EXPECT_FALSE(QVFileManager::fastMovePath(shm + "/again", disk + "/again"));
    EXPECT_EQ(readFile(disk + "/again"), "old");
    EXPECT_EQ(readFile(shm + "/again"), "new");
    EXPECT_EQ(QDir(disk).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
    QDir(shm).removeRecursively();
}
