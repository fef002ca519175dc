// The recorder's converter sets: the files each is made for, the files a size split continues in,
// and what becomes of each converter thread when it ends.
#include "OVLAudioRecorder.h"

#include "OVLAudioFileWriter.h"
#include "OVLAudioInput.h"
#include "OVLAudioRecorderNaming.h"
#include "OVLConverterThread.h"

#include <QFile>

#include <algorithm>

namespace {

double inputRateOf(const std::shared_ptr<OVLAudioConverter> &encoder)
{
    AudioStreamBasicDescription d{};
    if (encoder && encoder->getInputDescription(&d) == 0 && d.mSampleRate > 0)
        return d.mSampleRate;
    return 0;
}

double convertedDuration(const std::shared_ptr<OVLAudioConverter> &encoder, int64_t *outFrames = nullptr)
{
    if (!encoder)
        return 0;
    const int64_t frames = encoder->samplesConverted();
    if (outFrames)
        *outFrames = frames;
    const double rate = inputRateOf(encoder);
    return frames > 0 && rate > 0 ? double(frames) / rate : double(frames);
}

// Threads replaced by a split may finish after a later one: the duration belongs to the entry of
// the thread's own files, the last entry only when none is found.
int entryOfThread(const OVLAudioRecorder &recorder, const OVLConverterThread &thread)
{
    // Its writers are gone once it has ended its files; it names them still.
    std::vector<OVLFileRef::Ptr> files = thread.finishedFiles();
    for (const auto &w : thread.fileWriters())
        files.push_back(w->file());
    for (const auto &file : files)
        if (const int index = recorder.recordingEntryForFile(file); index >= 0)
            return index;
    return int(recorder.recordedFiles().size()) - 1;
}

void setEntryDuration(QVariantList &entries, int index, double seconds)
{
    QVariantMap entry = entries.at(index).toMap();
    entry.insert(QStringLiteral("duration"), seconds);
    entries[index] = entry;
}

// What a size split continues a set's files in: a writer for each file, in order (complete is
// false when one could not be made, and the rest were not tried), the new files of the entry's
// original and cached ones, and the closing files' duration. The first encoder's frame count goes
// to discrepancy as soon as it is known; every encoder starts counting anew.
struct Continuation {
    OVLConverterThreadDelegate::FileWriters next;
    OVLFileRef::Ptr original, cached;
    double closing = 0;
    bool complete = true;
};

Continuation continueFiles(const OVLConverterThreadDelegate::Encoders &encoders,
                           const OVLConverterThreadDelegate::FileWriters &fileWriters,
                           const QVariantMap &entry, uint32_t fileType, std::atomic<int64_t> &discrepancy)
{
    Continuation c;
    size_t i = 0;
    for (const auto &writer : fileWriters) {
        const auto encoder = i < encoders.size() ? encoders[i] : nullptr;
        auto w = OVLAudioRecorderSets::continuingWriter(encoder, writer, fileType);
        if (!w) {
            c.complete = false;
            break;
        }
        c.next.push_back(w);
        OVLFileRef::Ptr file = writer->file();
        OVLFileRef::Ptr original = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("original"));
        OVLFileRef::Ptr cached = OVLAudioRecorder::fileRefOfEntry(entry, QStringLiteral("cached"));
        if (original && file && original->isEqualTo(file.get()))
            c.original = w->file();
        else if (cached && file && cached->isEqualTo(file.get()))
            c.cached = w->file();
        if (c.closing == 0 && encoder) {
            int64_t frames = 0;
            c.closing = convertedDuration(encoder, &frames);
            discrepancy = frames;
        }
        if (encoder)
            encoder->resetStats();
        i += std::max<uint32_t>(1, writer->trackCount());
    }
    return c;
}

// Every file the entries name.
void removeEntryFiles(const QVariantList &entries)
{
    for (const QVariant &v : entries) {
        const QVariantMap e = v.toMap();
        for (const char *key : {"original", "cached"})
            if (OVLFileRef::Ptr f = OVLAudioRecorder::fileRefOfEntry(e, QLatin1String(key)); f && !f->path().isEmpty())
                QFile::remove(f->path());
    }
}

} // namespace

// ---- converter sets

QVariantList OVLAudioRecorder::standardConverterSettingsIsSplit(bool isSplit)
{
    const double rate = captureSampleRate();
    const QVariantMap lossless = OVLAudioFileWriter::losslessSettingsWithSampleRate(rate);
    const QString ext = OVLAudioFileWriter::pathExtensionForFileType(fileType());
    QString path;
    QString losslessPath;
    if (!mRecordLossless) {
        path = nextOriginalPathWithExtension(ext, isSplit);
    } else {
        losslessPath = nextOriginalPathWithExtension(QStringLiteral("mov"), isSplit);
        path = OVLRecorderCachedPathForLosslessPath(losslessPath, ext);
    }
    QVariantList list;
    list.append(QVariantMap{{QStringLiteral("trackCount"), 1},
                            {QStringLiteral("path"), path},
                            {QStringLiteral("fileFormatSettings"), mCachedSettings}});
    if (mRecordLossless)
        list.append(QVariantMap{{QStringLiteral("trackCount"), mMultiTrack ? 2 : 1},
                                {QStringLiteral("path"), losslessPath},
                                {QStringLiteral("fileFormatSettings"), lossless}});
    return list;
}

std::shared_ptr<OVLConverterThread> OVLAudioRecorder::createStandardConverterSplit(bool isSplit)
{
    return createConverterWithSettings(standardConverterSettingsIsSplit(isSplit));
}

std::shared_ptr<OVLConverterThread>
OVLAudioRecorder::createConverterWithSettings(const QVariantList &settingsList)
{
    std::vector<OVLAudioRecorderSets::FileSpec> files;
    for (const QVariant &v : settingsList) {
        const QVariantMap element = v.toMap();
        files.push_back({element.value(QStringLiteral("fileFormatSettings")).toMap(),
                         element.value(QStringLiteral("path")).toString(),
                         std::max(1, element.value(QStringLiteral("trackCount")).toInt()), false, false,
                         true});
    }
    return createConverterSet(files);
}

std::shared_ptr<OVLConverterThread>
OVLAudioRecorder::createConverterWithSettings(const QVariantMap &format, const QString &path,
                                              bool multiTrack, bool lossless)
{
    const int count = multiTrack && audioInput() ? std::max(1, int(audioInput()->numInputs())) : 1;
    return createConverterSet({{format, path, count, lossless, true, false}});
}

std::shared_ptr<OVLConverterThread>
OVLAudioRecorder::createConverterSet(const std::vector<OVLAudioRecorderSets::FileSpec> &files)
{
    return mSets.make(files, audioInput() ? audioInput()->outputDescription() : mInputDescription,
                      captureSampleRate(), this, mError);
}

// ---- converter threads

std::shared_ptr<OVLAudioFileWriting> OVLAudioRecorder::nextFileWriterWithEncoder(
    const std::shared_ptr<OVLAudioConverter> &encoder,
    const std::shared_ptr<OVLAudioFileWriting> &prevFileWriter)
{
    return OVLAudioRecorderSets::continuingWriter(encoder, prevFileWriter, mFileType);
}

int OVLAudioRecorder::recordingEntryForFile(const OVLFileRef::Ptr &file) const
{
    if (!file)
        return -1;
    for (int i = 0; i < mRecordedFiles.size(); ++i) {
        const QVariantMap e = mRecordedFiles.at(i).toMap();
        for (const char *key : {"original", "cached"}) {
            OVLFileRef::Ptr f = fileRefOfEntry(e, QLatin1String(key));
            if (f && f->isEqualTo(file.get()))
                return i;
        }
    }
    return -1;
}

OVLConverterThreadDelegate::FileWriters
OVLAudioRecorder::nextAudioFilesForConverters(const Encoders &encoders, const FileWriters &fileWriters)
{
    const int entryIndex = fileWriters.empty() ? -1 : recordingEntryForFile(fileWriters.front()->file());
    const QVariantMap entry = entryIndex >= 0 ? mRecordedFiles.at(entryIndex).toMap() : QVariantMap();
    const Continuation c =
        continueFiles(encoders, fileWriters, entry, mFileType, mBlock.mSamplesCapturedDiscrepancy);
    if (!c.complete) {
        // Without a writer for every file the encoders' packets would reach the wrong files:
        // end this set as it is (its files are complete) and stop the recording.
        for (const auto &w : c.next) {
            OVLFileRef::Ptr f = w->file();
            if (f)
                QFile::remove(f->path());
        }
        mError = plat::Error::status(kOVLRecorderSplitWriterErr);
        mStopRequested = true;
        postMainThreadRequest();
        return {};
    }
    if (!mRecordedFiles.isEmpty())
        setEntryDuration(mRecordedFiles, int(mRecordedFiles.size()) - 1, c.closing);
    mRecordedFiles.append(recordingDictWithOriginal(c.original, c.cached, true));
    return c.next;
}

void OVLAudioRecorder::converterFinished(OVLConverterThread *thread)
{
    if (!thread)
        return;
    // A thread that ends while it is the one being recorded into was not asked to: the recording
    // ends with it, rather than go on recording into nothing.
    if (thread->conversionError() != 0 || (thread == mCurConverter.get() && mRecording.load())) {
        // The first failure is the one that stopped it.
        if (mFailureStatus == 0 && mRecording.load())
            mFailureStatus = thread->conversionError();
        stop();
    }
    const auto encoders = thread->encoders();
    if (!mRecordedFiles.isEmpty() && !encoders.empty())
        setEntryDuration(mRecordedFiles, entryOfThread(*this, *thread), convertedDuration(encoders.front()));
    mSets.ended(thread);
    releaseFinishedSets();
    if (mSets.running().empty())
        recordingFinished();
}

void OVLAudioRecorder::recordingFinished()
{
    setFinishing(false);
    if (mBlock.mTotalSamplesCaptured.load() == 0)
        removeEntryFiles(mRecordedFiles);
    plat::NotificationCenter::defaultCenter().postNotificationNameOnMainThread(
        kOVLAudioRecorderFinishedNotification, this);
}
