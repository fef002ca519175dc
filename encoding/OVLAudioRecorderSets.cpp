/*
 * Builds converter sets and shares them between the main thread, which owns them, and the feeder,
 * which reaches them through atomics. Making a set wires encoders, writers and scratch files to a
 * thread, stores the set and hands the thread back unstarted. A set the feeder has left is stamped
 * with a feeder cycle number, and it is freed only after that stamp has been compared with the
 * running count. A started thread stays in the running list until its end is reported, which also
 * releases the threads held for it.
 */
#include "OVLAudioRecorderSets.h"

#include "OVLAudioConverter.h"
#include "OVLAudioFileWriter.h"
#include "OVLAudioRecorderNaming.h"
#include "OVLAudioUnitUtils.h"
#include "OVLConverterThread.h"
#include "OVLUnfinishedRecordings.h"
#include "RingBufferFile.h"

#include "ProcessTable.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

OVLAudioRecorderSets::OVLAudioRecorderSets() = default;
OVLAudioRecorderSets::~OVLAudioRecorderSets() = default;

// ---- making

std::shared_ptr<OVLConverterThread>
OVLAudioRecorderSets::make(const std::vector<FileSpec> &files, const AudioStreamBasicDescription &scratchFormat,
                           double captureRate, OVLConverterThreadDelegate *delegate,
                           std::optional<plat::Error> &error)
{
    // Encoders and sources run in parallel, one of each per track, file after file: a file with
    // one track and then one with two fill indexes 0, 1 and 2. The receivers follow the same
    // order.
    OVLConverterThread::Encoders encoders;
    OVLConverterThread::FileWriters writers;
    OVLConverterThread::AudioSources sources;
    std::vector<std::shared_ptr<RingBufferFile>> receivers;
    for (const FileSpec &file : files) {
        const uint32_t type = file.format.value(QStringLiteral("fileType")).toUInt();
        const QVariantMap encMap = file.format.value(QStringLiteral("encoderSettings")).toMap();
        AudioStreamBasicDescription out{};
        // Without encoder settings the type's default format serves; if there is none, the whole
        // set fails.
        if (!encMap.isEmpty())
            out = OVLAudioConverter::asbdWithDictionary(encMap);
        else if (OVLAudioConverter::defaultOutputDescription(&out, type) != 0)
            return nullptr;
        if (file.lossless)
            out = scratchFormat;
        std::shared_ptr<OVLAudioFileWriting> writer;
        if (!file.pathOptional || !file.path.isEmpty()) {
            plat::Error failure;
            writer = OVLAudioFileWriter::initWithPath(file.path, type, out,
                                                      file.reportError ? &failure : nullptr);
            if (!failure.isNull()) {
                error = failure;
                return nullptr;
            }
            if (!writer)
                return nullptr;
            keepRecoveryJournal(*writer);
            writers.push_back(writer);
        }
        for (int t = 0; t < file.trackCount; ++t) {
            auto encoder = OVLAudioConverter::initWithInputDescription(
                encoderInput(out, captureRate), out, encMap.value(QStringLiteral("bitRate")).toInt(),
                encMap.value(QStringLiteral("quality")).toInt());
            auto scratch = RingBufferFile::ringBufferFile();
            if (encoder && !scratch && RingBufferFile::ringBufferStoragePath().isEmpty()) {
                // No folder for the recording's scratch files: the user is told which and why.
                error = plat::Error::posix(ENOTDIR);
                error->userInfo.insert(plat::kLocalizedDescriptionKey, plat::temporaryItemsProblem());
                return nullptr;
            }
            if (!encoder || !scratch)
                return nullptr;
            scratch->setAudioDescription(scratchFormat);
            encoders.push_back(encoder);
            sources.push_back(scratch);
            receivers.push_back(scratch);
            // A new writer already has its first track, so a file of two tracks needs one call.
            if (t > 0 && writer)
                writer->addTrack();
        }
    }
    auto thread = OVLConverterThread::initWithEncoders(encoders, writers, sources);
    if (!thread)
        return nullptr;
    thread->setConvertUntilStopped(true);
    thread->setDelegate(delegate);
    auto set = std::make_unique<Set>();
    set->thread = thread;
    set->receivers = std::move(receivers);
    mSets.push_back(std::move(set));
    return thread;
}

AudioStreamBasicDescription OVLAudioRecorderSets::encoderInput(const AudioStreamBasicDescription &output,
                                                               double captureRate)
{
    AudioStreamBasicDescription in = OVLAudioUnitUtils::nonInterleavedCanonicalASBD();
    in.mSampleRate = captureRate;
    // An MP3 encoder keeps the channel count of the canonical format; others take the output's
    // count when it is set, so a mono AAC file is fed one channel.
    if (output.mFormatID != kAudioFormatMPEGLayer3 && output.mChannelsPerFrame > 0)
        in.mChannelsPerFrame = output.mChannelsPerFrame;
    return in;
}

// A journal that cannot be kept leaves the recording as it would be without one, and says so: a
// file of a type that needs one refuses the empty path too.
void OVLAudioRecorderSets::keepRecoveryJournal(OVLAudioFileWriting &writer)
{
    QString why;
    const QString journal = OVLUnfinishedRecordings::newJournalPath(&why);
    const OSStatus status = writer.keepRecoveryJournal(journal);
    if (status == 0)
        return;
    // The reason given for a missing path says more than the status, so the status is used just
    // when there is no such reason.
    if (why.isEmpty())
        why = QStringLiteral("error %1").arg(status);
    const QString take = writer.file() ? writer.file()->path() : QString();
    qWarning("The recording \"%s\" keeps no journal: should the program end before the recording does, "
             "the file cannot be finished. %s",
             qPrintable(take), qPrintable(why));
}

std::shared_ptr<OVLAudioFileWriting>
OVLAudioRecorderSets::continuingWriter(const std::shared_ptr<OVLAudioConverter> &encoder,
                                       const std::shared_ptr<OVLAudioFileWriting> &prevFileWriter,
                                       uint32_t fileType)
{
    if (!encoder || !prevFileWriter || !prevFileWriter->file())
        return nullptr;
    AudioStreamBasicDescription out{};
    if (encoder->getOutputDescription(&out) != 0)
        return nullptr;
    // A format change into or out of MP3 continues in a file of the new type.
    uint32_t type = prevFileWriter->fileType();
    QString previousPath = prevFileWriter->file()->path();
    const bool mp3 = out.mFormatID == kAudioFormatMPEGLayer3;
    // True when exactly one side is MP3. From M4A to MP3 the type becomes MP3; from MP3 to another
    // format it is fileType, or M4A when fileType is 0 or MP3 itself.
    if (mp3 != (type == kOVLFileTypeMP3)) {
        type = mp3 ? kOVLFileTypeMP3 : (fileType && fileType != kOVLFileTypeMP3 ? fileType : kOVLFileTypeM4A);
        const QString ext = OVLAudioFileWriter::pathExtensionForFileType(type);
        const int dot = previousPath.lastIndexOf(QLatin1Char('.'));
        // The dot must come after the last slash: in "/a.b/take" it belongs to the folder, and the
        // path stays as it is.
        if (dot > previousPath.lastIndexOf(QLatin1Char('/')))
            previousPath = previousPath.left(dot) + QLatin1Char('.') + ext;
    }
    const QString path = OVLRecorderNextSizeSplitPath(previousPath);
    if (path.isEmpty())
        return nullptr;
    void *cookie = nullptr;
    uint32_t cookieSize = 0;
    if (encoder->getCompressionMagicCookie(&cookie, &cookieSize) != 0) {
        cookie = nullptr;
        cookieSize = 0;
    }
    plat::Error error;
    auto writer = OVLAudioFileWriter::initWithPath(path, type, out, &error);
    if (writer) {
        keepRecoveryJournal(*writer);
        for (uint32_t t = 1; t < prevFileWriter->trackCount(); ++t)
            writer->addTrack();
        if (cookie && cookieSize)
            writer->setMagicCookie(cookie, cookieSize);
    }
    // The cookie block is owned here and freed even when no writer was made; free accepts null.
    free(cookie);
    return writer;
}

// ---- the sets the feeder writes into

OVLAudioRecorderSets::Set *OVLAudioRecorderSets::ofThread(const OVLConverterThread *thread) const
{
    for (const auto &s : mSets)
        if (s->thread.get() == thread)
            return s.get();
    return nullptr;
}

void OVLAudioRecorderSets::setCurrent(Set *set)
{
    // The new set must be published before the cycle count is read. Were the count read first,
    // cycles that still load the old set could begin unnoticed, and the stamp would come too
    // early.
    Set *old = mCurrent.exchange(set);
    // The feeder may still be in the cycle that loaded the old set; it is safe to free once a
    // later cycle has begun.
    if (old && old != set)
        old->replacedAtCycle = mFeederCycles.load() + 1;
}

void OVLAudioRecorderSets::markReplaced(const OVLConverterThread *thread)
{
    // A switch made by the feeder through switchFeederTo() stamps nothing, so the stamp is set
    // here on the main thread.
    if (Set *set = thread ? ofThread(thread) : nullptr)
        set->replacedAtCycle = mFeederCycles.load() + 1;
}

void OVLAudioRecorderSets::releaseFinished(bool feederRunning,
                                           const std::shared_ptr<OVLConverterThread> &currentThread)
{
    const uint64_t cycles = mFeederCycles.load();
    Set *current = mCurrent.load();
    std::erase_if(mSets, [&](const std::unique_ptr<Set> &s) {
        // These stay whatever their state: the feeder can still load the current set or take the
        // spare, and the caller still uses currentThread.
        if (s.get() == current || s.get() == mSpareSet || s->thread == currentThread)
            return false;
        if (s->replacedAtCycle == 0) // never written into by the feeder, or still current
            return s->finished;
        if (isRunning(s->thread))
            return false;
        // With the feeder stopped no cycle can be using the set, so the count need not move on.
        return !feederRunning || cycles > s->replacedAtCycle;
    });
}

// ---- threads started and not yet finished

bool OVLAudioRecorderSets::isRunning(const std::shared_ptr<OVLConverterThread> &thread) const
{
    return std::find(mRunning.begin(), mRunning.end(), thread) != mRunning.end();
}

void OVLAudioRecorderSets::startRunning(const std::shared_ptr<OVLConverterThread> &thread)
{
    mRunning.push_back(thread);
    thread->start();
    thread->resumeConversion();
}

void OVLAudioRecorderSets::startReplacing(const std::shared_ptr<OVLConverterThread> &thread,
                                          const std::shared_ptr<OVLConverterThread> &previous,
                                          bool previewing)
{
    // The previous thread drains what was captured before the switch: its preview must end before
    // this one's begins, or the listener hears blocks of the two interleaved.
    const bool hold = previewing && isRunning(previous);
    mRunning.push_back(thread);
    thread->start();
    // A held thread is started but not resumed. It is in the running list itself, so a third
    // thread can wait for it in turn: A drains, then B, then C. A thread that has no set cannot be
    // noted as held and is resumed at once.
    Set *set = hold ? ofThread(thread.get()) : nullptr;
    if (set)
        set->heldFor = previous.get();
    else
        thread->resumeConversion();
}

void OVLAudioRecorderSets::finish(const std::shared_ptr<OVLConverterThread> &thread)
{
    Set *set = ofThread(thread.get());
    if (set && set->heldFor)
        set->finishWhenReleased = true; // finishing resumes it: it waits its turn first
    else
        thread->finishConversion();
}

void OVLAudioRecorderSets::ended(const OVLConverterThread *thread)
{
    std::erase_if(mRunning, [thread](const auto &t) { return t.get() == thread; });
    if (Set *s = ofThread(thread))
        s->finished = true;
    for (const auto &s : mSets) {
        if (s->heldFor != thread)
            continue;
        // Cleared first, so that a later finish() reaches the thread directly instead of being
        // noted for a release that has already happened.
        s->heldFor = nullptr;
        if (s->finishWhenReleased)
            s->thread->finishConversion();
        else
            s->thread->resumeConversion();
    }
}

// ---- the spare set

void OVLAudioRecorderSets::keepSpare(const OVLConverterThread *thread)
{
    // mSpareSet is the main thread's own record; the store then offers the set to the feeder,
    // which can take it from that moment. A thread that has no set leaves no spare.
    mSpareSet = ofThread(thread);
    mSpare.store(mSpareSet);
}

std::shared_ptr<OVLConverterThread> OVLAudioRecorderSets::adoptSpare(bool *switchedByFeeder)
{
    // Needs hasSpare() to be true, since the set is dereferenced below. The exchange lets one side
    // win: null means the feeder took the set first.
    Set *adopted = mSpareSet;
    mSpareSet = nullptr;
    *switchedByFeeder = mSpare.exchange(nullptr) == nullptr;
    return adopted->thread;
}

void OVLAudioRecorderSets::discardSpare()
{
    Set *spare = mSpareSet;
    if (!spare)
        return;
    mSpareSet = nullptr;
    if (mSpare.exchange(nullptr) == nullptr && mCurrent.load() == spare)
        return; // the feeder is writing into it: it is the current set now (a split adopts it)
    for (const auto &w : spare->thread->fileWriters())
        if (OVLFileRef::Ptr f = w->file())
            QFile::remove(f->path());
    // The spare pointer refers into mSets, so its files are removed before this frees it.
    std::erase_if(mSets, [spare](const std::unique_ptr<Set> &s) { return s.get() == spare; });
}

// The main thread learns of the feeder's switch by finding the spare current. Until then null is
// returned and the spare stays in place, so the call can be repeated.
OVLAudioRecorderSets::Set *OVLAudioRecorderSets::takeSpareSwitchedTo()
{
    if (!mSpareSet || mCurrent.load() != mSpareSet)
        return nullptr;
    mSpare.store(nullptr);
    mSpareSet = nullptr;
    return mCurrent.load();
}
