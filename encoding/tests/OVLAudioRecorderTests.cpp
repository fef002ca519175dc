// The base recorder without a sound server: the operations a session recorder overrides reach
// the subclass wherever the base calls them, file-set naming through those overrides, format
// settings and their notification, and refusal to start without anything to capture.
#include "FourCC.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioRecorder.h"
#include "OVLAudioRecorderNaming.h"
#include "OVLConverterThread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>

namespace {

// A session-recorder-like subclass: every override calls the base operation.
class SessionRecorder : public OVLAudioRecorder {
public:
    using OVLAudioRecorder::OVLAudioRecorder;
    QString folder;
    int stops = 0, starts = 0, splits = 0, states = 0;
    std::vector<std::pair<QString, bool>> originalAsks;

    QString nextOriginalPathWithExtension(const QString &extension, bool isSplit) override
    {
        originalAsks.emplace_back(extension, isSplit);
        OVLAudioRecorder::nextOriginalPathWithExtension(extension, isSplit);
        return folder + "/Session" + (isSplit ? " split" : "") + "." + extension;
    }
    OSStatus stop() override
    {
        ++stops;
        return OVLAudioRecorder::stop();
    }
    OSStatus startRecording() override
    {
        ++starts;
        return OVLAudioRecorder::startRecording();
    }
    OSStatus split() override
    {
        ++splits;
        return OVLAudioRecorder::split();
    }
    // What a split does for a set: its recording entry, bound to the set.
    void appendEntryFor(const std::shared_ptr<OVLConverterThread> &thread, bool isSplit, double seconds = -1)
    {
        const OVLFileRef::Ptr file = thread->fileWriters().front()->file();
        QVariantMap entry = recordingDictWithOriginal(file, nullptr, isSplit);
        if (seconds >= 0)
            entry.insert("duration", seconds);
        mRecordedFiles.append(entry);
    }
    // Stands in for a capture engine: the format the scratch files and encoders take.
    void setCaptureFormat() { mInputDescription = {48000, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0}; }
    uint32_t currentState() override
    {
        ++states;
        return OVLAudioRecorder::currentState();
    }
};

QString freshDir()
{
    static int n = 0;
    QString d = plat::test::scratchDir() + QStringLiteral("/recorder%1").arg(n++);
    QDir().mkpath(d);
    return d;
}

QVariantMap aacSettings()
{
    AudioStreamBasicDescription d{};
    OVLAudioConverter::defaultOutputDescription(&d, kOVLFileTypeM4A);
    return {{"fileType", uint32_t(kOVLFileTypeM4A)},
            {"encoderSettings", OVLAudioConverter::dictionaryWithASBD(d)}};
}

} // namespace

TEST(AudioRecorder, OverridesNameTheFileSets)
{
    SessionRecorder r({}, true, false);
    r.folder = freshDir();
    r.setSettings(aacSettings());
    const QVariantList list = r.standardConverterSettingsIsSplit(true);
    ASSERT_EQ(list.size(), 2);
    ASSERT_EQ(r.originalAsks.size(), 1u);
    EXPECT_EQ(r.originalAsks[0].first, QString("mov"));
    EXPECT_TRUE(r.originalAsks[0].second);
    EXPECT_EQ(list[0].toMap().value("path").toString(), r.folder + "/Session split.cached.m4a");
    EXPECT_EQ(list[1].toMap().value("path").toString(), r.folder + "/Session split.mov");
    EXPECT_EQ(list[1].toMap().value("trackCount").toInt(), 1);
    EXPECT_EQ(list[1].toMap().value("fileFormatSettings").toMap().value("fileType").toUInt(),
              uint32_t(kOVLFileTypeMovie));
}

TEST(AudioRecorder, StartWithoutCaptureStopsThroughTheOverride)
{
    // No source at all (and, in the unit run, no sound server): refused with a status, stopped
    // through the subclass, idle afterwards.
    SessionRecorder r({}, false, false);
    r.folder = freshDir();
    r.setSettings(aacSettings());
    const OSStatus s = r.startRecording();
    EXPECT_NE(s, 0);
    EXPECT_EQ(r.starts, 1);
    EXPECT_EQ(r.stops, 1);
    EXPECT_EQ(r.currentState(), uint32_t(kOVLRecorderStateIdle));
    EXPECT_EQ(r.states, 1);
    EXPECT_EQ(r.audioInput(), nullptr);
    EXPECT_FALSE(r.isRecording());
    EXPECT_TRUE(QDir(r.folder).entryList(QDir::Files).isEmpty());
}

TEST(AudioRecorder, FileTypeChangesNotifyOnce)
{
    OVLAudioRecorder r({}, false, false);
    int posts = 0;
    auto &c = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard g(c, c.addObserver(kOVLAudioRecorderSettingsChangedNotification, &r,
                                           [&](const plat::Notification &) { ++posts; }));
    r.setSettings(aacSettings());
    plat::test::processPendingEvents();
    posts = 0;
    r.setFileType(kOVLFileTypeM4A); // the same type: nothing
    plat::test::processPendingEvents();
    EXPECT_EQ(posts, 0);
    r.setFileType(plat::fourcc("AIFF")); // between two non-MP3 types
    plat::test::processPendingEvents();
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(r.fileType(), plat::fourcc("AIFF"));
    // To MP3 the encoder settings follow the new type.
    r.setFileType(kOVLFileTypeMP3);
    EXPECT_EQ(OVLAudioConverter::asbdWithDictionary(r.settings().value("encoderSettings").toMap()).mFormatID,
              uint32_t(kAudioFormatMPEGLayer3));
}

TEST(AudioRecorder, WriterThatCannotBeMadeStoresItsError)
{
    OVLAudioRecorder r({}, false, false);
    const QString dir = freshDir();
    QFile existing(dir + "/Take.m4a");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();
    const QVariantList list{QVariantMap{{"trackCount", 1}, {"path", dir + "/Take.m4a"},
                                        {"fileFormatSettings", aacSettings()}}};
    EXPECT_EQ(r.createConverterWithSettings(list), nullptr);
    ASSERT_TRUE(r.error().has_value());
    EXPECT_NE(r.error()->code, 0);
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("keep"));
}

TEST(AudioRecorder, EntriesAndBaseName)
{
    const QString dir = freshDir();
    QFile(dir + "/Take.mov").open(QIODevice::WriteOnly);
    QFile(dir + "/Take.cached.m4a").open(QIODevice::WriteOnly);
    auto mov = OVLFileRef::fileRefWithPath(dir + "/Take.mov");
    auto m4a = OVLFileRef::fileRefWithPath(dir + "/Take.cached.m4a");
    const QVariantMap both = OVLAudioRecorder::recordingDictWithOriginal(mov, m4a, false);
    EXPECT_TRUE(OVLAudioRecorder::fileRefOfEntry(both, "original")->isEqualTo(mov.get()));
    EXPECT_TRUE(OVLAudioRecorder::fileRefOfEntry(both, "cached")->isEqualTo(m4a.get()));
    EXPECT_FALSE(both.value("split").toBool());
    const QVariantMap one = OVLAudioRecorder::recordingDictWithOriginal(nullptr, m4a, true);
    EXPECT_FALSE(one.contains("original"));
    EXPECT_TRUE(one.value("split").toBool());
    EXPECT_EQ(OVLLibraryBaseName(m4a), QString("Take"));
}

TEST(AudioRecorder, SizeSplitWithoutEveryNextFileFailsWhole)
{
    // Two files (chosen format and lossless movie). The movie's next names are all taken: no
    // writer may be handed back at all, or the chosen format's packets would reach the movie.
    SessionRecorder r({}, false, false);
    r.setCaptureFormat();
    const QString dir = freshDir();
    const QVariantList list{
        QVariantMap{{"trackCount", 1}, {"path", dir + "/Take.cached.m4a"}, {"fileFormatSettings", aacSettings()}},
        QVariantMap{{"trackCount", 1}, {"path", dir + "/Take.mov"},
                    {"fileFormatSettings", OVLAudioFileWriter::losslessSettingsWithSampleRate(48000)}}};
    auto thread = r.createConverterWithSettings(list);
    ASSERT_TRUE(thread);
    for (int n = 1; n <= 999; ++n)
        QFile(dir + QStringLiteral("/Take%1.mov").arg(n)).open(QIODevice::WriteOnly);
    const auto next = r.nextAudioFilesForConverters(thread->encoders(), thread->fileWriters());
    EXPECT_TRUE(next.empty());
    ASSERT_TRUE(r.error().has_value());
    EXPECT_EQ(r.error()->code, kOVLRecorderSplitWriterErr);
    // The chosen format's next file was made and then removed again; the current files stay.
    EXPECT_FALSE(QFile::exists(dir + "/Take1.cached.m4a"));
    EXPECT_TRUE(QFile::exists(dir + "/Take.cached.m4a"));
    EXPECT_TRUE(QFile::exists(dir + "/Take.mov"));
    // With free names both next files come, in writer order.
    SessionRecorder other({}, false, false);
    other.setCaptureFormat();
    const QString dir2 = freshDir();
    QVariantList list2 = list;
    for (QVariant &v : list2) {
        QVariantMap m = v.toMap();
        m["path"] = m["path"].toString().replace(dir, dir2);
        v = m;
    }
    auto thread2 = other.createConverterWithSettings(list2);
    ASSERT_TRUE(thread2);
    const auto next2 = other.nextAudioFilesForConverters(thread2->encoders(), thread2->fileWriters());
    ASSERT_EQ(next2.size(), 2u);
    EXPECT_EQ(next2[0]->file()->path(), dir2 + "/Take1.cached.m4a");
    EXPECT_EQ(next2[1]->file()->path(), dir2 + "/Take1.mov");
    EXPECT_EQ(other.recordedFiles().size(), 1);
}

TEST(AudioRecorder, AThreadFinishingLateSetsTheDurationOfItsOwnEntry)
{
    // A set closed by a split may finish after the set that followed it: its duration must not
    // land on the later entry.
    SessionRecorder r({}, false, false);
    r.setCaptureFormat();
    const QString dir = freshDir();
    auto threadFor = [&](const QString &name) {
        return r.createConverterWithSettings(
            QVariantList{QVariantMap{{"trackCount", 1}, {"path", dir + "/" + name}, {"fileFormatSettings", aacSettings()}}});
    };
    auto first = threadFor("Take.m4a"), second = threadFor("Take1.m4a");
    ASSERT_TRUE(first && second);
    r.appendEntryFor(first, false);
    r.appendEntryFor(second, true, 2.5);
    // The first thread runs to its end (it converts nothing) and reports as it does in a
    // recording: having let go of its writers.
    bool finished = false;
    auto &center = plat::NotificationCenter::defaultCenter();
    plat::ObserverGuard guard(center, center.addObserver(kOVLAudioRecorderFinishedNotification, &r,
                                                         [&](const plat::Notification &) { finished = true; }));
    first->setDelegate(&r);
    ASSERT_EQ(first->start(), 0);
    first->resumeConversion();
    first->finishConversion();
    ASSERT_TRUE(plat::test::runUntil([&] { return finished; }));
    EXPECT_TRUE(first->fileWriters().empty());
    const QVariantList entries = r.recordedFiles();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].toMap().value("duration").toDouble(), 0.0);
    EXPECT_EQ(entries[1].toMap().value("duration").toDouble(), 2.5);
}

// "recordingOrPending" depends on "recording" and "recordPending": its observers hear of every
// change of either, and of nothing that changes neither.
TEST(AudioRecorder, RecordingOrPendingChangesWithEitherFlag)
{
    OVLAudioRecorder r({}, false, false);
    QStringList heard;
    const int token = r.addKeyObserver([&](const QString &key) { heard << key; });
    const struct {
        const char *step;
        std::function<void()> change;
        QStringList keys;
        bool recordingOrPending;
    } steps[] = {
        {"pending", [&] { r.setRecordPending(true); }, {"recordPending", "recordingOrPending"}, true},
        {"pending again", [&] { r.setRecordPending(true); }, {}, true},
        {"recording", [&] { r.setRecording(true); }, {"recording", "recordingOrPending"}, true},
        {"no longer pending", [&] { r.setRecordPending(false); }, {"recordPending", "recordingOrPending"}, true},
        {"stopped", [&] { r.setRecording(false); }, {"recording", "recordingOrPending"}, false},
        {"stopped again", [&] { r.stop(); }, {}, false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        heard.clear();
        s.change();
        EXPECT_EQ(heard, s.keys);
        EXPECT_EQ(r.isRecordingOrPending(), s.recordingOrPending);
    }
    r.removeKeyObserver(token);
    heard.clear();
    r.setRecordPending(true);
    EXPECT_TRUE(heard.isEmpty());
}
