/*
 * Runs one export of a region of the edited audio on a converter thread. exportRegion sets up the
 * span, the encoder, the first writer and the thread in that order; the thread then reads from the
 * engine while progress and rate are worked out from the shared atomic counters. When a file is
 * full, the thread asks for a follow-on writer and hands it back to be recorded. The end arrives
 * in converterFinished, which settles the error and leads to the end handler, whereas abandon
 * detaches first, so that the handler is not called.
 */
#include "OVLAudioEditorExport.h"
#include "OVLAudioEditor.h"

#include "DictionaryValues.h"
#include "MainThread.h"
#include "OVLAudioFileWriter.h"
#include "OVLConverterThread.h"
#include "OVLFileRef.h"
#include "OVLMultiAudioGraph.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <chrono>

namespace {

// A steady clock, so that a change of the system time during an export can't distort the rate or
// the remaining time.
double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool pathIsTaken(const QString &path)
{
    // A dangling symbolic link still takes the name: the writer would refuse it.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

} // namespace

OVLAudioEditorExport::OVLAudioEditorExport(OVLAudioEditor &editor, Shared shared)
    : mEditor(editor), mShared(std::move(shared))
{
}

OVLAudioEditorExport::~OVLAudioEditorExport() = default;

// Strips the trailing digits of the name and returns the first free name numbered from 0:
// "/a/song.mp3" gives "/a/song0.mp3", and "/a/song0.mp3" gives "/a/song1.mp3" while song0 exists.
// Empty when 0 to 9999 are all taken.
QString OVLAudioEditorExport::nextSplitPath(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // The dot must come after the first character of the file name, so "/a/.hidden" and
    // "/a.b/song" have no extension.
    const bool hasExtension = dot > slash + 1;
    QString base = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot + 1) : QString();
    // Stops at the slash, so an all-digit name such as "/a/12.wav" becomes "/a/0.wav" and the
    // directory is never touched. isDigit also accepts digits of other scripts, hence the ASCII
    // test.
    while (base.size() > slash + 1 && base.back().unicode() < 128 && base.back().isDigit())
        base.chop(1);
    for (int k = 0; k <= 9999; ++k) {
        QString candidate = base + QString::number(k);
        if (hasExtension)
            candidate += QLatin1Char('.') + extension;
        if (!pathIsTaken(candidate))
            return candidate;
    }
    return {};
}

OSStatus OVLAudioEditorExport::exportRegion(const OVLAudioRegion *region, const QString &path,
                                            const QVariantMap &settings, uint32_t maxSize, EndHandler onEnd,
                                            std::shared_ptr<OVLFileRef> *exportedFileRef)
{
    // Playback ends first, because the export is about to move the read location and set the read
    // state it shares with the engine.
    mEditor.stop();
    mCancelled = false;
    mError = 0;
    mEnd = std::move(onEnd);

    // A start that fails leaves no region set and drops the end handler: the caller learns of it
    // from the returned status alone.
    const auto fail = [this](OSStatus status) {
        mShared.region.reset();
        mShared.relativeRegion.reset();
        mEnd = nullptr;
        return status;
    };
    if (OSStatus s = mEditor.getReadyForExtraction())
        return fail(s);

    mPath = path;
    // Settings given for this export replace the engine's own as a whole; the two are not merged.
    const QVariantMap format = settings.isEmpty() ? mEditor.encodeSettings() : settings;
    if (OSStatus s = beginSpan(region))
        return fail(s);
    AudioStreamBasicDescription out{};
    const std::shared_ptr<OVLAudioConverter> encoder = makeEncoder(format, &out);
    if (!encoder)
        return fail(OVLAudioEditor::kNoEncoderErr);

    // The engine reads in absolute frames, so this takes the absolute region's start, while the
    // progress counter starts at the relative one.
    mEditor.setReadLocation(mShared.region->index());
    mFirstFile.reset();
    mFirstPath.clear();
    mFiles.clear();
    mWriters.clear();
    mThread.reset();
    std::shared_ptr<OVLAudioFileWriting> writer;
    if (OSStatus s = openFirstFile(path, format, out, exportedFileRef, &writer))
        return fail(s);
    if (OSStatus s = startThread(encoder, writer, maxSize))
        return fail(s);
    return 0;
}

// The absolute region to export (null: the whole source), its part of the edited timeline, and
// the counts the reader advances; the effects graph reads the engine at the export's gains.
OSStatus OVLAudioEditorExport::beginSpan(const OVLAudioRegion *region)
{
    // Held in a local because source may point into it until the shared region has copied its
    // index and length.
    const auto whole = region ? nullptr : mEditor.absoluteTotalRegion();
    const OVLAudioRegion *source = region ? region : whole.get();
    if (!source)
        return OVLAudioEditor::kNothingToPlayErr;
    mShared.region = mShared.newRegion();
    mShared.region->initWithIndexAndLength(source->index(), source->length());
    mShared.relativeRegion = mEditor.relativeRegionWithAbsoluteRegion(*mShared.region);
    if (!mShared.relativeRegion)
        return OVLAudioEditor::kNothingToPlayErr;
    // Progress counts from the relative start, not from 0; exportProgress and exportRate subtract
    // that start again.
    mShared.relativeLocation.store(mShared.relativeRegion->index());
    mStartTime = nowSeconds();
    mShared.packetsReturned.store(0);
    // The frames a complete export has to return; converterFinished compares the count actually
    // returned with it.
    mShared.packetsRequested.store(mShared.relativeRegion->length());

    if (const auto &graph = mEditor.effectsGraph()) {
        graph->setInputSource(&mEditor);
        graph->setMaxRequestFrames(32768);
        for (uint32_t t = 0; t < graph->inputTracks(); ++t)
            graph->setVolume(mEditor.normalizeScaleFactorForTrack(t), t);
    }
    return 0;
}

// An encoder from the engine's audio to the format's, which *out receives; null when none can be
// made. The effects graph processes as many channels as the format has, up to two.
std::shared_ptr<OVLAudioConverter> OVLAudioEditorExport::makeEncoder(const QVariantMap &format,
                                                                     AudioStreamBasicDescription *out)
{
    const QVariantMap encoderSettings = format.value(QStringLiteral("encoderSettings")).toMap();
    *out = OVLAudioConverter::asbdWithDictionary(encoderSettings);
    // A missing or unreadable bit rate or quality becomes 0.
    const int32_t bitRate = int32_t(editordict::bits64(encoderSettings.value(QStringLiteral("bitRate"))).value_or(0));
    const int32_t quality = int32_t(editordict::bits64(encoderSettings.value(QStringLiteral("quality"))).value_or(0));
    AudioStreamBasicDescription in = mEditor.audioDescription();
    // Except for MP3, the engine's audio is described with the output's channel count, so the
    // encoder sees equal counts on both sides.
    if (out->mFormatID != kAudioFormatMPEGLayer3 && out->mChannelsPerFrame > 0) {
        // Interleaved frames hold all channels, so their size follows the new count: 4 bytes for
        // two channels is 2 per sample, and mono output then gets 2-byte frames. Non-interleaved
        // sizes already cover one channel and stay.
        if (!(in.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && in.mChannelsPerFrame > 0) {
            const uint32_t bytesPerSample = in.mBytesPerFrame / in.mChannelsPerFrame;
            in.mBytesPerFrame = in.mBytesPerPacket = bytesPerSample * out->mChannelsPerFrame;
        }
        in.mChannelsPerFrame = out->mChannelsPerFrame;
    }
    auto encoder = OVLAudioConverter::initWithInputDescription(in, *out, bitRate, quality);
    // Only a mono format gets one channel; six output channels, for example, still give two here.
    if (const auto &graph = mEditor.effectsGraph())
        graph->setProcessingChannelCount(out->mChannelsPerFrame == 1 ? 1 : 2);
    return encoder;
}

// The writer of the first file, tagged; it and its file become the export's first.
OSStatus OVLAudioEditorExport::openFirstFile(const QString &path, const QVariantMap &format,
                                             const AudioStreamBasicDescription &out,
                                             std::shared_ptr<OVLFileRef> *exportedFileRef,
                                             std::shared_ptr<OVLAudioFileWriting> *writer)
{
    plat::Error error;
    const uint32_t fileType = uint32_t(editordict::bits64(format.value(QStringLiteral("fileType"))).value_or(0));
    *writer = OVLAudioFileWriter::initWithPath(path, fileType, out, &error);
    // The writer's own error code is preferred; the general one stands in when it gave none.
    if (!*writer)
        return error.isNull() ? OSStatus(OVLAudioEditor::kNoWriterErr) : OSStatus(error.code);
    (*writer)->setTags(mEditor.tags());
    // The caller may pass null when it has no use for the file reference.
    if (exportedFileRef)
        *exportedFileRef = (*writer)->file();
    mFirstFile = (*writer)->file();
    mFirstPath = path;
    // Replaces the lists rather than adding to them, so they hold this export's files only;
    // addFileWriters appends the follow-on ones.
    mFiles = {mFirstFile};
    mWriters = {*writer};
    return 0;
}

// The engine is passed as a shared pointer with an empty owner, so dropping it never deletes the
// engine. The whole setup of the thread comes before its start, and conversion only gets going
// with resumeConversion at the end.
OSStatus OVLAudioEditorExport::startThread(const std::shared_ptr<OVLAudioConverter> &encoder,
                                           const std::shared_ptr<OVLAudioFileWriting> &writer, uint32_t maxSize)
{
    // The thread only borrows the engine: the engine stops it before it goes away.
    const std::shared_ptr<OVLAudioSource> self(std::shared_ptr<void>(), static_cast<OVLAudioSource *>(&mEditor));
    auto thread = OVLConverterThread::initWithEncoders({encoder}, {writer}, {self});
    if (!thread) {
        mWriters.clear();
        return OVLAudioEditor::kNoThreadErr;
    }
    thread->setConvertUntilStopped(false);
    thread->setThreadPriority(mPriority);
    thread->setBypassGraph(true);
    thread->setDelegate(this);
    thread->setMaxEncodeAmount(maxSize);
    thread->setRealTime(false);
    // The graph is started and prerolled before the thread that will draw on it.
    if (const auto &graph = mEditor.effectsGraph()) {
        graph->start();
        graph->preroll();
    }
    if (OSStatus s = thread->start()) {
        // Detached so that a thread that failed to start can't report to this export later.
        thread->setDelegate(nullptr);
        mWriters.clear();
        return s;
    }
    // Set before conversion resumes: converterFinished ignores a thread that is not mThread, so a
    // very short export could otherwise end unnoticed.
    mThread = thread;
    thread->resumeConversion();
    return 0;
}

void OVLAudioEditorExport::abandon()
{
    if (!mThread)
        return;
    // Detached before the stop, so that stopping doesn't lead to converterFinished and the end
    // handler.
    mThread->setDelegate(nullptr);
    mThread->stopConversion();
    mThread.reset();
    // An export cut short by the engine's end is told to no one: nothing of it may stay.
    QStringList written{mFirstPath};
    // The first path usually appears twice, from mFirstPath and from mFiles; removing it a second
    // time simply fails without effect.
    for (const auto &file : mFiles)
        if (file)
            written << file->path();
    // This export lets go of its writers before their files are removed.
    mWriters.clear();
    for (const QString &path : written)
        if (!path.isEmpty())
            QFile::remove(path);
}

void OVLAudioEditorExport::cancelExport()
{
    if (!mThread)
        return;
    // Set before the stop, so that converterFinished already sees it and doesn't take the missing
    // frames for an error. The end handler is called from there, not from here.
    mCancelled = true;
    mThread->stopConversion();
}

float OVLAudioEditorExport::exportProgress() const
{
    // The share of the relative region already read: start 1000, length 4000 and location 3000
    // give 0.5. An empty or absent region gives 0.
    const auto r = mShared.relativeRegion;
    if (!r || r->length() <= 0)
        return 0.0f;
    return float(mShared.relativeLocation.load() - r->index()) / float(r->length());
}

float OVLAudioEditorExport::exportRate()
{
    // Seconds of audio exported per second of real time: 441000 frames at 44100 Hz in 2 seconds
    // give 5. A zero sample rate or zero elapsed time is replaced by 1 to avoid dividing by zero.
    const auto r = mShared.relativeRegion;
    if (!r)
        return 0.0f;
    double rate = mEditor.samplesPerSecond();
    if (rate == 0)
        rate = 1.0;
    double elapsed = nowSeconds() - mStartTime;
    if (elapsed == 0)
        elapsed = 1.0;
    return float((double(mShared.relativeLocation.load() - r->index()) / rate) / elapsed);
}

double OVLAudioEditorExport::exportTimeRemaining()
{
    // Seconds of audio left divided by the export's speed: 30 seconds of audio at speed 5 give 6.
    // The result is -1 while no speed is known.
    const auto r = mShared.relativeRegion;
    const float speed = exportRate();
    // Nothing exported yet gives no rate to divide by.
    if (!r || !(speed > 0))
        return -1.0;
    double rate = mEditor.samplesPerSecond();
    if (rate == 0)
        rate = 1.0;
    return (double(r->index() + r->length() - mShared.relativeLocation.load()) / rate) / speed;
}

OVLConverterThreadDelegate::FileWriters
OVLAudioEditorExport::nextAudioFilesForConverters(const Encoders &encoders, const FileWriters &fileWriters)
{
    // Every failure ends here: the error is kept, the stop is queued and an empty list is the
    // answer. converterFinished doesn't replace an error that is already set.
    const auto stopExport = [this] {
        // The thread waits for this answer: it can only be stopped once the answer is given.
        mError = OVLAudioEditor::kNoWriterErr;
        // A weak pointer, because the thread may have ended and been released before the main
        // thread gets to this.
        plat::performOnMainThread([thread = std::weak_ptr<OVLConverterThread>(mThread)] {
            if (auto t = thread.lock())
                t->stopConversion();
        });
        return FileWriters{};
    };
    if (fileWriters.empty() || encoders.empty() || !fileWriters.front() || !fileWriters.front()->file())
        return stopExport();
    const std::shared_ptr<OVLAudioFileWriting> &current = fileWriters.front();
    // Numbered from the file just filled, so a chain of splits continues: song.mp3, song0.mp3,
    // song1.mp3.
    const QString path = nextSplitPath(current->file()->path());
    AudioStreamBasicDescription out{};
    if (path.isEmpty() || encoders.front()->getOutputDescription(&out) != 0)
        return stopExport();
    void *cookie = nullptr;
    uint32_t cookieSize = 0;
    // A missing cookie doesn't end the export; the new file is then written without one.
    if (encoders.front()->getCompressionMagicCookie(&cookie, &cookieSize) != 0) {
        cookie = nullptr;
        cookieSize = 0;
    }
    auto writer = OVLAudioFileWriter::initWithPath(path, current->fileType(), out);
    if (writer) {
        writer->setTags(mEditor.tags());
        // One track for each encoder after the first.
        for (size_t i = 1; i < encoders.size(); ++i)
            writer->addTrack();
        if (cookie && cookieSize)
            writer->setMagicCookie(cookie, cookieSize);
    }
    // The encoder hands the cookie over as allocated memory, which is released here whether or not
    // a writer was made.
    free(cookie);
    if (!writer)
        return stopExport();
    return {writer};
}

void OVLAudioEditorExport::addFileWriters(const FileWriters &writers)
{
    // The files are kept so that abandon can remove them, the writers so that the end handler
    // receives them all.
    for (const auto &w : writers) {
        mFiles.push_back(w->file());
        mWriters.push_back(w);
    }
}

void OVLAudioEditorExport::converterFinished(OVLConverterThread *thread)
{
    // A late message from a thread that is no longer the current one must not end a newer export.
    if (!thread || thread != mThread.get())
        return;
    // An error from opening a follow-on file came first and explains the stop, so the thread's own
    // error doesn't replace it.
    if (mError == 0)
        mError = thread->conversionError();
    // Whatever stopped the reading early, fewer frames than the edited audio is no success.
    if (mError == 0 && !mCancelled && mShared.packetsReturned.load() < mShared.packetsRequested.load())
        mError = OVLAudioEditor::kShortExportErr;
    mShared.region.reset();
    // The thread is inside its own callback: it goes once this message has returned.
    plat::performOnMainThread([retired = std::move(mThread)] { (void)retired; });
    // mThread is already empty here, so the end handler finds no running thread.
    conversionFinished();
}

void OVLAudioEditorExport::conversionFinished()
{
    mShared.region.reset();
    int32_t cancelled = 0;
    if (mCancelled) {
        // The file reference's path is used when it has one, else the path first asked for.
        const QString path = mFirstFile ? mFirstFile->path() : QString();
        if (!path.isEmpty())
            QFile::remove(path);
        else if (!mFirstPath.isEmpty() && QFileInfo::exists(mFirstPath))
            QFile::remove(mFirstPath);
        mFirstFile.reset();
        mFirstPath.clear();
        cancelled = 1;
    }
    if (const auto &graph = mEditor.effectsGraph())
        graph->stop();
    mEditor.setEffectsGraphEnabled(true);
    mShared.operationMode.store(OVLAudioEditor::kModeIdle);
    // The handler is taken out of mEnd before the call, so it can't run twice, and one that starts
    // another export doesn't have its new handler overwritten. It comes last, when the mode is
    // idle again.
    if (EndHandler end = std::exchange(mEnd, nullptr))
        end(&mEditor, cancelled, mWriters);
}
