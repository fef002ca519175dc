// Replacing the user-data box of MPEG-4 files made by ffmpeg, read back by ffprobe.
#include "AudioFileMP4Boxes.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace plat;

namespace {

std::string run(const std::string &cmd) { return plat::test::shellOutput(cmd); }

// udta > meta > hdlr + ilst holding one title item.
std::vector<uint8_t> titleUserData()
{
    // Box sizes count their own header and nest, so a title longer by one byte raises the sizes of
    // the data box, the item, ilst, meta and udta by one too.
    const uint8_t box[] = {
        0, 0, 0, 0x59, 'u', 'd', 't', 'a',
        0, 0, 0, 0x51, 'm', 'e', 't', 'a', 0, 0, 0, 0,
        0, 0, 0, 0x22, 'h', 'd', 'l', 'r', 0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r', 'a', 'p', 'p', 'l',
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0x23, 'i', 'l', 's', 't',
        0, 0, 0, 0x1B, 0xA9, 'n', 'a', 'm', 0, 0, 0, 0x13, 'd', 'a', 't', 'a', 0, 0, 0, 1, 0, 0, 0, 0, 'a', 'b', 'c'};
    return std::vector<uint8_t>(box, box + sizeof box);
}

std::vector<uint8_t> readAll(const std::string &path)
{
    // A file that cannot be opened comes back as an empty vector, which then fails the size check
    // on the ilst payload.
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    QByteArray b = f.readAll();
    return std::vector<uint8_t>(b.begin(), b.end());
}

} // namespace

TEST(AudioFileMP4BoxesTest, ReplacesUserDataWithMovieBoxBeforeOrAfterMediaData)
{
    const std::string dir = plat::test::scratchDir().toStdString();
    // With faststart the movie box precedes the media data, so a user-data box of another length
    // shifts the audio and the chunk offsets must follow. Without it the audio stays put.
    for (const char *flags : {"", "-movflags +faststart"}) {
        SCOPED_TRACE(flags);
        const std::string in = dir + "/in" + (flags[0] ? "-fast" : "") + ".m4a";
        const std::string out = in + ".tagged.m4a";
        run("ffmpeg -v error -f lavfi -i sine=frequency=440:duration=1 -c:a aac -metadata title=old "
            "-metadata artist=gone " + std::string(flags) + " '" + in + "'");
        ASSERT_TRUE(QFile::exists(QString::fromStdString(in)));
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(replaceMovieUserData(in, fd, titleUserData()), 0);
        ::close(fd);
        // Replaced, not merged; and the audio (whose offsets moved with faststart) still decodes.
        EXPECT_EQ(run("ffprobe -v error -show_entries format_tags=title,artist -of default=nw=1 '" + out + "'"),
                  "TAG:title=abc\n");
        // Errors are folded into the output, so an empty string means the whole stream decoded
        // without a message.
        EXPECT_EQ(run("ffmpeg -v error -i '" + out + "' -f null - 2>&1"), "");
        auto ilst = findBoxPayload(readAll(out), {"moov", "udta", "meta", "ilst"});
        // 27 bytes is the ilst box of 35 less its 8-byte header: exactly the one title item. A
        // leftover artist item would make it larger.
        EXPECT_EQ(ilst.size(), 27u);
    }
}

TEST(AudioFileMP4BoxesTest, RefusesFilesWithoutAMovieBox)
{
    const std::string dir = plat::test::scratchDir().toStdString();
    const std::string in = dir + "/not.m4a";
    QFile f(QString::fromStdString(in));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The length is explicit because the literal holds zero bytes. A whole free box takes the
    // first 16 bytes; the moov header claims 64 bytes where 8 remain.
    f.write(QByteArray("\0\0\0\x10" "free" "12345678\0\0\0\x40" "moov", 24)); // moov runs past the end
    f.close();
    int fd = ::open((dir + "/out.m4a").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_EQ(replaceMovieUserData(in, fd, titleUserData()), kAudioFileInvalidFileError);
    EXPECT_EQ(replaceMovieUserData(dir + "/missing.m4a", fd, titleUserData()), kAudioFileNotFoundError);
    ::close(fd);
}
