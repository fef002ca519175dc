// Takes whose process died before their files were finished: at the next start each is finished
// with what its journal proves and gets the meta list a finished take has, or is named unreadable
// with the reason; its bytes are never cut. Files are checked with ffprobe.
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLUnfinishedRecordings.h"

#include "MovieFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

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
    const qint64 header = QFile(lostJournal).size() - 5 * 32;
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
