// The scratch ring-buffer file: names, memory and disk blocks, marks and burns, flush, disk
// failures, and a writer against a reader.
#include "RingBufferFile.h"

#include "FileManagerAdditions.h"
#include "OVLAudioBuffers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Block size in bytes. A stereo float frame takes 8 bytes, so a block holds B / 8 frames.
constexpr uint32_t B = RingBufferFile::kBlockSize;

// Stereo frames whose left sample is the frame's position and right sample position + 0.5.
std::vector<float> staircase(uint64_t first, uint32_t frames)
{
    // Writer and checker compute the samples with the same float arithmetic, so rounding at large
    // positions cannot cause a false mismatch.
    std::vector<float> v(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        v[2 * i] = float(first + i);
        v[2 * i + 1] = float(first + i) + 0.5f;
    }
    return v;
}

OSStatus writeFrames(RingBufferFile &q, uint64_t first, uint32_t frames)
{
    auto v = staircase(first, frames);
    return q.writeData(v.data(), int32_t(v.size() * sizeof(float)));
}

// Frees a list whose buffers point at memory of the caller's.
void freeEmptyList(AudioBufferList *list)
{
    // The sample memory belongs to the caller's arrays, so the pointers are cleared before the
    // list is freed.
    for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
        list->mBuffers[i].mData = nullptr;
    OVLFreeAudioBufferList(list);
}

// Reads every remaining frame through renderFrames (after flush) and checks the staircase.
uint64_t drainAndCheck(RingBufferFile &q, uint64_t first)
{
    std::vector<float> l(4096), r(4096);
    AudioBufferList *list = OVLAllocateAudioBufferList(2, 0);
    uint64_t expect = first, total = 0;
    for (;;) {
        // Set up again for each call, because a render can lower mDataByteSize to what it
        // delivered, and the next one needs the full size.
        list->mBuffers[0] = {1, 4096 * 4, l.data()};
        list->mBuffers[1] = {1, 4096 * 4, r.data()};
        uint32_t frames = 4096;
        const OSStatus s = q.renderFrames(&frames, list, nullptr, nullptr, nullptr);
        EXPECT_EQ(s, 0);
        // The end of the data is 0 frames with status 0. An error ends the loop too, so a failing
        // file cannot keep it spinning.
        if (frames == 0 || s)
            break;
        for (uint32_t i = 0; i < frames; ++i, ++expect) {
            if (l[i] != float(expect) || r[i] != float(expect) + 0.5f) {
                ADD_FAILURE() << "frame " << total + i << ": " << l[i] << " expected " << expect;
                freeEmptyList(list);
                // Leaves out the call with the mismatch, so the caller's comparison of the total
                // fails as well.
                return total;
            }
        }
        total += frames;
    }
    freeEmptyList(list);
    return total;
}

// Asks the file system, so blocks that are only in memory do not count.
qint64 fileSize(const RingBufferFile &q) { return QFileInfo(q.filePath()).size(); }

class RingBufferFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The storage folder lives under the cache home: a private one for these tests.
        qputenv("XDG_CACHE_HOME", plat::test::scratchDir().toLocal8Bit());
    }
};

} // namespace

TEST_F(RingBufferFileTest, TakesTheFirstFreeNameAndRemovesItsFileWhenReleased)
{
    const QString folder = RingBufferFile::ringBufferStoragePath();
    ASSERT_FALSE(folder.isEmpty());
    struct stat st;
    // lstat does not follow links, so a link in place of the folder would fail the directory
    // check.
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char *name : {"ringBufferFile1", "ringBufferFile2"}) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // A dangling link counts as taken and is never followed.
    ASSERT_EQ(symlink((folder + "/elsewhere").toLocal8Bit().constData(), (folder + "/ringBufferFile3").toLocal8Bit().constData()), 0);
    // Names 1 to 3 are taken, the third only by a link, so 4 is the first free one.
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->filePath(), folder + "/ringBufferFile4");
    EXPECT_TRUE(QFile::exists(q->filePath()));
    EXPECT_FALSE(RingBufferFile::create(folder + "/ringBufferFile1")); // never an existing file
    EXPECT_FALSE(RingBufferFile::create(folder + "/ringBufferFile3"));
    // Would exist if creation had gone through the dangling link.
    EXPECT_FALSE(QFile::exists(folder + "/elsewhere"));
    const QString path = q->filePath();
    q.reset();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QFile::exists(folder + "/ringBufferFile1"));
    for (const char *name : {"ringBufferFile1", "ringBufferFile2", "ringBufferFile3"})
        QFile::remove(folder + "/" + name);
}

TEST_F(RingBufferFileTest, FilesGoToTheChosenScratchFolderWhileItIsAWritableFolder)
{
    // An empty name clears the choice. The chosen folder is static state shared by all queues, so
    // the test clears it again at its end.
    RingBufferFile::setScratchFolder(QString());
    const QString privateFolder = RingBufferFile::ringBufferStoragePath();
    ASSERT_FALSE(privateFolder.isEmpty());
    const QString root = plat::test::scratchDir();
    const QString chosen = root + "/Scratch Disk";
    ASSERT_TRUE(QDir().mkpath(chosen));
    QFile plain(root + "/plain file");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    ASSERT_EQ(symlink((root + "/gone").toLocal8Bit().constData(), (root + "/dangling").toLocal8Bit().constData()), 0);
    ASSERT_EQ(symlink(chosen.toLocal8Bit().constData(), (root + "/linked").toLocal8Bit().constData()), 0);
    const struct {
        QString folder;
        QString storage;
    } cases[] = {
        {QString(), privateFolder},
        {chosen, chosen},
        {root + "/linked", root + "/linked"}, // the user's own link to a folder is followed
        {root + "/missing", privateFolder},   // a disk that is not there
        {root + "/plain file", privateFolder},
        {root + "/dangling", privateFolder},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        RingBufferFile::setScratchFolder(c.folder);
        // The choice is kept as given even when it cannot be used; only the storage path falls
        // back to the private folder.
        EXPECT_EQ(RingBufferFile::scratchFolder(), c.folder);
        EXPECT_EQ(RingBufferFile::ringBufferStoragePath(), c.storage);
        auto q = RingBufferFile::ringBufferFile();
        ASSERT_TRUE(q);
        EXPECT_EQ(QFileInfo(q->filePath()).absolutePath(), c.storage);
        EXPECT_TRUE(QFileInfo(q->filePath()).isFile());
        const QString path = q->filePath();
        q.reset();
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    RingBufferFile::setScratchFolder(QString());
    EXPECT_FALSE(QFileInfo::exists(root + "/gone"));
}

TEST_F(RingBufferFileTest, ReleaseDeletesOnlyItsOwnFileUnderItsName)
{
    const QString folder = plat::test::scratchDir();
    RingBufferFile::setScratchFolder(folder);
    auto q = RingBufferFile::ringBufferFile();
    // The queue has its path by now, so clearing the choice does not move its file.
    RingBufferFile::setScratchFolder(QString());
    ASSERT_TRUE(q);
    const QString path = q->filePath();
    // In a folder others may write in, the name can be given to another file meanwhile.
    ASSERT_TRUE(QFile::rename(path, folder + "/moved away"));
    // The queue's path now names a different file, so comparing names is not enough on release.
    // The queue's own file, moved away, is left as well.
    QFile other(path);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("someone else's");
    other.close();
    q.reset();
    EXPECT_TRUE(QFileInfo::exists(path)) << "another file under the name stays";
    EXPECT_TRUE(QFileInfo::exists(folder + "/moved away"));
}

TEST_F(RingBufferFileTest, LeftoversOfAKilledRunAreRemovedAndNothingElse)
{
    const QString folder = plat::test::scratchDir();
    const QString outside = plat::test::scratchDir() + "/outside";
    QFile target(outside);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.close();
    // Of these, 1, 7 and 200 count as leftovers. 201 is above the range, and a missing number, a
    // leading zero or another name does not match.
    for (const char *name : {"ringBufferFile1", "ringBufferFile7", "ringBufferFile200", "ringBufferFile201",
                             "ringBufferFile", "ringBufferFile01", "Take.aif"}) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkdir(folder + "/ringBufferFile2"));
    ASSERT_EQ(symlink(outside.toLocal8Bit().constData(), (folder + "/ringBufferFile3").toLocal8Bit().constData()), 0);
    // Opening a pipe for reading in the usual blocking way waits for a writer, so a cleanup that
    // did so would hang here.
    ASSERT_EQ(mkfifo((folder + "/ringBufferFile4").toLocal8Bit().constData(), 0600), 0);

    // The live queue of a running copy of the program (here: this one) that uses the same folder.
    RingBufferFile::setScratchFolder(folder);
    // Gets number 5: a file, a folder, a link and a pipe hold 1 to 4, and each kind counts as
    // taken.
    auto live = RingBufferFile::ringBufferFile();
    RingBufferFile::setScratchFolder(QString());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->filePath(), folder + "/ringBufferFile5");

    // The 3 are numbers 1, 7 and 200. Number 5 goes only when the live queue is released below.
    EXPECT_EQ(RingBufferFile::removeLeftoverFiles(folder), 3);
    EXPECT_TRUE(QFileInfo::exists(live->filePath())) << "a live queue's file stays";
    live.reset();
    for (const char *gone : {"ringBufferFile1", "ringBufferFile7", "ringBufferFile200", "ringBufferFile5"})
        EXPECT_FALSE(QFileInfo::exists(folder + "/" + gone)) << gone;
    for (const char *kept : {"ringBufferFile201", "ringBufferFile", "ringBufferFile01", "Take.aif", "ringBufferFile2",
                             "ringBufferFile4"})
        EXPECT_TRUE(QFileInfo::exists(folder + "/" + kept)) << kept;
    EXPECT_TRUE(QFileInfo(folder + "/ringBufferFile3").isSymLink()) << "a link is neither followed nor removed";
    EXPECT_TRUE(QFileInfo::exists(outside));
    EXPECT_EQ(RingBufferFile::removeLeftoverFiles(folder + "/missing"), 0);
    EXPECT_EQ(RingBufferFile::removeLeftoverFiles(QString()), 0);
}

TEST_F(RingBufferFileTest, MakersRacingForTheSameNameEachGetAFileOfTheirOwn)
{
    // Recorders of several processes share the folder, and a copy of the program that starts
    // meanwhile cleans it (its leftovers, or the whole private folder); threads here race the
    // same way.
    constexpr int kMakers = 12;
    std::atomic<bool> cleaning{true};
    const QString folder = RingBufferFile::ringBufferStoragePath();
    std::thread cleaner([&] {
        // Cleans without a pause, so a deletion can fall right after a maker has created its file.
        // Each maker must still end up with a queue whose file exists.
        while (cleaning.load()) {
            RingBufferFile::removeLeftoverFiles(folder);
            plat::removeFolderContents(folder);
        }
    });
    for (int round = 0; round < 10; ++round) {
        std::vector<std::shared_ptr<RingBufferFile>> made(kMakers);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kMakers; ++i) {
            threads.emplace_back([&, i] {
                // Start barrier: each thread counts itself in and spins until all 12 are there, so
                // that the calls overlap.
                ready.fetch_add(1);
                while (ready.load() < kMakers)
                    std::this_thread::yield();
                // Each thread writes only its own element of a vector sized beforehand, so no lock
                // is needed; the join makes the results visible.
                made[size_t(i)] = RingBufferFile::ringBufferFile();
            });
        }
        for (std::thread &t : threads)
            t.join();
        // All queues of a round stay alive until its end, so two equal paths would mean a shared
        // file, and the set would come out smaller than 12.
        std::set<QString> paths;
        for (const auto &q : made) {
            // EXPECT rather than ASSERT: returning early would destroy the cleaner's std::thread
            // while it is still joinable, which terminates the program.
            EXPECT_TRUE(q) << "round " << round;
            if (!q)
                continue;
            paths.insert(q->filePath());
            EXPECT_TRUE(QFileInfo::exists(q->filePath())) << "round " << round;
        }
        EXPECT_EQ(int(paths.size()), kMakers);
    }
    cleaning.store(false);
    cleaner.join();
}

TEST_F(RingBufferFileTest, TwentyOneBlocksInMemoryThenSlotsAtTheEndOfTheFile)
{
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    const uint32_t framesPerBlock = B / 8;
    ASSERT_EQ(writeFrames(*q, 0, 21 * framesPerBlock - 1), 0);
    EXPECT_EQ(fileSize(*q), 0);
    // The frame that completes block 21 already extends the file by a whole slot, before anything
    // is written to block 22.
    ASSERT_EQ(writeFrames(*q, 21 * framesPerBlock - 1, 1), 0);
    EXPECT_EQ(fileSize(*q), B); // the 22nd block's slot
    ASSERT_EQ(writeFrames(*q, 21 * framesPerBlock, framesPerBlock), 0);
    EXPECT_EQ(fileSize(*q), 2 * B);
    ASSERT_EQ(writeFrames(*q, 22 * framesPerBlock, 100), 0);
    // Nothing is marked yet, and the answer is still 1024. After flush it is the exact number of
    // frames left.
    EXPECT_EQ(q->framesAvailable(), 1024);
    q->markEnd();
    EXPECT_EQ(q->bytesAvailable(), uint64_t(22 * framesPerBlock + 100) * 8);
    q->flush();
    EXPECT_EQ(q->framesAvailable(), 22 * framesPerBlock + 100);
    EXPECT_EQ(drainAndCheck(*q, 0), 22ull * framesPerBlock + 100);
    EXPECT_EQ(q->ioError(), 0);
}

TEST_F(RingBufferFileTest, OnlyMarkedBytesAreReadableAndBurnsTakeBackExactlyTheTail)
{
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    // These 1000 frames are 8000 bytes, which stay hidden from the reader until markEnd.
    ASSERT_EQ(writeFrames(*q, 0, 1000), 0);
    EXPECT_EQ(q->bytesAvailable(), 0u);
    q->markEnd();
    q->burnTailToEnd(); // right after a mark: nothing goes
    EXPECT_EQ(q->bytesAvailable(), 8000u);

    // An unmarked tail reaching back over two block boundaries is taken back whole.
    std::vector<float> junk(2 * (B / 8) * 2 + 64, -1.0f);
    // Two blocks plus 32 frames of -1, a value the staircase never has, so any remainder would
    // show in the final drain.
    ASSERT_EQ(q->writeData(junk.data(), int32_t(junk.size() * 4)), 0);
    q->burnTailToEnd();
    EXPECT_EQ(q->bytesAvailable(), 8000u);

    // Continues the staircase at frame 1000, so the drain also proves that the burn put the write
    // position back exactly.
    ASSERT_EQ(writeFrames(*q, 1000, 3 * (B / 8)), 0);
    q->markEnd();
    // Takes back 80 bytes. burnTailToEnd stops at the mark, while this call goes below it.
    q->burnTailFrames(10); // into marked audio: the mark follows
    EXPECT_EQ(q->bytesAvailable(), (1000 + 3 * (B / 8) - 10) * 8ull);
    q->flush();
    EXPECT_EQ(drainAndCheck(*q, 0), 1000 + 3 * (B / 8) - 10);
}

TEST_F(RingBufferFileTest, AfterFlushTheMarkedRestIsReadThenNoData)
{
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    ASSERT_EQ(q->writeData(bytes.data(), 1000), 0);
    q->markEnd();
    q->flush();
    EXPECT_EQ(q->writeData(bytes.data(), 1000), 0); // accepted and discarded
    auto first = q->readDataOfLength(600);
    ASSERT_TRUE(first);
    // Only 400 of the 600 bytes are left: a short read is no error.
    auto second = q->readDataOfLength(600);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->size() + second->size(), 1000);
    EXPECT_EQ(*first + *second, QByteArray(reinterpret_cast<const char *>(bytes.data()), 1000));
    // Both no value and an empty array are accepted as the end of the data.
    auto none = q->readDataOfLength(600);
    EXPECT_TRUE(!none || none->isEmpty());

    float l[16], r[16];
    AudioBufferList *list = OVLAllocateAudioBufferList(2, 0);
    list->mBuffers[0] = {1, sizeof l, l};
    list->mBuffers[1] = {1, sizeof r, r};
    uint32_t frames = 16;
    EXPECT_EQ(q->renderFrames(&frames, list, nullptr, nullptr, nullptr), 0); // not 667
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 0u);
    freeEmptyList(list);
}

TEST_F(RingBufferFileTest, UnreadableSlotIsReportedToTheReaderAndReadingGoesOn)
{
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    const uint32_t framesPerBlock = B / 8;
    ASSERT_EQ(writeFrames(*q, 0, 22 * framesPerBlock), 0); // block 22 is on disk
    // These 80 bytes only begin block 23, so they are still in memory when the file is emptied.
    ASSERT_EQ(writeFrames(*q, 22 * framesPerBlock, 10), 0);
    q->markEnd();
    q->flush();
    // The scratch file loses its contents under the queue.
    ASSERT_EQ(::truncate(q->filePath().toLocal8Bit().constData(), 0), 0);

    std::vector<uint8_t> sink(B);
    uint64_t read = 0;
    int failures = 0;
    // Limited to 100 calls, so a reader stuck on the lost block fails the test instead of looping
    // forever.
    for (int i = 0; i < 100; ++i) {
        auto d = q->readDataOfLength(B);
        // No value means a failed read, an empty array the end. After the failure the next call
        // must go on behind the lost block.
        if (!d) {
            ++failures;
            continue;
        }
        if (d->isEmpty())
            break;
        read += uint64_t(d->size());
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(read, 21ull * B + 80); // the memory blocks and the unwritten last block
    EXPECT_EQ(q->ioError(), kRingBufferFileReadError);
    // The lost block is taken off the available bytes too, otherwise B bytes would remain here.
    EXPECT_EQ(q->bytesAvailable(), 0u);
}

TEST_F(RingBufferFileTest, DiskFullIsReportedAndTheAudioKeptInMemory)
{
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    const uint32_t framesPerBlock = B / 8;
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write beyond the file size limit raises SIGXFSZ, which ends the process by default. When
    // it is ignored, the write fails with an error instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be put back without special rights.
    small.rlim_cur = B + 1000; // room for one slot
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Both results are kept and checked after the limit is restored. It applies to the whole
    // process, and an ASSERT failing here would leave it in force for later tests.
    const OSStatus first = writeFrames(*q, 0, 22 * framesPerBlock);   // block 22 fits
    const OSStatus second = writeFrames(*q, 22 * framesPerBlock, framesPerBlock); // block 23 does not
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, kRingBufferFileDiskFull);
    EXPECT_EQ(q->ioError(), kRingBufferFileDiskFull);
    q->markEnd();
    q->flush();
    // The block whose write reported the full disk is read back too, in its place in the sequence.
    EXPECT_EQ(drainAndCheck(*q, 0), 23ull * framesPerBlock);
}

TEST_F(RingBufferFileTest, WriterAndReaderThreadsKeepTheSequence)
{
    auto q = RingBufferFile::ringBufferFile();
    ASSERT_TRUE(q);
    const uint64_t total = 30ull * (B / 8); // past the memory blocks
    std::thread writer([&] {
        std::mt19937 rng(7);
        uint64_t at = 0;
        std::vector<float> junk(8192 * 2, -1.0f);
        while (at < total) {
            // Between 1 and 20000 frames, cut so that the last write ends exactly at total.
            const uint32_t n = uint32_t(std::min<uint64_t>(1 + rng() % 20000, total - at));
            writeFrames(*q, at, n);
            at += n;
            q->markEnd();
            // The junk comes after the mark and is gone before the next write, so a -1 in the
            // reader's output means that it read past the mark.
            if (rng() % 4 == 0) { // provisional audio, then taken back, as silence trimming does
                q->writeData(junk.data(), int32_t((1 + rng() % 8192) * 8));
                q->burnTailToEnd();
            }
        }
        // The reader is already running and stops at the first render of 0 frames, so getting such
        // a render before this flush would leave its total short.
        q->flush();
    });
    EXPECT_EQ(drainAndCheck(*q, 0), total);
    writer.join();
}
