// Takes whose process died before their files were finished: at the next start each is finished
// with what its journal proves and gets the meta list a finished take has, or is named unreadable
// with the reason; its bytes are never cut. Files are checked with ffprobe.
#include "OVLAudioFileWriter.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLAudioRecorderSets.h"
#include "OVLUnfinishedRecordings.h"

#include "FourCC.h"
#include "MovieFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlockFrames = 4096;

const AudioStreamBasicDescription kPCM16BE{44100, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked,
                                           4, 1, 4, 2, 16, 0};

// A movie of blocks of stereo PCM written with a journal by a child process killed before it
// finishes; whether it died as planned.
bool recordAndDie(const QString &path, const QString &journal, int blocks)
{
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        std::unique_ptr<plat::MovieFile> m;
        const std::vector<uint8_t> block(kBlockFrames * 4, 0x21);
        if (plat::MovieFile::create(QFile::encodeName(path).toStdString(), &m) != 0 ||
            m->keepJournal(QFile::encodeName(journal).toStdString()) != 0 || m->addSoundTrack(kPCM16BE) != 0 ||
            m->beginEditing() != 0)
            _exit(1);
        for (int i = 0; i < blocks; ++i)
            if (m->addSamples(0, block.data(), uint32_t(block.size()), kBlockFrames) != 0)
                _exit(2);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(UnfinishedRecordingsTest, ATakeIsRecoveredWithItsMetaOrNamedUnreadable)
{
    const QString dir = plat::test::scratchDir();
    OVLUnfinishedRecordings::setJournalFolder(dir + "/journals");
    const QString take = dir + "/Take.original.mov", lost = dir + "/Lost.original.mov";
    const QString takeJournal = OVLUnfinishedRecordings::newJournalPath();
    const QString lostJournal = OVLUnfinishedRecordings::newJournalPath();
    ASSERT_FALSE(takeJournal.isEmpty());
    ASSERT_TRUE(recordAndDie(take, takeJournal, 30));
    ASSERT_TRUE(recordAndDie(lost, lostJournal, 5));
    // What follows the header proves nothing of the second take.
    const qint64 header = QFile(lostJournal).size() - 5 * 36;
    ASSERT_TRUE(QFile::resize(lostJournal, header + 20));
    const QByteArray lostBefore = contents(lost), takeBefore = contents(take);

    const QList<OVLUnfinishedRecordings::Take> takes = OVLUnfinishedRecordings::recover();
    ASSERT_EQ(takes.size(), 2);
    const auto &recovered = takes[0].path == take ? takes[0] : takes[1];
    const auto &unreadable = takes[0].path == take ? takes[1] : takes[0];

    EXPECT_EQ(recovered.kind, OVLUnfinishedRecordings::Take::Recovered);
    const double seconds = 30.0 * kBlockFrames / 44100;
    const QVariantMap settings = recovered.meta.value("AudioFileEditorSettings").toMap();
    EXPECT_NEAR(settings.value("duration").toDouble(), seconds, 1e-6);
    EXPECT_NEAR(recovered.meta.value("duration").toDouble(), seconds, 1e-6);
    const QVariantMap encode = settings.value("EncodeSettings").toMap();
    EXPECT_EQ(encode.value("fileType").toUInt(), uint32_t(kOVLFileTypeMovie));
    EXPECT_EQ(encode.value("encoderSettings").toMap().value("mFormatID").toUInt(), uint32_t(kAudioFormatLinearPCM));
    EXPECT_EQ(recovered.meta.value("OriginalFileEditorSettings"), settings);
    EXPECT_TRUE(recovered.meta.value("Description").toString().contains(recovered.message));
    EXPECT_TRUE(recovered.message.contains(QString::number(seconds, 'f', 2))) << recovered.message.toStdString();
    EXPECT_FALSE(recovered.meta.contains("Unreadable"));
    EXPECT_EQ(contents(take).left(takeBefore.size()).mid(64), takeBefore.mid(64)) << "the take's bytes stay";
    EXPECT_EQ(plat::test::shellOutput("ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 '" +
                                      take.toStdString() + "'"),
              "pcm_s16be," + std::to_string(seconds).substr(0, 8) + "\n");

    EXPECT_EQ(unreadable.path, lost);
    EXPECT_EQ(unreadable.kind, OVLUnfinishedRecordings::Take::Unreadable);
    EXPECT_FALSE(unreadable.message.isEmpty());
    EXPECT_EQ(unreadable.meta.value("Unreadable").toString(), unreadable.message);
    EXPECT_FALSE(unreadable.meta.contains("AudioFileEditorSettings"));
    EXPECT_EQ(contents(lost), lostBefore) << "an unreadable take is left as it was";

    EXPECT_TRUE(QDir(dir + "/journals").entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(OVLUnfinishedRecordings::recover().isEmpty()) << "nothing is told twice";
}

// A journal whose header is damaged is kept and its take named unreadable, when the file is still
// the one it names; a readable file written in place of a take is no unfinished take, whatever
// its journal says.
TEST(UnfinishedRecordingsTest, ADamagedJournalIsKeptAndAReadableFileIsNeverUnreadable)
{
    const QString dir = plat::test::scratchDir() + "/damaged";
    QDir().mkpath(dir);
    OVLUnfinishedRecordings::setJournalFolder(dir + "/journals");
    const QString damaged = dir + "/Damaged.original.mov", replaced = dir + "/Replaced.original.mov";
    const QString damagedJournal = OVLUnfinishedRecordings::newJournalPath();
    const QString replacedJournal = OVLUnfinishedRecordings::newJournalPath();
    ASSERT_TRUE(recordAndDie(damaged, damagedJournal, 10));
    ASSERT_TRUE(recordAndDie(replaced, replacedJournal, 10));
    {
        QFile j(damagedJournal);
        ASSERT_TRUE(j.open(QIODevice::ReadWrite));
        // Within its streams' part, after the file it names.
        j.seek(8);
        const QByteArray length = j.read(4);
        j.seek(12 + qFromLittleEndian<quint32>(length.constData()) - 4);
        j.write("\xff\xff");
    }
    // A WAVE file written over the take, in place (the same inode).
    const QString wav = dir + "/tone.wav";
    ASSERT_TRUE(plat::test::writeWav16(wav, 44100, 2, std::vector<int16_t>(44100 * 2, 1000)));
    {
        QFile f(replaced);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(contents(wav));
    }
    const QByteArray damagedBefore = contents(damaged), replacedBefore = contents(replaced);

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start ? "the next start" : "the first start");
        const QList<OVLUnfinishedRecordings::Take> takes = OVLUnfinishedRecordings::recover();
        ASSERT_EQ(takes.size(), 1);
        EXPECT_EQ(takes[0].path, damaged);
        EXPECT_EQ(takes[0].kind, OVLUnfinishedRecordings::Take::Unreadable);
        EXPECT_TRUE(takes[0].message.contains(damagedJournal)) << takes[0].message.toStdString();
        EXPECT_EQ(takes[0].meta.value("Unreadable").toString(), takes[0].message);
        EXPECT_TRUE(QFile::exists(damagedJournal)) << "a journal that cannot be read is kept";
        EXPECT_EQ(contents(damaged), damagedBefore);
        EXPECT_EQ(contents(replaced), replacedBefore);
    }
}

// A journals' folder replaced by a link (even to a folder of the user's) is not used: nothing in
// the link's target is read or removed, and a take that cannot keep a journal says so.
TEST(UnfinishedRecordingsTest, AJournalsFolderThatIsALinkIsNotUsedAndATakeWithoutAJournalSaysSo)
{
    const QString dir = plat::test::scratchDir() + "/linked";
    const QString target = dir + "/elsewhere";
    QDir().mkpath(target);
    const QString killed = dir + "/Killed.original.mov", killedJournal = target + "/1-0000000000000001.journal";
    ASSERT_TRUE(recordAndDie(killed, killedJournal, 5));
    {
        QFile other(target + "/notes.journal");
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("the user's own");
    }
    const QString folder = dir + "/Unfinished Recordings";
    ASSERT_TRUE(QFile::link(target, folder));
    OVLUnfinishedRecordings::setJournalFolder(folder);
    const QByteArray killedBefore = contents(killed);

    EXPECT_TRUE(OVLUnfinishedRecordings::recover().isEmpty());
    EXPECT_TRUE(QFile::exists(killedJournal));
    EXPECT_EQ(contents(target + "/notes.journal"), QByteArray("the user's own"));
    EXPECT_EQ(contents(killed), killedBefore);

    QString why;
    EXPECT_TRUE(OVLUnfinishedRecordings::newJournalPath(&why).isEmpty());
    EXPECT_TRUE(why.contains(folder) && why.contains("link")) << why.toStdString();

    // A recording's writer of a type that keeps journals, as the recorder makes one.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &m) {
        if (type == QtWarningMsg)
            warnings << m;
    });
    const QString take = dir + "/Take.original.m4a";
    const AudioStreamBasicDescription aac{44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0};
    auto writer = OVLAudioFileWriter::initWithPath(take, kOVLFileTypeM4A, aac);
    ASSERT_TRUE(writer);
    OVLAudioRecorderSets::keepRecoveryJournal(*writer);
    // A type that needs none says nothing.
    auto wave = OVLAudioFileWriter::initWithPath(dir + "/Take.original.aif", plat::fourcc("AIFF"), kPCM16BE);
    ASSERT_TRUE(wave);
    OVLAudioRecorderSets::keepRecoveryJournal(*wave);
    qInstallMessageHandler(previous);
    ASSERT_EQ(warnings.size(), 1) << warnings.join("\n").toStdString();
    EXPECT_TRUE(warnings[0].contains(take) && warnings[0].contains(folder)) << warnings[0].toStdString();
    EXPECT_EQ(QDir(target).entryList(QDir::Files).size(), 2) << "nothing was made through the link";
}
