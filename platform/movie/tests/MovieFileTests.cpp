// Movies with several sound tracks, and movies on a volume that fills up, read back by ffprobe.
#include "AudioFileLavf.h"
#include "FourCC.h"
#include "MovieFile.h"
#include "MuxerJournal.h"

#include "TestSupport.h"

#include "Libav.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace plat;

namespace {

std::string run(const std::string &cmd) { return plat::test::shellOutput(cmd); }

// Packed 16-bit PCM with one frame to a packet: 2 channels give 4 bytes per packet and per frame,
// 1 channel gives 2.
AudioStreamBasicDescription s16be(uint32_t channels)
{
    return {44100, kAudioFormatLinearPCM,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
            2 * channels, 1, 2 * channels, channels, 16, 0};
}

} // namespace

TEST(MovieFileTest, OneSoundTrackPerTrackInAnyWriteOrder)
{
    const std::string path = plat::test::scratchDir().toStdString() + "/take.mov";
    std::unique_ptr<MovieFile> m;
    ASSERT_EQ(MovieFile::create(path, &m), 0);
    ASSERT_EQ(m->addSoundTrack(s16be(2)), 0);
    ASSERT_EQ(m->addSoundTrack(s16be(1)), 1);
    // An unknown format code is refused with -1, and the two tracks added before it keep the
    // indices 0 and 1 used below.
    AudioStreamBasicDescription bogus{44100, plat::fourcc("xxxx"), 0, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(m->addSoundTrack(bogus), -1);
    ASSERT_EQ(m->beginEditing(), 0);
    EXPECT_EQ(m->addSoundTrack(s16be(2)), -1); // fixed once editing has begun
    std::vector<uint8_t> block(4096 * 4, 0x11);
    for (int i = 0; i < 10; ++i) { // half a second of stereo, interleaved with a second of mono
        ASSERT_EQ(m->addSamples(0, block.data(), 4096 * 2 * 2, 2048), 0);
        // A mono packet is 4410 frames of 2 bytes, so ten of them make 44100 media units: the
        // 1.000000 second expected of the second track.
        ASSERT_EQ(m->addSamples(1, block.data(), 4410 * 2, 4410), 0);
    }
    ASSERT_EQ(m->finish(), 0);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels,duration -of csv=p=0 '" + path + "'"),
              "pcm_s16be,2,0.464399\npcm_s16be,1,1.000000\n");
    // The finished file still stands at the path, so a second create() is refused rather than
    // replacing it.
    EXPECT_EQ(MovieFile::create(path, &m), kAudioFileExistsError);
}

namespace {

// Apple Lossless packets of a tone from libavcodec, with the encoder's configuration.
struct Lossless {
    // One entry per encoder packet, in encoding order. Empty when the encoder could not be opened.
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> cookie;
};

Lossless encodeLossless(int channels)
{
    Lossless r;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    AVCodecContext *c = avcodec_alloc_context3(codec);
    c->sample_rate = 44100;
    av_channel_layout_default(&c->ch_layout, channels);
    // The samples are planar, one plane per channel, which is why the tone is written through
    // fr->data[ch].
    c->sample_fmt = AV_SAMPLE_FMT_S16P;
    if (avcodec_open2(c, codec, nullptr) < 0)
        return r;
    // The encoder's extradata belongs to the context, so it is copied before the context is freed
    // at the end.
    r.cookie.assign(c->extradata, c->extradata + c->extradata_size);
    AVFrame *fr = av_frame_alloc();
    fr->nb_samples = c->frame_size;
    fr->format = c->sample_fmt;
    av_channel_layout_copy(&fr->ch_layout, &c->ch_layout);
    av_frame_get_buffer(fr, 0);
    AVPacket *pkt = av_packet_alloc();
    // Whole frames only, so the tone runs a little past one second: with 4096 samples to a frame,
    // t goes from 0 to 40960, which is 11 frames or 45056 samples.
    for (int64_t t = 0; t < 44100; t += fr->nb_samples) {
        // The encoder may still hold a reference to the buffer sent last time. This call gives the
        // frame a buffer of its own in that case, so that the new samples do not overwrite those.
        av_frame_make_writable(fr);
        // The phase follows t + i, so the tone runs on without a jump from frame to frame. The
        // second channel has twice the frequency of the first, which makes the channels differ.
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < fr->nb_samples; ++i)
                reinterpret_cast<int16_t *>(fr->data[ch])[i] = int16_t(8000 * std::sin(0.06 * double(t + i) * (ch + 1)));
        fr->pts = t;
        avcodec_send_frame(c, fr);
        // A frame sent need not yield exactly one packet, so packets are taken until the encoder
        // has no more to give for now.
        while (avcodec_receive_packet(c, pkt) == 0) {
            r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    // A null frame tells the encoder that the input has ended; the packets it still holds then
    // come out in the loop below.
    avcodec_send_frame(c, nullptr);
    while (avcodec_receive_packet(c, pkt) == 0) {
        r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&fr);
    avcodec_free_context(&c);
    return r;
}

} // namespace

TEST(MovieFileTest, AppleLosslessTracksDecode)
{
    const std::string path = plat::test::scratchDir().toStdString() + "/lossless.mov";
    const Lossless stereo = encodeLossless(2), mono = encodeLossless(1);
    ASSERT_FALSE(stereo.packets.empty());
    std::unique_ptr<MovieFile> m;
    ASSERT_EQ(MovieFile::create(path, &m), 0);
    // Bytes per packet and per frame are 0 because lossless packets vary in size. The 4096 frames
    // per packet are the duration given with each packet below.
    const AudioStreamBasicDescription two{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 2, 0, 0};
    const AudioStreamBasicDescription one{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 1, 0, 0};
    ASSERT_EQ(m->addSoundTrack(two), 0);
    ASSERT_EQ(m->addSoundTrack(one), 1);
    ASSERT_EQ(m->setMagicCookie(0, stereo.cookie.data(), uint32_t(stereo.cookie.size())), 0);
    ASSERT_EQ(m->setMagicCookie(1, mono.cookie.data(), uint32_t(mono.cookie.size())), 0);
    // One index serves both lists: the two encodings cover the same number of samples in frames of
    // the same size, so they have equally many packets.
    for (size_t i = 0; i < stereo.packets.size(); ++i) {
        ASSERT_EQ(m->addSamples(0, stereo.packets[i].data(), uint32_t(stereo.packets[i].size()), 4096), 0);
        ASSERT_EQ(m->addSamples(1, mono.packets[i].data(), uint32_t(mono.packets[i].size()), 4096), 0);
    }
    ASSERT_EQ(m->finish(), 0);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name,channels -of csv=p=0 '" + path + "'"),
              "alac,2\nalac,1\n");
    // Both tracks are mapped by hand, since ffmpeg would otherwise choose a single audio stream
    // and leave the other undecoded. Errors go to the captured output, so an empty string means
    // that both decoded.
    EXPECT_EQ(run("ffmpeg -v error -i '" + path + "' -map 0:0 -map 0:1 -f null - 2>&1"), "");
}

namespace {

// A volume of a set size for the reserve: blocks past it cannot be had.
int64_t gVolumeBytes = 0;
// Answers as the muxer's reserve step does, with 0 for granted or an errno value. A length equal
// to the limit still fits.
int reserveOnSmallVolume(int, int64_t length) { return length > gVolumeBytes ? ENOSPC : 0; }

// Writes half-second packets until the volume is full; answers how many went in.
int fillVolume(const std::string &path)
{
    std::unique_ptr<MovieFile> m;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that answers an int. The null check below does the stopping, and its -1 fails
    // expectPlayableFor.
    EXPECT_EQ(MovieFile::create(path, &m), 0);
    if (!m)
        return -1;
    EXPECT_EQ(m->addSoundTrack(s16be(2)), 0);
    EXPECT_EQ(m->beginEditing(), 0);
    // Half a second is 22050 frames of 4 bytes, 88200 bytes. At most 23 of these fit in 2 MiB
    // (2097152 / 88200 is about 23.8), so the bound of 1000 ends the loop only if no packet is
    // ever refused; status is then 0 and the check after the loop fails.
    const std::vector<uint8_t> block(22050 * 4, 0x11);
    int written = 0;
    OSStatus status = 0;
    while (written < 1000 && (status = m->addSamples(0, block.data(), uint32_t(block.size()), 22050)) == 0)
        ++written;
    EXPECT_EQ(status, kAudioFileDiskFullError);
    // The index of what went in still fits.
    EXPECT_EQ(m->finish(), 0);
    return written;
}

void expectPlayableFor(const std::string &path, int packets)
{
    // Catches both the -1 of a movie that could not be created and a volume that took no packet.
    // It leaves this helper only, not the calling test.
    ASSERT_GT(packets, 0);
    EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1"), "");
    char expected[32];
    // Each packet lasts half a second, so 20 packets must read back as "10.000000": the refused
    // packet may not count towards the duration.
    std::snprintf(expected, sizeof expected, "%.6f\n", packets * 0.5);
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + path + "'"), expected);
}

} // namespace

TEST(MovieFileTest, AFullVolumeRefusesThePacketThatDoesNotFitAndTheMovieStaysPlayable)
{
    const std::string path = plat::test::scratchDir().toStdString() + "/full.mov";
    gVolumeBytes = 2 * 1024 * 1024;
    // The reserver is set for the whole class, not for one movie, so it is taken out again right
    // after the writing; otherwise later tests would meet the same limit.
    LavfMuxer::setReserver(reserveOnSmallVolume);
    const int packets = fillVolume(path);
    LavfMuxer::setReserver(nullptr);
    expectPlayableFor(path, packets);
    EXPECT_LE(QFile(QString::fromStdString(path)).size(), gVolumeBytes);
    // Nothing is kept reserved past the end once the movie is finished.
    EXPECT_EQ(run("du -B1 --apparent-size '" + path + "' | cut -f1"), std::to_string(QFile(QString::fromStdString(path)).size()) + "\n");
}

// On a real volume that fills up (QV_SMALL_VOLUME: the folder of a 3 MiB file system of its own,
// mounted for this test by its CTest entry).
TEST(MovieFileTest, OnAFullFileSystemTheMovieKeepsItsIndex)
{
    // An unset variable and an empty one both read as empty, and either skips the test.
    const QString volume = qEnvironmentVariable("QV_SMALL_VOLUME");
    if (volume.isEmpty())
        GTEST_SKIP() << "no small file system given";
    const std::string path = volume.toStdString() + "/full.mov";
    // The argument is evaluated first, so the volume has been filled and the movie finished before
    // anything is read back.
    expectPlayableFor(path, fillVolume(path));
    // It was the volume that ended it, with little of it unused.
    EXPECT_GT(QFile(QString::fromStdString(path)).size(), 2 * 1024 * 1024);
}

namespace {

// One recording for writeAndDie. The flag holds for all its tracks and chooses between encoded
// packets and a constant PCM block; each track's channel count picks the stereo or the mono data.
struct KilledCase {
    const char *name;
    std::vector<AudioStreamBasicDescription> tracks;
    bool lossless;
};

// Writes the tracks' packets in a child process that keeps a journal and is killed before the
// movie is finished (no trailer, no destructor); answers the packets written per track.
int writeAndDie(const std::string &path, const std::string &journal, const KilledCase &c, int packets)
{
    // Both are encoded for PCM cases too, because the write loop looks up packets[i] in either
    // case. The packet count asked for must therefore not exceed the 11 that encodeLossless
    // yields.
    const Lossless stereo = encodeLossless(2), mono = encodeLossless(1);
    pid_t pid = fork();
    // The child leaves through _exit or the signal, never by returning: it would otherwise go on
    // running the tests as a second process. Each exit code marks the step that failed, and the
    // parent prints the raw status, so _exit(3) shows up as 768 (3 * 256).
    if (pid == 0) {
        std::unique_ptr<MovieFile> m;
        if (MovieFile::create(path, &m) != 0 || m->keepJournal(journal) != 0)
            _exit(1);
        for (size_t t = 0; t < c.tracks.size(); ++t) {
            if (m->addSoundTrack(c.tracks[t]) != int(t))
                _exit(2);
            const auto &cookie = c.tracks[t].mChannelsPerFrame == 2 ? stereo.cookie : mono.cookie;
            if (c.lossless && m->setMagicCookie(int(t), cookie.data(), uint32_t(cookie.size())) != 0)
                _exit(3);
        }
        if (m->beginEditing() != 0)
            _exit(4);
        // Large enough for 4096 frames of up to 4 bytes; a PCM track with wider frames would read
        // past its end.
        const std::vector<uint8_t> block(4096 * 4, 0x21);
        for (int i = 0; i < packets; ++i)
            for (size_t t = 0; t < c.tracks.size(); ++t) {
                const auto &packet = (c.tracks[t].mChannelsPerFrame == 2 ? stereo : mono).packets[size_t(i)];
                const OSStatus s = c.lossless
                    ? m->addSamples(int(t), packet.data(), uint32_t(packet.size()), 4096)
                    : m->addSamples(int(t), block.data(), 4096 * c.tracks[t].mBytesPerFrame, 4096);
                if (s != 0)
                    _exit(5);
            }
        // SIGKILL cannot be caught, so neither finish() nor the destructor of m runs, and the file
        // and its journal stay as the last write left them.
        raise(SIGKILL);
        _exit(6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by the signal shows that every packet was accepted, since a failed step ends in an
    // ordinary exit instead.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    return packets;
}

// Error output is included, so that for a movie without its index the answer holds ffprobe's
// complaint instead of durations.
std::string streamDurations(const std::string &path)
{
    return run("ffprobe -v error -show_entries stream=codec_name,channels,duration -of csv=p=0 '" + path + "' 2>&1");
}

// A file that is missing or cannot be opened reads as empty, so comparing before and after also
// works for paths where nothing lies.
QByteArray contents(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// lstat looks at the entry itself, so a symbolic link counts as existing whatever it points to.
bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

// A writer killed mid-recording leaves a movie without its index; its journal lets a later
// process index every packet that reached the file, in place, as the writer would have.
TEST(MovieFileTest, AMovieWhoseWriterWasKilledIsFinishedFromItsJournal)
{
    const AudioStreamBasicDescription alac2{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 2, 0, 0};
    const AudioStreamBasicDescription alac1{44100, kAudioFormatAppleLossless, 1, 0, 4096, 0, 1, 0, 0};
    const KilledCase cases[] = {
        {"lossless", {alac2, alac1}, true},
        {"pcm", {s16be(2)}, false},
    };
    for (const KilledCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = plat::test::scratchDir().toStdString();
        const std::string path = dir + "/killed.mov", journal = dir + "/killed.journal";
        const int packets = writeAndDie(path, journal, c, 8);
        // The child never wrote the movie box, so the movie must be unreadable here; otherwise the
        // recovery below would prove nothing.
        EXPECT_NE(streamDurations(path).find("moov atom not found"), std::string::npos) << streamDurations(path);
        // What the dying writer had begun beyond its last whole packet stays, unindexed.
        const qint64 whole = QFile(QString::fromStdString(path)).size();
        {
            QFile f(QString::fromStdString(path));
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write(QByteArray(3000, '\x55'));
            QFile j(QString::fromStdString(journal));
            ASSERT_TRUE(j.open(QIODevice::Append));
            // Recovery has to stop at the last whole record and still use the ones before it.
            j.write(QByteArray(13, '\x01')); // a record torn in half
        }

        const LavfMuxer::Recovery r = LavfMuxer::recover(journal);
        EXPECT_EQ(r.outcome, LavfMuxer::Recovery::Finished);
        EXPECT_EQ(r.path, path);
        // Packets are counted over all tracks: 8 * 2 = 16 for the lossless case, 8 for PCM.
        EXPECT_EQ(r.packets, int64_t(packets * c.tracks.size()));
        // The journal goes once the movie is finished, so the second recover() below meets a
        // missing file and answers Damaged.
        EXPECT_FALSE(exists(journal));
        // 8 * 4096 / 44100 gives "0.743039". Eight characters hold all six decimals for durations
        // below ten seconds, which is the form ffprobe prints.
        const std::string seconds = std::to_string(packets * 4096 / 44100.0).substr(0, 8);
        std::string expected;
        for (const auto &t : c.tracks)
            expected += std::string(c.lossless ? "alac," : "pcm_s16be,") + std::to_string(t.mChannelsPerFrame) + "," + seconds + "\n";
        EXPECT_EQ(streamDurations(path), expected);
        EXPECT_EQ(run("ffmpeg -v error -xerror -i '" + path + "' -map 0 -f null - 2>&1"), "");
        EXPECT_GT(QFile(QString::fromStdString(path)).size(), whole + 3000) << "the index follows the file's end";
        EXPECT_EQ(contents(path).mid(whole, 3000), QByteArray(3000, '\x55')) << "the torn tail is kept";
        EXPECT_EQ(r.unindexedBytes, 3000);

        // A second look finds nothing more to do.
        EXPECT_EQ(LavfMuxer::recover(journal).outcome, LavfMuxer::Recovery::Damaged);
        const QByteArray finished = contents(path);
        EXPECT_EQ(streamDurations(path), expected);
        EXPECT_EQ(contents(path), finished);
    }
}

namespace {

// A killed movie and its journal in a folder of their own.
struct Killed {
    // The journal lies in dir and the movie in dir/volume, so a case can move the movie's folder
    // away while the journal stays in reach.
    std::string dir, path, journal;
    Killed()
    {
        dir = plat::test::scratchDir().toStdString();
        ::mkdir((dir + "/volume").c_str(), 0700);
        path = dir + "/volume/take.mov";
        journal = dir + "/take.journal";
        writeAndDie(path, journal, {"pcm", {s16be(2)}, false}, 4);
    }
};

} // namespace

// The journal is read as hostile input, and the file it names is only written when it is the
// file the journal was made for, laid out as the journal says.
TEST(MovieFileTest, RecoveryWritesOnlyTheJournalsOwnFile)
{
    using R = LavfMuxer::Recovery;
    // change alters the killed pair before recovery. In these cases Gone and Damaged remove the
    // journal, while Unreadable, Unreachable and InUse keep it.
    struct Case {
        const char *name;
        std::function<void(Killed &)> change;
        R::Outcome outcome;
        bool journalKept;
    };
    const Case cases[] = {
        {"another file at the path", [](Killed &k) {
             ::rename(k.path.c_str(), (k.path + ".moved").c_str());
             QFile f(QString::fromStdString(k.path));
             f.open(QIODevice::WriteOnly);
             // The copy has the same bytes as the recording, so only the identity of the file, its
             // device and inode, can tell the two apart.
             f.write(contents(k.path + ".moved"));
         }, R::Gone, false},
        {"a link at the path", [](Killed &k) {
             ::rename(k.path.c_str(), (k.path + ".moved").c_str());
             // Following the link would lead to the right file with the right bytes, yet the
             // answer must still be Gone.
             ASSERT_EQ(::symlink((k.path + ".moved").c_str(), k.path.c_str()), 0);
         }, R::Gone, false},
        {"a file whose start differs", [](Killed &k) {
             QFile f(QString::fromStdString(k.path));
             // ReadWrite keeps the file's contents, where WriteOnly alone would empty it. Bytes 4
             // to 7 hold the type of the first box, so only that type changes and the length
             // stays.
             f.open(QIODevice::ReadWrite);
             f.seek(4);
             f.write("free");
         }, R::Damaged, false},
        {"another recording at the path, laid out alike", [](Killed &k) {
             // The same format and header (an inode reused by a later take): other audio.
             QByteArray bytes = contents(k.path);
             // The position just past the box type, where the audio begins. When "mdat" is not
             // found, indexOf gives -1 and media becomes 3, which the check below catches.
             const qsizetype media = bytes.indexOf("mdat") + 4;
             ASSERT_GT(media, 4);
             // The replacement is as long as what it replaces and is written over the same file,
             // so size, header and inode all still match and only the audio differs.
             bytes.replace(media, bytes.size() - media, QByteArray(bytes.size() - media, '\x37'));
             QFile f(QString::fromStdString(k.path));
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write(bytes);
         }, R::Damaged, false},
        {"a damaged journal header", [](Killed &k) {
             QFile f(QString::fromStdString(k.journal));
             f.open(QIODevice::ReadWrite);
             f.seek(20);
             f.write("\xff\xff");
         }, R::Unreadable, true},
        {"a journal cut within its header", [](Killed &k) {
             ASSERT_EQ(::truncate(k.journal.c_str(), 30), 0);
         }, R::Unreadable, true},
        {"a journal of no packets", [](Killed &k) {
             std::unique_ptr<MuxerJournal> j;
             ::unlink(k.journal.c_str());
             // No header is written either. The journal object ends with this function, so no
             // writer holds the file when recovery opens it, unlike in the live writer's case
             // below.
             ASSERT_EQ(MuxerJournal::create(k.journal, &j), 0);
         }, R::Damaged, false},
        {"a journal for another muxer", [](Killed &k) {
             ::unlink(k.journal.c_str());
             std::unique_ptr<MuxerJournal> j;
             ASSERT_EQ(MuxerJournal::create(k.journal, &j), 0);
             struct stat st;
             ::stat(k.path.c_str(), &st);
             // Path, device and inode are those of the real movie, so the file itself gives no
             // ground for refusal; the muxer name is what does not fit.
             ASSERT_EQ(j->writeHeader({"image2", k.path, uint64_t(st.st_dev), uint64_t(st.st_ino), {{s16be(2), {}}}}), 0);
             ASSERT_EQ(j->append({MuxerJournal::Kind::Packet, 0, 40, 100, 25}), 0);
         }, R::Damaged, false},
        {"packets said to lie elsewhere", [](Killed &k) {
             // The same journal, every packet a byte further on.
             std::unique_ptr<MuxerJournal> read, written;
             ASSERT_EQ(MuxerJournal::openForReading(k.journal, &read), MuxerJournal::OpenResult::Opened);
             const std::string copy = k.journal + ".new";
             ASSERT_EQ(MuxerJournal::create(copy, &written), 0);
             ASSERT_EQ(written->writeHeader(read->header()), 0);
             MuxerJournal::Record record;
             while (read->next(&record)) {
                 // Sizes and durations are copied unchanged, so the records still agree with each
                 // other and only their place in the file is wrong.
                 record.offset += 1;
                 ASSERT_EQ(written->append(record), 0);
             }
             read.reset();
             written.reset();
             ASSERT_EQ(::rename(copy.c_str(), k.journal.c_str()), 0);
         }, R::Damaged, false},
        {"a folder that is away", [](Killed &k) {
             // With the whole folder missing the movie may come back with it, so the answer is
             // Unreachable rather than Gone and the journal is kept for then.
             ASSERT_EQ(::rename((k.dir + "/volume").c_str(), (k.dir + "/away").c_str()), 0);
         }, R::Unreachable, true},
        {"a live writer's journal", [](Killed &k) {
             // Static so that the journal object outlives this function and still holds the file
             // when recovery looks at it.
             static std::unique_ptr<MuxerJournal> live;
             ::unlink(k.journal.c_str());
             ASSERT_EQ(MuxerJournal::create(k.journal, &live), 0);
         }, R::InUse, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Killed k;
        c.change(k);
        // Taken after the change, so the comparisons below show what recovery did and not what the
        // case did. Where no ".moved" file exists, both readings are empty.
        const QByteArray before = contents(k.path);
        const QByteArray moved = contents(k.path + ".moved");
        const R r = LavfMuxer::recover(k.journal);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(exists(k.journal), c.journalKept);
        EXPECT_EQ(contents(k.path), before) << "the file was written";
        EXPECT_EQ(contents(k.path + ".moved"), moved);
    }

    // A journal that is a FIFO, or a link, is neither waited on nor followed nor removed.
    const std::string dir = plat::test::scratchDir().toStdString();
    // Opening a FIFO for reading normally blocks until a writer comes, so a recovery that did so
    // would hang the test here.
    ASSERT_EQ(::mkfifo((dir + "/fifo.journal").c_str(), 0600), 0);
    EXPECT_EQ(LavfMuxer::recover(dir + "/fifo.journal").outcome, R::Damaged);
    EXPECT_TRUE(exists(dir + "/fifo.journal"));
    Killed k;
    // The link leads to a journal that could be recovered; that it is still there afterwards shows
    // that it was not followed.
    ASSERT_EQ(::symlink(k.journal.c_str(), (dir + "/link.journal").c_str()), 0);
    EXPECT_EQ(LavfMuxer::recover(dir + "/link.journal").outcome, R::Damaged);
    EXPECT_TRUE(exists(dir + "/link.journal"));
    EXPECT_TRUE(exists(k.journal));
}

// A file whose writer died after finishing it, before removing its journal, is left as it is.
TEST(MovieFileTest, AFinishedMovieIsLeftAsItIs)
{
    const std::string dir = plat::test::scratchDir().toStdString();
    const std::string path = dir + "/done.mov", journal = dir + "/done.journal";
    std::unique_ptr<MovieFile> m;
    ASSERT_EQ(MovieFile::create(path, &m), 0);
    ASSERT_EQ(m->keepJournal(journal), 0);
    ASSERT_EQ(m->addSoundTrack(s16be(2)), 0);
    ASSERT_EQ(m->beginEditing(), 0);
    const std::vector<uint8_t> block(4096 * 4, 0x11);
    ASSERT_EQ(m->addSamples(0, block.data(), uint32_t(block.size()), 4096), 0);
    EXPECT_TRUE(exists(journal));
    // finish() removes the journal, so a copy is made while the recording is open, to serve as the
    // journal of a writer that died between finishing and removing it.
    const std::string copy = dir + "/copy.journal";
    ASSERT_EQ(run("cp '" + journal + "' '" + copy + "' && echo ok"), "ok\n");
    ASSERT_EQ(m->finish(), 0);
    EXPECT_FALSE(exists(journal)) << "a finished movie needs no journal";
    const QByteArray finished = contents(path);
    // The outcome is Finished although nothing was left to write: the bytes stay the same and the
    // leftover journal is removed.
    EXPECT_EQ(LavfMuxer::recover(copy).outcome, LavfMuxer::Recovery::Finished);
    EXPECT_EQ(contents(path), finished);
    EXPECT_FALSE(exists(copy));
}

namespace {

int reserveAnything(int, int64_t) { return 0; }

// Writes past the file's present size fail (a file-size limit), while the reserve is granted: an
// index that does not fit is found out only as it is written.
class NoRoomForTheIndex {
public:
    // Make this only after the samples are written, since the limit is taken from the file's size
    // at that moment. It holds for the whole process until the destructor runs.
    explicit NoRoomForTheIndex(const std::string &path)
    {
        getrlimit(RLIMIT_FSIZE, &mOld);
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored the write fails with an error instead, which the muxer can report.
        mOldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = mOld;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without special rights.
        small.rlim_cur = rlim_t(QFile(QString::fromStdString(path)).size() + 100);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        LavfMuxer::setReserver(reserveAnything);
    }
    ~NoRoomForTheIndex()
    {
        LavfMuxer::setReserver(nullptr);
        setrlimit(RLIMIT_FSIZE, &mOld);
        signal(SIGXFSZ, mOldHandler);
    }

private:
    struct rlimit mOld {};
    sighandler_t mOldHandler;
};

} // namespace

// An index that cannot be written, at the end of the recording or of a recovery, leaves the file
// as its journal describes it: a later attempt finishes it.
TEST(MovieFileTest, AnIndexThatDoesNotFitLeavesTheJournalForALaterAttempt)
{
    const std::string expected = "pcm_s16be,2," + std::to_string(6 * 4096 / 44100.0).substr(0, 8) + "\n";
    {
        SCOPED_TRACE("the writer's own end");
        const std::string dir = plat::test::scratchDir().toStdString();
        const std::string path = dir + "/ended.mov", journal = dir + "/ended.journal";
        std::unique_ptr<MovieFile> m;
        ASSERT_EQ(MovieFile::create(path, &m), 0);
        ASSERT_EQ(m->keepJournal(journal), 0);
        ASSERT_EQ(m->addSoundTrack(s16be(2)), 0);
        ASSERT_EQ(m->beginEditing(), 0);
        const std::vector<uint8_t> block(4096 * 4, 0x11);
        for (int i = 0; i < 6; ++i)
            ASSERT_EQ(m->addSamples(0, block.data(), uint32_t(block.size()), 4096), 0);
        // Declared outside the block so that the limit is lifted again before the checks and the
        // recovery run.
        OSStatus finished;
        {
            NoRoomForTheIndex full(path);
            finished = m->finish();
        }
        EXPECT_EQ(finished, kAudioFileDiskFullError);
        EXPECT_TRUE(exists(journal));
        // m still exists here, so an answer other than InUse also shows that a failed finish() has
        // let go of the journal.
        EXPECT_EQ(LavfMuxer::recover(journal).outcome, LavfMuxer::Recovery::Finished);
        EXPECT_EQ(streamDurations(path), expected);
    }
    {
        SCOPED_TRACE("a recovery");
        const std::string dir = plat::test::scratchDir().toStdString();
        const std::string path = dir + "/killed.mov", journal = dir + "/killed.journal";
        writeAndDie(path, journal, {"pcm", {s16be(2)}, false}, 6);
        const QByteArray before = contents(path);
        LavfMuxer::Recovery r;
        {
            NoRoomForTheIndex full(path);
            r = LavfMuxer::recover(journal);
        }
        EXPECT_EQ(r.outcome, LavfMuxer::Recovery::Failed);
        EXPECT_EQ(r.status, kAudioFileDiskFullError);
        EXPECT_TRUE(exists(journal));
        // A failed attempt must leave no part of an index behind, as the next one starts again
        // from the same journal and file.
        EXPECT_EQ(contents(path), before);
        EXPECT_EQ(LavfMuxer::recover(journal).outcome, LavfMuxer::Recovery::Finished);
        // Six packets make 6 * 4096 / 44100, or 0.557279 seconds, so none was lost through the
        // failed attempt.
        EXPECT_EQ(streamDurations(path), expected);
    }
}
