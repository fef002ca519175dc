// Export of the edited audio through a converter thread, with follow-on files at a size limit.
#include "OVLAudioEditor.h"

#include "DictionaryValues.h"
#include "MainThread.h"
#include "OVLAudioFileWriter.h"
#include "OVLConverterThread.h"
#include "OVLFileRef.h"
#include "OVLMultiAudioGraph.h"

#include <QFileInfo>

#include <chrono>

namespace {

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

QString OVLAudioEditor::nextSplitPath(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > slash + 1;
    QString base = hasExtension ? path.left(dot) : path;
    const QString extension = hasExtension ? path.mid(dot + 1) : QString();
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

OSStatus OVLAudioEditor::exportRegion(const OVLAudioRegion *region, const QString &path,
                                      const QVariantMap &settings, uint32_t maxSize, ExportEndHandler onEnd,
                                      std::shared_ptr<OVLFileRef> *exportedFileRef)
{
    stop();
    mExportCancelled = false;
    mExportError = 0;
    mExportEnd = std::move(onEnd);

    const auto fail = [this](OSStatus status) {
        mExportRegion.reset();
        mRelativeExportRegion.reset();
        mExportEnd = nullptr;
        return status;
    };
    if (OSStatus s = getReadyForExtraction())
        return fail(s);

    mExportPath = path;
    const QVariantMap format = settings.isEmpty() ? encodeSettings() : settings;
    const auto whole = region ? nullptr : absoluteTotalRegion();
    const OVLAudioRegion *source = region ? region : whole.get();
    if (!source)
        return fail(kNothingToPlayErr);
    mExportRegion = newRegion();
    mExportRegion->initWithIndexAndLength(source->index(), source->length());
    mRelativeExportRegion = relativeRegionWithAbsoluteRegion(*mExportRegion);
    if (!mRelativeExportRegion)
        return fail(kNothingToPlayErr);
    mRelativeExportLocation.store(mRelativeExportRegion->index());
    mExportStartTime = nowSeconds();
    mExportPacketsReturned.store(0);
    mExportPacketsRequested.store(mRelativeExportRegion->length());

    if (mEffectsGraph) {
        mEffectsGraph->setInputSource(this);
        mEffectsGraph->setMaxRequestFrames(32768);
        for (uint32_t t = 0; t < mEffectsGraph->inputTracks(); ++t)
            mEffectsGraph->setVolume(normalizeScaleFactorForTrack(t), t);
    }

    const QVariantMap encoderSettings = format.value(QStringLiteral("encoderSettings")).toMap();
    const AudioStreamBasicDescription out = OVLAudioConverter::asbdWithDictionary(encoderSettings);
    const int32_t bitRate = int32_t(editordict::bits64(encoderSettings.value(QStringLiteral("bitRate"))).value_or(0));
    const int32_t quality = int32_t(editordict::bits64(encoderSettings.value(QStringLiteral("quality"))).value_or(0));
    AudioStreamBasicDescription in = audioDescription();
    if (out.mFormatID != kAudioFormatMPEGLayer3 && out.mChannelsPerFrame > 0) {
        if (!(in.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && in.mChannelsPerFrame > 0) {
            const uint32_t bytesPerSample = in.mBytesPerFrame / in.mChannelsPerFrame;
            in.mBytesPerFrame = in.mBytesPerPacket = bytesPerSample * out.mChannelsPerFrame;
        }
        in.mChannelsPerFrame = out.mChannelsPerFrame;
    }
    std::shared_ptr<OVLAudioConverter> encoder =
        OVLAudioConverter::initWithInputDescription(in, out, bitRate, quality);
    if (mEffectsGraph)
        mEffectsGraph->setProcessingChannelCount(out.mChannelsPerFrame == 1 ? 1 : 2);
    if (!encoder)
        return fail(kNoEncoderErr);

    setReadLocation(mExportRegion->index());
    mExportFirstFile.reset();
    mExportFirstPath.clear();
    mExportedFiles.clear();
    mExportedWriters.clear();
    mExportThread.reset();

    plat::Error error;
    const uint32_t fileType = uint32_t(editordict::bits64(format.value(QStringLiteral("fileType"))).value_or(0));
    std::shared_ptr<OVLAudioFileWriting> writer = OVLAudioFileWriter::initWithPath(path, fileType, out, &error);
    if (!writer)
        return fail(error.isNull() ? OSStatus(kNoWriterErr) : OSStatus(error.code));
    writer->setTags(mTags);
    if (exportedFileRef)
        *exportedFileRef = writer->file();
    mExportFirstFile = writer->file();
    mExportFirstPath = path;
    mExportedFiles = {mExportFirstFile};
    mExportedWriters = {writer};

    // The thread only borrows the engine: the engine stops it before it goes away.
    const std::shared_ptr<OVLAudioSource> self(std::shared_ptr<void>(), static_cast<OVLAudioSource *>(this));
    auto thread = OVLConverterThread::initWithEncoders({encoder}, {writer}, {self});
    if (!thread) {
        mExportedWriters.clear();
        return fail(kNoThreadErr);
    }
    thread->setConvertUntilStopped(false);
    thread->setThreadPriority(mExportPriority);
    thread->setBypassGraph(true);
    thread->setDelegate(this);
    thread->setMaxEncodeAmount(maxSize);
    thread->setRealTime(false);
    if (mEffectsGraph) {
        mEffectsGraph->start();
        mEffectsGraph->preroll();
    }
    if (OSStatus s = thread->start()) {
        thread->setDelegate(nullptr);
        mExportedWriters.clear();
        return fail(s);
    }
    mExportThread = thread;
    thread->resumeConversion();
    return 0;
}

void OVLAudioEditor::cancelExport()
{
    if (!mExportThread)
        return;
    mExportCancelled = true;
    mExportThread->stopConversion();
}

float OVLAudioEditor::exportProgress() const
{
    const auto r = mRelativeExportRegion;
    if (!r || r->length() <= 0)
        return 0.0f;
    return float(mRelativeExportLocation.load() - r->index()) / float(r->length());
}

float OVLAudioEditor::exportRate()
{
    const auto r = mRelativeExportRegion;
    if (!r)
        return 0.0f;
    double rate = samplesPerSecond();
    if (rate == 0)
        rate = 1.0;
    double elapsed = nowSeconds() - mExportStartTime;
    if (elapsed == 0)
        elapsed = 1.0;
    return float((double(mRelativeExportLocation.load() - r->index()) / rate) / elapsed);
}

double OVLAudioEditor::exportTimeRemaining()
{
    const auto r = mRelativeExportRegion;
    const float speed = exportRate();
    // Nothing exported yet gives no rate to divide by.
    if (!r || !(speed > 0))
        return -1.0;
    double rate = samplesPerSecond();
    if (rate == 0)
        rate = 1.0;
    return (double(r->index() + r->length() - mRelativeExportLocation.load()) / rate) / speed;
}

OVLConverterThreadDelegate::FileWriters
OVLAudioEditor::nextAudioFilesForConverters(const Encoders &encoders, const FileWriters &fileWriters)
{
    const auto stopExport = [this] {
        // The thread waits for this answer: it can only be stopped once the answer is given.
        mExportError = kNoWriterErr;
        plat::performOnMainThread([thread = std::weak_ptr<OVLConverterThread>(mExportThread)] {
            if (auto t = thread.lock())
                t->stopConversion();
        });
        return FileWriters{};
    };
    if (fileWriters.empty() || encoders.empty() || !fileWriters.front() || !fileWriters.front()->file())
        return stopExport();
    const std::shared_ptr<OVLAudioFileWriting> &current = fileWriters.front();
    const QString path = nextSplitPath(current->file()->path());
    AudioStreamBasicDescription out{};
    if (path.isEmpty() || encoders.front()->getOutputDescription(&out) != 0)
        return stopExport();
    void *cookie = nullptr;
    uint32_t cookieSize = 0;
    if (encoders.front()->getCompressionMagicCookie(&cookie, &cookieSize) != 0) {
        cookie = nullptr;
        cookieSize = 0;
    }
    auto writer = OVLAudioFileWriter::initWithPath(path, current->fileType(), out);
    if (writer) {
        writer->setTags(mTags);
        for (size_t i = 1; i < encoders.size(); ++i)
            writer->addTrack();
        if (cookie && cookieSize)
            writer->setMagicCookie(cookie, cookieSize);
    }
    free(cookie);
    if (!writer)
        return stopExport();
    return {writer};
}

void OVLAudioEditor::addFileWriters(const FileWriters &writers)
{
    for (const auto &w : writers) {
        mExportedFiles.push_back(w->file());
        mExportedWriters.push_back(w);
    }
}

void OVLAudioEditor::converterFinished(OVLConverterThread *thread)
{
    if (!thread || thread != mExportThread.get())
        return;
    if (mExportError == 0)
        mExportError = thread->conversionError();
    // Whatever stopped the reading early, fewer frames than the edited audio is no success.
    if (mExportError == 0 && !mExportCancelled && mExportPacketsReturned.load() < mExportPacketsRequested.load())
        mExportError = kShortExportErr;
    mExportRegion.reset();
    // The thread is inside its own callback: it goes once this message has returned.
    plat::performOnMainThread([retired = std::move(mExportThread)] { (void)retired; });
    conversionFinished();
}

void OVLAudioEditor::conversionFinished()
{
    mExportRegion.reset();
    int32_t cancelled = 0;
    if (mExportCancelled) {
        const QString path = mExportFirstFile ? mExportFirstFile->path() : QString();
        if (!path.isEmpty())
            QFile::remove(path);
        else if (!mExportFirstPath.isEmpty() && QFileInfo::exists(mExportFirstPath))
            QFile::remove(mExportFirstPath);
        mExportFirstFile.reset();
        mExportFirstPath.clear();
        cancelled = 1;
    }
    if (mEffectsGraph)
        mEffectsGraph->stop();
    setEffectsGraphEnabled(true);
    mOperationMode.store(kModeIdle);
    if (ExportEndHandler end = std::exchange(mExportEnd, nullptr))
        end(this, cancelled, mExportedWriters);
}
