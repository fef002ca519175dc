// The sources the editor opens, made by tools we did not write, and the services it relies on.
#include "OVLAudioFileEditor.h"

#include "FourCC.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLFileRef.h"
#include "OVLMovie.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>

namespace {

QString made(const QString &name, const QString &tool, const QStringList &args)
{
    const QString path = plat::test::scratchDir() + "/" + name;
    if (!QFile::exists(path)) {
        EXPECT_TRUE(plat::test::runTool(tool, QStringList(args).replaceInStrings("OUT", path))) << name.toStdString();
    }
    return path;
}

QStringList lavfiTone(double seconds, int tracks)
{
    QStringList a{"-v", "error", "-y"};
    for (int t = 0; t < tracks; ++t)
        a << "-f" << "lavfi" << "-i" << QStringLiteral("sine=frequency=%1:duration=%2").arg(440 * (t + 1)).arg(seconds);
    for (int t = 0; t < tracks; ++t)
        a << "-map" << QString::number(t);
    return a;
}

} // namespace

TEST(EditorSources, EveryKindOpensFencedWithItsOwnFormat)
{
    qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
    struct Case {
        QString name, tool;
        QStringList args;
        int tracks;
        uint32_t fileType; // of the default export format
        uint32_t formatID;
    };
    const Case cases[] = {
        {"s.wav", "sox", {"-n", "-r", "44100", "-c", "2", "-b", "16", "OUT", "synth", "1", "sine", "440"}, 1,
         plat::fourcc("WAVE"), kAudioFormatLinearPCM},
        {"s.aiff", "sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", "OUT", "synth", "1", "sine", "440"}, 1,
         plat::fourcc("AIFF"), kAudioFormatLinearPCM},
        {"s.m4a", "ffmpeg", lavfiTone(1, 1) << "-c:a" << "aac" << "-b:a" << "128k" << "OUT", 1,
         plat::fourcc("m4af"), kAudioFormatMPEG4AAC},
        {"s.mp3", "ffmpeg", lavfiTone(1, 1) << "-c:a" << "libmp3lame" << "-b:a" << "128k" << "OUT", 1,
         plat::fourcc("MPG3"), kAudioFormatMPEGLayer3},
        {"one.mov", "ffmpeg", lavfiTone(1, 1) << "-c:a" << "pcm_s16le" << "OUT", 1, plat::fourcc("MooV"), 0},
        {"two.mov", "ffmpeg", lavfiTone(1, 2) << "-c:a" << "pcm_s16le" << "OUT", 2, plat::fourcc("MooV"), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = made(c.name, c.tool, c.args);
        auto e = QVFileEditor::initWithPath(path);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->trackCount(), c.tracks);
        ASSERT_EQ(e->skippedRegions().size(), 2u);
        EXPECT_TRUE(e->skippedRegions().front()->endRegion());
        EXPECT_EQ(e->skippedRegions().back()->index(), e->totalSampleCount() - 2);
        const QVariantMap format = e->encodeSettings();
        EXPECT_EQ(OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(path).suffix()), c.fileType);
        EXPECT_EQ(format.value("fileType").toUInt(), c.fileType);
        if (c.formatID) {
            EXPECT_EQ(format.value("encoderSettings").toMap().value("mFormatID").toUInt(), c.formatID);
        }
        // The plain reader opens the same files (a movie reader where it must).
        EXPECT_TRUE(OVLAudioFileEditor::initWithPath(path));
    }
}

TEST(EditorSources, ServicesTheEditorReliesOn)
{
    plat::Error error;
    EXPECT_FALSE(OVLFileRef::fileRefWithPath(QString(), &error));
    EXPECT_EQ(error.code, -50);
    error = {};
    EXPECT_FALSE(OVLFileRef::fileRefWithPath(plat::test::scratchDir() + "/no such file", &error));
    EXPECT_EQ(error.code, -43);
    const auto home = OVLFileRef::fileRefWithPath("~");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->path(), QDir::homePath());

    const QString mov = made("pin.mov", "ffmpeg", lavfiTone(0.5, 1) << "-c:a" << "pcm_s16le" << "OUT");
    const QString mp3 = made("pin.mp3", "ffmpeg", lavfiTone(0.5, 1) << "-c:a" << "libmp3lame" << "OUT");
    const QString wav = made("pin.wav", "sox", {"-n", "-r", "44100", "-c", "2", "OUT", "synth", "0.5", "sine", "440"});
    for (const QString &p : {mov, mp3})
        EXPECT_TRUE(std::dynamic_pointer_cast<OVLMovie>(OVLAudioFile::initWithPath(p))) << p.toStdString();
    EXPECT_FALSE(std::dynamic_pointer_cast<OVLMovie>(OVLAudioFile::initWithPath(wav)));
    QFile junk(plat::test::scratchDir() + "/junk.wav");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    EXPECT_FALSE(OVLAudioFile::initWithPath(junk.fileName()));
}

// A tone, two seconds of silence and a tone again: the silence found from the editor's bucket
// peaks lies within one bucket of what ffmpeg's silence detector reports, and cropping by
// silence keeps both loud edges.
TEST(EditorSources, SilenceAgreesWithFfmpegsDetector)
{
    const QString path = made("gap.wav", "sox",
                              {"-n", "-r", "44100", "-c", "2", "-b", "16", "OUT", "synth", "1", "sine", "440",
                               "pad", "0", "2", "repeat", "1"});
    // 1 s tone, 2 s silence, 1 s tone, 2 s silence: trim the last pause off.
    const QString trimmed = made("gap-trimmed.wav", "sox", {path, "OUT", "trim", "0", "4"});
    // ffmpeg reports on its standard error.
    const std::string text = plat::test::shellOutput("ffmpeg -hide_banner -nostats -i '" + trimmed.toStdString() +
                                                     "' -af silencedetect=n=-40dB:d=1 -f null - 2>&1");
    const QRegularExpression start("silence_start: ([0-9.]+)"), end("silence_end: ([0-9.]+)");
    const auto s = start.match(QString::fromStdString(text)), t = end.match(QString::fromStdString(text));
    ASSERT_TRUE(s.hasMatch() && t.hasMatch()) << text;
    const double silenceStart = s.captured(1).toDouble() * 44100, silenceEnd = t.captured(1).toDouble() * 44100;

    auto e = OVLAudioFileEditor::initWithPath(trimmed);
    ASSERT_TRUE(e);
    // One peak per bucket of 441 frames, as the waveform view approximates the source.
    const int64_t frames = e->totalSampleCount();
    const uint32_t buckets = uint32_t(frames / 441);
    std::vector<float> peaks(buckets), l(441), r(441);
    alignas(AudioBufferList) unsigned char storage[AudioBufferListSize(2)];
    auto *list = reinterpret_cast<AudioBufferList *>(storage);
    e->setReadLocation(0);
    for (uint32_t b = 0; b < buckets; ++b) {
        list->mNumberBuffers = 2;
        list->mBuffers[0] = {1, 441 * 4, l.data()};
        list->mBuffers[1] = {1, 441 * 4, r.data()};
        uint32_t n = 441;
        e->readPackets(&n, list);
        for (uint32_t i = 0; i < n; ++i)
            peaks[b] = std::max({peaks[b], std::fabs(l[i]), std::fabs(r[i])});
    }
    const float level = float(std::pow(10.0, -40.0 / 20));
    const auto silent = e->silentRegions(level, 1.0, peaks.data(), buckets);
    ASSERT_EQ(silent.size(), 1u);
    const double bucket = double(frames) / buckets;
    EXPECT_NEAR(double(silent[0]->index()), silenceStart, bucket + 1);
    EXPECT_NEAR(double(silent[0]->end()), silenceEnd, bucket + 1);

    e->cropSilence(level, peaks.data(), buckets);
    // The crop keeps everything from the first loud frame to the last: here the whole file
    // between the fences, both tones whole.
    EXPECT_LE(e->skippedRegions().front()->end(), 1);
    EXPECT_GE(e->skippedRegions().back()->index(), frames - int64_t(bucket) - 2);
}

// An AAC recording is as long as the audio put into it: the encoder's priming and the padding of
// its last packet are not frames of the edited timeline.
TEST(EditorSources, AnAACRecordingOpensAsLongAsItWasMade)
{
    qputenv("XDG_CONFIG_HOME", QDir(plat::test::scratchDir()).filePath("config").toUtf8());
    struct Case {
        QString name;
        QStringList args;
        int64_t frames;
    };
    const Case cases[] = {
        {"ten.m4a", lavfiTone(10, 1) << "-ac" << "2" << "-c:a" << "aac" << "-b:a" << "128k" << "OUT", 441000},
        {"odd.m4a", QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=1.2345"}
                        << "-c:a" << "aac" << "-movie_timescale" << "44100" << "OUT",
         54441}, // an edit list to the frame
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString path = made(c.name, "ffmpeg", c.args);
        auto movie = QVFileEditor::initWithPath(path);
        ASSERT_TRUE(movie);
        EXPECT_EQ(movie->totalSampleCount(), c.frames);
        auto plain = OVLAudioFileEditor::initWithPath(path);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->totalSampleCount(), c.frames);
    }
}
