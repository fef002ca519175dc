#include "OVLAudioFileEditor.h"

#include "DictionaryValues.h"
#include "OVLAudioBuffers.h"
#include "OVLAudioFileWriterCatalogue.h"
#include "OVLMovie.h"
#include "OVLMultiAudioGraph.h"
#include "OVLPullAudioPlayer.h"
#include "UndoManager.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>

namespace {

const QString kTrackSettings = QStringLiteral("TrackSettings");
const QString kSamplesMax = QStringLiteral("SamplesMax");
const QString kNormalizedMax = QStringLiteral("NormalizedMax");
const QString kSamplesSum = QStringLiteral("SamplesSum");
const QString kSquaredSamplesSum = QStringLiteral("SquaredSamplesSum");

constexpr uint32_t kMaxChannels = 4; // two tracks of two channels
constexpr uint32_t kMaxRequestFrames = 16777215;

bool isRemoved(const OVLAudioRegion &r) { return r.type() == OVLAudioRegion::kTypeRemoved; }

// A finite number of the dictionary, or nothing.
std::optional<double> finite(const QVariant &v)
{
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) {
        const double d = v.toDouble();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (const auto n = editordict::bits64(v))
        return double(*n);
    return std::nullopt;
}

} // namespace

// ---- opening ------------------------------------------------------------------------------------

std::shared_ptr<OVLAudioFileEditor> OVLAudioFileEditor::initWithAudioFile(std::shared_ptr<OVLAudioFile> source)
{
    return make<OVLAudioFileEditor>(std::move(source));
}

std::shared_ptr<OVLAudioFileEditor> OVLAudioFileEditor::initWithPath(const QString &path, plat::Error *error)
{
    return initWithAudioFile(OVLAudioFile::initWithPath(path, 0, error));
}

std::shared_ptr<OVLAudioFileEditor> OVLAudioFileEditor::initWithFileRef(const OVLFileRef::Ptr &ref, plat::Error *error)
{
    return ref ? initWithPath(ref->path(), error) : nullptr;
}

std::shared_ptr<QVFileEditor> QVFileEditor::initWithPath(const QString &path, plat::Error *error)
{
    OSStatus status = 0;
    auto movie = OVLMovie::initWithPath(path, &status);
    if (!movie)
        plat::setStatusError(error, status ? status : OSStatus(OVLMovie::kMovieErrorOpen));
    return make<QVFileEditor>(std::move(movie), [] { return new QVFileEditor(); });
}

std::shared_ptr<QVFileEditor> QVFileEditor::initWithFileRef(const OVLFileRef::Ptr &ref, plat::Error *error)
{
    return ref ? initWithPath(ref->path(), error) : nullptr;
}

bool OVLAudioFileEditor::setUp(std::shared_ptr<OVLAudioFile> source)
{
    mForceLoop = false;
    mAudioFile = std::move(source);
    mAudioFile->setDelegate(this);
    getExtractionAudioDescription(&mExtractionDescription);
    init();
    mTempExtractionBufferList = OVLAllocateAudioBufferList(kMaxChannels, 0);
    if (!mTempExtractionBufferList)
        return false;
    if (!isLoading())
        addEndRegions();
    mReusedReadRegion.initWithIndexAndLength(0, 0);
    mReusedLeftFadeRegion.initWithIndexAndLength(0, 0);
    mReusedRightFadeRegion.initWithIndexAndLength(0, 0);
    mReusedSilenceRegion.initWithIndexAndLength(0, 0);
    if (!isLoading())
        initAudioChain();
    return true;
}

OVLAudioFileEditor::~OVLAudioFileEditor()
{
    stopAudioThreads();
    if (mAudioFile && mAudioFile->delegate() == this)
        mAudioFile->setDelegate(nullptr);
    // The list's slots point into callers' buffers: only the list itself is ours.
    if (mTempExtractionBufferList) {
        for (uint32_t k = 0; k < mTempExtractionBufferList->mNumberBuffers; ++k)
            mTempExtractionBufferList->mBuffers[k].mData = nullptr;
        OVLFreeAudioBufferList(mTempExtractionBufferList);
    }
}

OVLFileRef::Ptr OVLAudioFileEditor::fileRef() const
{
    return mAudioFile ? OVLFileRef::fileRefWithPath(mAudioFile->path()) : nullptr;
}

QString OVLAudioFileEditor::name() const
{
    const auto ref = fileRef();
    return ref ? ref->name() : QString();
}

bool OVLAudioFileEditor::reassignFile(const OVLFileRef::Ptr &ref)
{
    auto file = ref ? OVLAudioFile::initWithPath(ref->path()) : nullptr;
    if (!file)
        return false;
    std::lock_guard lock(*this);
    mAudioFile->setDelegate(nullptr);
    mAudioFile = std::move(file);
    mAudioFile->setDelegate(this);
    mNeedToSetReadLocation = true;
    return true;
}

bool OVLAudioFileEditor::isLoading() const { return mAudioFile->isLoading(); }

bool OVLAudioFileEditor::canPlay() const { return mAudioFile->canPlay(); }

int OVLAudioFileEditor::trackCount() const
{
    return int(std::clamp<uint32_t>(mAudioFile->trackCount(), 1, 2));
}

uint64_t OVLAudioFileEditor::packetCount() const
{
    const uint64_t n = mAudioFile->packetCount();
    return n == OVLAudioFile::kUnknownPosition ? 0 : n;
}

int64_t OVLAudioFileEditor::totalSampleCount() const { return int64_t(packetCount()); }

OVLAudioRegion::Ptr OVLAudioFileEditor::absoluteTotalRegion() const
{
    return OVLAudioRegion::regionAtIndexWithLength(0, int64_t(packetCount()), audioRegionClass());
}

OSStatus OVLAudioFileEditor::getExtractionAudioDescription(AudioStreamBasicDescription *out)
{
    const OSStatus s = mAudioFile->getExtractionAudioDescription(out);
    // Sound tracks past the second are not read.
    if (s == 0 && out->mChannelsPerFrame > kMaxChannels)
        out->mChannelsPerFrame = kMaxChannels;
    return s;
}

OSStatus OVLAudioFileEditor::setExtractionAudioDescription(const AudioStreamBasicDescription &description)
{
    return mAudioFile->setExtractionAudioDescription(description);
}

bool OVLAudioFileEditor::originalIsLossless()
{
    if (isLoading())
        return false;
    const AudioStreamBasicDescription d = mAudioFile->fileAudioDescription();
    if (d.mFormatID == kAudioFormatAppleLossless)
        return true;
    if (d.mFormatID == kAudioFormatLinearPCM)
        return d.mSampleRate >= 44100.0 && d.mBitsPerChannel >= 32 && d.mChannelsPerFrame == 2;
    return false;
}

OSStatus OVLAudioFileEditor::initAudioChain()
{
    if (audioChainInited())
        return 0;
    if (OSStatus s = OVLAudioEditor::initAudioChain())
        return s;
    QVariantMap encoder = OVLAddASBDToDictionary(mAudioFile->fileAudioDescription());
    const uint32_t bitRate = mAudioFile->fileBitrate();
    const uint32_t type =
        OVLAudioFileWriterCatalogue::audioFileTypeForExtension(QFileInfo(mAudioFile->path()).suffix().toLower());
    QVariantMap format;
    if (type != 0) {
        if (bitRate != 0)
            encoder.insert(QStringLiteral("bitRate"), bitRate);
        format = {{QStringLiteral("encoderSettings"), encoder}, {QStringLiteral("fileType"), type}};
    }
    setEncodeSettings(format);
    if (auto graph = OVLMultiAudioGraph::create(uint32_t(trackCount()))) {
        graph->setLevelsEnabled(true);
        setEffectsGraph(std::move(graph));
    }
    getExtractionAudioDescription(&mExtractionDescription);
    return 0;
}

// ---- end regions and lengths ------------------------------------------------------------------------

OVLAudioRegion::Ptr OVLAudioFileEditor::endRegionAt(int64_t index) const
{
    auto r = OVLAudioRegion::regionAtIndexWithLength(index, 1, audioRegionClass());
    r->setShowBoth(true);
    r->setEndRegion(true);
    return r;
}

void OVLAudioFileEditor::addEndRegions()
{
    removeRegion(*endRegionAt(0));
    removeRegion(*endRegionAt(int64_t(packetCount()) - 2));
}

void OVLAudioFileEditor::repairEdits()
{
    auto &list = skippedRegions();
    if (list.empty() || !list.front()->endRegion())
        addSkippedRegion(endRegionAt(0));
    // A source without frames has nothing to fence: it stays an empty document.
    if (list.empty())
        return;
    if (!list.back()->endRegion() || list.front() == list.back()) {
        // Already reaching the last frame: an edit of the other kind there gives the fence that
        // frame instead of keeping a piece beyond it.
        auto fence = endRegionAt(int64_t(packetCount()) - 2);
        fence->setEnd(int64_t(packetCount()) - 1);
        addSkippedRegion(fence);
    }
    list.front()->setIndex(0);
    // The source's last frame, not one past it: a fence beyond the audio would be counted as
    // removed frames that never existed.
    if (packetCount() > 0)
        list.back()->setEnd(int64_t(packetCount()) - 1);
}

int64_t OVLAudioFileEditor::totalLengthVisible(bool visibleOnly) const
{
    const int64_t count = int64_t(packetCount());
    int64_t length = count;
    // A frame counts once however many regions cover it: a stored list may hold overlapping cuts
    // (a stored fence reaching over others), which the reader skips once. The list is in order.
    int64_t counted = -1;
    for (const auto &r : const_cast<OVLAudioFileEditor *>(this)->skippedRegions()) {
        if (!isRemoved(*r) || (visibleOnly && (r->visible() || r->showBoth())))
            continue;
        // Only frames of the source count, whatever a stored region claims.
        const int64_t first = std::max<int64_t>({r->index(), 0, counted + 1});
        const int64_t last = std::min<int64_t>(r->end(), count - 1);
        if (last >= first)
            length -= last - first + 1;
        counted = std::max(counted, last);
    }
    return length;
}

OVLAudioRegion::Ptr OVLAudioFileEditor::totalRegionVisible(bool visibleOnly) const
{
    return OVLAudioRegion::regionAtIndexWithLength(0, totalLengthVisible(visibleOnly) - 1, audioRegionClass());
}

// ---- reading ----------------------------------------------------------------------------------------

void OVLAudioFileEditor::setReadLocation(int64_t frame)
{
    if (frame != mCurReadLocation)
        mNeedToSetReadLocation = true;
    mCurReadLocation = frame;
    if (uint64_t(frame) > packetCount())
        mCurReadLocation = int64_t(packetCount());
}

OSStatus OVLAudioFileEditor::readPackets(uint32_t *ioFrames, AudioBufferList *ioData)
{
    if (mNeedToSetReadLocation) {
        mAudioFile->setLocationPackets(uint64_t(mCurReadLocation));
        mNeedToSetReadLocation = false;
    }
    const OSStatus s = mAudioFile->readPackets(ioFrames, ioData, nullptr);
    mCurReadLocation += *ioFrames;
    return s;
}

namespace {

// Cuts the window at the skipped regions it meets (in list order): it moves past one it starts
// in and ends before the first one it reaches.
void fitWindowToEdits(OVLAudioRegion &w, const OVLAudioEditor::Regions &list, bool skipAllRegions)
{
    for (const auto &entry : list) {
        const OVLAudioRegion &r = *entry;
        // The window's end was pulled in to just before r: nothing after r can reach it.
        bool endTouches = false;
        if (isRemoved(r) && (skipAllRegions || (!r.visible() && !r.showBoth()))) {
            if (r.containsLocation(w.index()) && r.containsLocation(w.end()))
                w.initWithIndexAndLength(r.end() + 1, w.length());
            if (r.containsLocation(w.end())) {
                w.setEnd(r.index() - 1);
                endTouches = true;
            }
            // A window moved past r goes on being cut by the regions after it.
            if (r.containsLocation(w.index())) {
                w.setIndex(r.end() + 1);
            } else if (!endTouches && r.length() != 0) {
                if (w.containsLocation(r.index())) {
                    w.setEnd(r.index() - 1);
                    endTouches = true;
                } else if (w.containsLocation(r.end())) {
                    w.setIndex(r.end() + 1);
                }
            }
        }
        if (endTouches || w.end() < r.index())
            break;
    }
}

} // namespace

// Runs on the pulling thread. Allocates nothing: the window and the fade spans are the four
// scratch regions, and the scratch list only points into the caller's buffers.
OSStatus OVLAudioFileEditor::readPackets(uint32_t *ioFrames, AudioBufferList *ioData,
                                         AudioStreamPacketDescription *, bool skipAllRegions, bool applyFade)
{
    const uint32_t wanted = *ioFrames;
    const uint32_t bytesPerFrame = mExtractionDescription.mBytesPerPacket ? mExtractionDescription.mBytesPerPacket : 4;
    const OVLAudioRegion *limit = playbackRegion() ? playbackRegion().get() : mExportRegion.get();
    const bool outOnEntry = mOutOfAudio.load();
    uint32_t delivered = 0;
    const OSStatus status = outOnEntry ? OSStatus(0)
                                       : readEditedFrames(ioData, wanted, bytesPerFrame, limit, skipAllRegions,
                                                          applyFade, &delivered);

    *ioFrames = delivered;
    for (uint32_t k = 0; k < ioData->mNumberBuffers; ++k)
        ioData->mBuffers[k].mDataByteSize = delivered * bytesPerFrame;
    if (outOnEntry) {
        *ioFrames = 0;
        if (ioData->mNumberBuffers > 0)
            ioData->mBuffers[0].mDataByteSize = 0;
        if (const auto &p = player())
            p->setStopWhenEmpty(true);
        return kOVLAudioEndOfStream;
    }
    if ((limit && limit->end() <= mCurReadLocation) || delivered == 0)
        endPass(limit);
    mExportPacketsReturned.fetch_add(*ioFrames);
    return status;
}

// Reads windows of the edited audio into the caller's buffers after the frames delivered so far,
// until it has the frames wanted or the source has none for now.
OSStatus OVLAudioFileEditor::readEditedFrames(AudioBufferList *ioData, uint32_t wanted, uint32_t bytesPerFrame,
                                              const OVLAudioRegion *limit, bool skipAllRegions, bool applyFade,
                                              uint32_t *delivered)
{
    const uint32_t buffers = std::min(ioData->mNumberBuffers, kMaxChannels);
    OVLAudioRegion &w = mReusedReadRegion;
    bool emptyBefore = false;
    while (*delivered < wanted) {
        w.initWithIndexAndLength(mCurReadLocation, wanted - *delivered);
        fitWindowToEdits(w, skippedRegions(), skipAllRegions);
        setReadLocation(w.index());
        if (w.length() > int64_t(wanted - *delivered))
            w.setLength(wanted - *delivered);
        if (limit && limit->containsLocation(w.index()) && limit->end() <= w.end())
            w.setEnd(limit->end());
        uint32_t count = uint32_t(std::max<int64_t>(w.length(), 0));
        if (mNeedToSetReadLocation) {
            mAudioFile->setLocationPackets(uint64_t(w.index()));
            mNeedToSetReadLocation = false;
        }
        AudioBufferList *scratch = mTempExtractionBufferList;
        scratch->mNumberBuffers = buffers;
        for (uint32_t k = 0; k < buffers; ++k) {
            scratch->mBuffers[k].mNumberChannels = 1;
            scratch->mBuffers[k].mData = static_cast<char *>(ioData->mBuffers[k].mData) + size_t(*delivered) * bytesPerFrame;
            scratch->mBuffers[k].mDataByteSize = count * bytesPerFrame;
        }
        const OSStatus s = count ? mAudioFile->readPackets(&count, scratch, nullptr) : OSStatus(0);
        if (s == kOVLAudioEndOfStream)
            return kOVLAudioNoDataYet;
        if (s != 0)
            return s;
        if (count > 0) {
            emptyBefore = false;
            w.setLength(count);
            shapeWindow(w, scratch, applyFade);
            *delivered += count;
            mCurReadLocation += count;
        } else {
            // A source may deliver nothing once before it tells its end; twice in a row it has
            // nothing for this position.
            if (emptyBefore)
                return kOVLAudioNoDataYet;
            emptyBefore = true;
        }
    }
    return 0;
}

// At the end of the region read, or with nothing delivered: playback and forced loops go back to
// the start of their region, anything else is out of audio.
void OVLAudioFileEditor::endPass(const OVLAudioRegion *limit)
{
    const OVLAudioRegion *wrapTo = nullptr;
    bool wrap = false;
    if (operationMode() == kModePlayback) {
        wrapTo = mForceLoop ? limit : playbackRegion().get();
        wrap = true;
    } else if (mForceLoop) {
        wrapTo = limit;
        wrap = true;
    } else {
        mOutOfAudio.store(true);
    }
    if (wrap) {
        const int64_t index = wrapTo ? wrapTo->index() : 0;
        setReadLocation(index);
        mExportPacketsReturned.store(index);
    }
}

// Every frame's gain follows from its own position alone: each fade and silence that reaches into
// the window shapes it, so what is heard never depends on how the audio is pulled.
void OVLAudioFileEditor::shapeWindow(const OVLAudioRegion &w, AudioBufferList *samples, bool applyFade)
{
    const auto apply = [&](const OVLAudioRegion &span) {
        if (!span.intersects(w))
            return;
        for (uint32_t k = 0; k < samples->mNumberBuffers; ++k)
            OVLAudioEditor::applyFade(span, static_cast<float *>(samples->mBuffers[k].mData), uint32_t(w.length()), 1, w);
    };
    for (const auto &entry : skippedRegions()) {
        const OVLAudioRegion &r = *entry;
        if (applyFade && r.fadeEnabled() && r.fadeLength() > 0) {
            OVLAudioRegion &left = mReusedLeftFadeRegion;
            left.initWithIndex(std::max<int64_t>(0, r.index() - r.fadeLength()), std::max<int64_t>(0, r.index() - 1));
            left.setFadeType(r.leftFadeType());
            if (left.fadeType() != 0)
                apply(left);
            OVLAudioRegion &right = mReusedRightFadeRegion;
            right.initWithIndex(std::max<int64_t>(0, r.end()), std::max<int64_t>(0, r.end() + r.fadeLength()));
            right.setFadeType(r.rightFadeType());
            if (right.fadeType() != 0)
                apply(right);
        }
        if (r.type() == OVLAudioRegion::kTypeSilenced && r.length() > 0) {
            OVLAudioRegion &quiet = mReusedSilenceRegion;
            quiet.initWithIndex(std::max<int64_t>(0, r.index()), std::max<int64_t>(0, r.end()));
            quiet.setFadeType(OVLAudioRegion::kFadeConstantGain);
            quiet.setFadeParameter(0.0f);
            apply(quiet);
        }
    }
}

OSStatus OVLAudioFileEditor::getReadyForExtraction()
{
    mOutOfAudio.store(false);
    return OVLAudioEditor::getReadyForExtraction();
}

void OVLAudioFileEditor::scrubAtLocation(int64_t frame)
{
    mOutOfAudio.store(false);
    OVLAudioEditor::scrubAtLocation(frame);
}

int64_t OVLAudioFileEditor::framesAvailable()
{
    if (operationMode() != kModeExtraction)
        return -1;
    return std::max<int64_t>(0, mExportPacketsRequested.load() - mExportPacketsReturned.load());
}

uint32_t OVLAudioFileEditor::maxRequestFrames()
{
    if (!effectsGraph())
        return kMaxRequestFrames;
    return std::min(effectsGraph()->maxRequestFrames(), kMaxRequestFrames);
}

// ---- settings -------------------------------------------------------------------------------------

QVariantMap OVLAudioFileEditor::settings()
{
    QVariantMap s = OVLAudioEditor::settings();
    s.insert(kTrackSettings, trackSettings());
    return s;
}

void OVLAudioFileEditor::setSettings(const QVariantMap &settings)
{
    OVLAudioEditor::setSettings(settings);
    // Stored edits are outside input: keep what lies on the source, clipped to it, in order.
    const int64_t last = int64_t(packetCount()) - 1;
    auto &list = skippedRegions();
    std::erase_if(list, [last](const auto &r) { return r->length() <= 0 || r->index() > last || r->end() < 0; });
    for (const auto &r : list) {
        if (r->index() < 0)
            r->setIndex(0);
        if (r->end() > last)
            r->setEnd(last);
        // Fences are cuts at either end of the source (the end one may stop a frame short until
        // repaired); a stored flag elsewhere is not one.
        if (r->endRegion() && (!isRemoved(*r) || (r->index() != 0 && r->end() < last - 1)))
            r->setEndRegion(false);
    }
    sortRegions();
    compactRegions();
    const QVariant tracks = settings.value(kTrackSettings);
    if (tracks.typeId() == QMetaType::QVariantList) {
        setTrackSettings(tracks.toList());
        return;
    }
    for (int t = 0; t < trackCount(); ++t) {
        if (isReverting()) {
            setMaxAfterNormalization(samplesNativeMaxForTrack(t), t);
        } else {
            setSamplesNativeMax(1.0f, t);
            setMaxAfterNormalization(1.0f, t);
            setNormalizedMax(1.0f, t);
        }
    }
}

QVariantList OVLAudioFileEditor::trackSettings() const
{
    QVariantList out;
    for (int t = 0; t < trackCount(); ++t)
        out.append(QVariantMap{{kSamplesMax, samplesNativeMaxForTrack(t)},
                               {kNormalizedMax, normalizedMaxForTrack(t)},
                               {kSamplesSum, sumForTrack(t)},
                               {kSquaredSamplesSum, squaredSamplesSumForTrack(t)}});
    return out;
}

void OVLAudioFileEditor::setTrackSettings(const QVariantList &settings)
{
    const int tracks = std::min(trackCount(), 2);
    for (int t = 0; t < tracks && t < settings.size(); ++t) {
        const QVariantMap entry = settings.at(t).toMap();
        const auto max = finite(entry.value(kSamplesMax));
        const auto normalized = finite(entry.value(kNormalizedMax));
        if (max && normalized && std::fabs(*max) <= 3.4e38 && std::fabs(*normalized) <= 3.4e38) {
            setSamplesNativeMax(float(*max), t);
            setMaxAfterNormalization(*max > 1.0 ? 1.0f : float(*max), t);
            setNormalizedMax(float(*normalized), t);
        }
        if (const auto sum = finite(entry.value(kSamplesSum)))
            setSum(*sum, t);
        if (const auto squares = finite(entry.value(kSquaredSamplesSum)))
            setSquaredSamplesSum(*squares, t);
    }
}

// ---- loading ----------------------------------------------------------------------------------------

void OVLAudioFileEditor::movieDidBecomePlayable(OVLMovie *)
{
    initAudioChain();
    if (delegate())
        delegate()->editorDidBecomePlayable(this);
}

void OVLAudioFileEditor::movieDidFinishLoading(OVLMovie *)
{
    initAudioChain();
    if (isLoading())
        return;
    if (skippedRegions().empty()) {
        // The fences come with the file, not from the user: nothing to undo.
        auto manager = undoManager();
        setUndoManager(nullptr);
        addEndRegions();
        setUndoManager(manager);
    }
    if (delegate())
        delegate()->editorDidFinishLoading(this);
}
